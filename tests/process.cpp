/*
 * Starts a child with pipes on its standard streams and gathers what it prints into one Result.
 * Reading goes through collect(), which the waiting methods call in 20 ms slices so that they can
 * check their deadlines in between. The child's end goes through reap(), which records the exit
 * code or signal once and sets ended_, so that the pid is not waited for or killed by the
 * destructor afterwards.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Resetting to -1 makes a second close harmless and marks the stream as finished for collect().
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                 Input input, const char* stdout_file) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // Close-on-exec drops the child's spare pipe ends at execvp, while the dup2 copies on 0, 1 and 2
  // stay open. Were the child to keep the write end of its own input, it would not see end of file
  // after close_input().
  check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0,
        "pipe2");
  // Built before the fork because allocating memory is not async-signal-safe.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_ = fork();
  check(pid_ != -1, "fork");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    if (input == Input::pipe) {
      dup2(in[0], 0);
    } else {
      ::close(0);
    }
    if (stdout_file != nullptr) {
      const int file = ::open(stdout_file, O_WRONLY);
      dup2(file, 1);
    } else {
      dup2(out[1], 1);
    }
    dup2(err[1], 2);
    if (chdir(dir.c_str()) != 0) _exit(127);
    execvp(args[0], args.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  (void)std::signal(SIGPIPE, SIG_IGN);  // a child that ends early must not take the test with it
}

Process::~Process() {
  if (!ended_) {
    ::kill(pid_, SIGKILL);
    // Waiting after the kill keeps the child from staying behind as a zombie.
    reap(true);
  }
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Process::send(std::string_view text) {
  check(::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "write");
}

void Process::close_input() { close_fd(in_); }

void Process::kill(int signal) { ::kill(pid_, signal); }

bool Process::collect(std::chrono::milliseconds timeout) {
  // poll() skips a negative descriptor and leaves its revents 0, so a closed stream needs no
  // special case.
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (out_ < 0 && err_ < 0) return false;
  // A timeout is no end of output: true tells the caller to look at its deadline and come back.
  if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return true;
  std::string* sinks[2] = {&result_.out, &result_.err};
  int* owners[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(got));
    } else {
      // A hang-up without data also sets revents; read() then returns 0 and the stream is retired
      // here.
      close_fd(*owners[i]);
    }
  }
  return true;
}

bool Process::reap(bool wait) {
  if (ended_) return true;
  int status = 0;
  const pid_t done = waitpid(pid_, &status, wait ? 0 : WNOHANG);
  // With WNOHANG, waitpid() returns 0 while the child still runs.
  if (done != pid_) return false;
  ended_ = true;
  if (WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  return true;
}

bool Process::wait_for_output(std::string_view text, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (result_.out.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until || !collect(20ms)) {
      // The last collect() may have brought the text, so look once more before giving up.
      return result_.out.find(text) != std::string::npos;
    }
  }
  return true;
}

bool Process::running() { return !reap(false); }

Process::Result Process::finish(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // Ends when both output streams are closed, which takes every process holding their write ends,
  // not just the child.
  while (collect(20ms)) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      break;
    }
  }
  reap(true);
  return result_;
}

Process::Result run(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                    std::string_view input) {
  Process process(argv, dir);
  process.send(input);
  // A program that reads to end of file would otherwise not finish.
  process.close_input();
  return process.finish();
}
