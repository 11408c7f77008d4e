/*
 * Runs parse_options on short command lines and compares either the options it fills in or the
 * exact error text. Most tests go through a helper that supplies the program's word, and the
 * larger ones loop over tables of cases. Valid lines must leave the error empty before their
 * options are compared. The error texts are matched whole, so a change of wording in the parser
 * shows up here. All parses share getopt_long's global state, so they run one after another in a
 * single thread.
 */
#include "holdfile/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace holdfile {
namespace {

// Puts a program name in front, because parse_options overwrites the first word: without it, {"f"}
// would lose its only FILE.
ParseResult parse(std::vector<std::string> args) {
  args.insert(args.begin(), "holdfile");
  return parse_options(args);
}

TEST(OptionsTest, ValidCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> files;
    std::vector<std::string> command;
    // The marker cannot clash with a parsed wait, since a value that starts with '-' is refused.
    double wait;  // -1: not set
    int conflict;
    bool quiet;
    int ready_fd;
  };
  // In "-qE" "7" the bundle sets quiet, then E ends the word and takes the next one, giving exit
  // code 7. "--wa" is enough for --wait as no other long option starts so, and a lone "-" counts
  // as a FILE.
  const Case cases[] = {
      {{"f"}, {"f"}, {}, -1, 1, false, -1},
      {{"f", "g", "--", "cmd", "-x", "--", "y"},
       {"f", "g"},
       {"cmd", "-x", "--", "y"},
       -1,
       1,
       false,
       -1},
      {{"-w", "1.5", "f"}, {"f"}, {}, 1.5, 1, false, -1},
      {{"-w0.25", "f"}, {"f"}, {}, 0.25, 1, false, -1},
      {{"--wait=2", "f"}, {"f"}, {}, 2, 1, false, -1},
      {{"--wa", "3", "f"}, {"f"}, {}, 3, 1, false, -1},
      {{"f", "-qE", "7", "--ready-fd", "3"}, {"f"}, {}, -1, 7, true, 3},
      {{"--conflict-exit-code=0", "--quiet", "f"}, {"f"}, {}, -1, 0, true, -1},
      {{"-E", "255", "f"}, {"f"}, {}, -1, 255, false, -1},
      {{"-", "f"}, {"-", "f"}, {}, -1, 1, false, -1},
      {{"f", "-w1", "--", "cmd"}, {"f"}, {"cmd"}, 1, 1, false, -1},
      // Past the first "--" nothing is an option or a FILE, not even another "--".
      {{"f", "--", "--", "-q", "--ready-fd"}, {"f"}, {"--", "-q", "--ready-fd"}, -1, 1, false, -1},
      {{"--ready-fd=4", "f", "-q", "g", "-E0", "h"}, {"f", "g", "h"}, {}, -1, 0, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto result = parse(c.args);
    // A failure here ends the whole test, so the cases after it are not run.
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.options.files, c.files);
    EXPECT_EQ(result.options.command, c.command);
    EXPECT_EQ(result.options.wait_seconds.value_or(-1), c.wait);
    EXPECT_EQ(result.options.conflict_exit_code, c.conflict);
    EXPECT_EQ(result.options.quiet, c.quiet);
    EXPECT_EQ(result.options.ready_fd, c.ready_fd);
  }
}

