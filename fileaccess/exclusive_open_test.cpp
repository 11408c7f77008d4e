// sopen, close and read_text as every platform has them.
#include "fileaccess/exclusive_open.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "exclusive_open_fixture.h"

namespace fileaccess {
namespace {

constexpr int read_only = open_read_only;

// Seeking by zero bytes returns the offset without moving it, so a test can check where
// read_text() left the file.
long long position(int fd) {
#if defined(_WIN32)
  return _lseeki64(fd, 0, SEEK_CUR);
#else
  return ::lseek(fd, 0, SEEK_CUR);
#endif
}

TEST_F(ExclusiveOpenTest, MissingFileIsENOENT) {
  errno = 0;
  // Starts at none, so that finding other afterwards proves that sopen() set it.
  Refusal why = Refusal::none;
  EXPECT_EQ(sopen(dir.file("missing").c_str(), read_only, share_deny_read_write, 0, why), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(why, Refusal::other);
}

// The first descriptor stays open across the second attempt, so the refusal comes from a holder in
// the same process; the open after close() shows that the hold went with the descriptor.
TEST_F(ExclusiveOpenTest, SecondOpenInSameProcessIsRefusedUntilClose) {
  const int first = sopen_held(path());
  ASSERT_GE(first, 0);
  errno = 0;
  Refusal why = Refusal::none;
  EXPECT_EQ(sopen(path().c_str(), read_only, share_deny_read_write, permission_read, why), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(why, Refusal::in_use);
  ASSERT_EQ(close(first), 0);

  const int again = sopen_held(path());
  EXPECT_GE(again, 0);
  close(again);
}

TEST_F(ExclusiveOpenTest, CloseTwiceFailsTheSecondTime) {
  const int fd = sopen_held(path());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(close(fd), 0);
  errno = 0;
  EXPECT_EQ(close(fd), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(ExclusiveOpenTest, DirectoryIsNotAFileInUse) {
  errno = 0;
  EXPECT_EQ(sopen_held(dir.path().string()), -1);
  EXPECT_EQ(errno, EISDIR);
}

TEST_F(ExclusiveOpenTest, ShareDenyNoneTakesNoHold) {
  const int first = sopen(path().c_str(), read_only, share_deny_none, permission_read);
  // Made while the first descriptor is still open; with a close in between, success would prove
  // nothing.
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
  // In order: no access kind, two access kinds, both translation modes, and a share value that is
  // neither declared mode.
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
  close(fd);
  EXPECT_TRUE(std::filesystem::is_regular_file(created));
}

// chunk must not exceed the 1024 bytes of buffer. The loop ends on 0 and on -1 alike, so a failed
// read shows up only as missing text.
std::string read_all(int fd, std::size_t chunk) {
  std::string text;
  char buffer[1024];
  ssize_t got = 0;
  while ((got = read_text(fd, buffer, chunk)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

TEST_F(ExclusiveOpenTest, TextReadsDropCarriageReturnsAndStopAtControlZ) {
  // The literal is split because a hex escape takes in every hex digit after it, and the a of
  // "after" is one. Four delivered characters and four dropped carriage returns precede the 0x1A,
  // which puts it at offset 8.
  dir.write("f.txt", std::string("a\r\nb\rc\r\r\x1A") + "after\n");
  const int fd = sopen_held(path());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_all(fd, 3), "a\nbc");
  // The end is sticky and the position rests on the 0x1A byte.
  char byte = 0;
  EXPECT_EQ(read_text(fd, &byte, 1), 0);
  EXPECT_EQ(position(fd), 8);
  close(fd);
}

TEST_F(ExclusiveOpenTest, BinaryReadsAreUntranslated) {
  // Here b is the hex digit to keep apart. Read two bytes at a time, all five must come back, the
  // one after 0x1A included.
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
  // The open itself succeeds; the refusal belongs to the read.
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
