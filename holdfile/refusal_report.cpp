/*
 * Words the notice of a refused attempt and passes it on as one whole line in a single say call,
 * looking the process's name up in /proc first when the caller has not supplied it.
 */
#include "holdfile/refusal_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "holdfile/message_backlog.h"

namespace holdfile {

std::string command_name(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "?";
  char buffer[64];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  close(fd);
  // An empty read counts as a failure too, so name holds at least one character when back() looks
  // for the newline.
  if (got <= 0) return "?";
  std::string name(buffer, static_cast<std::size_t>(got));
  if (name.back() == '\n') name.pop_back();
  return name;
}

void report_refusal(const std::string& file, const char* call, pid_t pid) {
  report_refusal(file, call, pid, command_name(pid));
}

std::string refusal_line(const std::string& file, const char* call, pid_t pid,
                         const std::string& name) {
  return "holdfile: " + file + ": refused " + call + " by " + std::to_string(pid) + " (" + name +
         ")\n";
}

void report_refusal(const std::string& file, const char* call, pid_t pid, const std::string& name) {
  standard_error().say(refusal_line(file, call, pid, name));
}

}  // namespace holdfile
