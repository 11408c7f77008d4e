// The test for a file that is open or mapped elsewhere, both ways: the lease
// and the scan of /proc must agree on every case.
#include "fileaccess/open_elsewhere_linux.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "exclusive_open_fixture.h"
#include "forked_child.h"

namespace fileaccess::detail {
namespace {

TEST_F(ExclusiveOpenTest, FileOpenOrMappedInAnotherProcessIsOpenElsewhere) {
  const std::string file = path();
  struct Case {
    const char* name;
    std::function<bool()> setup;  // run in the other process
    bool open_elsewhere;
  };
  const Case cases[] = {
      {"nothing else", [] { return true; }, false},
      {"open for reading", [&] { return ::open(file.c_str(), O_RDONLY) >= 0; }, true},
      {"open for writing", [&] { return ::open(file.c_str(), O_WRONLY) >= 0; }, true},
      {"mapped, descriptor closed",
       [&] {
         const int fd = ::open(file.c_str(), O_RDONLY);
         void* map = mmap(nullptr, 1, PROT_READ, MAP_SHARED, fd, 0);
         ::close(fd);
         return map != MAP_FAILED;
       },
       true},
      {"O_PATH only", [&] { return ::open(file.c_str(), O_PATH) >= 0; }, false},
  };
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForkedChild other(c.setup);
    ASSERT_TRUE(other.ready());
    const Elsewhere leased = lease_test(fd);
    if (leased != Elsewhere::unknown) {
      EXPECT_EQ(leased, c.open_elsewhere ? Elsewhere::yes : Elsewhere::no);
    }
    EXPECT_EQ(found_in_proc(fd), c.open_elsewhere);
    EXPECT_EQ(open_elsewhere(fd), c.open_elsewhere);
  }
  ::close(fd);
}

// The held descriptor itself is not "elsewhere"; once the other opener is
// gone, the file is free again.
TEST_F(ExclusiveOpenTest, FileIsFreeOnceTheOtherOpenerCloses) {
  const std::string file = path();
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ForkedChild other([&] { return ::open(file.c_str(), O_RDONLY) >= 0; });
  ASSERT_TRUE(other.ready());
  EXPECT_TRUE(open_elsewhere(fd));
  other.let_go();
  EXPECT_FALSE(open_elsewhere(fd));
  EXPECT_FALSE(found_in_proc(fd));
  ::close(fd);
}

TEST_F(ExclusiveOpenTest, FileOpenInAnotherProcessIsRefusedAsInUse) {
  const std::string file = path();
  ForkedChild other([&] { return ::open(file.c_str(), O_RDONLY) >= 0; });
  ASSERT_TRUE(other.ready());
  Refusal why = Refusal::none;
  errno = 0;
  EXPECT_EQ(sopen(file.c_str(), open_read_only, share_deny_read_write, permission_read, why), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(why, Refusal::in_use);
}

}  // namespace
}  // namespace fileaccess::detail
