// holdfile on Windows: the held file against other programs, and command
// arguments passed through the command line unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "viewer_fixture.h"

namespace {

std::vector<std::string> holdfile(std::vector<std::string> args) {
  args.insert(args.begin(), program_path("holdfile"));
  return args;
}

class HoldfileWindowsTest : public ViewerTest {};

TEST_F(HoldfileWindowsTest, OtherProgramsCannotReadTheFileWhileTheCommandRuns) {
  put("held contents\r\n");
  const auto inside =
      run(holdfile({"test01.cpp", "--", "cmd", "/c", "type test01.cpp"}), dir.path());
  EXPECT_EQ(inside.out.find("held contents"), std::string::npos);
  EXPECT_NE(inside.exit_code, 0);
  const auto after = run({"cmd", "/c", "type", "test01.cpp"}, dir.path());
  EXPECT_NE(after.out.find("held contents"), std::string::npos);
}

TEST_F(HoldfileWindowsTest, CommandExitCodeIsPassedOn) {
  put("x\n");
  EXPECT_EQ(run(holdfile({"test01.cpp", "--", "cmd", "/c", "exit 7"}), dir.path()).exit_code, 7);
  const auto missing = run(holdfile({"test01.cpp", "--", "no-such-program.exe"}), dir.path());
  EXPECT_EQ(missing.exit_code, 127);
}

// The viewer ignores its arguments, so holdfile runs itself: its usage
// error names the first argument exactly as it arrived.
TEST_F(HoldfileWindowsTest, ArgumentsReachTheCommandUnchanged) {
  put("x\n");
  const std::string arguments[] = {"two words", "say \"hi\"",      "C:\\my path\\",
                                   "a\\\"b",    "back\\\\slashes", "tab\there"};
  for (const std::string& argument : arguments) {
    SCOPED_TRACE(argument);
    const auto result =
        run(holdfile({"test01.cpp", "--", program_path("holdfile"), "--" + argument}), dir.path());
    EXPECT_EQ(result.exit_code, 64);
    EXPECT_NE(result.err.find("unrecognized option '--" + argument + "'"), std::string::npos)
        << result.err;
  }
}

}  // namespace
