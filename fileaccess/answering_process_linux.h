// A small process of the program's own that answers the kernel on its
// behalf, where the kernel makes other processes wait for an answer (a
// fanotify permission event, a seccomp notification). Job control and the
// program's own stops never reach it, so a stopped program leaves nobody
// waiting: it sits in a process group of its own, starts from default
// signal actions and an empty mask, keeps only the descriptors it is given,
// is named for what it does, and dies with the program. Linux only.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <vector>

namespace fileaccess {

// In a forked child: every signal at its default action and none blocked,
// whatever the program had; for the answering process and for any child
// that must start as from a shell.
void reset_signals();

class AnsweringProcess {
 public:
  // What the process runs: given its end of the channel, it answers until
  // the channel ends (the program let go, or died) and returns its exit
  // status. It runs after fork() in a single-threaded program, and ends
  // with _exit(): no atexit handler or stdio buffer of the program runs.
  using Body = std::function<int(int channel)>;

  // Starts the process, named `name` (at most 15 characters), keeping the
  // descriptors `keep` at their numbers and closing every other one.
  // Returns once it is ready, or null when it could not be started.
  static std::unique_ptr<AnsweringProcess> start(const char* name, const std::vector<int>& keep,
                                                 const Body& body);

  // Tells the process to end, waits a short while for it (a stopped one is
  // killed), and reaps it.
  ~AnsweringProcess();
  AnsweringProcess(const AnsweringProcess&) = delete;
  AnsweringProcess& operator=(const AnsweringProcess&) = delete;

  // Our end of the channel: readable when the process has said something
  // or has ended (read gives 0).
  int channel() const { return channel_; }
  pid_t pid() const { return pid_; }

  // Once the channel has ended: reaps the process and returns its wait
  // status.
  int reap();

  // Whether the process has stopped since it was last asked (a stop that
  // SIGCHLD told of); the stop is not reaped.
  bool stopped();
  // Whether a tracer (a debugger) is attached to it: then only the tracer
  // can continue it.
  bool traced() const;
  // Continues a stopped process.
  void resume() const;
  // Kills it at once, stopped or not; the destructor reaps it.
  void kill() const;

 private:
  AnsweringProcess(pid_t pid, int pidfd, int channel)
      : pid_(pid), pidfd_(pidfd), channel_(channel) {}

  pid_t pid_;
  int pidfd_;    // to wait for the process with a deadline; -1 where the kernel has none
  int channel_;  // a SOCK_SEQPACKET socket; closing it tells the process to end
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace fileaccess
