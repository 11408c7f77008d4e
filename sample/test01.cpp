// A sample file for the viewer: run the viewer in this folder and it holds
// this file until you press Enter. Try opening it from another terminal.
#include <iostream>

// The next line is 100 characters: shown as 79, then 21 on a line of its own.
const char* long_line = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
// The next line is exactly 79 characters, so an empty line follows it.
const char* exactly_79 = "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy";
// The next line ends in CR LF; the CR is dropped, so it looks like the rest.
const char* crlf_line = "ends in CR LF";

int main() {
  std::cout << long_line << exactly_79 << crlf_line << '\n';
  // The next line starts with a tab, which is kept as it is.
	return 0;
}
