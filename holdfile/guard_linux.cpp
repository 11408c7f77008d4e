#include "holdfile/guard_linux.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "holdfile/refusal_report.h"

namespace holdfile {
namespace {

enum class Call { open, exec, rename, unlink, link, truncate };

const char* call_name(Call call) {
  switch (call) {
    case Call::open: return "open";
    case Call::exec: return "exec";
    case Call::rename: return "rename";
    case Call::unlink: return "unlink";
    case Call::link: return "link";
    case Call::truncate: return "truncate";
  }
  return "?";
}

// Whether the call follows a symbolic link in the last component.
enum class Follow {
  always,
  never,
  unless_o_nofollow,   // open flags
  unless_at_nofollow,  // AT_SYMLINK_NOFOLLOW in the flags
  if_at_follow,        // AT_SYMLINK_FOLLOW in the flags
  open_how,            // openat2: from its struct open_how
  by_handle,           // open_by_handle_at: no path at all
};

// Where one intercepted call keeps its names, by argument index.
struct Rule {
  const char* name;
  Call call;
  int dirfd;  // -1: relative to the working directory
  int path;
  int dirfd2;  // the name a rename replaces; path2 -1: none
  int path2;
  Follow follow;
  int flags;         // -1: none
  bool empty_path;   // AT_EMPTY_PATH in the flags names the dirfd itself
  bool pass_o_path;  // the filter itself lets O_PATH opens through
};

constexpr Rule rules[] = {
    {"open", Call::open, -1, 0, -1, -1, Follow::unless_o_nofollow, 1, false, true},
    {"openat", Call::open, 0, 1, -1, -1, Follow::unless_o_nofollow, 2, false, true},
    {"openat2", Call::open, 0, 1, -1, -1, Follow::open_how, -1, false, false},
    {"creat", Call::open, -1, 0, -1, -1, Follow::always, -1, false, false},
    {"open_by_handle_at", Call::open, 0, -1, -1, -1, Follow::by_handle, 2, false, true},
    {"execve", Call::exec, -1, 0, -1, -1, Follow::always, -1, false, false},
    {"execveat", Call::exec, 0, 1, -1, -1, Follow::unless_at_nofollow, 4, true, false},
    {"rename", Call::rename, -1, 0, -1, 1, Follow::never, -1, false, false},
    {"renameat", Call::rename, 0, 1, 2, 3, Follow::never, -1, false, false},
    {"renameat2", Call::rename, 0, 1, 2, 3, Follow::never, -1, false, false},
    {"unlink", Call::unlink, -1, 0, -1, -1, Follow::never, -1, false, false},
    {"unlinkat", Call::unlink, 0, 1, -1, -1, Follow::never, -1, false, false},
    {"link", Call::link, -1, 0, -1, -1, Follow::never, -1, false, false},
    {"linkat", Call::link, 0, 1, -1, -1, Follow::if_at_follow, 4, true, false},
    {"truncate", Call::truncate, -1, 0, -1, -1, Follow::always, -1, false, false},
    {"truncate64", Call::truncate, -1, 0, -1, -1, Follow::always, -1, false, false},
};

// The 64-bit calls and the 32-bit (i386) ones; x32 is refused by the filter.
constexpr uint32_t architectures[] = {SCMP_ARCH_X86_64, SCMP_ARCH_X86};
constexpr int max_call_number = 1024;

// The rules by architecture and call number, resolved by libseccomp once.
struct RuleTable {
  RuleTable() {
    for (std::size_t a = 0; a < std::size(architectures); ++a) {
      by_number[a].fill(nullptr);
      for (const Rule& rule : rules) {
        const int number = seccomp_syscall_resolve_name_arch(architectures[a], rule.name);
        if (number >= 0 && number < max_call_number)
          by_number[a][static_cast<std::size_t>(number)] = &rule;
      }
    }
  }
  const Rule* find(uint32_t arch, int number) const {
    if (number < 0 || number >= max_call_number) return nullptr;
    for (std::size_t a = 0; a < std::size(architectures); ++a) {
      if (architectures[a] == arch) return by_number[a][static_cast<std::size_t>(number)];
    }
    return nullptr;
  }
  std::array<std::array<const Rule*, max_call_number>, std::size(architectures)> by_number{};
};

const RuleTable& rule_table() {
  static const RuleTable table;
  return table;
}

constexpr uint64_t open_how_size_v0 = 24;  // the first struct open_how

int as_int(uint64_t argument) { return static_cast<int>(static_cast<int32_t>(argument)); }

// The reasons for refusing a call that could not be checked, each told once.
enum Unchecked : unsigned { cannot_read = 1, cannot_resolve = 2 };

// Reads `size` bytes of the caller's memory at `address`, one page per
// piece so that a string that ends before an unmapped page is still read.
// Returns the bytes read, or -1 with errno.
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

// The caller's path at `address`. Returns 0, EFAULT or ENAMETOOLONG (the
// call fails by itself), or the errno of a failed read.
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

// A name whose last component is empty, "." or "..": it names a directory
// or nothing, never a held file.
bool names_a_directory(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return last.empty() || last == "." || last == "..";
}

bool same_file(int a, int b) {
  struct stat first {};
  struct stat second {};
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

bool on_proc(int fd) {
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

// What a name reached: a file's identity, or the errno of the walk. `ours`
// marks a failure of the supervisor (the thread's /proc entries closed to
// it) rather than of the call.
struct Reached {
  int error = 0;
  bool ours = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// The identity of `fd` (or of the -errno it carries); closes it, and `also`.
Reached identify(int fd, int also = -1) {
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

// Opens what one calling thread reaches by a name, with O_PATH only, in
// that thread's context: its root, its working directory, its directory
// descriptors and its /proc/self. Results are descriptors or -errno.
class Resolver {
 public:
  Resolver(int proc, pid_t tid) : proc_(proc), tid_(tid) {}

  // The thread's cwd, root or descriptor N, or -errno; a failure here is
  // one of the supervisor's, never the call's.
  int open_base(const std::string& what) const {
    const std::string name = std::to_string(tid_) + "/" + what;
    const int fd = openat(proc_, name.c_str(), O_PATH | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
  }

  // The directory a relative name starts from: the cwd or descriptor `dirfd`.
  int open_start(int dirfd) const {
    if (dirfd == AT_FDCWD) return open_base("cwd");
    const int fd = open_base("fd/" + std::to_string(dirfd));
    return fd == -ENOENT ? -EBADF : fd;  // no such descriptor: the call fails
  }

  // The process of the calling thread.
  pid_t thread_group() const {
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

  // What `path` reaches from descriptor `dirfd` (or the cwd). `in_root`:
  // `dirfd` is the root for this name (openat2's RESOLVE_IN_ROOT).
  Reached resolve(int dirfd, const std::string& path, bool follow, bool in_root) const {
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
    how.resolve = (absolute || in_root ? RESOLVE_IN_ROOT : RESOLVE_BENEATH) |
                  RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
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

 private:
  int walk(int root, int base, const std::string& path, bool follow) const {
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

  // Moves `current` to `name` under it; on failure closes it, keeps errno.
  static bool step(int& current, const char* name, int no_follow = O_NOFOLLOW) {
    const int next = openat(current, name, O_PATH | no_follow | O_CLOEXEC);
    const int error = errno;
    close(current);
    current = next;
    errno = error;
    return next >= 0;
  }

  int proc_;
  pid_t tid_;
};

// Errors of a walk that the call itself would meet: it reaches no file.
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

}  // namespace

namespace {

// The rules as libseccomp's filter context; returns 0 or -errno.
int add_rules(scmp_filter_ctx context) {
  // Calls of an architecture the filter does not know (x32) fail as on a
  // kernel built without it.
  int result = seccomp_attr_set(context, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(ENOSYS));
  if (result == 0) result = seccomp_arch_add(context, SCMP_ARCH_X86);
  if (result == -EEXIST) result = 0;
  for (const Rule& rule : rules) {
    if (result != 0) break;
    const int number = seccomp_syscall_resolve_name(rule.name);
    if (number == __NR_SCMP_ERROR) continue;
    if (rule.pass_o_path) {
      // Spelt out: SCMP_CMP is a compound literal, which C++ does not have.
      const scmp_arg_cmp without_o_path{static_cast<unsigned>(rule.flags), SCMP_CMP_MASKED_EQ,
                                        O_PATH, 0};
      result = seccomp_rule_add_array(context, SCMP_ACT_NOTIFY, number, 1, &without_o_path);
    } else {
      result = seccomp_rule_add(context, SCMP_ACT_NOTIFY, number, 0);
    }
  }
  // io_uring's opens would not pass the filter: fail it as container
  // profiles do, so programs fall back to ordinary calls.
  if (result == 0)
    result = seccomp_rule_add(context, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(io_uring_setup), 0);
  return result;
}

}  // namespace

GuardFilter::GuardFilter() {
  if (seccomp_api_get() < 5) {  // no SCMP_ACT_NOTIFY
    error_ = ENOSYS;
    return;
  }
  scmp_filter_ctx context = seccomp_init(SCMP_ACT_ALLOW);
  if (context == nullptr) {
    error_ = ENOMEM;
    return;
  }
  // The program is taken out of libseccomp and loaded by the child itself,
  // which then gets the kernel's own reason when the load fails.
  int result = add_rules(context);
  const int memory = result == 0 ? memfd_create("guard-filter", MFD_CLOEXEC) : -1;
  if (result == 0 && memory < 0) result = -errno;
  if (result == 0) result = seccomp_export_bpf(context, memory);
  seccomp_release(context);
  if (result == 0) {
    const off_t size = lseek(memory, 0, SEEK_END);
    program_.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
    const auto bytes = static_cast<ssize_t>(program_.size() * sizeof(sock_filter));
    if (size <= 0 || pread(memory, program_.data(), static_cast<std::size_t>(bytes), 0) != bytes)
      result = -EIO;
  }
  if (memory >= 0) close(memory);
  error_ = -result;
}

int GuardFilter::install() const {
  if (error_ != 0) {
    errno = error_;
    return -1;
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  sock_fprog program{};
  program.len = static_cast<unsigned short>(program_.size());
  program.filter = const_cast<sock_filter*>(program_.data());
  return static_cast<int>(
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

bool send_report(int socket, int error, int listener) {
  iovec data{&error, sizeof error};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (listener >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &listener, sizeof listener);
  }
  return sendmsg(socket, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof error);
}

int receive_report(int socket, int& error) {
  error = 0;
  iovec data{&error, sizeof error};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = 0;
  do {
    got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got == -1 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof error)) {
    error = got == -1 ? errno : 0;
    return -1;
  }
  int listener = -1;
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
    std::memcpy(&listener, CMSG_DATA(header), sizeof listener);
  return error == 0 ? listener : -1;
}

Guard::Guard(int listener, std::vector<GuardedFile> files, bool verbose)
    : listener_(listener),
      proc_(open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC)),
      files_(std::move(files)),
      verbose_(verbose) {
  (void)rule_table();
}

Guard::~Guard() {
  close_if_open(listener_);
  close_if_open(proc_);
}

namespace {

struct Decision {
  bool refuse = false;
  int error = EBUSY;
  int file = -1;           // the held file reached, for -v
  unsigned unchecked = 0;  // why it could not be checked, when refused so
  int unchecked_error = 0;
};

}  // namespace

bool Guard::answer() {
  seccomp_notif request{};
  if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &request) == -1) return true;  // gone meanwhile

  const auto tid = static_cast<pid_t>(request.pid);
  const Rule* rule = rule_table().find(request.data.arch, request.data.nr);
  const auto* args = request.data.args;
  Decision decision;
  const Resolver resolver(proc_, tid);

  // Refuses when a name reached a held file, or could not be resolved.
  // False when it reached nothing, so that the call fails by itself.
  auto check = [&](const Reached& reached) {
    if (reached.error != 0) {
      if (!reached.ours && call_would_fail(reached.error)) return false;
      decision = {true, EBUSY, -1, cannot_resolve, reached.error};
      return true;
    }
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].device == reached.device && files_[i].inode == reached.inode) {
        decision = {true, EBUSY, static_cast<int>(i), 0, 0};
        break;
      }
    }
    return true;
  };
  // One name of the call, from argument `dirfd` (or the cwd) and `path`.
  auto check_name = [&](int dirfd_arg, int path_arg, bool follow, bool empty_path, bool in_root) {
    std::string path;
    const int read_error = read_path(tid, args[path_arg], path);
    if (read_error == EFAULT || read_error == ENAMETOOLONG) return false;
    if (read_error != 0) {
      decision = {true, EBUSY, -1, cannot_read, read_error};
      return true;
    }
    const int dirfd = dirfd_arg < 0 ? AT_FDCWD : as_int(args[dirfd_arg]);
    if (path.empty()) return empty_path && check(identify(resolver.open_start(dirfd)));
    if (names_a_directory(path)) return false;
    return check(resolver.resolve(dirfd, path, follow, in_root));
  };

  if (rule != nullptr) {
    const uint64_t flags = rule->flags >= 0 ? args[rule->flags] : 0;
    bool follow = true;
    bool in_root = false;
    bool checked = true;
    switch (rule->follow) {
      case Follow::always: break;
      case Follow::never: follow = false; break;
      case Follow::unless_o_nofollow: follow = (flags & O_NOFOLLOW) == 0; break;
      case Follow::unless_at_nofollow: follow = (flags & AT_SYMLINK_NOFOLLOW) == 0; break;
      case Follow::if_at_follow: follow = (flags & AT_SYMLINK_FOLLOW) != 0; break;
      case Follow::open_how: {
        open_how how{};
        const auto size = std::min<uint64_t>(args[3], sizeof how);
        const ssize_t got = size < open_how_size_v0 ? 0 : read_memory(tid, args[2], &how, size);
        if (got < 0 && errno != EFAULT) {
          decision = {true, EBUSY, -1, cannot_read, errno};
          checked = false;
        } else if (got < static_cast<ssize_t>(open_how_size_v0) || (how.flags & O_PATH) != 0) {
          checked = false;  // the call fails by itself, or opens for no access
        }
        follow = (how.flags & O_NOFOLLOW) == 0;
        in_root = (how.resolve & RESOLVE_IN_ROOT) != 0;
        break;
      }
      case Follow::by_handle: {
        // The caller's handle, opened here with O_PATH on its mount.
        checked = false;
        alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
        auto* handle = reinterpret_cast<file_handle*>(storage);
        const ssize_t got = read_memory(tid, args[1], storage, sizeof(file_handle));
        if (got != static_cast<ssize_t>(sizeof(file_handle)) ||
            handle->handle_bytes > MAX_HANDLE_SZ)
          break;  // the call fails by itself
        if (read_memory(tid, args[1], storage, sizeof(file_handle) + handle->handle_bytes) < 0)
          break;
        const int mount = resolver.open_start(as_int(args[0]));
        if (mount < 0) break;
        const int fd = open_by_handle_at(mount, handle, O_PATH | O_CLOEXEC);
        const int error = errno;
        close(mount);
        if (fd < 0) {
          decision = {true, error, -1, 0, 0};  // what the call itself would meet
        } else {
          check(identify(fd));
        }
        break;
      }
    }
    if (checked) {
      const bool reached = check_name(rule->dirfd, rule->path, follow,
                                      rule->empty_path && (flags & AT_EMPTY_PATH) != 0, in_root);
      // A rename of nothing fails, whatever it would have replaced.
      if (reached && !decision.refuse && rule->path2 >= 0)
        check_name(rule->dirfd2, rule->path2, false, false, false);
    }
  }

  // A caller that died while we looked has no call left to answer, and the
  // answer below fails by itself; but its pid may have been reused, so a
  // message naming it waits until the call is known to be pending. (Said
  // before the answer, so that the line comes before the caller's own.)
  const bool tell = (decision.unchecked != 0 && (said_ & decision.unchecked) == 0) ||
                    (verbose_ && decision.file >= 0);
  if (tell && ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &request.id) == -1) return true;
  if (decision.unchecked != 0 && (said_ & decision.unchecked) == 0) {
    said_ |= decision.unchecked;
    const char* what =
        decision.unchecked == cannot_read ? "read the arguments of" : "resolve the path of";
    (void)std::fprintf(
        stderr, "holdfile: cannot %s a %s call by %d (%s): %s; such calls are refused\n", what,
        rule != nullptr ? call_name(rule->call) : "?", resolver.thread_group(),
        command_name(resolver.thread_group()).c_str(), std::strerror(decision.unchecked_error));
  }
  if (verbose_ && decision.file >= 0) {
    report_refusal(files_[static_cast<std::size_t>(decision.file)].name, call_name(rule->call),
                   resolver.thread_group());
  }
  seccomp_notif_resp response{};
  response.id = request.id;
  if (decision.refuse) {
    response.error = -decision.error;
  } else {
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  }
  if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &response) == -1 && errno == EINVAL) {
    (void)std::fprintf(stderr,
                       "holdfile: the guard cannot let calls continue on this kernel (needs "
                       "Linux 5.5 or later); --no-guard runs the command unguarded\n");
    return false;
  }

  return true;
}

}  // namespace holdfile
