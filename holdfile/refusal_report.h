// The -v line for a refused attempt on a held file. Every part of holdfile
// that refuses a process calls it (the guard around the command, and the
// answering of other processes' opens), so that all say it the same way:
//
//   holdfile: FILE: refused CALL by PID (NAME)
//
// CALL is open, exec, rename, unlink, link or truncate; NAME is the
// process's command name from /proc/PID/comm.
#pragma once

#include <sys/types.h>

#include <string>

namespace holdfile {

// The line, ending in a newline.
std::string refusal_line(const std::string& file, const char* call, pid_t pid,
                         const std::string& name);

// Says the line on holdfile's standard error (standard_error()).
void report_refusal(const std::string& file, const char* call, pid_t pid);
// The same, for a caller that read the process's name while it could.
void report_refusal(const std::string& file, const char* call, pid_t pid, const std::string& name);

// The process's command name, or "?" once it is gone.
std::string command_name(pid_t pid);

}  // namespace holdfile
