// Opening a file so that no other application can open it while we hold it,
// and reading it back through the descriptor's text-mode translation.
//
// sopen() returns a descriptor that holds the file until close(). Every
// descriptor read with read_text() has a small record (access kind,
// translation mode, end-of-input mark); close() clears it, so descriptors
// read through read_text() should be closed through close() as well.
// The record table is not synchronised: use it from one thread.
#pragma once

#include <cstddef>

#if defined(_MSC_VER)
#include <basetsd.h>
using ssize_t = SSIZE_T;
#else
#include <sys/types.h>
#endif

namespace fileaccess {

// Access kinds; exactly one of them goes into the flag word.
inline constexpr int open_read_only = 0x0001;
inline constexpr int open_write_only = 0x0002;
inline constexpr int open_read_write = 0x0004;
// Create the file if it is missing; only then is the permission looked at.
inline constexpr int open_create = 0x0100;
// Translation modes. Naming neither selects text mode, the process default.
inline constexpr int open_text = 0x4000;
inline constexpr int open_binary = 0x8000;

// Sharing modes: what other openers are allowed while the descriptor is open.
inline constexpr int share_deny_read_write = 0x10;
inline constexpr int share_deny_none = 0x40;

// Permission of a file that open_create makes.
inline constexpr int permission_read = 0x100;
inline constexpr int permission_write = 0x080;

// Opens an existing regular file (or creates one with open_create) and
// takes the hold that `share` asks for, without waiting. Returns a
// descriptor, or -1 with errno set: EACCES when another holder is in the way
// or the system refuses access, ENOENT when the file is missing, EISDIR or
// EINVAL when the name is not a regular file. Nothing stays open on failure.
int sopen(const char* path, int access, int share, int permission);

// Why an open failed, where errno cannot say: sopen() reports a conflicting
// holder and a refusal by permissions alike, as EACCES.
enum class Refusal { none, in_use, other };

// sopen() that also tells, in `why`, whether a failure came from another
// holder. errno is set exactly as sopen() sets it.
int sopen(const char* path, int access, int share, int permission, Refusal& why);

// Releases the hold, clears the descriptor's record and closes it.
// Returns 0, or -1 with errno set (EBADF for a descriptor already closed).
// Not retried on EINTR: the descriptor is gone either way.
int close(int fd);

// Reads up to `size` bytes. In text mode every carriage return is dropped
// and a 0x1A byte ends the input: the bytes before it are delivered, the
// file position is put back on the 0x1A, and every later read delivers 0.
// Returns the number of bytes delivered, 0 only at end of input, or -1 with
// errno set (EACCES on a write-only descriptor). Retries on EINTR.
ssize_t read_text(int fd, char* buffer, std::size_t size);

// Writes all `size` bytes, retrying on EINTR and after a short write.
// Returns true, or false with errno set. A descriptor in text mode on
// Windows (standard output, standard error) writes each line feed as CR LF.
bool write_all(int fd, const char* data, std::size_t size);

}  // namespace fileaccess
