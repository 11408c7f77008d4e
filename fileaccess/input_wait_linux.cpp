#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

#include "fileaccess/enforcement_linux.h"
#include "fileaccess/input_wait.h"

namespace fileaccess {
namespace {

// A read of the terminal from a background process group stops the group
// (SIGTTIN), or fails where it cannot be stopped. A read of no bytes makes
// the terminal's own check, and reads nothing.
bool stopped_or_failed_as_a_read(int fd) {
  if (isatty(fd) == 0 || tcgetpgrp(fd) == getpgrp()) return false;
  char none = 0;
  return read(fd, &none, 0) == -1 && errno != EINTR;
}

// Refusals are the holder's to report, and the viewer reports none; an
// enforcer that ended leaves its holds advisory, as it always has.
void take_news(int news) { (void)read_enforcement_news(news); }

}  // namespace

void wait_for_input(int fd) {
  if (enforcement_news().empty()) return;  // nothing to see to: the read waits
  // SIGCHLD tells of a stopped answering process; SIGCONT of a program
  // continued in the background, which must then take the terminal's stop.
  sigset_t taken;
  sigemptyset(&taken);
  sigaddset(&taken, SIGCHLD);
  sigaddset(&taken, SIGCONT);
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &taken, &previous);
  const int signals = signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
  tend_stopped_answerers();  // a stop from before, while SIGCHLD was told to nobody
  for (bool waiting = signals >= 0; waiting;) {
    if (stopped_or_failed_as_a_read(fd)) break;  // the read that follows fails too
    std::vector<pollfd> polled = {{fd, POLLIN, 0}, {signals, POLLIN, 0}};
    for (const int news : enforcement_news()) polled.push_back({news, POLLIN, 0});
    if (poll(polled.data(), polled.size(), -1) == -1) {
      waiting = errno == EINTR;
      continue;
    }
    if (polled[0].revents != 0) break;
    if (polled[1].revents != 0) {
      signalfd_siginfo info{};
      while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
      tend_stopped_answerers();
    }
    for (std::size_t i = 2; i < polled.size(); ++i)
      if (polled[i].revents != 0) take_news(polled[i].fd);
  }
  if (signals >= 0) close(signals);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace fileaccess
