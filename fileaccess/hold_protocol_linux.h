// The messages between a holder and whatever enforces its holds in the
// kernel: its own answering process (hold-answerer, over a socketpair), or
// the hold service holdfiled (over its Unix socket), which takes the mark
// for a user who may not take it alone. Both speak the same few messages,
// so a holder treats them alike.
//
// The transport is a SOCK_SEQPACKET socket: one message is one packet, its
// size exactly that of its struct. A `HoldRequest` carries the descriptor
// to hold as its one SCM_RIGHTS descriptor; nothing else carries any. The
// connection is the hold: when it ends, by either side, every hold taken on
// it ends at once. Who asks is learnt from the kernel (SO_PEERCRED), never
// from a message.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace fileaccess::protocol {

// First field of every message, so that a stray peer or another version is
// told apart from a malformed message.
constexpr std::uint32_t magic = 0x484c4431;  // "HLD1"

enum class Type : std::uint32_t {
  hold = 1,     // holder -> enforcer: HoldRequest, with one descriptor
  release = 2,  // holder -> enforcer: Release
  answer = 3,   // enforcer -> holder: HoldAnswer, one per HoldRequest, in order
  refused = 4,  // enforcer -> holder: Refused, for a hold asked with report_refusals
};

// Why a hold was not taken. `held` (0) means it was.
enum class Reason : std::uint32_t {
  held = 0,
  not_regular = 1,  // the descriptor is not of a regular file
  not_owner = 2,    // the asking user neither owns the file nor is root
  in_use = 3,       // another process has the file open or mapped
  limit = 4,        // this user's holds (or the service's) are at their bound
  kernel = 5,       // the kernel refused the mark; `error` has its errno
  malformed = 6,    // the request itself was wrong (the connection then ends)
};

struct Header {
  std::uint32_t magic = protocol::magic;
  Type type{};
};

// Flags of a HoldRequest.
constexpr std::uint32_t report_refusals = 1;

struct HoldRequest {
  Header header{magic, Type::hold};
  std::uint32_t id = 0;     // the holder's own tag for this file, echoed in answers
  std::uint32_t flags = 0;  // report_refusals, or 0
};

struct Release {
  Header header{magic, Type::release};
  std::uint32_t id = 0;
};

struct HoldAnswer {
  Header header{magic, Type::answer};
  std::uint32_t id = 0;
  Reason reason = Reason::held;
  std::int32_t error = 0;  // with Reason::kernel: the errno of the failed mark
};

struct Refused {
  Header header{magic, Type::refused};
  std::uint32_t id = 0;
  std::int32_t pid = 0;    // the refused opener's process (not thread) id
  std::uint32_t exec = 0;  // 1 for an open for execution
  char name[16] = {};      // the opener's command name, NUL-terminated
};

// Words for a reason, for the holder's messages: "not your file", ...
const char* describe(Reason reason);

// Fills a Refused message's name with the opener's command name, read while
// the kernel still keeps the opener waiting; left empty where it is gone.
void read_opener_name(pid_t pid, char (&name)[16]);

}  // namespace fileaccess::protocol
