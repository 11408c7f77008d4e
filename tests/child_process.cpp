/*
 * Drives a child through the platform calls in namespace child and gathers output and exit status
 * in one result_, which successive waits add to. Input goes out first; finish then drains both
 * streams and reaps, and the destructor makes sure the child has ended before its handles are
 * released.
 */
#include "child_process.h"

#include "child_process_platform.h"

Process::Process(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                 Input input, const std::filesystem::path& stdout_file, bool stdout_writable)
    : child_(child::spawn(argv, dir, input, stdout_file, stdout_writable)) {}

Process::~Process() {
  if (!child::reap(*child_, false, result_)) {
    child::terminate(*child_);
    child::reap(*child_, true, result_);
  }
  child::release(*child_);
}

void Process::send(std::string_view text) { child::send(*child_, text); }

void Process::close_input() { child::close_input(*child_); }

void Process::terminate() { child::terminate(*child_); }

bool Process::wait_for_output(std::string_view text, std::chrono::milliseconds deadline) {
  return wait_for(&Result::out, text, deadline);
}

bool Process::wait_for_error(std::string_view text, std::chrono::milliseconds deadline) {
  return wait_for(&Result::err, text, deadline);
}

bool Process::wait_for(const std::string Result::*stream, std::string_view text,
                       std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // A reference into result_, so text that collect appends in the loop is seen here, and text
  // gathered by earlier waits counts too.
  const std::string& seen = result_.*stream;
  while (seen.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until || !child::collect(*child_, 20ms, result_)) {
      return seen.find(text) != std::string::npos;
    }
  }
  return true;
}

bool Process::running() { return !child::reap(*child_, false, result_); }

Process::Result Process::finish(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (child::collect(*child_, 20ms, result_)) {
    if (std::chrono::steady_clock::now() >= until) {
      child::terminate(*child_);
      break;
    }
  }
  // Reaped after the output is drained, because a child blocked on a full pipe would not end.
  child::reap(*child_, true, result_);
  return result_;
}

Process::Result run(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                    std::string_view input) {
  Process process(argv, dir);
  process.send(input);
  // Gives the child end of file; one that reads its input to the end would otherwise run until the
  // deadline in finish.
  process.close_input();
  return process.finish();
}
