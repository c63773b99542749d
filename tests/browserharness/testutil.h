// Shared fixtures of the harness tests: temporary data directories, the
// fake uv and harness, and running a test body as the unprivileged test user.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "browserharness/browserharness.h"

namespace orim::browserharness::testing {

inline const std::string kFakes = std::string(ORIM_SOURCE_DIR) + "/tests/fakes";
inline const std::string kFakeUV = kFakes + "/uv/uv";
inline const std::string kFakeHarness = kFakes + "/harness";
inline const std::string kTestData = std::string(ORIM_TEST_DATA) + "/browserharness";
// The test user that scripts/setup makes for browser tests run as root.
inline constexpr const char* kTestUser = "orim-test";

// A fresh folder under /tmp, removed at the end.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/orim-bh-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
  }
  ::chmod(path.c_str(), mode);
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The SHA-256 of the fake harness's release _ipc.py, accepted as the release's.
void AcceptFakeRelease();

// Installs the fake harness into data_dir through the fake uv.
void InstallFake(const std::string& data_dir);

// FakeHarnessPath puts the fake harness folder first on PATH (its
// google-chrome wrapper runs Debian's chromium headless) and the old PATH
// back when destroyed.
class FakeHarnessPath {
 public:
  FakeHarnessPath() : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (kFakeHarness + ":/usr/bin:/bin").c_str(), 1);
  }
  ~FakeHarnessPath() { ::setenv("PATH", old_.c_str(), 1); }
  FakeHarnessPath(const FakeHarnessPath&) = delete;
  FakeHarnessPath& operator=(const FakeHarnessPath&) = delete;

 private:
  std::string old_;
};

// SkipOrFail skips the test with the reason, or fails it under CI (CI set),
// where the browser tests must run.
void SkipOrFail(const std::string& why);

// RunAsTestUser runs body in this process, or, when the test runs as root,
// in a forked child that has become the test user first (the browser never
// runs as root). The child's failures fail the test. Skips when running as
// root and the user does not exist.
void RunAsTestUser(const std::function<void()>& body);

}  // namespace orim::browserharness::testing
