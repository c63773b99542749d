// The store under several threads: the order of events across concurrent
// transactions, lock waits that honour the caller's context, and Close
// while work is still out.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "store/connections.h"
#include "store/store.h"
#include "store_fixture.h"

namespace orim::store {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;

// The id of the task a "task" event announces.
int64_t TaskID(const bus::Event& e) {
  const std::string& j = e.JSON();
  size_t at = j.find("\"task\":");
  at = at == std::string::npos ? at : j.find("\"id\":", at);
  if (at == std::string::npos) return -1;
  return std::stoll(j.substr(at + 5));
}

TEST_F(StoreTest, EventsOfConcurrentTransactionsArriveInCommitOrder) {
  // Task ids are handed out by the single writer, so they rise in commit
  // order; every task event must come after the one before it. (Each task
  // gives two events, so this stays within a subscriber's 1000.)
  constexpr int kWriters = 8;
  constexpr int kEach = 60;
  auto sub = st_->Bus.Subscribe();
  // Many subscribers (and a few live readers), as the server's websocket
  // clients and bridges are: each publish queues the event for every one of
  // them, which makes publishing slow next to a small transaction and
  // widens any gap between a commit and its publish.
  std::vector<std::shared_ptr<bus::Subscription>> idle;
  for (int i = 0; i < 500; ++i) idle.push_back(st_->Bus.Subscribe());
  std::vector<std::jthread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([s = st_->Bus.Subscribe()](std::stop_token stop) {
      auto c = base::Context::FromStopToken(stop);
      while (s->C.Recv(c)) {
      }
    });
  }
  {
    std::latch start(kWriters);
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kEach; ++i) {
          NewTask t;
          t.Title = "t";
          t.Prompt = "p";
          auto r = st_->AddTask(ctx_, t);
          EXPECT_TRUE(r) << r.error().What();
        }
      });
    }
  }
  readers.clear();
  std::vector<int64_t> ids;
  while (auto e = sub->C.TryRecv()) {
    if (e->Type() == "task") ids.push_back(TaskID(*e));
  }
  ASSERT_EQ(ids.size(), static_cast<size_t>(kWriters * kEach));
  int out_of_order = 0;
  for (size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] <= ids[i - 1]) ++out_of_order;
  }
  EXPECT_EQ(out_of_order, 0);
}

TEST_F(StoreTest, QueuedWritesWhoseContextEndsLeaveAndTheRestGoOn) {
  // Typed writes queue for the writer while a transaction holds it. One
  // whose context ends while it waits (the first in line, waiting for the
  // writer itself, or one behind it) fails with the context's error and
  // writes nothing; the ones behind it still commit once the writer is free.
  for (int cancelled : {0, 1}) {
    SCOPED_TRACE(cancelled);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    auto holder = std::async(std::launch::async, [&] {
      return st_->Do(ctx_, [&](const base::Context&) -> Result<void> {
        holding.set_value();
        released.wait();
        return Ok();
      });
    });
    holding.get_future().wait();
    auto [cctx, cancel] = ctx_.WithCancel();
    std::vector<std::future<Result<void>>> writes;
    for (int i = 0; i < 3; ++i) {
      writes.push_back(std::async(std::launch::async, [&, i, c = cctx] {
        return st_->SetMeta(i == cancelled ? c : ctx_, "w" + std::to_string(i), "v");
      }));
      // The first one waits for the writer in its pool's queue.
      if (i == 0) {
        while (testing::WriterPool(*st_)->Waiting() < 1) std::this_thread::yield();
      }
    }
    cancel();
    auto gone = writes[cancelled].get();
    ASSERT_FALSE(gone);
    EXPECT_TRUE(Is(gone.error(), kErrCanceled)) << gone.error().What();
    release.set_value();
    ASSERT_TRUE(holder.get());
    for (int i = 0; i < 3; ++i) {
      if (i == cancelled) continue;
      auto r = writes[i].get();
      EXPECT_TRUE(r) << r.error().What();
    }
    for (int i = 0; i < 3; ++i) {
      auto v = st_->Meta(ctx_, "w" + std::to_string(i));
      ASSERT_TRUE(v);
      EXPECT_EQ(v->has_value(), i != cancelled) << i;
    }
    ASSERT_TRUE(st_->SetMeta(ctx_, "w0", ""));
    ASSERT_TRUE(st_->SetMeta(ctx_, "w1", ""));
    ASSERT_TRUE(st_->SetMeta(ctx_, "w2", ""));
  }
}