TEST(OptionsTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The numbers sit on the edges: 256 is one past the highest exit code, and "-0" would pass a
  // check for value >= 0, so it is the sign in the text that refuses it. With "--" first, the
  // COMMAND is read but the list of FILEs stays empty.
  const Case cases[] = {
      {{}, "no FILE given"},
      {{"--", "cmd"}, "no FILE given"},
      {{"f", "--"}, "no COMMAND after '--'"},
      {{"-x", "f"}, "invalid option -- 'x'"},
      {{"f", "-qx"}, "invalid option -- 'x'"},
      {{"--bogus", "f"}, "unrecognized option '--bogus'"},
      {{"--bogus=3", "f"}, "unrecognized option '--bogus=3'"},
      {{"f", "-w"}, "option requires an argument -- 'w'"},
      {{"f", "-qE"}, "option requires an argument -- 'E'"},
      {{"f", "--wait"}, "option '--wait' requires an argument"},
      {{"f", "--wa"}, "option '--wait' requires an argument"},
      {{"f", "--ready-fd"}, "option '--ready-fd' requires an argument"},
      {{"--quiet=yes", "f"}, "option '--quiet' doesn't allow an argument"},
      // An option's value is the next word, whatever it is: "--" here is no end.
      {{"f", "-w", "--", "cmd"}, "invalid number of seconds: '--'"},
      {{"-w", "soon", "f"}, "invalid number of seconds: 'soon'"},
      {{"-w", "-1", "f"}, "invalid number of seconds: '-1'"},
      {{"-w", "+5", "f"}, "invalid number of seconds: '+5'"},
      {{"-w", "-0", "f"}, "invalid number of seconds: '-0'"},
      {{"-E", "256", "f"}, "invalid exit code: '256' (want 0 to 255)"},
      {{"-E", "-1", "f"}, "invalid exit code: '-1' (want 0 to 255)"},
      {{"--ready-fd", "x", "f"}, "invalid descriptor: 'x'"},
  };
  for (const Case& c : cases) {
    // Traced by the error, not the first word: the first case has no words, and front() of an
    // empty vector is undefined.
    SCOPED_TRACE(c.error);
    EXPECT_EQ(parse(c.args).error, c.error);
  }
}

// getopt_long keeps its place in globals; a parse that stopped inside a
// bundle of short options must not leak into the next one.
TEST(OptionsTest, EachParseStartsAfresh) {
  // The parse stops at 'x' with 'q' still unread in the same word; if that place survived, the
  // next parse could turn quiet on.
  EXPECT_EQ(parse({"f", "-xq"}).error, "invalid option -- 'x'");
  const auto next = parse({"g"});
  EXPECT_EQ(next.error, "");
  EXPECT_EQ(next.options.files, std::vector<std::string>{"g"});
  EXPECT_FALSE(next.options.quiet);
}

// Whatever path the program was started by, it is named holdfile.
TEST(OptionsTest, MessagesDoNotDependOnTheProgramsPath) {
  EXPECT_EQ(parse_options({"/usr/local/bin/hf", "--bogus", "f"}).error,
            "unrecognized option '--bogus'");
  // Called without the helper, so that the list is really empty; the parser then adds a word of
  // its own to hold the name.
  EXPECT_EQ(parse_options({}).error, "no FILE given");
}

TEST(OptionsTest, GuardIsOnAndQuietByDefault) {
  struct Case {
    std::vector<std::string> args;
    bool guard;
    bool verbose;
  };
  const Case cases[] = {
      {{"f", "--", "cmd"}, true, false},
      {{"--no-guard", "f", "--", "cmd"}, false, false},
      {{"-qv", "f"}, true, true},
      {{"--verb", "--no-g", "f"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto result = parse(c.args);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.options.guard, c.guard);
    EXPECT_EQ(result.options.verbose, c.verbose);
  }
  // "--verb" above fits only --verbose, but "--ver" fits --version too; the possibilities come in
  // the order of the parser's option table.
  EXPECT_EQ(parse({"--ver", "f"}).error,
            "option '--ver' is ambiguous; possibilities: '--verbose' '--version'");
}

TEST(OptionsTest, EnforceIsOffByDefault) {
  EXPECT_FALSE(parse({"f"}).options.enforce);
  EXPECT_TRUE(parse({"--enforce", "f", "--", "cmd"}).options.enforce);
  EXPECT_TRUE(parse({"f", "--enf"}).options.enforce);
  EXPECT_EQ(parse({"--enforce=1", "f"}).error, "option '--enforce' doesn't allow an argument");
  // After the "--" it is the command's.
  const auto after = parse({"f", "--", "cmd", "--enforce"});
  EXPECT_FALSE(after.options.enforce);
  EXPECT_EQ(after.options.command, (std::vector<std::string>{"cmd", "--enforce"}));
}

// Either flag lifts the demand for a FILE, which is checked only after all the words are read.
TEST(OptionsTest, HelpAndVersionNeedNoFile) {
  EXPECT_TRUE(parse({"-h"}).options.help);
  EXPECT_EQ(parse({"--help"}).error, "");
  EXPECT_TRUE(parse({"-V"}).options.version);
  EXPECT_EQ(parse({"--version"}).error, "");
}

}  // namespace
}  // namespace holdfile
