// Store: the one handle on the SQLite database. It owns the writer
// connection (every write of the process passes through it in an immediate
// transaction), a read-only pool, the lock file that keeps a second server
// away, and the event bus on which committed changes are announced.
//
// The typed operations are declared below in one section per table; each
// section's bodies live in that table's own source file.
//
// Files: the SQLite layer (sqlite.*, connections.*), the log's checkpoint
// thread (checkpointer.*), the lock file (lock.*), migrations, one file per
// table, backups and restore (backup.*), retention (retention.*). Every write
// is an immediate transaction on the one writer; queued writes share a
// commit, each in a savepoint of its own; events are published after the
// outermost commit, so bus order is commit order. A transaction travels in
// the Context: an operation given it joins it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/ticker.h"
#include "bus/bus.h"
#include "json/json.h"
#include "store/backup.h"
#include "store/checkpointer.h"
#include "store/errors.h"
#include "store/helpers.h"
#include "store/lock.h"
#include "store/retention.h"
#include "store/sqlite.h"

// The records of each table.
#include "store/kv_records.h"

#include "store/agents.h"
#include "store/inbox.h"
#include "store/messages.h"
#include "store/questions.h"
#include "store/steps.h"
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
  explicit Transaction(Pool::Lease lease) : lease_(std::move(lease)), conn_(lease_.get()) {}

  Result<int64_t> Exec(const base::Context& ctx, std::string_view sql,
                       std::span<const Arg> args) override;
  Result<void> Query(const base::Context& ctx, std::string_view sql, std::span<const Arg> args,
                     const RowFunc& fn) override;
  Result<int64_t> Insert(const base::Context& ctx, std::string_view sql,
                         std::span<const Arg> args) override;

 private:
  // Only the store ends a transaction. Commit keeps the writer's
  // connection (the committed events go to the bus before the writer goes
  // on, so the bus sees the events in commit order); Take ends the
  // transaction, rolling it back if it is still open, and hands the
  // writer's lease to the caller (empty when a failed commit gave it back
  // to the pool already).
  friend class Store;
  // One caller's part of a transaction that several queued writes share
  // (each inside a savepoint of its own, see runGroup): it runs statements
  // on the writer's connection that the store holds, and ends with End.
  explicit Transaction(Conn* shared) : conn_(shared) {}
  // An error once the transaction has ended (the caller holds mu_).
  Result<void> Live() const;
  void End();
  Result<void> Commit();
  Pool::Lease Take();

  std::recursive_mutex mu_;
  Pool::Lease lease_;  // empty for a part of a shared transaction
  Conn* conn_;
  bool ended_ = false;  // committed or rolled back: no more statements
};

namespace testing {
// The tests' view of a store's pools (tests/store/store_fixture.h).
struct StoreAccess;
}  // namespace testing

class Store {
 public:
  using TxFunc = std::function<Result<void>(const base::Context&)>;

  // Opens the database at path: creates its folder (0700) and file (0600),
  // takes <path>.lock without waiting, migrates (or with check_only only
  // checks the schema version), fills missing agent handles and opens the
  // read pool of `readers` connections (below 1 means 4). Folders, file and
  // side files that were there before and that others can reach are made
  // owner-only too, but only once the file has passed its checks: a
  // refused file (another program's, a newer build's) keeps its modes.
  // The rows' times are the clocks' wall clock.
  static Result<std::unique_ptr<Store>> Open(const base::Context& ctx, const std::string& path,
                                             int readers = 4, bool check_only = false,
                                             base::Clocks* clocks = &base::RealClocks());

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the read pool, the writer and the lock file; joins the failures.
  // A connection still leased (a transaction or a read running on another
  // thread) is waited for until ctx ends; then Close reports how many are
  // still out, keeps the lock (the database is still in use by this
  // process) and a later Close waits again. Close() waits at most
  // kCloseWait. Safe to call from several threads at once.
  Result<void> Close(const base::Context& ctx);
  Result<void> Close();
  static constexpr std::chrono::seconds kCloseWait{15};

  const std::string& Path() const { return path_; }

