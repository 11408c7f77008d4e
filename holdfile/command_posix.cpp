#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "fileaccess/answering_process_linux.h"
#include "fileaccess/enforcement_linux.h"
#include "holdfile/command.h"
#include "holdfile/guard/answerer_linux.h"
#include "holdfile/guard/filter_linux.h"
#include "holdfile/message_backlog.h"
#include "holdfile/refusal_report.h"

namespace holdfile {
namespace {

constexpr int passed_on[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int system_failure = 71;

// At the end, what standard error has not yet taken gets a short while
// more; the rest is dropped and counted.
struct FinishMessages {
  FinishMessages() = default;
  FinishMessages(const FinishMessages&) = delete;
  FinishMessages& operator=(const FinishMessages&) = delete;
  ~FinishMessages() { standard_error().finish(std::chrono::milliseconds(500)); }
};

// holdfile's one wait: every descriptor it watches (the guard's listener,
// the signals, standard input) in one poll, each with what to do when it is
// ready. Single-threaded; a part that needs one more descriptor watched
// adds it here.
class Loop {
 public:
  using Handler = std::function<void(short events)>;
  void watch(int fd, Handler handler) { watched_.push_back({fd, std::move(handler)}); }
  void forget(int fd) {
    for (auto it = watched_.begin(); it != watched_.end(); ++it) {
      if (it->fd == fd) {
        watched_.erase(it);
        return;
      }
    }
  }
  void stop() { running_ = false; }

  void run() {
    running_ = true;
    std::vector<pollfd> polled;
    while (running_ && !watched_.empty()) {
      polled.clear();
      for (const auto& watched : watched_) polled.push_back({watched.fd, POLLIN, 0});
      // Messages that standard error could not take at once.
      const bool messages = standard_error().pending();
      if (messages) polled.push_back({standard_error().descriptor(), POLLOUT, 0});
      if (poll(polled.data(), polled.size(), -1) == -1) {
        if (errno == EINTR) continue;
        return;
      }
      if (messages && polled.back().revents != 0) standard_error().write_some();
      for (const pollfd& ready : polled) {
        if (!running_) return;
        if (ready.revents == 0) continue;
        for (const auto& watched : watched_) {
          if (watched.fd != ready.fd) continue;
          const Handler handler = watched.handler;  // it may forget itself
          handler(ready.revents);
          break;
        }
      }
    }
  }

 private:
  struct Watched {
    int fd;
    Handler handler;
  };
  std::vector<Watched> watched_;
  bool running_ = false;
};

// The signals that holdfile takes through a descriptor while it waits:
// blocked from the start, so none is lost before the loop reads it.
class Signals {
 public:
  explicit Signals(bool child_exit) {
    sigemptyset(&set_);
    for (const int signal : passed_on) sigaddset(&set_, signal);
    if (child_exit) sigaddset(&set_, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set_, &previous_);
    fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  // Signals still waiting are taken here, as handlers would have taken them.
  ~Signals() {
    signalfd_siginfo info{};
    while (fd_ >= 0 && next(info)) {
    }
    if (fd_ >= 0) close(fd_);
    sigprocmask(SIG_SETMASK, &previous_, nullptr);
  }
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  int descriptor() const { return fd_; }
  // The next signal, or false when there is none to read.
  bool next(signalfd_siginfo& info) const {
    return read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
  }

 private:
  sigset_t set_{};
  sigset_t previous_{};
  int fd_ = -1;
};

// In the forked child: the command starts as from a shell, with every signal
// at its default action and none blocked (holdfile blocks the ones it reads
// from a descriptor); under the guard it ends with holdfile, whose answers
// it needs.
[[noreturn]] void start_command(char* const* argv, const GuardFilter* filter, pid_t holdfile_pid,
                                int report) {
  fileaccess::reset_signals();
  if (filter != nullptr) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != holdfile_pid) _exit(system_failure);  // holdfile died before the prctl
    const int listener = filter->install();
    if (listener < 0) {
      send_report(report, errno, -1);
      _exit(system_failure);
    }
    // holdfile answers for the command from here on; the command keeps no
    // listener of its own, so that its calls fail rather than wait for ever
    // once holdfile is gone.
    send_report(report, 0, listener);
    close(listener);
  }
  close(report);
  execvp(argv[0], argv);
  const int error = errno;
  (void)std::fprintf(stderr, "holdfile: %s: %s\n", argv[0], std::strerror(error));
  _exit(error == ENOENT ? 127 : 126);
}

std::string install_failure(int error) {
  switch (error) {
    case EBUSY: return "another guard (or another supervisor) already watches this process";
    case ENOSYS:
    case EINVAL: return "the kernel has no seccomp user notification (Linux 5.5 or later)";
    case EACCES:
    case EPERM: return "seccomp filters are not allowed here (a container profile?)";
    default: return std::strerror(error);
  }
}

std::vector<GuardedFile> guarded_files(const HeldFiles& files) {
  std::vector<GuardedFile> guarded;
  for (std::size_t i = 0; i < files.held.size(); ++i) {
    struct stat status {};
    if (fstat(files.held[i], &status) != 0) continue;
    guarded.push_back({files.names[i], status.st_dev, status.st_ino});
  }
  return guarded;
}

// The descriptor that tells of news from the answerer of the hold on `fd`;
// -1 when that hold is not enforced.
int news_of(int fd) {
  for (const fileaccess::EnforcedDescriptor enforced : fileaccess::enforced_descriptors())
    if (enforced.fd == fd) return enforced.news;
  return -1;
}

// Watches the process that answers the kernel for the enforced hold on
// `fd`: with -v, says whom it refused; once it is gone (killed), the hold
// would be advisory, so the mark is taken again with a new answerer.
void watch_enforced_hold(Loop& loop, const HeldFiles& files, int fd, const std::string& name) {
  const int news = news_of(fd);
  if (news < 0) return;
  loop.watch(news, [&loop, &files, fd, news, name](short /*events*/) {
    const fileaccess::EnforcementNews said = fileaccess::read_enforcement_news(fd);
    if (files.verbose) {
      for (const fileaccess::RefusedOpen& refused : said.refused)
        report_refusal(name, refused.exec ? "exec" : "open", refused.pid, refused.name);
    }
    if (!said.ended) return;
    loop.forget(news);
    const bool renewed = fileaccess::renew_enforcement(fd);
    if (!files.quiet) {
      standard_error().say(
          "holdfile: " + name + ": the process answering for the hold ended; " +
          (renewed ? "the mark is taken again\n" : "the hold is advisory from now on\n"));
    }
    if (renewed) watch_enforced_hold(loop, files, fd, name);
  });
}

void watch_enforced_holds(Loop& loop, const HeldFiles& files) {
  for (std::size_t i = 0; i < files.held.size(); ++i)
    watch_enforced_hold(loop, files, files.held[i], files.names[i]);
}

}  // namespace

int run_command(const std::vector<std::string>& command, const HeldFiles& files) {
  const FinishMessages finishing;
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::unique_ptr<GuardFilter> filter;
  if (files.guard) {
    filter = std::make_unique<GuardFilter>();
    if (filter->error() != 0) {
      (void)std::fprintf(stderr,
                         "holdfile: cannot guard the command: %s; --no-guard runs it unguarded\n",
                         install_failure(filter->error()).c_str());
      return system_failure;
    }
  }
  // A signal that comes before the command exists waits in the descriptor.
  const Signals signals(true);
  if (signals.descriptor() < 0) {
    (void)std::fprintf(stderr, "holdfile: signalfd: %s\n", std::strerror(errno));
    return system_failure;
  }
  int report[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, report) != 0) {
    (void)std::fprintf(stderr, "holdfile: socketpair: %s\n", std::strerror(errno));
    return system_failure;
  }
  const pid_t holdfile_pid = getpid();
  const pid_t pid = fork();
  if (pid == -1) {
    (void)std::fprintf(stderr, "holdfile: fork: %s\n", std::strerror(errno));
    close(report[0]);
    close(report[1]);
    return system_failure;
  }
  if (pid == 0) {
    close(report[0]);
    start_command(argv.data(), filter.get(), holdfile_pid, report[1]);
  }
  close(report[1]);

