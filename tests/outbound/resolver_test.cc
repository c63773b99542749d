// The lookup pool: a fixed number of threads, a bounded queue, and callers
// that give up without waiting for the lookup they started.
#include "outbound/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/waitfor.h"

namespace orim::outbound {
namespace {

using netproxy::IP;

// A lookup that blocks until the test lets it go, counting the lookups
// that run at once.
class Gate {
 public:
  ResolverPool::LookupFn Fn() {
    return [this](const std::string& host) -> Result<std::vector<IP>> {
      std::unique_lock lock(mu_);
      ++running_;
      max_running_ = std::max(max_running_, running_);
      cv_.notify_all();
      fakes::AwaitOrEnd(cv_, lock, [&] { return open_; }, "the test to open the gate", std::chrono::seconds(60));
      --running_;
      if (host == "throws.test") throw std::runtime_error("resolver bug");
      return std::vector<IP>{IP::V4(93, 184, 216, 34)};
    };
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void WaitRunning(int n) {
    std::unique_lock lock(mu_);
    fakes::AwaitOrEnd(cv_, lock, [&] { return running_ >= n; }, "running lookups");
  }
  int MaxRunning() {
    std::lock_guard lock(mu_);
    return max_running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int running_ = 0;
  int max_running_ = 0;
};

TEST(ResolverPool, CancelledCallersReturnWhileTheirLookupsFinishInThePool) {
  Gate gate;
  ResolverPool pool(2, 2, gate.Fn(), [](std::string_view) {});

  // Two lookups take both threads; their callers give up.
  std::vector<std::thread> callers;
  std::atomic<int> cancelled{0};
  std::vector<base::Canceller> cancels;
  std::vector<base::Context> ctxs;
  for (int i = 0; i < 2; ++i) {
    auto [ctx, cancel] = base::Context().WithCancel();
    ctxs.push_back(ctx);
    cancels.push_back(cancel);
  }
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&pool, &cancelled, ctx = ctxs[i], i] {
      auto r = pool.Lookup(ctx, "slow" + std::to_string(i) + ".test");
      if (!r && Is(r.error(), kErrCanceled)) ++cancelled;
    });
  }
  gate.WaitRunning(2);
  for (auto& c : cancels) c();
  for (auto& t : callers) t.join();  // returned although the lookups still block
  EXPECT_EQ(cancelled.load(), 2);
  EXPECT_EQ(pool.Pending(), 2u);

  // A deadline ends a wait the same way; a lookup given up while queued
  // leaves the queue.
  auto [short_ctx, cancel_short] = base::Context().WithTimeout(std::chrono::milliseconds(20));
  auto r = pool.Lookup(short_ctx, "queued.test");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded)) << r.error().What();
  cancel_short();
  EXPECT_EQ(pool.Pending(), 2u);

  // Both threads busy and two callers waiting in the queue: the next lookup
  // is refused at once instead of starting anything.
  auto [wait_ctx, cancel_waiters] = base::Context().WithCancel();
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&pool, ctx = wait_ctx, i] { (void)pool.Lookup(ctx, "wait" + std::to_string(i)); });
  }
  ASSERT_TRUE(fakes::WaitFor([&] { return pool.Pending() >= 4; }, std::chrono::seconds(20), "four lookups pending"));
  auto full = pool.Lookup(base::Context(), "one-too-many.test");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().What(), "lookup one-too-many.test: too many lookups waiting");
  cancel_waiters();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(pool.Pending(), 2u);

  // Let them go: the pool serves again, never more than two at once.
  gate.Open();
  auto ok = pool.Lookup(base::Context(), "after.test");
  ASSERT_TRUE(ok.has_value()) << ok.error().What();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].String(), "93.184.216.34");
  EXPECT_LE(gate.MaxRunning(), 2);
}

TEST(ResolverPool, ALookupThatThrowsFailsAndTheThreadCarriesOn) {
  Gate gate;
  gate.Open();
  std::vector<std::string> logged;
  std::mutex mu;
  ResolverPool pool(1, 4, gate.Fn(), [&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.emplace_back(line);
  });
  auto bad = pool.Lookup(base::Context(), "throws.test");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "lookup throws.test: resolver failed");
  auto good = pool.Lookup(base::Context(), "fine.test");
  EXPECT_TRUE(good.has_value());
  std::lock_guard lock(mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "outbound resolver lookup: unexpected exception: resolver bug");
}

TEST(ResolverPool, SystemPoolResolvesLocalNames) {
  auto r = ResolverPool::System().Lookup(base::Context(), "localhost");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  ASSERT_FALSE(r->empty());
  for (const IP& ip : *r) EXPECT_TRUE(ip.IsLoopback()) << ip.String();
  auto [ctx, cancel] = base::Context().WithCancel();
  cancel();
  auto c = ResolverPool::System().Lookup(ctx, "localhost");
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), kErrCanceled));
}

}  // namespace
}  // namespace orim::outbound