  // The handle's event bus: committed changes are announced here. Close
  // leaves it alone (subscriptions and their queued events stay).
  bus::Bus Bus;

  // The clocks handed to Open: the rows' times are the wall clock's Unix
  // seconds.
  base::Clocks* Clocks() const { return clocks_; }
  // The wall clock as float seconds since the Unix epoch.
  static double WallSeconds();

  // The number of write transactions this handle has committed. It moves
  // on right after each commit, before the writers are answered and before
  // the commit's events reach the bus: what was read after seeing a count
  // is at least as new as that commit, so a copy kept under the count it
  // was read at stays true while the count stands, as far as this handle's
  // writes go: another process writing the file (the command line's
  // settings commands beside a server) does not move it, so a copy that
  // reads such rows needs a lifetime of its own too (the kept status has
  // one).
  uint64_t Commits() const { return commits_.load(std::memory_order_acquire); }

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
  // TakePending for the input of a run: the claimed messages are marked
  // untaken (the run's engine has not taken them up yet) and the marks an
  // earlier run of the task left are dropped, in one transaction.
  Result<std::vector<Message>> TakeInput(const base::Context& ctx, int64_t task_id);
  // Hands turns back: sets pending on each listed message (and drops its
  // untaken mark).
  Result<void> SetPending(const base::Context& ctx, const std::vector<int64_t>& ids);
  // Drops the untaken mark of each listed message: its engine took it up,
  // or its run's end settled what becomes of it.
  Result<void> MarkTaken(const base::Context& ctx, const std::vector<int64_t>& ids);
  // The task's messages marked untaken, in id order.
  Result<std::vector<int64_t>> Untaken(const base::Context& ctx, int64_t task_id);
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

  // ---- Opening beside a running server (shared.cc)

  struct SharedHandle {
    std::unique_ptr<Store> store;
    bool shared = false;  // opened beside a server that holds the lock
  };
  // OpenShared is Open while the database is free. While another process
  // holds its lock it opens the file beside that server instead: no lock,
  // no migration, the schema version must be exactly SchemaVersion(). Such
  // a handle's Close closes its two pools only; its writes compete with the
  // server's through SQLite's locking. Either way the rows are timed by
  // the clocks.
  static Result<SharedHandle> OpenShared(const base::Context& ctx, const std::string& path,
                                         int readers = 4, bool check_only = false,
                                         base::Clocks* clocks = &base::RealClocks());

  // ---- Retention and maintenance (retention.cc)

  // CompactSteps turns, in one transaction, up to `batch` (0 or less: 100)
  // old engine steps into their previews: "assistant", "user" and
  // "system/init" steps of background tasks that ended more than 30 days
  // before `now`, and of chats when the step itself is that old. Returns
  // how many it compacted; publishes nothing.
  Result<int> CompactSteps(const base::Context& ctx, double now, int batch = kCompactBatch);
  // Retention compacts old steps in batches until none is left, deletes the
  // sessions created more than max_age or last seen more than idle before
  // `now`, and runs the full Maintain when it compacted anything. A failure
  // carries the counts reached so far as its RetentionResult detail.
  Result<RetentionResult> Retention(const base::Context& ctx, double now,
                                    std::chrono::seconds max_age, std::chrono::seconds idle);
  // Maintain refreshes the planner statistics on the writer; with `full` it
  // also vacuums incrementally when more than a quarter of the pages are
  // free and truncates the write-ahead log. Inside a transaction of this
  // store it does nothing.
  Result<void> Maintain(const base::Context& ctx, bool full);
  // RunRetention runs a Retention pass at once and then on every tick of
  // `period` until ctx ends, logging what each pass did, and every sixth
  // pass a full Maintain. `ticker` replaces the period's ticker (tests);
  // without one the period must be positive: otherwise nothing runs and the
  // error ("retention not started: ticker: the period must be positive") is
  // logged and returned. An exception inside is logged as the thread top
  // does ("retention: unexpected exception: ...") and ends the loop with an
  // error. No log function, no lines (but for an exception).
  Result<void> RunRetention(const base::Context& ctx, base::Clock::duration period,
                    std::chrono::seconds max_age, std::chrono::seconds idle,
                    const base::LogFunc& log, const base::TickerFactory& ticker = {});

