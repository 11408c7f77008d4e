/*
 * Hands out a path by which other users can run a program, copying it into a shared temporary
 * folder when its own folder is closed to them. The first call decides whether copies are needed,
 * and that answer holds for the rest of the process. The folder is made at the first copy, and a
 * finished copy is remembered by its source path and reused.
 */
#include "program_copy.h"

#if !defined(_WIN32)

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace {

class CopyFolder {
 public:
  CopyFolder() : owner_(getpid()) {}
  ~CopyFolder() {
    // A forked child that runs exit handlers must not take the copies away
    // from its parent.
    if (path_.empty() || getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  CopyFolder(const CopyFolder&) = delete;
  CopyFolder& operator=(const CopyFolder&) = delete;

  std::string copy(const std::filesystem::path& program) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (path_.empty()) {
      std::string name =
          (std::filesystem::temp_directory_path() / "holdfile-test-programs-XXXXXX").string();
      // mkdtemp() fills in the X's in place and makes the folder for its owner alone (0700), hence
      // the chmod. path_ is set only after both succeed, so a failed call leaves no half-made
      // state.
      if (mkdtemp(name.data()) == nullptr || chmod(name.c_str(), 0755) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot make " + name);
      path_ = name;
    }
    auto& copied = copies_[program];
    // An empty string marks a program not copied yet, also after an earlier attempt threw.
    if (copied.empty()) {
      const auto target = path_ / program.filename();
      std::filesystem::copy_file(program, target,
                                 std::filesystem::copy_options::overwrite_existing);
      std::filesystem::permissions(target, std::filesystem::perms(0755));
      copied = target.string();
    }
    return copied;
  }

 private:
  pid_t owner_;
  std::mutex mutex_;
  std::filesystem::path path_;
  std::map<std::filesystem::path, std::string> copies_;
};

}  // namespace

bool reachable_by_everyone(const std::filesystem::path& dir) {
  for (auto at = std::filesystem::absolute(dir);; at = at.parent_path()) {
    struct stat info {};
    if (stat(at.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
    // The root is its own parent, which ends the climb: /a/b, /a, then /.
    if (at == at.parent_path()) return true;
  }
}

std::string reachable_program(const std::filesystem::path& program) {
  // Without root the tests cannot switch to another user, so the original path will do.
  static const bool reachable = geteuid() != 0 || reachable_by_everyone(program.parent_path());
  if (reachable) return program.string();
  static CopyFolder folder;
  return folder.copy(program);
}

#endif
