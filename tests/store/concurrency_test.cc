// The store under several threads: the order of events across concurrent
// transactions, lock waits that honour the caller's context, and Close
// while work is still out.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/waitfor.h"
#include "store/connections.h"
#include "store/store.h"
#include "store_fixture.h"

namespace orim::store {
namespace {

using namespace std::chrono_literals;
using testing::QueryInt;
using testing::QueryText;
using testing::StoreTest;

NewTask Task(std::string prompt, std::string title) {
  NewTask t;
  t.Prompt = std::move(prompt);
  t.Title = std::move(title);
  return t;
}

// An assistant message of the task.
NewMessage Said(int64_t task, std::string text) {
  NewMessage m;
  m.TaskID = task;
  m.Role = "assistant";
  m.Text = std::move(text);
  return m;
}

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
        EXPECT_TRUE(fakes::WaitFor([&] { return testing::WriterPool(*st_)->Waiting() >= 1; },
                                   std::chrono::seconds(20), "the first write waiting"));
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

// The writer's Do-transaction held on another thread until Release.
class HeldWriter {
 public:
  HeldWriter(Store& st, const base::Context& ctx) {
    done_ = std::async(std::launch::async, [&st, ctx, this] {
      return st.Do(ctx, [this](const base::Context&) -> Result<void> {
        holding_.set_value();
        released_.wait();
        return Ok();
      });
    });
    holding_.get_future().wait();
  }
  Result<void> Release() {
    release_.set_value();
    return done_.get();
  }

