#include "holdfile/guard/answerer_linux.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "holdfile/guard/filter_linux.h"
#include "holdfile/guard/resolver_linux.h"
#include "holdfile/refusal_report.h"

namespace holdfile {
namespace {

constexpr uint64_t open_how_size_v0 = 24;  // the first struct open_how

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
      files_(std::move(files)),
      verbose_(verbose) {}

Guard::~Guard() {
  close_if_open(listener_);
  close_if_open(proc_);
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

bool Guard::answer() {
  seccomp_notif request{};
  if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &request) == -1) return true;  // gone meanwhile

  const auto tid = static_cast<pid_t>(request.pid);
  const Rule* rule = find_rule(request.data.arch, request.data.nr);
  const auto* args = request.data.args;
  Decision decision;
  const Resolver resolver(proc_, tid);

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
        const ssize_t got = read_memory(tid, args[1], storage, sizeof(file_handle));
        if (got != static_cast<ssize_t>(sizeof(file_handle)) ||
            handle->handle_bytes > MAX_HANDLE_SZ)
          break;  // the call fails by itself
        if (read_memory(tid, args[1], storage, sizeof(file_handle) + handle->handle_bytes) < 0)
          break;
        const int mount = resolver.open_start(as_int(args[0]));
        if (mount < 0) break;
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
  const bool tell = (decision.unchecked != 0 && (said_ & decision.unchecked) == 0) ||
                    (verbose_ && decision.file >= 0);
  if (tell && ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &request.id) == -1) return true;
  if (decision.unchecked != 0 && (said_ & decision.unchecked) == 0) {
    said_ |= decision.unchecked;
    const char* what =
        decision.unchecked == cannot_read ? "read the arguments of" : "resolve the path of";
    (void)std::fprintf(
        stderr, "holdfile: cannot %s a %s call by %d (%s): %s; such calls are refused\n", what,
        rule != nullptr ? call_name(rule->call) : "?", resolver.thread_group(),
        command_name(resolver.thread_group()).c_str(), std::strerror(decision.unchecked_error));
  }
  if (verbose_ && decision.file >= 0) {
    report_refusal(files_[static_cast<std::size_t>(decision.file)].name, call_name(rule->call),
                   resolver.thread_group());
  }
  seccomp_notif_resp response{};
  response.id = request.id;
  if (decision.refuse) {
    response.error = -decision.error;
  } else {
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  }
  if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &response) == -1 && errno == EINVAL) {
    (void)std::fprintf(stderr,
                       "holdfile: the guard cannot let calls continue on this kernel (needs "
                       "Linux 5.5 or later); --no-guard runs the command unguarded\n");
    return false;
  }

  return true;
}

int serve(Guard& answering, int channel, pid_t command) {
  for (;;) {
    pollfd fds[2] = {{answering.descriptor(), POLLIN, 0}, {channel, POLLIN, 0}};
    if (poll(fds, 2, -1) == -1) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (fds[1].revents != 0) return 0;  // holdfile lets go, or is gone
    if ((fds[0].revents & POLLIN) != 0) {
      if (!answering.answer()) {
        kill(command, SIGKILL);
        return 71;
      }
    } else if (fds[0].revents != 0) {
      return 0;  // no process is left under the filter
    }
  }
}

}  // namespace holdfile
