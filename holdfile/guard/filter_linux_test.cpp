// The guard's filter: which calls reach the guard, for which architectures,
// and what the filter decides by itself.
#include "holdfile/guard/filter_linux.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace holdfile {
namespace {

// Each name is first resolved to the architecture's own number, as open is 2 on x86-64 and 5 on
// i386, so a table that mixed the two up would return another rule or none.
TEST(GuardFilterTest, EveryCallThatReachesAFileHasItsRuleOnBothArchitectures) {
  struct Case {
    const char* name;
    Call call;
    bool on_i386_only;
  };
  const Case cases[] = {
      {"open", Call::open, false},
      {"openat", Call::open, false},
      {"openat2", Call::open, false},
      {"creat", Call::open, false},
      {"open_by_handle_at", Call::open, false},
      {"execve", Call::exec, false},
      {"execveat", Call::exec, false},
      {"rename", Call::rename, false},
      {"renameat", Call::rename, false},
      {"renameat2", Call::rename, false},
      {"unlink", Call::unlink, false},
      {"unlinkat", Call::unlink, false},
      {"link", Call::link, false},
      {"linkat", Call::link, false},
      {"truncate", Call::truncate, false},
      {"truncate64", Call::truncate, true},
  };
  for (const Case& c : cases) {
    for (const uint32_t arch : {uint32_t{SCMP_ARCH_X86_64}, uint32_t{SCMP_ARCH_X86}}) {
      if (c.on_i386_only && arch == SCMP_ARCH_X86_64) continue;
      SCOPED_TRACE(std::string(c.name) + (arch == SCMP_ARCH_X86 ? " (i386)" : ""));
      const Rule* rule = find_rule(arch, seccomp_syscall_resolve_name_arch(arch, c.name));
      ASSERT_NE(rule, nullptr);
      EXPECT_STREQ(rule->name, c.name);
      EXPECT_EQ(rule->call, c.call);
    }
  }
  // Unlisted calls, an unknown architecture and numbers on either side of the table's range must
  // give null.
  for (const char* other : {"read", "stat", "getpid", "chdir", "mkdir"})
    EXPECT_EQ(find_rule(SCMP_ARCH_X86_64, seccomp_syscall_resolve_name(other)), nullptr) << other;
  EXPECT_EQ(find_rule(AUDIT_ARCH_X86_64 + 1, SYS_openat), nullptr);
  EXPECT_EQ(find_rule(SCMP_ARCH_X86_64, -1), nullptr);
  EXPECT_EQ(find_rule(SCMP_ARCH_X86_64, 100000), nullptr);
}

TEST(GuardFilterTest, WordsForTheCalls) {
  EXPECT_STREQ(
      std::string(call_article(Call::open)).append(" ").append(call_name(Call::open)).c_str(),
      "an open");
  EXPECT_STREQ(call_article(Call::exec), "an");
  EXPECT_STREQ(call_article(Call::unlink), "an");
  EXPECT_STREQ(call_article(Call::rename), "a");
  EXPECT_STREQ(call_article(Call::link), "a");
  EXPECT_STREQ(call_article(Call::truncate), "a");
}

// A child under the filter: O_PATH opens, x32 calls and io_uring_setup are
// decided by the filter itself; an ordinary open is handed over.
TEST(GuardFilterTest, TheFilterHandsOverOnlyWhatTheGuardMustSee) {
  const GuardFilter filter;
  if (filter.error() != 0) GTEST_SKIP() << "no seccomp user notification here";
  int sockets[2];
  // SOCK_SEQPACKET keeps the report one message, and a child that dies without reporting shows as
  // end of file.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets), 0);
  const pid_t child = fork();
  if (child == 0) {
    const int listener = filter.install();
    send_report(sockets[1], listener < 0 ? errno : 0, listener);
    if (listener < 0) _exit(1);
    // The copy sent to the parent keeps the listener alive; were this one kept too, the child's
    // open would hang rather than fail if the parent went away.
    close(listener);
    // Each check owns one bit of the exit status, so 6 would mean that both the x32 and the
    // io_uring_setup checks failed.
    int failures = 0;
    if (open("/", O_PATH | O_CLOEXEC) < 0) failures |= 1;
    if (syscall(0x40000000L | SYS_getpid) != -1 || errno != ENOSYS) failures |= 2;
    unsigned char params[120] = {};
    if (syscall(SYS_io_uring_setup, 1, params) != -1 || errno != ENOSYS) failures |= 4;
    if (open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) failures |= 8;  // answered below
    _exit(failures);
  }
  // Without this the parent would itself hold the child's end open, and receive_report would wait
  // forever if the child died before reporting.
  close(sockets[1]);
  int error = 0;
  const int listener = receive_report(sockets[0], error);
  close(sockets[0]);
  ASSERT_GE(listener, 0) << std::strerror(error);
  // The kernel rejects a request buffer that is not zeroed, with EINVAL.
  seccomp_notif request{};
  ASSERT_EQ(ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request), 0);
  // glibc's open issues openat with AT_FDCWD, so the flags are argument 2.
  EXPECT_EQ(request.data.nr, SYS_openat);
  EXPECT_EQ(request.data.args[2] & O_PATH, 0U);  // the O_PATH open never came here
  seccomp_notif_resp response{};
  // The id ties the answer to the waiting call; with CONTINUE the kernel runs that call itself,
  // and the response's error and val have to stay 0.
  response.id = request.id;
  response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  EXPECT_EQ(ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response), 0);
  int status = 0;
  // Waiting comes after the answer, since the child is blocked in open until then, and the
  // listener stays open until the child has ended.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(listener);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace holdfile
