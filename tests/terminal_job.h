// A program run as a job on a terminal of its own (a pseudo-terminal), the
// way a shell runs it: in a process group of its own, in the foreground or
// in the background, with all three standard streams on the terminal, under
// a session leader that waits for it. The terminal's job control (Ctrl+C,
// Ctrl+Z, a background read) then reaches it as it reaches any job. The
// test reads what the terminal shows and types into it. POSIX only; every
// wait has a deadline, and a job still running at the end is killed.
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
              bool foreground = true);
  // Kills the job and its session.
  ~TerminalJob();
  TerminalJob(const TerminalJob&) = delete;
  TerminalJob& operator=(const TerminalJob&) = delete;

  // The job's process; -1 when it could not be started.
  pid_t pid() const { return job_; }

  // Types on the terminal's keyboard: "\x1a" is Ctrl+Z, "\x03" Ctrl+C.
  void type(std::string_view keys);

  // Collects what the terminal shows until it holds `text`; false at the deadline.
  bool wait_for_output(std::string_view text,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20));

  // Waits for the job to end, collecting what it shows; returns its exit
  // status, 128+N when signal N ended it, or -1 when the deadline killed it.
  int finish(std::chrono::milliseconds deadline = std::chrono::seconds(20));

  // Everything the terminal has shown so far.
  const std::string& output() const { return shown_; }

 private:
  // Reads what the terminal shows within `timeout_ms`; false once nothing
  // more can come.
  bool collect(int timeout_ms);

  int terminal_ = -1;  // the pseudo-terminal's controlling side
  pid_t session_ = -1;
  pid_t job_ = -1;
  std::string shown_;
};
