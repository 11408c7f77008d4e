// A test helper that makes the calls a shell or Python cannot make as such:
// 32-bit (i386) and x32 system calls, io_uring_setup, an open from a second
// thread, openat2 (with O_PATH, O_NOFOLLOW or RESOLVE_NO_SYMLINKS), an exec
// of an O_PATH descriptor (fexecve), open_by_handle_at, an openat of a
// descriptor that does not exist, a name that runs into unmapped memory, and
// many opens at once. Prints "ok" or the system's message for the failure,
// and exits 0 or 1.
//
//   guard_probe open32 PATH | x32 | io_uring | thread PATH | fexecve PATH
//               openat2 PATH [o_path | nofollow | no_symlinks] | handle PATH
//               bad_dirfd PATH | unmapped | repeat HELD OTHER COUNT
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
  if (mode == "openat2" && (argc == 3 || argc == 4)) {
    const std::string how_to = argc == 4 ? argv[3] : "";
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    if (how_to == "o_path") how.flags |= O_PATH;
    if (how_to == "nofollow") how.flags |= O_NOFOLLOW;
    if (how_to == "no_symlinks") how.resolve = RESOLVE_NO_SYMLINKS;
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
  if (mode == "handle" && argc == 3) {
    // A handle of the file, opened again on the mount of the current folder.
    alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
    auto* handle = reinterpret_cast<file_handle*>(storage);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    if (name_to_handle_at(AT_FDCWD, argv[2], handle, &mount_id, 0) != 0) return report(-1, errno);
    const int mount = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (mount < 0) return report(-1, errno);
    const long result = open_by_handle_at(mount, handle, O_RDONLY | O_CLOEXEC);
    return report(result, errno);
  }
  if (mode == "bad_dirfd" && argc == 3) {
    const long result = openat(999, argv[2], O_RDONLY | O_CLOEXEC);
    return report(result, errno);
  }
  if (mode == "unmapped") {
    // A name that fills its page to the end, where nothing is mapped after.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* pages =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return report(-1, errno);
    auto* name = static_cast<char*>(pages);
    munmap(name + page, page);
    std::memset(name, 'n', page);
    const long result = open(name + page - 8, O_RDONLY | O_CLOEXEC);
    return report(result, errno);
  }
  if (mode == "repeat" && argc == 5) {
    // COUNT opens of each: every one of HELD must fail, every one of OTHER work.
    const int count = std::atoi(argv[4]);
    for (int i = 0; i < count; ++i) {
      const int held = open(argv[2], O_RDONLY | O_CLOEXEC);
      if (held >= 0) {
        std::puts("the held file opened");
        return 1;
      }
      if (errno != EBUSY) return report(held, errno);
      const int other = open(argv[3], O_RDONLY | O_CLOEXEC);
      if (other < 0) return report(other, errno);
      close(other);
    }
    return report(0, 0);
  }
  (void)std::fputs(
      "usage: guard_probe open32 PATH | x32 | io_uring | thread PATH | fexecve PATH\n"
      "       openat2 PATH [o_path | nofollow | no_symlinks] | handle PATH | bad_dirfd PATH\n"
      "       unmapped | repeat HELD OTHER COUNT\n",
      stderr);
  return 2;
}
