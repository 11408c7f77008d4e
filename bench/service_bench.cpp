// The hold service's benchmarks, as root:
//
//   service_bench crowd HOLDFILED RUNS   200 openers x 100 opens of a file
//       held through the service, and of one held by root directly (sopen),
//       alternating; every open must be refused. Prints the medians' ratio.
//   service_bench groups HOLDFILED RUNS  the same crowd over 8 held files,
//       the holds in one fanotify group and spread over eight.
//   service_bench memory HOLDFILED       the service's resident memory with
//       no hold, then with 1,000 holds by 100 users (10 each).
//   service_bench holdfile HOLDFILED HOLDFILE RUNS   `holdfile FILE -- true`
//       as user nobody through the service, and as root with its own mark,
//       alternating, both started through setpriv. Prints the medians' ratio.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fileaccess/exclusive_open.h"
#include "fileaccess/hold_channel_linux.h"
#include "fileaccess/hold_protocol_linux.h"

namespace {

namespace protocol = fileaccess::protocol;

// One crowd makes 200 x 100 = 20,000 opens. A child reports only pass or fail in its exit status,
// so the count of refusals never has to leave it.
constexpr int openers = 200;
constexpr int opens_each = 100;

// Appends the text of the current errno to `what`, so it belongs right after the call that failed.
// Being noreturn, it can also end a function that otherwise returns a value, as in start_service.
[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

std::string scratch_dir() {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char name[] = "/tmp/holdfiled-bench-XXXXXX";
  if (mkdtemp(name) == nullptr) die("mkdtemp");
  // mkdtemp makes the directory with mode 0700. The benchmarks also act as other users, who must
  // be able to pass through it to reach the socket and the files.
  chmod(name, 0755);
  return name;
}

// Starts holdfiled on `socket` and waits until it listens.
pid_t start_service(const std::string& program, const std::string& socket, int groups = 8) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    const std::string groups_option = "--groups=" + std::to_string(groups);
    execl(program.c_str(), program.c_str(), "--socket", socket.c_str(), groups_option.c_str(),
          nullptr);
    // Reached only when execl fails. The parent does not look at this status here; it notices
    // because the socket never appears.
    _exit(127);
  }
  // At most 500 tries of 10 ms, so about five seconds. The sign waited for is that the socket's
  // path exists.
  for (int tries = 0; tries < 500; ++tries) {
    struct stat status {};
    if (stat(socket.c_str(), &status) == 0) return pid;
    usleep(10000);
  }
  die("holdfiled did not start");
}

int connect_to(const std::string& path) {
  // SOCK_SEQPACKET keeps message boundaries, so one recv in hold() takes one whole answer and
  // never part of the next.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy stops one byte short of the array, and the address was zeroed above, so the path
  // stays terminated even when it had to be cut.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) die("connect");
  return fd;
}

// Asks for a hold of `fd` under `id`; true when held.
bool hold(int socket, int fd, std::uint32_t id) {
  // Sends one request and blocks for its answer. The answer is not matched against `id`, which
  // works because a caller has just one request outstanding on a socket at a time.
  protocol::HoldRequest request;
  request.id = id;
  if (!fileaccess::detail::send_message(socket, &request, sizeof request, fd)) return false;
  protocol::HoldAnswer answer;
  // A closed connection (0), an error (-1) and a short message all differ from the full size, so
  // each counts as not held, and `reason` is read only from a complete answer.
  return recv(socket, &answer, sizeof answer, 0) == sizeof answer &&
         answer.reason == protocol::Reason::held;
}

// Creates or empties the file, writes five bytes and closes it before returning, so no writing
// descriptor of ours is left when the hold is asked for. The owner's number serves as the group
// too.
std::string make_file(const std::string& dir, const std::string& name, uid_t owner) {
  std::string path = dir + "/" + name;
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, "held\n", 5) != 5) die(path.c_str());
  close(fd);
  if (chown(path.c_str(), owner, owner) != 0) die("chown");
  return path;
}

