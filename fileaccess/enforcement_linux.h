// The kernel-enforced half of the holds on Linux, for a program that waits
// on other things while it holds (holdfile, and the viewer at its pause):
// how each hold is enforced, whom the kernel refused, and what to do when
// the enforcer of some holds stops or ends. sopen() and close() alone make
// and end the hold; this is what a holder that watches adds.
//
// One enforcer serves all the holds of a program: its own answering
// process where it may take the marks itself (root, or CAP_SYS_ADMIN on
// the real user's own file), else the hold service, found at
// $HOLDFILE_SOCKET or /run/holdfile/socket. Each enforcer has a descriptor
// that brings news: a refusal, or its end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace fileaccess {

// How the kernel enforces the hold on a held descriptor.
enum class Enforcement {
  none,      // advisory: only the locks hold it
  answerer,  // our own answering process keeps the mark
  service,   // the hold service keeps the mark
};

struct EnforcementState {
  Enforcement how = Enforcement::none;
  // With `none`: why, in words for a message ("no hold service running",
  // "not your file", ...), and whether marks that we could take were
  // refused (the kernel's limits), which a holder should not keep quiet.
  std::string why;
  bool refused = false;
};

// How the hold on `fd` is enforced; `none` for a descriptor that is not held.
EnforcementState enforcement_of(int fd);

// One opener that the kernel refused on a held file.
struct RefusedOpen {
  int fd = -1;  // the held descriptor
  pid_t pid = 0;
  bool exec = false;   // an open for execution
  char name[16] = {};  // its command name (comm), NUL-terminated
};

// Makes the holds taken from now on report every opener that they refuse.
void report_refused_opens(bool on);

// The descriptors that bring news, one per enforcer in use: readable when
// it has reported a refusal, or has ended.
std::vector<int> enforcement_news();

// Reads the news on `news` without waiting: the refusals reported so far,
// and once the enforcer has ended, the held descriptors whose holds were
// enforced by it (advisory until renew_enforcement()).
struct EnforcementNews {
  std::vector<RefusedOpen> refused;
  std::vector<int> lost;
  Enforcement ended = Enforcement::none;  // what ended, with `lost`
};
EnforcementNews read_enforcement_news(int news);

// Takes the mark on `fd` again, from the answering process or the service
// as when it was first held. Returns how it is enforced now.
EnforcementState renew_enforcement(int fd);

// Where the hold service is looked for: $HOLDFILE_SOCKET, else
// /run/holdfile/socket.
std::string hold_service_socket();

// For a holder that takes SIGCHLD: where an answering process has stopped
// (SIGSTOP, a tracer's group stop), it is seen to at once, so that no
// opener waits on it. Returns the held descriptors whose answering process
// was replaced (a traced one, which only its tracer could continue).
std::vector<int> tend_stopped_answerers();

}  // namespace fileaccess
