// An input stream over a descriptor that is already open, handing out its
// text in pieces that end at a delimiter or when the caller's buffer is full.
//
//   fileaccess::LineReader reader(fd);
//   char piece[80];
//   while (!reader.fail()) {
//     reader.read_piece(piece, sizeof piece, '\n');
//     if (reader.consumed() != 0) use(piece);
//   }
//
// The reader borrows the descriptor: it never closes it, and its destructor
// makes no call on it. It reads through fileaccess::read_text() in blocks.
#pragma once

#include <cstddef>

namespace fileaccess {

class LineReader {
 public:
  static constexpr std::size_t block_size = 512;

  explicit LineReader(int fd) noexcept : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Stores up to size - 1 characters and a NUL. Stops after the delimiter
  // (taken but not stored), at end of input, or when the buffer is full,
  // without looking at the next character. A call that meets end of input
  // sets eof(); one that also stores nothing sets fail(). Once any state
  // flag is set, every call fails at once with an empty buffer.
  void read_piece(char* buffer, std::ptrdiff_t size, char delimiter) noexcept;

  // Characters the latest read_piece() took from the input, delimiter included.
  std::ptrdiff_t consumed() const noexcept { return consumed_; }

  bool eof() const noexcept { return (state_ & end_of_input) != 0; }
  // The failure test: failed or bad. End of input alone leaves it false.
  bool fail() const noexcept { return (state_ & (failed | bad_bit)) != 0; }
  bool bad() const noexcept { return (state_ & bad_bit) != 0; }

 private:
  enum : unsigned { end_of_input = 1, failed = 2, bad_bit = 4 };

  bool refill() noexcept;

  int fd_;
  unsigned state_ = 0;
  std::ptrdiff_t consumed_ = 0;
  std::size_t next_ = 0;  // first unread character in block_
  std::size_t end_ = 0;   // one past the last character in block_
  char block_[block_size];
};

}  // namespace fileaccess