  // ---- Backups (backup.cc)

  // Backup is BackupTo for this store's own database.
  Result<BackupTaken> Backup(const base::Context& ctx, const std::string& folder, int keep);
  // RunBackups is the server's backup loop: a backup at once when one is
  // due (BackupDue: the folder has none, the newest is a period old, or it
  // is dated ahead of the clock), then one on every tick of `period` (0 or
  // less: 6 hours), keeping `keep` files; each pass logs as BackupPass does.
  // Returns when ctx ends. `ticker` and `clocks` replace the period's ticker
  // and the clocks (tests). An exception inside is logged as the thread top
  // does and ends the loop.
  void RunBackups(const base::Context& ctx, const std::string& folder, base::Clock::duration period,
                  int keep, const base::LogFunc& log, const base::TickerFactory& ticker = {},
                  const base::Clocks& clocks = base::RealClocks());

  // ---- settings (settings_table.cc): the registry's stored values. Settings
  // gives every row as key -> raw JSON text. SetSettings writes the keys in
  // ascending byte order in one write; a null value is stored as the JSON
  // text null. DelSettings deletes the keys in one write.
  Result<std::map<std::string, std::string>> Settings(const base::Context& ctx);
  Result<void> SetSettings(const base::Context& ctx,
                           const std::map<std::string, json::Value>& values);
  Result<void> DelSettings(const base::Context& ctx, const std::vector<std::string>& keys);

  // ---- secrets (secrets_table.cc): encrypted token texts by name. SetSecret
  // without a value deletes the row. EncryptedCount counts every encrypted
  // value the database holds: the secrets rows, the token sets and client
  // secrets of the OAuth tables and the private data of live sign-ins.
  Result<std::optional<store::Secret>> Secret(const base::Context& ctx, std::string_view key);
  // Every row of the table, in one read (it holds a handful).
  Result<std::vector<store::Secret>> AllSecrets(const base::Context& ctx);
  Result<void> SetSecret(const base::Context& ctx, std::string_view key,
                         const std::optional<std::string>& value);
  Result<int64_t> SecretCount(const base::Context& ctx);
  Result<int64_t> EncryptedCount(const base::Context& ctx);

  // ---- meta (meta_table.cc): the store's own bookkeeping texts. SetMeta with an
  // empty value deletes the key.
  Result<std::optional<std::string>> Meta(const base::Context& ctx, std::string_view key);
  Result<void> SetMeta(const base::Context& ctx, std::string_view key, std::string_view value);

  // ---- oauth_clients (oauth_clients.cc): dynamic client registrations by
  // issuer and redirect URI.
  Result<std::optional<store::OAuthClient>> OAuthClient(const base::Context& ctx,
                                                         std::string_view issuer,
                                                         std::string_view redirect_uri);
  Result<void> SetOAuthClient(const base::Context& ctx, std::string_view issuer,
                              std::string_view redirect_uri, std::string_view client_id,
                              std::string_view auth_method,
                              const std::optional<std::string>& secret,
                              std::optional<double> secret_expires);
  Result<void> DelOAuthClient(const base::Context& ctx, std::string_view issuer,
                              std::string_view redirect_uri);

  // ---- oauth_pending (oauth_pending.cc): sign-ins waiting for their callback.
  // ClaimOAuthPending moves one row from one status to another in a single
  // conditional update: of several callers exactly one gets true.
  Result<void> AddOAuthPending(const base::Context& ctx, std::string_view state_hash,
                               std::string_view name, std::optional<int64_t> session_id,
                               std::string_view issuer, std::string_view redirect_uri,
                               std::string_view flow, double created, double expires);
  Result<std::optional<store::OAuthPending>> OAuthPending(const base::Context& ctx,
                                                           std::string_view state_hash);
  Result<std::vector<store::OAuthPending>> OAuthPendingOpen(
      const base::Context& ctx, const std::optional<std::string>& name);
  Result<bool> ClaimOAuthPending(const base::Context& ctx, std::string_view state_hash,
                                 std::string_view from, std::string_view to);
  Result<int64_t> DelOAuthPending(const base::Context& ctx, const std::vector<std::string>& names,
                                  bool only_pending);
  Result<void> DelOAuthPendingBefore(const base::Context& ctx, double before);

