/*
 * Starts and watches the child with fork, pipes, poll and waitpid. spawn leaves the parent one end
 * of each pipe; collect reads two of them until end of file and marks each closed one with -1.
 * reap takes the exit status once and remembers that in the ended flag.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "child_process_platform.h"

struct Process::Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
  bool ended = false;
};

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Setting -1 makes a second close harmless and tells collect that the stream is finished.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

void Process::kill(int signal) { ::kill(child_->pid, signal); }

pid_t Process::pid() const { return child_->pid; }

void Process::ChildDeleter::operator()(Child* child) const { delete child; }

namespace child {

Process::ChildPtr spawn(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                        Process::Input input, const std::filesystem::path& stdout_file,
                        bool stdout_writable) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of the program that is run; the copies dup2 makes as
  // 0, 1 and 2 do not carry the flag.
  check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0,
        "pipe2");
  std::vector<char*> args;
  // Built before fork, since allocating memory in the forked child is not async-signal-safe. The
  // pointers refer to the strings in argv, and execvp needs the null at the end.
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const int redirect =
      stdout_file.empty() ? -1 : ::open(stdout_file.c_str(), stdout_writable ? O_WRONLY : O_RDONLY);

  Process::ChildPtr child(new Process::Child);
  child->pid = fork();
  check(child->pid != -1, "fork");
  if (child->pid == 0) {
    // Only async-signal-safe calls from here on.
    if (input == Process::Input::pipe) {
      dup2(in[0], 0);
    } else {
      ::close(0);
    }
    dup2(redirect >= 0 ? redirect : out[1], 1);
    dup2(err[1], 2);
    // A bad directory or program does not throw in spawn; it shows up as exit code 127.
    if (chdir(dir.c_str()) != 0) _exit(127);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent drops its copies of the child's ends. With out[1] or err[1] still open here, read
  // would never report end of file.
  if (redirect >= 0) ::close(redirect);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  child->in = in[1];
  child->out = out[0];
  child->err = err[0];
  (void)std::signal(SIGPIPE, SIG_IGN);  // a child that ends early must not take the test along
  return child;
}

void release(Process::Child& child) {
  close_fd(child.in);
  close_fd(child.out);
  close_fd(child.err);
}

void send(Process::Child& child, std::string_view text) {
  // Blocks while the pipe is full, so a large text needs a child that reads it.
  check(::write(child.in, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "write");
}

void close_input(Process::Child& child) { close_fd(child.in); }

void terminate(Process::Child& child) { ::kill(child.pid, SIGKILL); }

bool collect(Process::Child& child, std::chrono::milliseconds timeout, Process::Result& result) {
  if (child.out < 0 && child.err < 0) return false;
  // poll skips a negative descriptor and leaves its revents at 0, so a closed stream needs no
  // special case.
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return true;
  std::string* sinks[2] = {&result.out, &result.err};
  int* owners[2] = {&child.out, &child.err};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0) continue;
    char buffer[4096];
    // One read per stream and call: 10000 waiting bytes take three calls, for 4096, 4096 and 1808.
    const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(got));
    } else {
      close_fd(*owners[i]);
    }
  }
  return true;
}

bool reap(Process::Child& child, bool wait, Process::Result& result) {
  if (child.ended) return true;
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child runs, which is not its pid, so the answer is
  // false.
  if (waitpid(child.pid, &status, wait ? 0 : WNOHANG) != child.pid) return false;
  child.ended = true;
  // Exit code 3 gives exit_code 3 and signal 0; death by SIGKILL leaves exit_code at -1 and sets
  // signal to 9.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return true;
}

}  // namespace child
