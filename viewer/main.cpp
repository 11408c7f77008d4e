// Holds test01.cpp in the current directory so that no other application
// can open it, shows it in pieces of at most 79 characters, and keeps holding
// it until Enter is pressed. Used to see how other applications behave when a
// file they want is in use.
//
// Exit status: 0 after a complete run; 1 when the file could not be opened
// or read, or when standard output could not be written.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

#include "fileaccess/exclusive_open.h"
#include "fileaccess/input_wait.h"
#include "fileaccess/line_reader.h"

namespace {

constexpr const char* file_name = "test01.cpp";

// Standard output gets whole lines, each in one write as soon as it ends:
// nothing is ever left in a buffer, so nothing needs flushing before
// standard error is written or standard input is read. A stream would only
// add a copy and a few hundred instructions a line. After a failed write the
// rest is dropped, and the run ends as a failure.
class LineOutput {
 public:
  void put(std::string_view line) {
    if (ok_) ok_ = fileaccess::write_all(standard_output, line.data(), line.size());
  }
  bool ok() const { return ok_; }

 private:
  static constexpr int standard_output = 1;
  bool ok_ = true;
};

// Waits for Enter; at end of input this returns at once. Meanwhile the
// hold's answering process is seen to, so that a stop of it leaves no
// other opener waiting.
void wait_for_enter() {
  fileaccess::wait_for_input(0);
  std::cin.get();
}

void report_open_failure(int error) {
  if (error == EACCES) {
    std::cerr << std::endl
              << "File is being accessed by "
              << "another application." << std::endl;
  } else {
    std::cerr << std::endl << "sopen failed!!!" << std::endl;
  }
  std::cerr << "Press enter." << std::endl;
}

void show(fileaccess::LineReader& reader, LineOutput& out) {
  char piece[80];
  while (!reader.fail()) {
    reader.read_piece(piece, sizeof piece, '\n');
    if (reader.consumed() == 0) continue;
    // What is shown ends at the first NUL; the line feed takes its place.
    const std::size_t length = std::strlen(piece);
    piece[length] = '\n';
    out.put({piece, length + 1});
  }
  out.put("\n");
  out.put("\n");
  out.put("Press enter to exit program.\n");
}

}  // namespace

int main() {
  const int fd = fileaccess::sopen(file_name, fileaccess::open_read_only,
                                   fileaccess::share_deny_read_write, fileaccess::permission_read);
  // Descriptor 0 is a real descriptor too: it is what we get when standard
  // input was closed before the start.
  if (fd < 0) {
    report_open_failure(errno);
    wait_for_enter();
    return EXIT_FAILURE;
  }

  LineOutput out;
  bool read_ok = true;
  {
    fileaccess::LineReader reader(fd);
    if (reader.fail()) {
      std::cerr << std::endl
                << "ifstream association failed." << std::endl
                << "Press enter." << std::endl;
      read_ok = false;
    } else {
      show(reader, out);
    }
    wait_for_enter();  // the file stays held until the user lets go
    fileaccess::close(fd);
  }  // the reader goes after the descriptor; it never closes it itself

  return read_ok && out.ok() ? EXIT_SUCCESS : EXIT_FAILURE;
}
