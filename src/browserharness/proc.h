// Running a short outside program with its output collected.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orim::browserharness {

struct Collected {
  std::string output;        // standard output and error together
  Result<void> status = Ok();  // the start failure, "exit status N", or the context's end
};

// Collect starts the program without a console window, with exactly env,
// reads its output to the end and waits for it; the context's end kills it.
Collected Collect(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env);

}  // namespace orim::browserharness
