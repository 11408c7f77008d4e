// Runs the built holdfile as a script would, with the viewer as the other
// application, and checks its exit statuses and messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "viewer_fixture.h"

namespace {

// Puts the program's path in front, so that a test lists the bare arguments and the result fits
// both run() and Process.
std::vector<std::string> holdfile(std::vector<std::string> args) {
  args.insert(args.begin(), program_path("holdfile"));
  return args;
}

// A command that does nothing and succeeds.
#if defined(_WIN32)
const std::vector<std::string> nothing = {"cmd", "/c", "exit 0"};
#else
const std::vector<std::string> nothing = {"true"};
#endif

// Works on its own copy of `args`, so `more` can be a shared constant such as `nothing`, which has
// one word or three depending on the platform and has to follow the "--".
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

class HoldfileTest : public ViewerTest {
 protected:
  // For runs that end by themselves. They start in the test's directory, so the bare file names in
  // the arguments come back unchanged in the messages compared below. A holdfile that has to be
  // watched while it holds is started as a Process instead.
  Process::Result run_holdfile(const std::vector<std::string>& args,
                               std::string_view input = "") const {
    return run(holdfile(args), dir.path(), input);
  }
};

TEST_F(HoldfileTest, UsageErrorsExit64) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // No file "f" is created here, yet the status is 64 and not 66: the arguments are judged before
  // any file is touched. {"f", "-w"} also shows that options are still recognized after a FILE.
  const Case cases[] = {
      {{}, "no FILE given"},
      {{"--frobnicate", "f"}, "unrecognized option '--frobnicate'"},
      {{"f", "-w"}, "option requires an argument -- 'w'"},
      {{"-w", "later", "f"}, "invalid number of seconds: 'later'"},
      {{"f", "--"}, "no COMMAND after '--'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto result = run_holdfile(c.args);
    EXPECT_EQ(result.exit_code, 64);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              lines({"holdfile: " + c.message, "Try 'holdfile --help' for more information."}));
  }
}

