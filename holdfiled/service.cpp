#include "holdfiled/service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "fileaccess/hold_protocol_linux.h"
#include "holdfiled/request_reader.h"

// The peer's pidfd, from Linux 6.5; older headers lack the name.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace holdfiled {
namespace {

namespace protocol = fileaccess::protocol;

// As the root hold answers: EBUSY where the kernel lets a denial name its
// error (6.14 and later), EPERM before.
#ifndef FAN_DENY_ERRNO
constexpr unsigned deny_busy = FAN_DENY | (static_cast<unsigned>(EBUSY) << 24);
#else
constexpr unsigned deny_busy = FAN_DENY_ERRNO(EBUSY);
#endif

constexpr unsigned open_events = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM;
// How long an in-use test may run before the file counts as in use: well
// inside the 5 s that the clients wait for an answer.
constexpr int check_ms = 3000;
// After running out of descriptors, how long accepting rests.
constexpr int accept_pause_ms = 100;
// Packets read from one client before the loop turns to the others.
constexpr int packets_per_turn = 16;

std::array<char, 32> proc_path(int fd) {
  std::array<char, 32> path{};
  (void)std::snprintf(path.data(), path.size(), "/proc/self/fd/%d", fd);
  return path;
}

// The same file again as an O_PATH descriptor.
int reopen_as_path(int fd) { return open(proc_path(fd).data(), O_PATH | O_CLOEXEC); }

// The file's identity, type and owner, from what the kernel has in hand:
// a network file system's stat would otherwise go to its server, with the
// whole loop waiting on it.
bool identify(int fd, struct stat& status) {
  struct statx found {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_UID | STATX_INO,
            &found) != 0)
    return false;
  status.st_dev = makedev(found.stx_dev_major, found.stx_dev_minor);
  status.st_ino = found.stx_ino;
  status.st_mode = found.stx_mode;
  status.st_uid = found.stx_uid;
  return true;
}

bool hung_up(int socket) {
  pollfd connection{socket, 0, 0};
  return poll(&connection, 1, 0) == 1 && (connection.revents & (POLLHUP | POLLERR)) != 0;
}

bool is_running(int pidfd) {
  pollfd process{pidfd, POLLIN, 0};
  return pidfd < 0 || poll(&process, 1, 0) == 0;
}

}  // namespace

Service::Service(int listener, Bounds bounds, int idle_exit_ms)
    : listener_(listener),
      bounds_(bounds),
      idle_exit_ms_(idle_exit_ms),
      self_(getpid()),
      mark_mask_(open_events) {}

Service::~Service() {
  while (!connections_.empty()) end_connection(connections_.begin()->first);
  for (const auto& group : groups_) close(group.first);
  close(listener_);
}

