// The kernel-enforced half of the hold on Linux: a fanotify permission mark
// on each held file's inode, so that every other process's open of it fails
// with EBUSY for as long as the hold lasts. Internal to fileaccess; the
// advisory locks are taken elsewhere.
//
// The marks are kept by an enforcer, one for all the files of a holder,
// asked over a HoldChannel: either the holder's own answering process
// (hold-answerer), where the holder may take the marks itself, or the hold
// service, which takes them for a user who may not. The kernel makes each
// opener wait until the mark's group answers, so the answering never runs
// in the holder: a holder stopped by Ctrl+Z, a background read of the
// terminal or SIGSTOP still has every opener refused at once. The answerer
// keeps the one fanotify group, the holder no copy of it, and dies with
// the holder; when it is gone, by whatever means, the marks go with it and
// openers go through. The service's holds end with the connection.
//
// Only a privileged process (CAP_SYS_ADMIN) can take such a mark, and we
// take it only for a real user who is root or owns the file: a mark blocks
// every other user's opens, root's included.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "fileaccess/answering_process_linux.h"
#include "fileaccess/hold_channel_linux.h"

namespace fileaccess::detail {

class Enforcer {
 public:
  enum class Kind { answerer, service };

  // How long a holder waits for the answer to a request.
  static constexpr int answer_ms = 5000;

  // Why no enforcer could be had, in words for the holder's messages, and
  // whether it was a refusal of marks that we could otherwise take (the
  // kernel's limits) rather than a lack of privilege or of a service.
  struct Failure {
    std::string why;
    bool refused = false;
  };

  // Starts an answering process with a fanotify group of its own. Null
  // where we may not take marks (no CAP_SYS_ADMIN: `failure.refused` is
  // false) or the kernel refuses the group.
  static std::unique_ptr<Enforcer> start_answerer(Failure& failure);

  // Connects to the hold service at `path`. Null where none answers there,
  // or where the socket's owner is not root.
  static std::unique_ptr<Enforcer> connect_service(const std::string& path, Failure& failure);

  Kind kind() const { return kind_; }
  HoldChannel& channel() { return *channel_; }
  // The answering process, for a holder that watches it; null for the service.
  AnsweringProcess* answerer() const { return answerer_.get(); }

 private:
  Enforcer(Kind kind, std::unique_ptr<AnsweringProcess> answerer,
           std::unique_ptr<HoldChannel> channel)
      : kind_(kind), answerer_(std::move(answerer)), channel_(std::move(channel)) {}

  Kind kind_;
  // The answerer's end of the channel is the process's own; the channel is
  // ended first, so that the process sees the end before it is waited for.
  std::unique_ptr<AnsweringProcess> answerer_;
  std::unique_ptr<HoldChannel> channel_;
};

// Whether the real user may have the file behind `fd` enforced: root, or
// its owner.
bool may_enforce(int fd);

// For tests: with `off`, answerers started from now on deny as on a kernel
// without FAN_DENY_ERRNO (before 6.14), where the opener sees EPERM, not
// EBUSY.
void deny_without_errno_for_testing(bool off);

}  // namespace fileaccess::detail
