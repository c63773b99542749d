// The hidden browser-harness command of the command line reaches Main.
#include <sstream>

#include <gtest/gtest.h>

#include "base/context.h"
#include "cli/cli.h"

namespace orim::browserharness {
namespace {

// Without arguments of its own the command ends with code 2 and a usage line on Stderr, and that
// line shows the call arrived.
TEST(Command, BrowserHarnessIsHiddenAndReachesTheRunner) {
  std::istringstream in;
  std::ostringstream out, err;
  cli::Env env;
  env.Stdin = &in;
  env.Stdout = &out;
  env.Stderr = &err;
  env.LookupEnv = base::MapEnv({});
  EXPECT_EQ(cli::Run(base::Context(), env, {"browser-harness"}), 2);
  EXPECT_EQ(err.str(), "browser-harness: usage: orim-agent browser-harness --dir <data dir> -- [browser-harness arguments]\n");
  std::ostringstream listing;
  // The name is left out of the listing although Run accepts it.
  cli::Commands().Usage(listing);
  EXPECT_EQ(listing.str().find("browser-harness"), std::string::npos);
}

}  // namespace
}  // namespace orim::browserharness