// A second connection on the same file that holds the write lock (as
// another process would) until it is told to let go.
class OtherWriter {
 public:
  explicit OtherWriter(const std::string& path) {
    auto c = OpenRawConn(path, RawOptions{.foreign_keys = false, .query_only = false});
    EXPECT_TRUE(c) << c.error().What();
    conn_ = std::move(*c);
  }
  Result<void> Begin(std::string_view how) {
    return conn_->ExecScript(base::Context(), std::string("BEGIN ") + std::string(how));
  }
  Result<void> Read() {
    return conn_->ExecScript(base::Context(), "BEGIN; SELECT count(*) FROM meta;");
  }
  void End() { (void)conn_->ExecScript(base::Context(), "ROLLBACK"); }

 private:
  std::unique_ptr<Conn> conn_;
};

TEST_F(StoreTest, LockWaitsEndWithTheCallersContext) {
  // BEGIN IMMEDIATE against another writer: without its context the wait
  // would last the whole busy time-out.
  OtherWriter other(path_);
  ASSERT_TRUE(other.Begin("IMMEDIATE"));
  auto [ctx, cancel] = ctx_.WithTimeout(100ms);
  auto r = st_->SetMeta(ctx, "k", "v");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded)) << r.error().What();
  // A cancel from another thread ends it the same way.
  auto [cctx, ccancel] = ctx_.WithCancel();
  auto waiting = std::async(std::launch::async, [&, c = cctx] { return st_->SetMeta(c, "k", "v"); });
  ccancel();
  auto w = waiting.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), kErrCanceled)) << w.error().What();
  other.End();
  EXPECT_TRUE(st_->SetMeta(ctx_, "k", "v"));

  // The log's truncation waits for a reader of the old log: also bounded by
  // the context, and reported as its end.
  ASSERT_TRUE(st_->SetMeta(ctx_, "k2", "v"));
  OtherWriter reader(path_);
  ASSERT_TRUE(reader.Read());
  ASSERT_TRUE(st_->SetMeta(ctx_, "k3", "v"));
  auto [mctx, mcancel] = ctx_.WithTimeout(100ms);
  auto m = st_->Maintain(mctx, true);
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), kErrDeadlineExceeded)) << m.error().What();
  reader.End();
  EXPECT_TRUE(st_->Maintain(ctx_, true));
}

TEST_F(StoreTest, CloseIsBoundedAndSafeFromTwoThreads) {
  // A transaction stays open on another thread while two threads close.
  std::promise<void> release;
  std::promise<void> inside;
  auto tx = std::async(std::launch::async, [&] {
    return st_->Do(ctx_, [&](const base::Context&) -> Result<void> {
      inside.set_value();
      release.get_future().wait();
      return Ok();
    });
  });
  inside.get_future().wait();
  std::vector<std::future<Result<void>>> closers;
  for (int i = 0; i < 2; ++i) {
    closers.push_back(std::async(std::launch::async, [&] {
      auto [c, cancel] = ctx_.WithTimeout(50ms);
      return st_->Close(c);
    }));
  }
  for (auto& f : closers) {
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().What().find("1 connection is still in use"), std::string::npos)
        << r.error().What();
  }
  // The database is still in use by this process: the lock stays.
  auto lock = LockPath(path_);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(Is(lock.error(), kErrInUse));
  release.set_value();
  // The committed transaction hands its connection back, which closes it.
  EXPECT_TRUE(tx.get());
  EXPECT_TRUE(st_->Close());
  EXPECT_TRUE(LockPath(path_));
}

}  // namespace
}  // namespace orim::store
