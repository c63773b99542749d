// Small file helpers of the bundle tests.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace orim::bundle::testutil {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string.
inline std::string Read(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void Write(const std::string& p, const std::string& content) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// The iteration order of a directory is unspecified, hence the sort. A folder that cannot be
// opened gives an empty list.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Reports a symlink's own mode, not its target's, and 0 if the path does not exist.
inline unsigned Mode(const std::string& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A temporary folder removed at the end of the test.
struct TempDir {
  std::string path;
  // The random suffix keeps tests that run at the same time out of each other's folders.
  TempDir() : path((fs::temp_directory_path() / ("orim-bundle-" + engine::RandomSuffix())).string()) {
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  // Plain joining: rel is appended as it stands, without cleaning.
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

}  // namespace orim::bundle::testutil
