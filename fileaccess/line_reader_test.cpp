/*
 * Runs LineReader over small files and compares what every call gives back. open_with() writes and
 * opens the bytes, read_all() calls read_piece() until fail() and records each call as a Step, and
 * that list must equal the expected one from cases(), closing step included. Separate tests cover
 * a stream that has already failed, a descriptor that cannot be read and the reader's destruction.
 */
#include "fileaccess/line_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fileaccess/exclusive_open.h"
#include "temp_dir.h"

namespace {

using fileaccess::LineReader;

// One read_piece() call as the caller sees it.
struct Step {
  std::string piece;
  std::ptrdiff_t consumed;
  bool eof;
  bool fail;
  bool operator==(const Step& other) const {
    return piece == other.piece && consumed == other.consumed && eof == other.eof &&
           fail == other.fail;
  }
};

// GoogleTest looks for this name to print a Step.
// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const Step& step, std::ostream* out) {
  *out << "{\"" << step.piece.size() << " chars: " << step.piece.substr(0, 12) << "\", "
       << step.consumed << (step.eof ? ", eof" : "") << (step.fail ? ", fail" : "") << "}";
}

using Steps = std::vector<Step>;

// A call that sets no flag. The count is given apart from the text because a delimiter is counted
// but not stored: 100 characters and a line feed give 79 with 79, then 21 with 22.
Step piece(std::string text, std::ptrdiff_t consumed) {
  return {std::move(text), consumed, false, false};
}
// A piece cut short by the end of input: no delimiter was taken, so the count is the text's own
// length, read before the text is moved away.
Step last_piece(std::string text) {
  const auto size = static_cast<std::ptrdiff_t>(text.size());
  return {std::move(text), size, true, false};
}
// The call that closes a run: it stores nothing, so eof and fail come together.
const Step end_step{"", 0, true, true};

Steps operator+(Steps a, const Steps& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Steps repeat(const Step& step, std::size_t times) { return Steps(times, step); }

// Reads until the failure test is true, the way the viewer does.
Steps read_all(int fd, std::ptrdiff_t size, char delimiter) {
  LineReader reader(fd);
  // Construction reads nothing, so even an empty file starts out not failed.
  EXPECT_FALSE(reader.fail());
  Steps steps;
  std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
  while (!reader.fail() && steps.size() < 100000) {
    // Needed before every call, not just the first. After "a" the buffer holds a NUL at index 1;
    // an empty line then consumes 1, and that old NUL would pass for the end of a one-character
    // piece.
    std::memset(buffer.data(), '#', buffer.size());
    reader.read_piece(buffer.data(), size, delimiter);
    // The buffer was filled with '#' first: a NUL right after the consumed
    // characters means no delimiter was taken, otherwise the last one was it.
    auto length = static_cast<std::size_t>(reader.consumed());
    if (buffer[length] != '\0') --length;
    steps.push_back(
        {std::string(buffer.data(), length), reader.consumed(), reader.eof(), reader.fail()});
    EXPECT_EQ(buffer[length], '\0');
  }
  return steps;
}

// Delimiter and size come last so that a row can leave them out. A size of 80 allows 79
// characters, as one byte goes to the NUL.
struct Case {
  const char* name;
  std::string input;
  Steps expected;
  char delimiter = '\n';
  std::ptrdiff_t size = 80;
};

std::string str(std::size_t count, char c) { return std::string(count, c); }

const std::vector<Case>& cases() {
  // The rows around the block size rest on 512 = 6 * 79 + 38. Of 600 'y', six pieces use 474; the
  // seventh takes the 38 left in the block and 41 from the next, which leaves 47 for the last.
  static const std::vector<Case> table = {
      {"empty file", "", {end_step}},
      {"empty line", "\n", {piece("", 1), end_step}},
      {"three lines", "a\n\nb\n", {piece("a", 2), piece("", 1), piece("b", 2), end_step}},
      {"79 characters and a line feed",
       str(79, 'x') + "\n",
       {piece(str(79, 'x'), 79), piece("", 1), end_step}},
      {"79 characters at the end", str(79, 'x'), {piece(str(79, 'x'), 79), end_step}},
      {"158 characters and a line feed",
       str(158, 'x') + "\n",
       {piece(str(79, 'x'), 79), piece(str(79, 'x'), 79), piece("", 1), end_step}},
      {"100 characters",
       str(100, 'x') + "\n",
       {piece(str(79, 'x'), 79), piece(str(21, 'x'), 22), end_step}},
      {"last line without a line feed", "a\nbc", {piece("a", 2), last_piece("bc"), end_step}},
      {"CR LF pairs", "a\r\nb\r\n", {piece("a", 2), piece("b", 2), end_step}},
      {"lone CR inside a line", "a\rb\n\r", {piece("ab", 3), end_step}},
      {"0x1A ends the input",
       "a\nb\x1A"
       "c\nd\n",
       {piece("a", 2), last_piece("b"), end_step}},
      {"0x1A first",
       "\x1A"
       "a\n",
       {end_step}},
      {"NUL inside a line", std::string("a\0b\n", 4), {piece(std::string("a\0b", 3), 4), end_step}},
      {"leading white space kept", " \t x\n", {piece(" \t x", 5), end_step}},
      {"byte 0xFF is a character", "\xFF\xFF\n", {piece("\xFF\xFF", 3), end_step}},
      // Around the 512-byte blocks the reader fills from the descriptor.
      {"CR LF split across blocks", str(511, 'a') + "\r\nb\n",
       repeat(piece(str(79, 'a'), 79), 6) +
           Steps{piece(str(37, 'a'), 38), piece("b", 2), end_step}},
      {"line feed first in the second block", str(512, '\n') + "z",
       repeat(piece("", 1), 512) + Steps{last_piece("z"), end_step}},
      {"a block of only CRs is skipped", str(1100, '\r') + "a\n", {piece("a", 2), end_step}},
      {"0x1A in a later block", str(600, '\n') + "\x1A" + "z\n",
       repeat(piece("", 1), 600) + Steps{end_step}},
      {"long line across blocks", str(600, 'y'),
       repeat(piece(str(79, 'y'), 79), 7) + Steps{last_piece(str(47, 'y')), end_step}},
      // Other delimiters and sizes.
      {"comma delimiter", "a,b\n,", {piece("a", 2), piece("b\n", 3), end_step}, ','},
      {"size 4", "abcdefg\n", {piece("abc", 3), piece("def", 3), piece("g", 2), end_step}, '\n', 4},
  };
  return table;
}

class LineReaderTest : public ::testing::Test {
 protected:
  // The caller closes the descriptor. It is opened against all sharing and the file name is the
  // same each time, so one case must close it before the next writes its bytes.
  int open_with(const std::string& bytes) {
    dir.write("in.txt", bytes);
    return fileaccess::sopen(dir.file("in.txt").c_str(), fileaccess::open_read_only,
                             fileaccess::share_deny_read_write, fileaccess::permission_read);
  }
  TempDir dir;
};

TEST_F(LineReaderTest, PiecesCountsAndFlags) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const int fd = open_with(c.input);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_all(fd, c.size, c.delimiter), c.expected);
    fileaccess::close(fd);
  }
}

