// Holds one or more files so that no other application can open them, all
// or none, while a command runs or until told to let go: the viewer's hold
// for scripts and test suites.
//
//   holdfile [options] FILE... [-- COMMAND [ARG...]]
//
// Exit status: the command's; 0 without one; 1 (or -E) when a file is in
// use; 64 for a usage error; 66 when a file is missing, not a regular file
// or unreadable; 69 with --enforce when a hold is not enforced; 71 for any
// other system failure; 126 or 127 when the command cannot be run or is
// not found.
#include <cstdio>
#include <string>
#include <vector>

#include "holdfile/command.h"
#include "holdfile/hold_set.h"
#include "holdfile/options.h"

namespace {

constexpr int usage_error = 64;
constexpr int no_input = 66;
constexpr int unavailable = 69;
constexpr int system_failure = 71;

int exit_status(const holdfile::HoldError& failure, const holdfile::Options& options) {
  switch (failure.kind) {
    case holdfile::Failure::in_use: return options.conflict_exit_code;
    case holdfile::Failure::no_input: return no_input;
    default: return system_failure;
  }
}

// With --enforce, every file must be refused to every other process, or
// the command does not run. Without it, marks that the kernel refused are
// still said, since holdfile would otherwise hold those files advisory in
// silence where it could hold them for real.
bool enforced_enough(const holdfile::HoldSet& holds, const holdfile::Options& options) {
  bool enough = true;
  for (const holdfile::Unenforced& file : holds.unenforced()) {
    if (options.enforce) {
      (void)std::fprintf(stderr, "holdfile: %s: cannot enforce the hold: %s\n", file.file.c_str(),
                         file.why.c_str());
      enough = false;
    } else if (file.refused && !options.quiet) {
      (void)std::fprintf(stderr, "holdfile: %s: the hold is advisory: %s\n", file.file.c_str(),
                         file.why.c_str());
    }
  }
  return enough;
}

// The help and the version go to standard output; a failed write is a failure.
int print(const std::string& text) {
  const bool written = std::fputs(text.c_str(), stdout) >= 0;
  return written && std::fflush(stdout) == 0 ? 0 : system_failure;
}

void notice(const std::vector<std::string>& files, const holdfile::Options& options) {
  if (options.quiet || !options.command.empty() || !holdfile::error_is_terminal()) return;
  std::string names;
  for (const auto& file : files) names += (names.empty() ? "" : ", ") + file;
  (void)std::fprintf(stderr, "holdfile: holding %s; press Enter to let go\n", names.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = holdfile::parse_options({argv, argv + argc});
  const holdfile::Options& options = parsed.options;
  if (!parsed.error.empty()) {
    (void)std::fprintf(stderr, "holdfile: %s\nTry 'holdfile --help' for more information.\n",
                       parsed.error.c_str());
    return usage_error;
  }
  if (options.help) return print(holdfile::usage());
  if (options.version) return print("holdfile " HOLDFILE_VERSION "\n");
  if (options.ready_fd >= 0 && !holdfile::is_writable_descriptor(options.ready_fd)) {
    (void)std::fprintf(stderr, "holdfile: --ready-fd %d: not an open descriptor for writing\n",
                       options.ready_fd);
    return usage_error;
  }

  holdfile::HoldSet holds;
  holdfile::report_refused_opens(options.verbose);
  const holdfile::HoldError failure = holds.take(options.files, options.wait_seconds);
  if (failure.kind != holdfile::Failure::none) {
    (void)std::fprintf(stderr, "holdfile: %s: %s\n", failure.file.c_str(),
                       failure.reason().c_str());
    return exit_status(failure, options);
  }
  if (!enforced_enough(holds, options)) return unavailable;
  if (options.ready_fd >= 0) holdfile::signal_ready(options.ready_fd);

  holdfile::HeldFiles held;
  held.guard = options.guard;
  held.verbose = options.verbose;
  held.quiet = options.quiet;
  held.held = holds.descriptors();
  held.names = holds.names();
  int status = 0;
  if (!options.command.empty()) {
    status = holdfile::run_command(options.command, held);
  } else {
    notice(options.files, options);
    holdfile::wait_for_let_go(held);
  }
  holds.release();
  return status;
}
