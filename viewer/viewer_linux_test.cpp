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
#include "proc_info.h"
#include "terminal_job.h"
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

// The process that answers the kernel for the viewer's mark.
pid_t answerer_of(pid_t holder) { return proc::child_named(holder, "hold-answerer"); }

// The viewer's own process stays single-threaded; the answerer has a
// process group of its own, where the terminal's job control cannot reach
// it, and no open of the held file (only an O_PATH descriptor, which holds
// no lock, to find its mark again).
TEST_F(EnforcedViewerTest, HolderHasOneThreadAndTheAnswererNothingOfTheFile) {
  put("x\n");
  auto holder = start_holding();
  EXPECT_EQ(proc::threads_of(holder->pid()), 1);
  const pid_t answerer = answerer_of(holder->pid());
  ASSERT_GT(answerer, 0) << "no hold-answerer among the viewer's children";
  EXPECT_EQ(proc::group_of(answerer), answerer);
  EXPECT_NE(proc::group_of(answerer), proc::group_of(holder->pid()));
  EXPECT_FALSE(proc::has_descriptor_of(answerer, dir.file("test01.cpp")));
  holder->send("\n");
  EXPECT_EQ(holder->finish().exit_code, 0);
  EXPECT_TRUE(proc::wait_for_state(answerer, '\0', 5s)) << "the answerer outlived the hold";
}

// However the viewer is stopped, the hold stays and nobody waits on it:
// `timeout` would end a waiting cat with 124.
class StoppedViewerTest : public EnforcedViewerTest {
 protected:
  void expect_refused_while_stopped(pid_t viewer_pid) const {
    ASSERT_TRUE(proc::wait_for_state(viewer_pid, 'T', 5s)) << "the viewer did not stop";
    const auto refused = run(shell("timeout 5 cat test01.cpp"), dir.path());
    EXPECT_EQ(refused.exit_code, 1) << "124 would mean that cat waited on a stopped viewer";
    EXPECT_NE(refused.err.find(busy), std::string::npos) << refused.err;
    expect_refused_as_in_use();
    EXPECT_EQ(proc::state_of(viewer_pid), 'T');
  }
  void expect_readable_again() const {
    EXPECT_EQ(run(shell("timeout 5 cat test01.cpp"), dir.path()).out, "x\n");
  }
};

TEST_F(StoppedViewerTest, SigstopLeavesOpenersRefusedAtOnce) {
  put("x\n");
  auto holder = start_holding();
  holder->kill(SIGSTOP);
  expect_refused_while_stopped(holder->pid());
  holder->kill(SIGCONT);
  holder->send("\n");
  EXPECT_EQ(holder->finish().exit_code, 0);
  expect_readable_again();
}

// Ctrl+Z on the viewer's terminal stops it as it stops any job, and it goes
// on where it was once continued.
TEST_F(StoppedViewerTest, CtrlZOnItsTerminalStopsItAndOpenersAreRefusedAtOnce) {
  put("x\n");
  TerminalJob job(viewer(), dir.path(), true);
  ASSERT_TRUE(job.wait_for_output("Press enter to exit program.", 20s)) << job.output();
  job.type("\x1a");
  expect_refused_while_stopped(job.pid());
  kill(job.pid(), SIGCONT);
  job.type("\n");
  EXPECT_TRUE(proc::wait_for_state(job.pid(), '\0', 20s)) << "the viewer did not end after Enter";
  expect_readable_again();
}

// A viewer started in the background stops when it reads the terminal.
TEST_F(StoppedViewerTest, BackgroundReadOfTheTerminalStopsItAndOpenersAreRefused) {
  put("x\n");
  TerminalJob job(viewer(), dir.path(), false);
  ASSERT_TRUE(job.wait_for_output("Press enter to exit program.", 20s)) << job.output();
  expect_refused_while_stopped(job.pid());
  kill(job.pid(), SIGKILL);
  EXPECT_TRUE(proc::wait_for_state(job.pid(), '\0', 5s));
  expect_readable_again();
}

// The answerer dies with the viewer, and the kernel lets openers through.
TEST_F(EnforcedViewerTest, KillingTheHolderFreesTheFileAndLeavesNoAnswerer) {
  put("x\n");
  auto holder = start_holding();
  const pid_t answerer = answerer_of(holder->pid());
  ASSERT_GT(answerer, 0);
  holder->kill(SIGKILL);
  holder->finish();
  EXPECT_EQ(run(shell("timeout 5 cat test01.cpp"), dir.path()).out, "x\n");
  EXPECT_TRUE(proc::wait_for_state(answerer, '\0', 5s)) << "the answerer outlived the viewer";
}

// Without its answerer the mark is gone: openers go through rather than
// wait, and the locks still refuse lock users and a second viewer.
TEST_F(EnforcedViewerTest, KillingTheAnswererLeavesNoOpenerWaiting) {
  put("x\n");
  auto holder = start_holding();
  const pid_t answerer = answerer_of(holder->pid());
  ASSERT_GT(answerer, 0);
  kill(answerer, SIGKILL);
  ASSERT_TRUE(proc::wait_for_state(answerer, '\0', 5s));
  const auto cat = run(shell("timeout 5 cat test01.cpp"), dir.path());
  EXPECT_EQ(cat.exit_code, 0) << "124 would mean that cat waited on the dead answerer";
  EXPECT_EQ(cat.out, "x\n");
  EXPECT_NE(run(shell("flock -n test01.cpp true"), dir.path()).exit_code, 0);
  expect_refused_as_in_use();
  holder->send("\n");
  EXPECT_EQ(holder->finish().exit_code, 0);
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