  // ---- oauth_tokens (oauth_tokens.cc): one token set per connector.
  // SwapOAuthTokens replaces the tokens only while the stored text still
  // equals the old one.
  Result<std::optional<store::OAuthToken>> OAuthToken(const base::Context& ctx,
                                                       std::string_view name);
  Result<std::set<std::string>> OAuthTokenNames(const base::Context& ctx);
  Result<void> SetOAuthToken(const base::Context& ctx, const NewOAuthToken& t);
  Result<void> UpdateOAuthTokens(const base::Context& ctx, std::string_view name,
                                 std::string_view tokens, double expires_at);
  Result<bool> SwapOAuthTokens(const base::Context& ctx, std::string_view name,
                               std::string_view old_tokens, std::string_view new_tokens,
                               double expires_at);
  Result<int64_t> DelOAuthTokens(const base::Context& ctx, const std::vector<std::string>& names);

  // ---- owner (owner_table.cc): at most one row. CreateOwner inserts it only
  // when absent and then, in the same transaction, deletes every session.
  Result<bool> HasOwner(const base::Context& ctx);
  Result<bool> CreateOwner(const base::Context& ctx, std::string_view password_hash, double now);
  Result<std::optional<std::string>> OwnerPassword(const base::Context& ctx);
  Result<void> SetOwnerPassword(const base::Context& ctx, std::string_view password_hash,
                                double now);

  // ---- sessions (sessions_table.cc): the owner's signed-in sessions.
  Result<int64_t> AddSession(const base::Context& ctx, std::string_view token_hash,
                             double created, double reauth_until, std::string_view ip,
                             std::string_view user_agent);
  Result<std::optional<Session>> SessionByHash(const base::Context& ctx,
                                               std::string_view token_hash);
  Result<void> TouchSession(const base::Context& ctx, int64_t id, double now);
  Result<void> SetSessionReauth(const base::Context& ctx, int64_t id, double until);
  Result<std::vector<SessionInfo>> Sessions(const base::Context& ctx);
  Result<bool> DelSession(const base::Context& ctx, int64_t id);
  // Deletes every session but keep (all when none); the ids deleted, ascending.
  Result<std::vector<int64_t>> DelSessions(const base::Context& ctx, std::optional<int64_t> keep);
  Result<int64_t> DelExpiredSessions(const base::Context& ctx, double created_before,
                                     double seen_before);

  // ---- bridge_state (bridge_state.cc) and connector_state (connector_state.cc):
  // saved JSON states, stored compact and cleaned; null is stored as the
  // text null.
  Result<std::optional<store::BridgeState>> BridgeState(const base::Context& ctx,
                                                         std::string_view name);
  Result<void> SetBridgeState(const base::Context& ctx, std::string_view name,
                              const json::Value& state,
                              const std::optional<std::string>& fingerprint);
  Result<std::optional<store::ConnectorState>> ConnectorState(const base::Context& ctx,
                                                               std::string_view name);
  Result<std::vector<store::ConnectorState>> ConnectorStates(const base::Context& ctx);
  Result<void> SetConnectorState(const base::Context& ctx, std::string_view name,
                                 const json::Value& state);
  Result<void> DelConnectorStates(const base::Context& ctx, const std::vector<std::string>& names);

  // ---- steps (steps.cc)

