// A hold service of the test's own, on a socket in a temporary folder, and
// a client that speaks the protocol by hand, as any user: for tests of what
// the service does with what it is sent. Linux only; skips without root or
// fanotify permission events.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "fanotify_support.h"
#include "fileaccess/hold_protocol_linux.h"
#include "forked_child.h"
#include "temp_dir.h"
#include "viewer_fixture.h"

namespace holdfiled_test {

namespace protocol = fileaccess::protocol;

constexpr uid_t nobody = 65534;
constexpr uid_t someone = 65533;  // another user without a name

// In a forked child: becomes `uid` for good, as setpriv --reuid --regid
// --clear-groups does.
inline bool become(uid_t uid) {
  return uid == 0 || (setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
                      setresuid(uid, uid, uid) == 0);
}

// Runs `call` in a child process as `uid` and returns the errno it ended
// with (0 when the descriptor it returned was valid).
inline int errno_as(uid_t uid, const std::function<int()>& call) {
  const pid_t child = fork();
  if (child == 0) {
    if (!become(uid)) _exit(120);
    errno = 0;
    const int fd = call();
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int open_errno(uid_t uid, const std::string& path, int flags = O_RDONLY) {
  return errno_as(uid, [&] { return ::open(path.c_str(), flags | O_CLOEXEC); });
}

inline int connect_to(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Sends `bytes` with `fds` as SCM_RIGHTS; true when the whole packet went.
inline bool send_packet(int socket, const void* bytes, std::size_t size,
                        const std::vector<int>& fds = {}) {
  iovec vector{const_cast<void*>(bytes), size};
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  std::vector<unsigned char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  if (!fds.empty()) {
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    cmsghdr* message = CMSG_FIRSTHDR(&header);
    message->cmsg_level = SOL_SOCKET;
    message->cmsg_type = SCM_RIGHTS;
    message->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(message), fds.data(), sizeof(int) * fds.size());
  }
  return sendmsg(socket, &header, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

inline bool send_hold(int socket, int fd, std::uint32_t id, std::uint32_t flags = 0) {
  protocol::HoldRequest request;
  request.id = id;
  request.flags = flags;
  return send_packet(socket, &request, sizeof request, {fd});
}

// The next packet, within the deadline: its bytes, or empty once the
// connection has ended (or nothing came).
inline std::string next_packet(int socket, int deadline_ms = 10000) {
  pollfd ready{socket, POLLIN, 0};
  if (poll(&ready, 1, deadline_ms) != 1) return "(nothing)";
  char buffer[256];
  const ssize_t got = recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// The next answer's reason, skipping reports; nullopt once the connection ends.
inline std::optional<protocol::Reason> next_answer(int socket, std::uint32_t* id = nullptr) {
  for (;;) {
    const std::string packet = next_packet(socket);
    protocol::HoldAnswer answer;
    if (packet.size() == sizeof(protocol::Refused)) continue;
    if (packet.size() != sizeof answer) return std::nullopt;
    std::memcpy(&answer, packet.data(), sizeof answer);
    if (id != nullptr) *id = answer.id;
    return answer.reason;
  }
}

// Whether the service has ended the connection: the end comes, possibly
// after a last answer that names the fault.
inline bool ended(int socket) {
  for (int packets = 0; packets < 4; ++packets) {
    const std::string packet = next_packet(socket);
    if (packet.empty()) return true;
    if (packet == "(nothing)") return false;
  }
  return false;
}

// Holds one file in a process of its own, as `uid`, until killed: the
// process is the client, and its end is the connection's.
class HoldingClient {
 public:
  HoldingClient(const std::string& socket_path, uid_t uid, const std::string& file,
                std::uint32_t flags = 0) {
    int report[2];
    if (pipe(report) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(report[0]);
      char said = 'x';
      if (become(uid)) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const int socket = connect_to(socket_path);
        if (fd >= 0 && socket >= 0 && send_hold(socket, fd, 1, flags)) {
          const auto reason = next_answer(socket);
          said = reason ? static_cast<char>('0' + static_cast<int>(*reason)) : 'e';
        }
      }
      (void)!::write(report[1], &said, 1);
      for (;;) pause();
    }
    ::close(report[1]);
    char said = 0;
    if (pid_ > 0 && ::read(report[0], &said, 1) == 1 && said >= '0' && said <= '9')
      reason_ = static_cast<protocol::Reason>(said - '0');
    ::close(report[0]);
  }
  ~HoldingClient() { kill(); }
  HoldingClient(const HoldingClient&) = delete;
  HoldingClient& operator=(const HoldingClient&) = delete;

  std::optional<protocol::Reason> reason() const { return reason_; }
  pid_t pid() const { return pid_; }
  void stop() const { ::kill(pid_, SIGSTOP); }
  // Killed and reaped: its descriptors, the connection among them, are closed.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<protocol::Reason> reason_;
};

// Connects as `uid` from a short-lived child and hands the connection to
// the test: the service sees `uid` asking, and the test drives the socket.
inline int connect_as(const std::string& socket_path, uid_t uid) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    ::close(pair[0]);
    const int socket = become(uid) ? connect_to(socket_path) : -1;
    char byte = 'c';
    _exit(socket >= 0 && send_packet(pair[1], &byte, 1, {socket}) ? 0 : 1);
  }
  ::close(pair[1]);
  int socket = -1;
  char byte = 0;
  iovec vector{&byte, 1};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  if (recvmsg(pair[0], &header, MSG_CMSG_CLOEXEC) == 1 && CMSG_FIRSTHDR(&header) != nullptr)
    std::memcpy(&socket, CMSG_DATA(CMSG_FIRSTHDR(&header)), sizeof socket);
  ::close(pair[0]);
  waitpid(child, nullptr, 0);
  return socket;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the service runs as root";
    if (!have_fanotify_permission_events()) GTEST_SKIP() << no_fanotify;
    // Every user may reach the socket and the files.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    start_service();
  }

  std::string socket_path() const { return dir.file("holdfile.sock"); }

  void start_service() {
    service = std::make_unique<Process>(
        std::vector<std::string>{program_path("holdfiled"), "--socket", socket_path()}, dir.path(),
        Process::Input::closed);
    ASSERT_TRUE(service->wait_for_error("holdfiled: listening on " + socket_path() + "\n"));
  }

  // A file of `uid`'s that every user may read.
  std::string file_of(uid_t uid, const std::string& name) const {
    dir.write(name, "held\n");
    const std::string path = dir.file(name);
    EXPECT_EQ(chown(path.c_str(), uid, uid), 0);
    EXPECT_EQ(chmod(path.c_str(), 0644), 0);
    return path;
  }

  // Connects as `uid` and asks for `file`; the connection, or -1.
  int hold_as(uid_t uid, const std::string& file, protocol::Reason expected,
              std::uint32_t flags = 0) {
    const int socket = connect_as(socket_path(), uid);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(socket >= 0 && fd >= 0 && send_hold(socket, fd, 1, flags));
    ::close(fd);
    EXPECT_EQ(next_answer(socket), expected) << file;
    return socket;
  }

  TempDir dir;
  std::unique_ptr<Process> service;
};

}  // namespace holdfiled_test
