// Store: the one handle on the SQLite database. It owns the writer
// connection (every write of the process passes through it in an immediate
// transaction), a read-only pool, the lock file that keeps a second server
// away, and the event bus on which committed changes are announced.
//
// The typed operations are declared below in one section per table; each
// section's bodies live in that table's own source file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bus/bus.h"
#include "json/json.h"
#include "store/errors.h"
#include "store/helpers.h"
#include "store/lock.h"
#include "store/sqlite.h"

// The records of each table.
#include "store/messages.h"
#include "store/tasks.h"

namespace orim::store {

// The write error of a call that has no transaction context while its own
// thread holds the writer inside an open transaction: waiting would never
// end, so it fails at once.
inline constexpr ErrorKind kErrTxContext{"store: write without its transaction's context"};

// One open write transaction on the writer connection. Statements may come
// from several threads that share the transaction's context; they run one
// at a time.
class Transaction : public Queryer {
 public:
  explicit Transaction(Pool::Lease lease) : lease_(std::move(lease)) {}

  Result<int64_t> Exec(const base::Context& ctx, std::string_view sql,
                       std::span<const Arg> args) override;
  Result<void> Query(const base::Context& ctx, std::string_view sql, std::span<const Arg> args,
                     const RowFunc& fn) override;

  // The connection itself, for operations that need the library directly.
  // Only valid while the transaction is open.
  Conn& conn() { return *lease_; }

 private:
  // Only Do ends a transaction.
  friend class Store;
  Result<void> Commit();
  void Rollback();

  std::recursive_mutex mu_;
  Pool::Lease lease_;
};

class Store {
 public:
  using TxFunc = std::function<Result<void>(const base::Context&)>;

  // Opens the database at path: creates its folder (0700) and file (0600),
  // takes <path>.lock without waiting, migrates (or with check_only only
  // checks the schema version), fills missing agent handles and opens the
  // read pool of `readers` connections (below 1 means 4).
  static Result<std::unique_ptr<Store>> Open(const base::Context& ctx, const std::string& path,
                                             int readers = 4, bool check_only = false);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the read pool, the writer and the lock file; joins the failures.
  Result<void> Close();

  const std::string& Path() const { return path_; }
  Pool* Reader() { return reader_.get(); }
  Pool* Writer() { return writer_.get(); }

  // The handle's event bus: committed changes are announced here. Close
  // leaves it alone (subscriptions and their queued events stay).
  bus::Bus Bus;

  // The clock: float seconds since the Unix epoch. Replaceable.
  std::function<double()> Now;
  double now() const { return Now ? Now() : wallClock(); }
  static double wallClock();

  // Whether the context carries an open transaction of this handle.
  bool InTx(const base::Context& ctx) const { return state(ctx) != nullptr; }

  // Runs fn inside the single write transaction. Called with the context of
  // an open transaction, it joins it: only the outermost call commits, and
  // the events queued inside are published, in order, after that commit.
  Result<void> Do(const base::Context& ctx, const TxFunc& fn);
  // Do, handing fn the transaction itself.
  Result<void> Tx(const base::Context& ctx, const std::function<Result<void>(Transaction&)>& fn);

  // ---------------------------------------------------------------------
  // Typed operations, one section per table. Reads run inside the caller's
  // transaction when the context carries one, else on the read pool; writes
  // run through write (joining the caller's transaction) and their events
  // are published after the commit.

  // ---- tasks (tasks.cc)

  // The task with its agent's slug, or none.
  Result<std::optional<store::Task>> Task(const base::Context& ctx, int64_t id);
  // Tasks matching the filter, newest first.
  Result<std::vector<store::Task>> Tasks(const base::Context& ctx, const TaskFilter& f);
  // Stores the task (queued) and its prompt as its first, pending user
  // message; publishes the task event, then the message event.
  Result<store::Task> AddTask(const base::Context& ctx, const NewTask& t);
  // Changes the named columns (and updated); none when no task has the id.
  Result<std::optional<store::Task>> UpdateTask(const base::Context& ctx, int64_t id,
                                                const Changes& changes);
  // Background tasks (never chats) by status, created at or after since.
  Result<std::map<std::string, int64_t>> TaskStatusCounts(
      const base::Context& ctx, std::optional<double> since = std::nullopt);
  // The main agent's oldest chat.
  Result<std::optional<int64_t>> FirstChatID(const base::Context& ctx);
  // Whether any task, setting or owner row exists.
  Result<bool> HasData(const base::Context& ctx);

  // ---- messages (messages.cc)

  Result<Message> AddMessage(const base::Context& ctx, const NewMessage& m);
  // Every message of the task, oldest first.
  Result<std::vector<Message>> Messages(const base::Context& ctx, int64_t task_id);
  // Up to limit (positive) messages with ids below before (0: no bound),
  // oldest first, and whether older ones remain.
  Result<MessagePage> MessagesPage(const base::Context& ctx, int64_t task_id, int64_t before,
                                   int64_t limit);
  // Those of the listed messages that belong to the task, oldest first.
  Result<std::vector<Message>> MessagesByID(const base::Context& ctx, int64_t task_id,
                                            const std::vector<int64_t>& ids);
  // Claims the task's pending messages in one statement: each pending
  // message goes to exactly one caller. Reported with Pending 1.
  Result<std::vector<Message>> TakePending(const base::Context& ctx, int64_t task_id);
  // Hands turns back: sets pending on each listed message.
  Result<void> SetPending(const base::Context& ctx, const std::vector<int64_t>& ids);
  // The task's last n messages, newest first.
  Result<std::vector<Message>> RecentMessages(const base::Context& ctx, int64_t task_id,
                                              int64_t n);
  // Deletes those of the listed messages that belong to the task.
  Result<void> DeleteMessages(const base::Context& ctx, int64_t task_id,
                              const std::vector<int64_t>& ids);
  Result<bool> HasPending(const base::Context& ctx, int64_t task_id);
  // Status, unread count and last line of each chat, by chat task id, from
  // the owner's last-seen time of each (none: never seen). Ids without a
  // task are absent. Two queries for any number of chats.
  Result<std::map<int64_t, ChatSummary>> ChatSummaries(
      const base::Context& ctx, const std::map<int64_t, std::optional<double>>& seen);

 private:
  struct TxState;
  Store() = default;

  static Result<std::unique_ptr<Store>> open(const base::Context& ctx, const std::string& path,
                                             int readers, bool check_only);

  // The open, unfinished transaction of this handle that ctx carries.
  TxState* state(const base::Context& ctx) const;
  // The read rule: the context's transaction when it carries one, else the
  // read pool.
  Queryer& q(const base::Context& ctx);
  // Do, handing fn the transaction as its queryer: every typed write is one
  // call of write.
  Result<void> write(const base::Context& ctx,
                     const std::function<Result<void>(const base::Context&, Queryer&)>& fn);
  // Queues the event on the context's transaction (published after its
  // commit), or publishes it at once when there is none.
  void publish(const base::Context& ctx, json::Value event);
  // Hands committed events to the bus, in order.
  void deliver(std::vector<json::Value>& events);

  std::string path_;
  std::unique_ptr<Pool> writer_;
  std::unique_ptr<Pool> reader_;
  std::optional<LockFile> lock_;
  bool closed_ = false;
  // The address of this member is the key under which contexts carry this
  // handle's transaction.
  char tx_key_ = 0;
};

// checkVersion fails unless the database is at exactly SchemaVersion().
Result<void> checkVersion(const base::Context& ctx, Conn& conn);

}  // namespace orim::store
