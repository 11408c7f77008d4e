// The guard's answering: receives the notifications of the filter's
// listener, decides for each call whether it reaches a held file (through
// the resolver), refuses those with EBUSY and lets every other one
// continue. It runs in holdfile's own process holdfile-guard.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "holdfile/guard/resolver_linux.h"

namespace holdfile {

class MessageBacklog;

// A held file as the guard compares it: the name the user gave, for
// messages, and the identity of the held descriptor.
struct GuardedFile {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
};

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
  std::vector<int> descriptors() const;

  // Receives and answers one notification, waiting for it; what is to be
  // said goes to `messages`. Returns false when the listener can no longer
  // be answered (no kernel support for letting calls continue), after a
  // message: the command must not go on. Safe from several threads.
  bool answer(MessageBacklog& messages);

 private:
  int listener_;
  int proc_;  // /proc, the base of every caller's root, cwd and descriptors
  OwnRoot own_root_;
  std::vector<GuardedFile> files_;
  bool verbose_;
  std::atomic<unsigned> said_{0};  // the fail-closed reasons already told
};

// How many threads answer at once: measured on parallel builds, two beat
// one, and more lose to the kernel's own contention on the listener (see
// the README).
constexpr int answering_threads = 2;

// The guard's process: answers the command's calls in `threads` threads
// until nothing is left under the filter or the channel to holdfile ends
// (it lets go, or is gone); its messages go to standard error through a
// backlog that never waits. Returns 0, or 71 after ending `command` where
// its calls can no longer be answered; the process is to end then
// (_exit), as its answering threads are left waiting in the kernel.
int serve(Guard& guard, int channel, pid_t command, int threads = answering_threads);

}  // namespace holdfile
