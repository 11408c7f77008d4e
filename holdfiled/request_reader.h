// The service's reading of one packet from a client: what it asks, checked
// for size, type, truncation and the descriptors it carries, before the
// service acts on any of it. Pure: it looks only at the bytes and the
// control data it is given and closes nothing, so that it can be fuzzed;
// the caller closes every received descriptor that it does not keep.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace holdfiled {

// One packet as recvmsg() returned it.
struct Packet {
  const unsigned char* data = nullptr;
  std::size_t size = 0;            // the bytes received (recvmsg's result)
  const msghdr* header = nullptr;  // its control data and flags (msg_flags)
};

struct Request {
  enum class Kind {
    hold,       // hold `fd`, answered under `id`
    release,    // let go of the hold under `id`
    malformed,  // anything else: the connection ends
  };
  Kind kind = Kind::malformed;
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  int fd = -1;  // for a hold: the one descriptor it carried
  // Every descriptor the packet carried, `fd` among them: the caller keeps
  // `fd` for a hold it takes and closes the rest.
  std::vector<int> received;
};

// The most descriptors a packet may carry; recvmsg's control buffer is sized
// for a few more, so that a packet with too many is seen, not truncated.
constexpr std::size_t control_descriptors = 4;
constexpr std::size_t control_size = CMSG_SPACE(sizeof(int) * control_descriptors);

Request read_request(const Packet& packet);

}  // namespace holdfiled
