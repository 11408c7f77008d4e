// Linux has no sharing modes in open(), so the hold is built in layers:
//  - flock(LOCK_EX): what flock(1) and most language runtimes use; it makes
//    two holders exclusive.
//  - an open-file-description record lock over the whole file, so that
//    programs using fcntl/lockf record locks cannot lock the file for
//    writing while we hold it, and we refuse a file they have locked.
//  - where we are privileged, a fanotify mark that makes the kernel refuse
//    every other process's open (enforced_hold_linux.h).
//  - a file that is open or mapped anywhere else is in use
//    (open_elsewhere_linux.h), tested once the mark is in place, so that no
//    opener slips in between the test and the hold.
// Without privilege, applications that take no lock (cat, most editors)
// still open the file while we hold it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fileaccess/enforced_hold_linux.h"
#include "fileaccess/enforcement_linux.h"
#include "fileaccess/hold_protocol_linux.h"
#include "fileaccess/open_elsewhere_linux.h"
#include "fileaccess/system.h"

namespace fileaccess::detail {
namespace {

template <typename Call>
auto retry_on_eintr(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

int open_flags(const OpenRequest& request) {
  // O_NONBLOCK keeps a FIFO from blocking inside open(); it is cleared again
  // once the descriptor is known to name a regular file.
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  switch (request.access) {
    case Access::read: flags |= O_RDONLY; break;
    case Access::write: flags |= O_WRONLY; break;
    case Access::read_write: flags |= O_RDWR; break;
  }
  if (request.create) flags |= O_CREAT;
  return flags;
}

// Only a regular file is held: a directory would open and then fail every
// read, and a device or FIFO has no contents to hold.
int check_regular_file(int fd) {
  struct stat status {};
  if (fstat(fd, &status) == -1) return -1;
  if (S_ISREG(status.st_mode)) return 0;
  errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
  return -1;
}

int clear_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags == -1 ? -1 : fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

bool is_conflict(int error) { return error == EWOULDBLOCK || error == EAGAIN || error == EACCES; }

// How each held descriptor's hold is enforced; close_descriptor() ends it.
struct HeldEnforcement {
  std::shared_ptr<Enforcer> enforcer;  // null while the hold is advisory
  std::uint32_t id = 0;                // the hold's tag on the enforcer's channel
  EnforcementState state;
};

std::vector<HeldEnforcement>& enforcements() {
  static std::vector<HeldEnforcement> table;
  return table;
}

// The enforcers in use, shared by every hold they keep; each ends with the
// last hold it keeps.
std::weak_ptr<Enforcer>& own_answerer() {
  static std::weak_ptr<Enforcer> answerer;
  return answerer;
}
std::weak_ptr<Enforcer>& hold_service() {
  static std::weak_ptr<Enforcer> service;
  return service;
}

bool report_refusals = false;
std::uint32_t last_id = 0;

constexpr char default_socket[] = "/run/holdfile/socket";

HeldEnforcement* enforcement(int fd) {
  auto& table = enforcements();
  if (fd < 0 || static_cast<std::size_t>(fd) >= table.size()) return nullptr;
  return &table[static_cast<std::size_t>(fd)];
}

void keep_enforcement(int fd, HeldEnforcement held) {
  auto& table = enforcements();
  const auto index = static_cast<std::size_t>(fd);
  if (index >= table.size()) table.resize(index + 1);
  table[index] = std::move(held);
}

void end_enforcement(int fd) {
  HeldEnforcement* held = enforcement(fd);
  if (held == nullptr) return;
  if (held->enforcer) held->enforcer->channel().release(held->id);
  *held = HeldEnforcement{};
}

// The enforcer in `slot` while it lasts, else a new one from `make`.
template <typename Make>
std::shared_ptr<Enforcer> enforcer_in(std::weak_ptr<Enforcer>& slot, Make make) {
  std::shared_ptr<Enforcer> enforcer = slot.lock();
  if (enforcer && !enforcer->channel().ended()) return enforcer;
  enforcer = make();
  slot = enforcer;
  return enforcer;
}

std::string refusal_words(const protocol::HoldAnswer& answer) {
  if (answer.reason == protocol::Reason::kernel && answer.error == ENOSPC)
    return "the kernel's limit on fanotify marks is reached (fs.fanotify.max_user_marks)";
  return describe_answer(answer);
}

// Asks `enforcer` to hold `fd`: the answer, or false where the enforcer
// ended meanwhile.
bool ask(Enforcer& enforcer, int fd, HeldEnforcement& held, protocol::HoldAnswer& answer) {
  held.id = ++last_id;
  return enforcer.channel().hold(fd, held.id, report_refusals, Enforcer::answer_ms, answer);
}

// Has the hold on `fd` enforced: by our own answering process where we may
// take the mark, else by the hold service. Sets `in_use` where the service
// found the file open elsewhere, which we may not see ourselves.
HeldEnforcement enforce(int fd, bool& in_use) {
  in_use = false;
  HeldEnforcement held;
  Enforcer::Failure failure;
  protocol::HoldAnswer answer;
  if (may_enforce(fd)) {
    auto answerer = enforcer_in(own_answerer(), [&] { return Enforcer::start_answerer(failure); });
    if (answerer) {
      if (ask(*answerer, fd, held, answer) && answer.reason == protocol::Reason::held) {
        held.enforcer = std::move(answerer);
        held.state.how = Enforcement::answerer;
      } else {
        held.state.refused = true;
        held.state.why =
            answerer->channel().ended() ? "the answering process ended" : refusal_words(answer);
      }
      return held;
    }
    if (failure.refused) {
      held.state.refused = true;
      held.state.why = failure.why;
      return held;
    }
  }
  auto service = enforcer_in(
      hold_service(), [&] { return Enforcer::connect_service(hold_service_socket(), failure); });
  if (!service) {
    held.state.why = failure.why;
  } else if (!ask(*service, fd, held, answer)) {
    held.state.why = "the hold service did not answer";
  } else if (answer.reason != protocol::Reason::held) {
    held.state.why = describe_answer(answer);
    in_use = answer.reason == protocol::Reason::in_use;
  } else {
    held.enforcer = std::move(service);
    held.state.how = Enforcement::service;
  }
  return held;
}

// Another opener that lost the race for the lock still has its descriptor
// for a moment before it gives up. Only a file that stays open this long
// elsewhere counts as in use.
bool stays_open_elsewhere(int fd) {
  using namespace std::chrono;
  const auto give_up = steady_clock::now() + milliseconds(500);
  for (auto pause = milliseconds(1);; pause = std::min(pause * 2, milliseconds(64))) {
    if (!open_elsewhere(fd)) return false;
    if (steady_clock::now() >= give_up) return true;
    std::this_thread::sleep_for(pause);
  }
}

int take_exclusive_hold(int fd, Access access, Refusal& why) {
  if (retry_on_eintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == -1) {
    if (is_conflict(errno)) {
      errno = EACCES;
      why = Refusal::in_use;
    }
    return -1;
  }
  // A read-only descriptor can only take a read lock, which still keeps
  // every other process from taking a write lock. Taking ours first closes
  // the window in which a writer could slip in before the check below.
  struct flock whole_file {};
  whole_file.l_whence = SEEK_SET;  // l_start = l_len = 0: the whole file
  whole_file.l_type = access == Access::read ? F_RDLCK : F_WRLCK;
  if (fcntl(fd, F_OFD_SETLK, &whole_file) == -1) {
    if (is_conflict(errno)) {
      errno = EACCES;
      why = Refusal::in_use;
    }
    return -1;
  }
  // Our own lock never conflicts with itself; any lock reported here is
  // someone else's record lock on the file.
  whole_file.l_type = F_WRLCK;
  whole_file.l_pid = 0;
  if (fcntl(fd, F_OFD_GETLK, &whole_file) == -1) return -1;
  if (whole_file.l_type != F_UNLCK) {
    errno = EACCES;
    why = Refusal::in_use;
    return -1;
  }

  bool seen_in_use = false;
  keep_enforcement(fd, enforce(fd, seen_in_use));
  if (seen_in_use || stays_open_elsewhere(fd)) {
    end_enforcement(fd);  // before the descriptor closes
    errno = EACCES;
    why = Refusal::in_use;
    return -1;
  }
  return 0;
}

}  // namespace

int open_held(const char* path, const OpenRequest& request, Refusal& why) {
  why = Refusal::none;
  const mode_t mode = request.create_writable ? 0666 : 0444;
  const int fd = retry_on_eintr([&] { return ::open(path, open_flags(request), mode); });
  if (fd == -1) {
    // Another holder's enforced hold refuses our open in the kernel.
    if (errno == EBUSY || errno == EPERM) {
      errno = EACCES;
      why = Refusal::in_use;
    } else {
      why = Refusal::other;
    }
    return -1;
  }

  if (check_regular_file(fd) == -1 || clear_nonblocking(fd) == -1 ||
      (request.exclusive && take_exclusive_hold(fd, request.access, why) == -1)) {
    const int error = errno;
    if (why == Refusal::none) why = Refusal::other;
    ::close(fd);  // also drops any lock taken so far
    errno = error;
    return -1;
  }
  return fd;
}

ssize_t read_some(int fd, char* buffer, std::size_t size) {
  return retry_on_eintr([&] { return ::read(fd, buffer, size); });
}

ssize_t write_some(int fd, const char* data, std::size_t size) {
  return retry_on_eintr([&] { return ::write(fd, data, size); });
}

int close_descriptor(int fd) {
  end_enforcement(fd);  // before the close, so that the number is not reused meanwhile
  return ::close(fd);
}

void seek_back(int fd, std::size_t bytes) { ::lseek(fd, -static_cast<off_t>(bytes), SEEK_CUR); }

}  // namespace fileaccess::detail

namespace fileaccess {

void report_refused_opens(bool on) { detail::report_refusals = on; }

std::string hold_service_socket() {
  // Ignored where the program runs with more privilege than its caller.
  const char* path = secure_getenv("HOLDFILE_SOCKET");
  return path != nullptr && *path != '\0' ? path : detail::default_socket;
}

EnforcementState enforcement_of(int fd) {
  const detail::HeldEnforcement* held = detail::enforcement(fd);
  return held != nullptr ? held->state : EnforcementState{};
}

std::vector<int> enforcement_news() {
  std::vector<int> news;
  for (const detail::HeldEnforcement& held : detail::enforcements()) {
    if (!held.enforcer) continue;
    const int fd = held.enforcer->channel().descriptor();
    if (std::find(news.begin(), news.end(), fd) == news.end()) news.push_back(fd);
  }
  return news;
}

EnforcementNews read_enforcement_news(int news) {
  EnforcementNews said;
  auto& table = detail::enforcements();
  std::shared_ptr<detail::Enforcer> enforcer;
  for (const detail::HeldEnforcement& held : table)
    if (held.enforcer && held.enforcer->channel().descriptor() == news) enforcer = held.enforcer;
  if (!enforcer) return said;
  protocol::Refused refused;
  while (enforcer->channel().next_refusal(refused)) {
    for (std::size_t fd = 0; fd < table.size(); ++fd) {
      if (table[fd].enforcer != enforcer || table[fd].id != refused.id) continue;
      RefusedOpen open;
      open.fd = static_cast<int>(fd);
      open.pid = refused.pid;
      open.exec = refused.exec != 0;
      std::memcpy(open.name, refused.name, sizeof open.name);
      said.refused.push_back(open);
    }
  }
  if (!enforcer->channel().ended()) return said;
  const bool service = enforcer->kind() == detail::Enforcer::Kind::service;
  said.ended = service ? Enforcement::service : Enforcement::answerer;
  for (std::size_t fd = 0; fd < table.size(); ++fd) {
    if (table[fd].enforcer != enforcer) continue;
    said.lost.push_back(static_cast<int>(fd));
    table[fd] = detail::HeldEnforcement{};
    table[fd].state.why = service ? "the hold service ended" : "the answering process ended";
  }
  return said;  // the last of the enforcer goes here, and with it its process
}

EnforcementState renew_enforcement(int fd) {
  detail::end_enforcement(fd);
  bool in_use = false;  // already held: only the mark is taken again
  detail::keep_enforcement(fd, detail::enforce(fd, in_use));
  return enforcement_of(fd);
}

std::vector<int> tend_stopped_answerers() {
  std::vector<int> replaced;
  auto& table = detail::enforcements();
  for (std::size_t fd = 0; fd < table.size(); ++fd) {
    const std::shared_ptr<detail::Enforcer> old = table[fd].enforcer;
    // A stopped answerer is continued at once, with every waiting opener
    // answered as before. One that another tracer holds (a debugger,
    // where the system did not let us be its tracer) cannot be: a new
    // answerer takes the marks first, so that no opener slips through,
    // and the stopped one is killed.
    if (!old || old->answerer() == nullptr || old->answerer()->tend()) continue;
    if (detail::own_answerer().lock() == old) detail::own_answerer().reset();
    for (std::size_t other = fd; other < table.size(); ++other) {
      if (table[other].enforcer != old) continue;
      table[other] = detail::HeldEnforcement{};
      bool in_use = false;
      detail::keep_enforcement(static_cast<int>(other),
                               detail::enforce(static_cast<int>(other), in_use));
      replaced.push_back(static_cast<int>(other));
    }
    old->answerer()->kill();
  }
  return replaced;
}

}  // namespace fileaccess
