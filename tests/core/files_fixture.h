// The file tests' fixture: a Core over the runner fixture with its own
// attachment store, a shared temporary folder of the test's own, and
// helpers that write files.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/core_fixture.h"

namespace orim::core::testing {

class FilesTest : public CoreTest {
 public:
  void SetUp() override {
    CoreTest::SetUp();
    tmp_ = dir_.File("systmp");
    std::filesystem::create_directories(tmp_);
    const char* old = std::getenv("TMPDIR");
    oldTmp_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    Rebuild([this, data = cfg_.DataDir](Deps& d) {
      d.Cfg.FilesDir = data + "/files";
      d.Cfg.DBPath = data + "/orim-agent.db";
      d.BeforeOpen = [this](const std::string& path) {
        if (beforeOpen_) beforeOpen_(path);
      };
    });
    tasks_ = dir_.File("tasks");
    std::filesystem::create_directories(tasks_);
  }
  void TearDown() override {
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    CoreTest::TearDown();
  }

  int64_t NewTask(const std::string& prompt = "p", const std::string& kind = "",
                  std::optional<int64_t> agent = std::nullopt) {
    store::NewTask n;
    n.Prompt = prompt;
    n.Title = "t";
    n.Kind = kind;
    n.AgentID = agent;
    auto t = st_->AddTask(ctx_, n);
    EXPECT_TRUE(t) << (t ? "" : t.error().What());
    return t ? t->ID : 0;
  }
  // Writes data to path (folders made as needed) and returns the path.
  static std::string Write(const std::string& path, std::string_view data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    return path;
  }
  // A file of n bytes (sparse) beginning with head.
  static std::string Sized(const std::string& path, int64_t n, std::string_view head = "") {
    Write(path, head);
    EXPECT_EQ(::truncate(path.c_str(), n), 0);
    return path;
  }
  std::string TaskFile(int64_t task, const std::string& rel) { return tasks_ + "/" + std::to_string(task) + "/" + rel; }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // Called with a checked path just before the core opens or removes it.
  std::function<void(const std::string&)> beforeOpen_;
  std::string tmp_;
  std::string tasks_;
  std::optional<std::string> oldTmp_;
};

// The error's text, or "" for success.
template <class T>
std::string ErrText(const Result<T>& r) {
  return r ? std::string() : r.error().What();
}

}  // namespace orim::core::testing