// The crowd on `paths` (opener n on paths[n % size]), released together;
// seconds until every opener is done. Exits if any open went through.
double crowd(const std::vector<std::string>& paths) {
  // The pipe is a starting gate through which no byte is ever sent: the children block reading it,
  // and the end of file that follows the last close of the write end releases them all.
  int go[2];
  if (pipe(go) != 0) die("pipe");
  std::vector<pid_t> children;
  for (int n = 0; n < openers; ++n) {
    // With one path all 200 openers meet on the same file; with eight, each file gets 25.
    const std::string& path = paths[static_cast<std::size_t>(n) % paths.size()];
    const pid_t child = fork();
    if (child == 0) {
      // Without this the child's own copy of the write end would keep the pipe open, and its read
      // below would never see the end of file.
      close(go[1]);
      char byte = 0;
      (void)!read(go[0], &byte, 1);
      int refused = 0;
      for (int i = 0; i < opens_each; ++i) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) close(fd);
        // Only EBUSY counts as a refusal. An open that fails for another reason, such as a missing
        // file, leaves the total below 100 and fails the child.
        refused += fd < 0 && errno == EBUSY ? 1 : 0;
      }
      _exit(refused == opens_each ? 0 : 1);
    }
    children.push_back(child);
  }
  close(go[0]);
  // The clock starts before the gate opens, so no child's work is missed. A child that has not
  // reached its read yet simply finds the end of file there and goes straight on.
  const auto start = std::chrono::steady_clock::now();
  close(go[1]);
  bool all_refused = true;
  for (const pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    // waitpid stands before this test, so every child is reaped and timed even after one has
    // failed.
    all_refused = all_refused && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!all_refused) {
    (void)std::fprintf(stderr, "service_bench: an open of a held file went through\n");
    std::exit(1);
  }
  return seconds;
}

// Sorts its own copy, so the caller's order is kept. Needs at least one value. Five values give
// index 2, the true middle; four also give index 2, the upper of the two middle ones.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int crowd_bench(const std::string& program, int runs) {
  const std::string dir = scratch_dir();
  const std::string socket_path = dir + "/holdfile.sock";
  const pid_t service = start_service(program, socket_path);
  const std::string through_service = make_file(dir, "through-service", 65534);
  const std::string by_root = make_file(dir, "by-root", 0);
  const int socket = connect_to(socket_path);
  const int fd = open(through_service.c_str(), O_RDONLY | O_CLOEXEC);
  if (!hold(socket, fd, 1)) die("the service did not hold the file");
  // The hold does not rest on this descriptor: the crowds below must still be refused after it is
  // closed. The connection, in contrast, stays open until the runs are over.
  close(fd);
  const int held =
      fileaccess::sopen(by_root.c_str(), fileaccess::open_read_only,
                        fileaccess::share_deny_read_write, fileaccess::permission_read);
  if (held < 0) die("sopen");
  std::vector<double> service_times;
  std::vector<double> root_times;
  // Both holds stand during all the runs, so each crowd is measured against the same background,
  // and alternating spreads any drift in the machine's speed over both series.
  for (int run = 0; run < runs; ++run) {
    service_times.push_back(crowd({through_service}));
    root_times.push_back(crowd({by_root}));
  }
  const double service_median = median(service_times);
  const double root_median = median(root_times);
  std::printf("%d openers x %d opens, every one refused; medians of %d alternating runs\n", openers,
              opens_each, runs);
  std::printf("  held by root directly:  1.00\n");
  std::printf("  held through holdfiled: %.2f  (goal: at most 1.2)\n",
              service_median / root_median);
  fileaccess::close(held);
  close(socket);
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}

