/*
 * Answers questions about another process by reading its text files under /proc afresh, so nothing
 * is cached and two calls may see different moments. State, group, thread count and processor time
 * come from one split of the stat file, and the waiting and idling checks sample those values over
 * time. A process that is gone shows up as a file that cannot be read, which turns into an empty
 * list, a zero state or -1 instead of an exception.
 */
#include "proc_info.h"

#include <dirent.h>
#include <fcntl.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace proc {
namespace {

std::string dir_of(pid_t pid) { return "/proc/" + std::to_string(pid); }

// The fields of /proc/PID/stat after the command name, which may hold spaces.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in(dir_of(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The last ')' is the one that counts, since the name may hold one too: "7 (a) b) S 1 7" leaves
  // "S", "1", "7", so index 0 is the state, field 3 of stat(5).
  const auto end_of_name = line.rfind(')');
  std::vector<std::string> fields;
  if (end_of_name == std::string::npos) return fields;
  std::istringstream rest(line.substr(end_of_name + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

}  // namespace

std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream in(dir_of(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child = 0; in >> child;) children.push_back(child);
  return children;
}

pid_t child_named(pid_t pid, const std::string& name) {
  for (const pid_t child : children_of(pid))
    if (name_of(child) == name) return child;
  return -1;
}

char state_of(pid_t pid) {
  const auto fields = stat_fields(pid);
  // No fields means the stat file could not be read, which callers see as state 0.
  return fields.empty() ? '\0' : fields[0][0];
}

bool wait_for_state(pid_t pid, char state, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const char now = state_of(pid);
    // A zombie keeps its stat entry until its parent reaps it, so waiting for 0 accepts 'Z' as
    // well.
    if (now == state || (state == '\0' && now == 'Z')) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

pid_t group_of(pid_t pid) {
  const auto fields = stat_fields(pid);
  // Index 2 is field 5 of stat(5), the process group: the list starts at field 3.
  return fields.size() < 3 ? -1 : static_cast<pid_t>(std::stol(fields[2]));
}

int threads_of(pid_t pid) {
  const auto fields = stat_fields(pid);
  // Index 17 is field 20 of stat(5), the thread count.
  return fields.size() < 18 ? -1 : std::stoi(fields[17]);
}

std::string name_of(pid_t pid) {
  std::ifstream in(dir_of(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

long cpu_ticks_of(pid_t pid) {
  // utime and stime, fields 14 and 15 of stat(5), the 12th and 13th here.
  const std::vector<std::string> fields = stat_fields(pid);
  if (fields.size() < 13) return -1;
  return std::stol(fields[11]) + std::stol(fields[12]);
}

bool stays_idle(pid_t pid, std::chrono::milliseconds period) {
  const long before = cpu_ticks_of(pid);
  std::this_thread::sleep_for(period);
  const long after = cpu_ticks_of(pid);
  // A process gone at either sample gives -1 and so does not count as idle. From 40 ticks to 42
  // passes, to 43 does not.
  return before >= 0 && after >= 0 && after - before <= 2;
}

namespace {

// Whether descriptor `fd` of the process was opened with O_PATH, from the
// octal flags in its fdinfo.
bool is_path_only(pid_t pid, const char* fd) {
  std::ifstream info(dir_of(pid) + "/fdinfo/" + fd);
  std::string key;
  while (info >> key) {
    if (key != "flags:") continue;
    unsigned long flags = 0;
    info >> std::oct >> flags;
    return (flags & O_PATH) != 0;
  }
  return false;
}

}  // namespace

bool has_descriptor_of(pid_t pid, const std::string& path) {
  struct stat file {};
  // Device and inode identify the file, so a descriptor opened through another name or link to it
  // matches too.
  if (stat(path.c_str(), &file) != 0) return false;
  const std::string fds = dir_of(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    struct stat target {};
    if (entry->d_name[0] == '.') continue;
    // Following the fd entry with stat reaches the open file itself. An entry closed since the
    // listing just fails here and is passed over.
    if (stat((fds + "/" + entry->d_name).c_str(), &target) == 0 && target.st_dev == file.st_dev &&
        target.st_ino == file.st_ino && !is_path_only(pid, entry->d_name))
      found = true;
  }
  closedir(dir);
  return found;
}

std::vector<unsigned> fanotify_flags_of(pid_t pid) {
  std::vector<unsigned> flags;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fdinfo";
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return flags;
  while (const dirent* entry = readdir(listing)) {
    std::ifstream in(folder + "/" + entry->d_name);
    for (std::string line; std::getline(in, line);) {
      // The prefix is 15 characters long; stoul reads the hexadecimal number behind it and stops
      // at the first character that does not belong to it.
      if (line.rfind("fanotify flags:", 0) == 0)
        flags.push_back(static_cast<unsigned>(std::stoul(line.substr(15), nullptr, 16)));
    }
  }
  closedir(listing);
  return flags;
}

}  // namespace proc
