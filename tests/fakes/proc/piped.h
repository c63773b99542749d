// A child started with its standard input and output on pipes: the test
// keeps the pipes' other ends, the child's ends are closed here.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "winproc/winproc.h"

namespace orim::fakes {

struct Piped {
  std::shared_ptr<winproc::Job> job;  // none when the start failed
  int in = -1;                        // the child's standard input
  int out = -1;                       // the child's standard output
};

// Starts cmd (its Stdin and Stdout are set here). When the start fails both
// ends are closed and job is empty.
inline Piped StartPiped(winproc::Cmd cmd) {
  Piped p;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return p;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return p;
  }
  cmd.Stdin = in[0];
  cmd.Stdout = out[1];
  winproc::Prepare(cmd);
  auto job = winproc::Start(cmd);
  ::close(in[0]);
  ::close(out[1]);
  if (!job) {
    ::close(in[1]);
    ::close(out[0]);
    return p;
  }
  p.job = *job;
  p.in = in[1];
  p.out = out[0];
  return p;
}

}  // namespace orim::fakes
