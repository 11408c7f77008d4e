// Waiting for another holder of a file to let go, for callers that would
// rather wait than fail. Made before an attempt to take the file, so that a
// release during the attempt is not missed:
//
//   fileaccess::ReleaseWatch watch(path);
//   while (!try_to_take(path)) watch.wait(remaining);
//
// On Linux, inotify reports every close of the file, and wait() returns at
// the first one that is not our own attempt's; because our own closes are
// told apart only by draining them, it also returns at least every quarter
// second. Elsewhere it checks every tenth of a second.
#pragma once

#include <chrono>

namespace fileaccess {

class ReleaseWatch {
 public:
  explicit ReleaseWatch(const char* path);
  ~ReleaseWatch();
  ReleaseWatch(const ReleaseWatch&) = delete;
  ReleaseWatch& operator=(const ReleaseWatch&) = delete;

  // Returns when the file may have been let go, or after `timeout`.
  void wait(std::chrono::milliseconds timeout);

 private:
  int watch_ = -1;  // the inotify descriptor; -1 where there is none
};

}  // namespace fileaccess
