// Runs the built viewer in a directory of its own, as a user would, and
// compares what it writes byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "viewer_fixture.h"

namespace {

// One case of the table test: the exact bytes put in test01.cpp and the pieces expected from them.
// The pieces carry no line ends, because shown() adds those and the closing prompt.
struct Fixture {
  const char* name;
  std::string bytes;
  std::vector<std::string> pieces;
};

// Parentheses matter here: in braces the two arguments would be taken as a list of characters, not
// as a count and a fill.
std::string str(std::size_t count, char c) { return std::string(count, c); }

// Expected pieces for 3000 q's, CR LF and five line feeds. The 37 full pieces leave 3000 - 2923 =
// 77 characters, whose piece also takes the line end, with the CR dropped. Each further line feed
// then gives one empty piece, which the resize adds.
std::vector<std::string> many_blocks_pieces() {
  std::vector<std::string> pieces(37, str(79, 'q'));  // 37 * 79 = 2923
  pieces.push_back(str(77, 'q'));
  pieces.resize(pieces.size() + 5);
  return pieces;
}

TEST_F(ViewerTest, ShowsTheFileInPiecesThenThePrompt) {
  // The viewer's buffer of 80 holds 79 characters and a NUL. A line of exactly 79 therefore fills
  // a piece before its line feed is read, and that line feed yields an empty piece of its own; at
  // the end of the file nothing is left to consume, so no empty piece follows. The NUL case passes
  // its length, 8, since a plain literal would end at the NUL.
  const Fixture fixtures[] = {
      {"empty file", "", {}},
      {"three lines", "a\n\nb\n", {"a", "", "b"}},
      {"100 characters", str(100, 'x') + "\n", {str(79, 'x'), str(21, 'x')}},
      {"79 characters and a line feed", str(79, 'x') + "\n", {str(79, 'x'), ""}},
      {"158 characters and a line feed", str(158, 'x') + "\n", {str(79, 'x'), str(79, 'x'), ""}},
      {"79 characters at the end", str(79, 'x'), {str(79, 'x')}},
      {"NUL cuts the shown line", std::string("ab\0cd\nz\n", 8), {"ab", "z"}},
      {"last line without a line feed", "int main() {}\nreturn", {"int main() {}", "return"}},
      {"CR LF and lone CR", "a\r\nb\rc\r\n", {"a", "bc"}},
      {"0x1A ends the input", "shown\nhalf\x1Ahidden\nhidden\n", {"shown", "half"}},
      {"tabs, spaces and high bytes kept", "\t  x\xE9\xFF\n", {"\t  x\xE9\xFF"}},
      {"many blocks", str(3000, 'q') + "\r\n" + str(5, '\n'), many_blocks_pieces()},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    put(f.bytes);
    const auto result = run_viewer("\n");
    EXPECT_EQ(result.out, shown(f.pieces));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
  }
}

// No put() comes first, so the fresh directory has no test01.cpp.
TEST_F(ViewerTest, MissingFileIsAGenericFailure) {
  const auto result = run_viewer("\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, open_failed);
  EXPECT_EQ(result.exit_code, 1);
}

// A refused open still waits for Enter before the program ends.
TEST_F(ViewerTest, RefusedOpenWaitsForEnter) {
  Process viewer_process(viewer(), dir.path());
  // Waiting for the message first gives the next check its meaning: a viewer that has only just
  // started would be running anyway.
  ASSERT_TRUE(viewer_process.wait_for_error("Press enter." + newline));
  EXPECT_TRUE(viewer_process.running()) << "the viewer must wait for Enter";
  viewer_process.send("\n");
  const auto result = viewer_process.finish();
  EXPECT_EQ(result.err, open_failed);
  EXPECT_EQ(result.exit_code, 1);
}

// A directory of that name is not a file in use.
TEST_F(ViewerTest, DirectoryIsAGenericFailure) {
  std::filesystem::create_directory(dir.path() / "test01.cpp");
  const auto result = run_viewer();
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, open_failed);
  EXPECT_EQ(result.exit_code, 1);
}

TEST_F(ViewerTest, SecondInstanceIsRefusedWhileTheFirstWaits) {
  put("line\n");
  auto first = start_holding();
  expect_refused_as_in_use();
  EXPECT_TRUE(first->running()) << "the first instance must wait for Enter";

  first->send("\n");
  const auto done = first->finish();
  EXPECT_EQ(done.out, shown({"line"}));
  EXPECT_EQ(done.exit_code, 0);
  expect_free();
}

TEST_F(ViewerTest, HoldEndsWhenTheProcessIsKilled) {
  put("x\n");
  auto holder = start_holding();
  // No Enter is sent, so only the end of the process can release the file.
  holder->terminate();
  holder->finish();
  expect_free();
}

TEST_F(ViewerTest, PauseAtEndOfInputReturnsAtOnce) {
  put("a\n");
  Process closed(viewer(), dir.path(), Process::Input::closed);
  const auto result = closed.finish();
  // On POSIX the file then gets descriptor 0, which is a descriptor like any other.
  EXPECT_EQ(result.out, shown({"a"}));
  EXPECT_EQ(result.exit_code, 0);
}

TEST_F(ViewerTest, ArgumentsAreIgnored) {
  put("a\n");
  // The directory has no other.txt, so the output can only come from test01.cpp.
  const auto result = run(viewer({"--help", "other.txt"}), dir.path());
  EXPECT_EQ(result.out, shown({"a"}));
  EXPECT_EQ(result.exit_code, 0);
}

// Standard output that refuses every write: the run must not count as a success.
TEST_F(ViewerTest, FailedWriteToStandardOutputIsAFailure) {
  put("a\n");
  dir.write("read-only", "");
  Process unwritable(viewer(), dir.path(), Process::Input::pipe, dir.path() / "read-only");
  // The viewer waits for Enter even after a failed write; end of input lets it go on to its exit
  // status.
  unwritable.close_input();
  EXPECT_EQ(unwritable.finish().exit_code, 1);
}

}  // namespace
