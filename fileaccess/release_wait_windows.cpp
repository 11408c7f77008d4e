#include <algorithm>
#include <thread>

#include "fileaccess/release_wait.h"

namespace fileaccess {

// Windows reports no closes of a file to a watcher, so the caller checks
// again after a short pause.
ReleaseWatch::ReleaseWatch(const char*) {}

ReleaseWatch::~ReleaseWatch() = default;

void ReleaseWatch::wait(std::chrono::milliseconds timeout) {
  std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(100)));
}

}  // namespace fileaccess
