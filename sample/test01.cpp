// A sample file for the viewer: run the viewer in this folder and it holds
// this file until you press Enter. Try opening it from another terminal then.
#include <iostream>

int main() {
    // The next line is longer than 79 characters, so the viewer shows it in two pieces.
    std::cout << "A line of output that is long enough to be split by the viewer into pieces.\n";
	return 0;  // a line that starts with a tab
}
