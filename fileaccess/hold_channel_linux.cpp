#include "fileaccess/hold_channel_linux.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace fileaccess::detail {
namespace {

// Room for one descriptor's control message.
union Control {
  cmsghdr header;
  char space[CMSG_SPACE(sizeof(int))];
};

// Waits up to `ms` for `events` on `fd`; false at the deadline or on error.
bool wait_for(int fd, short events, int ms) {
  pollfd ready{fd, events, 0};
  int result = 0;
  while ((result = poll(&ready, 1, ms)) == -1 && errno == EINTR) {
  }
  return result == 1;
}

bool is_type(const void* message, long size, protocol::Type type, std::size_t want) {
  protocol::Header header;
  if (size < static_cast<long>(sizeof header)) return false;
  std::memcpy(&header, message, sizeof header);
  return header.magic == protocol::magic && header.type == type &&
         static_cast<std::size_t>(size) == want;
}

}  // namespace

bool send_message(int socket, const void* message, std::size_t size, int fd) {
  iovec data{const_cast<void*>(message), size};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  Control control{};
  if (fd >= 0) {
    header.msg_control = control.space;
    header.msg_controllen = sizeof control.space;
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  }
  ssize_t sent = 0;
  while ((sent = sendmsg(socket, &header, MSG_DONTWAIT | MSG_NOSIGNAL)) == -1 && errno == EINTR) {
  }
  return sent == static_cast<ssize_t>(size);
}

long receive_message(int socket, void* buffer, std::size_t size, int& fd) {
  fd = -1;
  iovec data{buffer, size};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  Control control{};
  header.msg_control = control.space;
  header.msg_controllen = sizeof control.space;
  ssize_t got = 0;
  while ((got = recvmsg(socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC)) == -1 &&
         errno == EINTR) {
  }
  for (cmsghdr* part = CMSG_FIRSTHDR(&header); part != nullptr; part = CMSG_NXTHDR(&header, part)) {
    if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(part) + i * sizeof(int), sizeof received);
      if (fd == -1)
        fd = received;
      else
        close(received);  // one descriptor a message, never more
    }
  }
  // A message cut short, or with its descriptors cut, is not one we sent.
  if (got > 0 && (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    if (fd >= 0) close(fd);
    fd = -1;
    errno = EPROTO;
    return -1;
  }
  return got;
}

HoldChannel::~HoldChannel() { close(socket_); }

void HoldChannel::end() {
  // Ending our side ends every hold taken on the channel, whatever the
  // peer's state, and wakes a holder that waits on descriptor().
  ended_ = true;
  shutdown(socket_, SHUT_RDWR);
}

bool HoldChannel::read_one(protocol::HoldAnswer* answer, bool& got_answer) {
  got_answer = false;
  if (ended_) return false;
  // Large enough for any message, so that an oversized one shows as such.
  alignas(protocol::Refused) char buffer[64];
  int fd = -1;
  const long got = receive_message(socket_, buffer, sizeof buffer, fd);
  if (fd >= 0) close(fd);  // an enforcer sends no descriptors
  if (got == -1 && errno == EAGAIN) return false;
  if (got <= 0 || fd >= 0) {
    end();
    return false;
  }
  if (is_type(buffer, got, protocol::Type::refused, sizeof(protocol::Refused))) {
    protocol::Refused refused;
    std::memcpy(&refused, buffer, sizeof refused);
    refused.name[sizeof refused.name - 1] = '\0';
    refusals_.push_back(refused);
    return true;
  }
  if (answer != nullptr &&
      is_type(buffer, got, protocol::Type::answer, sizeof(protocol::HoldAnswer))) {
    std::memcpy(answer, buffer, sizeof *answer);
    got_answer = true;
    return true;
  }
  end();  // anything else breaks the protocol: the holds end with it
  return false;
}

bool HoldChannel::hold(int fd, std::uint32_t id, bool report, int deadline_ms,
                       protocol::HoldAnswer& answer) {
  using namespace std::chrono;
  const auto give_up = steady_clock::now() + milliseconds(deadline_ms);
  const auto left = [&] {
    const auto ms = duration_cast<milliseconds>(give_up - steady_clock::now()).count();
    return static_cast<int>(ms < 0 ? 0 : ms);
  };
  protocol::HoldRequest request;
  request.id = id;
  request.flags = report ? protocol::report_refusals : 0;
  while (!ended_ && !send_message(socket_, &request, sizeof request, fd)) {
    if (errno != EAGAIN || !wait_for(socket_, POLLOUT, left())) end();
  }
  while (!ended_) {
    bool got_answer = false;
    if (read_one(&answer, got_answer)) {
      if (!got_answer) continue;
      if (answer.id == id) return true;
      end();  // answers come in order, one per request
    } else if (!ended_ && !wait_for(socket_, POLLIN, left())) {
      end();  // an enforcer that does not answer is as good as gone
    }
  }
  return false;
}

void HoldChannel::release(std::uint32_t id) {
  protocol::Release release;
  release.id = id;
  // The enforcer reads its requests at once; should one still not go out,
  // the hold ends with the channel instead.
  constexpr int release_ms = 250;
  while (!ended_ && !send_message(socket_, &release, sizeof release)) {
    if (errno != EAGAIN || !wait_for(socket_, POLLOUT, release_ms)) end();
  }
}

bool HoldChannel::next_refusal(protocol::Refused& refused) {
  bool got_answer = false;
  while (refusals_.empty() && read_one(nullptr, got_answer)) {
  }
  if (refusals_.empty()) return false;
  refused = refusals_.front();
  refusals_.pop_front();
  return true;
}

std::string describe_answer(const protocol::HoldAnswer& answer) {
  std::string words = protocol::describe(answer.reason);
  if (answer.reason == protocol::Reason::kernel && answer.error != 0)
    words += std::string(": ") + std::strerror(answer.error);
  return words;
}

}  // namespace fileaccess::detail
