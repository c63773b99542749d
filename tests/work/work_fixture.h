// A work service over a real checkout of a bare remote, with a store and
// a registry, and helpers to read what git recorded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wiki/wiki_fixture.h"
#include "work/work.h"

namespace orim::work::testing {

class WorkTest : public wiki::testing::WikiTest {
 protected:
  void SetUp() override {
    WikiTest::SetUp();
    InitRepo();
    w_->Logf = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      logs_.emplace_back(line);
    };
    work_ = std::make_unique<Work>(work_clocks_);
    work_->Wiki = w_.get();
    work_->Store = st_.get();
  }
  void TearDown() override {
    work_.reset();
    WikiTest::TearDown();
  }
  // The subject of the last commit, and the number of commits.
  std::string LastCommit() { return Sh("cd " + ws_ + " && git log -1 --format=%s"); }
  int Commits() { return std::stoi(Sh("cd " + ws_ + " && git rev-list --count HEAD")); }
  // Commits the file as the test, as a hand edit pushed from elsewhere would.
  void Commit(const std::string& rel, const std::string& data) {
    Put(rel, data);
    Sh("cd " + ws_ + " && git add -- " + rel + " && git commit -qm hand -- " + rel + " && git push -q");
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(log_mu_);
    return logs_;
  }
  void Set(const json::Obj& changes) {
    auto up = reg_->Update(ctx_, changes);
    ASSERT_TRUE(up) << up.error().What();
  }

  // The work service's clocks; a test sets them before SetUp.
  base::Clocks* work_clocks_ = &base::RealClocks();
  std::unique_ptr<Work> work_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

}  // namespace orim::work::testing
