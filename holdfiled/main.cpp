// holdfiled: the hold service. It takes the kernel's hold (a fanotify
// permission mark) on a user's own file for holdview and holdfile, which
// may not take it themselves, for as long as the asking connection lasts.
#include <fcntl.h>
#include <getopt.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "holdfiled/service.h"

namespace {

constexpr char default_socket[] = "/run/holdfile/socket";
// A socket-activated service ends after this long without a client; systemd
// starts it again at the next connection.
constexpr int idle_exit_ms = 60 * 1000;

struct Options {
  std::string socket;  // empty: systemd's socket, or the default path
  long groups = 8;
  bool help = false;
  bool version = false;
};

constexpr option long_options[] = {
    {"socket", required_argument, nullptr, 's'},
    {"groups", required_argument, nullptr, 'g'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

void usage(std::FILE* stream) {
  (void)std::fputs(
      "Usage: holdfiled [--socket PATH]\n"
      "Takes the kernel's hold on a user's own files for holdview and holdfile.\n"
      "\n"
      "  -s, --socket PATH  listen on PATH (default: the socket systemd passes,\n"
      "                     else /run/holdfile/socket)\n"
      "  -g, --groups N     spread the holds over at most N fanotify groups\n"
      "                     (1 to 32, default 8)\n"
      "  -h, --help         show this help and exit\n"
      "  -V, --version      show the version and exit\n",
      stream);
}

bool parse(int argc, char** argv, Options& options) {
  opterr = 0;
  int code = 0;
  while ((code = getopt_long(argc, argv, "s:g:hV", long_options, nullptr)) != -1) {
    switch (code) {
      case 'g': {
        char* end = nullptr;
        options.groups = std::strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || options.groups < 1 || options.groups > 32) {
          (void)std::fprintf(stderr, "holdfiled: invalid number of groups: '%s' (want 1 to 32)\n",
                             optarg);
          return false;
        }
        break;
      }
      case 's':
        options.socket = optarg;
        if (options.socket.empty()) {
          (void)std::fputs("holdfiled: the socket path is empty\n", stderr);
          return false;
        }
        break;
      case 'h': options.help = true; break;
      case 'V': options.version = true; break;
      default:
        if (optopt != 0)
          (void)std::fprintf(stderr, "holdfiled: invalid option -- '%c'\n", optopt);
        else
          (void)std::fprintf(stderr, "holdfiled: unrecognized option '%s'\n", argv[optind - 1]);
        return false;
    }
  }
  if (optind < argc) {
    (void)std::fprintf(stderr, "holdfiled: unexpected argument '%s'\n", argv[optind]);
    return false;
  }
  return true;
}

// A socket of our own at `path`, world-connectable: who may hold what is
// decided per request, from the peer's credentials. A stale socket that no
// service answers on is replaced.
int listen_on(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    (void)std::fprintf(stderr, "holdfiled: socket path too long: %s\n", path.c_str());
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener == -1) return -1;
  const auto* name = reinterpret_cast<const sockaddr*>(&address);
  if (bind(listener, name, sizeof address) == -1 && errno == EADDRINUSE) {
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const bool answered = probe != -1 && connect(probe, name, sizeof address) == 0;
    if (probe != -1) close(probe);
    struct stat status {};
    if (!answered && lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode))
      unlink(path.c_str());
    if (bind(listener, name, sizeof address) == -1) {
      (void)std::fprintf(stderr, "holdfiled: %s: %s\n", path.c_str(), std::strerror(errno));
      close(listener);
      return -1;
    }
  }
  if (chmod(path.c_str(), 0666) == -1 || listen(listener, SOMAXCONN) == -1) {
    (void)std::fprintf(stderr, "holdfiled: %s: %s\n", path.c_str(), std::strerror(errno));
    close(listener);
    return -1;
  }
  return listener;
}

// The one socket systemd passes: a listening SOCK_SEQPACKET Unix socket.
int systemd_socket() {
  const int count = sd_listen_fds(1);
  if (count <= 0) return -1;
  if (count > 1 || sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_SEQPACKET, 1, nullptr, 0) <= 0) {
    (void)std::fputs("holdfiled: systemd must pass one listening SOCK_SEQPACKET Unix socket\n",
                     stderr);
    return -2;
  }
  return SD_LISTEN_FDS_START;
}

// Keeps only what the service does from here on: marks (CAP_SYS_ADMIN),
// leases on users' files for the in-use test (CAP_LEASE), and the scan of
// other users' descriptors and maps under /proc (CAP_SYS_PTRACE,
// CAP_DAC_READ_SEARCH). Nothing it runs can gain more.
bool drop_capabilities() {
  constexpr unsigned kept[] = {CAP_SYS_ADMIN, CAP_LEASE, CAP_SYS_PTRACE, CAP_DAC_READ_SEARCH};
  for (unsigned capability = 0; capability <= CAP_LAST_CAP; ++capability) {
    bool keep = false;
    for (const unsigned wanted : kept) keep = keep || wanted == capability;
    if (!keep && prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) == -1 && errno != EINVAL &&
        errno != EPERM)
      return false;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  for (const unsigned capability : kept) {
    data[capability / 32].effective |= 1U << (capability % 32);
    data[capability / 32].permitted |= 1U << (capability % 32);
  }
  if (syscall(SYS_capset, &header, data) == -1) return false;
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

// Room for every connection and hold that the bounds allow.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    usage(stderr);
    return 2;
  }
  if (options.help) {
    usage(stdout);
    return std::fclose(stdout) == 0 ? 0 : 1;
  }
  if (options.version) {
    (void)std::puts("holdfiled " HOLDFILE_VERSION);
    return std::fclose(stdout) == 0 ? 0 : 1;
  }
  if (geteuid() != 0) {
    (void)std::fputs("holdfiled: must run as root\n", stderr);
    return 77;
  }
  (void)std::signal(SIGPIPE, SIG_IGN);
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  const int signals = signalfd(-1, &ending, SFD_NONBLOCK | SFD_CLOEXEC);

  int listener = -1;
  bool activated = false;
  std::string path = options.socket;
  if (path.empty()) {
    listener = systemd_socket();
    if (listener == -2) return 1;
    activated = listener >= 0;
    if (!activated) {
      path = default_socket;
      mkdir("/run/holdfile", 0755);
    }
  }
  if (!activated) listener = listen_on(path);
  if (listener < 0 || signals < 0) return 1;
  if (activated) {
    // Non-blocking, whatever the socket unit said.
    const int flags = fcntl(listener, F_GETFL);
    fcntl(listener, F_SETFL, flags | O_NONBLOCK);
  }
  raise_descriptor_limit();
  if (!drop_capabilities()) {
    (void)std::fprintf(stderr, "holdfiled: cannot drop capabilities: %s\n", std::strerror(errno));
    return 1;
  }
  int status = 0;
  {
    holdfiled::Bounds bounds;
    bounds.groups = static_cast<std::size_t>(options.groups);
    holdfiled::Service service(listener, bounds, activated ? idle_exit_ms : -1);
    if (!activated) (void)std::fprintf(stderr, "holdfiled: listening on %s\n", path.c_str());
    sd_notify(0, "READY=1");
    status = service.run(signals);
    sd_notify(0, "STOPPING=1");
  }
  // Every hold ended with the service's groups and connections.
  if (!activated) unlink(path.c_str());
  return status;
}
