// Shared helpers of the media tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "store/store_fixture.h"

namespace orim::media::testing {

using store::testing::TempDir;

// The whole file, or the empty text when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace orim::media::testing
