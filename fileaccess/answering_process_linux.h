// A small process of the program's own that answers the kernel on its
// behalf, where the kernel makes other processes wait for an answer (a
// fanotify permission event, a seccomp notification). Job control and the
// program's own stops never reach it, so a stopped program leaves nobody
// waiting: it sits in a process group of its own, starts from default
// signal actions and an empty mask, keeps only the descriptors it is given,
// is named for what it does, and dies with the program. Linux only.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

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
  //
  // With `guard_stops`, the program becomes the process's tracer
  // (PTRACE_SEIZE), where the system allows it: a process has one tracer,
  // so no debugger can attach and stop it, and a stop signal sent to it
  // stops it only until tend() drops the signal. The real parent of a
  // traced process is told nothing of a tracer's stops, so this is the
  // only way to see them. Without it, or where the system refuses,
  // tend() continues a process that SIGSTOP stopped.
  static std::unique_ptr<AnsweringProcess> start(const char* name, const std::vector<int>& keep,
                                                 const Body& body, bool guard_stops = false);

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

  // Sees to a process that was stopped, for a program that takes SIGCHLD:
  // true when it runs (again); false when it is stopped and only another
  // tracer (a debugger) could continue it.
  bool tend();
  // Kills it at once, stopped or not; the destructor reaps it.
  void kill() const;

 private:
  AnsweringProcess(pid_t pid, int pidfd, int channel)
      : pid_(pid), pidfd_(pidfd), channel_(channel) {}
  // Whether waitid() says so; consumes what it says.
  bool stopped_since(siginfo_t& info) const;
  // Reaps the process if it has ended, without waiting.
  bool try_reap();

  pid_t pid_;
  int pidfd_;             // to wait for the process with a deadline; -1 where the kernel has none
  int channel_;           // a SOCK_SEQPACKET socket; closing it tells the process to end
  bool tracing_ = false;  // we are its tracer
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace fileaccess
