// The guard around holdfile's COMMAND on Linux. A seccomp filter, loaded in
// the command's process just before execve, hands every call that could
// open, execute, rename, unlink, link or truncate a file to holdfile, which
// resolves the path as the calling thread would and refuses with EBUSY the
// calls that reach a held file, by device and inode; all others continue.
// It is a tool for testing cooperating programs, not a security boundary.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace holdfile {

// A held file as the guard compares it: the name the user gave, for
// messages, and the identity of the held descriptor.
struct GuardedFile {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
};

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

// The supervisor's half: answers the notifications of one listener.
class Guard {
 public:
  // Takes ownership of `listener`.
  Guard(int listener, std::vector<GuardedFile> files, bool verbose);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // The descriptor to poll for reading.
  int descriptor() const { return listener_; }

  // Every descriptor that answering needs, for a process that keeps only those.
  std::vector<int> descriptors() const { return {listener_, proc_}; }

  // Receives and answers one notification. Returns false when the listener
  // can no longer be answered (no kernel support for letting calls
  // continue), after a message: the command must not go on.
  bool answer();

 private:
  int listener_;
  int proc_;  // /proc, the base of every caller's root, cwd and descriptors
  std::vector<GuardedFile> files_;
  bool verbose_;
  unsigned said_ = 0;  // the fail-closed reasons already told
};

}  // namespace holdfile
