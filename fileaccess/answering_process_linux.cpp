#include "fileaccess/answering_process_linux.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>

namespace fileaccess {
namespace {

// How long letting go waits for the process to end before it kills it.
constexpr int end_ms = 250;
// How long start() waits for a new process to say it is ready.
constexpr int ready_ms = 5000;

// Closes every descriptor but those in `keep`.
bool keep_only(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned next = 0;
  for (const int fd : keep) {
    const auto kept = static_cast<unsigned>(fd);
    if (kept > next && close_range(next, kept - 1, 0) == -1) return false;
    next = kept + 1;
  }
  return close_range(next, ~0U, 0) == 0;
}

[[noreturn]] void run(const char* name, const std::vector<int>& keep, int channel, pid_t parent,
                      const AnsweringProcess::Body& body) {
  // A group of its own: the terminal's stop and interrupt signals go to the
  // foreground group, which is the program's, never ours.
  setpgid(0, 0);
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1 || getppid() != parent) _exit(1);
  prctl(PR_SET_NAME, name);
  reset_signals();
  std::vector<int> kept = keep;
  kept.push_back(channel);
  if (!keep_only(kept)) _exit(1);
  const char ready = 'r';
  if (send(channel, &ready, 1, MSG_NOSIGNAL) != 1) _exit(1);
  _exit(body(channel));
}

// Whether a tracer other than us holds the process.
bool traced_by_another(pid_t pid) {
  char path[32];
  (void)std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  std::FILE* status = std::fopen(path, "re");
  if (status == nullptr) return false;
  char line[128];
  long tracer = 0;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::sscanf(line, "TracerPid: %ld", &tracer) == 1) break;
  (void)std::fclose(status);
  return tracer != 0 && tracer != getpid();
}

// glibc's own wrapper is newer than some of the systems we build on.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0U)); }

bool wait_readable(int fd, int ms) {
  pollfd ready{fd, POLLIN, 0};
  int result = 0;
  while ((result = poll(&ready, 1, ms)) == -1 && errno == EINTR) {
  }
  return result == 1;
}

}  // namespace

void reset_signals() {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

std::unique_ptr<AnsweringProcess> AnsweringProcess::start(const char* name,
                                                          const std::vector<int>& keep,
                                                          const Body& body, bool guard_stops) {
  int channel[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) == -1) return nullptr;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    run(name, keep, channel[1], parent, body);
  }
  close(channel[1]);
  if (pid == -1) {
    close(channel[0]);
    return nullptr;
  }
  setpgid(pid, pid);  // as the process does itself, whichever runs first
  std::unique_ptr<AnsweringProcess> process(new AnsweringProcess(pid, open_pidfd(pid), channel[0]));
  // PTRACE_O_EXITKILL: it dies with us however we end, as its PDEATHSIG
  // makes it anyway.
  process->tracing_ =
      guard_stops && ptrace(PTRACE_SEIZE, pid, nullptr, static_cast<long>(PTRACE_O_EXITKILL)) == 0;
  char said = 0;
  if (!wait_readable(channel[0], ready_ms) || recv(channel[0], &said, 1, MSG_DONTWAIT) != 1)
    return nullptr;  // the destructor kills and reaps it
  return process;
}

int AnsweringProcess::reap() {
  while (!reaped_) {
    // A tracer is told of its tracee's stops too; only the end reaps it.
    if (waitpid(pid_, &status_, tracing_ ? __WALL : 0) == pid_) {
      if (WIFSTOPPED(status_)) {
        ptrace(PTRACE_CONT, pid_, nullptr, 0L);
        continue;
      }
      reaped_ = true;
    } else if (errno == ECHILD) {
      reaped_ = true;
    } else if (errno != EINTR) {
      break;
    }
  }
  return status_;
}

bool AnsweringProcess::stopped_since(siginfo_t& info) const {
  info = {};
  const int options = WSTOPPED | WNOHANG | (tracing_ ? __WALL : 0);
  return waitid(P_PID, static_cast<id_t>(pid_), &info, options) == 0 && info.si_pid == pid_;
}

bool AnsweringProcess::tend() {
  if (reaped_) return true;
  siginfo_t info{};
  while (stopped_since(info)) {
    if (tracing_ && info.si_code == CLD_TRAPPED) {
      // Stopped by us, its tracer, for a signal on its way: a stop signal
      // is dropped, any other delivered as it would have been.
      const int signal = info.si_status;
      const bool stop =
          signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
      ptrace(PTRACE_CONT, pid_, nullptr, stop ? 0L : static_cast<long>(signal));
    } else if (info.si_code == CLD_STOPPED) {
      if (traced_by_another(pid_)) return false;
      ::kill(pid_, SIGCONT);
    }
  }
  return true;
}

void AnsweringProcess::kill() const { ::kill(pid_, SIGKILL); }

bool AnsweringProcess::try_reap() {
  if (reaped_) return true;
  const pid_t got = waitpid(pid_, &status_, WNOHANG | (tracing_ ? __WALL : 0));
  if (got == pid_ && WIFSTOPPED(status_)) {
    ptrace(PTRACE_CONT, pid_, nullptr, 0L);  // a stop that its tracer, we, is told of
    return false;
  }
  reaped_ = got == pid_ || (got == -1 && errno == ECHILD);
  return reaped_;
}

AnsweringProcess::~AnsweringProcess() {
  close(channel_);
  if (!reaped_) {
    // One stopped now would not see the end: it is continued, or, where
    // another tracer holds it, killed at once.
    bool ended = false;
    if (!tend()) {
      ::kill(pid_, SIGKILL);
    } else if (pidfd_ >= 0) {
      ended = wait_readable(pidfd_, end_ms);
    } else {
      for (int waited = 0; waited < end_ms && !ended; ++waited) {
        ended = try_reap();
        if (!ended) usleep(1000);
      }
    }
    if (!ended) ::kill(pid_, SIGKILL);
    // Another tracer is told of the end first, and we may reap the process
    // only once that tracer has waited for it: it is not waited for then.
    if (traced_by_another(pid_))
      try_reap();
    else
      reap();
  }
  if (pidfd_ >= 0) close(pidfd_);
}

}  // namespace fileaccess
