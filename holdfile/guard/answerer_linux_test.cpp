// The guard's answering: a forked child under the filter makes its calls,
// and a second child answers them, as holdfile-guard does.
#include "holdfile/guard/answerer_linux.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "holdfile/guard/filter_linux.h"
#include "temp_dir.h"

namespace holdfile {
namespace {

struct Call {
  const char* what;
  std::function<long()> make;  // in the child: the call's result
  int error;                   // 0: works
};

struct Answers {
  std::vector<int> errors;  // each call's errno (0: it worked), in order
  std::string said;         // the guard's standard error (-v)
  pid_t caller = 0;
};

std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

// Runs `calls` in a child under the guard, holding `held`, and answers them
// in a second child, as holdfile-guard does, with -v.
Answers under_guard(const std::string& held, const std::vector<Call>& calls) {
  Answers answers;
  const GuardFilter filter;
  struct stat status {};
  if (filter.error() != 0 || stat(held.c_str(), &status) != 0) return answers;
  int sockets[2];
  int results[2];
  int said[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) return answers;
  if (pipe2(results, O_CLOEXEC) != 0 || pipe2(said, O_CLOEXEC) != 0) return answers;
  const pid_t child = fork();
  if (child == 0) {
    const int listener = filter.install();
    send_report(sockets[1], listener < 0 ? errno : 0, listener);
    if (listener < 0) _exit(1);
    close(listener);
    for (const Call& call : calls) {
      errno = 0;
      const long result = call.make();
      const int error = result < 0 ? errno : 0;
      if (write(results[1], &error, sizeof error) != sizeof error) _exit(1);
    }
    _exit(0);
  }
  answers.caller = child;
  close(sockets[1]);
  close(results[1]);
  int error = 0;
  const int listener = receive_report(sockets[0], error);
  close(sockets[0]);
  if (listener < 0) return answers;
  int channel[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) return answers;
  const pid_t answering = fork();
  if (answering == 0) {
    Guard guard(listener, {{"held", status.st_dev, status.st_ino}}, true);
    if (dup2(said[1], 2) != 2) _exit(1);
    _exit(serve(guard, channel[1], child));
  }
  close(listener);
  close(said[1]);
  int got = 0;
  while (read(results[0], &got, sizeof got) == sizeof got) answers.errors.push_back(got);
  waitpid(child, nullptr, 0);
  answers.said = drain(said[0]);  // ends once nothing is left to guard
  waitpid(answering, nullptr, 0);
  close(results[0]);
  close(said[0]);
  close(channel[0]);
  close(channel[1]);
  return answers;
}

long open_how_call(const char* path, uint64_t flags, uint64_t resolve) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = resolve;
  return syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
}

TEST(GuardAnswerTest, HeldFilesAreRefusedAndEveryOtherCallGetsItsOwnAnswer) {
  const TempDir dir;
  dir.write("held", "h\n");
  dir.write("other", "o\n");
  ASSERT_EQ(symlink("held", dir.file("sym").c_str()), 0);
  const std::string held = dir.file("held");
  const std::string other = dir.file("other");
  const std::string sym = dir.file("sym");
  const std::string too_long = dir.file(std::string(300, 'n'));
  const std::vector<Call> calls = {
      {"open held", [&] { return long{open(held.c_str(), O_RDONLY | O_CLOEXEC)}; }, EBUSY},
      {"open other", [&] { return long{open(other.c_str(), O_RDONLY | O_CLOEXEC)}; }, 0},
      {"open sym", [&] { return long{open(sym.c_str(), O_RDONLY | O_CLOEXEC)}; }, EBUSY},
      {"unlink held", [&] { return long{unlink(held.c_str())}; }, EBUSY},
      {"rename other over held", [&] { return long{rename(other.c_str(), held.c_str())}; }, EBUSY},
      {"truncate held", [&] { return long{truncate(held.c_str(), 0)}; }, EBUSY},
      {"openat2 held", [&] { return open_how_call(held.c_str(), O_RDONLY, 0); }, EBUSY},
      {"openat2 O_PATH held", [&] { return open_how_call(held.c_str(), O_PATH, 0); }, 0},
      {"openat2 O_NOFOLLOW sym", [&] { return open_how_call(sym.c_str(), O_NOFOLLOW, 0); }, ELOOP},
      {"openat2 RESOLVE_NO_SYMLINKS sym",
       [&] { return open_how_call(sym.c_str(), O_RDONLY, RESOLVE_NO_SYMLINKS); }, ELOOP},
      {"openat 999", [&] { return long{openat(999, "held", O_RDONLY | O_CLOEXEC)}; }, EBADF},
      {"a 300-character name", [&] { return long{open(too_long.c_str(), O_RDONLY | O_CLOEXEC)}; },
       ENAMETOOLONG},
      {"open held from a thread",
       [&] {
         long result = 0;
         int error = 0;
         std::thread([&] {
           result = open(held.c_str(), O_RDONLY | O_CLOEXEC);
           error = errno;
         }).join();
         errno = error;
         return result;
       },
       EBUSY},
  };
  const Answers answers = under_guard(held, calls);
  if (answers.errors.empty()) GTEST_SKIP() << "no seccomp user notification here";
  ASSERT_EQ(answers.errors.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(answers.errors[i], calls[i].error)
        << calls[i].what << ": " << std::strerror(answers.errors[i]);
  }
  // One line per refusal of the held file, in order, naming the caller's
  // process (for the thread's call too).
  std::string expected;
  for (const char* call : {"open", "open", "unlink", "rename", "truncate", "open", "open"}) {
    expected += "holdfile: held: refused " + std::string(call) + " by " +
                std::to_string(answers.caller) + " (holdfile_test)\n";
  }
  EXPECT_EQ(answers.said, expected);
}

}  // namespace
}  // namespace holdfile
