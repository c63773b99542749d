// The write-ahead log's checkpoints, run by the store's own thread: the log
// stays bounded under steady writes, no commit checkpoints it, a checkpoint
// that cannot finish is tried again without failing any write, and Close
// joins the thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>
#include <string>

#include "fakes/waitfor.h"
#include "store/checkpointer.h"
#include "store/connections.h"
#include "store/store.h"
#include "store_fixture.h"

namespace orim::store {
namespace {

using testing::QueryInt;
using testing::StoreTest;
using Counts = Checkpointer::Counts;

class CheckpointTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    NewTask t;
    t.Prompt = "p";
    t.Title = "t";
    auto task = st_->AddTask(ctx_, t);
    ASSERT_TRUE(task) << task.error().What();
    chat_ = task->ID;
    frame_ = QueryInt(*testing::ReaderPool(*st_), "PRAGMA page_size") + 24;
  }

  Checkpointer& ckpt() { return *testing::StoreAccess::Checkpoints(*st_); }

  // One message of a few pages, in its own commit.
  void Write() {
    NewMessage m;
    m.TaskID = chat_;
    m.Role = "assistant";
    m.Text = std::string(8192, 'x');
    auto r = st_->AddMessage(ctx_, m);
    ASSERT_TRUE(r) << r.error().What();
  }

  // Writes until a commit has made a checkpoint due (at most `limit`
  // writes); whether one did.
  bool WriteUntilDue(int limit = 2000) {
    const uint64_t due = ckpt().Seen().due;
    for (int i = 0; i < limit; ++i) {
      Write();
      if (::testing::Test::HasFatalFailure()) return false;
      if (ckpt().Seen().due > due) return true;
    }
    return false;
  }

  // Waits (a generous bound, never reached when the thread works) until
  // the counts satisfy pred.
  bool Await(const std::function<bool(const Counts&)>& pred) {
    auto [ctx, cancel] = base::Context().WithTimeout(fakes::Scaled(std::chrono::seconds(60)));
    return ckpt().WaitFor(ctx, pred);
  }

  int64_t LogFrames() {
    return static_cast<int64_t>(std::filesystem::file_size(path_ + "-wal")) / frame_;
  }

  int64_t chat_ = 0;
  int64_t frame_ = 0;
};

TEST_F(CheckpointTest, SteadyWritesKeepTheLogBounded) {
  // Three times the threshold is written; each time the log reaches it, the
  // thread copies it back and the next commit starts the log over, so the
  // file never holds much more than one threshold's worth of frames.
  constexpr int kRounds = 3;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(WriteUntilDue());
    ASSERT_TRUE(Await([&](const Counts& c) { return c.complete >= static_cast<uint64_t>(round); }));
  }
  EXPECT_EQ(ckpt().Seen().incomplete, 0u);
  EXPECT_LT(LogFrames(), 2 * Checkpointer::kPages);
}

TEST_F(CheckpointTest, NoCommitCheckpointsTheLogItself) {
  // With the thread held back, the log only grows: the commit that passes
  // the threshold leaves the checkpoint to the thread (the library's own
  // would have copied the log back and started it over). (Held back below
  // kHeldPages only: there the thread would wait on the writer the test
  // needs.)
  {
    auto paused = ckpt().Pause();
    for (int i = 0; i < 3 * Checkpointer::kPages && LogFrames() < 2 * Checkpointer::kPages; ++i) {
      Write();
      ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_GE(LogFrames(), 2 * Checkpointer::kPages);
    EXPECT_GE(ckpt().Seen().due, 1u);
    EXPECT_EQ(ckpt().Seen().complete, 0u);
  }
  EXPECT_TRUE(Await([](const Counts& c) { return c.complete >= 1; }));
}

TEST_F(CheckpointTest, ACheckpointHeldBackIsTriedAgainAndNoWriteFails) {
  // A reader on an old snapshot keeps the log from being copied back
  // whole. Every write still succeeds; once the reader is done, the thread
  // tries again by itself (no commit wakes it) and the log starts over.
  auto reader = OpenConn(path_, ConnKind::kReader);
  ASSERT_TRUE(reader) << reader.error().What();
  ASSERT_TRUE((*reader)->ExecScript(ctx_, "BEGIN"));
  ASSERT_EQ(QueryInt(**reader, "SELECT count(*) FROM messages"), 1);

  ASSERT_TRUE(WriteUntilDue());
  ASSERT_TRUE(Await([](const Counts& c) { return c.incomplete >= 1; }));
  EXPECT_EQ(ckpt().Seen().complete, 0u);
  for (int i = 0; i < 50; ++i) Write();  // more writes while it keeps failing

  ASSERT_TRUE((*reader)->ExecScript(ctx_, "COMMIT"));
  const uint64_t due = ckpt().Seen().due;
  ASSERT_TRUE(Await([](const Counts& c) { return c.complete >= 1; }));
  EXPECT_EQ(ckpt().Seen().due, due);

  // Started over: the next writes reuse the file from its beginning.
  const int64_t frames = LogFrames();
  for (int i = 0; i < 20; ++i) Write();
  EXPECT_EQ(LogFrames(), frames);
  (void)(*reader)->Close();
}

TEST_F(CheckpointTest, CloseJoinsTheThread) {
  ASSERT_TRUE(ckpt().Running());
  ASSERT_TRUE(WriteUntilDue());
  // Due, and maybe under way: Close stops it, joins it and closes both its
  // connection and the writer, whose close empties the log.
  ASSERT_TRUE(st_->Close());
  EXPECT_FALSE(ckpt().Running());
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(path_ + "-wal", ec));
  Reopen();
  EXPECT_GT(QueryInt(*testing::ReaderPool(*st_), "SELECT count(*) FROM messages"), 100);
}

