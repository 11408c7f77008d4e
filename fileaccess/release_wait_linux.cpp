#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "fileaccess/release_wait.h"

namespace fileaccess {
namespace {

constexpr std::chrono::milliseconds safety_net(250);

// Every change that can end a hold: a close, or the file's name or
// permissions changing under it.
constexpr unsigned watched =
    IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

void drain(int fd) {
  alignas(inotify_event) char buffer[4096];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

ReleaseWatch::ReleaseWatch(const char* path) {
  watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_ >= 0 && inotify_add_watch(watch_, path, watched) == -1) {
    ::close(watch_);
    watch_ = -1;
  }
}

ReleaseWatch::~ReleaseWatch() {
  if (watch_ >= 0) ::close(watch_);
}

void ReleaseWatch::wait(std::chrono::milliseconds timeout) {
  const auto pause = std::min(timeout, safety_net);
  if (watch_ < 0) {
    std::this_thread::sleep_for(pause);
    return;
  }
  // What is queued now is our own attempt's open and close. A close of the
  // holder's that came in the same instant goes with them; the pause below
  // is short so that such a release is still seen soon.
  drain(watch_);
  pollfd fd{watch_, POLLIN, 0};
  if (poll(&fd, 1, static_cast<int>(pause.count())) > 0) drain(watch_);
}

}  // namespace fileaccess