  // Slims the engine line (or marker) of the type and measures it before
  // any transaction; a kept step is stored as one row and published as a
  // step event whose payload is an object. None when the type or the line
  // is not kept (nothing stored, nothing published).
  Result<std::optional<Step>> AddStep(const base::Context& ctx, int64_t task_id,
                                      std::string_view type, json::Value payload);
  // The task's steps with ids above after (0: all), ascending.
  Result<std::vector<Step>> Steps(const base::Context& ctx, int64_t task_id, int64_t after);
  // The newest limit (positive) steps with since <= ts and, unless until is
  // 0, ts < until, ascending; More when further steps match.
  Result<StepsWindowResult> StepsWindow(const base::Context& ctx, int64_t task_id, double since,
                                        double until, int64_t limit);
  // The figures of every start and result step, of the listed tasks (none:
  // of all tasks), ascending id.
  Result<std::vector<ResultStep>> ResultSteps(const base::Context& ctx,
                                              const std::optional<std::vector<int64_t>>& task_ids);

  // ---- questions and files (questions.cc)

  Result<std::optional<store::Question>> Question(const base::Context& ctx, int64_t id);
  // Questions of the task (none: every task) with the status ("": any).
  Result<std::vector<store::Question>> Questions(const base::Context& ctx,
                                                 std::optional<int64_t> task_id,
                                                 std::string_view status);
  // Stores an open question; options and payload are JSON (null: none).
  Result<store::Question> AddQuestion(const base::Context& ctx, int64_t task_id,
                                      std::string_view kind, std::string_view text,
                                      const json::Value& options, const json::Value& payload);
  // Closes the question only while it is open (status "": "answered"): of
  // several callers exactly one gets the question and its event.
  Result<std::optional<store::Question>> CloseOpenQuestion(const base::Context& ctx, int64_t id,
                                                           const std::optional<std::string>& answer,
                                                           std::string_view status);
  // The same whatever the question's status.
  Result<std::optional<store::Question>> CloseQuestion(const base::Context& ctx, int64_t id,
                                                       const std::optional<std::string>& answer,
                                                       std::string_view status);
  // Questions with the agent of their task, by agent and status ("": any).
  Result<std::vector<OwnedQuestion>> OwnedQuestions(const base::Context& ctx,
                                                    const AgentRef& agent,
                                                    std::string_view status);
  // At most 30 settled decisions of the agent, most recently updated first,
  // whose text or answer holds the search text (trimmed; "": any).
  Result<std::vector<store::Question>> DecisionHistory(const base::Context& ctx,
                                                       const AgentRef& agent,
                                                       std::string_view search);
  Result<store::File> AddFile(const base::Context& ctx, std::string_view id, int64_t task_id,
                              std::string_view name, std::string_view mime, int64_t size);
  Result<std::optional<store::File>> File(const base::Context& ctx, std::string_view id);
  // The files of the tasks, newest first (then by id).
  Result<std::vector<store::File>> FilesOfTasks(const base::Context& ctx,
                                                const std::vector<int64_t>& task_ids);
  Result<bool> DeleteFile(const base::Context& ctx, std::string_view id);

  // ---- agents (agents.cc)

  // The agent by id, or by a text: ASCII digits are an id, anything else a
  // slug in exact case.
  Result<std::optional<store::Agent>> Agent(const base::Context& ctx, int64_t id);
  Result<std::optional<store::Agent>> Agent(const base::Context& ctx, std::string_view ref);
  // Agents with the statuses, by id; with none, archived ones only when
  // include_archived.
  Result<std::vector<store::Agent>> Agents(const base::Context& ctx,
                                           const std::vector<std::string>& statuses,
                                           bool include_archived);
  // Stores the agent; without a handle it gets its automatic one in the
  // same transaction. A clash is a ConflictError beginning "handle " or
  // "slug ".
  Result<store::Agent> AddAgent(const base::Context& ctx, const NewAgent& a);
  // Changes the named fields (kAgentColumns) and updated; none when no agent
  // has the id (and then no event).
  Result<std::optional<store::Agent>> UpdateAgent(const base::Context& ctx, int64_t id,
                                                  const Changes& changes);
  Result<void> SetAgentSlug(const base::Context& ctx, int64_t id, std::string_view slug);
  // Deletes the agent with its inbox items; refused by the foreign key while
  // tasks still name it. The agent as it was, or none.
  Result<std::optional<store::Agent>> DeleteAgent(const base::Context& ctx, int64_t id);
  // Open and snoozed inbox items and open questions per agent id (0: the
  // main agent), in two queries.
  Result<std::map<int64_t, store::AgentCounts>> AgentCounts(const base::Context& ctx,
                                                            const AgentRef& agent);
  // The paused and archived agents.
  Result<std::set<int64_t>> HeldAgentIDs(const base::Context& ctx);
  Result<std::optional<store::Agent>> AgentByHandle(const base::Context& ctx,
                                                    std::string_view handle);
  // A free handle from the wanted one; keep_id's agent may keep its own.
  Result<std::string> FreeHandle(const base::Context& ctx, std::string_view wanted,
                                 int64_t keep_id);
  // Gives every agent without a handle its automatic one; publishes nothing.
  Result<void> FillHandles(const base::Context& ctx);

