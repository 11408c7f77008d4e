// POSIX has no sharing modes in open(), so the hold is made of advisory
// locks, both families, because Linux keeps them independent:
//  - flock(LOCK_EX): what flock(1) and most language runtimes use; it makes
//    two holders exclusive.
//  - an open-file-description record lock over the whole file, so that
//    programs using fcntl/lockf record locks cannot lock the file for
//    writing while we hold it, and we refuse a file they have locked.
// Applications that take no lock at all (cat, most editors) still read it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fileaccess/system.h"

namespace fileaccess::detail {
namespace {

template <typename Call>
auto retry_on_eintr(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

int open_flags(const OpenRequest& request) {
  // O_NONBLOCK keeps a FIFO from blocking inside open(); it is cleared again
  // once the descriptor is known to name a regular file.
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  switch (request.access) {
    case Access::read: flags |= O_RDONLY; break;
    case Access::write: flags |= O_WRONLY; break;
    case Access::read_write: flags |= O_RDWR; break;
  }
  if (request.create) flags |= O_CREAT;
  return flags;
}

// Only a regular file is held: a directory would open and then fail every
// read, and a device or FIFO has no contents to hold.
int check_regular_file(int fd) {
  struct stat status {};
  if (fstat(fd, &status) == -1) return -1;
  if (S_ISREG(status.st_mode)) return 0;
  errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
  return -1;
}

int clear_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags == -1 ? -1 : fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

bool is_conflict(int error) { return error == EWOULDBLOCK || error == EAGAIN || error == EACCES; }

int take_exclusive_hold(int fd, Access access) {
  if (retry_on_eintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == -1) {
    if (is_conflict(errno)) errno = EACCES;
    return -1;
  }
  // A read-only descriptor can only take a read lock, which still keeps
  // every other process from taking a write lock. Taking ours first closes
  // the window in which a writer could slip in before the check below.
  struct flock whole_file {};
  whole_file.l_whence = SEEK_SET;  // l_start = l_len = 0: the whole file
  whole_file.l_type = access == Access::read ? F_RDLCK : F_WRLCK;
  if (fcntl(fd, F_OFD_SETLK, &whole_file) == -1) {
    if (is_conflict(errno)) errno = EACCES;
    return -1;
  }
  // Our own lock never conflicts with itself; any lock reported here is
  // someone else's record lock on the file.
  whole_file.l_type = F_WRLCK;
  whole_file.l_pid = 0;
  if (fcntl(fd, F_OFD_GETLK, &whole_file) == -1) return -1;
  if (whole_file.l_type != F_UNLCK) {
    errno = EACCES;
    return -1;
  }
  return 0;
}

}  // namespace

int open_held(const char* path, const OpenRequest& request) {
  const mode_t mode = request.create_writable ? 0666 : 0444;
  const int fd = retry_on_eintr([&] { return ::open(path, open_flags(request), mode); });
  if (fd == -1) return -1;

  if (check_regular_file(fd) == -1 || clear_nonblocking(fd) == -1 ||
      (request.exclusive && take_exclusive_hold(fd, request.access) == -1)) {
    const int error = errno;
    ::close(fd);  // also drops any lock taken so far
    errno = error;
    return -1;
  }
  return fd;
}

ssize_t read_some(int fd, char* buffer, std::size_t size) {
  return retry_on_eintr([&] { return ::read(fd, buffer, size); });
}

ssize_t write_some(int fd, const char* data, std::size_t size) {
  return retry_on_eintr([&] { return ::write(fd, data, size); });
}

int close_descriptor(int fd) { return ::close(fd); }

void seek_back(int fd, std::size_t bytes) { ::lseek(fd, -static_cast<off_t>(bytes), SEEK_CUR); }

}  // namespace fileaccess::detail
