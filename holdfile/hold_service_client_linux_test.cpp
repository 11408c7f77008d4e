// holdview and holdfile as a user, through the hold service: they ask the
// service at $HOLDFILE_SOCKET for the hold, keep today's advisory hold where
// none answers or it refuses, say when its connection ends and take the
// hold again, and --enforce fails (69) unless every hold is enforced. The
// service here is a stand-in that speaks the messages and takes no mark;
// the clients run as user nobody through setpriv(1).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fake_hold_service.h"
#include "fanotify_support.h"
#include "proc_info.h"
#include "viewer_fixture.h"

namespace {

using fileaccess::protocol::Reason;

class HoldServiceClientTest : public ViewerTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || std::system("command -v setpriv >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs root and setpriv(1) to run holdfile as another user";
    put("x\n");
  }

  std::string socket_path() const { return dir.file("holdfile.sock"); }

  // The program as user nobody, pointed at the socket in the test's folder.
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

  // The service saw exactly the held file, by its descriptor.
  void expect_asked_for_the_file(const FakeHoldService& service) const {
    struct stat file {};
    ASSERT_EQ(stat(dir.file("test01.cpp").c_str(), &file), 0);
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].device, file.st_dev);
    EXPECT_EQ(requests[0].inode, file.st_ino);
  }

  std::unique_ptr<Process> start_holding(const std::vector<std::string>& options) const {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--ready-fd", "1", "test01.cpp"});
    auto holder = std::make_unique<Process>(as_user("holdfile", args), dir.path());
    EXPECT_TRUE(holder->wait_for_output("ready\n"));
    return holder;
  }
};

// What the service answers decides whether --enforce lets the command run;
// without --enforce the command runs whatever the answer, as today.
TEST_F(HoldServiceClientTest, TheServicesAnswerDecidesEnforce) {
  struct Case {
    const char* what;
    bool service;
    Reason answer;
    std::string refusal;  // --enforce's message; empty when enforced
  };
  const Case cases[] = {
      {"held", true, Reason::held, ""},
      {"not the user's file", true, Reason::not_owner,
       "holdfile: test01.cpp: cannot enforce the hold: not your file\n"},
      {"at the service's bound", true, Reason::limit,
       "holdfile: test01.cpp: cannot enforce the hold: too many holds\n"},
      {"no service", false, Reason::held,
       "holdfile: test01.cpp: cannot enforce the hold: no hold service running\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<FakeHoldService> service;
    if (c.service) service = std::make_unique<FakeHoldService>(socket_path(), c.answer);

    const auto enforced =
        run(as_user("holdfile", {"--enforce", "test01.cpp", "--", "echo", "ran"}), dir.path());
    EXPECT_EQ(enforced.err, c.refusal);
    EXPECT_EQ(enforced.exit_code, c.refusal.empty() ? 0 : 69);
    EXPECT_EQ(enforced.out, c.refusal.empty() ? "ran\n" : "");
    if (service) expect_asked_for_the_file(*service);

    const auto plain = run(as_user("holdfile", {"test01.cpp", "--", "echo", "ran"}), dir.path());
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.exit_code, 0);
    EXPECT_EQ(plain.out, "ran\n");
  }
}

// The viewer asks the service too, and whatever the answer its texts stay.
TEST_F(HoldServiceClientTest, TheViewerHoldsThroughTheServiceWithItsOwnTexts) {
  for (const Reason answer : {Reason::held, Reason::not_owner}) {
    SCOPED_TRACE(fileaccess::protocol::describe(answer));
    FakeHoldService service(socket_path(), answer);
    const auto result = run(as_user("holdview", {}), dir.path(), "\n");
    EXPECT_EQ(result.out, shown({"x"}));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
    expect_asked_for_the_file(service);
  }
  const auto without = run(as_user("holdview", {}), dir.path(), "\n");
  EXPECT_EQ(without.out, shown({"x"}));
  EXPECT_EQ(without.err, "");
}

// As root the mark is holdfile's own; the service is not asked.
TEST_F(HoldServiceClientTest, AsRootTheServiceIsNotAsked) {
  if (!have_fanotify_permission_events()) GTEST_SKIP() << no_fanotify;
  FakeHoldService service(socket_path(), Reason::not_owner);
  const auto result = run({"env", "HOLDFILE_SOCKET=" + socket_path(), program_path("holdfile"),
                           "--enforce", "test01.cpp", "--", "true"},
                          dir.path());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(service.requests().empty());
}

// When the service's connection ends, holdfile says so once, naming the
// file (unless -q), and takes the hold again where a service answers.
TEST_F(HoldServiceClientTest, AnEndedConnectionIsSaidAndTheHoldTakenAgain) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    bool service_stays;
    std::string said;
  };
  const Case cases[] = {
      {"the service answers again",
       {},
       true,
       "holdfile: test01.cpp: the hold service's connection ended; the hold is taken again\n"},
      {"no service any more",
       {},
       false,
       "holdfile: test01.cpp: the hold service's connection ended; "
       "the hold is no longer enforced\n"},
      {"no service, -q", {"-q"}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHoldService service(socket_path(), Reason::held);
    auto holder = start_holding(c.options);
    ASSERT_TRUE(service.wait_for_requests(1, 5s));
    service.end_connections(!c.service_stays);
    if (!c.said.empty()) {
      EXPECT_TRUE(holder->wait_for_error(c.said, 5s));
    }
    if (c.service_stays) {
      EXPECT_TRUE(service.wait_for_requests(2, 5s)) << "not asked again";
    }
    EXPECT_TRUE(proc::stays_idle(holder->pid(), 300ms)) << "holdfile spins after the end";
    holder->close_input();
    const auto result = holder->finish();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, c.said);
  }
}

// A service that starts again after its end is asked again for the hold.
TEST_F(HoldServiceClientTest, AServiceThatStartsAgainIsAskedAgain) {
  auto service = std::make_unique<FakeHoldService>(socket_path(), Reason::held);
  auto holder = start_holding({});
  ASSERT_TRUE(service->wait_for_requests(1, 5s));
  service->end_connections(true);
  const std::string ended =
      "holdfile: test01.cpp: the hold service's connection ended; the hold is no longer enforced\n";
  ASSERT_TRUE(holder->wait_for_error(ended, 5s));
  service.reset();
  service = std::make_unique<FakeHoldService>(socket_path(), Reason::held);
  EXPECT_TRUE(service->wait_for_requests(1, 5s)) << "not asked again";
  const std::string again =
      "holdfile: test01.cpp: the hold service answers again; the hold is taken again\n";
  EXPECT_TRUE(holder->wait_for_error(ended + again, 5s));
  holder->close_input();
  const auto result = holder->finish();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, ended + again);
}

// -v prints the service's reports of refused openers as the answerer's.
TEST_F(HoldServiceClientTest, VerbosePrintsTheServicesReports) {
  FakeHoldService service(socket_path(), Reason::held);
  auto holder = start_holding({"-v"});
  ASSERT_TRUE(service.wait_for_requests(1, 5s));
  EXPECT_TRUE(service.requests()[0].report);
  service.report_refusal(4242, "some-app");
  const std::string line = "holdfile: test01.cpp: refused open by 4242 (some-app)\n";
  EXPECT_TRUE(holder->wait_for_error(line, 5s));
  holder->close_input();
  const auto result = holder->finish();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, line);
}

}  // namespace
