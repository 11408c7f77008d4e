/*
 * Checks quote_windows_argument against a table of expected strings; no parser runs, so those
 * strings must themselves follow its rules.
 */
#include <gtest/gtest.h>

#include <string>

#include "holdfile/command.h"

namespace holdfile {
namespace {

// Each argument must come back unchanged from the C runtime's parser.
TEST(CommandLineTest, WindowsArgumentsAreQuotedForTheRuntimeParser) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"C:\\path\\", "C:\\path\\"},
      {R"(C:\my path\)", R"("C:\my path\\")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {"back\\\\slashes", "back\\\\slashes"},
  };
  for (const Case& c : cases) {
    // Names the failing argument, as EXPECT_EQ lets the loop go on.
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(quote_windows_argument(c.argument), c.quoted);
  }
}

}  // namespace
}  // namespace holdfile
