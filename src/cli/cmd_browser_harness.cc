// browser-harness: the entry the harness shims call; everything goes to the
// harness runner.
#include <iostream>
#include <sstream>

#include "browserharness/browserharness.h"
#include "cli/cli.h"

extern char** environ;

namespace orim::cli {

void RegisterBrowserHarness(Registry& r) {
  Command c;
  c.Name = "browser-harness";
  c.Summary = "run the agent browser's browser-harness (the browser-harness and browser-use commands call this)";
  c.Hidden = true;
  c.Run = [](const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
    std::istringstream none;
    std::istream& in = env.Stdin ? *env.Stdin : none;
    // The harness gets the process's own environment, not the lookup's view.
    std::vector<std::string> list;
    for (char** e = environ; e && *e; ++e) list.emplace_back(*e);
    return browserharness::Main(ctx, args, env.LookupEnv, list, in, env.Out(), env.Err());
  };
  r.Register(std::move(c));
}

}  // namespace orim::cli
