// The sub-agent service over a fresh store, registry and git workspace,
// with a core, a recording runner and an in-memory work service.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agents/agents.h"
#include "wiki/wiki_fixture.h"

namespace orim::agents::testing {

inline constexpr ErrorKind kErrNotFound{"test core: agent not found"};
inline constexpr ErrorKind kErrState{"test core: agent state"};

// A core over the store: chat tasks are made as the core makes them.
class FakeCore : public CorePort {
 public:
  store::Store* st = nullptr;
  Service* svc = nullptr;
  std::optional<double> seen;
  std::mutex chatMu;
  bool fail_chat = false;  // ChatTask of an agent fails

  Result<store::Agent> AgentRow(const base::Context& ctx, const Ref& ref) override;
  Result<store::Task> ChatTask(const base::Context& ctx, const store::Agent* agent) override;
  Result<std::optional<double>> ChatSeen(const base::Context&) override { return seen; }
  Error AgentStateError(std::string msg) override { return Error(kErrState, std::move(msg)); }
};

// A runner that records its calls; Live answers from a set of task ids.
class FakeRunner : public runner::AgentRuns {
 public:
  struct Sent {
    int64_t task;
    std::string text, role, event;
  };
  mutable std::mutex mu;
  std::set<int64_t> live;
  std::vector<Sent> sent;
  std::vector<std::string> calls;  // "pause 3: note", "resume 3", "wake"

  bool Live(int64_t task) const override {
    std::lock_guard lk(mu);
    return live.count(task) > 0;
  }
  Result<void> Send(const base::Context&, int64_t task, const std::string& text, const std::string& role,
                    const json::Value& event) override;
  void PauseAgent(int64_t id, const std::string& note) override;
  Result<void> ResumeAgent(const base::Context&, int64_t id) override;
  void Kick() override;
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
};

// Work lists in memory: folder -> list; a folder in `broken` fails.
class FakeWork : public WorkPort {
 public:
  std::mutex mu;
  std::map<std::string, WorkList> lists;
  std::map<std::string, json::List> logs;
  std::set<std::string> broken;
  std::map<std::string, int> reads;  // ReadOpen calls per folder
  struct Added {
    std::string folder, title, state, due, note, author;
  };
  std::vector<Added> added;

  Result<WorkList> ReadOpen(const base::Context&, const std::string& folder) override;
  std::vector<Result<WorkList>> ReadOpens(const base::Context& ctx, const std::vector<std::string>& folders) override;
  Result<json::List> ReadLog(const base::Context&, const std::string& folder, int limit,
                             std::optional<double> since) override;
  Result<void> AddItem(const base::Context&, const std::string& folder, const std::string& title,
                       const std::string& state, const json::Value& due, const std::string& note,
                       const std::string& author) override;
  Result<std::string> SetStatusIn(const std::string& text, const std::string& status) override;
  const date::time_zone* Zone(const base::Context&) override { return date::locate_zone("Asia/Tehran"); }
};

class AgentsTest : public wiki::testing::WikiTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates an active (or draft) agent; a test failure when refused.
  store::Agent Make(const std::string& name, bool draft = false, const std::string& goal = "g");
  store::Agent Reload(int64_t id);
  // Commit subjects of the workspace, newest first.
  std::vector<std::string> Commits();
  std::vector<std::string> Lines() {
    std::lock_guard lk(logMu_);
    return logLines_;
  }

  FakeCore core_;
  FakeRunner runner_;
  FakeWork work_;
  // The service's clocks; a test sets them before SetUp.
  base::Clocks* svc_clocks_ = &base::RealClocks();
  std::unique_ptr<Service> svc_;
  std::mutex logMu_;
  std::vector<std::string> logLines_;
};

}  // namespace orim::agents::testing
