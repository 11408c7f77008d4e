// A forked child that sets something up (opens, maps or locks a file),
// reports whether it could, and keeps it until the test lets go. POSIX only.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

class ForkedChild {
 public:
  // Runs `setup` in the child; the child then waits, keeping what it made.
  explicit ForkedChild(const std::function<bool()>& setup) {
    int ready[2];
    int release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      char byte = setup() ? 'y' : 'n';
      if (::write(ready[1], &byte, 1) != 1) _exit(1);
      (void)!::read(release[0], &byte, 1);  // returns once the test closes its end
      _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte = 0;
    ok_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    ::close(ready[0]);
  }
  ~ForkedChild() { let_go(); }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  pid_t pid() const { return pid_; }

  // True once the child's setup succeeded and it is waiting.
  bool ready() const { return ok_; }

  // Ends the child, and with it whatever it kept.
  void let_go() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool ok_ = false;
};
