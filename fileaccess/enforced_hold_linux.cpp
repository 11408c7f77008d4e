#include "fileaccess/enforced_hold_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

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

// Whether to try deny_busy at all; see deny_without_errno_for_testing().
bool try_deny_with_errno = true;

// The answerer's name in ps and /proc/PID/comm (at most 15 characters).
constexpr char answerer_name[] = "hold-answerer";

constexpr unsigned long long open_events = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM;

int mark(int group, unsigned flags, int dirfd, const char* path) {
  // Open-for-exec events are newer than plain open events; without them an
  // exec of the file still goes through FAN_OPEN_PERM.
  if (fanotify_mark(group, flags, open_events, dirfd, path) == 0) return 0;
  if (errno != EINVAL) return -1;
  return fanotify_mark(group, flags, FAN_OPEN_PERM, dirfd, path);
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

// The answering process: one fanotify group for every file of its holder.
// It keeps no descriptor of a held file, or the file's locks would outlive
// the holder's close: a mark is found again through an O_PATH descriptor,
// which holds no lock and counts as no open.
class Answerer {
 public:
  Answerer(int group, int channel, pid_t holder)
      : group_(group), channel_(channel), holder_(holder) {}

  // Answers until the holder ends the channel or dies; the exit status.
  int run() {
    for (;;) {
      pollfd fds[2] = {
          {group_, POLLIN, 0},
          {channel_, static_cast<short>(unsent_.empty() ? POLLIN : POLLIN | POLLOUT), 0}};
      if (poll(fds, 2, -1) == -1) {
        if (errno == EINTR) continue;
        return 1;
      }
      if ((fds[0].revents & POLLIN) != 0 && !answer_opens()) return holder_gone_ ? 0 : 1;
      if ((fds[1].revents & POLLOUT) != 0) send_answers();
      if ((fds[1].revents & POLLIN) != 0) {
        if (!take_request()) return 0;  // told to end, or the holder is gone
      } else if ((fds[1].revents & (POLLHUP | POLLERR)) != 0) {
        return 0;
      }
    }
  }

 private:
  struct Marked {
    std::uint32_t id;
    dev_t device;
    ino_t inode;
    int path_fd;  // O_PATH, for taking the mark off again
    bool report;
  };

  // Reads one request from the holder; false when the channel has ended
  // or broke the protocol (the marks then end with us).
  bool take_request() {
    alignas(protocol::HoldRequest) char buffer[64];
    int fd = -1;
    const long got = receive_message(channel_, buffer, sizeof buffer, fd);
    if (got == -1 && errno == EAGAIN) return true;
    protocol::Header header;
    if (got < static_cast<long>(sizeof header)) {
      if (fd >= 0) close(fd);
      return false;
    }
    std::memcpy(&header, buffer, sizeof header);
    if (header.magic != protocol::magic) return false;
    if (header.type == protocol::Type::hold && got == sizeof(protocol::HoldRequest) && fd >= 0) {
      protocol::HoldRequest request;
      std::memcpy(&request, buffer, sizeof request);
      hold(request, fd);
      return true;
    }
    if (fd >= 0) close(fd);
    if (header.type == protocol::Type::release && got == sizeof(protocol::Release)) {
      protocol::Release release;
      std::memcpy(&release, buffer, sizeof release);
      end_hold(release.id);
      return true;
    }
    return false;
  }

  // Marks the file behind `fd`, which it closes, and answers.
  void hold(const protocol::HoldRequest& request, int fd) {
    protocol::HoldAnswer answer;
    answer.id = request.id;
    struct stat status {};
    char path[32];
    (void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int path_fd = open(path, O_PATH | O_CLOEXEC);
    const bool known = fstat(fd, &status) == 0 && path_fd != -1;
    if (known && !S_ISREG(status.st_mode)) {
      answer.reason = protocol::Reason::not_regular;
    } else if (!known || mark(group_, FAN_MARK_ADD, fd, nullptr) == -1) {
      answer.reason = protocol::Reason::kernel;
      answer.error = errno;
    } else {
      marked_.push_back({request.id, status.st_dev, status.st_ino, path_fd,
                         (request.flags & protocol::report_refusals) != 0});
    }
    if (answer.reason != protocol::Reason::held && path_fd >= 0) close(path_fd);
    // Closed before the answer, so that the holder's close, which may come
    // at once, ends the file's locks.
    close(fd);
    unsent_.push_back(answer);
    send_answers();
  }

  void end_hold(std::uint32_t id) {
    for (auto it = marked_.begin(); it != marked_.end(); ++it) {
      if (it->id != id) continue;
      const Marked gone = *it;
      marked_.erase(it);
      // Another hold of ours on the same inode keeps its mark.
      for (const Marked& other : marked_)
        if (other.device == gone.device && other.inode == gone.inode) {
          close(gone.path_fd);
          return;
        }
      char path[32];
      (void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", gone.path_fd);
      mark(group_, FAN_MARK_REMOVE, AT_FDCWD, path);
      close(gone.path_fd);
      return;
    }
  }

  // Answers are never dropped: what the channel cannot take now waits for
  // it, while the openers are answered meanwhile.
  void send_answers() {
    while (!unsent_.empty() && send_message(channel_, &unsent_.front(), sizeof unsent_.front()))
      unsent_.pop_front();
  }

  const Marked* held(int event_fd) const {
    struct stat status {};
    if (fstat(event_fd, &status) == -1) return nullptr;
    for (const Marked& one : marked_)
      if (one.device == status.st_dev && one.inode == status.st_ino) return &one;
    return nullptr;
  }

  // False when the group itself failed: the answerer then ends, and with
  // it the group, so that waiting openers go through.
  bool answer_opens() {
    alignas(fanotify_event_metadata) char buffer[4096];
    const ssize_t got = read(group_, buffer, sizeof buffer);
    if (got <= 0) return got == -1 && (errno == EINTR || errno == EAGAIN);
    // Once the holder is gone, whoever saw it end may open the file at
    // once: a dying holder's channel has hung up before its death can be
    // seen, so asking after the read lets every such open through.
    holder_gone_ = channel_hung_up();
    const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
    for (auto left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      if (event->fd < 0) continue;  // a queue overflow carries no open to answer
      if ((event->mask & open_events) != 0) {
        // The holder's own opens go through; they would wait on it otherwise.
        // So does an open of a file let go of while its event waited.
        const Marked* file = holder_gone_ || event->pid == holder_ ? nullptr : held(event->fd);
        protocol::Refused refused;
        if (file != nullptr && file->report) {
          refused.id = file->id;
          refused.pid = event->pid;
          refused.exec = (event->mask & FAN_OPEN_EXEC_PERM) != 0 ? 1 : 0;
          protocol::read_opener_name(event->pid, refused.name);
        }
        respond(group_, event->fd, file == nullptr, deny_with_errno_);
        // A holder too busy to read its reports loses some, never an opener.
        if (file != nullptr && file->report) send_message(channel_, &refused, sizeof refused);
      }
      close(event->fd);
    }
    return !holder_gone_;
  }

  bool channel_hung_up() const {
    pollfd channel{channel_, POLLIN, 0};
    return poll(&channel, 1, 0) == 1 && (channel.revents & (POLLHUP | POLLERR)) != 0;
  }

  int group_;
  int channel_;
  pid_t holder_;
  bool deny_with_errno_ = try_deny_with_errno;
  bool holder_gone_ = false;
  std::vector<Marked> marked_;
  std::deque<protocol::HoldAnswer> unsent_;
};

// A descriptor that the holder owns beside the answerer's own end.
std::unique_ptr<HoldChannel> holder_channel(int channel) {
  const int copy = fcntl(channel, F_DUPFD_CLOEXEC, 0);
  if (copy == -1) return nullptr;
  return std::make_unique<HoldChannel>(copy);
}

}  // namespace

void deny_without_errno_for_testing(bool off) { try_deny_with_errno = !off; }

bool may_enforce(int fd) {
  struct stat status {};
  if (fstat(fd, &status) == -1) return false;
  const uid_t user = getuid();
  return user == 0 || user == status.st_uid;
}

std::unique_ptr<Enforcer> Enforcer::start_answerer(Failure& failure) {
  // An unlimited queue: the kernel lets an open through, unanswered, when
  // its permission event finds the queue full.
  const int group =
      fanotify_init(FAN_CLASS_PRE_CONTENT | FAN_CLOEXEC | FAN_UNLIMITED_QUEUE, event_file_flags);
  if (group == -1) {
    const int error = errno;
    // EPERM: not privileged; EINVAL or ENOSYS: a kernel without permission
    // events. Either way the marks are not ours to take.
    failure.refused = error != EPERM && error != EINVAL && error != ENOSYS;
    failure.why = error == EMFILE
                      ? "the kernel's limit on fanotify groups is reached "
                        "(fs.fanotify.max_user_groups)"
                      : std::string("the kernel refused a fanotify group: ") + std::strerror(error);
    return nullptr;
  }
  const pid_t holder = getpid();
  auto answerer = AnsweringProcess::start(
      answerer_name, {group}, [&](int channel) { return Answerer(group, channel, holder).run(); },
      true);
  // The answerer's copy of the group is now the only one, so the marks end
  // with it, however it ends.
  close(group);
  if (answerer) {
    if (std::unique_ptr<HoldChannel> channel = holder_channel(answerer->channel()))
      return std::unique_ptr<Enforcer>(
          new Enforcer(Kind::answerer, std::move(answerer), std::move(channel)));
  }
  failure.refused = true;
  failure.why = std::string("cannot start the answering process: ") + std::strerror(errno);
  return nullptr;
}

std::unique_ptr<Enforcer> Enforcer::connect_service(const std::string& path, Failure& failure) {
  failure.refused = false;
  failure.why = "no hold service running";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return nullptr;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd == -1) return nullptr;
  // A service whose queue is full says EAGAIN rather than keep us waiting.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == -1) {
    if (errno == EAGAIN) failure.why = "the hold service is busy";
    close(fd);
    return nullptr;
  }
  // Only root's service can take the marks; whatever else listens there
  // must not be told that it holds our files.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == -1 || peer.uid != 0) {
    failure.why = "the hold service's socket is not root's";
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<Enforcer>(
      new Enforcer(Kind::service, nullptr, std::make_unique<HoldChannel>(fd)));
}

}  // namespace fileaccess::detail
