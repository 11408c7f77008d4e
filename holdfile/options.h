// The command line of holdfile, read in the getopt_long manner: short options
// may be bundled (-qw2), long ones may be abbreviated and take their value
// after '=' or as the next word, options may come between the FILEs, and
// "--" ends them; whatever follows it is the COMMAND.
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
  bool help = false;
  bool version = false;
};

struct ParseResult {
  Options options;
  std::string error;  // empty when the command line is valid
};

// Reads argv[1..]; argv[0] is the program's name.
ParseResult parse_options(const std::vector<std::string>& args);

// The --help text.
std::string usage();

}  // namespace holdfile
