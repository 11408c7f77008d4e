// Runs the built viewer in a directory of its own, as a user would, and
// compares what it writes byte for byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace {

const std::string prompt = "\n\nPress enter to exit program.\n";
const std::string in_use = "\nFile is being accessed by another application.\nPress enter.\n";
const std::string open_failed = "\nsopen failed!!!\nPress enter.\n";

std::vector<std::string> viewer(std::vector<std::string> args = {}) {
  args.insert(args.begin(), VIEWER_PATH);
  return args;
}

// What the viewer shows for these pieces: each on a line, then the prompt.
std::string shown(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) out += piece + "\n";
  return out + prompt;
}

bool have_flock() { return std::system("command -v flock >/dev/null 2>&1") == 0; }

class ViewerTest : public ::testing::Test {
 protected:
  void put(std::string_view bytes) const { dir.write("test01.cpp", bytes); }
  Process::Result run_viewer(std::string_view input = "") const {
    return run(viewer(), dir.path(), input);
  }

  // Starts a viewer and waits until it holds the file at its prompt.
  std::unique_ptr<Process> start_holding() const {
    auto holder = std::make_unique<Process>(viewer(), dir.path());
    EXPECT_TRUE(holder->wait_for_output("Press enter to exit program.\n"));
    return holder;
  }

  void expect_refused_as_in_use() const {
    const auto second = run_viewer();
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, in_use);
    EXPECT_EQ(second.exit_code, 1);
  }

  void expect_free() const {
    const auto next = run_viewer();
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(next.exit_code, 0);
  }

  TempDir dir;
};

struct Fixture {
  const char* name;
  std::string bytes;
  std::vector<std::string> pieces;
};

std::string str(std::size_t count, char c) { return std::string(count, c); }

std::vector<std::string> many_blocks_pieces() {
  std::vector<std::string> pieces(37, str(79, 'q'));  // 37 * 79 = 2923
  pieces.push_back(str(77, 'q'));
  pieces.resize(pieces.size() + 5);
  return pieces;
}

TEST_F(ViewerTest, ShowsTheFileInPiecesThenThePrompt) {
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

TEST_F(ViewerTest, MissingFileIsAGenericFailure) {
  const auto result = run_viewer("\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, open_failed);
  EXPECT_EQ(result.exit_code, 1);
}

// A directory or FIFO of that name is not a file in use, and must not hang.
TEST_F(ViewerTest, NameThatIsNotARegularFileIsAGenericFailure) {
  const std::string name = dir.file("test01.cpp");
  const auto make_directory = [](const char* path) { return mkdir(path, 0700); };
  const auto make_fifo = [](const char* path) { return mkfifo(path, 0600); };
  for (auto make : {+make_directory, +make_fifo}) {
    ASSERT_EQ(make(name.c_str()), 0);
    const auto result = run_viewer();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, open_failed);
    EXPECT_EQ(result.exit_code, 1);
    std::filesystem::remove(name);
  }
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

TEST_F(ViewerTest, HoldShutsOutFlockAndLockfUsersUntilEnter) {
  if (!have_flock()) GTEST_SKIP() << "flock(1) is not installed";
  put("x\n");
  auto holder = start_holding();
  const std::string file = dir.file("test01.cpp");
  const std::string try_flock = "flock -n '" + file + "' true";
  // lockf(3) needs a writable descriptor; so does every record-lock writer.
  const auto try_lockf = [&] {
    const int fd = ::open(file.c_str(), O_RDWR);
    const int locked = lockf(fd, F_TLOCK, 0);
    ::close(fd);
    return locked == 0;
  };
  EXPECT_NE(std::system(try_flock.c_str()), 0);
  EXPECT_FALSE(try_lockf());

  holder->send("\n");
  EXPECT_EQ(holder->finish().exit_code, 0);
  EXPECT_EQ(std::system(try_flock.c_str()), 0);
  EXPECT_TRUE(try_lockf());
}

TEST_F(ViewerTest, FileHeldByFlockIsInUse) {
  if (!have_flock()) GTEST_SKIP() << "flock(1) is not installed";
  put("x\n");
  Process holder({"flock", "test01.cpp", "sh", "-c", "echo held; exec cat"}, dir.path());
  ASSERT_TRUE(holder.wait_for_output("held\n"));
  expect_refused_as_in_use();
  holder.close_input();
  holder.finish();
  expect_free();
}

TEST_F(ViewerTest, FileWithARecordLockIsInUse) {
  put("x\n");
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Holds a lockf(3) lock until the test closes its end of `release`.
    ::close(release[1]);
    const int fd = ::open(dir.file("test01.cpp").c_str(), O_RDWR);
    char byte = lockf(fd, F_TLOCK, 0) == 0 ? 'y' : 'n';
    if (::write(ready[1], &byte, 1) != 1 || ::read(release[0], &byte, 1) < 0) _exit(1);
    _exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char locked = 0;
  ASSERT_EQ(::read(ready[0], &locked, 1), 1);
  ASSERT_EQ(locked, 'y');
  expect_refused_as_in_use();
  ::close(release[1]);
  ::close(ready[0]);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  expect_free();
}

// The kernel releases the hold however the process ends.
TEST_F(ViewerTest, HoldEndsWhenTheProcessIsKilled) {
  put("x\n");
  for (int signal : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    auto holder = start_holding();
    holder->kill(signal);
    EXPECT_EQ(holder->finish().signal, signal);
    expect_free();
  }
}

TEST_F(ViewerTest, PauseAtEndOfInputReturnsAtOnce) {
  put("a\n");
  Process closed(viewer(), dir.path(), Process::Input::closed);
  const auto result = closed.finish();
  // With standard input closed the file gets descriptor 0, which still works.
  EXPECT_EQ(result.out, shown({"a"}));
  EXPECT_EQ(result.exit_code, 0);
}

TEST_F(ViewerTest, ArgumentsAreIgnored) {
  put("a\n");
  const auto result = run(viewer({"--help", "other.txt"}), dir.path());
  EXPECT_EQ(result.out, shown({"a"}));
  EXPECT_EQ(result.exit_code, 0);
}

TEST_F(ViewerTest, FailedWriteToStandardOutputIsAFailure) {
  put("a\n");
  Process full(viewer(), dir.path(), Process::Input::pipe, "/dev/full");
  full.close_input();
  EXPECT_EQ(full.finish().exit_code, 1);
}

}  // namespace
