// Runs a program as a child process with its standard streams in our hands,
// for tests that treat the program as a black box. Every wait has a deadline,
// and a child still running when its Process goes away is killed.
#pragma once

#if !defined(_WIN32)
#include <sys/types.h>
#endif

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace std::chrono_literals;

class Process {
 public:
  enum class Input { pipe, closed };

  struct Result {
    std::string out;
    std::string err;
    int exit_code = -1;  // -1 when ended by a signal or still running
    int signal = 0;      // the signal that ended it (POSIX)
  };

  // With `stdout_file`, standard output is that file instead of a pipe,
  // opened for writing or, to make every write fail, read-only.
  Process(const std::vector<std::string>& argv, const std::filesystem::path& dir,
          Input input = Input::pipe, const std::filesystem::path& stdout_file = {},
          bool stdout_writable = false);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void send(std::string_view text);
  void close_input();
  // Ends the child at once, as a kill from outside does.
  void terminate();
#if !defined(_WIN32)
  void kill(int signal);
  pid_t pid() const;
#endif

  // Collects output until standard output holds `text`; false at the deadline
  // or once the child has closed it.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds deadline = 20s);
  // The same for standard error.
  bool wait_for_error(std::string_view text, std::chrono::milliseconds deadline = 20s);
  // True while the child has not ended (checked without waiting).
  bool running();
  // Collects all output and waits for the end; kills the child at the deadline.
  Result finish(std::chrono::milliseconds deadline = 20s);

  // The platform's half: the child's handles and the calls on them.
  struct Child;
  struct ChildDeleter {
    void operator()(Child* child) const;
  };
  using ChildPtr = std::unique_ptr<Child, ChildDeleter>;

 private:
  bool wait_for(const std::string Result::*stream, std::string_view text,
                std::chrono::milliseconds deadline);

  ChildPtr child_;
  Result result_;
};

// Runs the program to its end with `input` on standard input.
Process::Result run(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                    std::string_view input = "");