// A checkpointer with smaller limits than the store's, wired to a writer
// pool of its own as the store wires them (the test's store closed first).
struct OwnWriter {
  OwnWriter(const std::string& path, Checkpointer::Limits limits)
      : ckpt(path, limits),
        writer(
            [this, path]() -> Result<std::unique_ptr<Conn>> {
              auto conn = TRY(OpenConn(path, ConnKind::kWriter));
              ckpt.Attach(*conn);
              return conn;
            },
            1) {
    ckpt.SetWriter(&writer);
  }

  // One message of a page and more, in its own commit.
  Result<void> Write(const base::Context& ctx, int64_t chat) {
    static const std::string text(4096, 'y');
    Pool::Lease lease = TRY(writer.Acquire(ctx));
    return immediateTx(ctx, *lease, [&]() -> Result<void> {
      Args a{chat, text};
      TRY(lease->Exec(ctx, "INSERT INTO messages (task_id, role, text, ts) VALUES (?, 'a', ?, 1)", a));
      return Ok();
    });
  }

  Checkpointer ckpt;
  Pool writer;
};

TEST_F(CheckpointTest, WritersThatNeverPauseStillKeepTheLogBounded) {
  // Four threads write through a writer pool of their own without a break,
  // so the log is hardly ever copied whole between two commits (readers
  // are left out: one behind would hold any checkpoint back). With
  // smaller limits than the store's: the held checkpoint (or, failing that,
  // a commit's own) still starts the log over long before it holds what
  // they wrote.
  const Checkpointer::Limits limits{.pages = 50, .held = 200, .inline_ = 400};
  ASSERT_TRUE(st_->Close());
  st_.reset();
  OwnWriter own(path_, limits);
  Pool readers([&] { return OpenConn(path_, ConnKind::kReader); }, 1);
  constexpr int kThreads = 4;
  constexpr int kEach = 200;  // a page and more each, 2,000 frames and more in all
  int64_t longest = 0;
  {
    std::vector<std::jthread> writers;
    std::mutex mu;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          auto r = own.Write(ctx_, chat_);
          EXPECT_TRUE(r) << r.error().What();
          std::lock_guard lock(mu);
          longest = std::max(longest, LogFrames());
        }
      });
    }
  }
  // A commit's own checkpoint meets the thread's now and then and tries
  // again at the next commit.
  EXPECT_LT(longest, limits.inline_ + 50);
  EXPECT_EQ(QueryInt(readers, "SELECT count(*) FROM messages"), 1 + kThreads * kEach);
  own.ckpt.Stop();
  EXPECT_TRUE(readers.Close());
  EXPECT_TRUE(own.writer.Close());
}

TEST_F(CheckpointTest, AReaderThatStaysDoesNotHoldTheWritersUpAgainAndAgain) {
  // A reader on an old snapshot keeps every checkpoint from finishing. One
  // that holds the writer waits for it a while and gives up; it is tried
  // again only after a growing pause, so the writers go on at their pace
  // instead of waiting for it at nearly every commit.
  const Checkpointer::Limits limits{.pages = 50, .held = 100, .inline_ = 100000};
  ASSERT_TRUE(st_->Close());
  st_.reset();
  OwnWriter own(path_, limits);
  auto reader = OpenConn(path_, ConnKind::kReader);
  ASSERT_TRUE(reader) << reader.error().What();
  ASSERT_TRUE((*reader)->ExecScript(ctx_, "BEGIN"));
  ASSERT_EQ(QueryInt(**reader, "SELECT count(*) FROM messages"), 1);
  constexpr int kWrites = 400;
  for (int i = 0; i < kWrites; ++i) {
    auto r = own.Write(ctx_, chat_);
    ASSERT_TRUE(r) << r.error().What();
  }
  const Counts seen = own.ckpt.Seen();
  EXPECT_GE(seen.held, 1u);
  EXPECT_LT(seen.held, 15u);  // the pauses grow from 0.1 s to 5 s
  EXPECT_EQ(seen.complete, 0u);
  own.ckpt.Stop();
  ASSERT_TRUE((*reader)->ExecScript(ctx_, "COMMIT"));
  (void)(*reader)->Close();
  EXPECT_TRUE(own.writer.Close());
}

}  // namespace
}  // namespace orim::store