 private:
  std::promise<void> holding_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::future<Result<void>> done_;
};

TEST_F(StoreTest, WritesQueuedTogetherCommitTogetherYetEachStaysWhole) {
  // Writes queued while the writer is busy run together once it is free.
  // One that fails (a missing task, a taken slug) is undone alone: it
  // writes nothing and announces nothing; the others are kept, each
  // acknowledged with its own result, and their events arrive in the order
  // the writes were queued.
  auto first = st_->AddTask(ctx_, Task("p0", "t0"));
  ASSERT_TRUE(first) << first.error().What();
  NewAgent taken;
  taken.Slug = "taken";
  taken.Name = "Taken";
  ASSERT_TRUE(st_->AddAgent(ctx_, taken));
  auto sub = st_->Bus.Subscribe();
  HeldWriter held(*st_, ctx_);
  struct Case {
    std::string name;
    std::function<Result<std::string>()> write;
    bool ok;
  };
  auto message = [&](int64_t task, std::string text) {
    return [this, task, text]() -> Result<std::string> {
      NewMessage m;
      m.TaskID = task;
      m.Role = "assistant";
      m.Text = text;
      auto r = TRY(st_->AddMessage(ctx_, m));
      return std::to_string(r.ID);
    };
  };
  const std::vector<Case> cases = {
      {"task", [&]() -> Result<std::string> {
         auto t = TRY(st_->AddTask(ctx_, Task("p1", "t1")));
         return std::to_string(t.ID);
       }, true},
      {"message of a missing task", message(first->ID + 1000, "lost"), false},
      {"message", message(first->ID, "kept"), true},
      {"taken slug", [&]() -> Result<std::string> {
         auto a = TRY(st_->AddAgent(ctx_, taken));
         return std::to_string(a.ID);
       }, false},
      {"meta", [&]() -> Result<std::string> {
         TRY(st_->SetMeta(ctx_, "k", "v"));
         return std::string("meta");
       }, true},
  };
  const uint64_t before = testing::StoreAccess::Queued(*st_);
  std::vector<std::future<Result<std::string>>> writes;
  for (size_t i = 0; i < cases.size(); ++i) {
    writes.push_back(std::async(std::launch::async, cases[i].write));
    testing::AwaitQueued(*st_, before + i + 1);  // queued in this order
  }
  ASSERT_TRUE(held.Release());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto r = writes[i].get();
    EXPECT_EQ(static_cast<bool>(r), cases[i].ok) << (r ? *r : r.error().What());
  }
  EXPECT_EQ(testing::DrainTypes(*sub), (std::vector<std::string>{"task", "message", "message"}));
  Pool& rd = *testing::ReaderPool(*st_);
  EXPECT_EQ(QueryInt(rd, "SELECT count(*) FROM tasks"), 2);
  EXPECT_EQ(QueryInt(rd, "SELECT count(*) FROM messages WHERE text = 'lost'"), 0);
  EXPECT_EQ(QueryInt(rd, "SELECT count(*) FROM messages WHERE text = 'kept'"), 1);
  EXPECT_EQ(QueryInt(rd, "SELECT count(*) FROM agents"), 1);
  EXPECT_EQ(QueryText(rd, "SELECT value FROM meta WHERE key = 'k'"), "v");
}

TEST_F(StoreTest, WritesQueuedTogetherShareOneCommit) {
  // Twenty messages of one chat queued while the writer is busy: one commit
  // writes each page they change once, where twenty commits would add the
  // same pages to the log again and again (at least one frame each).
  auto task = st_->AddTask(ctx_, Task("p", "t"));
  ASSERT_TRUE(task) << task.error().What();
  Pool& rd = *testing::ReaderPool(*st_);
  const int64_t frame = QueryInt(rd, "PRAGMA page_size") + 24;
  auto log_size = [&] { return static_cast<int64_t>(std::filesystem::file_size(path_ + "-wal")); };
  constexpr int kWrites = 20;
  HeldWriter held(*st_, ctx_);
  const int64_t before = log_size();
  const uint64_t queued = testing::StoreAccess::Queued(*st_);
  std::vector<std::future<Result<Message>>> writes;
  for (int i = 0; i < kWrites; ++i) {
    writes.push_back(std::async(std::launch::async,
                                [&, i] { return st_->AddMessage(ctx_, Said(task->ID, "m" + std::to_string(i))); }));
  }
  testing::AwaitQueued(*st_, queued + kWrites);
  ASSERT_TRUE(held.Release());
  for (auto& w : writes) {
    auto r = w.get();
    EXPECT_TRUE(r) << r.error().What();
  }
  EXPECT_LT((log_size() - before) / frame, kWrites);
  EXPECT_EQ(QueryInt(rd, "SELECT count(*) FROM messages WHERE text LIKE 'm%'"), kWrites);
}

TEST_F(StoreTest, TheCommitCountMovesWithEachCommitBeforeItsWriterReturns) {
  // What a reader keeps under the count stays true while the count stands:
  // a write alone, writes queued together, a failed write (no commit).
  auto task = st_->AddTask(ctx_, Task("p", "t"));
  ASSERT_TRUE(task) << task.error().What();
  const uint64_t one = st_->Commits();
  ASSERT_TRUE(st_->SetMeta(ctx_, "k", "v"));
  EXPECT_EQ(st_->Commits(), one + 1);
  EXPECT_FALSE(st_->AddMessage(ctx_, Said(task->ID + 1000, "lost")));
  EXPECT_EQ(st_->Commits(), one + 1);

  constexpr int kWrites = 5;
  const uint64_t before = st_->Commits();
  HeldWriter held(*st_, ctx_);
  const uint64_t queued = testing::StoreAccess::Queued(*st_);
  std::vector<std::future<std::pair<Result<Message>, uint64_t>>> writes;
  for (int i = 0; i < kWrites; ++i) {
    writes.push_back(std::async(std::launch::async, [&, i] {
      auto r = st_->AddMessage(ctx_, Said(task->ID, "m" + std::to_string(i)));
      return std::make_pair(std::move(r), st_->Commits());
    }));
  }
  testing::AwaitQueued(*st_, queued + kWrites);
  ASSERT_TRUE(held.Release());
  for (auto& w : writes) {
    auto [r, seen] = w.get();
    EXPECT_TRUE(r) << r.error().What();
    // The held transaction's commit and the queued writes' own.
    EXPECT_GE(seen, before + 2);
  }
  EXPECT_LE(st_->Commits(), before + 1 + kWrites);
}

TEST_F(StoreTest, LoopingWritersAreServedInTheOrderTheyQueued) {
  // Eight writers loop, each starting its next write as soon as the last
  // one returns. The test lets one write at a time into the queue and
  // notes the order; the message ids give the commit order. A write that
  // commits before one queued ahead of it has overtaken it: with the writer
  // served first come, first served, none does, also not the thread that
  // has just had its turn and asks again at once.
  constexpr int kWriters = 8;
  constexpr int kEach = 25;
  auto task = st_->AddTask(ctx_, Task("p", "t"));
  ASSERT_TRUE(task) << task.error().What();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> go(kWriters, 0);        // writes each writer may start
  std::vector<int> finished(kWriters, 0);  // writes each writer has back
  std::vector<std::vector<int64_t>> ids(kWriters);
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int k = 0; k < kEach; ++k) {
        {
          std::unique_lock lock(mu);
          fakes::AwaitOrEnd(cv, lock, [&] { return go[w] > k; }, "the writer's turn");
        }
        NewMessage m;
        m.TaskID = task->ID;
        m.Role = "assistant";
        m.Text = std::to_string(w);
        auto r = st_->AddMessage(ctx_, m);
        EXPECT_TRUE(r) << r.error().What();
        std::lock_guard lock(mu);
        ids[w].push_back(r ? r->ID : 0);
        ++finished[w];
        cv.notify_all();
      }
    });
  }
  // Queued order: (writer, its k-th write).
  std::vector<std::pair<int, int>> order;
  uint64_t queued = testing::StoreAccess::Queued(*st_);
  for (int k = 0; k < kEach; ++k) {
    for (int i = 0; i < kWriters; ++i) {
      const int w = (i * 3 + k) % kWriters;  // a new order each round
      {
        std::unique_lock lock(mu);
        fakes::AwaitOrEnd(cv, lock, [&] { return finished[w] == k; }, "the writer's last write");
        ++go[w];
        cv.notify_all();
      }
      testing::AwaitQueued(*st_, ++queued);
      order.emplace_back(w, k);
    }
  }
  writers.clear();
  int overtakes = 0;
  for (size_t a = 0; a < order.size(); ++a) {
    for (size_t b = a + 1; b < order.size(); ++b) {
      const int64_t first = ids[order[a].first][order[a].second];
      const int64_t later = ids[order[b].first][order[b].second];
      if (later < first) ++overtakes;
    }
  }
  EXPECT_EQ(overtakes, 0);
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
