/*
 * Builds three layers: the test holds the controlling side of a pseudo-terminal, a forked session
 * leader owns the other side, and the job runs as that leader's child in its own group. The leader
 * sends the job's pid back through a pipe, then waits and exits with the job's status, so finish()
 * waits for the leader while signals go to the job. Output gathers in shown_ through collect(),
 * which the waiting methods call in short slices between deadline checks.
 */
#include "terminal_job.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

TerminalJob::TerminalJob(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                         bool foreground) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int job_side = -1;
  int started[2];
  if (openpty(&terminal_, &job_side, nullptr, nullptr, nullptr) != 0) return;
  if (pipe2(started, O_CLOEXEC) != 0) return;

  session_ = fork();
  if (session_ == 0) {
    // The session leader: it owns the terminal and stays in a group of its
    // own, so that the job's group is not orphaned and may be stopped.
    setsid();
    // Only a session leader without a terminal can take one, so this must follow setsid().
    ioctl(job_side, TIOCSCTTY, 0);
    const pid_t job = fork();
    if (job == 0) {
      // Both the job and its parent set the group, so it is in place whichever of them runs first.
      setpgid(0, 0);
      if (foreground) {
        // A background group that takes the terminal would get SIGTTOU.
        sigset_t ttou;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        sigprocmask(SIG_BLOCK, &ttou, nullptr);
        tcsetpgrp(job_side, getpid());
        // A blocked signal stays blocked across exec, and the program would then miss SIGTTOU.
        sigprocmask(SIG_UNBLOCK, &ttou, nullptr);
      }
      dup2(job_side, 0);
      dup2(job_side, 1);
      dup2(job_side, 2);
      if (chdir(dir.c_str()) != 0) _exit(127);
      execvp(args[0], args.data());
      _exit(127);
    }
    setpgid(job, job);
    if (write(started[1], &job, sizeof job) != sizeof job) _exit(1);
    // The job's status becomes the session's, for finish().
    int status = 0;
    while (waitpid(job, &status, 0) == -1 && errno == EINTR) {
    }
    // A job ended by SIGINT (2) gives 130, as in a shell.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  ::close(job_side);
  ::close(started[1]);
  pid_t job = -1;
  // If the leader dies before writing, the read meets end of file and job_ stays -1.
  if (session_ > 0 && read(started[0], &job, sizeof job) == sizeof job) job_ = job;
  ::close(started[0]);
}

TerminalJob::~TerminalJob() {
  if (job_ > 0) kill(job_, SIGKILL);
  if (session_ > 0) {
    kill(session_, SIGKILL);
    waitpid(session_, nullptr, 0);
  }
  if (terminal_ >= 0) ::close(terminal_);
}

void TerminalJob::type(std::string_view keys) { (void)!write(terminal_, keys.data(), keys.size()); }

bool TerminalJob::collect(int timeout_ms) {
  pollfd shown{terminal_, POLLIN, 0};
  const int ready = poll(&shown, 1, timeout_ms);
  // With a positive timeout, silence means that more may come; with 0 it means that the terminal
  // is drained, which ends the last loop of finish().
  if (ready == 0) return timeout_ms > 0;
  if (ready < 0) return errno == EINTR;
  char buffer[4096];
  const ssize_t got = read(terminal_, buffer, sizeof buffer);
  if (got <= 0) return false;  // EIO: nobody is left on the terminal
  shown_.append(buffer, static_cast<std::size_t>(got));
  return true;
}

bool TerminalJob::wait_for_output(std::string_view text, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (shown_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until || !collect(20)) break;
  }
  return shown_.find(text) != std::string::npos;
}

int TerminalJob::finish(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  bool killed = false;
  while (waitpid(session_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      kill(job_, SIGKILL);
      waitpid(session_, &status, 0);
      killed = true;
      break;
    }
    // Reading while waiting keeps a job that prints a lot from blocking on a full terminal.
    collect(20);
  }
  // The leader has been reaped and its pid may be reused, so the destructor must not signal it.
  session_ = -1;
  job_ = -1;
  while (collect(0)) {
  }
  // The killed flag is needed because the leader turns the job's SIGKILL into an ordinary exit
  // status of 137.
  return killed || !WIFEXITED(status) ? -1 : WEXITSTATUS(status);
}
