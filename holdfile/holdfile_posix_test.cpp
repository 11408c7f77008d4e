// holdfile on POSIX systems: signals, the command's view of the held file,
// the readiness line on a descriptor of the caller's, files that are not
// regular, the example script, and what the enforced hold tells holdfile.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fanotify_support.h"
#include "forked_child.h"
#include "proc_info.h"
#include "viewer_fixture.h"

namespace {

std::vector<std::string> holdfile(std::vector<std::string> args) {
  args.insert(args.begin(), program_path("holdfile"));
  return args;
}

class HoldfilePosixTest : public ViewerTest {
 protected:
  Process::Result run_holdfile(const std::vector<std::string>& args) const {
    return run(holdfile(args), dir.path());
  }
};

TEST_F(HoldfilePosixTest, CommandStatusIsPassedOn) {
  dir.write("f", "x\n");
  dir.write("not-executable", "#!/bin/sh\n");
  struct Case {
    std::vector<std::string> command;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"sh", "-c", "exit 3"}, 3, ""},
      {{"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL, ""},
      {{"no-such-command-here"},
       127,
       "holdfile: no-such-command-here: No such file or directory\n"},
      {{"./not-executable"}, 126, "holdfile: ./not-executable: Permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.front());
    std::vector<std::string> args = {"f", "--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const auto result = run_holdfile(args);
    EXPECT_EQ(result.exit_code, c.status);
    EXPECT_EQ(result.err, c.err);
  }
}

// Lock users are refused inside the command, its plain opens get EBUSY
// (from the guard, and as root from the enforced hold too), and it does not
// inherit the held descriptors.
TEST_F(HoldfilePosixTest, CommandMeetsTheFileHeld) {
  put("x\n");
  // Under the guard flock(1) cannot even open the file; unguarded, as a
  // user, it finds the lock taken.
  const auto flock = run_holdfile({"test01.cpp", "--", "flock", "-n", "test01.cpp", "true"});
  EXPECT_EQ(flock.exit_code, 66);
  const auto unguarded =
      run_holdfile({"--no-guard", "test01.cpp", "--", "flock", "-n", "test01.cpp", "true"});
  EXPECT_EQ(unguarded.exit_code, geteuid() == 0 && have_fanotify_permission_events() ? 66 : 1);
  const auto fds = run_holdfile({"test01.cpp", "--", "ls", "-l", "/proc/self/fd/"});
  EXPECT_EQ(fds.out.find("test01.cpp"), std::string::npos) << fds.out;
  const auto cat = run_holdfile({"test01.cpp", "--", "cat", "test01.cpp"});
  EXPECT_NE(cat.err.find("Device or resource busy"), std::string::npos) << cat.err;
  EXPECT_EQ(cat.exit_code, 1);
}

TEST_F(HoldfilePosixTest, SignalsArePassedOnToTheCommand) {
  put("x\n");
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    Process holding(holdfile({"test01.cpp", "--", "sh", "-c", "echo started; exec sleep 30"}),
                    dir.path());
    ASSERT_TRUE(holding.wait_for_output("started\n"));
    holding.kill(signal);
    EXPECT_EQ(holding.finish(5s).exit_code, 128 + signal);
    expect_free();
  }
}

TEST_F(HoldfilePosixTest, WithoutACommandASignalLetsGo) {
  put("x\n");
  Process holding(holdfile({"--ready-fd", "1", "test01.cpp"}), dir.path());
  ASSERT_TRUE(holding.wait_for_output("ready\n"));
  expect_refused_as_in_use();
  holding.kill(SIGTERM);
  EXPECT_EQ(holding.finish(5s).exit_code, 0);
  expect_free();
}

// A descriptor that the child inherits (the test's own are close-on-exec).
int inheritable(int fd) {
  fcntl(fd, F_SETFD, 0);
  return fd;
}

// Reads from `fd` until end of file; false if it does not come in time.
bool read_to_end(int fd, std::string& text, std::chrono::milliseconds deadline = 20s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd ready = {fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) return false;
    char buffer[256];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return got == 0;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// The reader gets "ready", then end of file while the file is still held:
// neither holdfile nor the command keeps the descriptor.
TEST_F(HoldfilePosixTest, ReadyFdSaysReadyThenEndsWhileTheFileIsHeld) {
  put("x\n");
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  const int writer = inheritable(pipe_fds[1]);
  Process holding(holdfile({"--ready-fd", std::to_string(writer), "test01.cpp", "--", "sh", "-c",
                            "echo started; read line"}),
                  dir.path());
  ::close(writer);
  std::string said;
  EXPECT_TRUE(read_to_end(pipe_fds[0], said)) << "the descriptor stayed open";
  ::close(pipe_fds[0]);
  EXPECT_EQ(said, "ready\n");
  ASSERT_TRUE(holding.wait_for_output("started\n"));
  expect_refused_as_in_use();
  holding.send("\n");
  EXPECT_EQ(holding.finish().exit_code, 0);
}

// A descriptor open for reading and writing, such as one end of a socket
// pair, is accepted.
TEST_F(HoldfilePosixTest, ReadyFdAcceptsASocketPair) {
  put("x\n");
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const int theirs = inheritable(ends[1]);
  Process holding(holdfile({"--ready-fd", std::to_string(theirs), "test01.cpp"}), dir.path());
  ::close(theirs);
  std::string said;
  EXPECT_TRUE(read_to_end(ends[0], said));
  ::close(ends[0]);
  EXPECT_EQ(said, "ready\n");
  holding.close_input();
  const auto result = holding.finish();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST_F(HoldfilePosixTest, ReadyFdThatCannotBeWrittenIsAUsageError) {
  put("x\n");
  const int not_open = 97;
  ASSERT_EQ(fcntl(not_open, F_GETFD), -1) << "the test needs descriptor 97 closed";
  struct Case {
    int fd;
    const char* what;
  };
  const Case cases[] = {{not_open, "not open"}, {0, "standard input, a pipe's reading end"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result =
        run_holdfile({"--ready-fd", std::to_string(c.fd), "test01.cpp", "--", "true"});
    EXPECT_EQ(result.exit_code, 64);
    EXPECT_EQ(result.err, "holdfile: --ready-fd " + std::to_string(c.fd) +
                              ": not an open descriptor for writing\n");
  }
  expect_free();
}

// The help and the version are output: a failed write is a system failure.
TEST_F(HoldfilePosixTest, HelpAndVersionToAFullDeviceFail71) {
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    Process full(holdfile({option}), dir.path(), Process::Input::pipe, "/dev/full", true);
    full.close_input();
    EXPECT_EQ(full.finish().exit_code, 71);
  }
}

// Devices and FIFOs are not held; a FIFO with no writer must not block.
TEST_F(HoldfilePosixTest, NotARegularFileExits66) {
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  for (const std::string file : {"/dev/null", "fifo"}) {
    SCOPED_TRACE(file);
    const auto result = run_holdfile({file, "--", "true"});
    EXPECT_EQ(result.exit_code, 66);
    EXPECT_EQ(result.err, "holdfile: " + file + ": not a regular file\n");
  }
}

// The README's example, run as a user would run it.
TEST_F(HoldfilePosixTest, ExampleScriptRuns) {
  const std::string script = std::string(EXAMPLES_DIR) + "/hold-while-testing.sh";
  const auto result = run({"bash", script, program_path("holdfile")}, dir.path());
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

}  // namespace

// As root the kernel refuses other processes for holdfile through its
// answering process: -v names them, and a killed answerer is replaced, so
// that the hold does not quietly turn advisory.
class EnforcedHoldfileTest : public HoldfilePosixTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !have_fanotify_permission_events()) GTEST_SKIP() << no_fanotify;
  }
  std::unique_ptr<Process> start_holding(const std::vector<std::string>& options) const {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--ready-fd", "1", "test01.cpp"});
    auto holder = std::make_unique<Process>(holdfile(args), dir.path());
    EXPECT_TRUE(holder->wait_for_output("ready\n"));
    return holder;
  }
  bool cat_is_refused() const {
    const auto cat = run({"timeout", "5", "cat", "test01.cpp"}, dir.path());
    return cat.exit_code == 1 && cat.err.find("Device or resource busy") != std::string::npos;
  }
};

TEST_F(EnforcedHoldfileTest, VerboseNamesOtherProcessesThatWereRefused) {
  put("x\n");
  auto holder = start_holding({"-v"});
  ForkedChild opener([&] {
    prctl(PR_SET_NAME, "some-app");
    return ::open(dir.file("test01.cpp").c_str(), O_RDONLY) == -1 && errno == EBUSY;
  });
  ASSERT_TRUE(opener.ready());
  const pid_t opener_pid = opener.pid();
  const std::string line =
      "holdfile: test01.cpp: refused open by " + std::to_string(opener_pid) + " (some-app)\n";
  EXPECT_TRUE(holder->wait_for_error(line, 5s));
  opener.let_go();
  holder->close_input();
  const auto result = holder->finish();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, line);
}

