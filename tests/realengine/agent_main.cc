// The program's command line as a test program of its own: the real engine
// starts it back as its key helper, headers helper and hooks
// (token-helper, verify-baseline, verify-run), as it starts the server's
// program in production.
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  orim::cli::Env env;
  return orim::cli::Run(orim::base::Context(), env, args);
}
