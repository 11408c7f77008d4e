// A program run as a job on a terminal of its own (a pseudo-terminal), the
// way a shell runs it: in a process group of its own, in the foreground or
// in the background, under a session leader that waits for it. The
// terminal's job control (Ctrl+Z, a background read) then reaches it as it
// reaches any job. POSIX only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

class TerminalJob {
 public:
  TerminalJob(const std::vector<std::string>& argv, const std::filesystem::path& dir,
              bool foreground);
  // Kills the job and its session.
  ~TerminalJob();
  TerminalJob(const TerminalJob&) = delete;
  TerminalJob& operator=(const TerminalJob&) = delete;

  // The job's process; -1 when it could not be started.
  pid_t pid() const { return job_; }

  // Types on the terminal's keyboard: "\x1a" is Ctrl+Z, "\x03" Ctrl+C.
  void type(std::string_view keys);

  // Collects what the terminal shows until it holds `text`; false at the deadline.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds deadline);

  // Everything the terminal has shown so far.
  const std::string& output() const { return shown_; }

 private:
  int terminal_ = -1;  // the pseudo-terminal's controlling side
  pid_t session_ = -1;
  pid_t job_ = -1;
  std::string shown_;
};
