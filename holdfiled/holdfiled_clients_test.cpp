// holdview and holdfile as a user (nobody, through setpriv), pointed at a
// real hold service of the test's own with HOLDFILE_SOCKET: every other
// process is refused while the service holds, the user's own files only,
// --enforce where the hold is not enforced, and what the clients do when
// the service or the client itself is stopped or killed.
#include <sys/prctl.h>

#include <csignal>
#include <cstdlib>

#include "forked_child.h"
#include "holdfiled/service_fixture.h"
#include "proc_info.h"

namespace holdfiled_test {
namespace {

// Opens `path` in a child named "root-opener", as root; its pid and errno.
std::pair<pid_t, int> root_opens(const std::string& path) {
  // A child makes the open, so the new name stays off the test process and the report can be
  // matched by a pid of its own.
  const pid_t child = fork();
  if (child == 0) {
    // PR_SET_NAME keeps at most 15 bytes; these 11 come through whole for the name the service
    // reports.
    prctl(PR_SET_NAME, "root-opener");
    errno = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The exit status carries the errno, which fits its eight bits (EBUSY is 16), and 0 stands for
    // an open that went through. _exit() leaves the stdio buffers copied from the test unflushed.
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by a signal gives -1, which matches no errno. The pid is already reaped here, so
  // it is good only for comparing with a report.
  return {child, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class ClientsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A skip in the base SetUp() returns from that function alone, so it has to be asked for here.
    if (IsSkipped()) return;
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs setpriv(1) to run the clients as another user";
  }

  // env and setpriv each exec the next program in place, so the process keeps its pid down to the
  // client, and a signal sent to it reaches the client itself. With a new group id setpriv wants
  // to be told about the supplementary groups; clearing them drops root's.
  std::vector<std::string> as_user(const char* program, std::vector<std::string> args) const {
    std::vector<std::string> argv = {"env",
                                     "HOLDFILE_SOCKET=" + socket_path(),
                                     "setpriv",
                                     "--reuid=65534",
                                     "--regid=65534",
                                     "--clear-groups",
                                     program_path(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

const std::string ended_unenforced =
    "holdfile: test01.cpp: the hold service's connection ended; the hold is no longer enforced\n";

// Each case sets the owner and the service, starts a client, tries three openers, applies the
// event, tries them again and lets the client finish. In "the service killed", for example, the
// openers get EBUSY, then 0, and holdfile still exits with 0 after its one message.
TEST_F(ClientsTest, WhatEveryOtherProcessMeetsWhileAUserHolds) {
  enum class Program { holdview, holdfile };
  enum class Event { none, stop_client, kill_client, kill_service };
  struct Case {
    const char* name;
    Program program;
    std::vector<std::string> options;  // holdfile's, before the file
    uid_t owner;                       // of test01.cpp
    bool service;                      // running when the client starts
    Event event;                       // while it holds, before the second look
    int refused;                       // every opener's errno while held (0: went through)
    int after_event;                   // the same after the event
    int exit_code;                     // holdfile's; 69 and 1 mean the command never ran
    std::string err;                   // holdfile's standard error, exactly
  };
  // A stopped client changes nothing, because the service answers the openers and the client's
  // socket stays open. Root's file is refused a hold since its owner, 0, is not the client's
  // 65534; without --enforce the client runs on and the openers go through.
  const Case cases[] = {
      {"holdview, own file", Program::holdview, {}, nobody, true, Event::none, EBUSY, EBUSY, 0, ""},
      {"holdfile, own file", Program::holdfile, {}, nobody, true, Event::none, EBUSY, EBUSY, 0, ""},
      {"holdfile --enforce, own file",
       Program::holdfile,
       {"--enforce"},
       nobody,
       true,
       Event::none,
       EBUSY,
       EBUSY,
       0,
       ""},
      {"holdview stopped",
       Program::holdview,
       {},
       nobody,
       true,
       Event::stop_client,
       EBUSY,
       EBUSY,
       0,
       ""},
      {"holdfile stopped",
       Program::holdfile,
       {},
       nobody,
       true,
       Event::stop_client,
       EBUSY,
       EBUSY,
       0,
       ""},
      {"holdfile killed",
       Program::holdfile,
       {},
       nobody,
       true,
       Event::kill_client,
       EBUSY,
       0,
       -1,
       ""},
      {"root's file", Program::holdfile, {}, 0, true, Event::none, 0, 0, 0, ""},
      {"root's file, --enforce",
       Program::holdfile,
       {"--enforce"},
       0,
       true,
       Event::none,
       0,
       0,
       69,
       "holdfile: test01.cpp: cannot enforce the hold: not your file\n"},
      {"holdview, root's file", Program::holdview, {}, 0, true, Event::none, 0, 0, 0, ""},
      {"no service", Program::holdfile, {}, nobody, false, Event::none, 0, 0, 0, ""},
      {"no service, --enforce",
       Program::holdfile,
       {"--enforce"},
       nobody,
       false,
       Event::none,
       0,
       0,
       69,
       "holdfile: test01.cpp: cannot enforce the hold: no hold service running\n"},
      {"the service killed",
       Program::holdfile,
       {},
       nobody,
       true,
       Event::kill_service,
       EBUSY,
       0,
       0,
       ended_unenforced},
      {"holdview, the service killed",
       Program::holdview,
       {},
       nobody,
       true,
       Event::kill_service,
       EBUSY,
       0,
       0,
       ""},
  };
  const std::string file = dir.file("test01.cpp");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file_of(c.owner, "test01.cpp");
    // One service is shared by the cases that need it; a new one starts only after a case that
    // stopped or killed the last.
    if (c.service && !service->running()) start_service();
    if (!c.service && service->running()) {
      service->kill(SIGTERM);
      service->finish();
    }
    std::unique_ptr<Process> holder;
    bool holding = false;
    if (c.program == Program::holdview) {
      holder = std::make_unique<Process>(as_user("holdview", {}), dir.path());
      holding = holder->wait_for_output("Press enter to exit program.\n");
    } else {
      std::vector<std::string> args = c.options;
      // "ran" shows that the command has started, and `read line` then keeps it, and so the hold,
      // alive until the test sends a newline.
      args.insert(args.end(), {"test01.cpp", "--", "sh", "-c", "echo ran; read line"});
      holder = std::make_unique<Process>(as_user("holdfile", args), dir.path());
      // With 69 expected, "ran" must not appear, so that wait is kept short; the others get ample
      // time on a slow machine.
      holding = holder->wait_for_output("ran\n", c.exit_code == 69 ? 2s : 20s);
    }
    EXPECT_EQ(holding, c.exit_code != 69);
    if (holding) {
      // Root's, another user's, and the same user's other process.
      EXPECT_EQ(root_opens(file).second, c.refused);
      EXPECT_EQ(open_errno(someone, file), c.refused);
      // Sharing the client's user id gains nothing: while the hold lasts, the service lets only
      // its own pid through.
      EXPECT_EQ(open_errno(nobody, file), c.refused);
      switch (c.event) {
        case Event::none: break;
        case Event::stop_client:
          holder->kill(SIGSTOP);
          // SIGSTOP takes effect some time after kill() returns; without this wait the second look
          // could still meet a running client.
          EXPECT_TRUE(proc::wait_for_state(holder->pid(), 'T', 10s));
          break;
        case Event::kill_client: holder->kill(SIGKILL); break;
        case Event::kill_service:
          // The marks go when the kernel closes the dead service's fanotify groups; finish() comes
          // before the second look so that this has happened.
          service->kill(SIGKILL);
          service->finish();
          break;
      }
      // The service need not have noticed yet: it checks the holder's socket for a hang-up at each
      // refused open, and lets the open through if the client is gone.
      if (c.event == Event::kill_client) {
        // Once it is gone and its connection with it.
        EXPECT_TRUE(proc::wait_for_state(holder->pid(), 0, 10s));
      }
      // Waited for while the command still blocks in `read line`: after the newline holdfile could
      // exit before it saw the connection end.
      if (!c.err.empty() && c.program == Program::holdfile && c.event == Event::kill_service) {
        EXPECT_TRUE(holder->wait_for_error(c.err, 10s));
      }
      EXPECT_EQ(root_opens(file).second, c.after_event);
      EXPECT_EQ(open_errno(someone, file), c.after_event);
      EXPECT_EQ(open_errno(nobody, file), c.after_event);
      // A stopped client cannot read the newline or exit, so it must continue before finish().
      if (c.event == Event::stop_client) holder->kill(SIGCONT);
      if (c.event != Event::kill_client) holder->send("\n");
    }
    const auto result = holder->finish();
    // A killed client has no exit code of its own to compare, hence the unused -1 in its row.
    if (c.event != Event::kill_client) {
      EXPECT_EQ(result.exit_code, c.exit_code);
      if (c.program == Program::holdfile) {
        // The exact match also proves silence: without --enforce, a missing service or a file of
        // root's brings no warning.
        EXPECT_EQ(result.err, c.err);
      }
    }
  }
}

// The service reads the opener's name before it answers the open, so the short-lived child is
// still blocked there and its name can be found.
TEST_F(ClientsTest, VerboseNamesARefusedOpenerOfRoots) {
  file_of(nobody, "test01.cpp");
  Process holder(as_user("holdfile", {"-v", "test01.cpp", "--", "sh", "-c", "echo ran; read line"}),
                 dir.path());
  ASSERT_TRUE(holder.wait_for_output("ran\n"));
  const auto [pid, error] = root_opens(dir.file("test01.cpp"));
  EXPECT_EQ(error, EBUSY);
  // The report is sent after the denial, so root_opens() may return before holdfile has printed
  // it.
  EXPECT_TRUE(holder.wait_for_error(
      "holdfile: test01.cpp: refused open by " + std::to_string(pid) + " (root-opener)\n", 10s));
  holder.send("\n");
  EXPECT_EQ(holder.finish().exit_code, 0);
}

TEST_F(ClientsTest, AFileThatAnotherUserHasOpenIsInUse) {
  // The client must own the file, or the service would refuse at the owner check and never run its
  // in-use test.
  file_of(nobody, "test01.cpp");
  const std::string file = dir.file("test01.cpp");
  // The descriptor is left open on purpose: it is what the in-use test has to find.
  ForkedChild other([&] { return become(someone) && ::open(file.c_str(), O_RDONLY) >= 0; });
  // The other open must come first; once the mark is on the file it would be refused instead.
  ASSERT_TRUE(other.ready());
  const auto result = run(as_user("holdfile", {"test01.cpp", "--", "true"}), dir.path());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "holdfile: test01.cpp: in use by another application\n");
}

}  // namespace
}  // namespace holdfiled_test
