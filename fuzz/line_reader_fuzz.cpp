// Differential fuzzer for the text-mode reads and LineReader::read_piece.
//
// The input's first bytes choose how the system hands the file over (whole
// 512-byte blocks from an in-memory file, or records of chosen sizes through
// a SOCK_SEQPACKET socket, whose reads never join two records), the piece
// buffer size and the delimiter. Every piece, count and flag is compared with
// a small model of the same rules written here from the rules themselves.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fileaccess/exclusive_open.h"
#include "fileaccess/line_reader.h"

namespace {

// What a text-mode descriptor delivers, however the reads are split: the
// bytes before the first 0x1A, without their carriage returns.
std::string model_text(const std::string& file) {
  std::string text;
  for (const char c : file) {
    if (c == '\x1A') break;
    if (c != '\r') text += c;
  }
  return text;
}

struct Step {
  std::string piece;
  std::ptrdiff_t consumed = 0;
  bool eof = false;
  bool fail = false;
};

// read_piece, one character at a time, over the delivered text.
class ModelReader {
 public:
  explicit ModelReader(std::string text) : text_(std::move(text)) {}

  Step read_piece(std::ptrdiff_t size, char delimiter) {
    Step step;
    if (eof_ || fail_ || size < 1) {
      fail_ = true;
      return snapshot(step);
    }
    while (static_cast<std::ptrdiff_t>(step.piece.size()) < size - 1) {
      if (next_ == text_.size()) {
        eof_ = true;
        if (step.piece.empty()) fail_ = true;
        break;
      }
      const char c = text_[next_++];
      ++step.consumed;
      if (c == delimiter) break;
      step.piece += c;
    }
    return snapshot(step);
  }

 private:
  Step snapshot(Step& step) const {
    step.eof = eof_;
    step.fail = fail_;
    return step;
  }

  std::string text_;
  std::size_t next_ = 0;
  bool eof_ = false;
  bool fail_ = false;
};

[[noreturn]] void mismatch(const char* what, std::size_t call) {
  (void)std::fprintf(stderr, "mismatch in %s at call %zu\n", what, call);
  std::abort();
}

// An in-memory regular file: reads return whole blocks, lseek works.
int memory_file(const std::string& bytes) {
  const int fd = memfd_create("line-reader-fuzz", MFD_CLOEXEC);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
  return fd;
}

// A socket whose every read returns exactly one of the records written, so
// the reads are split at the sizes chosen by `seed`. -1 when the socket's
// buffer cannot take the whole file at once.
int split_reads(const std::string& bytes, std::uint8_t seed) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  std::size_t offset = 0;
  unsigned state = seed | 1U;
  while (offset < bytes.size()) {
    state = state * 1103515245U + 12345U;
    // Sizes from 1 to 512: a record larger than the reader's block would be cut.
    const std::size_t size = std::min<std::size_t>(1 + (state >> 16) % 512, bytes.size() - offset);
    if (send(ends[1], bytes.data() + offset, size, MSG_DONTWAIT) != static_cast<ssize_t>(size)) {
      close(ends[0]);
      close(ends[1]);
      return -1;
    }
    offset += size;
  }
  close(ends[1]);
  return ends[0];
}

}  // namespace

// libFuzzer calls this name.
// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t largest = 4096 + 3;  // a socket buffer holds the records of such a file
  if (size < 3 || size > largest) return 0;
  const std::uint8_t split = data[0];
  const auto piece_size = static_cast<std::ptrdiff_t>(1 + data[1] % 100);
  // Mostly the line feed, as the viewer uses; sometimes any other byte.
  const char delimiter = data[2] < 200 ? '\n' : static_cast<char>(data[2]);
  const std::string file(reinterpret_cast<const char*>(data + 3), size - 3);

  int fd = split == 0 ? -1 : split_reads(file, split);
  if (fd < 0) fd = memory_file(file);
  fileaccess::LineReader reader(fd);
  ModelReader model(model_text(file));
  std::vector<char> buffer(static_cast<std::size_t>(piece_size));

  // A size of 1 never advances, so the calls are bounded, not run to failure.
  for (std::size_t call = 0; call < file.size() + 3; ++call) {
    std::memset(buffer.data(), '#', buffer.size());
    reader.read_piece(buffer.data(), piece_size, delimiter);
    const Step want = model.read_piece(piece_size, delimiter);
    if (reader.consumed() != want.consumed) mismatch("consumed count", call);
    if (reader.eof() != want.eof || reader.fail() != want.fail) mismatch("flags", call);
    if (std::memcmp(buffer.data(), want.piece.data(), want.piece.size()) != 0 ||
        buffer[want.piece.size()] != '\0') {
      mismatch("piece", call);
    }
    if (want.fail) break;
  }
  fileaccess::close(fd);
  return 0;
}
