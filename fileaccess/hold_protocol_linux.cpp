/*
 * Fixes the byte layout of the hold messages and turns reason codes and process ids into words.
 * The sizes matter because a receiver compares a packet's length with its struct's size before
 * accepting it.
 */
#include "fileaccess/hold_protocol_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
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

// When the open or the read fails, name stays as the caller passed it, so it must come in empty,
// as in a fresh Refused.
void read_opener_name(pid_t pid, char (&name)[16]) {
  char path[32];
  (void)std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) return;
  // At most 15 bytes are read, so the terminator at name[got] stays inside the 16.
  const ssize_t got = read(fd, name, sizeof name - 1);
  close(fd);
  if (got <= 0) return;
  name[got] = '\0';
  if (char* end = std::strchr(name, '\n')) *end = '\0';
}

}  // namespace fileaccess::protocol
