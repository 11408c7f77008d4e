#include "fileaccess/open_elsewhere_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace fileaccess::detail {
namespace {

struct FileId {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned long long inode = 0;
  bool operator==(const FileId& other) const {
    return major == other.major && minor == other.minor && inode == other.inode;
  }
};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The directory `name` under `at` (or an absolute path), read with readdir();
// null when it cannot be opened.
Dir open_dir(int at, const char* name) {
  const int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  Dir listing(fdopendir(fd));
  if (!listing) ::close(fd);
  return listing;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool parse_number(const char* text, long& value) {
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  value = std::strtol(text, &end, 10);
  return *end == '\0';
}

// Reads a small /proc file whole; false when it cannot be read.
bool read_small(int dir, const char* name, char* buffer, std::size_t size) {
  const Descriptor file(openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return false;
  std::size_t used = 0;
  while (used + 1 < size) {
    const ssize_t got = ::read(file.get(), buffer + used, size - 1 - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
  }
  buffer[used] = '\0';
  return used > 0;
}

// An O_PATH descriptor opens nothing for reading or writing.
bool is_path_only(int process_dir, const char* fd_name) {
  char name[64];
  (void)std::snprintf(name, sizeof name, "fdinfo/%s", fd_name);
  char info[512];
  if (!read_small(process_dir, name, info, sizeof info)) return false;
  const char* flags = std::strstr(info, "flags:");
  if (flags == nullptr) return false;
  const unsigned long value = std::strtoul(flags + 6, nullptr, 8);
  return (value & O_PATH) != 0;
}

// A child forked while we hold the file shares our open file, which is the
// hold itself, not another opener.
bool is_our_open_file(long pid, long fd, int own_fd) {
  return syscall(SYS_kcmp, getpid(), pid, KCMP_FILE, own_fd, fd) == 0;
}

bool open_in(int process_dir, long pid, int own_fd, const FileId& wanted) {
  const bool self = pid == getpid();
  const Dir listing = open_dir(process_dir, "fd");
  if (!listing) return false;
  const int fds = dirfd(listing.get());
  while (const dirent* entry = readdir(listing.get())) {
    long number = 0;
    if (!parse_number(entry->d_name, number) || (self && number == own_fd)) continue;
    // Following the link stats the open file itself. DONT_SYNC keeps a
    // descriptor on a network file system that no longer answers from
    // holding up the scan; entries that cannot be read are skipped.
    struct statx status {};
    if (statx(fds, entry->d_name, AT_STATX_DONT_SYNC, STATX_INO, &status) != 0) continue;
    const FileId id{status.stx_dev_major, status.stx_dev_minor, status.stx_ino};
    if (id == wanted && !is_path_only(process_dir, entry->d_name) &&
        !is_our_open_file(pid, number, own_fd))
      return true;
  }
  return false;
}

// A line of /proc/PID/maps: "start-end perms offset major:minor inode path".
bool mapped_in(int process_dir, const FileId& wanted) {
  const int maps = openat(process_dir, "maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return false;
  std::unique_ptr<FILE, int (*)(FILE*)> stream(fdopen(maps, "r"), &std::fclose);
  if (!stream) {
    ::close(maps);
    return false;
  }
  char line[4096];
  while (std::fgets(line, sizeof line, stream.get()) != nullptr) {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line, "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) == 3 &&
        FileId{major, minor, inode} == wanted)
      return true;
    // A path longer than the buffer continues on the next read; it holds
    // no fields of ours, so skip to the end of the line.
    while (std::strchr(line, '\n') == nullptr &&
           std::fgets(line, sizeof line, stream.get()) != nullptr) {
    }
  }
  return false;
}

}  // namespace

Elsewhere lease_test(int fd) {
  // Taking the lease makes us its owner: an opener arriving in this instant
  // would send us a lease-break signal, SIGIO by default, which ends the
  // process. SIGURG is ignored unless a handler is set.
  if (fcntl(fd, F_SETSIG, SIGURG) == -1) return Elsewhere::unknown;
  if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return Elsewhere::no;
  }
  return errno == EAGAIN ? Elsewhere::yes : Elsewhere::unknown;
}

bool found_in_proc(int fd, const std::vector<pid_t>& excluded) {
  struct stat held {};
  if (fstat(fd, &held) == -1) return false;
  const FileId wanted{major(held.st_dev), minor(held.st_dev),
                      static_cast<unsigned long long>(held.st_ino)};
  const Dir listing = open_dir(AT_FDCWD, "/proc");
  if (!listing) return false;
  const int proc = dirfd(listing.get());
  while (const dirent* entry = readdir(listing.get())) {
    long pid = 0;
    if (!parse_number(entry->d_name, pid)) continue;
    if (std::find(excluded.begin(), excluded.end(), static_cast<pid_t>(pid)) != excluded.end())
      continue;
    const Descriptor process(openat(proc, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (process.get() < 0) continue;  // it ended while we looked
    if (open_in(process.get(), pid, fd, wanted) || mapped_in(process.get(), wanted)) return true;
  }
  return false;
}

bool open_elsewhere(int fd) {
  const Elsewhere leased = lease_test(fd);
  if (leased != Elsewhere::unknown) return leased == Elsewhere::yes;
  return found_in_proc(fd);
}

}  // namespace fileaccess::detail
