// The guard around holdfile's command, black box: what the command and its
// children meet, as the unprivileged user nobody and as root without
// CAP_SYS_ADMIN (where the enforced hold cannot be taken, so the guard is
// all there is), both through setpriv(1).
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
  }
}
