// Where the reader's user-space time goes: the text-mode reads alone, and
// read_piece over them, on an in-memory file of source-like text.
#include <sys/mman.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "fileaccess/exclusive_open.h"
#include "fileaccess/line_reader.h"

namespace {

// Lines of 0 to 119 characters, some ending in CR LF, about `size` bytes.
std::string source_like_text(std::size_t size) {
  std::string text;
  unsigned state = 1;
  while (text.size() < size) {
    state = state * 1103515245U + 12345U;
    const std::size_t length = (state >> 16) % 120;
    text.append(length, static_cast<char>('a' + length % 26));
    text += (state & 0x700U) == 0 ? "\r\n" : "\n";
  }
  return text;
}

int memory_file(const std::string& bytes) {
  const int fd = memfd_create("line-reader-bench", MFD_CLOEXEC);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::abort();
  }
  return fd;
}

void rewind(int fd) {
  if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
}

void text_reads(benchmark::State& state) {
  const std::string text = source_like_text(4 << 20);
  const int fd = memory_file(text);
  char block[fileaccess::LineReader::block_size];
  // The loop variable is the library's way to count iterations.
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores)
  for (auto _ : state) {
    rewind(fd);
    while (fileaccess::read_text(fd, block, sizeof block) > 0) benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  fileaccess::close(fd);
}
BENCHMARK(text_reads);

void read_pieces(benchmark::State& state) {
  const std::string text = source_like_text(4 << 20);
  const int fd = memory_file(text);
  char piece[80];
  // The loop variable is the library's way to count iterations.
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores)
  for (auto _ : state) {
    rewind(fd);
    fileaccess::LineReader reader(fd);
    while (!reader.fail()) {
      reader.read_piece(piece, sizeof piece, '\n');
      benchmark::DoNotOptimize(piece);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  fileaccess::close(fd);
}
BENCHMARK(read_pieces);

}  // namespace

BENCHMARK_MAIN();
