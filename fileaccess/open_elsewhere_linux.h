// Whether the file behind a descriptor that we hold is open or mapped
// anywhere else: what makes Windows refuse an open with share mode 0.
// Descriptors opened with O_PATH do not count, as on Windows an open that
// asks for no data access is never refused. Internal to fileaccess.
#pragma once

#include <sys/types.h>

#include <vector>

namespace fileaccess::detail {

enum class Elsewhere { no, yes, unknown };

// The complete, constant-time test: the kernel grants a write lease only
// when no other open file refers to the inode, in any process or namespace.
// The lease is dropped at once. `unknown` where we may not take a lease
// (we neither own the file nor have CAP_LEASE, or the file system has none).
Elsewhere lease_test(int fd);

// The fallback: every descriptor and mapping that /proc shows us, except
// `fd` itself. Processes that we may not look at are not seen, nor those in
// `excluded` (the hold service leaves out the asking client's own process
// and itself).
bool found_in_proc(int fd, const std::vector<pid_t>& excluded = {});

// The lease test where it can answer, the scan of /proc otherwise.
bool open_elsewhere(int fd);

}  // namespace fileaccess::detail
