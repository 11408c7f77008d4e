#include <fcntl.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "holdfile/command.h"

namespace holdfile {
namespace {

constexpr int passed_on[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t child_pid = 0;
volatile sig_atomic_t let_go = 0;

// A signal sent to holdfile goes on to the command. One that the terminal
// sent (Ctrl+C) reached the command already, with the whole foreground
// process group, so it is not sent twice.
void pass_on(int signal, siginfo_t* info, void* /*context*/) {
  if (info != nullptr && info->si_code == SI_KERNEL) return;
  if (child_pid > 0) kill(child_pid, signal);
}

void note_let_go(int /*signal*/) { let_go = 1; }

void set_handlers(void (*simple)(int), void (*with_info)(int, siginfo_t*, void*)) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  if (with_info != nullptr) {
    action.sa_sigaction = with_info;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
  } else {
    action.sa_handler = simple;
  }
  for (const int signal : passed_on) sigaction(signal, &action, nullptr);
}

sigset_t passed_on_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : passed_on) sigaddset(&set, signal);
  return set;
}

}  // namespace

int run_command(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The command starts as from a shell: default signal actions (the hold
  // may ignore the stop signals) and no blocked signals.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGURG})
    sigaddset(&defaults, signal);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // A signal that comes before the command exists is held back until it does.
  const sigset_t held_back = passed_on_set();
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &held_back, &previous);
  set_handlers(nullptr, pass_on);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error == 0) child_pid = pid;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) {
    (void)std::fprintf(stderr, "holdfile: %s: %s\n", argv[0], std::strerror(error));
    return error == ENOENT ? 127 : 126;
  }

  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  child_pid = 0;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

void wait_for_let_go() {
  // The signals are taken only inside pselect, so that none slips in
  // between the check of the flag and the wait.
  const sigset_t signals = passed_on_set();
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &signals, &previous);
  set_handlers(note_let_go, nullptr);
  sigset_t during_wait = previous;
  for (const int signal : passed_on) sigdelset(&during_wait, signal);
  while (let_go == 0) {
    fd_set input;
    FD_ZERO(&input);
    FD_SET(0, &input);
    const int ready = pselect(1, &input, nullptr, nullptr, nullptr, &during_wait);
    if (ready == -1) {
      if (errno == EINTR) continue;
      break;  // no standard input to wait on: let go
    }
    char buffer[256];
    const ssize_t got = read(0, buffer, sizeof buffer);
    if (got == -1 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0 || std::memchr(buffer, '\n', static_cast<std::size_t>(got)) != nullptr) break;
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

bool is_writable_descriptor(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
}

void signal_ready(int fd) {
  static constexpr char line[] = "ready\n";
  (void)!write(fd, line, sizeof line - 1);
  close(fd);
}

bool error_is_terminal() { return isatty(2) != 0; }

}  // namespace holdfile
