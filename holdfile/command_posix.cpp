#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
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

// Watches whatever enforces the held files in the kernel (holdfile's own
// answering process, or the hold service): with -v, says whom it refused;
// once it is gone the holds would be advisory, so each is taken again, and
// the user is told; and at SIGCHLD, an answering process that was stopped
// is seen to at once, so that no opener waits on it.
class EnforcementWatch {
 public:
  EnforcementWatch(Loop& loop, const HeldFiles& files) : loop_(loop), files_(files) {}
  ~EnforcementWatch() {
    if (service_appears_ >= 0) close(service_appears_);
    if (retry_ >= 0) close(retry_);
  }
  EnforcementWatch(const EnforcementWatch&) = delete;
  EnforcementWatch& operator=(const EnforcementWatch&) = delete;

  // Once SIGCHLD is taken: a stop from before then was told to nobody.
  void start() {
    rewatch();
    child_changed();
  }

  // At SIGCHLD: continues a stopped answering process, or replaces one
  // that a tracer holds.
  void child_changed() {
    const std::vector<int> replaced = fileaccess::tend_stopped_answerers();
    if (replaced.empty()) return;
    for (const int fd : replaced) {
      const bool renewed = fileaccess::enforcement_of(fd).how != fileaccess::Enforcement::none;
      say(fd, std::string("the process answering for the hold was stopped by a tracer; ") +
                  (renewed ? "a new one answers" : "the hold is advisory from now on"));
    }
    rewatch();
  }

 private:
  // Watches the news of every enforcer in use (after a renewal the
  // descriptors may be new ones, or old numbers reused), and reads what
  // came while none watched it.
  void rewatch() {
    for (bool again = true; again;) {
      again = false;
      for (const int news : watched_) loop_.forget(news);
      watched_ = fileaccess::enforcement_news();
      for (const int news : watched_) {
        loop_.watch(news, [this, news](short) {
          if (read_news(news)) rewatch();
        });
      }
      for (const int news : std::vector<int>(watched_)) again = read_news(news) || again;
    }
  }

  // Says what came on `news`; true when holds were taken again, and the
  // enforcers to watch have changed.
  bool read_news(int news) {
    const fileaccess::EnforcementNews said = fileaccess::read_enforcement_news(news);
    if (files_.verbose) {
      for (const fileaccess::RefusedOpen& refused : said.refused)
        report_refusal(name_of(refused.fd), refused.exec ? "exec" : "open", refused.pid,
                       refused.name);
    }
    if (said.lost.empty()) return false;
    const bool service = said.ended == fileaccess::Enforcement::service;
    for (const int fd : said.lost) {
      bool renewed = fileaccess::renew_enforcement(fd).how != fileaccess::Enforcement::none;
      if (service) {
        // Watched before it is asked again, so that a service that starts
        // in between is not missed.
        if (!renewed) {
          watch_for_service();
          renewed = fileaccess::renew_enforcement(fd).how != fileaccess::Enforcement::none;
          if (!renewed) waiting_.push_back(fd);
        }
        say(fd, renewed ? "the hold service's connection ended; the hold is taken again"
                        : "the hold service's connection ended; the hold is no longer enforced");
      } else {
        say(fd, renewed ? "the process answering for the hold ended; the mark is taken again"
                        : "the process answering for the hold ended; "
                          "the hold is advisory from now on");
      }
    }
    if (waiting_.empty()) stop_watching_for_service();
    return true;
  }

  // A service that starts again makes its socket anew (one that systemd
  // keeps answers at once, above): the holds that lost theirs are asked
  // again when a name appears in the socket's folder, and, since a socket
  // appears before it listens, a few times more for a moment after.
  void watch_for_service() {
    if (service_appears_ >= 0 || retry_ >= 0) return;
    retry_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (retry_ >= 0) {
      loop_.watch(retry_, [this](short) {
        std::uint64_t expired = 0;
        (void)!read(retry_, &expired, sizeof expired);
        ask_service_again();
      });
    }
    const std::string socket = fileaccess::hold_service_socket();
    const std::string::size_type slash = socket.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : socket.substr(0, slash + 1);
    service_appears_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (service_appears_ >= 0 && inotify_add_watch(service_appears_, folder.c_str(),
                                                   IN_CREATE | IN_MOVED_TO | IN_ATTRIB) >= 0) {
      loop_.watch(service_appears_, [this](short) { service_may_appear(); });
    }
  }

  void stop_watching_for_service() {
    for (int* fd : {&service_appears_, &retry_}) {
      if (*fd < 0) continue;
      loop_.forget(*fd);
      close(*fd);
      *fd = -1;
    }
  }

  void service_may_appear() {
    alignas(inotify_event) char events[4096];
    while (read(service_appears_, events, sizeof events) > 0) {
    }
    retries_left_ = 20;
    ask_service_again();
  }

  void ask_service_again() {
    std::vector<int> still;
    for (const int fd : waiting_) {
      if (fileaccess::renew_enforcement(fd).how == fileaccess::Enforcement::none) {
        still.push_back(fd);
      } else {
        say(fd, "the hold service answers again; the hold is taken again");
      }
    }
    waiting_ = still;
    if (waiting_.empty()) {
      stop_watching_for_service();
    } else if (retry_ >= 0 && retries_left_ > 0) {
      --retries_left_;
      itimerspec soon{};
      soon.it_value.tv_nsec = 100'000'000;
      timerfd_settime(retry_, 0, &soon, nullptr);
    }
    rewatch();
  }

  std::string name_of(int fd) const {
    for (std::size_t i = 0; i < files_.held.size(); ++i)
      if (files_.held[i] == fd) return files_.names[i];
    return "?";
  }

  void say(int fd, const std::string& what) const {
    if (!files_.quiet) standard_error().say("holdfile: " + name_of(fd) + ": " + what + "\n");
  }

  Loop& loop_;
  const HeldFiles& files_;
  std::vector<int> watched_;
  std::vector<int> waiting_;  // held files that wait for a service to answer again
  int service_appears_ = -1;  // inotify on the socket's folder, while some wait
  int retry_ = -1;            // a timer to ask again soon after a name appeared
  int retries_left_ = 0;
};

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
  EnforcementWatch enforcement(loop, files);
  loop.watch(signals.descriptor(), [&](short /*events*/) {
    signalfd_siginfo info{};
    while (signals.next(info)) {
      if (info.ssi_signo == SIGCHLD) {
        enforcement.child_changed();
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
  enforcement.start();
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
  const Signals signals(true);
  if (signals.descriptor() < 0) return;  // nothing to wait with: let go
  Loop loop;
  EnforcementWatch enforcement(loop, files);
  enforcement.start();
  loop.watch(signals.descriptor(), [&](short /*events*/) {
    signalfd_siginfo info{};
    while (signals.next(info)) {
      if (info.ssi_signo != SIGCHLD) {
        loop.stop();
        return;
      }
      enforcement.child_changed();
    }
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
