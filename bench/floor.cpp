// The floor for the viewer's benchmark: a program that makes exactly the
// system calls the viewer's contract fixes and nothing else (the same open
// and locks, one read per 512-byte block, one write per shown line, one read
// for the pause, one close), with the same output, and does little work
// between them. No streams, no error reports.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace {

constexpr std::size_t piece_size = 79;

// The piece being gathered: `count` characters taken, of which the first
// `shown` are in `line`; after a NUL nothing more of the piece is shown.
char line[piece_size + 1];
std::size_t count = 0;
std::size_t shown = 0;
bool cut = false;

void end_piece() {
  line[shown] = '\n';
  (void)!write(1, line, shown + 1);
  count = shown = 0;
  cut = false;
}

// Characters that are neither CR nor LF.
void add_run(const char* text, std::size_t size) {
  while (size > 0) {
    if (count == piece_size) end_piece();
    const std::size_t room = piece_size - count;
    const std::size_t taken = size < room ? size : room;
    if (!cut) {
      const auto* nul = static_cast<const char*>(std::memchr(text, '\0', taken));
      const std::size_t kept = nul != nullptr ? static_cast<std::size_t>(nul - text) : taken;
      std::memcpy(line + shown, text, kept);
      shown += kept;
      cut = nul != nullptr;
    }
    count += taken;
    text += taken;
    size -= taken;
  }
}

// A stretch without line feeds: the runs between its carriage returns.
void add_text(const char* text, const char* end) {
  while (text < end) {
    const auto* cr =
        static_cast<const char*>(std::memchr(text, '\r', static_cast<std::size_t>(end - text)));
    const char* run_end = cr != nullptr ? cr : end;
    add_run(text, static_cast<std::size_t>(run_end - text));
    text = run_end + 1;
  }
}

}  // namespace

int main() {
  const int fd = open("test01.cpp", O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct flock whole {};
  whole.l_type = F_RDLCK;
  whole.l_whence = SEEK_SET;
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || fcntl(fd, F_OFD_SETLK, &whole) != 0) return 1;

  char block[512];
  for (bool ended = false; !ended;) {
    const ssize_t got = read(fd, block, sizeof block);
    if (got <= 0) break;
    const char* at = block;
    const char* end = block + got;
    if (const void* stop = std::memchr(block, '\x1A', static_cast<std::size_t>(got))) {
      end = static_cast<const char*>(stop);
      ended = true;
    }
    while (at < end) {
      const auto* lf =
          static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
      add_text(at, lf != nullptr ? lf : end);
      if (lf == nullptr) break;
      if (count == piece_size) end_piece();  // a full piece, then the empty rest of the line
      end_piece();
      at = lf + 1;
    }
  }
  if (count > 0) end_piece();
  (void)!write(1, "\n", 1);
  (void)!write(1, "\n", 1);
  (void)!write(1, "Press enter to exit program.\n", 29);
  char key = 0;
  (void)!read(0, &key, 1);
  close(fd);
  return 0;
}
