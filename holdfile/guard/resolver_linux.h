// What a name in one of the command's calls reaches, resolved as the calling
// thread would resolve it: from its root, its working directory or its
// directory descriptor, with its own /proc/self, opening nothing but O_PATH
// and reading the caller's memory with process_vm_readv. The guard compares
// what is reached, by device and inode, with the held files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace holdfile {

// Reads `size` bytes of the caller's memory at `address`, one page per
// piece so that a string that ends before an unmapped page is still read.
// Returns the bytes read, or -1 with errno.
ssize_t read_memory(pid_t tid, uint64_t address, void* buffer, std::size_t size);

// The caller's path at `address`. Returns 0, EFAULT or ENAMETOOLONG (the
// call fails by itself), or the errno of a failed read.
int read_path(pid_t tid, uint64_t address, std::string& path);

// A name whose last component is empty, "." or "..": it names a directory
// or nothing, never a held file.
bool names_a_directory(const std::string& path);

// Errors of a walk that the call itself would meet: it reaches no file.
bool call_would_fail(int error);

// What a name reached: a file's identity, or the errno of the walk. `ours`
// marks a failure of the supervisor (the thread's /proc entries closed to
// it) rather than of the call.
struct Reached {
  int error = 0;
  bool ours = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// The identity of `fd` (or of the -errno it carries); closes it, and `also`.
Reached identify(int fd, int also = -1);

// The guard's own root: a caller whose root is the same mount and folder
// has its absolute names resolved from here, without opening its root.
struct OwnRoot {
  int fd = -1;  // O_PATH, or -1 where it could not be identified
  uint64_t mount = 0;
  dev_t device = 0;
  ino_t inode = 0;
};
OwnRoot open_own_root();

// Opens what one calling thread reaches by a name, in that thread's
// context. Results are descriptors or -errno.
class Resolver {
 public:
  // `proc`: an O_PATH descriptor of /proc, the base of every caller's root,
  // working directory and descriptors; `own`: the guard's root, if known.
  Resolver(int proc, pid_t tid, const OwnRoot* own = nullptr) : proc_(proc), tid_(tid), own_(own) {}

  // The thread's cwd, root or descriptor N (`what`: "cwd", "root",
  // "fd/N"), or -errno; a failure here is one of the supervisor's, never
  // the call's.
  int open_base(const std::string& what) const;

  // The directory a relative name starts from: the cwd or descriptor
  // `dirfd` (AT_FDCWD: the cwd); -EBADF where the caller has no such
  // descriptor.
  int open_start(int dirfd) const;

  // The same start, opened for reading where it is a directory, as
  // open_by_handle_at wants its mount descriptor (an O_PATH one will not
  // do): -ENOTDIR for a descriptor that is not a directory.
  int open_mount(int dirfd) const;

  // The process of the calling thread.
  pid_t thread_group() const;

  // What `path` (not empty) reaches from descriptor `dirfd` (or the cwd).
  // `follow`: a final symlink is followed; `in_root`: `dirfd` is the root
  // for this name (openat2's RESOLVE_IN_ROOT).
  Reached resolve(int dirfd, const std::string& path, bool follow, bool in_root) const;

 private:
  bool quick(int dirfd, const std::string& path, bool follow, Reached& reached) const;
  int walk(int root, int base, const std::string& path, bool follow) const;

  int proc_;
  pid_t tid_;
  const OwnRoot* own_;
};

}  // namespace holdfile
