// The kernel-enforced half of the holds on Linux, for a program that waits
// on other things while it holds (holdfile): whom the kernel refused, and
// taking the mark again if its answering process was killed. The viewer
// needs none of this; sopen() and close() alone make and end the hold.
#pragma once

#include <sys/types.h>

#include <vector>

namespace fileaccess {

// One opener that the kernel refused on a held file.
struct RefusedOpen {
  pid_t pid = 0;
  bool exec = false;   // an open for execution
  char name[16] = {};  // its command name (comm), NUL-terminated
};

// Makes the holds taken from now on report every opener that they refuse.
void report_refused_opens(bool on);

// A held descriptor whose hold is enforced, and a descriptor that becomes
// readable when its answering process has news: a refusal, or its end.
struct EnforcedDescriptor {
  int fd;
  int news;
};
std::vector<EnforcedDescriptor> enforced_descriptors();

// Reads the news of the hold on `fd` without waiting: the refusals reported
// so far, and whether the answering process has ended, in which case the
// hold is advisory until renew_enforcement().
struct EnforcementNews {
  std::vector<RefusedOpen> refused;
  bool ended = false;
};
EnforcementNews read_enforcement_news(int fd);

// Takes the mark on `fd` again, with an answering process of its own.
// Returns false where it cannot be taken; the hold stays advisory.
bool renew_enforcement(int fd);

}  // namespace fileaccess
