// holdfile's messages on standard error while its command runs (the -v
// lines, the guard's reasons), kept in a bounded backlog and written only
// when the descriptor can take them, so that a standard error that nobody
// reads never holds up holdfile, its guard, or the command's calls that
// wait on them. Whole lines are queued; when the backlog is full a new
// line is dropped, and the end says how many were. The descriptor itself is
// not changed (no O_NONBLOCK on an open file that the command shares):
// a socket is sent to with MSG_DONTWAIT, a pipe or a terminal is written
// through a second, non-blocking open of its own (/proc/self/fd/N), and
// where that open is refused the writer asks poll() before each write.
// POSIX only.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace holdfile {

class MessageBacklog {
 public:
  static constexpr std::size_t default_limit = 64 * 1024;

  explicit MessageBacklog(int fd, std::size_t limit = default_limit);
  ~MessageBacklog();
  MessageBacklog(const MessageBacklog&) = delete;
  MessageBacklog& operator=(const MessageBacklog&) = delete;

  // Queues `lines` (whole lines, each ending in '\n') and writes what the
  // descriptor takes now; never waits. Safe from several threads.
  void say(const std::string& lines);

  // Writes what the descriptor takes now, without waiting.
  void write_some();

  // Lines wait for the descriptor: poll descriptor() for POLLOUT.
  bool pending() const;
  int descriptor() const { return fd_; }

  // Readable when say() left lines waiting (or wake() was called), for a
  // thread that polls on behalf of the others; clear_wake() reads it.
  int wake_descriptor() const { return wake_; }
  void wake() const;
  void clear_wake() const;

  // At the end: gives the descriptor up to `deadline` to take what is
  // left, drops the rest, and says how many lines were dropped, if any.
  void finish(std::chrono::milliseconds deadline);

  std::size_t dropped() const;

 private:
  enum class Way { write, send, poll_first };
  // Writes from the front of the backlog; the lock is held.
  void write_locked();

  int fd_;
  int own_ = -1;  // the second, non-blocking open, where there is one
  int wake_ = -1;
  Way way_ = Way::write;
  std::size_t limit_;
  mutable std::mutex lock_;
  std::string backlog_;
  std::size_t dropped_ = 0;
};

// holdfile's own standard error (descriptor 2), for the process that
// holdfile runs in; the guard's process keeps a backlog of its own.
MessageBacklog& standard_error();

}  // namespace holdfile
