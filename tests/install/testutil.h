// Test helpers for the installer's tests: a temporary folder and small file readers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orim::install::testing {

struct TempDir {
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/insttest-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // With an error_code, remove_all reports failure without throwing; an exception leaving a
    // destructor would end the test process.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

inline std::string ReadAll(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& p, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p) << content;
}

inline unsigned ModeOf(const std::string& p) {
  struct stat st{};
  // A failed stat gives 0, the same answer as mode 0000.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace orim::install::testing
