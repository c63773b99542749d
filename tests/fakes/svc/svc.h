// Test helper tests/fakes/svc: systemctl, launchctl and tmutil stand-ins put first on PATH for the life of
// one FakeSvc. Each call is logged (Calls: "prog arg …" lines in order); Script sets a program's answers,
// one "<code> [output]" line per call, the last line repeating ("37", "37", "0": 37 twice, then 0).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orim::fakes {

class FakeSvc {
 public:
  FakeSvc() {
    char tmpl[] = "/tmp/fakesvc-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const char* p = ::getenv("PATH");
    old_path_ = p != nullptr ? p : "";
    had_path_ = p != nullptr;
    const std::string bin = std::string(ORIM_SOURCE_DIR) + "/tests/fakes/svc";
    ::setenv("PATH", (bin + ":" + old_path_).c_str(), 1);
    ::setenv("FAKESVC_DIR", dir_.c_str(), 1);
  }
  ~FakeSvc() {
    if (had_path_) ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAKESVC_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeSvc(const FakeSvc&) = delete;
  FakeSvc& operator=(const FakeSvc&) = delete;

  // The answers of one program, one per call.
  void Script(const std::string& prog, const std::vector<std::string>& lines) const {
    std::ofstream f(dir_ + "/" + prog + ".script");
    for (const auto& l : lines) f << l << "\n";
    std::filesystem::remove(dir_ + "/" + prog + ".count");
  }

  // Every call so far, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::ifstream f(dir_ + "/calls.log");
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }
  void Clear() const { std::filesystem::remove(dir_ + "/calls.log"); }

  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  std::string old_path_;
  bool had_path_ = false;
};

}  // namespace orim::fakes
