// The guard around holdfile's command, black box: what the command and its
// children meet, as the unprivileged user nobody and as root without
// CAP_SYS_ADMIN (where the enforced hold cannot be taken, so the guard is
// all there is), both through setpriv(1).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proc_info.h"
#include "viewer_fixture.h"

namespace {

constexpr const char* busy = "Device or resource busy";
constexpr const char* held_text = "#!/bin/sh\necho ran\n";

struct Runner {
  const char* who;
  std::vector<std::string> prefix;
  bool as_nobody;
};

// The ways the tests run holdfile: as nobody and as root without
// CAP_SYS_ADMIN when the tests run as root, else as the user they run as.
std::vector<Runner> runners() {
  if (geteuid() != 0) return {{"this user", {}, false}};
  return {
      {"nobody", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, true},
      {"root without CAP_SYS_ADMIN",
       {"setpriv", "--bounding-set=-sys_admin", "--inh-caps=-sys_admin"},
       false},
  };
}

class GuardTest : public ViewerTest {
 protected:
  void SetUp() override {
    if (std::system("command -v setpriv python3 >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs setpriv(1) and python3";
    // The held file is a script, so that running it is one of the cases.
    dir.write("held", held_text);
    ASSERT_EQ(chmod(dir.file("held").c_str(), 0755), 0);
    dir.write("other", "other\n");
    ASSERT_EQ(link(dir.file("held").c_str(), dir.file("hard").c_str()), 0);
    ASSERT_EQ(symlink("held", dir.file("sym").c_str()), 0);
    std::filesystem::create_directory(dir.path() / "sub");
  }

  // Lets nobody work in the directory as its owner.
  void give_to(const Runner& runner) const {
    if (!runner.as_nobody) return;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
  }

  static std::vector<std::string> holdfile(const Runner& runner, std::vector<std::string> args) {
    std::vector<std::string> argv = runner.prefix;
    argv.push_back(program_path("holdfile"));
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::set<std::string> listing() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      names.insert(entry.path().filename().string());
    return names;
  }

  std::string held_contents() const {
    std::ifstream in(dir.file("held"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

std::string python(const std::string& code) { return "python3 -c \"" + code + "\""; }

TEST_F(GuardTest, TheCommandMeetsTheHeldFileInUse) {
  const std::string probe = program_path("guard_probe");
  struct Case {
    std::string command;     // run by sh -c under `holdfile held --`
    const char* fails_with;  // nullptr: works
  };
  const Case cases[] = {
      // Every way to open, run, replace, remove, link or cut the held file.
      {python("open('held')"), busy},
      {python("open('held', 'a')"), busy},
      {"cat held", busy},
      {"sh -c 'cat < held'", busy},
      {"cat \"$PWD/held\"", busy},
      {"mv held x", busy},
      {"mv other held", busy},
      {"rm -f held", busy},
      {"ln held y", busy},
      {"truncate -s0 held", busy},
      {python("import os; os.truncate('held', 0)"), busy},
      {"cp other held", busy},
      {"sed -i s/ran/changed/ held", busy},
      {"./held", busy},
      {"cat hard", busy},
      {"cat sym", busy},
      {"cat sub/../held", busy},
      {python("import os; fd = os.open('held', os.O_PATH); open('/proc/self/fd/%d' % fd)"), busy},
      {python("import os; fd = os.open('held', os.O_PATH); open('/dev/fd/%d' % fd)"), busy},
      // A number that the guard's own process has no descriptor for, and a
      // /proc/self reached from /proc itself.
      {python("import os; os.dup2(os.open('held', os.O_PATH), 200); open('/proc/self/fd/200')"),
       busy},
      {python("import os; os.dup2(os.open('held', os.O_PATH), 201); os.chdir('/proc'); "
              "open('self/fd/201')"),
       busy},
      {python("import os; d = os.open('sub', os.O_RDONLY); os.open('../held', os.O_RDONLY, "
              "dir_fd=d)"),
       busy},
      {"bash -c 'bash -c \"cat held\"'", busy},
      {probe + " thread held", busy},
      {probe + " open32 held", busy},
      {probe + " openat2 held", busy},
      {probe + " fexecve held", busy},
      // The ways around a filter that are closed.
      {probe + " x32", "Function not implemented"},
      {probe + " io_uring", "Function not implemented"},
      // Everything else goes through.
      {"cat other", nullptr},
      {python("import os; os.open('held', os.O_PATH)"), nullptr},
      {"stat held >/dev/null", nullptr},
      {"echo x > new && mv new renamed && rm renamed", nullptr},
      {"bash -c 'bash -c \"cat other\"'", nullptr},
      {probe + " thread other", nullptr},
      {probe + " open32 other", nullptr},
      {probe + " openat2 other", nullptr},
  };
  for (const Runner& runner : runners()) {
    give_to(runner);
    const auto before = listing();
    struct stat held_before {};
    ASSERT_EQ(stat(dir.file("held").c_str(), &held_before), 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(runner.who) + ": " + c.command);
      const auto result = run(holdfile(runner, {"held", "--", "sh", "-c", c.command}), dir.path());
      if (c.fails_with == nullptr) {
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        continue;
      }
      EXPECT_NE(result.exit_code, 0);
      EXPECT_NE((result.out + result.err).find(c.fails_with), std::string::npos)
          << result.out << result.err;
      EXPECT_EQ(listing(), before);
      EXPECT_EQ(held_contents(), held_text);
      struct stat held_after {};
      ASSERT_EQ(stat(dir.file("held").c_str(), &held_after), 0);
      EXPECT_EQ(held_after.st_ino, held_before.st_ino);
    }
  }
}

// A bind mount that the command makes in a mount namespace of its own
// reaches the same inode.
TEST_F(GuardTest, ABindMountOfTheHeldFileIsRefused) {
  dir.write("mountpoint", "");
  for (const Runner& runner : runners()) {
    SCOPED_TRACE(runner.who);
    give_to(runner);
    std::vector<std::string> probe = runner.prefix;
    probe.insert(probe.end(), {"unshare", "-r", "-m", "true"});
    if (run(probe, dir.path()).exit_code != 0) {
      std::cout << "skipped for " << runner.who << ": no user and mount namespaces here\n";
      continue;
    }
    const auto result = run(holdfile(runner, {"held", "--", "unshare", "-r", "-m", "sh", "-c",
                                              "mount --bind held mountpoint && cat mountpoint"}),
                            dir.path());
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.err.find(busy), std::string::npos) << result.err;
  }
}

TEST_F(GuardTest, VerboseSaysWhoWasRefusedOncePerAttempt) {
  for (const Runner& runner : runners()) {
    SCOPED_TRACE(runner.who);
    give_to(runner);
    const auto result = run(holdfile(runner, {"-v", "held", "other", "--", "sh", "-c",
                                              "cat held; cat other; rm -f held; mv x other"}),
                            dir.path());
    const std::regex line(R"(holdfile: (\w+): refused (\w+) by \d+ \((\w+)\))");
    std::vector<std::string> said;
    for (std::sregex_iterator it(result.err.begin(), result.err.end(), line), end; it != end; ++it)
      said.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
    const std::vector<std::string> expected = {"held open cat", "other open cat", "held unlink rm"};
    EXPECT_EQ(said, expected) << result.err;
    const auto quiet =
        run(holdfile(runner, {"held", "--", "sh", "-c", "cat held 2>/dev/null"}), dir.path());
    EXPECT_EQ(quiet.err, "");
  }
}

TEST_F(GuardTest, AGuardThatCannotBeInstalledFailsBeforeTheCommand) {
  const std::string inner = program_path("holdfile");
  for (const Runner& runner : runners()) {
    SCOPED_TRACE(runner.who);
    give_to(runner);
    // Inside a guard a second one cannot get a listener of its own.
    const auto nested = run(
        holdfile(runner, {"held", "--", inner, "other", "--", "sh", "-c", "echo ran"}), dir.path());
    EXPECT_EQ(nested.exit_code, 71);
    EXPECT_EQ(nested.out, "");
    EXPECT_NE(nested.err.find("--no-guard runs it unguarded"), std::string::npos) << nested.err;
    EXPECT_EQ(nested.err,
              "holdfile: cannot guard the command: another guard (or another supervisor) already "
              "watches this process; --no-guard runs it unguarded\n");
    const auto unguarded =
        run(holdfile(runner, {"held", "--", inner, "--no-guard", "other", "--", "cat", "other"}),
            dir.path());
    EXPECT_EQ(unguarded.exit_code, 0) << unguarded.err;
    EXPECT_EQ(unguarded.out, "other\n");
  }
}

TEST_F(GuardTest, TheCommandEndsWithHoldfile) {
  for (const Runner& runner : runners()) {
    SCOPED_TRACE(runner.who);
    give_to(runner);
    Process holding(holdfile(runner, {"held", "--", "sh", "-c", "echo $$; exec sleep 60"}),
                    dir.path());
    ASSERT_TRUE(holding.wait_for_output("\n"));
    holding.kill(SIGKILL);
    const auto result = holding.finish(5s);
    const pid_t command = std::stoi(result.out);
    EXPECT_TRUE(proc::wait_for_state(command, '\0', 10s)) << "the command outlived holdfile";
  }
}

// A process that hides from holdfile (not dumpable: its memory and /proc
// entries are closed to its own user) cannot be checked: its calls are
// refused, and that is said once.
TEST_F(GuardTest, ACallThatCannotBeCheckedIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the command as nobody";
  const Runner nobody = runners().front();
  give_to(nobody);
  const auto result =
      run(holdfile(nobody, {"held", "--", "python3", "-c",
                            "import ctypes\n"
                            "ctypes.CDLL(None).prctl(4, 0, 0, 0, 0)\n"  // PR_SET_DUMPABLE
                            "for _ in range(2):\n"
                            "  try: open('other')\n"
                            "  except OSError as e: print(e.strerror)\n"}),
          dir.path());
  EXPECT_EQ(result.out, lines({busy, busy}));
  EXPECT_NE(result.err.find("such calls are refused"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("holdfile: cannot read the arguments of an open call by "),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("such calls are refused"), result.err.rfind("such calls are refused"))
      << result.err;
}

}  // namespace

// The command's guarded calls are answered by a process of holdfile's own,
// so a stopped holdfile does not leave its command waiting.
TEST_F(GuardTest, AStoppedHoldfileLeavesItsCommandAnswered) {
  const std::string script =
      "print('started', flush=True)\n"
      "input()\n"
      "try:\n"
      "    open('held')\n"
      "except OSError as error:\n"
      "    print(error.strerror, flush=True)\n"
      "print(open('other').read(), end='', flush=True)\n";
  for (const Runner& runner : runners()) {
    SCOPED_TRACE(runner.who);
    give_to(runner);
    Process holding(holdfile(runner, {"held", "--", "python3", "-c", script}), dir.path());
    ASSERT_TRUE(holding.wait_for_output("started\n"));
    holding.kill(SIGSTOP);
    holding.send("\n");
    EXPECT_TRUE(holding.wait_for_output(std::string(busy) + "\nother\n", 10s))
        << "the command waited on the stopped holdfile";
    holding.kill(SIGCONT);
    EXPECT_EQ(holding.finish().exit_code, 0);
  }
}

// Without the guard's process the command's calls could not be answered:
// they fail rather than wait, the command is ended, and holdfile says so.
TEST_F(GuardTest, KillingTheGuardsProcessEndsTheCommand) {
  for (const Runner& runner : runners()) {
    SCOPED_TRACE(runner.who);
    give_to(runner);
    Process holding(holdfile(runner, {"held", "--", "sh", "-c", "echo started; exec sleep 60"}),
                    dir.path());
    ASSERT_TRUE(holding.wait_for_output("started\n"));
    const pid_t guard = proc::child_named(holding.pid(), "holdfile-guard");
    ASSERT_GT(guard, 0);
    EXPECT_EQ(proc::group_of(guard), guard) << "the guard's process shares holdfile's group";
    kill(guard, SIGKILL);
    const auto result = holding.finish(10s);
    EXPECT_EQ(result.exit_code, 71);
    EXPECT_NE(result.err.find("the guard's process was ended by signal 9"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("ended by signal"), result.err.rfind("ended by signal"))
        << "said twice: " << result.err;
  }
}

// Names that fail by themselves get the kernel's own answer, not the
// guard's: no EBUSY, and nothing said about calls that cannot be checked.
TEST_F(GuardTest, ANameThatFailsByItselfGetsTheKernelsAnswer) {
  const std::string probe = program_path("guard_probe");
  struct Case {
    std::string command;
    const char* says;
  };
  const Case cases[] = {
      {python("open('" + std::string(300, 'n') + "')"), "File name too long"},
      {probe + " bad_dirfd held", "Bad file descriptor"},
      {probe + " unmapped", "Bad address"},
      {probe + " openat2 held o_path", "ok"},
      {probe + " openat2 sym nofollow", "Too many levels of symbolic links"},
      {probe + " openat2 sym no_symlinks", "Too many levels of symbolic links"},
  };
  for (const Runner& runner : runners()) {
    give_to(runner);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(runner.who) + ": " + c.command);
      const auto result = run(holdfile(runner, {"held", "--", "sh", "-c", c.command}), dir.path());
      EXPECT_NE((result.out + result.err).find(c.says), std::string::npos)
          << result.out << result.err;
      EXPECT_EQ(result.err.find("holdfile:"), std::string::npos) << result.err;
    }
  }
}

// open_by_handle_at reaches every file as without the guard, but a held one.
TEST_F(GuardTest, OpenByHandleReachesEveryFileButAHeldOne) {
  const std::string probe = program_path("guard_probe");
  for (const Runner& runner : runners()) {
    SCOPED_TRACE(runner.who);
    give_to(runner);
    const auto unguarded =
        run(holdfile(runner, {"--no-guard", "held", "--", probe, "handle", "other"}), dir.path());
    const auto other = run(holdfile(runner, {"held", "--", probe, "handle", "other"}), dir.path());
    EXPECT_EQ(other.out, unguarded.out) << other.err;
    const auto held = run(holdfile(runner, {"held", "--", probe, "handle", "held"}), dir.path());
    if (unguarded.out == "ok\n") {
      EXPECT_EQ(held.out, std::string(busy) + "\n") << held.err;
    } else {
      // Without CAP_DAC_READ_SEARCH the kernel refuses every handle itself.
      EXPECT_EQ(held.out, unguarded.out) << held.err;
      std::cout << runner.who << ": open_by_handle_at needs CAP_DAC_READ_SEARCH: " << unguarded.out;
    }
  }
}

// The first call that the guard checks finds descriptor 0 free in the
// guard's process when holdfile runs without standard input.
TEST_F(GuardTest, TheFirstCallIsCheckedWithStandardInputClosed) {
  for (const Runner& runner : runners()) {
    SCOPED_TRACE(runner.who);
    give_to(runner);
    // Each kind of resolution: a relative name, an absolute one, a walk.
    for (const std::string& first :
         {std::string("./held"), dir.file("held"), std::string("sub/../held")}) {
      SCOPED_TRACE(first);
      Process holding(holdfile(runner, {"held", "--", first}), dir.path(), Process::Input::closed);
      const auto result = holding.finish();
      EXPECT_EQ(result.exit_code, 126);
      EXPECT_EQ(result.out, "");
      EXPECT_NE(result.err.find(busy), std::string::npos) << result.err;
    }
  }
}

// Tens of thousands of checked names, of every kind the resolution takes,
// leave the guard's process with the descriptors it started with.
TEST_F(GuardTest, ALongRunningCommandLeaksNoDescriptor) {
  ASSERT_EQ(symlink("other", dir.file("to_other").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("other").c_str(), dir.file("to_other_absolutely").c_str()), 0);
  const std::string folder = dir.path().filename().string();
  const std::string script =
      "import os\n"
      "fd = os.open('other', os.O_PATH)\n"
      "names = ['other', 'sub/../other', '../" +
      folder + "/other', '" + dir.file("other") +
      "', '/proc/self/fd/%d' % fd, 'to_other', 'to_other_absolutely', 'missing',\n"
      "         'sub/missing', '/proc/self/fd/999', 'held', 'sub/../held']\n"
      "print('started', flush=True)\n"
      "input()\n"
      "for _ in range(2500):\n"
      "    for name in names:\n"
      "        try: os.close(os.open(name, os.O_RDONLY))\n"
      "        except OSError: pass\n"
      "print(open('other').read(), end='', flush=True)\n"
      "input()\n";
  for (const Runner& runner : runners()) {
    SCOPED_TRACE(runner.who);
    give_to(runner);
    Process holding(holdfile(runner, {"held", "--", "python3", "-c", script}), dir.path());
    ASSERT_TRUE(holding.wait_for_output("started\n"));
    const pid_t guard = proc::child_named(holding.pid(), "holdfile-guard");
    ASSERT_GT(guard, 0);
    const auto descriptors = [guard] {
      const std::string fds = "/proc/" + std::to_string(guard) + "/fd";
      const auto entries = std::filesystem::directory_iterator(fds);
      return std::distance(begin(entries), end(entries));
    };
    const auto before = descriptors();
    holding.send("\n");
    ASSERT_TRUE(holding.wait_for_output("started\nother\n", 120s));
    EXPECT_EQ(descriptors(), before);
    holding.send("\n");
    const auto result = holding.finish();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(GuardTest, VerboseNamesTheProcessOfACallFromASecondThread) {
  const std::string probe = program_path("guard_probe");
  for (const Runner& runner : runners()) {
    SCOPED_TRACE(runner.who);
    give_to(runner);
    const auto result = run(holdfile(runner, {"-v", "held", "--", "sh", "-c",
                                              "echo $$; exec " + probe + " thread held"}),
                            dir.path());
    const std::string pid = result.out.substr(0, result.out.find('\n'));
    EXPECT_EQ(result.err, "holdfile: held: refused open by " + pid + " (guard_probe)\n");
  }
}

// Under one guard, eight processes at once, each opening the held file and
// another one 200 times: every held open refused, every other one through.
TEST_F(GuardTest, EightProcessesAtOnceMeetTheHeldFileInUse) {
  const std::string probe = program_path("guard_probe");
  const std::string script = "pids=; for i in 1 2 3 4 5 6 7 8; do " + probe +
                             " repeat held other 200 & pids=\"$pids $!\"; done; failed=0; "
                             "for pid in $pids; do wait $pid || failed=1; done; exit $failed";
  for (const Runner& runner : runners()) {
    SCOPED_TRACE(runner.who);
    give_to(runner);
    const auto result = run(holdfile(runner, {"held", "--", "sh", "-c", script}), dir.path());
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(result.out, lines(std::vector<std::string>(8, "ok")));
    EXPECT_EQ(result.err, "");
  }
}

// 64 processes at once, each refused once: -v says exactly 64 whole lines.
TEST_F(GuardTest, VerboseSaysOneWholeLinePerRefusalOfManyAtOnce) {
  const std::string script = "for i in $(seq 64); do cat held 2>/dev/null & done; wait; echo done";
  for (const Runner& runner : runners()) {
    SCOPED_TRACE(runner.who);
    give_to(runner);
    const auto result = run(holdfile(runner, {"-v", "held", "--", "sh", "-c", script}), dir.path());
    EXPECT_EQ(result.out, "done\n");
    const std::regex line(R"(holdfile: held: refused open by \d+ \(cat\))");
    std::size_t whole = 0;
    std::size_t start = 0;
    for (std::size_t end = result.err.find('\n'); end != std::string::npos;
         end = result.err.find('\n', start)) {
      EXPECT_TRUE(std::regex_match(result.err.substr(start, end - start), line))
          << result.err.substr(start, end - start);
      ++whole;
      start = end + 1;
    }
    EXPECT_EQ(start, result.err.size()) << "a line was cut";
    EXPECT_EQ(whole, 64U) << result.err;
  }
}

// A standard error that nobody reads while the command runs (a FIFO with a
// reader that waits) never holds the command up: whole lines are written
// or dropped, the end says how many were dropped, and the descriptor that
// the command shares keeps its flags.
TEST_F(GuardTest, VerboseNeverHoldsUpTheCommandWhenNobodyReads) {
  ASSERT_EQ(mkfifo(dir.file("errors").c_str(), 0600), 0);
  constexpr int refused = 4000;
  const std::string script =
      "import fcntl, os, sys\n"
      "flags = fcntl.fcntl(2, fcntl.F_GETFL)\n"
      "for _ in range(" +
      std::to_string(refused) +
      "):\n"
      "    try: open('held')\n"
      "    except OSError: pass\n"
      "print('done', fcntl.fcntl(2, fcntl.F_GETFL) == flags, flush=True)\n"
      "input()\n";
  for (const Runner& runner : runners()) {
    SCOPED_TRACE(runner.who);
    give_to(runner);
    // The shell keeps the FIFO open for reading without reading it.
    std::vector<std::string> argv = runner.prefix;
    argv.insert(argv.end(), {"sh", "-c",
                             "exec 3<>errors; " + program_path("holdfile") +
                                 " -v held -- python3 -c \"$0\" 2>errors 3>&-; echo status $?",
                             script});
    Process holding(argv, dir.path());
    ASSERT_TRUE(holding.wait_for_output("done True\n", 120s)) << "the command was held up";
    // Only now is standard error read, to its end.
    std::string said;
    std::thread reading([&] {
      const int fifo = open(dir.file("errors").c_str(), O_RDONLY | O_CLOEXEC);
      char buffer[4096];
      ssize_t got = 0;
      while (fifo >= 0 && (got = read(fifo, buffer, sizeof buffer)) > 0)
        said.append(buffer, static_cast<std::size_t>(got));
      if (fifo >= 0) close(fifo);
    });
    holding.send("\n");
    const auto result = holding.finish(60s);
    reading.join();
    EXPECT_EQ(result.out, "done True\nstatus 0\n");
    const std::regex refusal(R"(holdfile: held: refused open by \d+ \(python3\))");
    const std::regex dropped(
        R"(holdfile: (\d+) messages dropped: standard error did not take them)");
    std::size_t lines_said = 0;
    std::size_t lines_dropped = 0;
    std::size_t start = 0;
    for (std::size_t end = said.find('\n'); end != std::string::npos;
         end = said.find('\n', start)) {
      const std::string line = said.substr(start, end - start);
      std::smatch count;
      if (std::regex_match(line, count, dropped)) {
        lines_dropped += std::stoul(count[1].str());
      } else {
        EXPECT_TRUE(std::regex_match(line, refusal)) << line;
        ++lines_said;
      }
      start = end + 1;
    }
    EXPECT_EQ(start, said.size()) << "a line was cut";
    EXPECT_GT(lines_dropped, 0U);
    EXPECT_EQ(lines_said + lines_dropped, static_cast<std::size_t>(refused));
  }
}

TEST_F(GuardTest, ASigtermToTheGuardsProcessEndsTheCommand) {
  for (const Runner& runner : runners()) {
    SCOPED_TRACE(runner.who);
    give_to(runner);
    Process holding(holdfile(runner, {"held", "--", "sh", "-c", "echo started; exec sleep 60"}),
                    dir.path());
    ASSERT_TRUE(holding.wait_for_output("started\n"));
    const pid_t guard = proc::child_named(holding.pid(), "holdfile-guard");
    ASSERT_GT(guard, 0);
    kill(guard, SIGTERM);
    const auto result = holding.finish(10s);
    EXPECT_EQ(result.exit_code, 71);
    const std::string said =
        "holdfile: the guard's process was ended by signal 15; the command is ended too\n";
    EXPECT_NE(result.err.find(said), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(said), result.err.rfind(said)) << result.err;
  }
}
