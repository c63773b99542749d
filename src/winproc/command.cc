/*
 * Builds command descriptions and brings them into the state the starters accept: Start and
 * startGroup refuse a command without CREATE_SUSPENDED, which Prepare adds. ExitStatus renders how
 * a child ended.
 */
#include <fmt/format.h>

#include "winproc/winproc.h"

namespace orim::winproc {

Cmd Command(std::string program, std::vector<std::string> args) {
  Cmd c;
  c.Path = std::move(program);
  c.Args = std::move(args);
  c.SysProcAttr = ProcAttr{true, CREATE_NO_WINDOW};
  return c;
}

Cmd CommandContext(const base::Context& ctx, std::string program, std::vector<std::string> args) {
  Cmd c = Command(std::move(program), std::move(args));
  c.Ctx = ctx;
  return c;
}

void Prepare(Cmd& cmd) {
  if (!cmd.SysProcAttr) cmd.SysProcAttr = ProcAttr{};
  cmd.SysProcAttr->HideWindow = true;
  // Or-ing keeps the flags a caller set, so preparing a command twice changes nothing more.
  cmd.SysProcAttr->CreationFlags |= CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED;
}

std::string ExitStatus::String() const {
  switch (signal) {
    case 0: break;
    case 2: return "signal: interrupt";
    case 9: return "signal: killed";
    case 15: return "signal: terminated";
    default: return fmt::format("signal: {}", signal);
  }
  return fmt::format("exit status {}", code);
}

}  // namespace orim::winproc
