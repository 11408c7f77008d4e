// The hold service as its clients meet it, through the protocol spoken by
// hand: what it holds, what it refuses and why, what every malformed
// request costs (that connection, nothing else), the bounds of one user,
// and what a killed or stopped client or a killed service leaves behind.
#include <dirent.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <csignal>
#include <cstdlib>

#include "holdfiled/service_fixture.h"
#include "proc_info.h"

namespace holdfiled_test {
namespace {

// A message's bytes, cut or padded with zeros to `size`.
struct Bytes {
  std::vector<unsigned char> data;
  template <typename T>
  static Bytes of(const T& message, std::size_t size = sizeof(T)) {
    Bytes bytes;
    const auto* start = reinterpret_cast<const unsigned char*>(&message);
    bytes.data.assign(start, start + std::min(size, sizeof(T)));
    bytes.data.resize(size, 0);
    return bytes;
  }
};

// The process's descriptors but its fanotify groups, which the service
// makes as holds need them and keeps.
int descriptors_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = opendir(path.c_str());
  if (listing == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(listing)) {
    char target[64] = {};
    const std::string link = path + "/" + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::string(target) != "anon_inode:[fanotify]")
      ++count;
  }
  closedir(listing);
  return count;
}

TEST_F(ServiceTest, AUsersOwnFileIsHeldAgainstEveryProcessUntilTheConnectionEnds) {
  const std::string file = file_of(nobody, "mine");
  const int socket = hold_as(nobody, file, protocol::Reason::held);
  // Root's, another user's and the same user's other processes, and the
  // asking process itself, are all refused.
  EXPECT_EQ(open_errno(0, file), EBUSY);
  EXPECT_EQ(open_errno(someone, file), EBUSY);
  EXPECT_EQ(open_errno(nobody, file), EBUSY);
  EXPECT_EQ(open_errno(0, file, O_WRONLY), EBUSY);
  // Once held, the service keeps no open of the client's file, so that the
  // client's locks end with the client's own close.
  EXPECT_FALSE(proc::has_descriptor_of(service->pid(), file));
  // Nor can a flood of openers fill its groups' queues: a full queue would
  // let an open through unanswered.
  const std::vector<unsigned> groups = proc::fanotify_flags_of(service->pid());
  EXPECT_FALSE(groups.empty());
  for (const unsigned flags : groups) EXPECT_NE(flags & FAN_UNLIMITED_QUEUE, 0U);
  ::close(socket);
  // The service sees the end when it next looks; the next opener makes it look.
  EXPECT_EQ(open_errno(nobody, file), 0);
  EXPECT_EQ(open_errno(0, file), 0);
}

TEST_F(ServiceTest, ReleaseEndsOneHoldAndKeepsTheConnection) {
  const std::string first = file_of(0, "first");
  const std::string second = file_of(0, "second");
  const int socket = connect_as(socket_path(), 0);
  const int one = ::open(first.c_str(), O_RDONLY | O_CLOEXEC);
  const int two = ::open(second.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(send_hold(socket, one, 1) && send_hold(socket, two, 2));
  std::uint32_t id = 0;
  EXPECT_EQ(next_answer(socket, &id), protocol::Reason::held);
  EXPECT_EQ(id, 1U);
  EXPECT_EQ(next_answer(socket, &id), protocol::Reason::held);
  EXPECT_EQ(id, 2U);
  protocol::Release release;
  release.id = 1;
  ASSERT_TRUE(send_packet(socket, &release, sizeof release));
  EXPECT_EQ(next_packet(socket, 200), "(nothing)");  // no answer to a release
  EXPECT_EQ(open_errno(someone, first), 0);
  EXPECT_EQ(open_errno(someone, second), EBUSY);
  ::close(one);
  ::close(two);
  ::close(socket);
}

TEST_F(ServiceTest, RefusesWhatAUserMayNotHold) {
  const std::string roots = file_of(0, "roots");
  const std::string others = file_of(someone, "others");
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0666), 0);
  struct Case {
    const char* name;
    uid_t uid;
    protocol::Reason reason;
    std::function<int()> open;
  };
  const Case cases[] = {
      {"root's file", nobody, protocol::Reason::not_owner,
       [&] { return ::open(roots.c_str(), O_RDONLY); }},
      {"another user's file", nobody, protocol::Reason::not_owner,
       [&] { return ::open(others.c_str(), O_RDONLY); }},
      {"a directory", nobody, protocol::Reason::not_regular,
       [&] { return ::open(dir.path().c_str(), O_RDONLY); }},
      {"a pipe", nobody, protocol::Reason::not_regular,
       [&] { return ::open(dir.file("fifo").c_str(), O_RDWR); }},
      {"a socket", nobody, protocol::Reason::not_regular,
       [&] { return socket(AF_UNIX, SOCK_STREAM, 0); }},
      {"a device", 0, protocol::Reason::not_regular, [&] { return ::open("/dev/null", O_RDONLY); }},
      {"root's own directory", 0, protocol::Reason::not_regular,
       [&] { return ::open("/", O_RDONLY); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int socket = connect_as(socket_path(), c.uid);
    const int fd = c.open();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_hold(socket, fd, 9));
    ::close(fd);
    EXPECT_EQ(next_answer(socket), c.reason);
    // A refusal is an answer, not a fault: the connection serves on.
    const int mine = ::open(file_of(c.uid, "next").c_str(), O_RDONLY);
    ASSERT_TRUE(send_hold(socket, mine, 10));
    ::close(mine);
    EXPECT_EQ(next_answer(socket), protocol::Reason::held);
    ::close(socket);
  }
  EXPECT_EQ(open_errno(0, roots), 0);
}