  Loop loop;
  std::unique_ptr<fileaccess::AnsweringProcess> supervisor;
  if (filter) {
    int error = 0;
    const int listener = receive_report(report[0], error);
    if (listener < 0) {
      int status = 0;
      while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
      }
      if (error == 0 && WIFEXITED(status)) error = ECHILD;
      (void)std::fprintf(stderr,
                         "holdfile: cannot guard the command: %s; --no-guard runs it unguarded\n",
                         install_failure(error).c_str());
      close(report[0]);
      return system_failure;
    }
    // The command's guarded calls wait for their answers, so a process of
    // our own gives them, where holdfile's stops (Ctrl+Z, SIGSTOP) and
    // holdfile's own writes never reach. Its copy of the listener is the
    // only one: if it is killed, the command's calls fail at once rather
    // than wait, and the command is ended.
    Guard guarding(listener, guarded_files(files), files.verbose);
    std::vector<int> keep = guarding.descriptors();
    keep.push_back(2);  // for -v and for what cannot be checked
    supervisor = fileaccess::AnsweringProcess::start(
        "holdfile-guard", keep, [&](int channel) { return serve(guarding, channel, pid); });
    if (!supervisor) {
      (void)std::fprintf(stderr, "holdfile: cannot start the guard's process: %s\n",
                         std::strerror(errno));
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
      }
      close(report[0]);
      return system_failure;
    }
  }
  close(report[0]);
  filter.reset();

  int status = 0;
  bool ended = false;
  bool guard_failed = false;
  loop.watch(signals.descriptor(), [&](short /*events*/) {
    signalfd_siginfo info{};
    while (signals.next(info)) {
      if (info.ssi_signo == SIGCHLD) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
          ended = true;
          loop.stop();
        }
      } else if (info.ssi_code != SI_KERNEL) {
        // One that the terminal sent (Ctrl+C) reached the command already,
        // with the whole foreground process group, so it is not sent twice.
        kill(pid, static_cast<int>(info.ssi_signo));
      }
      if (ended) break;
    }
  });
  // A guard process that ended before the command did, other than by
  // finding nothing left to guard, leaves the command unanswered: it is
  // ended, and holdfile fails, even if the command's failing calls ended it
  // first.
  bool supervisor_ended = false;
  const auto on_supervisor_end = [&] {
    supervisor_ended = true;
    const int ended_with = supervisor->reap();
    if (WIFEXITED(ended_with) && WEXITSTATUS(ended_with) == 0) return;
    guard_failed = true;
    if (WIFSIGNALED(ended_with)) {
      standard_error().say("holdfile: the guard's process was ended by signal " +
                           std::to_string(WTERMSIG(ended_with)) + "; the command is ended too\n");
    }
    kill(pid, SIGKILL);
  };
  if (supervisor) {
    const int channel = supervisor->channel();
    loop.watch(channel, [&, channel](short /*events*/) {
      loop.forget(channel);
      on_supervisor_end();
    });
  }
  watch_enforced_holds(loop, files);
  loop.run();
  while (!ended) {
    if (waitpid(pid, &status, 0) == pid)
      ended = true;
    else if (errno != EINTR)
      break;
  }
  if (supervisor && !supervisor_ended) {
    pollfd said{supervisor->channel(), POLLIN, 0};
    if (poll(&said, 1, 0) == 1) on_supervisor_end();
  }
  if (guard_failed) return system_failure;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

void wait_for_let_go(const HeldFiles& files) {
  const FinishMessages finishing;
  const Signals signals(false);
  if (signals.descriptor() < 0) return;  // nothing to wait with: let go
  Loop loop;
  watch_enforced_holds(loop, files);
  loop.watch(signals.descriptor(), [&](short /*events*/) {
    signalfd_siginfo info{};
    if (signals.next(info)) loop.stop();
  });
  loop.watch(0, [&](short events) {
    if ((events & POLLNVAL) != 0) {
      loop.stop();  // no standard input to wait on: let go
      return;
    }
    char buffer[256];
    const ssize_t got = read(0, buffer, sizeof buffer);
    if (got == -1 && (errno == EINTR || errno == EAGAIN)) return;
    if (got <= 0 || std::memchr(buffer, '\n', static_cast<std::size_t>(got)) != nullptr)
      loop.stop();
  });
  loop.run();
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
