// verify-baseline and verify-run: the engine's prompt-submit and stop hooks
// of the automatic project verification. Both always exit 0; the verdict
// travels only in the JSON line on standard output.
#include <sstream>

#include "cli/cli.h"
#include "verification/verification.h"

namespace orim::cli {
namespace {

int VerificationCommand(const base::Context& ctx, Env& env, const std::vector<std::string>& args, bool baseline) {
  // One flag set named "verify-run" for both, with the parser's own usage.
  flags::FlagSet fs("verify-run", env.Err());
  std::string* state = fs.String("state", "", "private verification state directory");
  if (!fs.Parse(args) || state->empty()) {
    env.Out() << verification::kStateUnavailableLine << "\n" << std::flush;
    return 0;
  }
  std::istringstream none;
  std::istream& in = env.Stdin ? *env.Stdin : none;
  verification::Options opts;
  opts.Clocks = env.Clocks;
  if (baseline) {
    verification::BaselineRun(ctx, *state, in, env.Out(), opts);
  } else {
    verification::Run(ctx, *state, in, env.Out(), opts);
  }
  return 0;
}

}  // namespace

void RegisterVerify(Registry& r) {
  Command b;
  b.Name = "verify-baseline";
  b.Summary = "capture Orim prompt verification baseline";
  b.Hidden = true;
  b.Run = [](const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
    return VerificationCommand(ctx, env, args, true);
  };
  r.Register(std::move(b));
  Command v;
  v.Name = "verify-run";
  v.Summary = "run Orim's bounded local verification hook";
  v.Hidden = true;
  v.Run = [](const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
    return VerificationCommand(ctx, env, args, false);
  };
  r.Register(std::move(v));
}

}  // namespace orim::cli
