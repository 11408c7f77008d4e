// holdfile on POSIX systems: signals, the command's view of the held file,
// and the example script.
#include <fcntl.h>
#include <sys/prctl.h>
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
    holder->close_input();
    const auto result = holder->finish();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, c.said);
    EXPECT_FALSE(cat_is_refused());
  }
}
