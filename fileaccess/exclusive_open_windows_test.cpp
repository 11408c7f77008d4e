// The hold as Windows makes it: share mode 0, enforced by the system for
// every other opener, in this process or any other.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "exclusive_open_fixture.h"

namespace fileaccess {
namespace {

// Opens the way a tolerant application does: any access, sharing everything.
HANDLE open_shared(const std::string& path, DWORD access) {
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST_F(ExclusiveOpenTest, HoldShutsOutEveryOtherOpenerUntilClose) {
  const int fd = sopen_held(path());
  ASSERT_GE(fd, 0);
  // Opens that ask for no data access (attributes only) are never refused.
  for (const DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}, DWORD{DELETE}}) {
    SCOPED_TRACE(access);
    EXPECT_EQ(open_shared(path(), access), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  ASSERT_EQ(close(fd), 0);
  HANDLE after = open_shared(path(), GENERIC_READ);
  EXPECT_NE(after, INVALID_HANDLE_VALUE);
  CloseHandle(after);
}

TEST_F(ExclusiveOpenTest, FileOpenElsewhereIsRefusedWithEACCES) {
  HANDLE other = open_shared(path(), GENERIC_READ);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  errno = 0;
  EXPECT_EQ(sopen_held(path()), -1);
  EXPECT_EQ(errno, EACCES);
  CloseHandle(other);
}

TEST_F(ExclusiveOpenTest, DeviceIsNotAFileInUse) {
  errno = 0;
  EXPECT_EQ(sopen_held("NUL"), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace fileaccess
