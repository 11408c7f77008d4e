// The hold as POSIX systems make it: both advisory lock families, taken
// without waiting, against other processes and other descriptors.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "exclusive_open_fixture.h"

namespace fileaccess {
namespace {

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

TEST_F(ExclusiveOpenTest, FifoAndDeviceAreNotFilesInUse) {
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    int error;
  };
  // A directory is covered by the portable tests.
  const Case cases[] = {{dir.file("fifo"), EINVAL}, {"/dev/null", EINVAL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    EXPECT_EQ(sopen_held(c.path), -1);
    EXPECT_EQ(errno, c.error);
  }
}

// Refused by permissions, the open is EACCES too, but not "in use". Root
// reads every file, so the open is made as an unprivileged user.
TEST_F(ExclusiveOpenTest, FileRefusedForPermissionsIsEACCESButNotInUse) {
  ASSERT_EQ(chmod(path().c_str(), 0), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(2);
    Refusal why = Refusal::none;
    errno = 0;
    const int fd = sopen(path().c_str(), open_read_only, share_deny_read_write, 0, why);
    _exit(fd == -1 && errno == EACCES && why == Refusal::other ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace fileaccess
