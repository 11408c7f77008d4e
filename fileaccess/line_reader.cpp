/*
 * Cuts the text behind a descriptor into pieces. read_piece() copies from block_ up to the
 * delimiter or a full buffer and calls refill() whenever the block is used up. next_ and end_ keep
 * the unread rest between calls, so one piece may span two blocks.
 */
#include "fileaccess/line_reader.h"

#include <algorithm>
#include <cstring>

#include "fileaccess/exclusive_open.h"

namespace fileaccess {

bool LineReader::refill() noexcept {
  // A refused read ends the input just as the end of the file does.
  const ssize_t got = read_text(fd_, block_, block_size);
  next_ = 0;
  end_ = got > 0 ? static_cast<std::size_t>(got) : 0;
  return end_ > 0;
}

void LineReader::read_piece(char* buffer, std::ptrdiff_t size, char delimiter) noexcept {
  consumed_ = 0;
  if (state_ != 0 || size < 1) {
    state_ |= failed;
    if (size >= 1) buffer[0] = '\0';
    return;
  }

  const auto room = static_cast<std::size_t>(size - 1);
  std::size_t stored = 0;
  while (stored < room) {
    if (next_ == end_ && !refill()) {
      // Text before the end still counts: for "a\nbc" the second call gives "bc" with eof alone,
      // and the third fails.
      state_ |= stored == 0 ? end_of_input | failed : end_of_input;
      break;
    }
    const char* start = block_ + next_;
    const std::size_t span = std::min(end_ - next_, room - stored);
    const auto* hit = static_cast<const char*>(std::memchr(start, delimiter, span));
    const std::size_t kept = hit != nullptr ? static_cast<std::size_t>(hit - start) : span;
    std::memcpy(buffer + stored, start, kept);
    stored += kept;
    const std::size_t taken = hit != nullptr ? kept + 1 : kept;
    next_ += taken;
    consumed_ += static_cast<std::ptrdiff_t>(taken);
    if (hit != nullptr) break;
  }
  buffer[stored] = '\0';
}

}  // namespace fileaccess
