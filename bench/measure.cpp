// Runs commands side by side for the benchmark: each command once per round,
// in turn, for a number of rounds, with standard input from /dev/null and
// standard output to /dev/null or to a pipe that this program drains itself.
// Prints, per command, the median wall time and the median CPU time (user +
// system, from wait4) as ratios to the first command's, and the peak memory.
//
//   measure ROUNDS null|pipe 'command one' 'command two' ...
//
// Each command is split at its spaces and run directly, in the current
// directory, with standard error to /dev/null. A command must exit 0, unless
// it is written with a leading '!', for tools whose status is an answer
// (fuser -s exits 1 when nobody has the file open).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Sample {
  double wall = 0;
  double cpu = 0;
  long peak_kib = 0;
};

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Splits a command at its spaces; the commands here need no quoting.
std::vector<std::string> words(const char* command) {
  std::vector<std::string> result;
  std::string word;
  for (const char* c = command;; ++c) {
    if (*c == ' ' || *c == '\0') {
      if (!word.empty()) result.push_back(word);
      word.clear();
      if (*c == '\0') return result;
    } else {
      word += *c;
    }
  }
}

Sample run_once(const char* command, bool to_pipe) {
  const bool any_status = command[0] == '!';
  std::vector<std::string> argv_words = words(any_status ? command + 1 : command);
  std::vector<char*> args;
  args.reserve(argv_words.size() + 1);
  for (auto& word : argv_words) args.push_back(word.data());
  args.push_back(nullptr);
  int drain[2] = {-1, -1};
  if (to_pipe && pipe(drain) != 0) std::exit(2);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == -1) std::exit(2);
  if (child == 0) {
    const int null_in = open("/dev/null", O_RDONLY);
    const int null_out = open("/dev/null", O_WRONLY);
    const int out = to_pipe ? drain[1] : null_out;
    dup2(null_in, 0);
    dup2(out, 1);
    dup2(null_out, 2);
    if (to_pipe) {
      close(drain[0]);
      close(drain[1]);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  if (to_pipe) {
    close(drain[1]);
    static char sink[1 << 16];
    while (read(drain[0], sink, sizeof sink) > 0) {
    }
    close(drain[0]);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && !any_status)) {
    (void)std::fprintf(stderr, "measure: '%s' failed\n", command);
    std::exit(1);
  }
  return {std::chrono::duration<double>(end - start).count(),
          seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    (void)std::fprintf(stderr, "usage: measure ROUNDS null|pipe COMMAND...\n");
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  const bool to_pipe = std::strcmp(argv[2], "pipe") == 0;
  const int commands = argc - 3;
  std::vector<std::vector<Sample>> samples(static_cast<std::size_t>(commands));
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < commands; ++i) {
      samples[static_cast<std::size_t>(i)].push_back(run_once(argv[3 + i], to_pipe));
    }
  }
  double base_wall = 0;
  double base_cpu = 0;
  for (int i = 0; i < commands; ++i) {
    std::vector<double> wall;
    std::vector<double> cpu;
    long peak = 0;
    for (const Sample& s : samples[static_cast<std::size_t>(i)]) {
      wall.push_back(s.wall);
      cpu.push_back(s.cpu);
      peak = std::max(peak, s.peak_kib);
    }
    if (i == 0) {
      base_wall = median(wall);
      base_cpu = median(cpu);
    }
    // One line per command: wall ratio, CPU ratio, peak KiB.
    std::printf("%.3f %.3f %ld\n", median(wall) / base_wall, median(cpu) / base_cpu, peak);
  }
  return 0;
}