std::int64_t Service::now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int Service::run(int signals) {
  std::int64_t idle_since = now_ms();
  std::vector<pollfd> fds;
  std::vector<int> sockets;  // the client behind each pollfd after the groups
  for (;;) {
    const std::int64_t now = now_ms();
    fds.clear();
    sockets.clear();
    for (const auto& group : groups_) fds.push_back({group.first, POLLIN, 0});
    fds.push_back({signals, POLLIN, 0});
    fds.push_back({now >= accept_paused_until_ms_ ? listener_ : -1, POLLIN, 0});
    std::int64_t timeout = -1;
    for (const auto& [socket, connection] : connections_) {
      // Hang-ups are reported even to a client that is not being read.
      fds.push_back({socket, static_cast<short>(may_read(connection) ? POLLIN : 0), 0});
      sockets.push_back(socket);
      if (connection.pending) {
        fds.push_back({connection.pending->check->pidfd(), POLLIN, 0});
        sockets.push_back(socket);
        const std::int64_t left = std::max<std::int64_t>(0, connection.pending->deadline_ms - now);
        timeout = timeout < 0 ? left : std::min(timeout, left);
      }
    }
    if (accept_paused_until_ms_ > now) {
      const std::int64_t left = accept_paused_until_ms_ - now;
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    if (connections_.empty() && idle_exit_ms_ >= 0) {
      const std::int64_t left = std::max<std::int64_t>(0, idle_since + idle_exit_ms_ - now);
      if (left == 0) return 0;
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    const int wait_ms = static_cast<int>(std::min<std::int64_t>(timeout, 60'000));
    if (poll(fds.data(), fds.size(), wait_ms) == -1 && errno != EINTR) {
      std::perror("holdfiled: poll");
      return 1;
    }
    // Openers first: they are what waits.
    for (std::size_t group = 0; group < groups_.size(); ++group)
      if (fds[group].revents != 0) answer_openers(group);
    const std::size_t base = groups_.size();
    if (fds[base].revents != 0) {
      signalfd_siginfo info{};
      if (read(signals, &info, sizeof info) == sizeof info) return 0;
    }
    const std::int64_t later = now_ms();
    for (std::size_t at = base + 2; at < fds.size(); ++at) {
      const int socket = sockets[at - base - 2];
      auto connection = connections_.find(socket);
      if (connection == connections_.end()) continue;  // ended earlier in this turn
      if (fds[at].fd != socket) {
        if (connection->second.pending && fds[at].revents != 0) finish_check(socket, later);
        continue;
      }
      if ((fds[at].revents & POLLIN) != 0) {
        read_requests(socket);
      } else if ((fds[at].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        end_connection(socket);
      }
    }
    if (fds[base + 1].revents != 0) accept_clients(later);
    // Checks whose pidfd is gone, and their deadlines.
    for (auto it = connections_.begin(); it != connections_.end();) {
      const int socket = (it++)->first;
      auto& connection = connections_.at(socket);
      if (connection.pending &&
          (later >= connection.pending->deadline_ms || connection.pending->check->pidfd() < 0))
        finish_check(socket, later);
    }
    // Children of checks that were killed are reaped here, never waited on.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (!connections_.empty()) idle_since = later;
  }
}

bool Service::may_read(const Connection& connection) const {
  // One in-use test at a time per user, and a few for everyone; a request
  // waits in its socket until its test can start.
  if (connection.pending) return false;
  const auto usage = users_.find(connection.uid);
  return checks_ < bounds_.checks && (usage == users_.end() || usage->second.checks == 0);
}

void Service::accept_clients(std::int64_t now) {
  for (int accepted = 0; accepted < packets_per_turn; ++accepted) {
    const int socket = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket == -1) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        accept_paused_until_ms_ = now + accept_pause_ms;
      return;
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == -1 || size != sizeof peer) {
      close(socket);
      continue;
    }
    Usage& usage = users_[peer.uid];
    if (usage.connections >= bounds_.connections_per_user ||
        connections_.size() >= bounds_.connections) {
      if (usage.connections == 0 && usage.holds == 0) users_.erase(peer.uid);
      close(socket);  // the client sees the connection end before any answer
      continue;
    }
    ++usage.connections;
    Connection& connection = connections_[socket];
    connection.uid = peer.uid;
    connection.pid = peer.pid;
    int pidfd = -1;
    size = sizeof pidfd;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 && size == sizeof pidfd)
      connection.pidfd = pidfd;
  }
}

void Service::read_requests(int socket) {
  for (int turn = 0; turn < packets_per_turn; ++turn) {
    const auto found = connections_.find(socket);
    if (found == connections_.end() || !may_read(found->second)) return;
    // One byte more than the largest message, so that an oversized one
    // shows as such, not only by MSG_TRUNC.
    alignas(protocol::HoldRequest) unsigned char data[sizeof(protocol::HoldRequest) + 1];
    alignas(cmsghdr) unsigned char control[control_size];
    iovec vector{data, sizeof data};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got == -1 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
      end_connection(socket);  // gone, or failed
      return;
    }
    const Request request = read_request({data, static_cast<std::size_t>(got), &header});
    for (const int fd : request.received)
      if (fd >= 0 && (request.kind != Request::Kind::hold || fd != request.fd)) close(fd);
    switch (request.kind) {
      case Request::Kind::hold: take(socket, request.id, request.flags, request.fd); break;
      case Request::Kind::release: release(socket, request.id); break;
      case Request::Kind::malformed:
        answer(socket, request.id, static_cast<std::uint32_t>(protocol::Reason::malformed));
        end_connection(socket);
        return;
    }
  }
}

void Service::take(int socket, std::uint32_t id, std::uint32_t flags, int fd) {
  Connection& connection = connections_.at(socket);
  if (connection.ids.count(id) != 0) {  // a tag still in use: out of order
    close(fd);
    answer(socket, id, static_cast<std::uint32_t>(protocol::Reason::malformed));
    end_connection(socket);
    return;
  }
  auto refuse = [&](protocol::Reason reason, int error = 0) {
    close(fd);
    answer(socket, id, static_cast<std::uint32_t>(reason), error);
  };
  struct stat status {};
  if (!identify(fd, status)) return refuse(protocol::Reason::kernel, errno);
  if (!S_ISREG(status.st_mode)) return refuse(protocol::Reason::not_regular);
  // A mark shuts every other user out of the file, root included: only the
  // file's owner may ask for that, or root.
  if (connection.uid != 0 && status.st_uid != connection.uid)
    return refuse(protocol::Reason::not_owner);
  Usage& usage = users_.at(connection.uid);
  if (usage.holds >= bounds_.holds_per_user || holds_.size() >= bounds_.holds)
    return refuse(protocol::Reason::limit);
  const FileKey key{status.st_dev, status.st_ino};
  if (holds_.count(key) != 0) return refuse(protocol::Reason::in_use);  // held already
  const int group = group_for_new_hold();
  if (group < 0) return refuse(protocol::Reason::kernel, errno);
  const int group_fd = groups_[static_cast<std::size_t>(group)].first;
  if (fanotify_mark(group_fd, FAN_MARK_ADD, mark_mask_, fd, nullptr) == -1) {
    // Open-for-exec events are newer than plain open events.
    if (errno != EINVAL || mark_mask_ == FAN_OPEN_PERM)
      return refuse(protocol::Reason::kernel, errno);
    mark_mask_ = FAN_OPEN_PERM;
    if (fanotify_mark(group_fd, FAN_MARK_ADD, mark_mask_, fd, nullptr) == -1)
      return refuse(protocol::Reason::kernel, errno);
  }
  // The client's descriptor is let go of once the in-use test is done, or
  // the client's locks would outlive its own close of the file.
  const int path_fd = reopen_as_path(fd);
  if (path_fd == -1) {
    const int error = errno;
    fanotify_mark(group_fd, FAN_MARK_REMOVE, mark_mask_, fd, nullptr);
    return refuse(protocol::Reason::kernel, error);
  }
  ++groups_[static_cast<std::size_t>(group)].second;
  holds_[key] = Hold{socket,
                     id,
                     fd,
                     path_fd,
                     static_cast<std::size_t>(group),
                     (flags & protocol::report_refusals) != 0,
                     false};
  connection.ids[id] = key;
  ++usage.holds;
  // The client's own process does not count as another opener, while we
  // know it is the one that connected.
  const pid_t client = is_running(connection.pidfd) ? connection.pid : -1;
  auto pending = std::make_unique<Pending>();
  pending->key = key;
  pending->check = std::make_unique<InUseCheck>(fd, client);
  pending->deadline_ms = now_ms() + check_ms;
  connection.pending = std::move(pending);
  ++usage.checks;
  ++checks_;
}

void Service::finish_check(int socket, std::int64_t now) {
  Connection& connection = connections_.at(socket);
  Pending& pending = *connection.pending;
  InUseCheck::Result result = pending.check->result();
  if (result == InUseCheck::Result::running) {
    if (now < pending.deadline_ms) return;
    pending.check->cancel();
    result = InUseCheck::Result::in_use;
  }
  const FileKey key = pending.key;
  connection.pending.reset();
  --users_.at(connection.uid).checks;
  --checks_;
  const auto hold = holds_.find(key);
  const std::uint32_t id = hold->second.id;
  if (result == InUseCheck::Result::free) {
    hold->second.granted = true;
    close(hold->second.fd);
    hold->second.fd = -1;
    answer(socket, id, static_cast<std::uint32_t>(protocol::Reason::held));
    return;
  }
  drop_hold(hold);
  answer(socket, id, static_cast<std::uint32_t>(protocol::Reason::in_use));
}

void Service::release(int socket, std::uint32_t id) {
  Connection& connection = connections_.at(socket);
  const auto tagged = connection.ids.find(id);
  if (tagged == connection.ids.end()) {  // nothing held under that tag
    answer(socket, id, static_cast<std::uint32_t>(protocol::Reason::malformed));
    end_connection(socket);
    return;
  }
  drop_hold(holds_.find(tagged->second));
}

bool Service::answer(int socket, std::uint32_t id, std::uint32_t reason, int error) {
  protocol::HoldAnswer message;
  message.id = id;
  message.reason = static_cast<protocol::Reason>(reason);
  message.error = error;
  if (send(socket, &message, sizeof message, MSG_DONTWAIT | MSG_NOSIGNAL) == sizeof message)
    return true;
  // A client that cannot take its answer loses its connection; we never wait.
  if (reason != static_cast<std::uint32_t>(protocol::Reason::malformed)) end_connection(socket);
  return false;
}

void Service::end_connection(int socket) {
  const auto found = connections_.find(socket);
  if (found == connections_.end()) return;
  Connection& connection = found->second;
  Usage& usage = users_.at(connection.uid);
  if (connection.pending) {
    connection.pending.reset();  // kills its test
    --usage.checks;
    --checks_;
  }
  while (!connection.ids.empty()) drop_hold(holds_.find(connection.ids.begin()->second));
  --usage.connections;
  if (usage.connections == 0 && usage.holds == 0) users_.erase(connection.uid);
  if (connection.pidfd >= 0) close(connection.pidfd);
  close(socket);
  connections_.erase(found);
}

void Service::drop_hold(std::map<FileKey, Hold>::iterator hold) {
  Hold& held = hold->second;
  auto& group = groups_[held.group];
  fanotify_mark(group.first, FAN_MARK_REMOVE, mark_mask_, AT_FDCWD, proc_path(held.path_fd).data());
  --group.second;
  if (held.fd >= 0) close(held.fd);
  close(held.path_fd);
  Connection& connection = connections_.at(held.connection);
  connection.ids.erase(held.id);
  Usage& usage = users_.at(connection.uid);
  --usage.holds;
  holds_.erase(hold);
}

int Service::group_for_new_hold() {
  // The group with the fewest marks; a new one while there are fewer than
  // the bound and each existing one has a mark.
  std::size_t best = 0;
  for (std::size_t at = 1; at < groups_.size(); ++at)
    if (groups_[at].second < groups_[best].second) best = at;
  if (!groups_.empty() && (groups_[best].second == 0 || groups_.size() >= bounds_.groups))
    return static_cast<int>(best);
  const int group =
      fanotify_init(FAN_CLASS_PRE_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE,
                    O_RDONLY | O_CLOEXEC | O_LARGEFILE);  // NOLINT(misc-redundant-expression)
  if (group == -1) return groups_.empty() ? -1 : static_cast<int>(best);
  groups_.emplace_back(group, 0);
  return static_cast<int>(groups_.size() - 1);
}

void Service::answer_openers(std::size_t group) {
  const int group_fd = groups_[group].first;
  alignas(fanotify_event_metadata) char buffer[4096];
  // A few reads a turn, then back to poll (which is level-triggered), so
  // that one user's openers of one file cannot keep the loop from the other
  // groups and the clients.
  for (int turn = 0; turn < packets_per_turn; ++turn) {
    const ssize_t got = read(group_fd, buffer, sizeof buffer);
    if (got <= 0) return;  // EAGAIN: every waiting opener is answered
    const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
    for (auto left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      if (event->fd < 0) continue;  // a queue overflow carries no open to answer
      bool allow = event->pid == self_;
      const Hold* hold = nullptr;
      struct stat status {};
      if (!allow && identify(event->fd, status)) {
        const auto found = holds_.find({status.st_dev, status.st_ino});
        if (found != holds_.end()) hold = &found->second;
      }
      // An open queued before its hold ended goes through, as after it; so
      // does one that comes after the client has gone, before the loop has
      // seen the hang-up.
      int gone = -1;
      if (hold != nullptr && hung_up(hold->connection)) {
        gone = hold->connection;
        hold = nullptr;
      }
      if (hold == nullptr) allow = true;
      protocol::Refused refused;
      const bool report = !allow && hold->report && hold->granted;
      if (report) {
        refused.id = hold->id;
        refused.pid = event->pid;
        refused.exec = (event->mask & FAN_OPEN_EXEC_PERM) != 0 ? 1 : 0;
        protocol::read_opener_name(event->pid, refused.name);
      }
      fanotify_response response{event->fd, allow ? static_cast<unsigned>(FAN_ALLOW) : deny_busy};
      if (!allow && !deny_with_errno_) response.response = FAN_DENY;
      if (write(group_fd, &response, sizeof response) != sizeof response && !allow &&
          deny_with_errno_ && errno == EINVAL) {
        deny_with_errno_ = false;  // the opener sees EPERM instead
        response.response = FAN_DENY;
        (void)!write(group_fd, &response, sizeof response);
      }
      // A client too busy to read its reports loses some, never an opener.
      if (report)
        (void)send(hold->connection, &refused, sizeof refused, MSG_DONTWAIT | MSG_NOSIGNAL);
      close(event->fd);
      if (gone >= 0) end_connection(gone);
    }
  }
}

}  // namespace holdfiled
