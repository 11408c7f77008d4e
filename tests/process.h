// Runs a program as a child process with its standard streams in our hands,
// for tests that treat the program as a black box. Every wait has a deadline,
// and a child still running when its Process goes away is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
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
    int signal = 0;
  };

  // `stdout_file` sends standard output to that file instead of a pipe.
  Process(const std::vector<std::string>& argv, const std::filesystem::path& dir,
          Input input = Input::pipe, const char* stdout_file = nullptr);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void send(std::string_view text);
  void close_input();
  void kill(int signal);

  // Collects output until standard output holds `text`; false at the deadline.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds deadline = 10s);
  // True while the child has not ended (checked without waiting).
  bool running();
  // Collects all output and waits for the end; kills the child at the deadline.
  Result finish(std::chrono::milliseconds deadline = 10s);

 private:
  // Reads what is available within `timeout`; false once both streams are closed.
  bool collect(std::chrono::milliseconds timeout);
  bool reap(bool wait);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool ended_ = false;
  Result result_;
};

// Runs the program to its end with `input` on standard input.
Process::Result run(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                    std::string_view input = "");
