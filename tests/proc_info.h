// What /proc says about another process, for tests that look at the
// processes a program leaves behind. Linux only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace proc {

// The process's children (those of its main thread).
std::vector<pid_t> children_of(pid_t pid);

// Its child with the command name `name`, or -1.
pid_t child_named(pid_t pid, const std::string& name);

// Its state letter (R, S, T, Z, ...), or 0 once it is gone.
char state_of(pid_t pid);

// Waits until its state is `state` (0: gone or a zombie); false at the deadline.
bool wait_for_state(pid_t pid, char state, std::chrono::milliseconds deadline);

// Its process group, or -1 once it is gone.
pid_t group_of(pid_t pid);

// The number of its threads, or -1 once it is gone.
int threads_of(pid_t pid);

// The processor time it has used so far (user and system), in clock
// ticks; -1 once it is gone.
long cpu_ticks_of(pid_t pid);

// Whether it stays idle for `period`: at most a tick or two of processor
// time, where a process that spins would use the whole period.
bool stays_idle(pid_t pid, std::chrono::milliseconds period);

// Its command name (comm).
std::string name_of(pid_t pid);

// Whether any of its descriptors opens the file at `path`; an O_PATH
// descriptor, which opens nothing and holds no lock, does not count.
bool has_descriptor_of(pid_t pid, const std::string& path);

// The flags (fanotify_init's) of each of its fanotify groups.
std::vector<unsigned> fanotify_flags_of(pid_t pid);

}  // namespace proc
