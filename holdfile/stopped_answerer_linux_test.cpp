// As root, the holders' answering process (hold-answerer) answers the
// kernel for every held file, and every other opener waits for it: so
// however it is stopped, its holder sees to it at once. The holder is its
// tracer, so a debugger cannot attach and SIGSTOP is dropped; where the
// system does not let the holder trace it (here: ptrace failing, as in a
// container profile), a SIGSTOP is undone with SIGCONT, and a tracer's
// group stop has a new answerer take the marks. `timeout` would end a
// waiting cat with 124.
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fanotify_support.h"
#include "forked_child.h"
#include "proc_info.h"
#include "viewer_fixture.h"

namespace {

enum class Stop {
  sigstop,     // kill -STOP
  attach,      // a debugger's attach, which keeps the process stopped
  group_stop,  // a tracer that lets the SIGSTOP of its attach stop the process
};

// The tracer's end: true where it could attach (and stop the process).
bool trace(pid_t answerer, Stop how) {
  if (ptrace(PTRACE_ATTACH, answerer, nullptr, nullptr) != 0) return false;
  int status = 0;
  if (waitpid(answerer, &status, __WALL) != answerer) return false;
  if (how == Stop::group_stop) {
    ptrace(PTRACE_CONT, answerer, nullptr, SIGSTOP);
    waitpid(answerer, &status, __WALL);
  }
  return true;
}

class StoppedAnswererTest : public ViewerTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !have_fanotify_permission_events()) GTEST_SKIP() << no_fanotify;
    put("x\n");
    dir.write("b", "b\n");
    dir.write("c", "c\n");
  }

  struct Holder {
    const char* what;
    std::vector<std::string> argv;
    std::string ready;  // on standard output once it holds
  };
  // The holders, run after `prefix` (with_errno, to make calls fail).
  static std::vector<Holder> holders(const std::vector<std::string>& prefix = {}) {
    const auto with = [&](std::vector<std::string> argv) {
      argv.insert(argv.begin(), prefix.begin(), prefix.end());
      return argv;
    };
    return {
        {"holdview", with({program_path("holdview")}), "Press enter to exit program.\n"},
        {"holdfile with three files",
         with({program_path("holdfile"), "--ready-fd", "1", "b", "c", "test01.cpp"}), "ready\n"},
    };
  }

  // The holders where they may not trace their answerer, as in a container
  // profile that forbids ptrace, and with `more` calls failing too.
  static std::vector<Holder> untraced_holders(const std::vector<std::string>& more = {}) {
    // LeakSanitizer, in the sanitizers' build, checks at exit through
    // ptrace, which fails here by design.
    std::vector<std::string> prefix = {"env", "ASAN_OPTIONS=detect_leaks=0",
                                       program_path("with_errno"), "ptrace", "EPERM"};
    prefix.insert(prefix.end(), more.begin(), more.end());
    prefix.emplace_back("--");
    return holders(prefix);
  }

  // No opener waits on the stopped answerer, and the files are still held.
  void expect_refused_at_once(const Holder& holder) const {
    std::vector<std::string> files = {"test01.cpp"};
    if (holder.argv.back() == "test01.cpp") files.emplace_back("b");
    for (const std::string& file : files) {
      const auto cat = run({"timeout", "5", "cat", file}, dir.path());
      EXPECT_EQ(cat.exit_code, 1) << file << ": 124 would mean that cat waited";
      EXPECT_NE(cat.err.find("Device or resource busy"), std::string::npos) << cat.err;
    }
  }

  // Runs `holder`, stops its answerer `how`, and checks the openers and
  // the answerer; returns what the holder said on standard error.
  std::string stop_answerer(const Holder& holder, Stop how, bool expect_attach) const {
    Process held(holder.argv, dir.path());
    EXPECT_TRUE(held.wait_for_output(holder.ready));
    const pid_t answerer = proc::child_named(held.pid(), "hold-answerer");
    EXPECT_GT(answerer, 0);
    std::unique_ptr<ForkedChild> tracer;
    if (how == Stop::sigstop) {
      ::kill(answerer, SIGSTOP);
    } else {
      tracer = std::make_unique<ForkedChild>([&] { return trace(answerer, how); });
      EXPECT_EQ(tracer->ready(), expect_attach);
    }
    expect_refused_at_once(holder);
    held.send("\n");
    held.close_input();
    const auto result = held.finish(5s);
    EXPECT_EQ(result.exit_code, 0) << "the holder must let go promptly";
    EXPECT_TRUE(proc::wait_for_state(answerer, '\0', 5s)) << "the answerer outlived the hold";
    if (tracer) tracer->let_go();
    const auto cat = run({"timeout", "5", "cat", "test01.cpp"}, dir.path());
    EXPECT_EQ(cat.out, "x\n") << "the file must be free after the hold";
    return result.err;
  }
};

