#include "fileaccess/hold_protocol_linux.h"

#include <type_traits>

namespace fileaccess::protocol {

// The messages cross a process boundary as raw bytes.
static_assert(std::is_trivially_copyable_v<HoldRequest> && sizeof(HoldRequest) == 16);
static_assert(std::is_trivially_copyable_v<Release> && sizeof(Release) == 12);
static_assert(std::is_trivially_copyable_v<HoldAnswer> && sizeof(HoldAnswer) == 20);
static_assert(std::is_trivially_copyable_v<Refused> && sizeof(Refused) == 36);

const char* describe(Reason reason) {
  switch (reason) {
    case Reason::held: return "held";
    case Reason::not_regular: return "not a regular file";
    case Reason::not_owner: return "not your file";
    case Reason::in_use: return "in use by another process";
    case Reason::limit: return "too many holds";
    case Reason::kernel: return "the kernel refused the mark";
    case Reason::malformed: return "malformed request";
  }
  return "unknown reason";
}

}  // namespace fileaccess::protocol
