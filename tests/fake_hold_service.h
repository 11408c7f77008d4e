// A stand-in for the hold service, for tests of its clients: it listens on
// a Unix SOCK_SEQPACKET socket, answers every HoldRequest with the reason it
// is set to, and lets a test report a refused opener or end the
// connections as a service that is killed would. It takes no mark: what it
// shows is what the clients make of its answers. Runs in a thread of the
// test; Linux only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fileaccess/hold_protocol_linux.h"

class FakeHoldService {
 public:
  // Listens at `socket`, which every user may connect to.
  FakeHoldService(std::filesystem::path socket, fileaccess::protocol::Reason answer);
  ~FakeHoldService();
  FakeHoldService(const FakeHoldService&) = delete;
  FakeHoldService& operator=(const FakeHoldService&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // One hold as the service saw it: the inode behind the descriptor sent.
  struct Request {
    dev_t device;
    ino_t inode;
    std::uint32_t id;
    bool report;
  };
  // Waits until `count` holds have been asked for in all; false at the deadline.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds deadline);
  std::vector<Request> requests() const;
  // How many Release messages came.
  std::size_t releases() const { return releases_; }

  // Sends a Refused report for every hold asked on every open connection.
  void report_refusal(pid_t pid, const char* name);

  // Ends every connection; with `stop_listening`, the socket goes too, so
  // that no service answers any more.
  void end_connections(bool stop_listening);

 private:
  void serve();
  void take_request(int connection);

  std::filesystem::path path_;
  fileaccess::protocol::Reason answer_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<Request> requests_;
  std::vector<std::pair<int, std::uint32_t>> last_hold_;  // connection, id
  std::atomic<std::size_t> releases_{0};
  std::atomic<int> command_{0};  // 1: end connections; 2: also stop listening; 3: quit
  std::thread thread_;
};