// Every held file's opens are answered by one answering process, so that a
// hold of many files costs one of the kernel's fanotify groups (128 for
// all of a user's holders): all of them are enforced.
TEST_F(EnforcedHoldfileTest, ManyFilesShareOneAnswererAndAreAllEnforced) {
  std::vector<std::string> args = {"--ready-fd", "1"};
  for (int i = 1; i <= 200; ++i) {
    const std::string name = "f" + std::to_string(i);
    dir.write(name, name + "\n");
    args.push_back(name);
  }
  Process holder(holdfile(args), dir.path());
  ASSERT_TRUE(holder.wait_for_output("ready\n"));
  int answerers = 0;
  for (const pid_t child : proc::children_of(holder.pid()))
    if (proc::name_of(child) == "hold-answerer") ++answerers;
  EXPECT_EQ(answerers, 1);
  for (const char* name : {"f1", "f130", "f200"}) {
    const auto cat = run({"timeout", "5", "cat", name}, dir.path());
    EXPECT_EQ(cat.exit_code, 1) << name;
    EXPECT_NE(cat.err.find("Device or resource busy"), std::string::npos) << cat.err;
  }
  holder.close_input();
  const auto result = holder.finish();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(run({"cat", "f200"}, dir.path()).out, "f200\n");
}

