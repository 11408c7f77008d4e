// Runs a program on a terminal of its own, as a user at a shell would: a new
// session whose controlling terminal is a pseudo-terminal, with the program
// in its foreground process group and all three standard streams on it. The
// test reads what the terminal shows and types into it (Ctrl+C included).
// POSIX only; every wait has a deadline, and a program still running at the
// end is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

class TerminalProcess {
 public:
  TerminalProcess(const std::vector<std::string>& argv, const std::filesystem::path& dir) {
    terminal_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0) return;
    const std::string side = ptsname(terminal_);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // The session leader's first terminal becomes its controlling one.
      setsid();
      const int fd = ::open(side.c_str(), O_RDWR);
      if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0) _exit(126);
      dup2(fd, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      if (fd > 2) ::close(fd);
      if (chdir(dir.c_str()) != 0) _exit(126);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~TerminalProcess() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (terminal_ >= 0) ::close(terminal_);
  }
  TerminalProcess(const TerminalProcess&) = delete;
  TerminalProcess& operator=(const TerminalProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Everything the terminal has shown so far (output and echoed input).
  const std::string& shown() const { return shown_; }

  // Types on the terminal's keyboard: "\x03" is Ctrl+C.
  void type(std::string_view keys) const {
    if (::write(terminal_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
      std::abort();
    }
  }

  // Collects what the terminal shows until it holds `text`; false at the deadline.
  bool wait_for(std::string_view text,
                std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (shown_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until || !collect(20)) break;
    }
    return shown_.find(text) != std::string::npos;
  }

  // Waits for the program to end, collecting what it shows; returns its
  // exit status, or -1 when a signal ended it or the deadline killed it.
  int finish(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      collect(20);
    }
    ended_ = true;
    while (collect(0)) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // Reads what is there within `timeout_ms`; false once nothing more can come.
  bool collect(int timeout_ms) {
    pollfd ready = {terminal_, POLLIN, 0};
    const int got = poll(&ready, 1, timeout_ms);
    if (got == 0) return timeout_ms > 0;
    if (got < 0) return errno == EINTR;
    char buffer[4096];
    const ssize_t count = ::read(terminal_, buffer, sizeof buffer);
    if (count <= 0) return false;  // EIO: every program on the terminal has gone
    shown_.append(buffer, static_cast<std::size_t>(count));
    return true;
  }

  int terminal_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  std::string shown_;
};
