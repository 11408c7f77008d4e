#include "fileaccess/exclusive_open.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "fileaccess/system.h"

namespace fileaccess {
namespace {

using detail::Access;

constexpr char end_of_text = 0x1A;

// What the runtime remembers of a descriptor. A descriptor that sopen did
// not open gets the process defaults: text mode, access left to the system.
struct Record {
  Access access = Access::read_write;
  bool text = true;
  bool at_end = false;  // a 0x1A was met: every later text read delivers 0
};

std::vector<Record>& records() {
  static std::vector<Record> table;
  return table;
}

Record& record_for(int fd) {
  auto& table = records();
  const auto index = static_cast<std::size_t>(fd);
  if (index >= table.size()) table.resize(index + 1);
  return table[index];
}

// Removes every carriage return in place and returns the new length. The
// runs between them move with memmove, not a byte at a time.
std::size_t drop_carriage_returns(char* buffer, std::size_t size) {
  const char* const end = buffer + size;
  auto* out = static_cast<char*>(std::memchr(buffer, '\r', size));
  if (out == nullptr) return size;
  for (const char* in = out + 1; in < end;) {
    const auto* next =
        static_cast<const char*>(std::memchr(in, '\r', static_cast<std::size_t>(end - in)));
    if (next == nullptr) next = end;
    const auto run = static_cast<std::size_t>(next - in);
    std::memmove(out, in, run);
    out += run;
    in = next + 1;
  }
  return static_cast<std::size_t>(out - buffer);
}

bool parse_access(int flags, Access& access) {
  switch (flags & (open_read_only | open_write_only | open_read_write)) {
    case open_read_only: access = Access::read; return true;
    case open_write_only: access = Access::write; return true;
    case open_read_write: access = Access::read_write; return true;
    default: return false;
  }
}

}  // namespace

int sopen(const char* path, int access, int share, int permission) {
  Refusal ignored = Refusal::none;
  return sopen(path, access, share, permission, ignored);
}

int sopen(const char* path, int access, int share, int permission, Refusal& why) {
  why = Refusal::other;
  detail::OpenRequest request;
  const bool both_modes = (access & open_text) != 0 && (access & open_binary) != 0;
  if (!parse_access(access, request.access) || both_modes ||
      (share != share_deny_read_write && share != share_deny_none)) {
    errno = EINVAL;
    return -1;
  }
  request.create = (access & open_create) != 0;
  request.create_writable = request.create && (permission & permission_write) != 0;
  request.exclusive = share == share_deny_read_write;

  const int fd = detail::open_held(path, request, why);
  if (fd < 0) return -1;
  record_for(fd) = Record{request.access, (access & open_binary) == 0, false};
  return fd;
}

int close(int fd) {
  auto& table = records();
  if (fd >= 0 && static_cast<std::size_t>(fd) < table.size())
    table[static_cast<std::size_t>(fd)] = Record{};
  return detail::close_descriptor(fd);
}

ssize_t read_text(int fd, char* buffer, std::size_t size) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  Record& record = record_for(fd);
  if (record.access == Access::write) {
    errno = EACCES;
    return -1;
  }
  if (!record.text) return detail::read_some(fd, buffer, size);
  if (record.at_end || size == 0) return 0;

  for (;;) {
    const ssize_t got = detail::read_some(fd, buffer, size);
    if (got <= 0) return got;
    auto delivered = static_cast<std::size_t>(got);
    if (const void* stop = std::memchr(buffer, end_of_text, delivered)) {
      const auto kept = static_cast<std::size_t>(static_cast<const char*>(stop) - buffer);
      record.at_end = true;
      detail::seek_back(fd, delivered - kept);
      delivered = kept;
    }
    delivered = drop_carriage_returns(buffer, delivered);
    // A block of nothing but carriage returns is not the end of the input.
    if (delivered > 0 || record.at_end) return static_cast<ssize_t>(delivered);
  }
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = detail::write_some(fd, data, size);
    if (written < 0) return false;
    if (written == 0) {  // no progress and no error: do not spin on it
      errno = EIO;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace fileaccess