TEST_F(StoppedAnswererTest, TheHolderIsItsTracerSoNoStopHoldsOpenersUp) {
  for (const Holder& holder : holders()) {
    SCOPED_TRACE(holder.what);
    {
      SCOPED_TRACE("kill -STOP");
      EXPECT_EQ(stop_answerer(holder, Stop::sigstop, false), "");
    }
    {
      SCOPED_TRACE("a debugger's attach is refused");
      EXPECT_EQ(stop_answerer(holder, Stop::attach, false), "");
    }
  }
}

TEST_F(StoppedAnswererTest, WhereTheHolderMayNotTraceAStopIsUndoneOrTheAnswererReplaced) {
  const std::string replaced =
      "the process answering for the hold was stopped by a tracer; "
      "a new one answers\n";
  for (const Holder& holder : untraced_holders()) {
    SCOPED_TRACE(holder.what);
    {
      SCOPED_TRACE("kill -STOP");
      EXPECT_EQ(stop_answerer(holder, Stop::sigstop, false), "");
    }
    {
      SCOPED_TRACE("a tracer's group stop");
      const std::string said = stop_answerer(holder, Stop::group_stop, true);
      if (holder.argv.back() == "test01.cpp") {
        std::string each;
        for (const char* file : {"b", "c", "test01.cpp"})
          each += "holdfile: " + (file + (": " + replaced));
        EXPECT_EQ(said, each);
      } else {
        EXPECT_EQ(said, "");
      }
    }
  }
}

// A stop that the holder is not told of (a debugger's, where the holder may
// not be its tracer) makes openers wait, but never holds up the let go:
// the answerer is killed then, and the holder ends at once. The same where
// the kernel has no pidfd_open, and the end is waited for by polling.
TEST_F(StoppedAnswererTest, AStoppedAnswererIsKilledAtLetGo) {
  const std::vector<std::string> without_pidfd = {"pidfd_open", "ENOSYS"};
  for (const auto& more : {std::vector<std::string>{}, without_pidfd}) {
    SCOPED_TRACE(more.empty() ? "with pidfd_open" : "without pidfd_open");
    for (const Holder& holder : untraced_holders(more)) {
      SCOPED_TRACE(holder.what);
      Process held(holder.argv, dir.path());
      ASSERT_TRUE(held.wait_for_output(holder.ready));
      const pid_t answerer = proc::child_named(held.pid(), "hold-answerer");
      ASSERT_GT(answerer, 0);
      ForkedChild tracer([&] { return trace(answerer, Stop::attach); });
      ASSERT_TRUE(tracer.ready());
      ASSERT_TRUE(proc::wait_for_state(answerer, 't', 5s));
      held.send("\n");
      held.close_input();
      const auto result = held.finish(5s);
      EXPECT_EQ(result.exit_code, 0) << "the holder must end promptly after Enter";
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(proc::wait_for_state(answerer, '\0', 5s)) << "the answerer outlived the hold";
      tracer.let_go();
      const auto cat = run({"timeout", "5", "cat", "test01.cpp"}, dir.path());
      EXPECT_EQ(cat.out, "x\n");
    }
  }
}

}  // namespace
