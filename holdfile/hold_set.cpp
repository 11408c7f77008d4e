#include "holdfile/hold_set.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "fileaccess/exclusive_open.h"
#if defined(__linux__)
#include "fileaccess/enforcement_linux.h"
#endif
#include "fileaccess/release_wait.h"

namespace holdfile {
namespace {

Failure classify(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case EINVAL:  // a FIFO, socket or device: not a regular file
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENAMETOOLONG: return Failure::no_input;
    default: return Failure::system;
  }
}

}  // namespace

std::string HoldError::reason() const {
  if (kind == Failure::in_use) return "in use by another application";
  if (error == EINVAL) return "not a regular file";
  return std::strerror(error);
}

std::vector<std::string> distinct_files(const std::vector<std::string>& files) {
  std::vector<std::string> distinct;
#if defined(_WIN32)
  for (const std::string& file : files) {
    bool seen = false;
    for (const std::string& earlier : distinct) {
      std::error_code error;  // a name that cannot be looked at is its own file
      if (earlier == file || std::filesystem::equivalent(earlier, file, error)) {
        seen = true;
        break;
      }
    }
    if (!seen) distinct.push_back(file);
  }
#else
  // Each name is looked at once, so that many files cost no more than
  // their count: a file is its device and inode.
  std::set<std::pair<dev_t, ino_t> > seen;
  std::set<std::string> unseen;  // a name that cannot be looked at is its own file
  for (const std::string& file : files) {
    struct stat status {};
    const bool first = stat(file.c_str(), &status) == 0
                           ? seen.insert({status.st_dev, status.st_ino}).second
                           : unseen.insert(file).second;
    if (first) distinct.push_back(file);
  }
#endif
  return distinct;
}

HoldError HoldSet::take_all(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    fileaccess::Refusal why = fileaccess::Refusal::none;
    const int fd =
        fileaccess::sopen(file.c_str(), fileaccess::open_read_only,
                          fileaccess::share_deny_read_write, fileaccess::permission_read, why);
    if (fd < 0) {
      HoldError failure;
      failure.file = file;
      failure.error = errno;
      failure.kind = why == fileaccess::Refusal::in_use ? Failure::in_use : classify(errno);
      release();
      return failure;
    }
    fds_.push_back(fd);
    names_.push_back(file);
  }
  return {};
}

HoldError HoldSet::take(const std::vector<std::string>& files, std::optional<double> wait_seconds) {
  using namespace std::chrono;
  const std::vector<std::string> distinct = distinct_files(files);
  if (!wait_seconds) return take_all(distinct);

  const auto deadline =
      steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(*wait_seconds));
  // The watch on the file in use is made before the next attempt, so that
  // its release while we try is not missed.
  std::string waiting_for = distinct.front();
  for (;;) {
    fileaccess::ReleaseWatch watch(waiting_for.c_str());
    HoldError failure = take_all(distinct);
    if (failure.kind != Failure::in_use) return failure;
    const auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return failure;
    if (failure.file != waiting_for) {
      waiting_for = failure.file;  // watch that one from the next attempt on
      continue;
    }
    watch.wait(duration_cast<milliseconds>(left) + milliseconds(1));
  }
}

void report_refused_opens(bool on) {
#if defined(__linux__)
  fileaccess::report_refused_opens(on);
#else
  (void)on;
#endif
}

std::vector<Unenforced> HoldSet::unenforced() const {
  std::vector<Unenforced> open_to_others;
#if defined(__linux__)
  for (std::size_t i = 0; i < fds_.size(); ++i) {
    const fileaccess::EnforcementState state = fileaccess::enforcement_of(fds_[i]);
    if (state.how == fileaccess::Enforcement::none)
      open_to_others.push_back({names_[i], state.why, state.refused});
  }
#endif
  return open_to_others;
}

void HoldSet::release() {
  for (const int fd : fds_) fileaccess::close(fd);
  fds_.clear();
  names_.clear();
}

}  // namespace holdfile
