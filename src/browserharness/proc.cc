// Running a short outside program with its output collected.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/wait.h"
#include "browserharness/proc.h"
#include "winproc/winproc.h"

namespace orim::browserharness {

Collected Collect(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env) {
  Collected c;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) {
    c.status = Errorf("pipe: {}", std::strerror(errno));
    return c;
  }
  winproc::Cmd cmd = winproc::Command(program, args);
  cmd.Env = env;
  cmd.Stdout = p[1];
  cmd.Stderr = p[1];
  winproc::Prepare(cmd);
  auto job = winproc::Start(cmd);
  ::close(p[1]);
  if (!job) {
    ::close(p[0]);
    c.status = job.error();
    return c;
  }
  char buf[16384];
  for (;;) {
    auto ready = base::WaitFD(ctx, p[0], POLLIN);
    if (!ready) break;
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    c.output.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  if (auto err = ctx.Err(); !err) {
    (void)(*job)->Terminate();
    (void)(*job)->Wait(base::Context());
    (void)(*job)->Close();
    c.status = err.error();
    return c;
  }
  auto st = (*job)->Wait(ctx);
  if (!st) {
    (void)(*job)->Terminate();
    (void)(*job)->Wait(base::Context());
    (void)(*job)->Close();
    c.status = st.error();
    return c;
  }
  (void)(*job)->Detach();
  if (!st->Success()) c.status = Error(st->String()).WithDetail(*st);
  return c;
}

}  // namespace orim::browserharness
