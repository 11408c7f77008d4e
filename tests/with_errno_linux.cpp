// A test helper that runs a program with some system calls failing as a
// kernel, a container profile or a limit would make them fail, so that the
// tests reach the paths that this machine never takes: a refused
// fanotify_init (the kernel's limit on groups), fanotify_mark (the limit on
// marks), ptrace or pidfd_open (a container profile). A seccomp filter,
// which the program's children inherit.
//
//   with_errno SYSCALL ERRNO [SYSCALL ERRNO...] -- PROGRAM [ARG...]
//
// ERRNO is a number or one of the names below.
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int error_named(const std::string& name) {
  static constexpr struct {
    const char* name;
    int error;
  } known[] = {{"EMFILE", EMFILE}, {"ENOSPC", ENOSPC}, {"EPERM", EPERM},
               {"ENOSYS", ENOSYS}, {"EINVAL", EINVAL}, {"EACCES", EACCES}};
  for (const auto& one : known)
    if (name == one.name) return one.error;
  return std::atoi(name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return 125;
  int at = 1;
  for (; at + 1 < argc && std::strcmp(argv[at], "--") != 0; at += 2) {
    const int call = seccomp_syscall_resolve_name(argv[at]);
    const int error = error_named(argv[at + 1]);
    if (call == __NR_SCMP_ERROR || error <= 0 ||
        seccomp_rule_add(filter, SCMP_ACT_ERRNO(static_cast<unsigned>(error)), call, 0) != 0) {
      (void)std::fprintf(stderr, "with_errno: cannot fail %s with %s\n", argv[at], argv[at + 1]);
      return 125;
    }
  }
  if (at + 1 >= argc || std::strcmp(argv[at], "--") != 0) {
    (void)std::fputs("usage: with_errno SYSCALL ERRNO... -- PROGRAM [ARG...]\n", stderr);
    return 125;
  }
  if (seccomp_load(filter) != 0) {
    (void)std::fputs("with_errno: cannot load the filter\n", stderr);
    return 125;
  }
  seccomp_release(filter);
  execvp(argv[at + 1], argv + at + 1);
  (void)std::fprintf(stderr, "with_errno: %s: %s\n", argv[at + 1], std::strerror(errno));
  return 127;
}