  // ---- inbox items (inbox.cc)

  Result<std::optional<store::InboxItem>> InboxItem(const base::Context& ctx, int64_t id);
  Result<std::vector<store::InboxItem>> InboxItems(const base::Context& ctx, const InboxFilter& f);
  // Items that are open, or snoozed until at or before at (none: now).
  Result<std::vector<store::InboxItem>> OpenInbox(const base::Context& ctx, const AgentRef& agent,
                                                  std::optional<double> at);
  Result<store::InboxItem> AddInboxItem(const base::Context& ctx, const NewInboxItem& item);
  // Changes the named fields (kInboxColumns) and updated; none when no item
  // has the id (and then no event).
  Result<std::optional<store::InboxItem>> UpdateInboxItem(const base::Context& ctx, int64_t id,
                                                          const InboxChanges& changes);
  // The claims: each one conditional update; the winner gets the item and
  // its event, every other caller none.
  Result<std::optional<store::InboxItem>> CloseInboxItem(const base::Context& ctx, int64_t id,
                                                         std::string_view status,
                                                         const std::optional<std::string>& outcome,
                                                         const std::optional<std::string>& response);
  Result<std::optional<store::InboxItem>> SnoozeInboxItem(const base::Context& ctx, int64_t id,
                                                          double until);
  Result<std::optional<store::InboxItem>> UnsnoozeInboxItem(const base::Context& ctx, int64_t id);
  // Reopens every snoozed item due at or before at (none: now), each by its
  // own claim.
  ReopenedItems ReopenSnoozed(const base::Context& ctx, std::optional<double> at);
  // Open or snoozed follow-ups whose ref has a work member.
  Result<std::vector<store::InboxItem>> OpenFollowups(const base::Context& ctx);
  // Whether a follow-up (any status) exists for the work item and due time.
  Result<bool> HasFollowup(const base::Context& ctx, std::string_view work, std::string_view key,
                           double due_at);

 private:
  friend struct testing::StoreAccess;
  struct TxState;
  explicit Store(base::Clocks* clocks) : clocks_(clocks) {}

  double now() const { return clocks_->UnixSeconds(); }

  // open checks the file as it is (preflight) and then opens the pools
  // over it (openChecked); Open runs the two steps apart, tightening the
  // modes in between.
  static Result<std::unique_ptr<Store>> open(const base::Context& ctx, const std::string& path,
                                             int readers, bool check_only, base::Clocks* clocks);
  static Result<std::unique_ptr<Store>> openChecked(const base::Context& ctx,
                                                    const std::string& path, int readers,
                                                    bool check_only, base::Clocks* clocks);

