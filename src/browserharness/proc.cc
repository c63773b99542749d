// Running a short outside program with its output collected.
#include "browserharness/proc.h"

#include "winproc/child.h"
#include "winproc/winproc.h"

namespace orim::browserharness {

Collected Collect(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env) {
  Collected c;
  winproc::Cmd cmd = winproc::Command(program, args);
  cmd.Env = env;
  auto started = winproc::Child::Start(std::move(cmd), {.Stderr = winproc::ChildOptions::Err::kStdout});
  if (!started) {
    c.status = started.error();
    return c;
  }
  winproc::Child& child = **started;
  child.Collect(winproc::Child::Out::kStdout);
  (void)child.FinishReading(ctx);
  c.output = child.Collected(winproc::Child::Out::kStdout);
  auto st = child.Wait(ctx);
  if (auto err = ctx.Err(); !err || !st) {
    child.Kill();
    (void)child.Wait(base::Context());
    c.status = !err ? err.error() : st.error();
    return c;  // the tree is ended with the child
  }
  child.Detach();
  if (!st->Success()) c.status = Error(st->String()).WithDetail(*st);
  return c;
}

}  // namespace orim::browserharness
