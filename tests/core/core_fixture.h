// The core tests' fixture: the runner fixture's store, registry and fake
// engine, a runner and a Core over them, stand-ins for the decision
// service, the model catalogue and the background-jobs service, and a
// clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/core.h"
#include "fakes/clocks.h"
#include "runner/runner_fixture.h"

namespace orim::core::testing {

// Reaches the core's internals from the tests.
struct CoreAccess {
  // The registry the core made for itself (none when it was given one).
  static registry::Registry* OwnRegistry(const Core& c) { return c.ownReg.get(); }
  // The loops Start launched, by name, in order.
  static const std::vector<std::string>& Started(const Core& c) { return c.started; }
  // The group the loops of Start run on.
  static const base::TaskGroup& Loops(const Core& c) { return c.loops; }
  static Result<std::string> CleanModel(Core& c, std::string_view name) { return c.Tasks().CheckModel(name); }
  static bool ClaimReset(Core& c, int64_t chat) { return c.Chats().claimReset(chat); }
  static Result<std::vector<std::string>> HandoffMessages(Core& c, const base::Context& ctx, const store::Task& task,
                                                          const std::string& owner,
                                                          const std::vector<int64_t>& replay) {
    return c.Chats().handoffMessages(ctx, task, owner, replay);
  }
  static Result<std::vector<std::string>> HandoffInbox(Core& c, const base::Context& ctx, const store::Task& task) {
    return c.Chats().handoffInbox(ctx, task);
  }
  static std::pair<std::string, std::string> HandoffWiki(Core& c, const base::Context& ctx, const store::Task& task) {
    return c.Chats().handoffWiki(ctx, task);
  }
};

// The text n times over.
inline std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class FakeDecide : public DecideAPI {
 public:
  json::Obj Decide(const base::Context&, std::string_view request) override {
    std::lock_guard lock(mu);
    requests.emplace_back(request);
    return decideAnswer;
  }
  decide::TierAnswer Tier(const base::Context&, std::string_view title, std::string_view prompt) override {
    std::lock_guard lock(mu);
    tiers.emplace_back(std::string(title) + "|" + std::string(prompt));
    return tierAnswer;
  }
  std::mutex mu;
  json::Obj decideAnswer{{"status", "unavailable"}};
  decide::TierAnswer tierAnswer{"", "unavailable"};
  std::vector<std::string> requests;
  std::vector<std::string> tiers;
};

class FakeModels : public ModelsAPI {
 public:
  bool Has(std::string_view id) override {
    for (const auto& m : ids) {
      if (m == id) return true;
    }
    return false;
  }
  modelcat::List List(const base::Context&) override {
    ++lists;
    return list();
  }
  // The list from memory while in_memory is set.
  std::optional<modelcat::List> Cached() override {
    if (!in_memory) return std::nullopt;
    return list();
  }
  modelcat::List list() const {
    modelcat::List l;
    for (const auto& m : ids) l.Models.push_back({m, m, "anthropic"});
    return l;
  }
  std::vector<std::string> ids;
  std::atomic<bool> in_memory{false};
  std::atomic<int> lists{0};
};

class FakeEconomy : public EconomyAPI {
 public:
  economy::Result Execute(const base::Context&, const economy::Operation& op) override {
    calls.push_back(op.operation);
    economy::Result r;
    r.status = "ok";
    return r;
  }
  std::vector<std::string> calls;
};

class CoreTest : public runner::testing::RunnerTest {
 public:
  void SetUp() override;
  void TearDown() override;

  // A fresh Core over the fixture's runner (none: without a runner).
  std::unique_ptr<Core> MakeCore(runner::Runner* r);
  // Changes what the core is built from (after the changes made before)
  // and makes the core anew over it.
  void Rebuild(const std::function<void(Deps&)>& edit);
  void Reconfigure(const std::function<void(config::Config&)>& edit);
  store::Agent AddAgent(const std::string& slug, const std::string& name, const std::string& status = "active",
                        const std::string& handle = "");
  // The task's messages (of the role; "": every role), oldest first.
  std::vector<store::Message> Msgs(int64_t id, const std::string& role = "");
  bool WaitFor(const std::function<bool()>& cond);
  bool Logged(std::string_view line);
  bool LoggedPrefix(std::string_view prefix);
  // Adds a message straight into the store.
  store::Message Post(int64_t task, const std::string& role, const std::string& text, bool pending = false,
                      json::Value event = json::Value());

  runner::testing::RunnerPtr runner_;
  std::unique_ptr<Core> core_;
  std::shared_ptr<FakeDecide> decide_;
  std::shared_ptr<FakeModels> models_;
  std::shared_ptr<FakeEconomy> economy_;
  // The Core's clock.
  fakes::ManualClocks clocks_{std::chrono::system_clock::now()};
  // The changes MakeCore makes to what the core is built from.
  std::function<void(Deps&)> edit_;
  void Advance(std::chrono::duration<double> d) {
    clocks_.Advance(std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
  }
};

}  // namespace orim::core::testing
