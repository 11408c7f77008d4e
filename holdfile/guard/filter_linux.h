// The guard's seccomp filter: which calls of the command are handed to the
// guard (open, exec, rename, unlink, link, truncate) and for which
// architectures (x86-64 and i386; x32 fails as on a kernel without it), the
// rule that says where each call keeps its names, and the child's report of
// the installed filter to holdfile over a Unix socket.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <vector>

namespace holdfile {

enum class Call { open, exec, rename, unlink, link, truncate };

// The call's name as the guard's messages say it, and its article.
const char* call_name(Call call);
const char* call_article(Call call);

// Whether the call follows a symbolic link in the last component.
enum class Follow {
  always,
  never,
  unless_o_nofollow,   // open flags
  unless_at_nofollow,  // AT_SYMLINK_NOFOLLOW in the flags
  if_at_follow,        // AT_SYMLINK_FOLLOW in the flags
  open_how,            // openat2: from its struct open_how
  by_handle,           // open_by_handle_at: no path at all
};

// Where one intercepted call keeps its names, by argument index.
struct Rule {
  const char* name;
  Call call;
  int dirfd;  // -1: relative to the working directory
  int path;
  int dirfd2;  // the name a rename replaces; path2 -1: none
  int path2;
  Follow follow;
  int flags;         // -1: none
  bool empty_path;   // AT_EMPTY_PATH in the flags names the dirfd itself
  bool pass_o_path;  // the filter itself lets O_PATH opens through
};

// The rule of call `number` of architecture `arch` (seccomp_data's), or
// null for a call that the filter does not hand over.
const Rule* find_rule(uint32_t arch, int number);

// The filter, built with libseccomp in holdfile before the fork, so that
// the child only has to load it.
class GuardFilter {
 public:
  GuardFilter();

  // 0, or the errno of a filter that could not be built (ENOSYS: the kernel
  // or libseccomp has no user notification).
  int error() const { return error_; }

  // In the forked child: sets no_new_privs, loads the filter and returns its
  // listener descriptor, or -1 with the kernel's errno (EBUSY: the process
  // already has a listener, as under another guard).
  int install() const;

 private:
  std::vector<sock_filter> program_;
  int error_ = 0;
};

// The child's report to holdfile before it runs the command, over a Unix
// socket: 0 with the filter's listener attached, or the errno of a filter
// that could not be installed.
bool send_report(int socket, int error, int listener);

// Returns the listener, or -1 with `error` set (0: the child ended first).
int receive_report(int socket, int& error);

}  // namespace holdfile
