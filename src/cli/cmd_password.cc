// reset-password: the owner's way back in when the web UI's password is
// lost. It sets the password in the database directly (beside a running
// server too) and signs out every session; a running server closes the live
// connections of those sessions at their next ping.
#include <optional>

#include "auth/auth.h"
#include "cli/cli.h"
#include "cli/input.h"
#include "cli/owner.h"

namespace orim::cli {
namespace {

Command ResetPasswordCommand() {
  Command c;
  c.Name = "reset-password";
  c.Usage = "[config flags]";
  c.Summary = "set the owner's password and sign out every session (root on Linux)";
  return c;
}

}  // namespace

// readPassword: twice with echo off on a terminal, else one line of
// standard input without its line end. None when nothing usable was given.
std::optional<std::string> readPassword(const base::Context& ctx, const Env& env) {
  if (isTerminal(env.StdinFD)) {
    auto first = promptHidden(ctx, env.StdinFD, env.Err(), "New password: ");
    if (!first) return std::nullopt;
    auto second = promptHidden(ctx, env.StdinFD, env.Err(), "Repeat password: ");
    if (!second) return std::nullopt;
    if (*first != *second) {
      env.Err() << "orim-agent: passwords do not match\n";
      return std::nullopt;
    }
    if (first->empty()) return std::nullopt;
    return *first;
  }
  LineReader reader(env);
  auto line = reader.ReadLine(ctx);
  if (!line) return std::nullopt;
  std::string text = TrimLineEnd(std::move(*line));
  if (text.empty()) return std::nullopt;
  return text;
}

namespace {

int RunResetPassword(const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
  const Command cmd = ResetPasswordCommand();
  auto fs = MakeFlagSet(env, cmd);
  ConfigLoader load = ConfigFlags(*fs, env);
  if (!fs->Parse(args)) return 2;
  if (!fs->Args().empty()) {
    UsageLine(env, cmd);
    return 2;
  }
  auto cfg = LoadRefusing(env, load, "reset-password must run as root");
  if (!cfg) return 1;
  Shared sh = OpenShared(ctx, env, [&]() -> Result<config::Config> { return *cfg; });
  if (sh.Code != 0) return sh.Code;
  ClosesStore closer{sh.Store.get()};

  auto has = sh.Store->HasOwner(ctx);
  if (!has) {
    ErrorLine(env, has.error().What());
    return 1;
  }
  if (!*has) {
    ErrorLine(env, "no owner exists yet: start Orim AI once (it creates the owner)");
    return 1;
  }
  std::optional<std::string> password = readPassword(ctx, env);
  if (!password) {
    ErrorLine(env, "no password given");
    return 1;
  }
  if (auto strong = auth::CheckStrength(*password); !strong) {
    ErrorLine(env, strong.error().What());
    return 1;
  }
  auto a = auth::Auth::New(sh.Config, sh.Store.get(), env.Clocks);
  if (auto set = a->SetPassword(ctx, *password, nullptr, "", "orim-agent reset-password"); !set) {
    ErrorLine(env, set.error().What());
    return 1;
  }
  if (auto all = a->RevokeAll(ctx, std::nullopt); !all) {
    ErrorLine(env, all.error().What());
    return 1;
  }
  env.Out() << "Password changed; every session was signed out.\n";
  return 0;
}

}  // namespace

void RegisterResetPassword(Registry& r) {
  Command c = ResetPasswordCommand();
  c.Run = RunResetPassword;
  r.Register(std::move(c));
}

}  // namespace orim::cli
