// The kernel-enforced half of the hold on Linux: a fanotify permission mark
// on the held file's inode, so that every other process's open of the file
// fails with EBUSY for as long as the hold lasts. Internal to fileaccess; the
// advisory locks are taken elsewhere.
//
// The kernel makes each opener wait until the mark's group answers, so the
// answering runs in a small process of its own (the answerer), which the
// holder's job control never reaches: a holder stopped by Ctrl+Z, a
// background read of the terminal or SIGSTOP still has every opener refused
// at once. The answerer dies with the holder, and when it is gone, by
// whatever means, the group closes with it and openers go through.
//
// Only a privileged process (CAP_SYS_ADMIN) can take such a mark, and we
// take it only for a real user who is root or owns the file: a mark blocks
// every other user's opens, root's included.
#pragma once

#include <memory>
#include <utility>

#include "fileaccess/answering_process_linux.h"
#include "fileaccess/enforcement_linux.h"

namespace fileaccess::detail {

class EnforcedHold {
 public:
  // Marks the inode behind `fd` and starts an answerer for it; returns once
  // the answerer holds nothing but the group and its channel to us. Returns
  // null where the kernel, the file system or our privilege does not allow
  // it; the hold then stays advisory, and nothing is reported. With
  // `report`, every refused opener is reported on the channel.
  static std::unique_ptr<EnforcedHold> start(int fd, bool report = false);

  // Readable when the answerer has reported a refusal or has ended; for a
  // caller that waits on other descriptors too.
  int channel() const { return answerer_->channel(); }

  // Reads one report without waiting. Returns false when there is none;
  // sets `ended` once the answerer is gone (the hold is advisory from then).
  bool next_refusal(RefusedOpen& refused, bool& ended);

 private:
  explicit EnforcedHold(std::unique_ptr<AnsweringProcess> answerer)
      : answerer_(std::move(answerer)) {}

  // Letting go of it tells it to end, waits a short while (a stopped one is
  // killed) and reaps it; the mark is gone once the hold is.
  std::unique_ptr<AnsweringProcess> answerer_;
};

}  // namespace fileaccess::detail
