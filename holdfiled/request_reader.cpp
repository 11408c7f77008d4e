#include "holdfiled/request_reader.h"

#include <cstring>

#include "fileaccess/hold_protocol_linux.h"

namespace holdfiled {
namespace {

namespace protocol = fileaccess::protocol;

// Every SCM_RIGHTS descriptor in the control data; false if anything else
// is there (credentials we did not ask for, or a malformed header).
bool collect_descriptors(const msghdr& header, std::vector<int>& fds) {
  bool only_rights = true;
  const auto* end = static_cast<const unsigned char*>(header.msg_control) + header.msg_controllen;
  for (const cmsghdr* message = CMSG_FIRSTHDR(&header); message != nullptr;
       message = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(message))) {
    // The kernel writes whole headers; anything else is read no further.
    const auto* start = reinterpret_cast<const unsigned char*>(message);
    if (message->cmsg_len < CMSG_LEN(0) ||
        message->cmsg_len > static_cast<std::size_t>(end - start))
      return false;
    if (message->cmsg_level != SOL_SOCKET || message->cmsg_type != SCM_RIGHTS) {
      only_rights = false;
      continue;
    }
    const std::size_t bytes = message->cmsg_len - CMSG_LEN(0);
    const auto* data = CMSG_DATA(message);
    for (std::size_t at = 0; at + sizeof(int) <= bytes; at += sizeof(int)) {
      int fd = -1;
      std::memcpy(&fd, data + at, sizeof fd);
      fds.push_back(fd);
    }
    if (bytes % sizeof(int) != 0) only_rights = false;
  }
  return only_rights;
}

template <typename Message>
bool read_as(const Packet& packet, Message& message) {
  if (packet.size != sizeof message) return false;
  std::memcpy(&message, packet.data, sizeof message);
  return true;
}

}  // namespace

Request read_request(const Packet& packet) {
  Request request;
  if (packet.header == nullptr) return request;
  const msghdr& header = *packet.header;
  const bool rights_only = collect_descriptors(header, request.received);
  // A truncated packet or control buffer is never acted on: part of it, or
  // some descriptor, is lost.
  if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || !rights_only) return request;
  protocol::Header head;
  if (packet.data == nullptr || packet.size < sizeof head) return request;
  std::memcpy(&head, packet.data, sizeof head);
  if (head.magic != protocol::magic) return request;
  if (head.type == protocol::Type::hold) {
    protocol::HoldRequest hold;
    if (!read_as(packet, hold) || request.received.size() != 1) return request;
    if ((hold.flags & ~protocol::report_refusals) != 0) return request;
    request.kind = Request::Kind::hold;
    request.id = hold.id;
    request.flags = hold.flags;
    request.fd = request.received.front();
    if (request.fd < 0) request.kind = Request::Kind::malformed;
  } else if (head.type == protocol::Type::release) {
    protocol::Release release;
    if (!read_as(packet, release) || !request.received.empty()) return request;
    request.kind = Request::Kind::release;
    request.id = release.id;
  }
  return request;
}

}  // namespace holdfiled