TEST_F(ServiceTest, AMalformedRequestEndsThatConnectionAloneAndLeavesNoDescriptor) {
  const std::string others = file_of(0, "root-holds");
  const int kept = hold_as(0, others, protocol::Reason::held);
  const std::string mine = file_of(nobody, "mine");
  const std::string spare = file_of(nobody, "spare");
  const int base = descriptors_of(service->pid());
  protocol::HoldRequest hold;
  hold.id = 3;
  protocol::Release release;
  release.id = 3;
  protocol::HoldAnswer answer;
  protocol::HoldRequest wrong_magic = hold;
  wrong_magic.header.magic = 0x12345678;
  protocol::HoldRequest unknown_type = hold;
  unknown_type.header.type = static_cast<protocol::Type>(99);
  protocol::HoldRequest unknown_flag = hold;
  unknown_flag.flags = 0x80;
  struct Case {
    const char* name;
    Bytes bytes;
    int descriptors;  // of a file of the user's
    bool hold_first;  // hold id 3 first, so that the packet comes out of order
  };
  const Case cases[] = {
      {"empty", Bytes{}, 0, false},
      {"truncated hold", Bytes::of(hold, 10), 1, false},
      {"oversized hold", Bytes::of(hold, 17), 1, false},
      {"far oversized (MSG_TRUNC)", Bytes::of(hold, 200), 1, false},
      {"wrong magic", Bytes::of(wrong_magic), 1, false},
      {"unknown type", Bytes::of(unknown_type), 1, false},
      {"unknown flag", Bytes::of(unknown_flag), 1, false},
      {"an answer sent to the service", Bytes::of(answer), 0, false},
      {"hold without a descriptor", Bytes::of(hold), 0, false},
      {"hold with two descriptors", Bytes::of(hold), 2, false},
      {"too many descriptors (MSG_CTRUNC)", Bytes::of(hold), 12, false},
      {"release with a descriptor", Bytes::of(release), 1, true},
      {"release of nothing held", Bytes::of(release), 0, false},
      {"the same tag held twice", Bytes::of(hold), 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int socket = connect_as(socket_path(), nobody);
    ASSERT_GE(socket, 0);
    if (c.hold_first) {
      const int fd = ::open(mine.c_str(), O_RDONLY);
      ASSERT_TRUE(send_hold(socket, fd, 3));
      ::close(fd);
      ASSERT_EQ(next_answer(socket), protocol::Reason::held);
    }
    std::vector<int> fds(static_cast<std::size_t>(c.descriptors));
    for (int& fd : fds) fd = ::open(spare.c_str(), O_RDONLY);
    if (c.bytes.data.empty()) {
      ASSERT_EQ(send(socket, "", 0, MSG_NOSIGNAL), 0);
    } else {
      ASSERT_TRUE(send_packet(socket, c.bytes.data.data(), c.bytes.data.size(), fds));
    }
    for (const int fd : fds) ::close(fd);
    EXPECT_TRUE(ended(socket));
    ::close(socket);
    // Root's hold on its own connection is untouched, and no descriptor of
    // the ended connection stays in the service.
    EXPECT_EQ(open_errno(someone, others), EBUSY);
    EXPECT_EQ(open_errno(someone, mine), 0);
    EXPECT_EQ(descriptors_of(service->pid()), base);
  }
  ::close(kept);
}

TEST_F(ServiceTest, APeerLeavingMidRequestEndsOnlyItsConnection) {
  const std::string roots = file_of(0, "roots");
  const int kept = hold_as(0, roots, protocol::Reason::held);
  const std::string mine = file_of(nobody, "mine");
  for (int round = 0; round < 20; ++round) {
    const int socket = connect_as(socket_path(), nobody);
    const int fd = ::open(mine.c_str(), O_RDONLY);
    ASSERT_TRUE(send_hold(socket, fd, 1));
    ::close(fd);
    ::close(socket);  // before the answer
  }
  EXPECT_EQ(open_errno(someone, roots), EBUSY);
  // The file was let go with each connection, and can be held again.
  EXPECT_EQ(open_errno(someone, mine), 0);
  ::close(hold_as(nobody, mine, protocol::Reason::held));
  ::close(kept);
}

TEST_F(ServiceTest, OneUsersFloodMeetsItsOwnBoundAndLeavesAnotherUsersHolds) {
  const std::string others = file_of(someone, "others");
  const int kept = hold_as(someone, others, protocol::Reason::held);
  // Connections: past the user's bound, the service ends each at once.
  std::vector<int> flood;
  int refused = 0;
  for (int n = 0; n < 40; ++n) {
    flood.push_back(connect_as(socket_path(), nobody));
    if (n >= 32 && ended(flood.back())) ++refused;
  }
  EXPECT_EQ(refused, 8);
  // Holds: past the user's bound, refused with `limit`.
  const int socket = flood.front();
  int held = 0;
  int limited = 0;
  for (std::uint32_t n = 0; n < 520; ++n) {
    const std::string file = file_of(nobody, "flood" + std::to_string(n));
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(send_hold(socket, fd, n));
    ::close(fd);
    const auto reason = next_answer(socket);
    held += reason == protocol::Reason::held ? 1 : 0;
    limited += reason == protocol::Reason::limit ? 1 : 0;
  }
  EXPECT_EQ(held, 512);
  EXPECT_EQ(limited, 8);
  // Another user is served as before, and their hold is intact.
  EXPECT_EQ(open_errno(0, others), EBUSY);
  const std::string second = file_of(someone, "second");
  const int another = hold_as(someone, second, protocol::Reason::held);
  EXPECT_EQ(open_errno(0, second), EBUSY);
  for (const int fd : flood) ::close(fd);
  ::close(another);
  ::close(kept);
}

TEST_F(ServiceTest, AKilledClientsHoldEndsAtOnce) {
  const std::string file = file_of(nobody, "mine");
  HoldingClient client(socket_path(), nobody, file);
  ASSERT_EQ(client.reason(), protocol::Reason::held);
  EXPECT_EQ(open_errno(0, file), EBUSY);
  client.kill();
  EXPECT_EQ(open_errno(0, file), 0);
  EXPECT_EQ(open_errno(nobody, file), 0);
}

TEST_F(ServiceTest, AStoppedClientChangesNothingForOtherOpeners) {
  const std::string file = file_of(nobody, "mine");
  HoldingClient client(socket_path(), nobody, file);
  ASSERT_EQ(client.reason(), protocol::Reason::held);
  client.stop();
  ASSERT_TRUE(proc::wait_for_state(client.pid(), 'T', 10s));
  // Refused at once, by the service; nobody waits on the stopped client.
  EXPECT_EQ(open_errno(0, file), EBUSY);
  EXPECT_EQ(open_errno(someone, file), EBUSY);
}

TEST_F(ServiceTest, TheInUseTestSeesOtherProcessesButNotTheClientsOwn) {
  const std::string file = file_of(nobody, "mine");
  {
    // Another user's open, and a mapping without a descriptor.
    ForkedChild other([&] { return become(someone) && ::open(file.c_str(), O_RDONLY) >= 0; });
    ASSERT_TRUE(other.ready());
    ::close(hold_as(nobody, file, protocol::Reason::in_use));
  }
  {
    ForkedChild mapper([&] {
      const int fd = ::open(file.c_str(), O_RDONLY);
      const bool mapped = mmap(nullptr, 4, PROT_READ, MAP_SHARED, fd, 0) != MAP_FAILED;
      ::close(fd);
      return mapped;
    });
    ASSERT_TRUE(mapper.ready());
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << errno;
    ::close(fd);
    ::close(hold_as(0, file, protocol::Reason::in_use));
  }
  // The asking client's second open of the file is its own business.
  const int socket = connect_to(socket_path());
  const int sent = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const int second = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  {
    // With a second open of the client's own the lease cannot tell, and
    // the scan of /proc must see another user's process past it.
    ForkedChild other([&] { return become(someone) && ::open(file.c_str(), O_RDONLY) >= 0; });
    ASSERT_TRUE(other.ready());
    ASSERT_TRUE(send_hold(socket, sent, 1));
    EXPECT_EQ(next_answer(socket), protocol::Reason::in_use);
  }
  ASSERT_TRUE(send_hold(socket, sent, 1));
  EXPECT_EQ(next_answer(socket), protocol::Reason::held);
  // To another connection, a file that the service holds is in use.
  const int other = connect_to(socket_path());
  ASSERT_TRUE(send_hold(other, second, 1));
  EXPECT_EQ(next_answer(other), protocol::Reason::in_use);
  ::close(other);
  ::close(sent);
  ::close(second);
  ::close(socket);
}

TEST_F(ServiceTest, ReportsNameEachRefusedOpenerOfRootsFile) {
  // A program to hold, so that an exec of it is refused too.
  const std::string file = dir.file("program");
  ASSERT_EQ(std::system(("cp /bin/true " + file).c_str()), 0);
  const int socket = hold_as(0, file, protocol::Reason::held, protocol::report_refusals);
  struct Case {
    const char* name;
    bool exec;
  };
  for (const Case c : {Case{"open", false}, Case{"exec", true}}) {
    SCOPED_TRACE(c.name);
    const pid_t opener = fork();
    if (opener == 0) {
      prctl(PR_SET_NAME, "probe-opener");
      if (c.exec) {
        execl(file.c_str(), file.c_str(), nullptr);
        _exit(errno == EBUSY ? 0 : 1);
      }
      _exit(::open(file.c_str(), O_RDONLY) == -1 && errno == EBUSY ? 0 : 1);
    }
    int status = 0;
    waitpid(opener, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string packet = next_packet(socket);
    protocol::Refused refused;
    ASSERT_EQ(packet.size(), sizeof refused);
    std::memcpy(&refused, packet.data(), sizeof refused);
    EXPECT_EQ(refused.header.type, protocol::Type::refused);
    EXPECT_EQ(refused.id, 1U);
    EXPECT_EQ(refused.pid, opener);
    EXPECT_EQ(refused.exec, c.exec ? 1U : 0U);
    EXPECT_STREQ(refused.name, "probe-opener");
  }
  ::close(socket);
}

TEST_F(ServiceTest, TheServiceEndingEndsEveryHold) {
  struct Case {
    const char* name;
    int signal;
  };
  for (const Case c : {Case{"SIGTERM", SIGTERM}, Case{"SIGKILL", SIGKILL}}) {
    SCOPED_TRACE(c.name);
    if (!service->running()) start_service();
    const std::string first = file_of(nobody, std::string(c.name) + "-first");
    const std::string second = file_of(someone, std::string(c.name) + "-second");
    HoldingClient one(socket_path(), nobody, first);
    HoldingClient two(socket_path(), someone, second);
    ASSERT_EQ(one.reason(), protocol::Reason::held);
    ASSERT_EQ(two.reason(), protocol::Reason::held);
    EXPECT_EQ(open_errno(0, first), EBUSY);
    service->kill(c.signal);
    const auto result = service->finish();
    if (c.signal == SIGTERM) {
      EXPECT_EQ(result.exit_code, 0);
    }
    EXPECT_EQ(open_errno(0, first), 0);
    EXPECT_EQ(open_errno(0, second), 0);
  }
}

TEST_F(ServiceTest, SocketActivationServesTheSocketSystemdPasses) {
  if (std::system("command -v systemd-socket-activate >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs systemd-socket-activate";
  const std::string activated = dir.file("activated.sock");
  // It wants the socket it makes to be descriptor 3: standard input open.
  Process launcher(
      {"systemd-socket-activate", "--seqpacket", "-l", activated, program_path("holdfiled")},
      dir.path());
  ASSERT_TRUE(launcher.wait_for_error("Listening on " + activated));
  ASSERT_EQ(chmod(activated.c_str(), 0666), 0);  // as SocketMode= in the unit
  const std::string file = file_of(nobody, "mine");
  const int socket = connect_as(activated, nobody);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(send_hold(socket, fd, 1));
  ::close(fd);
  EXPECT_EQ(next_answer(socket), protocol::Reason::held);
  EXPECT_EQ(open_errno(0, file), EBUSY);
  ::close(socket);
}

}  // namespace
}  // namespace holdfiled_test
