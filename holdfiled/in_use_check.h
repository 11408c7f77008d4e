// The in-use test for a hold the service is about to grant, run in a child
// process of its own: the lease it takes on the client's open file would
// send its break signal (which the client chooses with F_SETSIG on that
// same open file) to whoever took the lease, and the scan of /proc can wait
// on another process's memory map lock. In a child, neither can stop or end
// the service, and the service's loop never waits: it polls the check and
// kills it at its deadline.
#pragma once

#include <sys/types.h>

namespace holdfiled {

class InUseCheck {
 public:
  enum class Result { running, free, in_use };

  // Starts the test of the file behind `fd`: open or mapped by any process
  // but `client` (-1 for none) and the service itself. The mark is already
  // on the file, so no open can slip in between the test and the hold.
  InUseCheck(int fd, pid_t client);
  ~InUseCheck();
  InUseCheck(const InUseCheck&) = delete;
  InUseCheck& operator=(const InUseCheck&) = delete;

  // Readable when the child has ended; -1 if it could not be started.
  int pidfd() const { return pidfd_; }

  // The outcome once the child has ended, without waiting; a child that
  // could not answer counts the file as in use.
  Result result();

  // Kills the child (at its deadline); the result is then in_use.
  void cancel();

 private:
  int fd_;
  int pidfd_ = -1;
  int answer_ = -1;  // the read end of the child's one-byte answer
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool killed_ = false;  // without a pidfd: signalled once, before anyone could reap it
};

}  // namespace holdfiled
