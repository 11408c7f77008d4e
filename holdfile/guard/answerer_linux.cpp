#include "holdfile/guard/answerer_linux.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "holdfile/guard/filter_linux.h"
#include "holdfile/guard/resolver_linux.h"
#include "holdfile/message_backlog.h"
#include "holdfile/refusal_report.h"

namespace holdfile {
namespace {

constexpr uint64_t open_how_size_v0 = 24;  // the first struct open_how

// How long the guard's process, at its end, gives standard error to take
// the messages still waiting: well within the holder's wait for it.
constexpr std::chrono::milliseconds finish_wait{100};

int as_int(uint64_t argument) { return static_cast<int>(static_cast<int32_t>(argument)); }

// The reasons for refusing a call that could not be checked, each told once.
enum Unchecked : unsigned { cannot_read = 1, cannot_resolve = 2 };

void close_if_open(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace

Guard::Guard(int listener, std::vector<GuardedFile> files, bool verbose)
    : listener_(listener),
      proc_(open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC)),
      own_root_(open_own_root()),
      files_(std::move(files)),
      verbose_(verbose) {}

std::vector<int> Guard::descriptors() const {
  std::vector<int> kept;
  for (const int fd : {listener_, proc_, own_root_.fd})
    if (fd >= 0) kept.push_back(fd);
  return kept;
}

Guard::~Guard() {
  close_if_open(listener_);
  close_if_open(proc_);
  close_if_open(own_root_.fd);
}

namespace {

struct Decision {
  bool refuse = false;
  int error = EBUSY;
  int file = -1;           // the held file reached, for -v
  unsigned unchecked = 0;  // why it could not be checked, when refused so
  int unchecked_error = 0;
};

}  // namespace

bool Guard::answer(MessageBacklog& messages) {
  seccomp_notif request{};
  if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &request) == -1) return true;  // gone meanwhile

  const auto tid = static_cast<pid_t>(request.pid);
  const Rule* rule = find_rule(request.data.arch, request.data.nr);
  const auto* args = request.data.args;
  Decision decision;
  const Resolver resolver(proc_, tid, &own_root_);