// Where the kernel refuses a mark, holdfile says so, naming each file,
// rather than hold it advisory in silence; --enforce makes it an error.
TEST_F(EnforcedHoldfileTest, AMarkTheKernelRefusesIsSaid) {
  put("x\n");
  dir.write("b", "b\n");
  struct Case {
    const char* call;
    const char* error;
    std::string reason;
  };
  const Case cases[] = {
      {"fanotify_init", "EMFILE",
       "the kernel's limit on fanotify groups is reached (fs.fanotify.max_user_groups)"},
      {"fanotify_mark", "ENOSPC",
       "the kernel's limit on fanotify marks is reached (fs.fanotify.max_user_marks)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const auto with = [&](std::vector<std::string> args) {
      args.insert(args.begin(),
                  {program_path("with_errno"), c.call, c.error, "--", program_path("holdfile")});
      return args;
    };
    const auto said = run(with({"b", "test01.cpp", "--", "echo", "ran"}), dir.path());
    EXPECT_EQ(said.err, "holdfile: b: the hold is advisory: " + c.reason +
                            "\nholdfile: test01.cpp: the hold is advisory: " + c.reason + "\n");
    EXPECT_EQ(said.out, "ran\n");
    EXPECT_EQ(said.exit_code, 0);
    const auto quiet = run(with({"-q", "b", "test01.cpp", "--", "echo", "ran"}), dir.path());
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "ran\n");
    const auto enforced = run(with({"--enforce", "test01.cpp", "--", "echo", "ran"}), dir.path());
    EXPECT_EQ(enforced.err, "holdfile: test01.cpp: cannot enforce the hold: " + c.reason + "\n");
    EXPECT_EQ(enforced.out, "");
    EXPECT_EQ(enforced.exit_code, 69);
  }
}

TEST_F(EnforcedHoldfileTest, AKilledAnswererIsReplacedAndTheHoldStaysEnforced) {
  put("x\n");
  struct Case {
    std::vector<std::string> options;
    std::string said;
  };
  const Case cases[] = {
      {{},
       "holdfile: test01.cpp: the process answering for the hold ended; "
       "the mark is taken again\n"},
      {{"-q"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "without -q" : "with -q");
    auto holder = start_holding(c.options);
    const pid_t first = proc::child_named(holder->pid(), "hold-answerer");
    ASSERT_GT(first, 0);
    kill(first, SIGKILL);
    ASSERT_TRUE(proc::wait_for_state(first, '\0', 5s));
    pid_t second = -1;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while ((second = proc::child_named(holder->pid(), "hold-answerer")) <= 0 &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    ASSERT_GT(second, 0) << "no new answerer";
    EXPECT_TRUE(cat_is_refused());
    EXPECT_TRUE(proc::stays_idle(holder->pid(), 300ms)) << "holdfile spins after the new mark";
    holder->close_input();
    const auto result = holder->finish();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, c.said);
    EXPECT_FALSE(cat_is_refused());
  }
}