// The same crowd spread over 8 held files, with the holds in one fanotify
// group and in eight: what the groups save when many files are held.
int groups_bench(const std::string& program, int runs) {
  constexpr int files = 8;
  const std::string dir = scratch_dir();
  std::vector<std::string> paths;
  paths.reserve(files);
  for (int n = 0; n < files; ++n) paths.push_back(make_file(dir, "f" + std::to_string(n), 0));
  std::vector<double> times[2];
  // The index `which` picks the same variant here and in `times`: 0 is the single group, 1 is one
  // group per file.
  const int group_counts[2] = {1, files};
  for (int run = 0; run < runs; ++run) {
    for (int which = 0; which < 2; ++which) {
      const std::string socket_path = dir + "/holdfile.sock";
      // The number of groups is fixed by an option at start, so each measurement needs a service
      // of its own, with all eight holds asked for anew.
      const pid_t service = start_service(program, socket_path, group_counts[which]);
      const int socket = connect_to(socket_path);
      for (int n = 0; n < files; ++n) {
        const int fd = open(paths[static_cast<std::size_t>(n)].c_str(), O_RDONLY | O_CLOEXEC);
        if (!hold(socket, fd, static_cast<std::uint32_t>(n))) die("hold");
        close(fd);
      }
      times[which].push_back(crowd(paths));
      close(socket);
      kill(service, SIGTERM);
      waitpid(service, nullptr, 0);
    }
  }
  std::printf("the same crowd over %d held files, medians of %d alternating runs\n", files, runs);
  std::printf("  every hold in one group:  1.00\n");
  // Below 1 means that spreading helps: medians of 0.20 s in one group and 0.10 s in eight print
  // 0.50.
  std::printf("  spread over %d groups:     %.2f\n", files, median(times[1]) / median(times[0]));
  std::filesystem::remove_all(dir);
  return 0;
}

// Finds the line that begins with "VmRSS:" and parses what follows those six characters. strtol
// skips the padding and stops at the unit, so "VmRSS:   2048 kB" gives 2048. Without such a line,
// as when the process is gone, the result is -1.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Connects as `uid` in a child that hands the connection over, so that the
// service sees that user ask.
int connect_as(const std::string& path, uid_t uid) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) die("socketpair");
  const pid_t child = fork();
  if (child == 0) {
    // The order matters: groups first, then the group ids, the user ids last, since a process that
    // has given up root may no longer change the others. The kernel records a peer's credentials
    // at connect, so they stay this user's after the descriptor is passed on.
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0)
      _exit(1);
    const int fd = connect_to(path);
    const char byte = 'c';
    _exit(fileaccess::detail::send_message(pair[1], &byte, 1, fd) ? 0 : 1);
  }
  close(pair[1]);
  // The child has sent its connection once it has ended.
  waitpid(child, nullptr, 0);
  char byte = 0;
  int fd = -1;
  // A descriptor that came with anything but the expected single byte is closed and dropped, so
  // that it ends in the same failure as none at all.
  if (fileaccess::detail::receive_message(pair[0], &byte, 1, fd) != 1 && fd >= 0) {
    close(fd);
    fd = -1;
  }
  close(pair[0]);
  if (fd < 0) die("connect as a user");
  return fd;
}

int memory_bench(const std::string& program) {
  constexpr int users = 100;
  constexpr int holds_each = 10;
  const std::string dir = scratch_dir();
  const std::string socket_path = dir + "/holdfile.sock";
  const pid_t service = start_service(program, socket_path);
  // One hold first, so that the groups and the first allocations are made.
  const int first = connect_as(socket_path, 60000);
  const std::string warm = make_file(dir, "warm", 60000);
  int fd = open(warm.c_str(), O_RDONLY | O_CLOEXEC);
  if (!hold(first, fd, 1)) die("warm-up hold");
  close(fd);
  // Closing the connection gives up the warm-up hold, and the pause after it lets the service
  // finish that before the reading taken as "no hold".
  close(first);
  usleep(100000);
  const long before = resident_kib(service);
  // The connections are kept here so that all the holds still stand when the second reading is
  // taken.
  std::vector<int> sockets;
  int held = 0;
  for (int user = 0; user < users; ++user) {
    const auto uid = static_cast<uid_t>(60000 + user);
    const int socket = connect_as(socket_path, uid);
    sockets.push_back(socket);
    for (int n = 0; n < holds_each; ++n) {
      const std::string file =
          make_file(dir, "u" + std::to_string(user) + "-" + std::to_string(n), uid);
      fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      // A refused hold is counted out rather than fatal, so the figures are still printed; the
      // exit status then tells whether all 1,000 were held.
      held += hold(socket, fd, static_cast<std::uint32_t>(n)) ? 1 : 0;
      // Closed at once, so this process keeps only the 100 connections open and not 1,000 files as
      // well.
      close(fd);
    }
  }
  const long after = resident_kib(service);
  std::printf("holdfiled's resident memory, %d holds by %d users\n", held, users);
  std::printf("  with no hold:      %ld KiB\n", before);
  std::printf("  with %d holds:   %ld KiB  (goal: under 32 MiB)\n", held, after);
  // The max avoids a division by zero when nothing was held. A growth of 2,000 KiB over 1,000
  // holds prints 2.00.
  std::printf("  per hold:          %.2f KiB  (goal: under 4 KiB)\n",
              static_cast<double>(after - before) / std::max(held, 1));
  for (const int socket : sockets) close(socket);
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
  std::filesystem::remove_all(dir);
  return held == users * holds_each ? 0 : 1;
}

