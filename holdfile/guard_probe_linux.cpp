// A test helper that makes the calls a shell or Python cannot make as such:
// 32-bit (i386) and x32 system calls, io_uring_setup, an open from a second
// thread, openat2, and an exec of an O_PATH descriptor (fexecve). Prints
// "ok" or the system's message for the failure, and exits 0 or 1.
//
//   guard_probe open32 PATH | x32 | io_uring | thread PATH | openat2 PATH | fexecve PATH
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

int report(long result, int error) {
  if (result >= 0) {
    std::puts("ok");
    return 0;
  }
  std::puts(std::strerror(error));
  return 1;
}

// open(2) through the 32-bit entry; its path must lie below 4 GiB.
long open_i386(const char* path) {
  void* low =
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (low == MAP_FAILED) return -errno;
  std::strncpy(static_cast<char*>(low), path, 4095);
  long result = 5;  // __NR_open on i386
  const auto address = reinterpret_cast<unsigned long>(low);
  asm volatile("int $0x80" : "+a"(result) : "b"(address), "c"(O_RDONLY), "d"(0) : "memory");
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "open32" && argc == 3) {
    const long result = open_i386(argv[2]);
    return report(result, result < 0 ? static_cast<int>(-result) : 0);
  }
  if (mode == "x32") {
    const long result = syscall(0x40000000L | SYS_getpid);
    return report(result, errno);
  }
  if (mode == "io_uring") {
    unsigned char params[120] = {};
    const long result = syscall(SYS_io_uring_setup, 1, params);
    return report(result, errno);
  }
  if (mode == "thread" && argc == 3) {
    long result = 0;
    int error = 0;
    std::thread([&] {
      result = open(argv[2], O_RDONLY | O_CLOEXEC);
      error = errno;
    }).join();
    return report(result, error);
  }
  if (mode == "openat2" && argc == 3) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    const long result = syscall(SYS_openat2, AT_FDCWD, argv[2], &how, sizeof how);
    return report(result, errno);
  }
  if (mode == "fexecve" && argc == 3) {
    const int fd = open(argv[2], O_PATH | O_CLOEXEC);
    if (fd < 0) return report(fd, errno);
    char* const args[] = {argv[2], nullptr};
    const long result = syscall(SYS_execveat, fd, "", args, environ, AT_EMPTY_PATH);
    return report(result, errno);
  }
  (void)std::fputs(
      "usage: guard_probe open32 PATH | x32 | io_uring | thread PATH | openat2 PATH | "
      "fexecve PATH\n",
      stderr);
  return 2;
}
