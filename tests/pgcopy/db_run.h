// The db commands run through the command line in this process, with their
// output collected, on a data folder of the test's.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "cli/cli.h"
#include "cli/db.h"

namespace orim::cli::dbtest {

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs args with "--data-dir data" added, as the server binary (or a front
// end without ServerMain) on Linux with an empty environment.
inline Outcome RunDB(const base::Context& ctx, std::vector<std::string> args, const std::string& home,
                     const std::string& data, bool server_main = true) {
  std::ostringstream out, err;
  Env env;
  env.Stdout = &out;
  env.Stderr = &err;
  env.OS = "linux";
  env.Home = home;
  env.ServerMain = server_main;
  env.LookupEnv = base::MapEnv({});
  args.push_back("--data-dir");
  args.push_back(data);
  Outcome o;
  o.code = cli::Run(ctx, env, args, Commands());
  o.out = out.str();
  o.err = err.str();
  return o;
}

}  // namespace orim::cli::dbtest
