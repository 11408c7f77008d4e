// Holds test01.cpp in the current directory so that no other application
// can open it, shows it in pieces of at most 79 characters, and keeps holding
// it until Enter is pressed. Used to see how other applications behave when a
// file they want is in use.
//
// Exit status: 0 after a complete run; 1 when the file could not be opened
// or read, or when standard output could not be written.
#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "fileaccess/exclusive_open.h"
#include "fileaccess/line_reader.h"

namespace {

constexpr const char* file_name = "test01.cpp";

// Waits for Enter. standard input is tied to standard output, so everything
// shown so far is flushed first; at end of input this returns at once.
void pause() { std::cin.get(); }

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

void show(fileaccess::LineReader& reader) {
  char piece[80];
  while (!reader.fail()) {
    reader.read_piece(piece, sizeof piece, '\n');
    if (reader.consumed() != 0) std::cout << piece << std::endl;
  }
  std::cout << std::endl << std::endl << "Press enter to exit program." << std::endl;
}

}  // namespace

int main() {
  const int fd = fileaccess::sopen(file_name, fileaccess::open_read_only,
                                   fileaccess::share_deny_read_write, fileaccess::permission_read);
  // Descriptor 0 is a real descriptor too: it is what we get when standard
  // input was closed before the start.
  if (fd < 0) {
    report_open_failure(errno);
    pause();
    return EXIT_FAILURE;
  }

  bool read_ok = true;
  {
    fileaccess::LineReader reader(fd);
    if (reader.fail()) {
      std::cerr << std::endl
                << "ifstream association failed." << std::endl
                << "Press enter." << std::endl;
      read_ok = false;
    } else {
      show(reader);
    }
    pause();  // the file stays held until the user lets go
    fileaccess::close(fd);
  }  // the reader goes after the descriptor; it never closes it itself

  return read_ok && std::cout.flush() ? EXIT_SUCCESS : EXIT_FAILURE;
}
