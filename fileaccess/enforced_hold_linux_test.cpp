// The hold as the kernel enforces it for a privileged holder: every other
// process's open is refused with EBUSY, ours go through, and close() ends it.
#include "fileaccess/enforced_hold_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "exclusive_open_fixture.h"
#include "fanotify_support.h"
#include "fileaccess/enforcement_linux.h"
#include "proc_info.h"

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

// A program that waits on other things (holdfile) learns whom the kernel
// refused, and takes the mark again once its answerer is gone.
TEST_F(EnforcedHoldTest, RefusalsAreReportedAndALostMarkIsTakenAgain) {
  report_refused_opens(true);
  const int fd = sopen_held(path());
  report_refused_opens(false);
  ASSERT_GE(fd, 0);
  const auto open_file = [&] { return ::open(path().c_str(), O_RDONLY); };
  EXPECT_EQ(enforcement_of(fd).how, Enforcement::answerer);
  int news_fd = -1;
  const auto wait_for_news = [&] {
    const auto news = enforcement_news();
    if (news.size() != 1) return false;
    news_fd = news[0];
    pollfd ready{news_fd, POLLIN, 0};
    return poll(&ready, 1, 5000) == 1;
  };

  const pid_t opener = fork();
  if (opener == 0) _exit(open_file() == -1 && errno == EBUSY ? 0 : 1);
  int status = 0;
  waitpid(opener, &status, 0);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(wait_for_news());
  EnforcementNews news = read_enforcement_news(news_fd);
  ASSERT_EQ(news.refused.size(), 1U);
  EXPECT_EQ(news.refused[0].fd, fd);
  EXPECT_EQ(news.refused[0].pid, opener);
  EXPECT_FALSE(news.refused[0].exec);
  EXPECT_STREQ(news.refused[0].name, proc::name_of(getpid()).c_str());
  EXPECT_TRUE(news.lost.empty());

  const pid_t answerer = proc::child_named(getpid(), "hold-answerer");
  ASSERT_GT(answerer, 0);
  // A full queue would let an open through unanswered.
  for (const unsigned flags : proc::fanotify_flags_of(answerer))
    EXPECT_NE(flags & FAN_UNLIMITED_QUEUE, 0U);
  EXPECT_EQ(proc::fanotify_flags_of(answerer).size(), 1U);
  kill(answerer, SIGKILL);
  ASSERT_TRUE(wait_for_news());
  news = read_enforcement_news(news_fd);
  EXPECT_EQ(news.ended, Enforcement::answerer);
  EXPECT_EQ(news.lost, std::vector<int>{fd});
  EXPECT_EQ(enforcement_of(fd).how, Enforcement::none);
  EXPECT_EQ(errno_in_child(open_file), 0) << "without its answerer the hold is advisory";

  ASSERT_EQ(renew_enforcement(fd).how, Enforcement::answerer);
  EXPECT_EQ(errno_in_child(open_file), EBUSY);
  close(fd);
  EXPECT_EQ(errno_in_child(open_file), 0);
  EXPECT_TRUE(enforcement_news().empty());
}

// Kernels before 6.14 take no errno with a denial: the answerer falls back
// to a plain FAN_DENY, which the opener sees as EPERM, and never leaves it
// waiting. This kernel takes the errno, so the test makes the answerer
// start from the fallback.
TEST_F(EnforcedHoldTest, WithoutDenyErrnoOpenersAreRefusedWithEPERM) {
  detail::deny_without_errno_for_testing(true);
  const int fd = sopen_held(path());
  detail::deny_without_errno_for_testing(false);
  ASSERT_GE(fd, 0);
  const auto open_file = [&] { return ::open(path().c_str(), O_RDONLY); };
  EXPECT_EQ(errno_in_child(open_file), EPERM);
  EXPECT_EQ(errno_in_child(open_file), EPERM) << "every denial, not only the first";
  // Another holder takes EPERM as in use, as it takes EBUSY.
  const int error = errno_in_child([&] {
    Refusal why = Refusal::none;
    const int second =
        sopen(path().c_str(), open_read_only, share_deny_read_write, permission_read, why);
    if (second < 0 && errno == EACCES && why == Refusal::in_use) errno = EBUSY;
    return second;
  });
  EXPECT_EQ(error, EBUSY);
  close(fd);
  EXPECT_EQ(errno_in_child(open_file), 0);
}

}  // namespace
}  // namespace fileaccess
