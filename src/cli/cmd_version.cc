// version: the build's identity, as a line or as JSON.
#include "buildinfo/buildinfo.h"
#include "cli/cli.h"
#include "json/json.h"
#include "web/web.h"

namespace orim::cli {

namespace {

Command VersionCommand() {
  Command c;
  c.Name = "version";
  c.Usage = "[--json]";
  c.Summary = "print the version";
  return c;
}

int RunVersion(const base::Context&, Env& env, const std::vector<std::string>& args) {
  auto fs = MakeFlagSet(env, VersionCommand());
  // The variable hides the name json, yet json::Obj below still works, since lookup before ::
  // ignores variables. Its value is read after Parse has filled it in.
  bool* json = fs->Bool("json", false, "print JSON");
  if (!fs->Parse(args)) return 2;
  if (!*json) {
    env.Out() << buildinfo::String() << "\n";
    return 0;
  }
  json::Obj o = {
      {"arch", std::string(buildinfo::Arch())},
      {"commit", buildinfo::Revision()},
      {"date", std::string(buildinfo::Date())},
      {"os", std::string(buildinfo::OS())},
      {"ui", web::HasIndex(web::EmbeddedDist())},
      {"version", std::string(buildinfo::Version())},
  };
  auto text = json::Marshal(o);
  // The text is made in full before anything is printed, so a failure leaves standard output empty
  // and exits with 1.
  if (!text) {
    ErrorLine(env, text.error().What());
    return 1;
  }
  env.Out() << *text << "\n";
  return 0;
}

}  // namespace

void RegisterVersion(Registry& r) {
  Command c = VersionCommand();
  c.Run = RunVersion;
  r.Register(std::move(c));
}

}  // namespace orim::cli
