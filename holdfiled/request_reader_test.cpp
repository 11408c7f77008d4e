// The request reader on packets made by hand: which ones are a hold or a
// release, and that every other one is malformed, with every descriptor it
// carried handed back to be closed.
#include "holdfiled/request_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fileaccess/hold_protocol_linux.h"

namespace holdfiled {
namespace {

namespace protocol = fileaccess::protocol;

// The object's own bytes, as a client would send them; this suits only trivially copyable
// messages.
template <typename T>
std::vector<unsigned char> bytes_of(const T& message) {
  const auto* start = reinterpret_cast<const unsigned char*>(&message);
  return {start, start + sizeof message};
}

// Builds what recvmsg() would have filled in. The descriptors are mere numbers and need not be
// open, as the reader neither uses nor closes them. With none, the control pointer stays null and
// the reader finds no header.
Request read(const std::vector<unsigned char>& data, const std::vector<int>& fds, int flags = 0) {
  std::vector<unsigned char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  msghdr header{};
  if (!fds.empty()) {
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    cmsghdr* message = CMSG_FIRSTHDR(&header);
    message->cmsg_level = SOL_SOCKET;
    message->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the padding that CMSG_SPACE counts. On a 64-bit system one descriptor
    // gives 20, and the reader takes off the 16 of the header and finds 4 bytes, one int.
    message->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(message), fds.data(), sizeof(int) * fds.size());
  }
  header.msg_flags = flags;
  return read_request({data.data(), data.size(), &header});
}

// Each malformed case spoils one thing in a good packet or sends another kind, so a check dropped
// from the reader shows under its own name.
TEST(RequestReader, ReadsHoldsAndReleasesAndNothingElse) {
  protocol::HoldRequest hold;
  hold.id = 7;
  hold.flags = protocol::report_refusals;
  protocol::Release release;
  release.id = 7;
  // The flags stay 0 for this one, so only the exact size comparison can reject it.
  auto longer = bytes_of(hold);
  longer.push_back(0);
  auto shorter = bytes_of(hold);
  shorter.pop_back();
  protocol::HoldRequest bad_magic = hold;
  // One flipped bit is enough to differ from the magic, while size, type and descriptor stay
  // right.
  bad_magic.header.magic ^= 1U;
  protocol::HoldRequest bad_flags = hold;
  bad_flags.flags = 2;
  // A message the service sends, never takes: its type is neither hold nor release, so the request
  // keeps its initial malformed kind.
  protocol::Refused refused;
  using Kind = Request::Kind;
  struct Case {
    const char* name;
    std::vector<unsigned char> data;
    std::vector<int> fds;
    int flags;
    Kind kind;
  };
  const Case cases[] = {
      {"hold", bytes_of(hold), {5}, 0, Kind::hold},
      {"release", bytes_of(release), {}, 0, Kind::release},
      {"hold, no descriptor", bytes_of(hold), {}, 0, Kind::malformed},
      {"hold, two descriptors", bytes_of(hold), {5, 6}, 0, Kind::malformed},
      {"release with a descriptor", bytes_of(release), {5}, 0, Kind::malformed},
      {"one byte more", longer, {5}, 0, Kind::malformed},
      {"one byte less", shorter, {5}, 0, Kind::malformed},
      {"truncated data", bytes_of(hold), {5}, MSG_TRUNC, Kind::malformed},
      {"truncated control", bytes_of(hold), {5}, MSG_CTRUNC, Kind::malformed},
      {"wrong magic", bytes_of(bad_magic), {5}, 0, Kind::malformed},
      {"unknown flag", bytes_of(bad_flags), {5}, 0, Kind::malformed},
      {"a report sent back", bytes_of(refused), {}, 0, Kind::malformed},
      {"empty", {}, {}, 0, Kind::malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Request request = read(c.data, c.fds, c.flags);
    EXPECT_EQ(request.kind, c.kind);
    // Checked for malformed packets too: the descriptors are collected before any check can
    // return, and the caller closes them by this list, so a missing one would leak.
    EXPECT_EQ(request.received, c.fds);
    if (c.kind == Kind::hold) {
      EXPECT_EQ(request.id, 7U);
      EXPECT_EQ(request.flags, protocol::report_refusals);
      EXPECT_EQ(request.fd, 5);
    }
    if (c.kind == Kind::release) {
      EXPECT_EQ(request.id, 7U);
    }
  }
}

// The reader notes a control message that is not SCM_RIGHTS and returns before it looks at the
// data, so the zeroed credentials are never read.
TEST(RequestReader, ControlDataOtherThanDescriptorsIsMalformed) {
  protocol::HoldRequest hold;
  const auto data = bytes_of(hold);
  std::vector<unsigned char> control(CMSG_SPACE(sizeof(ucred)));
  msghdr header{};
  header.msg_control = control.data();
  header.msg_controllen = control.size();
  cmsghdr* message = CMSG_FIRSTHDR(&header);
  message->cmsg_level = SOL_SOCKET;
  message->cmsg_type = SCM_CREDENTIALS;
  message->cmsg_len = CMSG_LEN(sizeof(ucred));
  EXPECT_EQ(read_request({data.data(), data.size(), &header}).kind, Request::Kind::malformed);
}

}  // namespace
}  // namespace holdfiled
