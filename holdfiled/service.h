// The hold service's loop: it accepts clients on a Unix socket, takes the
// fanotify mark on the files they send (their own, or any for root), and
// answers every opener of a held file at once: refused with EBUSY, unless
// it is the service itself. One thread, one poll loop; every socket is
// non-blocking, and nothing in the loop waits on a client or on an opener.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "holdfiled/in_use_check.h"

namespace holdfiled {

// What one user, and all of them together, may take. A user's flood meets
// the user's own bound long before the service's.
struct Bounds {
  std::size_t connections_per_user = 32;
  std::size_t holds_per_user = 512;
  std::size_t connections = 1024;
  std::size_t holds = 4096;
  std::size_t checks = 8;  // in-use tests running at once (one per user)
  // fanotify groups the holds are spread over. The kernel wakes every
  // opener waiting on a group at each answer, so more groups wake fewer
  // openers; but every group counts against root's
  // fs.fanotify.max_user_groups (128), which root's own holders share.
  std::size_t groups = 8;
};

class Service {
 public:
  // `listener` is a listening SOCK_SEQPACKET socket; the service owns it.
  // With `idle_exit_ms` >= 0, run() returns after that long without a client.
  Service(int listener, Bounds bounds, int idle_exit_ms);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Serves until SIGTERM or SIGINT (which the caller has blocked and hands
  // over as a signalfd) or the idle time; returns the exit status.
  int run(int signals);

 private:
  struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator<(const FileKey& other) const {
      return dev != other.dev ? dev < other.dev : ino < other.ino;
    }
  };
  struct Hold {
    int connection = -1;  // the client socket
    std::uint32_t id = 0;
    int fd = -1;       // the client's descriptor, kept only while its in-use test runs
    int path_fd = -1;  // O_PATH, to take the mark off again: it holds no lock and no open
    std::size_t group = 0;
    bool report = false;
    bool granted = false;  // false while its in-use test runs
  };
  struct Pending {
    FileKey key;
    std::unique_ptr<InUseCheck> check;
    std::int64_t deadline_ms = 0;  // on the loop's monotonic clock
  };
  struct Connection {
    uid_t uid = 0;
    pid_t pid = -1;
    int pidfd = -1;  // the peer's process, where the kernel gives one (SO_PEERPIDFD)
    std::map<std::uint32_t, FileKey> ids;  // its holds, by the client's own tags
    std::unique_ptr<Pending> pending;
  };
  struct Usage {
    std::size_t connections = 0;
    std::size_t holds = 0;
    std::size_t checks = 0;
  };

  bool may_read(const Connection& connection) const;
  void accept_clients(std::int64_t now_ms);
  void read_requests(int socket);
  void take(int socket, std::uint32_t id, std::uint32_t flags, int fd);
  void finish_check(int socket, std::int64_t now_ms);
  static std::int64_t now_ms();
  void release(int socket, std::uint32_t id);
  bool answer(int socket, std::uint32_t id, std::uint32_t reason, int error = 0);
  void end_connection(int socket);
  void drop_hold(std::map<FileKey, Hold>::iterator hold);
  void answer_openers(std::size_t group);
  int group_for_new_hold();

  int listener_;
  Bounds bounds_;
  int idle_exit_ms_;
  pid_t self_;
  std::vector<std::pair<int, std::size_t>> groups_;  // a group and its marks
  std::map<int, Connection> connections_;
  std::map<FileKey, Hold> holds_;
  std::map<uid_t, Usage> users_;
  std::size_t checks_ = 0;
  bool deny_with_errno_ = true;
  unsigned mark_mask_;
  std::int64_t accept_paused_until_ms_ = 0;
};

}  // namespace holdfiled
