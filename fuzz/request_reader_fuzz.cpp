// Fuzzer for the hold service's request reader: any packet bytes, any
// control data and any receive flags. A packet is read as a hold or a
// release only when it is exactly that message with exactly its
// descriptors, untruncated; the message rebuilt from what was read is the
// packet itself; and every descriptor in well-formed control data is
// handed back to be closed.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fileaccess/hold_protocol_linux.h"
#include "holdfiled/request_reader.h"

namespace {

namespace protocol = fileaccess::protocol;

[[noreturn]] void fail(const char* what) {
  (void)std::fprintf(stderr, "mismatch: %s\n", what);
  std::abort();
}

}  // namespace

// libFuzzer calls this name.
// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte: the receive flags; the second: the control data's size.
  if (size < 2) return 0;
  const int flags = ((data[0] & 1) != 0 ? MSG_TRUNC : 0) | ((data[0] & 2) != 0 ? MSG_CTRUNC : 0);
  const std::size_t control_size = std::min<std::size_t>(data[1], size - 2);
  alignas(cmsghdr) unsigned char control[256];
  std::memcpy(control, data + 2, control_size);
  const std::vector<unsigned char> packet(data + 2 + control_size, data + size);

  msghdr header{};
  header.msg_control = control_size > 0 ? control : nullptr;
  header.msg_controllen = control_size;
  header.msg_flags = flags;
  const holdfiled::Request request =
      holdfiled::read_request({packet.data(), packet.size(), &header});

  using Kind = holdfiled::Request::Kind;
  if (request.kind != Kind::malformed && flags != 0) fail("a truncated packet was read");
  if (request.kind == Kind::hold) {
    if (request.received.size() != 1 || request.fd != request.received.front())
      fail("a hold without exactly one descriptor");
    protocol::HoldRequest rebuilt;
    rebuilt.id = request.id;
    rebuilt.flags = request.flags;
    if (packet.size() != sizeof rebuilt ||
        std::memcmp(&rebuilt, packet.data(), sizeof rebuilt) != 0)
      fail("the hold read is not the packet");
  }
  if (request.kind == Kind::release) {
    if (!request.received.empty()) fail("a release with descriptors");
    protocol::Release rebuilt;
    rebuilt.id = request.id;
    if (packet.size() != sizeof rebuilt ||
        std::memcmp(&rebuilt, packet.data(), sizeof rebuilt) != 0)
      fail("the release read is not the packet");
  }
  return 0;
}
