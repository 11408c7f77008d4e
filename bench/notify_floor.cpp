// The floor for the guard's cost: runs a command under the same seccomp
// filter as holdfile's guard and answers every notification with the bare
// round trip (receive, read the path from the caller, let the call
// continue), with no resolution and no decision. What the guard spends
// beyond this is its own work. With --threads N, N threads answer at once,
// each waiting in the kernel for the next call, as the guard's do.
//
//   notify_floor [--threads N] COMMAND [ARG...]
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "holdfile/guard/filter_linux.h"

int main(int argc, char** argv) {
  int threads = 0;  // 0: one loop that polls, as before
  if (argc > 2 && std::strcmp(argv[1], "--threads") == 0) {
    threads = std::atoi(argv[2]);
    argv += 2;
    argc -= 2;
  }
  if (argc < 2) {
    (void)std::fputs("usage: notify_floor [--threads N] COMMAND [ARG...]\n", stderr);
    return 2;
  }
  const holdfile::GuardFilter filter;
  int sockets[2];
  if (filter.error() != 0 || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0)
    return 71;
  const pid_t child = fork();
  if (child == 0) {
    const int listener = filter.install();
    if (listener < 0) _exit(71);
    holdfile::send_report(sockets[1], 0, listener);
    close(listener);
    close(sockets[1]);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  close(sockets[1]);
  int error = 0;
  const int listener = holdfile::receive_report(sockets[0], error);
  const auto process = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  if (listener < 0 || process < 0) return 71;
  const auto answer_one = [listener] {
    seccomp_notif request{};
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) == -1) return;
    char path[PATH_MAX];
    iovec local{path, sizeof path};
    // Up to the end of the caller's page: the string's first part, as a
    // reader that splits at pages would read it.
    const int nr = request.data.nr;
    const bool first = nr == SYS_open || nr == SYS_creat || nr == SYS_execve || nr == SYS_rename ||
                       nr == SYS_unlink || nr == SYS_link || nr == SYS_truncate;
    const uint64_t address = request.data.args[first ? 0 : 1];
    const auto to_page_end = static_cast<std::size_t>(4096 - address % 4096);
    iovec remote{reinterpret_cast<void*>(address), to_page_end};  // NOLINT: a remote address
    (void)process_vm_readv(static_cast<pid_t>(request.pid), &local, 1, &remote, 1, 0);
    seccomp_notif_resp response{};
    response.id = request.id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
  };
  if (threads > 0) {
    for (int i = 0; i < threads; ++i) {
      std::thread([&answer_one] {
        for (;;) answer_one();
      }).detach();
    }
    pollfd watched{process, POLLIN, 0};
    while (poll(&watched, 1, -1) != 1) {
    }
  } else {
    pollfd watched[2] = {{listener, POLLIN, 0}, {process, POLLIN, 0}};
    for (;;) {
      if (poll(watched, 2, -1) == -1) continue;
      if ((watched[1].revents & POLLIN) != 0) break;
      if ((watched[0].revents & POLLIN) != 0) answer_one();
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
