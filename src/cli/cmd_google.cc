// google import: the Google connector's OAuth client, and optionally a
// sign-in to carry over, from one JSON object on standard input. It writes
// the settings and the store directly (beside a running server too) and
// encrypts the secrets with the agent's key.
#include "cli/input.h"
#include "cli/owner.h"
#include "connectors/google.h"
#include "daemon/ops.h"
#include "registry/registry.h"

namespace orim::cli {
namespace {

constexpr size_t kInputCap = 65536;

Command GoogleImportCommand() {
  Command c;
  c.Name = "google import";
  c.Usage = "[--replace-signin] [config flags] < settings.json";
  c.Summary = "set the Google connector's OAuth client (and carry over a sign-in) from JSON on stdin (root on Linux)";
  return c;
}

// The input object, its keys checked strictly; text after it is not read.
std::optional<connectors::GoogleImport> DecodeImport(std::string_view text) {
  using K = json::Value::Kind;
  std::string_view rest;
  auto obj = daemon::decodeStrict(text, "GoogleImport",
                                  {{"client_id", K::kString},
                                   {"client_secret", K::kString},
                                   {"project_id", K::kString},
                                   {"services", K::kList},
                                   {"enabled", K::kBool},
                                   {"refresh_token", K::kString},
                                   {"email", K::kString},
                                   {"scope", K::kString}},
                                  &rest);
  if (!obj) return std::nullopt;
  connectors::GoogleImport in;
  in.ClientID = std::string(obj->Val("client_id").Str());
  in.ClientSecret = std::string(obj->Val("client_secret").Str());
  in.ProjectID = std::string(obj->Val("project_id").Str());
  if (const json::Value* list = obj->Get("services")) {
    std::vector<std::string> services;
    for (const json::Value& s : *list->IfList()) {
      if (!s.IsString()) return std::nullopt;
      services.emplace_back(s.Str());
    }
    in.Services = std::move(services);
  }
  if (const json::Value* on = obj->Get("enabled")) in.Enabled = on->Bool();
  in.RefreshToken = std::string(obj->Val("refresh_token").Str());
  in.Email = std::string(obj->Val("email").Str());
  in.Scope = std::string(obj->Val("scope").Str());
  return in;
}

int RunGoogleImport(const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
  const Command cmd = GoogleImportCommand();
  auto fs = MakeFlagSet(env, cmd);
  ConfigLoader load = ConfigFlags(*fs, env);
  bool* replace = fs->Bool("replace-signin", false, "store the given refresh token even when a sign-in is already stored");
  if (!fs->Parse(args)) return 2;
  if (!fs->Args().empty()) {
    UsageLine(env, cmd);
    return 2;
  }
  auto input = ReadCapped(env, kInputCap);
  if (!input) {
    ErrorLine(env, input.error().What());
    return 1;
  }
  if (input->TooLarge) {
    ErrorLine(env, "google import: stdin is too large");
    return 1;
  }
  std::optional<connectors::GoogleImport> in = DecodeImport(input->Data);
  if (!in) {
    ErrorLine(env, "google import: stdin is not the expected JSON object");
    return 1;
  }
  auto cfg = LoadRefusing(env, load, "google import must run as root (it uses the agent's encryption key)");
  if (!cfg) return 1;
  Shared sh = OpenShared(ctx, env, [&]() -> Result<config::Config> { return *cfg; });
  if (sh.Code != 0) return sh.Code;
  ClosesStore closer{sh.Store.get()};
  auto reg = registry::New(sh.Config, sh.Store.get());
  auto res = connectors::ImportGoogle(ctx, reg.get(), sh.Store.get(), *replace, std::move(*in));
  if (!res) {
    ErrorLine(env, Wrap(res.error(), "google import").What());
    return 1;
  }
  for (const std::string& line : res->Lines) env.Out() << line << "\n";
  env.Out() << (res->Changed ? "changed" : "unchanged") << "\n";
  return 0;
}

}  // namespace

void RegisterGoogleImport(Registry& r) {
  Command c = GoogleImportCommand();
  c.Run = RunGoogleImport;
  r.Register(std::move(c));
}

}  // namespace orim::cli
