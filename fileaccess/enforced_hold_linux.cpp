#include "fileaccess/enforced_hold_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <future>
#include <mutex>
#include <system_error>

namespace fileaccess::detail {
namespace {

// Kernels since 6.14 let a denial name the error that the opener sees; older
// headers lack the macro. EBUSY is "Device or resource busy", the Linux
// words for a file in use.
#ifndef FAN_DENY_ERRNO
constexpr unsigned fan_errno_shift = 24;
constexpr unsigned deny_busy = FAN_DENY | (static_cast<unsigned>(EBUSY) << fan_errno_shift);
#else
constexpr unsigned deny_busy = FAN_DENY_ERRNO(EBUSY);
#endif

// How the kernel opens the file for each event (O_RDONLY and O_LARGEFILE
// are 0 on 64-bit systems, which the kernel makes large-file anyway).
constexpr unsigned event_file_flags =
    O_RDONLY | O_CLOEXEC | O_LARGEFILE;  // NOLINT(misc-redundant-expression)

// Whether the kernel accepts deny_busy; learnt from the first denial, since a
// response naming no event is refused whatever it holds.
std::atomic<bool> deny_with_errno{true};

// While any hold is enforced, openers wait on us, so no stop that we can
// decline may leave them hanging: Ctrl+Z is ignored, and a background read
// or write of the terminal fails instead of stopping the process.
class StopSignals {
 public:
  void ignore() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (holds_++ > 0) return;
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    for (std::size_t i = 0; i < count; ++i) sigaction(signals[i], &ignored, &saved_[i]);
  }
  void restore() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (--holds_ > 0) return;
    for (std::size_t i = 0; i < count; ++i) sigaction(signals[i], &saved_[i], nullptr);
  }

 private:
  static constexpr std::size_t count = 3;
  static constexpr int signals[count] = {SIGTSTP, SIGTTIN, SIGTTOU};
  std::mutex mutex_;
  int holds_ = 0;
  struct sigaction saved_[count] {};
};

StopSignals& stop_signals() {
  static StopSignals instance;
  return instance;
}

bool may_enforce(int fd) {
  struct stat status {};
  if (fstat(fd, &status) == -1) return false;
  const uid_t user = getuid();
  return user == 0 || user == status.st_uid;
}

int mark(int group, int fd) {
  // Open-for-exec events are newer than plain open events; without them an
  // exec of the file still goes through FAN_OPEN_PERM.
  if (fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM, fd, nullptr) == 0)
    return 0;
  if (errno != EINVAL) return -1;
  return fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_PERM, fd, nullptr);
}

void respond(int group, int event_fd, bool allow) {
  fanotify_response response{event_fd, static_cast<unsigned>(allow ? FAN_ALLOW : FAN_DENY)};
  if (!allow && deny_with_errno.load(std::memory_order_relaxed)) {
    response.response = deny_busy;
    if (write(group, &response, sizeof response) == sizeof response) return;
    if (errno != EINVAL) return;
    deny_with_errno.store(false, std::memory_order_relaxed);
    response.response = FAN_DENY;  // the opener sees EPERM instead
  }
  (void)!write(group, &response, sizeof response);
}

}  // namespace

std::unique_ptr<EnforcedHold> EnforcedHold::start(int fd) {
  if (!may_enforce(fd)) return nullptr;
  const int group = fanotify_init(FAN_CLASS_PRE_CONTENT | FAN_CLOEXEC, event_file_flags);
  if (group == -1) return nullptr;
  const int stop = eventfd(0, EFD_CLOEXEC);
  if (stop == -1 || mark(group, fd) == -1) {
    if (stop != -1) ::close(stop);
    ::close(group);
    return nullptr;
  }
  std::unique_ptr<EnforcedHold> hold(new EnforcedHold(group, stop));
  // The thread takes no signals: they stay with the program's own threads.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    std::promise<bool> own_table;
    auto has_own_table = own_table.get_future();
    hold->thread_ = std::thread([raw = hold.get(), &own_table] {
      own_table.set_value(raw->take_own_descriptor_table());
      raw->answer_opens();
    });
    if (has_own_table.get()) {
      ::close(group);  // the thread's copy is now the only one
      hold->thread_owns_group_ = true;
    }
  } catch (const std::system_error&) {
    hold.reset();  // closing the group drops the mark: nobody is left waiting
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (hold) stop_signals().ignore();
  return hold;
}

EnforcedHold::EnforcedHold(int group, int stop) : group_(group), stop_(stop) {}

EnforcedHold::~EnforcedHold() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    thread_.join();
    stop_signals().restore();
  }
  if (!thread_owns_group_ && group_ != -1) ::close(group_);
  ::close(stop_);
}

// A process whose descriptor table is shared by two threads pays for it on
// every read and write: the kernel then counts each use of a descriptor.
// The thread takes a table of its own, keeps only the group and the stop
// descriptor in it, and the rest of the program keeps the fast path.
bool EnforcedHold::take_own_descriptor_table() const {
  if (unshare(CLONE_FILES) == -1) return false;
  const auto low = static_cast<unsigned>(std::min(group_, stop_));
  const auto high = static_cast<unsigned>(std::max(group_, stop_));
  if (low > 0) close_range(0, low - 1, 0);
  if (high > low + 1) close_range(low + 1, high - 1, 0);
  close_range(high + 1, ~0U, 0);
  return true;
}

// Without a thread to answer them, openers would wait until the hold ends:
// closing the group lets them through at once.
void EnforcedHold::give_up() {
  ::close(group_);
  group_ = -1;
}

void EnforcedHold::answer_opens() {
  const pid_t self = getpid();
  alignas(fanotify_event_metadata) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{group_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (poll(fds, 2, -1) == -1) {
      if (errno == EINTR) continue;
      return give_up();
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t got = read(group_, buffer, sizeof buffer);
    if (got <= 0) {
      if (got == -1 && (errno == EINTR || errno == EAGAIN)) continue;
      return give_up();
    }
    const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
    for (auto left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      if (event->fd < 0) continue;  // a queue overflow carries no open to answer
      // Our own opens go through; answering them is what keeps them from
      // waiting on ourselves.
      if ((event->mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM)) != 0)
        respond(group_, event->fd, event->pid == self);
      ::close(event->fd);
    }
  }
}

}  // namespace fileaccess::detail
