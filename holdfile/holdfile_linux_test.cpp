// holdfile on Linux, run as a user would: what --wait lets go of, what an
// unprivileged user finds in use, and how the command starts on a terminal.
// Unprivileged runs use setpriv(1); what happens on the files is watched
// from outside with inotify.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "forked_child.h"
#include "proc_info.h"
#include "terminal_job.h"
#include "viewer_fixture.h"

namespace {

std::vector<std::string> holdfile(std::vector<std::string> args) {
  args.insert(args.begin(), program_path("holdfile"));
  return args;
}

std::vector<std::string> as_user(std::vector<std::string> argv) {
  const std::vector<std::string> prefix = {"setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};
  argv.insert(argv.begin(), prefix.begin(), prefix.end());
  return argv;
}

int count(const std::string& text, const std::string& part) {
  int found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// Reports when the last opener of a file closes it.
class CloseWatch {
 public:
  explicit CloseWatch(const std::string& file) {
    fd_ = inotify_init1(IN_CLOEXEC);
    if (fd_ >= 0) inotify_add_watch(fd_, file.c_str(), IN_CLOSE);
  }
  ~CloseWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  CloseWatch(const CloseWatch&) = delete;
  CloseWatch& operator=(const CloseWatch&) = delete;

  // True once someone has closed the file, within the deadline.
  bool closed(std::chrono::milliseconds deadline) const {
    pollfd ready = {fd_, POLLIN, 0};
    return fd_ >= 0 && poll(&ready, 1, static_cast<int>(deadline.count())) == 1;
  }

 private:
  int fd_ = -1;
};

class HoldfileLinuxTest : public ViewerTest {};

// While holdfile waits for the one file in use, it holds none of the others,
// so that whoever it waits on may need them; once that file is free it takes
// them all again and runs the command.
TEST_F(HoldfileLinuxTest, WhileWaitingTheFilesAlreadyHeldAreLetGo) {
  put("x\n");
  dir.write("other.txt", "y\n");
  auto viewer_holding = start_holding();
  CloseWatch other_closed(dir.file("other.txt"));
  // The command finds other.txt held again: the inner holdfile gets 1.
  Process waiting(holdfile({"--wait", "60", "other.txt", "test01.cpp", "--",
                            program_path("holdfile"), "other.txt", "--", "true"}),
                  dir.path());
  ASSERT_TRUE(other_closed.closed(20s)) << "other.txt was taken and never let go";
  const auto meanwhile = run(holdfile({"--wait", "20", "other.txt", "--", "true"}), dir.path());
  EXPECT_EQ(meanwhile.exit_code, 0) << "other.txt stayed held during the wait";
  EXPECT_TRUE(waiting.running());

  viewer_holding->send("\n");
  viewer_holding->finish();
  const auto result = waiting.finish(30s);
  EXPECT_EQ(result.err, "holdfile: other.txt: in use by another application\n");
  EXPECT_EQ(result.exit_code, 1) << "the command's status: the wait must end in success";
  expect_free();
}

class UnprivilegedHoldfileTest : public ViewerTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || std::system("command -v setpriv >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs root and setpriv(1) to run holdfile as another user";
  }
};

// As a user, on root's file: the user cannot see other users' opens, nor
// take a write lock through a read-only descriptor, yet a file open in the
// user's own other process, or read-locked by anyone, is in use.
TEST_F(UnprivilegedHoldfileTest, OnAnotherUsersFileOpenersAndReadLocksAreSeen) {
  put("x\n");
  const std::string file = dir.file("test01.cpp");
  struct Case {
    const char* what;
    std::function<bool()> setup;  // run in a forked child that keeps what it made
  };
  const Case cases[] = {
      {"open in another process of the user",
       [&] {
         // Dumpable again after the change of user, so that the user's
         // processes may look at its descriptors in /proc.
         return setgid(65534) == 0 && setuid(65534) == 0 && prctl(PR_SET_DUMPABLE, 1) == 0 &&
                ::open(file.c_str(), O_RDONLY) >= 0;
       }},
      {"a shared record lock (lockf, fcntl F_RDLCK) by root",
       [&] {
         const int fd = ::open(file.c_str(), O_RDONLY);
         struct flock lock {};
         lock.l_type = F_RDLCK;
         lock.l_whence = SEEK_SET;
         return fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0;
       }},
      {"flock -s by root",
       [&] {
         const int fd = ::open(file.c_str(), O_RDONLY);
         return fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ForkedChild other(c.setup);
    ASSERT_TRUE(other.ready());
    const auto refused = run(as_user(holdfile({"test01.cpp", "--", "true"})), dir.path());
    EXPECT_EQ(refused.err, "holdfile: test01.cpp: in use by another application\n");
    EXPECT_EQ(refused.exit_code, 1);
    other.let_go();
    EXPECT_EQ(run(as_user(holdfile({"test01.cpp", "--", "true"})), dir.path()).exit_code, 0);
  }
}

// Without a command, a user's holdfile lets go at a line or at the end of
// its input, not at the first byte, and waits without using the processor.
TEST_F(UnprivilegedHoldfileTest, WithoutACommandItLetsGoAtALineOrTheEndOfInputAndWaitsIdle) {
  put("x\n");
  // No hold service: the user's advisory hold, whatever runs on this machine.
  const auto advisory = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = as_user(holdfile(args));
    argv.insert(argv.begin(), {"env", "HOLDFILE_SOCKET=" + dir.file("no-service")});
    return argv;
  };
  for (const bool line : {true, false}) {
    SCOPED_TRACE(line ? "a line" : "the end of input");
    Process holding(advisory({"--ready-fd", "1", "test01.cpp"}), dir.path());
    ASSERT_TRUE(holding.wait_for_output("ready\n"));
    holding.send("not yet a line");
    EXPECT_TRUE(proc::stays_idle(holding.pid(), 300ms)) << "it must wait without spinning";
    EXPECT_TRUE(holding.running()) << "a byte is not a line";
    EXPECT_EQ(run(advisory({"test01.cpp", "--", "true"}), dir.path()).exit_code, 1);
    if (line) {
      holding.send(", but now\n");
    } else {
      holding.close_input();
    }
    const auto result = holding.finish(5s);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(run(advisory({"test01.cpp", "--", "true"}), dir.path()).exit_code, 0);
  }
}

// A Ctrl+C reaches the whole foreground process group, the command with it;
// holdfile must not send it a second time. holdfile is stopped while the key
// is pressed, so that the command has handled the terminal's signal before
// holdfile can add one of its own: a second one would then be seen.
TEST_F(HoldfileLinuxTest, OneCtrlCFromTheTerminalReachesTheCommandOnce) {
  put("x\n");
  // The command waits in pause(), not in a loop of programs: under the
  // guard, a command's exec waits for holdfile, which is stopped here.
  const std::string script =
      "import os, signal\n"
      "def on_int(signal_number, frame): os.write(1, b'INT\\n')\n"
      "def on_term(signal_number, frame): os.write(1, b'TERM\\n'); os._exit(0)\n"
      "signal.signal(signal.SIGINT, on_int)\n"
      "signal.signal(signal.SIGTERM, on_term)\n"
      "os.write(1, b'started\\n')\n"
      "while True: signal.pause()\n";
  TerminalJob terminal(holdfile({"test01.cpp", "--", "python3", "-c", script}), dir.path());
  ASSERT_TRUE(terminal.wait_for_output("started"));
  ::kill(terminal.pid(), SIGSTOP);
  ASSERT_TRUE(proc::wait_for_state(terminal.pid(), 'T', 5s));
  terminal.type("\x03");
  ASSERT_TRUE(terminal.wait_for_output("INT"));
  // Pending signals are taken lowest first: holdfile sees the Ctrl+C, then
  // the SIGTERM that it passes on and that ends the command.
  ::kill(terminal.pid(), SIGTERM);
  ::kill(terminal.pid(), SIGCONT);
  EXPECT_EQ(terminal.finish(), 0);
  EXPECT_EQ(count(terminal.output(), "INT"), 1) << terminal.output();
  EXPECT_EQ(count(terminal.output(), "TERM"), 1) << terminal.output();
}

// Without a command, holdfile says on a terminal what it holds; -q keeps it quiet.
TEST_F(HoldfileLinuxTest, OnATerminalTheNoticeShowsUnlessQuiet) {
  put("x\n");
  const std::string notice = "holdfile: holding test01.cpp; press Enter to let go";
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "-q" : "no -q");
    TerminalJob terminal(quiet ? holdfile({"-q", "test01.cpp"}) : holdfile({"test01.cpp"}),
                         dir.path());
    terminal.type("\n");  // lets go once read, after the notice would have shown
    EXPECT_EQ(terminal.finish(), 0);
    EXPECT_EQ(terminal.output().find(notice) != std::string::npos, !quiet) << terminal.output();
  }
}

// The command starts as from a shell, whatever holdfile does with signals
// while it waits (it blocks them to read them from a descriptor): nothing
// blocked, nothing ignored. holdfile itself starts with every signal
// at its default, so that whatever the command shows comes from holdfile.
TEST_F(HoldfileLinuxTest, TheCommandStartsWithDefaultSignalsAndAnEmptyMask) {
  put("x\n");
  const auto result = run({"env", "--default-signal", program_path("holdfile"), "test01.cpp", "--",
                           "grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"},
                          dir.path());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  unsigned long long blocked = ~0ULL;
  unsigned long long ignored = ~0ULL;
  ASSERT_EQ(std::sscanf(result.out.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
      << result.out;
  EXPECT_EQ(blocked, 0ULL) << result.out;
  EXPECT_EQ(ignored, 0ULL) << result.out;
}

}  // namespace
