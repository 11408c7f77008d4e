#include "fileaccess/answering_process_linux.h"

#include <poll.h>
#include <sys/prctl.h>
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
                                                          const Body& body) {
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
  char said = 0;
  if (!wait_readable(channel[0], ready_ms) || recv(channel[0], &said, 1, MSG_DONTWAIT) != 1)
    return nullptr;  // the destructor kills and reaps it
  return process;
}

int AnsweringProcess::reap() {
  while (!reaped_) {
    if (waitpid(pid_, &status_, 0) == pid_ || errno == ECHILD) {
      reaped_ = true;
    } else if (errno != EINTR) {
      break;
    }
  }
  return status_;
}

bool AnsweringProcess::stopped() {
  if (reaped_) return false;
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOHANG) == -1) return false;
  return info.si_pid == pid_ && (info.si_code == CLD_STOPPED || info.si_code == CLD_TRAPPED);
}

bool AnsweringProcess::traced() const {
  char path[32];
  (void)std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid_));
  std::FILE* status = std::fopen(path, "re");
  if (status == nullptr) return false;
  char line[128];
  long tracer = 0;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::sscanf(line, "TracerPid: %ld", &tracer) == 1) break;
  (void)std::fclose(status);
  return tracer != 0;
}

void AnsweringProcess::resume() const { ::kill(pid_, SIGCONT); }

void AnsweringProcess::kill() const { ::kill(pid_, SIGKILL); }

AnsweringProcess::~AnsweringProcess() {
  close(channel_);
  if (!reaped_) {
    bool ended = false;
    if (pidfd_ >= 0) {
      ended = wait_readable(pidfd_, end_ms);
    } else {
      for (int waited = 0; waited < end_ms && !ended; ++waited) {
        ended = waitpid(pid_, &status_, WNOHANG) != 0;
        if (!ended) usleep(1000);
      }
      reaped_ = ended;
    }
    if (!ended) ::kill(pid_, SIGKILL);
    reap();
  }
  if (pidfd_ >= 0) close(pidfd_);
}

}  // namespace fileaccess
