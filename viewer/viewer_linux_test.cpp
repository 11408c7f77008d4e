// The viewer's hold on Linux against applications that take no lock: refused
// by the kernel when the viewer is privileged, and "in use" whenever the file
// is open or mapped elsewhere. Unprivileged runs use setpriv(1).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fanotify_support.h"
#include "forked_child.h"
#include "viewer_fixture.h"

namespace {

constexpr const char* prompt = "Press enter to exit program.\n";
constexpr const char* busy = "Device or resource busy";

// The command run as the unprivileged user nobody, optionally with
// CAP_SYS_ADMIN kept as an ambient capability.
std::vector<std::string> as_user(std::vector<std::string> argv, bool sys_admin = false) {
  std::vector<std::string> prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  if (sys_admin) {
    prefix.insert(prefix.end(), {"--inh-caps=+sys_admin", "--ambient-caps=+sys_admin"});
  }
  argv.insert(argv.begin(), prefix.begin(), prefix.end());
  return argv;
}

std::vector<std::string> shell(const std::string& command) { return {"sh", "-c", command}; }

class LinuxViewerTest : public ViewerTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || std::system("command -v setpriv >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs root and setpriv(1) to run programs as another user";
  }
  void give_file_to_user() const {
    ASSERT_EQ(chown(dir.file("test01.cpp").c_str(), 65534, 65534), 0);
  }
  std::unique_ptr<Process> start_holding_as(const std::vector<std::string>& argv) const {
    auto holder = std::make_unique<Process>(argv, dir.path());
    EXPECT_TRUE(holder->wait_for_output(prompt));
    return holder;
  }
  // A command that keeps the file open until the test ends it.
  std::unique_ptr<Process> keep_open(std::vector<std::string> prefix = {}) const {
    auto command = shell("exec 3<test01.cpp; echo open; exec sleep 60");
    command.insert(command.begin(), prefix.begin(), prefix.end());
    auto opener = std::make_unique<Process>(command, dir.path());
    EXPECT_TRUE(opener->wait_for_output("open\n"));
    return opener;
  }
};

class EnforcedViewerTest : public LinuxViewerTest {
 protected:
  void SetUp() override {
    LinuxViewerTest::SetUp();
    if (!IsSkipped() && !have_fanotify_permission_events()) GTEST_SKIP() << no_fanotify;
  }
};

TEST_F(EnforcedViewerTest, EveryOtherApplicationIsRefusedUntilEnter) {
  put("x\n");
  ASSERT_EQ(link(dir.file("test01.cpp").c_str(), dir.file("link").c_str()), 0);
  const std::vector<std::vector<std::string>> openers = {
      shell("cat test01.cpp"),     shell("exec 3<test01.cpp"), shell("exec 3<>test01.cpp"),
      shell("exec 3>>test01.cpp"), shell("cat link"),          as_user(shell("cat test01.cpp")),
  };
  auto holder = start_holding();
  for (const auto& opener : openers) {
    SCOPED_TRACE(opener.back());
    const auto refused = run(opener, dir.path());
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find(busy), std::string::npos) << refused.err;
  }
  expect_refused_as_in_use();

  holder->send("\n");
  EXPECT_EQ(holder->finish().exit_code, 0);
  for (const auto& opener : openers) {
    SCOPED_TRACE(opener.back());
    EXPECT_EQ(run(opener, dir.path()).exit_code, 0);
  }
}

// Ctrl+Z or a background read would stop the viewer and leave every other
// opener waiting on it; those stops are ignored. A kill ends the hold at once.
TEST_F(EnforcedViewerTest, StopSignalsLeaveOpenersRefusedAtOnceAndKillReleases) {
  put("x\n");
  auto holder = start_holding();
  holder->kill(SIGTSTP);
  holder->kill(SIGTTIN);
  const auto refused = run(shell("timeout 5 cat test01.cpp"), dir.path());
  EXPECT_EQ(refused.exit_code, 1) << "124 would mean that cat waited on a stopped viewer";
  EXPECT_NE(refused.err.find(busy), std::string::npos);
  EXPECT_TRUE(holder->running());

  holder->kill(SIGKILL);
  holder->finish();
  EXPECT_EQ(run(shell("timeout 5 cat test01.cpp"), dir.path()).out, "x\n");
}

