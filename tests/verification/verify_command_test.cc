// The hidden hook commands as the engine starts them.
#include <sstream>

#include <gtest/gtest.h>

#include "base/env.h"
#include "cli/cli.h"
#include "verification/verification.h"

namespace orim::cli {
namespace {

// Runs the hook commands through Run, with string streams in place of the process streams and a
// lookup built from an empty map. RunHook hands the exit code and both captured streams back in an
// Outcome, whose code starts at -1 so that an unset result can't pass for success. The tests then
// check that bad flags and bad input still exit with 0 and put one message line on stdout.
struct Outcome {
  int code = -1;
  std::string out, err;
};

Outcome RunHook(const std::vector<std::string>& args, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out, err;
  Env env;
  env.Stdin = &in;
  env.Stdout = &out;
  env.Stderr = &err;
  env.LookupEnv = base::MapEnv({});
  Outcome o;
  o.code = Run(base::Context::Background(), env, args);
  o.out = out.str();
  o.err = err.str();
  return o;
}

TEST(VerifyCommands, MissingOrBadStateFlag) {
  const std::string line =
      "{\"systemMessage\":\"Orim verification state is unavailable; do not claim verified completion.\"}\n";
  for (const char* word : {"verify-baseline", "verify-run"}) {
    // In order: no flag, an empty value, a flag without its value, an unknown flag and a help
    // flag.
    for (const std::vector<std::string>& flags :
         {std::vector<std::string>{}, {"--state", ""}, {"--state"}, {"--bogus"}, {"-h"}}) {
      std::vector<std::string> args{word};
      args.insert(args.end(), flags.begin(), flags.end());
      auto o = RunHook(args, "{}");
      EXPECT_EQ(o.code, 0) << word;
      EXPECT_EQ(o.out, line) << word;
    }
  }
  // A usage error names verify-run for both.
  EXPECT_NE(RunHook({"verify-baseline", "--bogus"}, "").err.find("verify-run"), std::string::npos);
}

TEST(VerifyCommands, HiddenAndAlwaysZero) {
  std::ostringstream listing;
  Commands().Usage(listing);
  EXPECT_EQ(listing.str().find("verify-"), std::string::npos);
  auto o = RunHook({"verify-run", "--state", "/nonexistent-orim/state"}, "not json");
  EXPECT_EQ(o.code, 0);
  // Built with the production encoder, so this follows the message text, while the test above pins
  // its line byte by byte.
  EXPECT_EQ(o.out, verification::EncodeLine({"", "", std::string(verification::kIncompleteMessage)}));
  o = RunHook({"verify-baseline", "--state=/nonexistent-orim/state"}, R"({"cwd":"/nonexistent-orim"})");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, verification::EncodeLine({"", "", std::string(verification::kIncompleteMessage)}));
}

}  // namespace
}  // namespace orim::cli
