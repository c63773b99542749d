// Checkpointer: copies the write-ahead log back into the database file on a
// thread of its own, so that no commit waits for it.
//
// With synchronous NORMAL a commit only appends to the log; the checkpoint is
// what syncs the files. Left to the library, the commit that takes the log
// past its threshold runs that checkpoint itself, and its caller waits for
// two syncs. Attach takes the writer connection's log hook (which turns the
// library's automatic checkpoint off for that connection) and the hook only
// wakes the thread:
// - a log kPages longer than the last checkpoint found (or started over and
//   kPages long again): a PASSIVE checkpoint on the thread's own connection,
//   which waits for nobody. One that could not copy the whole log (a reader
//   still on an older snapshot, another checkpoint running, an error) is
//   tried again after a growing pause, with no commit needed.
// - a log of kHeldPages: commits that never pause leave no moment in which
//   the log is copied whole, so it would never start over. The thread then
//   takes its turn at the writer like any write (first come, first served)
//   and runs a RESTART checkpoint on it, waiting briefly for readers to
//   leave the log; the passive ones have copied most of it already.
// - a log of kInlinePages (the thread is far behind): the commit
//   checkpoints PASSIVE itself, as the library would (after the thread's
//   checkpoint under way, if any), so the log stays bounded whatever the
//   thread does, as long as no reader holds it back.
// The next commit after a whole checkpoint starts the log over, and cuts a
// log above the writer's journal_size_limit back to it.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/taskgroup.h"
#include "store/sqlite.h"

namespace orim::store {

class Checkpointer {
 public:
  // Pages in the log from which a checkpoint is due (the library's own
  // automatic threshold), and the longer logs described above.
  static constexpr int kPages = 1000;
  static constexpr int kHeldPages = 8 * kPages;
  static constexpr int kInlinePages = 16 * kPages;
  struct Limits {
    int pages = kPages;
    int held = kHeldPages;
    int inline_ = kInlinePages;
  };

  // For the database at path; the thread starts at once and opens its
  // connection when the first checkpoint is due.
  explicit Checkpointer(std::string path);
  Checkpointer(std::string path, Limits limits);
  // Stops and joins the thread (as Stop).
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Hooks the writer connection's commits. The checkpointer must outlive it.
  void Attach(Conn& writer);
  // The pool of the writer, for the checkpoints that hold it. Set before
  // the first commit that may need one.
  void SetWriter(Pool* writer) { writer_.store(writer); }

  // Ends the thread: a checkpoint under way on its own connection is
  // interrupted, the thread is joined and its connection closed. Commits
  // still hooked only count (and checkpoint long logs themselves).
  void Stop();
  bool Running() const;

  // Held by a caller that checkpoints the log itself on another connection
  // (maintenance's TRUNCATE): no checkpoint of the thread overlaps it. No
  // commit may be made while it is held.
  std::unique_lock<std::mutex> Pause() { return std::unique_lock(run_mu_); }

  struct Counts {
    uint64_t due = 0;         // commits that woke the thread
    uint64_t complete = 0;    // checkpoints that copied the whole log
    uint64_t incomplete = 0;  // checkpoints that could not (tried again)
    uint64_t held = 0;        // of all of them, those run holding the writer
    uint64_t inline_ = 0;     // checkpoints a commit ran itself
  };
  Counts Seen() const;
  // Waits until pred holds for the counts or ctx ends; pred's last value.
  bool WaitFor(const base::Context& ctx, const std::function<bool(const Counts&)>& pred) const;

 private:
  static int Hook(void* self, sqlite3* db, const char* name, int pages);
  void Wake(std::atomic<bool>& flag);
  void Loop(const base::Context& ctx);
  // The thread's connection, opened on first use (none when it cannot be).
  Conn* Connection();
  static int ReaderWait(void* self, int count);
  // One checkpoint of the mode on the thread's connection; whether it
  // copied the whole log.
  bool Checkpoint(Conn& conn, int mode);
  // A PASSIVE checkpoint, or one that holds the writer (after a PASSIVE one
  // without); whether the last copied the whole log.
  bool Passive();
  bool Held(const base::Context& ctx);
  void Count(bool whole, bool held);

  const std::string path_;
  const Limits limits_;
  std::atomic<Pool*> writer_{nullptr};
  // The log's frame count that the last checkpoint found, and the count
  // after the last commit (a smaller one means the log started over).
  std::atomic<int> base_frames_{0};
  std::atomic<int> last_pages_{0};
  std::atomic<uint64_t> restarts_{0};  // times the hook saw the log start over
  std::atomic<bool> due_{false};
  std::atomic<bool> held_due_{false};
  mutable std::mutex mu_;  // guards counts_ and conn_ (the pointer)
  mutable std::condition_variable_any cv_;
  Counts counts_;
  std::unique_ptr<Conn> conn_;  // the thread's own, opened on first use
  std::mutex run_mu_;           // held while a checkpoint of the thread runs
  base::Clock::time_point wait_until_;  // end of its waits for readers
  base::TaskGroup group_;       // last: joins before the members go
};

}  // namespace orim::store
