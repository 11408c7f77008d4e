#include "fileaccess/enforced_hold_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fileaccess::detail {
namespace {

// Kernels since 6.14 let a denial name the error that the opener sees; older
// headers lack the macro. EBUSY is "Device or resource busy", the Linux
// words for a file in use.
#ifndef FAN_DENY_ERRNO
constexpr unsigned fan_errno_shift = 24;
constexpr unsigned deny_busy = FAN_DENY | (static_cast<unsigned>(EBUSY) << fan_errno_shift);
#else
constexpr unsigned deny_busy = FAN_DENY_ERRNO(EBUSY);
#endif

// How the kernel opens the file for each event (O_RDONLY and O_LARGEFILE
// are 0 on 64-bit systems, which the kernel makes large-file anyway).
constexpr unsigned event_file_flags =
    O_RDONLY | O_CLOEXEC | O_LARGEFILE;  // NOLINT(misc-redundant-expression)

// The answerer's name in ps and /proc/PID/comm (at most 15 characters).
constexpr char answerer_name[] = "hold-answerer";

bool may_enforce(int fd) {
  struct stat status {};
  if (fstat(fd, &status) == -1) return false;
  const uid_t user = getuid();
  return user == 0 || user == status.st_uid;
}

int mark(int group, int fd) {
  // Open-for-exec events are newer than plain open events; without them an
  // exec of the file still goes through FAN_OPEN_PERM.
  if (fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM, fd, nullptr) == 0)
    return 0;
  if (errno != EINVAL) return -1;
  return fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_PERM, fd, nullptr);
}

// Whether the kernel accepts deny_busy; learnt from the first denial, since a
// response naming no event is refused whatever it holds.
void respond(int group, int event_fd, bool allow, bool& deny_with_errno) {
  fanotify_response response{event_fd, static_cast<unsigned>(allow ? FAN_ALLOW : FAN_DENY)};
  if (!allow && deny_with_errno) {
    response.response = deny_busy;
    if (write(group, &response, sizeof response) == sizeof response) return;
    if (errno != EINVAL) return;
    deny_with_errno = false;
    response.response = FAN_DENY;  // the opener sees EPERM instead
  }
  (void)!write(group, &response, sizeof response);
}

// The opener's command name, read while the kernel still keeps it waiting.
void read_name(pid_t pid, char (&name)[16]) {
  char path[32];
  (void)std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) return;
  const ssize_t got = read(fd, name, sizeof name - 1);
  close(fd);
  if (got <= 0) return;
  name[got] = '\0';
  if (char* end = std::strchr(name, '\n')) *end = '\0';
}

// Answers every open of the marked file until the holder closes its end of
// the channel or dies; returns the answerer's exit status.
int answer(int group, int channel, pid_t holder, bool report) {
  bool deny_with_errno = true;
  alignas(fanotify_event_metadata) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{group, POLLIN, 0}, {channel, POLLIN, 0}};
    if (poll(fds, 2, -1) == -1) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[1].revents != 0) return 0;  // told to end, or the holder is gone
    if (fds[0].revents == 0) continue;
    const ssize_t got = read(group, buffer, sizeof buffer);
    if (got <= 0) {
      if (got == -1 && (errno == EINTR || errno == EAGAIN)) continue;
      return 1;  // the group closes with us, and waiting openers go through
    }
    const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
    for (auto left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      if (event->fd < 0) continue;  // a queue overflow carries no open to answer
      if ((event->mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM)) != 0) {
        // The holder's own opens go through; they would wait on it otherwise.
        const bool allow = event->pid == holder;
        RefusedOpen refused;
        if (!allow && report) {
          refused.pid = event->pid;
          refused.exec = (event->mask & FAN_OPEN_EXEC_PERM) != 0;
          read_name(event->pid, refused.name);
        }
        respond(group, event->fd, allow, deny_with_errno);
        // A holder too busy to read its reports loses some, never an opener.
        if (!allow && report) send(channel, &refused, sizeof refused, MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      close(event->fd);
    }
  }
}

}  // namespace

std::unique_ptr<EnforcedHold> EnforcedHold::start(int fd, bool report) {
  if (!may_enforce(fd)) return nullptr;
  const int group = fanotify_init(FAN_CLASS_PRE_CONTENT | FAN_CLOEXEC, event_file_flags);
  if (group == -1) return nullptr;
  if (mark(group, fd) == -1) {
    close(group);
    return nullptr;
  }
  // The answerer keeps the group alone: the held file's descriptor is
  // closed in it, or its locks would outlive the holder's close.
  const pid_t holder = getpid();
  auto answerer = AnsweringProcess::start(
      answerer_name, {group}, [&](int channel) { return answer(group, channel, holder, report); });
  // The answerer's copy of the group is now the only one, so the mark ends
  // with it, however it ends.
  close(group);
  if (!answerer) return nullptr;
  return std::unique_ptr<EnforcedHold>(new EnforcedHold(std::move(answerer)));
}

bool EnforcedHold::next_refusal(RefusedOpen& refused, bool& ended) {
  ended = false;
  const ssize_t got = recv(answerer_->channel(), &refused, sizeof refused, MSG_DONTWAIT);
  if (got == sizeof refused) return true;
  if (got == 0 || (got == -1 && errno != EAGAIN && errno != EINTR)) ended = true;
  return false;
}

}  // namespace fileaccess::detail