TEST_F(LinuxViewerTest, FileOpenOrMappedElsewhereIsInUse) {
  put("x\n");
  {
    auto opener = keep_open();
    expect_refused_as_in_use();
  }
  const std::string file = dir.file("test01.cpp");
  ForkedChild mapper([&] {
    const int fd = ::open(file.c_str(), O_RDONLY);
    void* map = mmap(nullptr, 1, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    return map != MAP_FAILED;
  });
  ASSERT_TRUE(mapper.ready());
  expect_refused_as_in_use();
  mapper.let_go();
  expect_free();
}

// Every loser of the race still has the file open for a moment; the winner
// must not take that for a file in use.
TEST_F(LinuxViewerTest, FortyInstancesAtOnceLeaveExactlyOneHolder) {
  put("x\n");
  std::vector<std::unique_ptr<Process>> viewers;
  viewers.reserve(40);
  for (int i = 0; i < 40; ++i) viewers.push_back(std::make_unique<Process>(viewer(), dir.path()));
  // A refused viewer waits for Enter too, so each is told apart by what it says.
  std::vector<bool> decided(viewers.size(), false);
  int holders = 0;
  int refused = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (holders + refused < 40 && std::chrono::steady_clock::now() < until) {
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      if (decided[i]) continue;
      if (viewers[i]->wait_for_output(prompt, 1ms)) {
        ++holders;
        decided[i] = true;
      } else if (viewers[i]->wait_for_error("Press enter.\n", 1ms)) {
        ++refused;
        decided[i] = true;
      }
    }
  }
  EXPECT_EQ(holders, 1);
  EXPECT_EQ(refused, 39);
  for (auto& one : viewers) {
    one->send("\n");
    one->finish();
  }
}

// Without privilege the hold is advisory: lock users are refused, root's
// cat still reads the file.
TEST_F(LinuxViewerTest, AsAUserTheHoldIsAdvisory) {
  put("x\n");
  auto holder = start_holding_as(as_user(viewer()));
  EXPECT_EQ(run(shell("cat test01.cpp"), dir.path()).out, "x\n");
  EXPECT_NE(run(shell("flock -n test01.cpp true"), dir.path()).exit_code, 0);
  const auto second = run(as_user(viewer()), dir.path());
  EXPECT_EQ(second.err, in_use);
  holder->send("\n");
  EXPECT_EQ(holder->finish().exit_code, 0);
}

// The user's own file is tested with a lease, root's by scanning /proc.
TEST_F(LinuxViewerTest, AsAUserAFileOpenInTheUsersOtherProcessIsInUse) {
  for (bool own_file : {true, false}) {
    SCOPED_TRACE(own_file ? "the user's own file" : "root's file");
    put("x\n");
    if (own_file) give_file_to_user();
    auto opener = keep_open(as_user({}));
    const auto refused = run(as_user(viewer()), dir.path());
    EXPECT_EQ(refused.err, in_use);
    EXPECT_EQ(refused.exit_code, 1);
  }
}

// CAP_SYS_ADMIN alone does not let a user block root's own opens of root's
// files: the kernel enforces the hold only on a file of the real user's.
TEST_F(EnforcedViewerTest, AUserWithSysAdminEnforcesOnlyTheirOwnFiles) {
  for (bool own_file : {false, true}) {
    SCOPED_TRACE(own_file ? "the user's own file" : "root's file");
    put("x\n");
    if (own_file) give_file_to_user();
    auto holder = start_holding_as(as_user(viewer(), true));
    const auto cat = run(shell("cat test01.cpp"), dir.path());
    if (own_file) {
      EXPECT_NE(cat.err.find(busy), std::string::npos) << cat.err;
    } else {
      EXPECT_EQ(cat.out, "x\n");
    }
    holder->send("\n");
    EXPECT_EQ(holder->finish().exit_code, 0);
  }
}

}  // namespace
