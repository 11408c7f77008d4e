#include "holdfiled/in_use_check.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>
#include <vector>

#include "fileaccess/open_elsewhere_linux.h"

namespace holdfiled {
namespace {

constexpr char free_answer = 'f';
constexpr char in_use_answer = 'u';

bool test_in_use(int fd, pid_t client, pid_t service) {
  const fileaccess::detail::Elsewhere leased = fileaccess::detail::lease_test(fd);
  if (leased == fileaccess::detail::Elsewhere::no) return false;
  // The lease counts every other open file, the client's own second opens
  // among them; the scan tells those apart.
  std::vector<pid_t> excluded{service};
  if (client > 0) excluded.push_back(client);
  return fileaccess::detail::found_in_proc(fd, excluded);
}

void close_all_but(int a, int b) {
  if (a > b) std::swap(a, b);
  const auto close_between = [](int first, int last) {
    if (first <= last)
      (void)close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0);
  };
  close_between(3, a - 1);
  close_between(a + 1, b - 1);
  close_range(static_cast<unsigned>(b) + 1, ~0U, 0);
}

}  // namespace

InUseCheck::InUseCheck(int fd, pid_t client) : fd_(fd) {
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) == -1) return;
  const pid_t service = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    close(channel[0]);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1 || getppid() != service) _exit(1);
    // Nothing of other clients' (their sockets, their files, the groups)
    // stays open in the child, so that no hang-up or lock waits for it.
    close_all_but(fd, channel[1]);
    prctl(PR_SET_NAME, "holdfiled-check");
    const char answer = test_in_use(fd, client, service) ? in_use_answer : free_answer;
    _exit(write(channel[1], &answer, 1) == 1 ? 0 : 1);
  }
  close(channel[1]);
  if (pid_ == -1) {
    close(channel[0]);
    return;
  }
  answer_ = channel[0];
  // The child is ours until we reap it, so its pid names no other process.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0U));
  if (pidfd_ == -1) cancel();
}

InUseCheck::Result InUseCheck::result() {
  if (pid_ == -1) return Result::in_use;
  if (!reaped_) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) == -1) {
      if (errno != ECHILD) return Result::running;
    } else if (info.si_pid == 0) {
      return Result::running;
    }
    reaped_ = true;
  }
  char answer = 0;
  const bool answered = answer_ != -1 && read(answer_, &answer, 1) == 1;
  // A lease the child took and could not let go (it was killed) must not
  // outlive it: every later open would wait for its break.
  fcntl(fd_, F_SETLEASE, F_UNLCK);
  return answered && answer == free_answer ? Result::free : Result::in_use;
}

void InUseCheck::cancel() {
  if (pid_ > 0 && !reaped_) {
    // The service reaps killed checks behind our back, so a bare pid is
    // signalled only at once, while it cannot have been reaped yet.
    if (pidfd_ >= 0) {
      syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0U);
    } else if (!killed_) {
      kill(pid_, SIGKILL);
      killed_ = true;
    }
  }
  // A lease that the killed child took must not outlive it: every later
  // open of the file would wait for its break.
  if (pid_ > 0 && answer_ != -1) fcntl(fd_, F_SETLEASE, F_UNLCK);
  if (answer_ != -1) close(answer_);
  answer_ = -1;
}

InUseCheck::~InUseCheck() {
  cancel();
  // Killed, it ends at once, unless it sleeps where SIGKILL cannot reach;
  // then the kernel reaps it for us when we exit, and nothing waits on it.
  if (pid_ > 0 && !reaped_) {
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  }
  if (pidfd_ >= 0) close(pidfd_);
  if (answer_ != -1) close(answer_);
}

}  // namespace holdfiled
