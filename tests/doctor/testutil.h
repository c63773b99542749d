// Test helpers for the doctor's tests: a temporary folder and fake programs written as shell scripts.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace orim::doctor::testing {

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/doctest-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// Writes an executable shell script named `name` into dir; returns its path.
inline std::string Program(const std::string& dir, const std::string& name, const std::string& body) {
  const std::string p = dir + "/" + name;
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
  return p;
}

}  // namespace orim::doctor::testing
