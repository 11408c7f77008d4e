// holdfile on POSIX systems: signals, the command's view of the held file,
// and the example script.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "fanotify_support.h"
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
