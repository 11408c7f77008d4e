/*
 * Plays the service's side of the hold protocol on a Unix socket: one thread accepts clients,
 * records their hold requests and answers with one fixed reason. Test threads read those records
 * under mutex_. They steer the thread by storing a number in command_ and then writing a byte to
 * the wake_ pipe, in that order, since the byte is what ends the poll.
 */
#include "fake_hold_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "fileaccess/hold_channel_linux.h"

namespace protocol = fileaccess::protocol;

FakeHoldService::FakeHoldService(std::filesystem::path socket, protocol::Reason answer)
    : path_(std::move(socket)), answer_(answer) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = path_.string();
  // An equal length is refused too, to leave room for the closing zero: with the 108 bytes Linux
  // has here, 107 characters still fit.
  if (name.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, name.c_str(), name.size());
  // SOCK_SEQPACKET keeps message boundaries, which take_request relies on when it tells messages
  // apart by size.
  listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(name.c_str(), 0777) != 0 || listen(listener_, 16) != 0 || pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot listen at " + name);
  // Started last, when the socket and the pipe it polls exist; a failure above throws with no
  // thread to join.
  thread_ = std::thread([this] { serve(); });
}

FakeHoldService::~FakeHoldService() {
  // The thread is joined before the descriptors are closed, so it never polls one that is gone.
  command_ = 3;
  (void)!write(wake_[1], "q", 1);
  thread_.join();
  for (const int connection : connections_) ::close(connection);
  ::close(wake_[0]);
  ::close(wake_[1]);
  if (listener_ < 0) return;  // its socket is gone already, and the name may be another's
  ::close(listener_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void FakeHoldService::serve() {
  for (;;) {
    // Rebuilt on each pass, as connections come and go. The wake pipe stays at index 0, which is
    // why the loop over the sockets starts at 1.
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}};
    if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (const int connection : connections_) fds.push_back({connection, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) {
      char byte = 0;
      (void)!read(wake_[0], &byte, 1);
      // 1 closes the connections, 2 also stops listening, 3 ends the thread. Taking the number
      // puts back 0, which end_connections waits for.
      const int command = command_.exchange(0);
      if (command == 3) return;
      if (command == 1 || command == 2) {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const int connection : connections_) ::close(connection);
        connections_.clear();
        // The entries name descriptors just closed, whose numbers the system may hand out again.
        last_hold_.clear();
        if (command == 2 && listener_ >= 0) {
          ::close(listener_);
          listener_ = -1;
          std::error_code ignored;
          std::filesystem::remove(path_, ignored);
        }
        // fds still lists the closed descriptors, so it must be built anew before use.
        continue;
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == listener_) {
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        const std::lock_guard<std::mutex> lock(mutex_);
        if (connection >= 0) connections_.push_back(connection);
      } else {
        take_request(fds[i].fd);
      }
    }
  }
}

void FakeHoldService::take_request(int connection) {
  char buffer[64];
  int fd = -1;
  const long got = fileaccess::detail::receive_message(connection, buffer, sizeof buffer, fd);
  const std::lock_guard<std::mutex> lock(mutex_);
  // End of file or a real error drops the connection; EAGAIN only means nothing was there to read,
  // so it stays for the next poll.
  if (got <= 0 && !(got == -1 && errno == EAGAIN)) {
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (*it != connection) continue;
      ::close(connection);
      connections_.erase(it);
      break;
    }
    return;
  }
  if (got == sizeof(protocol::Release)) ++releases_;
  // Anything but a hold request with a descriptor gets no answer, and a descriptor that came along
  // is closed.
  if (got != sizeof(protocol::HoldRequest) || fd < 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  protocol::HoldRequest request;
  std::memcpy(&request, buffer, sizeof request);
  struct stat status {};
  // Device and inode identify the open file whatever path the client used, and have to be read
  // before the close.
  fstat(fd, &status);
  // Kept no longer than the answer: a kept descriptor would keep the
  // client's locks after it let go.
  ::close(fd);
  // Recorded before the answer goes out, so a client that has its answer can count on finding the
  // request in requests().
  requests_.push_back(
      {status.st_dev, status.st_ino, request.id, (request.flags & protocol::report_refusals) != 0});
  // One entry per hold, so a connection with two holds gets two refusal messages, each with its
  // own id.
  last_hold_.emplace_back(connection, request.id);
  protocol::HoldAnswer answer;
  answer.id = request.id;
  answer.reason = answer_;
  fileaccess::detail::send_message(connection, &answer, sizeof answer);
}

// Counts all requests since construction, not just new ones. The lock is let go before each sleep
// so that the thread can record more.
bool FakeHoldService::wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (requests_.size() >= count) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::vector<FakeHoldService::Request> FakeHoldService::requests() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The copy is made under the lock, so the caller can read it while the thread goes on recording.
  return requests_;
}

void FakeHoldService::report_refusal(pid_t pid, const char* name) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [connection, id] : last_hold_) {
    protocol::Refused refused;
    refused.id = id;
    refused.pid = pid;
    std::strncpy(refused.name, name, sizeof refused.name - 1);
    fileaccess::detail::send_message(connection, &refused, sizeof refused);
  }
}

void FakeHoldService::end_connections(bool stop_listening) {
  // With 1 the listener stays open and clients can connect again; with 2 the socket's name is
  // removed as well.
  command_ = stop_listening ? 2 : 1;
  (void)!write(wake_[1], "e", 1);
  // Done once the thread has read the command.
  while (command_ != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