  // The open, unfinished transaction of this handle that ctx carries.
  TxState* state(const base::Context& ctx) const;
  // The writer's connection for a transaction or the maintenance (`what`
  // names it in the error); refused at once (kErrTxContext) on a thread
  // whose transaction holds it already.
  Result<Pool::Lease> acquireWriter(const base::Context& ctx, std::string_view what);
  // The read rule: the context's transaction when it carries one, else the
  // read pool.
  Queryer& q(const base::Context& ctx);
  using WriteFunc = std::function<Result<void>(const base::Context&, Queryer&)>;
  // Do, handing fn the transaction as its queryer: every typed write is one
  // call of write. Outside a transaction the typed writes queue, first come
  // first served, and the first of them runs the queue on the writer it
  // keeps (see runWrites): a busy writer changes hands once per batch, not
  // once per write, and the writes queued together share one commit.
  Result<void> write(const base::Context& ctx, const WriteFunc& fn);
  struct WriteJob;
  // Runs queued writes, from the front, until the queue is empty or `self`
  // is done and either kWriteBatch writes ran or the writer is not held;
  // then hands the running on. A write that finds others queued behind it
  // runs with them in one transaction (runGroup); a lone write runs in its
  // own (runTx).
  void runWrites(WriteJob* self);
  static constexpr int kWriteBatch = 16;
  // At most this many writes share one commit.
  static constexpr int kGroupMax = 64;
  // Runs the writes, in order, in one immediate transaction on the lease,
  // each inside a savepoint of its own: a write that fails (or whose
  // context ends) is undone alone, the rest commit together, each result is
  // set only after that commit, and the events of all go to the bus in
  // order right after it. Returns the writes not run (the transaction could
  // not begin, or the library ended it), which queue again at the front.
  std::vector<WriteJob*> runGroup(const std::vector<WriteJob*>& group, Pool::Lease& lease);
  // One outermost transaction on the writer's lease, as Do runs it; the
  // lease stays with the caller (empty when the connection went back).
  Result<void> runTx(const base::Context& ctx, Pool::Lease& lease, const TxFunc& fn);
  // The refusal of a write on a thread whose own transaction holds the
  // writer (waiting would never end); none when the thread may wait.
  std::optional<Error> heldHere(std::string_view what) const;
  // TakePending, and for a run's input (TakeInput) with the untaken marks.
  Result<std::vector<Message>> takePending(const base::Context& ctx, int64_t task_id, bool input);
  // The close of a question, only while it is open or whatever its status.
  Result<std::optional<store::Question>> closeQuestion(const base::Context& ctx, int64_t id,
                                                       const std::optional<std::string>& answer,
                                                       std::string_view status, bool only_open);
  // One conditional status change of one inbox item: sets (with set_args)
  // while its status is one of from (a quoted SQL list).
  Result<std::optional<store::InboxItem>> claimInbox(const base::Context& ctx, int64_t id,
                                                     std::string_view sets, Args set_args,
                                                     std::string_view from);
  // An event for the bus: a value, or (type set) the compact text the
  // value would be written as.
  struct Event {
    json::Value value;
    std::string type;
    std::string json;
  };
  // Queues the event on the context's transaction (published after its
  // commit), or publishes it at once when there is none.
  void publish(const base::Context& ctx, json::Value event);
  // publish of an event already written as its compact text, with its type.
  void publishEncoded(const base::Context& ctx, std::string type, std::string json);
  void queue(const base::Context& ctx, Event event);
  // Hands committed events to the bus, in order.
  void deliver(std::vector<Event>& events);

  std::string path_;
  base::Clocks* clocks_;
  // Before the writer: its connection's commit hook points here.
  std::unique_ptr<Checkpointer> checkpointer_;
  std::unique_ptr<Pool> writer_;
  std::unique_ptr<Pool> reader_;
  std::mutex jobs_mu_;  // guards jobs_, running_writes_, queued_ and the queued jobs
  std::deque<WriteJob*> jobs_;  // typed writes waiting, in arrival order
  bool running_writes_ = false;  // a caller runs the queue (runWrites)
  uint64_t queued_ = 0;  // typed writes queued since the open, in all
  std::atomic<uint64_t> commits_{0};  // Commits()
  std::mutex close_mu_;  // one Close at a time; guards lock_
  std::optional<LockFile> lock_;
  // The address of this member is the key under which contexts carry this
  // handle's transaction.
  char tx_key_ = 0;
};

// checkVersion fails unless the database is at exactly SchemaVersion().
Result<void> checkVersion(const base::Context& ctx, Conn& conn);

}  // namespace orim::store
