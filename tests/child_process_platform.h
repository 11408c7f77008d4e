// What process.cpp needs from each platform's half of Process.
#pragma once

#include <chrono>
#include <memory>

#include "child_process.h"

namespace child {

Process::ChildPtr spawn(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                        Process::Input input, const std::filesystem::path& stdout_file,
                        bool stdout_writable);
// Releases the handles; the child must have ended.
void release(Process::Child& child);
void send(Process::Child& child, std::string_view text);
void close_input(Process::Child& child);
void terminate(Process::Child& child);
// Appends what standard output and standard error have ready within
// `timeout`. False once both streams are closed.
bool collect(Process::Child& child, std::chrono::milliseconds timeout, Process::Result& result);
// Records the exit in `result` once the child has ended. True when it has.
bool reap(Process::Child& child, bool wait, Process::Result& result);

}  // namespace child
