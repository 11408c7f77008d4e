// The command line of holdfile, read with the C library's getopt_long: short
// options may be bundled (-qw2), long ones abbreviated and given their value
// after '=' or as the next word, options may come between the FILEs, and
// the first "--" that is not an option's value ends them; whatever follows
// it is the COMMAND, untouched.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace holdfile {

struct Options {
  std::vector<std::string> files;
  std::vector<std::string> command;    // empty: hold until told to let go
  std::optional<double> wait_seconds;  // unset: fail at once when in use
  int conflict_exit_code = 1;
  bool quiet = false;
  int ready_fd = -1;     // -1: no readiness line
  bool guard = true;     // --no-guard: the command runs unguarded (Linux)
  bool verbose = false;  // -v: one line on standard error per refused attempt
  bool enforce = false;  // --enforce: fail unless the kernel refuses every other process
  bool help = false;
  bool version = false;
};

struct ParseResult {
  Options options;
  // Empty when the command line is valid; otherwise the reason, in
  // getopt_long's usual words where it refused a word.
  std::string error;
};

// Reads args[1..] (args[0] is the program's name, ignored: messages always
// say "holdfile"). Not thread-safe: getopt_long keeps its state in globals.
ParseResult parse_options(const std::vector<std::string>& args);

// The --help text.
std::string usage();

}  // namespace holdfile
