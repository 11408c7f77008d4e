// The kernel-enforced half of the hold on Linux: a fanotify permission mark
// on the held file's inode, answered by a thread of its own, so that every
// other process's open of the file fails with EBUSY for as long as the hold
// lasts. Internal to fileaccess; the advisory locks are taken elsewhere.
//
// Only a privileged process (CAP_SYS_ADMIN) can take such a mark, and we
// take it only for a real user who is root or owns the file: a mark blocks
// every other user's opens, root's included.
#pragma once

#include <memory>
#include <thread>

namespace fileaccess::detail {

class EnforcedHold {
 public:
  // Marks the inode behind `fd` and starts answering its opens. Returns null
  // where the kernel, the file system or our privilege does not allow it;
  // the hold then stays advisory, and nothing is reported.
  static std::unique_ptr<EnforcedHold> start(int fd);

  // Stops answering and drops the mark; opens still waiting go through.
  ~EnforcedHold();
  EnforcedHold(const EnforcedHold&) = delete;
  EnforcedHold& operator=(const EnforcedHold&) = delete;

 private:
  EnforcedHold(int group, int stop);
  bool take_own_descriptor_table() const;
  void answer_opens();
  void give_up();

  int group_;                       // the fanotify group; closing it drops the mark; -1 once closed
  int stop_;                        // an eventfd that tells the thread to end
  bool thread_owns_group_ = false;  // the group is open in the thread's table only
  std::thread thread_;
};

}  // namespace fileaccess::detail
