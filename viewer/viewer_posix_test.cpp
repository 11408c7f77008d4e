// The viewer's hold against the other lock users of a POSIX system.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "viewer_fixture.h"

namespace {

bool have_flock() { return std::system("command -v flock >/dev/null 2>&1") == 0; }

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

// A FIFO would block a plain open until a writer comes; it must fail at once.
TEST_F(ViewerTest, FifoIsAGenericFailure) {
  ASSERT_EQ(mkfifo(dir.file("test01.cpp").c_str(), 0600), 0);
  const auto result = run_viewer();
  EXPECT_EQ(result.err, open_failed);
  EXPECT_EQ(result.exit_code, 1);
}

// The kernel releases the hold however the process ends, Ctrl+C included.
TEST_F(ViewerTest, HoldEndsWithTheSignalThatEndsTheProcess) {
  put("x\n");
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    auto holder = start_holding();
    holder->kill(signal);
    EXPECT_EQ(holder->finish().signal, signal);
    expect_free();
  }
}

TEST_F(ViewerTest, WriteToAFullDeviceIsAFailure) {
  put("a\n");
  Process full(viewer(), dir.path(), Process::Input::pipe, "/dev/full", true);
  full.close_input();
  EXPECT_EQ(full.finish().exit_code, 1);
}

}  // namespace
