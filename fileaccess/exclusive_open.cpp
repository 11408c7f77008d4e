#include "fileaccess/exclusive_open.h"

#include <algorithm>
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

  const int fd = detail::open_held(path, request);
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
    delivered = static_cast<std::size_t>(std::remove(buffer, buffer + delivered, '\r') - buffer);
    // A block of nothing but carriage returns is not the end of the input.
    if (delivered > 0 || record.at_end) return static_cast<ssize_t>(delivered);
  }
}

}  // namespace fileaccess
