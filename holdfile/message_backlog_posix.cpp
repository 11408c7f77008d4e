/*
 * Queues lines for a descriptor and writes them as it takes them. The constructor chooses a way of
 * writing from the kind of descriptor, and say() and write_some() share one loop that runs under
 * the lock and stops once the descriptor would block. What remains stays queued, and an eventfd
 * tells a polling thread to carry on. finish() is the call that may wait: it drains up to a
 * deadline, then reports the lines lost.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

#include "holdfile/message_backlog.h"

namespace holdfile {
namespace {

// How much to write at once: whole lines up to PIPE_BUF, which a pipe takes
// in one piece, never interleaved with the command's own writes.
std::size_t next_piece(const std::string& backlog) {
  if (backlog.size() <= PIPE_BUF) return backlog.size();
  // With a PIPE_BUF of 4096, a last newline at index 4000 gives a piece of 4001 bytes. A single
  // line longer than PIPE_BUF has to be cut.
  const auto end = backlog.rfind('\n', PIPE_BUF - 1);
  return end == std::string::npos ? PIPE_BUF : end + 1;
}

std::size_t count_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

MessageBacklog::MessageBacklog(int fd, std::size_t limit) : fd_(fd), limit_(limit) {
  // Made before the early return below, so waking works even when fstat() fails. Non-blocking, so
  // clear_wake() returns at once when nobody has called wake().
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct stat status {};
  if (fstat(fd, &status) != 0) return;
  if (S_ISSOCK(status.st_mode)) {
    way_ = Way::send;
  } else if (S_ISFIFO(status.st_mode) || (S_ISCHR(status.st_mode) && isatty(fd) != 0)) {
    // A pipe or terminal of our own, opened again: its O_NONBLOCK is ours
    // alone. A pipe of another user's (holdfile run through setpriv), or a
    // FIFO without a reader, refuses it: then poll comes before each write.
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    own_ = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    way_ = own_ >= 0 ? Way::write : Way::poll_first;
  } else if (S_ISCHR(status.st_mode)) {
    way_ = Way::poll_first;  // a device: opening it again could do something
  }
}

MessageBacklog::~MessageBacklog() {
  if (own_ >= 0) close(own_);
  if (wake_ >= 0) close(wake_);
}

void MessageBacklog::say(const std::string& lines) {
  bool waiting = false;
  {
    const std::lock_guard<std::mutex> held(lock_);
    // One call's lines are kept or dropped together. With a limit of 65536 and 65500 bytes
    // waiting, 40 more are dropped, while a later 36 still fit.
    if (backlog_.size() + lines.size() > limit_) {
      dropped_ += count_lines(lines);
    } else {
      backlog_ += lines;
    }
    write_locked();
    waiting = !backlog_.empty();
  }
  if (waiting) wake();
}

void MessageBacklog::wake() const {
  const uint64_t one = 1;
  if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
}

void MessageBacklog::write_some() {
  const std::lock_guard<std::mutex> held(lock_);
  write_locked();
}

// The caller holds lock_, which is not recursive, so nothing here may call pending() or
// write_some().
void MessageBacklog::write_locked() {
  while (!backlog_.empty()) {
    const std::size_t piece = next_piece(backlog_);
    ssize_t wrote = -1;
    switch (way_) {
      case Way::send: wrote = send(fd_, backlog_.data(), piece, MSG_DONTWAIT | MSG_NOSIGNAL); break;
      case Way::poll_first: {
        pollfd ready{fd_, POLLOUT, 0};
        if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) return;
        wrote = write(fd_, backlog_.data(), piece);
        break;
      }
      case Way::write: wrote = write(own_ >= 0 ? own_ : fd_, backlog_.data(), piece); break;
    }
    if (wrote == -1 && errno == EINTR) continue;
    if (wrote == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (wrote <= 0) {
      backlog_.clear();  // standard error is gone: nothing more can be said
      return;
    }
    // After a short write only the bytes taken leave the queue, and the next write resumes at the
    // exact byte.
    backlog_.erase(0, static_cast<std::size_t>(wrote));
  }
}

bool MessageBacklog::pending() const {
  const std::lock_guard<std::mutex> held(lock_);
  return !backlog_.empty();
}

void MessageBacklog::clear_wake() const {
  uint64_t count = 0;
  // One read takes the whole count: after three calls of wake() it reads 3 and leaves 0.
  if (wake_ >= 0) (void)!read(wake_, &count, sizeof count);
}

std::size_t MessageBacklog::dropped() const {
  const std::lock_guard<std::mutex> held(lock_);
  return dropped_;
}

void MessageBacklog::finish(std::chrono::milliseconds deadline) {
  // Both drains below share this end: if the first uses 150 of 200 ms, the notice has 50. Each
  // tries one write even when no time is left.
  const auto end = std::chrono::steady_clock::now() + deadline;
  const auto write_until_end = [&] {
    for (;;) {
      write_some();
      if (!pending()) return;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLOUT, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0) return;
    }
  };
  write_until_end();
  {
    // This block must end before the next drain, which takes the lock itself.
    const std::lock_guard<std::mutex> held(lock_);
    // A line written only in part still has its newline here, so it counts as dropped.
    dropped_ += count_lines(backlog_);
    backlog_.clear();
    if (dropped_ == 0) return;
    backlog_ = "holdfile: " + std::to_string(dropped_) +
               (dropped_ == 1 ? " message" : " messages") +
               " dropped: standard error did not take them\n";
  }
  write_until_end();
  const std::lock_guard<std::mutex> held(lock_);
  backlog_.clear();
}

MessageBacklog& standard_error() {
  static MessageBacklog backlog(2);
  return backlog;
}

}  // namespace holdfile
