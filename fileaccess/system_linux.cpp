// Linux has no sharing modes in open(), so the hold is built in layers:
//  - flock(LOCK_EX): what flock(1) and most language runtimes use; it makes
//    two holders exclusive.
//  - an open-file-description record lock over the whole file, so that
//    programs using fcntl/lockf record locks cannot lock the file for
//    writing while we hold it, and we refuse a file they have locked.
//  - where we are privileged, a fanotify mark that makes the kernel refuse
//    every other process's open (enforced_hold_linux.h).
//  - a file that is open or mapped anywhere else is in use
//    (open_elsewhere_linux.h), tested once the mark is in place, so that no
//    opener slips in between the test and the hold.
// Without privilege, applications that take no lock (cat, most editors)
// still open the file while we hold it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "fileaccess/enforced_hold_linux.h"
#include "fileaccess/enforcement_linux.h"
#include "fileaccess/open_elsewhere_linux.h"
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

// The enforced holds, by descriptor; close_descriptor() ends them.
std::vector<std::unique_ptr<EnforcedHold>>& enforced_holds() {
  static std::vector<std::unique_ptr<EnforcedHold>> table;
  return table;
}

bool report_refusals = false;

EnforcedHold* enforced_hold(int fd) {
  auto& table = enforced_holds();
  if (fd < 0 || static_cast<std::size_t>(fd) >= table.size()) return nullptr;
  return table[static_cast<std::size_t>(fd)].get();
}

void keep_enforced_hold(int fd, std::unique_ptr<EnforcedHold> hold) {
  auto& table = enforced_holds();
  const auto index = static_cast<std::size_t>(fd);
  if (index >= table.size()) table.resize(index + 1);
  table[index] = std::move(hold);
}

void end_enforced_hold(int fd) {
  if (enforced_hold(fd) != nullptr) enforced_holds()[static_cast<std::size_t>(fd)].reset();
}

// Another opener that lost the race for the lock still has its descriptor
// for a moment before it gives up. Only a file that stays open this long
// elsewhere counts as in use.
bool stays_open_elsewhere(int fd) {
  using namespace std::chrono;
  const auto give_up = steady_clock::now() + milliseconds(500);
  for (auto pause = milliseconds(1);; pause = std::min(pause * 2, milliseconds(64))) {
    if (!open_elsewhere(fd)) return false;
    if (steady_clock::now() >= give_up) return true;
    std::this_thread::sleep_for(pause);
  }
}

int take_exclusive_hold(int fd, Access access, Refusal& why) {
  if (retry_on_eintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == -1) {
    if (is_conflict(errno)) {
      errno = EACCES;
      why = Refusal::in_use;
    }
    return -1;
  }
  // A read-only descriptor can only take a read lock, which still keeps
  // every other process from taking a write lock. Taking ours first closes
  // the window in which a writer could slip in before the check below.
  struct flock whole_file {};
  whole_file.l_whence = SEEK_SET;  // l_start = l_len = 0: the whole file
  whole_file.l_type = access == Access::read ? F_RDLCK : F_WRLCK;
  if (fcntl(fd, F_OFD_SETLK, &whole_file) == -1) {
    if (is_conflict(errno)) {
      errno = EACCES;
      why = Refusal::in_use;
    }
    return -1;
  }
  // Our own lock never conflicts with itself; any lock reported here is
  // someone else's record lock on the file.
  whole_file.l_type = F_WRLCK;
  whole_file.l_pid = 0;
  if (fcntl(fd, F_OFD_GETLK, &whole_file) == -1) return -1;
  if (whole_file.l_type != F_UNLCK) {
    errno = EACCES;
    why = Refusal::in_use;
    return -1;
  }

  auto enforced = EnforcedHold::start(fd, report_refusals);
  if (stays_open_elsewhere(fd)) {
    errno = EACCES;
    why = Refusal::in_use;
    return -1;  // the enforcement ends here, before the descriptor closes
  }
  if (enforced) keep_enforced_hold(fd, std::move(enforced));
  return 0;
}

}  // namespace

int open_held(const char* path, const OpenRequest& request, Refusal& why) {
  why = Refusal::none;
  const mode_t mode = request.create_writable ? 0666 : 0444;
  const int fd = retry_on_eintr([&] { return ::open(path, open_flags(request), mode); });
  if (fd == -1) {
    // Another holder's enforced hold refuses our open in the kernel.
    if (errno == EBUSY || errno == EPERM) {
      errno = EACCES;
      why = Refusal::in_use;
    } else {
      why = Refusal::other;
    }
    return -1;
  }

  if (check_regular_file(fd) == -1 || clear_nonblocking(fd) == -1 ||
      (request.exclusive && take_exclusive_hold(fd, request.access, why) == -1)) {
    const int error = errno;
    if (why == Refusal::none) why = Refusal::other;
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

int close_descriptor(int fd) {
  end_enforced_hold(fd);  // before the close, so that the number is not reused meanwhile
  return ::close(fd);
}

void seek_back(int fd, std::size_t bytes) { ::lseek(fd, -static_cast<off_t>(bytes), SEEK_CUR); }

}  // namespace fileaccess::detail

namespace fileaccess {

void report_refused_opens(bool on) { detail::report_refusals = on; }

std::vector<EnforcedDescriptor> enforced_descriptors() {
  std::vector<EnforcedDescriptor> enforced;
  const auto& table = detail::enforced_holds();
  for (std::size_t fd = 0; fd < table.size(); ++fd)
    if (table[fd]) enforced.push_back({static_cast<int>(fd), table[fd]->channel()});
  return enforced;
}

EnforcementNews read_enforcement_news(int fd) {
  EnforcementNews news;
  detail::EnforcedHold* hold = detail::enforced_hold(fd);
  if (hold == nullptr) return news;
  RefusedOpen refused;
  while (hold->next_refusal(refused, news.ended)) news.refused.push_back(refused);
  return news;
}

bool renew_enforcement(int fd) {
  detail::end_enforced_hold(fd);  // reaps the answerer that ended
  auto enforced = detail::EnforcedHold::start(fd, detail::report_refusals);
  if (!enforced) return false;
  detail::keep_enforced_hold(fd, std::move(enforced));
  return true;
}

}  // namespace fileaccess
