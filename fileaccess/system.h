// The platform layer under exclusive_open: the few descriptor services that
// differ between systems. Internal to fileaccess.
#pragma once

#include <cstddef>

#include "fileaccess/exclusive_open.h"

namespace fileaccess::detail {

enum class Access { read, write, read_write };

struct OpenRequest {
  Access access = Access::read;
  bool create = false;
  bool create_writable = false;  // with create: the new file may be written
  bool exclusive = false;        // hold the file against every other opener
};

// Opens a regular file and takes the hold that the request asks for, without
// waiting. Returns a descriptor, or -1 with errno set (EACCES for a
// conflicting holder) and `why` telling a holder from every other reason.
// Nothing stays open or held on failure.
int open_held(const char* path, const OpenRequest& request, Refusal& why);

// One read from the system, retried on EINTR.
ssize_t read_some(int fd, char* buffer, std::size_t size);

// One write to the system, retried on EINTR.
ssize_t write_some(int fd, const char* data, std::size_t size);

int close_descriptor(int fd);

// Moves the file position back by `bytes`. Descriptors that cannot seek
// are left where they are.
void seek_back(int fd, std::size_t bytes);

}  // namespace fileaccess::detail
