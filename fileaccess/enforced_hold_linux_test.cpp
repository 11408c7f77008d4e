// The hold as the kernel enforces it for a privileged holder: every other
// process's open is refused with EBUSY, ours go through, and close() ends it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "exclusive_open_fixture.h"
#include "fanotify_support.h"

namespace fileaccess {
namespace {

// Runs `call` in a child process and returns the errno it ended with (0 for
// a successful open).
int errno_in_child(const std::function<int()>& call) {
  const pid_t child = fork();
  if (child == 0) {
    errno = 0;
    const int fd = call();
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class EnforcedHoldTest : public ExclusiveOpenTest {
 protected:
  void SetUp() override {
    if (!have_fanotify_permission_events()) GTEST_SKIP() << no_fanotify;
    ExclusiveOpenTest::SetUp();
  }
};

TEST_F(EnforcedHoldTest, EveryOtherProcessIsRefusedWithEBUSYUntilClose) {
  const std::string file = path();
  const std::string link = dir.file("link");
  ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
  struct Case {
    const char* name;
    std::function<int()> open;
  };
  const Case cases[] = {
      {"read", [&] { return ::open(file.c_str(), O_RDONLY); }},
      {"write", [&] { return ::open(file.c_str(), O_WRONLY); }},
      {"append", [&] { return ::open(file.c_str(), O_WRONLY | O_APPEND); }},
      {"through a hard link", [&] { return ::open(link.c_str(), O_RDONLY); }},
      {"an unprivileged user",
       [&] { return setresuid(65534, 65534, 65534) == 0 ? ::open(file.c_str(), O_RDONLY) : -1; }},
  };
  const int fd = sopen_held(file);
  ASSERT_GE(fd, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errno_in_child(c.open), EBUSY);
  }
  // Our own process is let through, or it would wait on itself.
  const int own = ::open(file.c_str(), O_RDONLY);
  EXPECT_GE(own, 0);
  ::close(own);

  ASSERT_EQ(close(fd), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errno_in_child(c.open), 0);
  }
}

TEST_F(EnforcedHoldTest, AnotherEnforcedHoldIsInUse) {
  const int fd = sopen_held(path());
  ASSERT_GE(fd, 0);
  const int error = errno_in_child([&] {
    Refusal why = Refusal::none;
    const int second =
        sopen(path().c_str(), open_read_only, share_deny_read_write, permission_read, why);
    if (second < 0 && errno == EACCES && why == Refusal::in_use) errno = EBUSY;
    return second;
  });
  EXPECT_EQ(error, EBUSY) << "the second holder must see EACCES and Refusal::in_use";
  close(fd);
}

}  // namespace
}  // namespace fileaccess
