// What the process tests share: a private folder, waiting for a process to
// end, and this test program started again for one test.
//
// Test helper tests/winproc/proc_fixture.h: Folder (a private temporary folder), WaitGone (a process's end
// through its pidfd), StartSelf (this test program again for one test, in a group of its own); the winproc,
// runner, core, api and real-engine tests share it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "winproc/winproc.h"

namespace orim::winproc::testing {

// A fresh folder under the temporary folder, removed with everything in it.
class Folder {
 public:
  Folder();
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Waits (at most `limit`) until the process is gone; true when it is.
bool WaitGone(int pid, std::chrono::milliseconds limit);

// This test program started again for one test (in its own group), with
// one more environment variable; the child prints "ids A B" on a line of
// its standard output, which is read here.
struct SelfRun {
  std::shared_ptr<Job> job;
  int a = 0;
  int b = 0;
  std::string seen;  // everything read before the ids
};
SelfRun StartSelf(const std::string& test, const std::string& var);

}  // namespace orim::winproc::testing
