// Tests run the programs as another user (setpriv) too, and that user must be
// able to reach them. A build folder inside a private one (a home folder, a
// folder made by mktemp -d) is not reachable, so there the programs are
// copied, once per test process, into a folder that every user may enter.
#pragma once

#include <filesystem>
#include <string>

// The path to run `program` by, for any user: the program itself where every
// user can reach it, else a copy in a folder that is removed when the test
// process ends.
std::string reachable_program(const std::filesystem::path& program);

// Whether every user may search every folder on the way to `dir`.
bool reachable_by_everyone(const std::filesystem::path& dir);