  // Refuses when a name reached a held file, or could not be resolved.
  // False when it reached nothing, so that the call fails by itself.
  auto check = [&](const Reached& reached) {
    if (reached.error != 0) {
      if (!reached.ours && call_would_fail(reached.error)) return false;
      decision = {true, EBUSY, -1, cannot_resolve, reached.error};
      return true;
    }
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].device == reached.device && files_[i].inode == reached.inode) {
        decision = {true, EBUSY, static_cast<int>(i), 0, 0};
        break;
      }
    }
    return true;
  };
  // One name of the call, from argument `dirfd` (or the cwd) and `path`.
  auto check_name = [&](int dirfd_arg, int path_arg, bool follow, bool empty_path, bool in_root) {
    std::string path;
    const int read_error = read_path(tid, args[path_arg], path);
    if (read_error == EFAULT || read_error == ENAMETOOLONG) return false;
    if (read_error != 0) {
      decision = {true, EBUSY, -1, cannot_read, read_error};
      return true;
    }
    const int dirfd = dirfd_arg < 0 ? AT_FDCWD : as_int(args[dirfd_arg]);
    if (path.empty()) return empty_path && check(identify(resolver.open_start(dirfd)));
    if (names_a_directory(path)) return false;
    return check(resolver.resolve(dirfd, path, follow, in_root));
  };

  if (rule != nullptr) {
    const uint64_t flags = rule->flags >= 0 ? args[rule->flags] : 0;
    bool follow = true;
    bool in_root = false;
    bool checked = true;
    switch (rule->follow) {
      case Follow::always: break;
      case Follow::never: follow = false; break;
      case Follow::unless_o_nofollow: follow = (flags & O_NOFOLLOW) == 0; break;
      case Follow::unless_at_nofollow: follow = (flags & AT_SYMLINK_NOFOLLOW) == 0; break;
      case Follow::if_at_follow: follow = (flags & AT_SYMLINK_FOLLOW) != 0; break;
      case Follow::open_how: {
        open_how how{};
        const auto size = std::min<uint64_t>(args[3], sizeof how);
        const ssize_t got = size < open_how_size_v0 ? 0 : read_memory(tid, args[2], &how, size);
        if (got < 0 && errno != EFAULT) {
          decision = {true, EBUSY, -1, cannot_read, errno};
          checked = false;
        } else if (got < static_cast<ssize_t>(open_how_size_v0) || (how.flags & O_PATH) != 0) {
          checked = false;  // the call fails by itself, or opens for no access
        }
        // A final symlink that the call would refuse to follow is not followed.
        follow = (how.flags & O_NOFOLLOW) == 0 && (how.resolve & RESOLVE_NO_SYMLINKS) == 0;
        in_root = (how.resolve & RESOLVE_IN_ROOT) != 0;
        break;
      }
      case Follow::by_handle: {
        // The caller's handle, opened here with O_PATH on its mount.
        checked = false;
        alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
        auto* handle = reinterpret_cast<file_handle*>(storage);
        ssize_t got = read_memory(tid, args[1], storage, sizeof(file_handle));
        if (got == static_cast<ssize_t>(sizeof(file_handle)) &&
            handle->handle_bytes <= MAX_HANDLE_SZ)
          got = read_memory(tid, args[1], storage, sizeof(file_handle) + handle->handle_bytes);
        if (got < 0 && errno != EFAULT) {
          decision = {true, EBUSY, -1, cannot_read, errno};
          break;
        }
        if (got < static_cast<ssize_t>(sizeof(file_handle)) || handle->handle_bytes > MAX_HANDLE_SZ)
          break;  // the call fails by itself
        // open_by_handle_at wants a mount descriptor that is no O_PATH one.
        const int mount = resolver.open_mount(as_int(args[0]));
        if (mount == -EBADF) break;  // the call fails by itself
        if (mount < 0) {
          decision = {true, EBUSY, -1, cannot_resolve, -mount};
          break;
        }
        const int fd = open_by_handle_at(mount, handle, O_PATH | O_CLOEXEC);
        const int error = errno;
        close(mount);
        if (fd < 0) {
          decision = {true, error, -1, 0, 0};  // what the call itself would meet
        } else {
          check(identify(fd));
        }
        break;
      }
    }
    if (checked) {
      const bool reached = check_name(rule->dirfd, rule->path, follow,
                                      rule->empty_path && (flags & AT_EMPTY_PATH) != 0, in_root);
      // A rename of nothing fails, whatever it would have replaced.
      if (reached && !decision.refuse && rule->path2 >= 0)
        check_name(rule->dirfd2, rule->path2, false, false, false);
    }
  }

  // A caller that died while we looked has no call left to answer, and the
  // answer below fails by itself; but its pid may have been reused, so a
  // message naming it waits until the call is known to be pending. (Said
  // before the answer, so that the line comes before the caller's own.)
  const bool first_of_its_kind =
      decision.unchecked != 0 && (said_.load() & decision.unchecked) == 0;
  const bool tell = first_of_its_kind || (verbose_ && decision.file >= 0);
  if (tell && ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &request.id) == -1) return true;
  if (first_of_its_kind && (said_.fetch_or(decision.unchecked) & decision.unchecked) == 0) {
    const char* what =
        decision.unchecked == cannot_read ? "read the arguments of" : "resolve the path of";
    const pid_t caller = resolver.thread_group();
    messages.say(std::string("holdfile: cannot ") + what + " " +
                 (rule != nullptr ? call_article(rule->call) : "a") + " " +
                 (rule != nullptr ? call_name(rule->call) : "?") + " call by " +
                 std::to_string(caller) + " (" + command_name(caller) +
                 "): " + std::strerror(decision.unchecked_error) + "; such calls are refused\n");
  }
  if (verbose_ && decision.file >= 0) {
    const pid_t caller = resolver.thread_group();
    messages.say(refusal_line(files_[static_cast<std::size_t>(decision.file)].name,
                              call_name(rule->call), caller, command_name(caller)));
  }
  seccomp_notif_resp response{};
  response.id = request.id;
  if (decision.refuse) {
    response.error = -decision.error;
  } else {
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  }
  if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &response) == -1 && errno == EINVAL) {
    messages.say(
        "holdfile: the guard cannot let calls continue on this kernel (needs Linux 5.5 or "
        "later); --no-guard runs the command unguarded\n");
    return false;
  }
  return true;
}

int serve(Guard& guard, int channel, pid_t command, int threads) {
  MessageBacklog messages(2);
  std::atomic<bool> failed{false};
  // Each thread waits in the kernel for the next call; a caller that finds
  // them all busy waits only for the first to be free.
  for (int i = 0; i < threads; ++i) {
    std::thread([&] {
      while (guard.answer(messages)) {
      }
      failed = true;
      kill(command, SIGKILL);
      messages.wake();  // for the thread below
    }).detach();
  }
  // This thread writes what the others could not write at once, and ends
  // the process when holdfile lets go or nothing is left to guard.
  for (;;) {
    const bool pending = messages.pending();
    pollfd fds[4] = {{channel, POLLIN, 0},
                     {guard.descriptor(), 0, 0},  // hangs up once no process is left
                     {messages.wake_descriptor(), POLLIN, 0},
                     {messages.descriptor(), POLLOUT, 0}};
    if (poll(fds, pending ? 4 : 3, -1) == -1 && errno != EINTR) break;
    if (failed) {
      messages.finish(finish_wait);
      return 71;
    }
    if (fds[0].revents != 0 || fds[1].revents != 0) break;
    if (fds[2].revents != 0) messages.clear_wake();
    if (pending && fds[3].revents != 0) messages.write_some();
  }
  messages.finish(finish_wait);
  return failed ? 71 : 0;
}

}  // namespace holdfile
