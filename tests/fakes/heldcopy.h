// HeldCopies: a child process that holds a copy of every descriptor of the
// test program, as a child started a moment ago does until it runs its
// program, and ends when the object goes (which waits for it).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

namespace orim::fakes {

class HeldCopies {
 public:
  HeldCopies() {
    if (::pipe(gate_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls safe in a child of a threaded program.
      ::close(gate_[1]);
      char c;
      (void)!::read(gate_[0], &c, 1);
      ::_exit(0);
    }
    ::close(gate_[0]);
  }
  ~HeldCopies() {
    ::close(gate_[1]);  // the child reads the end and ends
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  HeldCopies(const HeldCopies&) = delete;
  HeldCopies& operator=(const HeldCopies&) = delete;
  bool Running() const { return pid_ > 0; }

 private:
  int gate_[2] = {-1, -1};
  pid_t pid_ = -1;
};

}  // namespace orim::fakes