TEST_F(HoldfileTest, HelpAndVersionGoToStandardOutput) {
  const auto help = run_holdfile({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  // rfind() with position 0 can match only at the very start, so a result of 0 means that the text
  // begins with the usage line.
  EXPECT_EQ(help.out.rfind("Usage: holdfile [options] FILE... [-- COMMAND [ARG...]]", 0), 0u);
  EXPECT_NE(help.out.find("66"), std::string::npos) << "the exit statuses are named";
  EXPECT_NE(help.out.find("--enforce"), std::string::npos);
  EXPECT_NE(help.out.find("69"), std::string::npos);
  const auto version = run_holdfile({"-V"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.rfind("holdfile ", 0), 0u);
}

TEST_F(HoldfileTest, MissingFileAndDirectoryExit66AtOnce) {
  std::filesystem::create_directory(dir.path() / "folder");
  struct Case {
    std::string file;
    std::string reason;
  };
  const Case cases[] = {{"missing", "No such file or directory"}, {"folder", "Is a directory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Thirty seconds of waiting are allowed, but only a file in use is worth waiting for. A
    // holdfile that waited here would show as a slow test, since no time is asserted.
    const auto result = run_holdfile(with({"-w", "30", c.file, "--"}, nothing));
    EXPECT_EQ(result.exit_code, 66);
    EXPECT_EQ(result.err, "holdfile: " + c.file + ": " + c.reason + newline);
  }
}

// The command is the application under test: it meets the file in use.
TEST_F(HoldfileTest, CommandMeetsTheFileInUseAndItsStatusIsPassedOn) {
  put("x\n");
  const auto inside = run_holdfile({"test01.cpp", "--", viewer_path()});
  // Status 1 is also holdfile's own default for a file in use, so the status alone would not show
  // that the command ran. The message does: holdfile's own would begin with "holdfile: ".
  EXPECT_EQ(inside.err, in_use);
  EXPECT_EQ(inside.exit_code, 1) << "the viewer's own status";
  expect_free();
}

TEST_F(HoldfileTest, FileInUseFailsAtOnceAndNothingStaysHeld) {
  put("x\n");
  dir.write("other.txt", "y\n");
  auto holder = start_holding();
  // 1 is the default given explicitly, and 255 is the largest status that POSIX passes to a
  // parent.
  for (int conflict : {1, 9, 255}) {
    // The free file comes first, so there is already a hold to undo when the second one fails.
    const auto result = run_holdfile(
        with({"-E", std::to_string(conflict), "other.txt", "test01.cpp", "--"}, nothing));
    EXPECT_EQ(result.exit_code, conflict);
    EXPECT_EQ(result.err, "holdfile: test01.cpp: in use by another application" + newline);
  }
  // other.txt was held first and let go again.
  EXPECT_EQ(run_holdfile(with({"other.txt", "--"}, nothing)).exit_code, 0);
  holder->send("\n");
  holder->finish();
}

// Names of one file are held once: the command runs, and meets the file in use.
TEST_F(HoldfileTest, NamesOfOneFileAreHeldOnce) {
  put("x\n");
  std::filesystem::create_hard_link(dir.path() / "test01.cpp", dir.path() / "link.cpp");
  // Comparing strings would settle the first pair and tidying the paths the second, but a hard
  // link is a name of equal standing, so the last two need the identity of the file itself. Were a
  // name taken for another file, holdfile could run into its own hold and also end with 1, which
  // is why the message is checked too.
  const std::vector<std::vector<std::string>> names = {
      {"test01.cpp", "test01.cpp"},
      {"test01.cpp", "./test01.cpp"},
      {"test01.cpp", "link.cpp"},
      {"link.cpp", "./test01.cpp", "test01.cpp"},
  };
  for (const auto& files : names) {
    SCOPED_TRACE(files.back());
    auto args = files;
    args.insert(args.end(), {"--", viewer_path()});
    const auto result = run_holdfile(args);
    EXPECT_EQ(result.err, in_use) << "the viewer ran and found the file held";
    EXPECT_EQ(result.exit_code, 1);
    expect_free();
  }
}

// The command starts only once the file is held: the viewer inside it then
// finds the file in use.
TEST_F(HoldfileTest, WaitSucceedsOnceTheViewerLetsGo) {
  put("x\n");
  auto holder = start_holding();
  Process waiting(holdfile({"--wait", "20", "test01.cpp", "--", viewer_path()}), dir.path());
  // The prompt could come only from the viewer inside, so its absence shows that the command has
  // not started. This check spends its full 300 ms whenever the test passes.
  EXPECT_FALSE(waiting.wait_for_error("Press enter.", 300ms)) << "must wait for the holder";
  holder->send("\n");
  holder->finish();
  ASSERT_TRUE(waiting.wait_for_error(in_use, 10s));
  // The viewer inside waits for Enter as well, and gets it through holdfile's standard input.
  waiting.send("\n");
  const auto result = waiting.finish();
  EXPECT_EQ(result.err, in_use);
  EXPECT_EQ(result.exit_code, 1) << "the inner viewer's status";
}

TEST_F(HoldfileTest, WaitGivesUpWithTheConflictStatus) {
  put("x\n");
  auto holder = start_holding();
  // The fraction shows that seconds need not be whole. Status 5 can be neither the default 1 nor
  // the 0 of `nothing`, so it proves both that -E applies after a wait and that the command did
  // not run.
  const auto result = run_holdfile(with({"-w", "0.3", "-E", "5", "test01.cpp", "--"}, nothing));
  EXPECT_EQ(result.exit_code, 5);
  holder->send("\n");
  holder->finish();
}

TEST_F(HoldfileTest, WithoutACommandItHoldsUntilEndOfInputOrALine) {
  put("x\n");
  for (bool line : {true, false}) {
    SCOPED_TRACE(line ? "a line" : "end of input");
    Process holding(holdfile({"--ready-fd", "1", "test01.cpp"}), dir.path());
    // "ready" is sent only after the files are taken, so waiting for it keeps the next check from
    // racing with holdfile's start.
    ASSERT_TRUE(holding.wait_for_output("ready" + newline));
    expect_refused_as_in_use();
    if (line) {
      holding.send("\n");
    } else {
      holding.close_input();
    }
    const auto result = holding.finish();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "") << "nothing is said when standard error is not a terminal";
    expect_free();
  }
}

}  // namespace
