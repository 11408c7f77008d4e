#include "holdfile/guard/resolver_linux.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace holdfile {
namespace {

bool same_file(int a, int b) {
  struct stat first {};
  struct stat second {};
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

bool on_proc(int fd) {
  // procfs is never on a block device; fstatfs of some file systems
  // (ext4) is far dearer than fstat.
  struct stat status {};
  if (fstat(fd, &status) == 0 && major(status.st_dev) != 0) return false;
  struct statfs info {};
  return fstatfs(fd, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

bool is_proc_root(int fd) {
  struct stat status {};
  return on_proc(fd) && fstat(fd, &status) == 0 && status.st_ino == 1;
}

void close_if_open(int fd) {
  if (fd >= 0) close(fd);
}

// Adds the components of `path` to `todo`, where the next one is the last.
void push_components(std::vector<std::string>& todo, const std::string& path) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string::npos ? path.size() : slash;
    if (end > start) components.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  todo.insert(todo.end(), components.rbegin(), components.rend());
}

// Moves `current` to `name` under it; on failure closes it, keeps errno.
bool step(int& current, const char* name, int no_follow = O_NOFOLLOW) {
  const int next = openat(current, name, O_PATH | no_follow | O_CLOEXEC);
  const int error = errno;
  close(current);
  current = next;
  errno = error;
  return next >= 0;
}

}  // namespace

ssize_t read_memory(pid_t tid, uint64_t address, void* buffer, std::size_t size) {
  static const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  iovec local{buffer, size};
  std::array<iovec, PATH_MAX / 4096 + 2> remote{};
  std::size_t pieces = 0;
  uint64_t at = address;
  std::size_t left = size;
  while (left > 0 && pieces < remote.size()) {
    const auto piece = static_cast<std::size_t>(std::min<uint64_t>(left, page - at % page));
    remote[pieces++] = {reinterpret_cast<void*>(at), piece};  // NOLINT: a remote address
    at += piece;
    left -= piece;
  }
  return process_vm_readv(tid, &local, 1, remote.data(), pieces, 0);
}

int read_path(pid_t tid, uint64_t address, std::string& path) {
  if (address == 0) return EFAULT;
  static const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  char buffer[PATH_MAX];
  // Most names end in the page where they start: read that first.
  const auto first =
      static_cast<std::size_t>(std::min<uint64_t>(sizeof buffer, page - address % page));
  ssize_t got = read_memory(tid, address, buffer, first);
  if (got == static_cast<ssize_t>(first) && first < sizeof buffer &&
      std::memchr(buffer, '\0', first) == nullptr) {
    const ssize_t more = read_memory(tid, address + first, buffer + first, sizeof buffer - first);
    if (more > 0) got += more;
  }
  if (got < 0) return errno;
  if (got == 0) return EFAULT;
  const auto* end =
      static_cast<const char*>(std::memchr(buffer, '\0', static_cast<std::size_t>(got)));
  if (end == nullptr) return got == static_cast<ssize_t>(sizeof buffer) ? ENAMETOOLONG : EFAULT;
  path.assign(buffer, static_cast<std::size_t>(end - buffer));
  return 0;
}

bool names_a_directory(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return last.empty() || last == "." || last == "..";
}

bool call_would_fail(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case EACCES:
    case EBADF:
    case EXDEV: return true;
    default: return false;
  }
}

Reached identify(int fd, int also) {
  Reached reached;
  if (fd < 0) {
    reached.error = -fd;
  } else {
    struct stat status {};
    if (fstat(fd, &status) == 0) {
      reached.device = status.st_dev;
      reached.inode = status.st_ino;
    } else {
      reached.error = errno;
      reached.ours = true;
    }
  }
  close_if_open(fd);
  close_if_open(also);
  return reached;
}

int Resolver::open_base(const std::string& what) const {
  const std::string name = std::to_string(tid_) + "/" + what;
  const int fd = openat(proc_, name.c_str(), O_PATH | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

int Resolver::open_start(int dirfd) const {
  if (dirfd == AT_FDCWD) return open_base("cwd");
  const int fd = open_base("fd/" + std::to_string(dirfd));
  return fd == -ENOENT ? -EBADF : fd;  // no such descriptor: the call fails
}

pid_t Resolver::thread_group() const {
  const std::string name = std::to_string(tid_) + "/status";
  const int fd = openat(proc_, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tid_;
  char buffer[1024];
  const ssize_t got = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (got <= 0) return tid_;
  buffer[got] = '\0';
  const char* tgid = std::strstr(buffer, "\nTgid:");
  return tgid != nullptr ? static_cast<pid_t>(std::atoi(tgid + 6)) : tid_;
}

OwnRoot open_own_root() {
  OwnRoot own;
  const int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct statx status {};
  if (fd < 0) return own;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &status) != 0 ||
      (status.stx_mask & STATX_MNT_ID) == 0 || on_proc(fd)) {
    close(fd);
    return own;
  }
  own.fd = fd;
  own.mount = status.stx_mnt_id;
  own.device = makedev(status.stx_dev_major, status.stx_dev_minor);
  own.inode = status.stx_ino;
  return own;
}

// The answers that need no descriptor of the caller's: one name in its
// working directory or directory descriptor, looked up through the magic
// link that lands on that very folder; and an absolute name of a caller
// whose root is the guard's own (the same mount, so the same namespace,
// and the same folder). False where the full resolution must decide,
// including every error but ENOENT, which only ever means that the call
// fails by itself (no such name in the working directory, or no caller
// left with a call to answer); a descriptor's ENOENT is left to the full
// resolution, which tells a missing descriptor (EBADF) from a missing name.
bool Resolver::quick(int dirfd, const std::string& path, bool follow, Reached& reached) const {
  if (path[0] != '/') {
    if (path.find('/') != std::string::npos) return false;
    const std::string name = std::to_string(tid_) +
                             (dirfd == AT_FDCWD ? "/cwd/" : "/fd/" + std::to_string(dirfd) + "/") +
                             path;
    struct stat status {};
    if (fstatat(proc_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || dirfd != AT_FDCWD) return false;
      reached.error = ENOENT;
      return true;
    }
    if (S_ISLNK(status.st_mode) && follow) return false;
    reached.device = status.st_dev;
    reached.inode = status.st_ino;
    return true;
  }
  if (own_ == nullptr || own_->fd < 0) return false;
  const std::string root = std::to_string(tid_) + "/root";
  struct statx theirs {};
  if (statx(proc_, root.c_str(), 0, STATX_INO | STATX_MNT_ID, &theirs) != 0 ||
      (theirs.stx_mask & STATX_MNT_ID) == 0 || theirs.stx_mnt_id != own_->mount ||
      theirs.stx_ino != own_->inode ||
      makedev(theirs.stx_dev_major, theirs.stx_dev_minor) != own_->device)
    return false;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  const int fd = static_cast<int>(syscall(SYS_openat2, own_->fd, path.c_str(), &how, sizeof how));
  if (fd < 0 && (errno == EXDEV || errno == ELOOP || errno == EAGAIN || errno == ENOSYS))
    return false;
  reached = identify(fd >= 0 ? fd : -errno);
  return true;
}

Reached Resolver::resolve(int dirfd, const std::string& path, bool follow, bool in_root) const {
  Reached quickly;
  if (!in_root && quick(dirfd, path, follow, quickly)) return quickly;
  const bool absolute = path[0] == '/';
  const int start = absolute && !in_root ? open_base("root") : open_start(dirfd);
  if (start < 0) {
    Reached failed;
    failed.error = -start;
    failed.ours = start != -EBADF;
    return failed;
  }
  // One name in a directory: its own entry, unless it is a link to follow.
  if (!absolute && path.find('/') == std::string::npos) {
    struct stat status {};
    if (fstatat(start, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      Reached failed;
      failed.error = errno;
      close(start);
      return failed;
    }
    if (!S_ISLNK(status.st_mode) || !follow) {
      close(start);
      Reached reached;
      reached.device = status.st_dev;
      reached.inode = status.st_ino;
      return reached;
    }
  }
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  // The kernel's own walk where it gives the caller's answer: inside the
  // caller's root, or beneath its directory, with no magic links and
  // without leaving the start's mount. Other names (a way out upwards, an
  // absolute link, another mount) are walked here one component at a
  // time, and so is every name in /proc, where "self" and "thread-self"
  // would name this process instead of the caller.
  how.resolve = (absolute || in_root ? RESOLVE_IN_ROOT : RESOLVE_BENEATH) | RESOLVE_NO_MAGICLINKS |
                RESOLVE_NO_XDEV;
  int fd = -1;
  errno = EXDEV;
  if (!on_proc(start))
    fd = static_cast<int>(syscall(SYS_openat2, start, path.c_str(), &how, sizeof how));
  if (fd >= 0 || (errno != EXDEV && errno != ELOOP && errno != EAGAIN && errno != ENOSYS))
    return identify(fd >= 0 ? fd : -errno, start);
  const int root = absolute || in_root ? start : open_base("root");
  if (root < 0) {
    close(start);
    Reached failed;
    failed.error = -root;
    failed.ours = true;
    return failed;
  }
  const int result = walk(root, start, path, follow);
  if (root != start) close(root);
  return identify(result, start);
}

int Resolver::walk(int root, int base, const std::string& path, bool follow) const {
  std::vector<std::string> todo;
  push_components(todo, path);
  int current = fcntl(path[0] == '/' ? root : base, F_DUPFD_CLOEXEC, 0);
  if (current < 0) return -errno;
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    const bool last = todo.empty();
    if (name == ".") continue;
    if (name == "..") {
      if (same_file(current, root)) continue;  // ".." of the caller's root is itself
      if (!step(current, "..")) return -errno;
      continue;
    }
    if ((name == "self" || name == "thread-self") && is_proc_root(current)) {
      const pid_t tgid = thread_group();
      std::string own = std::to_string(tgid);
      if (name == "thread-self") own += "/task/" + std::to_string(tid_);
      push_components(todo, own);
      continue;
    }
    const int next = openat(current, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int error = errno;
      close(current);
      return -error;
    }
    struct stat status {};
    if (fstat(next, &status) != 0 || !S_ISLNK(status.st_mode) || (last && !follow)) {
      close(current);
      current = next;
      continue;
    }
    if (++links > 40) {
      close(next);
      close(current);
      return -ELOOP;
    }
    if (on_proc(next) && !is_proc_root(current)) {
      // A process's fd/N, cwd, root or exe: the kernel's jump leads to
      // the very object that the caller's would, whatever its name.
      close(next);
      if (!step(current, name.c_str(), 0)) return -errno;
      continue;
    }
    char target[PATH_MAX];
    const ssize_t length = readlinkat(next, "", target, sizeof target);
    close(next);
    if (length <= 0 || length == static_cast<ssize_t>(sizeof target)) {
      close(current);
      return length <= 0 ? -errno : -ENAMETOOLONG;
    }
    const std::string link(target, static_cast<std::size_t>(length));
    push_components(todo, link);
    if (link[0] == '/') {
      close(current);
      current = fcntl(root, F_DUPFD_CLOEXEC, 0);
      if (current < 0) return -errno;
    }
  }
  return current;
}

int Resolver::open_mount(int dirfd) const {
  const std::string name =
      std::to_string(tid_) + (dirfd == AT_FDCWD ? "/cwd" : "/fd/" + std::to_string(dirfd));
  const int fd = openat(proc_, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 ? fd : errno == ENOENT && dirfd != AT_FDCWD ? -EBADF : -errno;
}

}  // namespace holdfile
