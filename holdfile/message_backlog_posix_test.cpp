// The backlog of holdfile's messages: a standard error that nobody reads
// never holds the writer up, whole lines are kept or dropped, the end says
// how many were dropped, and the descriptor that the command shares keeps
// its own flags.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "holdfile/message_backlog.h"

namespace holdfile {
namespace {

std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(start, text.size()) << "a line was cut";
  return lines;
}

std::string numbered(int i) { return "holdfile: line " + std::to_string(i) + " of many\n"; }

// A pipe and a socket that nobody reads take what they can; the rest waits
// in the backlog up to its limit, and what does not fit is dropped whole.
TEST(MessageBacklogTest, AStandardErrorThatNobodyReadsNeverHoldsTheWriterUp) {
  struct Kind {
    const char* what;
    bool socket;
  };
  for (const Kind kind : {Kind{"pipe", false}, Kind{"socket", true}}) {
    SCOPED_TRACE(kind.what);
    int ends[2];
    if (kind.socket) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    } else {
      ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    }
    const int reader = ends[0];
    const int writer = ends[1];
    const int flags = fcntl(writer, F_GETFL);
    constexpr int said = 20000;  // far more than the pipe and the backlog hold
    std::string text;
    std::thread reading;
    std::size_t dropped = 0;
    {
      MessageBacklog backlog(writer, 4096);
      for (int i = 0; i < said; ++i) backlog.say(numbered(i));
      EXPECT_TRUE(backlog.pending());
      EXPECT_GT(backlog.dropped(), 0U);
      EXPECT_EQ(fcntl(writer, F_GETFL), flags) << "the shared descriptor was changed";
      // A reader comes at last: the end gives it what waited, then the count.
      reading = std::thread([&] { text = drain(reader); });
      backlog.finish(std::chrono::seconds(10));
      dropped = backlog.dropped();
    }
    close(writer);
    reading.join();
    const std::vector<std::string> lines = split_lines(text);
    ASSERT_GE(lines.size(), 2U);
    // In order, up to the first line dropped; later lines may come once the
    // reader made room, but always whole and in order.
    int last = -1;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      const int number = std::stoi(lines[i].substr(std::string("holdfile: line ").size()));
      EXPECT_EQ(lines[i] + "\n", numbered(number));
      EXPECT_GT(number, last);
      last = number;
    }
    EXPECT_EQ(lines.back(), "holdfile: " + std::to_string(dropped) +
                                " messages dropped: standard error did not take them");
    EXPECT_EQ(lines.size() - 1 + dropped, static_cast<std::size_t>(said));
    close(reader);
  }
}

// A pipe of another user's cannot be opened a second time: the backlog then
// asks poll before each write, and still never waits.
TEST(MessageBacklogTest, APipeOfAnotherUsersIsWrittenOnlyWhenPollSaysItCanTakeMore) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    MessageBacklog backlog(ends[1], 4096);
    for (int i = 0; i < 20000; ++i) backlog.say(numbered(i));
    _exit(backlog.dropped() > 0 && backlog.pending() ? 0 : 1);
  }
  close(ends[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::vector<std::string> lines = split_lines(drain(ends[0]));
  close(ends[0]);
  ASSERT_FALSE(lines.empty());
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i] + "\n", numbered(static_cast<int>(i)));
}

TEST(MessageBacklogTest, ALineIsWrittenAtOnceWhereTheDescriptorTakesIt) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  {
    MessageBacklog backlog(ends[1]);
    backlog.say("holdfile: first\n");
    backlog.say("holdfile: second\n");
    EXPECT_FALSE(backlog.pending());
    backlog.finish(std::chrono::milliseconds(0));
  }
  close(ends[1]);
  EXPECT_EQ(drain(ends[0]), "holdfile: first\nholdfile: second\n");
  close(ends[0]);
}

// Lines said from several threads at once stay whole.
TEST(MessageBacklogTest, LinesFromSeveralThreadsStayWhole) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  std::string text;
  std::thread reading([&] { text = drain(ends[0]); });
  {
    MessageBacklog backlog(ends[1]);
    std::vector<std::thread> sayers;
    sayers.reserve(4);
    for (int t = 0; t < 4; ++t) {
      sayers.emplace_back([&backlog, t] {
        for (int i = 0; i < 500; ++i) backlog.say(numbered(t * 1000 + i));
      });
    }
    for (std::thread& sayer : sayers) sayer.join();
    backlog.finish(std::chrono::seconds(10));
    EXPECT_EQ(backlog.dropped(), 0U);
  }
  close(ends[1]);
  reading.join();
  close(ends[0]);
  const std::vector<std::string> lines = split_lines(text);
  EXPECT_EQ(lines.size(), 2000U);
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("holdfile: line ", 0), 0U) << line;
}

}  // namespace
}  // namespace holdfile