// Runs `argv` with HOLDFILE_SOCKET set; seconds until it ended, or exits
// unless it ended with 0.
double timed_run(const std::vector<std::string>& argv, const std::string& socket) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // execvp wants pointers to non-const characters but does not write through them. They point into
  // `argv`, which outlives the call.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The time covers the fork, the exec and the whole run of the command, setpriv's own start
  // included.
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    // Set in the child only, so this program's own environment stays as it was.
    setenv("HOLDFILE_SOCKET", socket.c_str(), 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    (void)std::fprintf(stderr, "service_bench: %s failed\n", argv.back().c_str());
    std::exit(1);
  }
  return seconds;
}

int holdfile_bench(const std::string& program, const std::string& holdfile, int runs) {
  const std::string dir = scratch_dir();
  const std::string socket_path = dir + "/holdfile.sock";
  const pid_t service = start_service(program, socket_path);
  const std::string file = make_file(dir, "test01.cpp", 65534);
  // User 65534 is also the file's owner, as given to make_file above.
  const std::vector<std::string> user = {
      "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", holdfile, "--enforce", file,
      "--",      "true"};
  // The same wrapper with the same kinds of option as for the user, so its cost is in both times
  // and the runs differ only in the ids.
  const std::vector<std::string> root = {"setpriv", "--reuid=0", "--regid=0", "--clear-groups",
                                         holdfile,  "--enforce", file,        "--",
                                         "true"};
  std::vector<double> user_times;
  std::vector<double> root_times;
  for (int run = 0; run < runs; ++run) {
    user_times.push_back(timed_run(user, socket_path));
    root_times.push_back(timed_run(root, socket_path));
  }
  // The ratio includes the start of setpriv, holdfile and `true` on both sides, so it compares
  // whole commands and not the holds alone.
  std::printf("holdfile --enforce FILE -- true, medians of %d alternating runs\n", runs);
  std::printf("  as root (its own mark):           1.00\n");
  std::printf("  as a user, through holdfiled:     %.2f  (goal: at most 1.5)\n",
              median(user_times) / median(root_times));
  // The service is stopped and waited for before its directory is removed, so it is no longer
  // running when its socket and the file disappear.
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

// Each mode checks that its required paths are there. The number of runs may be left out: it is
// then 5 for the crowds and 21 for holdfile, both odd, so that the median is a measured middle
// value.
int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "groups") == 0)
    return groups_bench(argv[2], argc > 3 ? std::atoi(argv[3]) : 5);
  if (argc >= 4 && std::strcmp(argv[1], "holdfile") == 0)
    return holdfile_bench(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 21);
  if (argc >= 3 && std::strcmp(argv[1], "crowd") == 0)
    return crowd_bench(argv[2], argc > 3 ? std::atoi(argv[3]) : 5);
  // This mode takes no number of runs, so an extra argument leads to the usage text and status 2.
  if (argc == 3 && std::strcmp(argv[1], "memory") == 0) return memory_bench(argv[2]);
  (void)std::fputs(
      "usage: service_bench crowd HOLDFILED [RUNS] | memory HOLDFILED |"
      " holdfile HOLDFILED HOLDFILE [RUNS]\n",
      stderr);
  return 2;
}
