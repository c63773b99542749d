// decide: the decision layer for a run's scripts (one JSON request on
// stdin, one answer line on stdout).
#include <iostream>
#include <sstream>

#include "cli/cli.h"
#include "decide/decide.h"

namespace orim::cli {

void RegisterDecide(Registry& r) {
  Command c;
  c.Name = "decide";
  c.Usage = "< request.json";
  c.Summary = "ask the Orim decision layer (JSON on stdin, answers on stdout; inside a run)";
  c.Run = [](const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
    std::istringstream none;
    std::istream& in = env.Stdin ? *env.Stdin : none;
    return decide::Main(ctx, env.LookupEnv, args, in, env.Out(), env.Err());
  };
  r.Register(std::move(c));
}

}  // namespace orim::cli
