// The files that holdfile holds, all or none, each with the same exclusive
// hold as the viewer's. Names of one file (hard links, the same name twice)
// are held once.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace holdfile {

enum class Failure { none, in_use, no_input, system };

struct HoldError {
  Failure kind = Failure::none;
  std::string file;
  int error = 0;  // errno, for no_input and system

  // The reason as the user reads it: the system's own words, or "in use by
  // another application".
  std::string reason() const;
};

// A held file whose hold the system does not enforce against every
// process, and why. `refused` where marks that holdfile could take itself
// were refused (the kernel's limits), which it says even unasked.
struct Unenforced {
  std::string file;
  std::string why;
  bool refused = false;
};

class HoldSet {
 public:
  HoldSet() = default;
  ~HoldSet() { release(); }
  HoldSet(const HoldSet&) = delete;
  HoldSet& operator=(const HoldSet&) = delete;

  // Holds every file. A file in use fails at once, or, with `wait_seconds`,
  // once that time has passed; until then the files already held are let go
  // while the one in use is waited for. Nothing stays held on failure.
  HoldError take(const std::vector<std::string>& files, std::optional<double> wait_seconds);

  // Lets go of every file; safe to call twice.
  void release();

  // The held descriptors, and the name of each as given.
  const std::vector<int>& descriptors() const { return fds_; }
  const std::vector<std::string>& names() const { return names_; }

  // The held files that other processes may still open: on Linux, those
  // that neither holdfile's own mark nor the hold service keeps; none on
  // Windows, whose sharing modes refuse everyone.
  std::vector<Unenforced> unenforced() const;

 private:
  HoldError take_all(const std::vector<std::string>& files);

  std::vector<int> fds_;
  std::vector<std::string> names_;
};

// Where the system enforces the holds through a process that answers for
// them (Linux, as root), has the holds taken from now on report every opener
// they refuse. Does nothing elsewhere.
void report_refused_opens(bool on);

// Drops the names that refer to a file named earlier in the list.
std::vector<std::string> distinct_files(const std::vector<std::string>& files);

}  // namespace holdfile
