// Opens and closes one file COUNT times: a program made of nothing but the
// calls that the guard intercepts.
//
//   open_loop FILE COUNT
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    (void)std::fputs("usage: open_loop FILE COUNT\n", stderr);
    return 2;
  }
  const long count = std::strtol(argv[2], nullptr, 10);
  for (long i = 0; i < count; ++i) {
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror(argv[1]);
      return 1;
    }
    close(fd);
  }
  return 0;
}
