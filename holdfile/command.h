// The process side of holdfile: running the COMMAND while the files are
// held, waiting to be told to let go when there is none, and the readiness
// line for scripts. One file per platform.
#pragma once

#include <string>
#include <vector>

namespace holdfile {

// The held files as holdfile's wait sees them. On Linux the guard refuses
// the command's own opens, execs, renames, unlinks, links and truncates of
// them, and the wait watches the processes that answer the kernel for the
// enforced holds (reporting their refusals with `verbose`, and taking the
// mark again if one is killed). On Windows the system refuses all of these
// already, and the settings do nothing.
struct HeldFiles {
  bool guard = true;               // run the command under the guard
  bool verbose = false;            // one line per refusal on standard error
  bool quiet = false;              // no notice when a lost mark is taken again
  std::vector<int> held;           // the held descriptors
  std::vector<std::string> names;  // their names, for messages
};

// Runs the command with the program's own standard streams and environment,
// passes SIGINT, SIGTERM and SIGHUP sent to holdfile on to it, and waits for
// it. Returns its exit status, 128+N when signal N ended it, or 127 (not
// found) or 126 (cannot be run) after a message on standard error; 71 when
// the guard cannot be installed, before the command runs.
int run_command(const std::vector<std::string>& command, const HeldFiles& files);

// Returns once standard input ends or a line is read from it, or when
// SIGINT, SIGTERM or SIGHUP arrives.
void wait_for_let_go(const HeldFiles& files);

// True when `fd` is an open descriptor that may be written.
bool is_writable_descriptor(int fd);

// Writes the line "ready" to `fd` and closes it.
void signal_ready(int fd);

// True when standard error is a terminal, where a notice is worth printing.
bool error_is_terminal();

// One argument quoted for a Windows command line, so that the C runtime's
// parser (CommandLineToArgvW's rules) gives it back unchanged: spaces, tabs
// and quotes inside quotes, backslashes doubled only before a quote.
std::string quote_windows_argument(const std::string& argument);

}  // namespace holdfile
