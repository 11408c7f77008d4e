#include "fileaccess/exclusive_open.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "temp_dir.h"

namespace fileaccess {
namespace {

constexpr int read_only = open_read_only;

int sopen_held(const std::string& path) {
  return sopen(path.c_str(), read_only, share_deny_read_write, permission_read);
}

class ExclusiveOpenTest : public ::testing::Test {
 protected:
  void SetUp() override { dir.write("f.txt", "contents\n"); }
  std::string path() const { return dir.file("f.txt"); }
  TempDir dir;
};

TEST_F(ExclusiveOpenTest, MissingFileIsENOENT) {
  errno = 0;
  EXPECT_EQ(sopen_held(dir.file("missing")), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(ExclusiveOpenTest, SecondOpenInSameProcessIsRefusedUntilClose) {
  const int first = sopen_held(path());
  ASSERT_GE(first, 0);
  errno = 0;
  EXPECT_EQ(sopen_held(path()), -1);
  EXPECT_EQ(errno, EACCES);
  ASSERT_EQ(close(first), 0);

  const int again = sopen_held(path());
  EXPECT_GE(again, 0);
  close(again);
}

TEST_F(ExclusiveOpenTest, SecondProcessIsRefusedWithEACCES) {
  const int fd = sopen_held(path());
  ASSERT_GE(fd, 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) _exit(sopen_held(path()) == -1 && errno == EACCES ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(fd);
}

// The hold reaches both lock families, in both directions.
TEST_F(ExclusiveOpenTest, HoldShutsOutFlockAndRecordLockUsers) {
  const int fd = sopen_held(path());
  ASSERT_GE(fd, 0);
  const int other = ::open(path().c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(lockf(other, F_TLOCK, 0), -1);
  EXPECT_TRUE(errno == EACCES || errno == EAGAIN) << errno;
  close(fd);
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

TEST_F(ExclusiveOpenTest, FileHeldByOthersIsRefusedWithEACCES) {
  struct Case {
    const char* holder;
    int (*hold)(int fd);
  };
  const Case cases[] = {
      {"flock exclusive", [](int fd) { return flock(fd, LOCK_EX | LOCK_NB); }},
      {"flock shared", [](int fd) { return flock(fd, LOCK_SH | LOCK_NB); }},
      {"lockf", [](int fd) { return lockf(fd, F_TLOCK, 0); }},
      {"record read lock",
       [](int fd) {
         struct flock whole {};
         whole.l_type = F_RDLCK;
         whole.l_whence = SEEK_SET;
         return fcntl(fd, F_SETLK, &whole);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    const int holder = ::open(path().c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(c.hold(holder), 0);
    errno = 0;
    EXPECT_EQ(sopen_held(path()), -1);
    EXPECT_EQ(errno, EACCES);
    ::close(holder);
  }
}

TEST_F(ExclusiveOpenTest, CloseTwiceFailsTheSecondTime) {
  const int fd = sopen_held(path());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(close(fd), 0);
  errno = 0;
  EXPECT_EQ(close(fd), -1);
  EXPECT_EQ(errno, EBADF);
}

// Only a regular file can be held; anything else fails at once and is not
// mistaken for a file in use.
TEST_F(ExclusiveOpenTest, NameThatIsNotARegularFileIsAGenericFailure) {
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {
      {dir.path().string(), EISDIR}, {dir.file("fifo"), EINVAL}, {"/dev/null", EINVAL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    EXPECT_EQ(sopen_held(c.path), -1);
    EXPECT_EQ(errno, c.error);
  }
}

TEST_F(ExclusiveOpenTest, FileRefusedForPermissionsIsEACCES) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ASSERT_EQ(chmod(path().c_str(), 0), 0);
  errno = 0;
  EXPECT_EQ(sopen_held(path()), -1);
  EXPECT_EQ(errno, EACCES);
}

TEST_F(ExclusiveOpenTest, ShareDenyNoneTakesNoHold) {
  const int first = sopen(path().c_str(), read_only, share_deny_none, permission_read);
  const int second = sopen(path().c_str(), read_only, share_deny_none, permission_read);
  EXPECT_GE(first, 0);
  EXPECT_GE(second, 0);
  close(first);
  close(second);
}

TEST_F(ExclusiveOpenTest, InvalidRequestsAreEINVAL) {
  struct Case {
    int access;
    int share;
  };
  const Case cases[] = {{0, share_deny_read_write},
                        {open_read_only | open_write_only, share_deny_read_write},
                        {open_read_only | open_text | open_binary, share_deny_read_write},
                        {open_read_only, 0x30}};
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(sopen(path().c_str(), c.access, c.share, permission_read), -1);
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST_F(ExclusiveOpenTest, CreateMakesAMissingFile) {
  const std::string created = dir.file("new.txt");
  const int fd = sopen(created.c_str(), open_read_write | open_create, share_deny_read_write,
                       permission_read | permission_write);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "x", 1), 1);
  close(fd);
  struct stat status {};
  ASSERT_EQ(stat(created.c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 1);
}

std::string read_all(int fd, std::size_t chunk) {
  std::string text;
  char buffer[1024];
  ssize_t got = 0;
  while ((got = read_text(fd, buffer, chunk)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

TEST_F(ExclusiveOpenTest, TextReadsDropCarriageReturnsAndStopAtControlZ) {
  dir.write("f.txt", std::string("a\r\nb\rc\r\r\x1A") + "after\n");
  const int fd = sopen_held(path());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_all(fd, 3), "a\nbc");
  // The end is sticky and the position rests on the 0x1A byte.
  char byte = 0;
  EXPECT_EQ(read_text(fd, &byte, 1), 0);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 8);
  close(fd);
}

TEST_F(ExclusiveOpenTest, BinaryReadsAreUntranslated) {
  const std::string bytes(
      "a\r\n\x1A"
      "b",
      5);
  dir.write("f.txt", bytes);
  const int fd = sopen(path().c_str(), read_only | open_binary, share_deny_read_write, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_all(fd, 2), bytes);
  close(fd);
}

TEST_F(ExclusiveOpenTest, ReadOnWriteOnlyDescriptorIsEACCES) {
  const int fd = sopen(path().c_str(), open_write_only, share_deny_read_write, 0);
  ASSERT_GE(fd, 0);
  char byte = 0;
  errno = 0;
  EXPECT_EQ(read_text(fd, &byte, 1), -1);
  EXPECT_EQ(errno, EACCES);
  close(fd);
}

}  // namespace
}  // namespace fileaccess