TEST_F(LineReaderTest, FailedStreamStaysFailedWithEmptyPieces) {
  const int fd = open_with("a\n");
  ASSERT_GE(fd, 0);
  LineReader reader(fd);
  char buffer[80];
  reader.read_piece(buffer, sizeof buffer, '\n');
  reader.read_piece(buffer, sizeof buffer, '\n');
  ASSERT_TRUE(reader.fail());
  // Old text in the buffer shows that a call refused because of an earlier failure still empties
  // it.
  std::strcpy(buffer, "stale");
  reader.read_piece(buffer, sizeof buffer, '\n');
  EXPECT_TRUE(reader.fail());
  EXPECT_FALSE(reader.bad());
  EXPECT_EQ(reader.consumed(), 0);
  EXPECT_STREQ(buffer, "");
  fileaccess::close(fd);
}

// A read that the system refuses ends the input quietly, like the end of file.
TEST_F(LineReaderTest, RefusedReadEndsTheInput) {
  dir.write("out.txt", "never read\n");
  const int write_only = fileaccess::sopen(dir.file("out.txt").c_str(), fileaccess::open_write_only,
                                           fileaccess::share_deny_read_write, 0);
  ASSERT_GE(write_only, 0);
  // The file has text, yet the single step is the same as for an empty file.
  EXPECT_EQ(read_all(write_only, 80, '\n'), Steps{end_step});
  fileaccess::close(write_only);
}

// The reader borrows the descriptor: destroying it leaves the descriptor open.
TEST_F(LineReaderTest, TeardownLeavesTheDescriptorOpen) {
  const int fd = open_with("a\n");
  ASSERT_GE(fd, 0);
  { LineReader reader(fd); }
  // Had the destructor closed the descriptor, this second close would fail instead of returning 0.
  EXPECT_EQ(fileaccess::close(fd), 0) << "the descriptor was closed too early";
}

}  // namespace
