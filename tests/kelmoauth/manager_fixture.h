// The account manager's test fixture: a fresh store and settings registry,
// the fake account service, a clock the test moves and timers it fires.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/clocks.h"
#include "fakes/kelmo/kelmo.h"
#include "kelmoauth/manager.h"
#include "registry/registry.h"
#include "store/store_fixture.h"

namespace orim::kelmoauth::testing {

using fakes::FakeKelmo;
using fakes::KelmoAnswer;

// Timers the test fires by hand.
class FakeTimers {
 public:
  // The stopped flag is shared between this entry and the Timer handed to the caller, so either
  // one may outlive the other.
  struct Armed {
    std::chrono::nanoseconds d;
    std::function<void()> fn;
    std::shared_ptr<std::atomic<bool>> stopped;
  };
  // The returned function captures this, so the FakeTimers must outlive whatever holds it. In
  // ManagerTest, timers_ is declared before m_ for that reason among others: members are destroyed
  // in reverse order.
  AfterFunc Func() {
    return [this](std::chrono::nanoseconds d, std::function<void()> fn) -> std::unique_ptr<Timer> {
      auto stopped = std::make_shared<std::atomic<bool>>(false);
      {
        std::lock_guard l(mu_);
        armed_.push_back({d, std::move(fn), stopped});
      }
      cv_.notify_all();
      struct T : Timer {
        std::shared_ptr<std::atomic<bool>> s;
        // Stop only sets the flag and the entry stays in the list. Destroying the handle without
        // Stop leaves the timer live, and Fire would still run it.
        void Stop() override { *s = true; }
      };
      auto t = std::make_unique<T>();
      t->s = stopped;
      return t;
    };
  }
  // Fires every live timer of duration d; returns how many fired.
  int Fire(std::chrono::nanoseconds d) {
    // Callbacks are copied out and run after the lock is released. One that arms a new timer takes
    // mu_ again through Func, which would deadlock if Fire still held it.
    std::vector<std::function<void()>> due;
    {
      std::lock_guard l(mu_);
      for (auto& a : armed_) {
        // Durations must match exactly. The flag is set before the callback runs, so a timer fires
        // once and a second Fire of the same duration finds only timers armed since.
        if (a.d == d && !*a.stopped) {
          *a.stopped = true;
          due.push_back(a.fn);
        }
      }
    }
    for (auto& fn : due) fn();
    return static_cast<int>(due.size());
  }
  // Waits until a live timer of duration d is armed.
  bool WaitArmed(std::chrono::nanoseconds d) {
    std::unique_lock l(mu_);
    // A timer that is already armed satisfies this at once. The bound turns a missing timer into a
    // false result instead of a hang.
    return cv_.wait_for(l, std::chrono::seconds(30), [&] {
      for (auto& a : armed_) {
        if (a.d == d && !*a.stopped) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Armed> armed_;
};

class ManagerTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    config::Config cfg;
    cfg.Layout = "system";
    cfg.DataDir = dir_.path();
    cfg.KeyFile = dir_.File("secret.key");
    cfg.ConfigPath = dir_.File("orim-agent.toml");
    reg_ = registry::New(cfg, st_.get());
    // The manager gets raw pointers to the registry and the clock, so both are declared before m_
    // and outlive it. The hooks below are set before the first call.
    m_ = std::make_unique<Manager>(reg_.get(), &clock_);
    m_->Getenv = fake_.Env();
    m_->Logf = [this](std::string_view line) {
      // Log lines can come from the manager's background threads, hence the lock here and in Logs.
      std::lock_guard l(logMu_);
      logs_.emplace_back(line);
    };
    m_->After = timers_.Func();
  }
  void TearDown() override {
    // The manager goes first because it reaches the store through the registry.
    m_.reset();
    StoreTest::TearDown();
  }

  std::string Logs() {
    std::lock_guard l(logMu_);
    std::string all;
    for (auto& s : logs_) all += s + "\n";
    return all;
  }

  // Starts a sign-in and pastes the service's answer; the flow is then
  // waiting for confirmation.
  void Redeem() {
    // Passing false selects paste mode. An ASSERT in this helper leaves only the helper, so the
    // calling test still goes on after a failure.
    auto s = m_->Start(ctx_, false);
    ASSERT_TRUE(s) << s.error().What();
    auto r = m_->Paste(ctx_, fake_.PasteText(fake_.Approve(s->AuthorizeURL)));
    ASSERT_TRUE(r) << r.error().What();
    ASSERT_EQ(r->Val("state").Str(), "confirm") << json::Marshal(*r).value_or("");
  }
  void SignIn() {
    Redeem();
    auto c = m_->Confirm(ctx_, true);
    ASSERT_TRUE(c) << c.error().What();
  }
  std::string StoredRefresh() {
    auto s = m_->stored(ctx_);
    // An empty string means that no token is stored; a failed read gives "error" so that the two
    // can't be confused.
    return s ? s->refresh : "error";
  }
  std::string StatusText() {
    auto s = m_->Status(ctx_);
    return s ? json::Marshal(*s).value_or("?") : "error: " + s.error().What();
  }
  std::string Flow() { return json::Marshal(m_->FlowStatus()).value_or("?"); }
  // Makes every write of the secrets table fail while set.
  void FailSecretWrites(bool on) {
    std::vector<std::string> sql;
    if (on) {
      sql = {"CREATE TRIGGER fail_ins BEFORE INSERT ON secrets BEGIN SELECT RAISE(ABORT, 'disk is full'); END",
             "CREATE TRIGGER fail_upd BEFORE UPDATE ON secrets BEGIN SELECT RAISE(ABORT, 'disk is full'); END"};
    } else {
      sql = {"DROP TRIGGER fail_ins", "DROP TRIGGER fail_upd"};
    }
    for (const auto& q : sql) ASSERT_TRUE(store::testing::WriterPool(*st_)->Exec(ctx_, q, {}));
  }
  // Asks the fake service, so true means that the revocation has arrived there. Where the manager
  // revokes in the background, call Drain first.
  bool Revoked(const std::string& t) {
    for (auto& r : fake_.Revoked()) {
      if (r == t) return true;
    }
    return false;
  }

  FakeKelmo fake_;
  FakeTimers timers_;
  // Expected times in the tests count from this start: a flow that lives 600 s ends at 1700000600.
  fakes::ManualClocks clock_{1'700'000'000};
  std::unique_ptr<registry::Registry> reg_;
  std::unique_ptr<Manager> m_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

}  // namespace orim::kelmoauth::testing
