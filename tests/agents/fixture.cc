/*
 * Builds the agent service for a test and stands in for its neighbours: agent lookups and chat
 * tasks go to the test's store, while runner calls and work lists are kept in memory. SetUp hands
 * the service plain pointers to the store, the registry and the fakes, and TearDown drains and
 * destroys it before the base fixture is torn down. What the service sends through those pointers
 * is recorded under each fake's own mutex, for the test to read afterwards.
 */
#include "agents/fixture.h"

#include <cstdio>

#include "base/strings.h"
#include "base/utf8.h"

namespace orim::agents::testing {

// An ID, a string or a whole row may name the agent. A row is looked up again by its ID, so the
// caller gets the stored state and not its own copy. An empty string skips the store and ends as
// not found.
Result<store::Agent> FakeCore::AgentRow(const base::Context& ctx, const Ref& ref) {
  std::optional<store::Agent> found;
  std::string text;
  if (const auto* id = std::get_if<int64_t>(&ref)) {
    text = std::to_string(*id);
    found = TRY(st->Agent(ctx, *id));
  } else if (const auto* s = std::get_if<std::string>(&ref)) {
    text = *s;
    if (!s->empty()) found = TRY(st->Agent(ctx, std::string_view(*s)));
  } else if (const auto* a = std::get_if<store::Agent>(&ref)) {
    text = std::to_string(a->ID);
    found = TRY(st->Agent(ctx, a->ID));
  }
  if (!found) return std::unexpected(Error(kErrNotFound, text));
  return *found;
}

Result<store::Task> FakeCore::ChatTask(const base::Context& ctx, const store::Agent* agent) {
  // Held over the whole find-or-create, so two callers cannot both find no chat and make one each.
  std::lock_guard lk(chatMu);
  if (!agent) {
    auto first = TRY(st->FirstChatID(ctx));
    if (first) {
      auto t = TRY(st->Task(ctx, *first));
      if (t) return *t;
    }
    store::NewTask nt;
    nt.Prompt = "main";
    nt.Title = "Chat";
    nt.Kind = "chat";
    return st->AddTask(ctx, nt);
  }
  // Stands after the main chat's branch, so the switch fails agents' chats only.
  if (fail_chat) return std::unexpected(Error("chat store down"));
  // Read afresh, because the caller's copy may predate the chat task ID.
  auto a = TRY(st->Agent(ctx, agent->ID));
  if (!a) return std::unexpected(Error(kErrNotFound, std::to_string(agent->ID)));
  if (a->ChatTaskID) {
    auto t = TRY(st->Task(ctx, *a->ChatTaskID));
    // An ID whose task is gone falls through, and a new chat is made below.
    if (t) return *t;
  }
  if (a->Status == "draft") return std::unexpected(AgentStateError(a->Name + " is a draft: approve it first"));
  store::Task made;
  TRY(st->Do(ctx, [&](const base::Context& tc) -> Result<void> {
    store::NewTask nt;
    nt.Prompt = svc->RenderPrompt(tc, *a);
    nt.Title = a->Name;
    nt.Kind = "chat";
    nt.AgentID = a->ID;
    made = TRY(st->AddTask(tc, nt));
    auto t = TRY(st->UpdateTask(tc, made.ID, store::Changes{{"status", "done"}}));
    // Takes the updated row, so the returned task shows the status "done" and not the one it was
    // added with.
    if (t) made = *t;
    TRY(st->UpdateAgent(tc, a->ID, store::Changes{{"chat_task_id", made.ID}}));
    return {};
  }));
  return made;
}

Result<void> FakeRunner::Send(const base::Context&, int64_t task, const std::string& text, const std::string& role,
                              const json::Value& event) {
  std::lock_guard lk(mu);
  // A null event is recorded as an empty string, and one that cannot be marshalled as "?".
  sent.push_back({task, text, role, event.IsNull() ? "" : event.MarshalJSON().value_or("?")});
  calls.push_back(fmt::format("send {}", task));
  return {};
}

void FakeRunner::PauseAgent(int64_t id, const std::string& note) {
  std::lock_guard lk(mu);
  calls.push_back(fmt::format("pause {}: {}", id, note));
}

Result<void> FakeRunner::ResumeAgent(const base::Context&, int64_t id) {
  std::lock_guard lk(mu);
  calls.push_back(fmt::format("resume {}", id));
  return {};
}

void FakeRunner::Kick() {
  std::lock_guard lk(mu);
  calls.push_back("wake");
}

Result<WorkList> FakeWork::ReadOpen(const base::Context&, const std::string& folder) {
  std::lock_guard lk(mu);
  // Counted before the broken check, so failed reads count too. A folder not seen before yields an
  // empty list.
  ++reads[folder];
  if (broken.count(folder)) return std::unexpected(Error("cannot read " + folder));
  return lists[folder];
}

// Gives one result per folder in the order asked; a broken folder does not stop the rest. The
// mutex is left to ReadOpen, since taking it here as well would deadlock.
std::vector<Result<WorkList>> FakeWork::ReadOpens(const base::Context& ctx, const std::vector<std::string>& folders) {
  std::vector<Result<WorkList>> out;
  for (const std::string& f : folders) out.push_back(ReadOpen(ctx, f));
  return out;
}

Result<json::List> FakeWork::ReadLog(const base::Context&, const std::string& folder, int limit,
                                     std::optional<double>) {
  std::lock_guard lk(mu);
  if (broken.count(folder)) return std::unexpected(Error("cannot read " + folder));
  json::List l = logs[folder];
  // Cuts the copy to its first entries; the stored log stays whole.
  if (static_cast<int>(l.size()) > limit) l.resize(static_cast<size_t>(limit));
  return l;
}

Result<void> FakeWork::AddItem(const base::Context&, const std::string& folder, const std::string& title,
                               const std::string& state, const json::Value& due, const std::string& note,
                               const std::string& author) {
  std::lock_guard lk(mu);
  if (broken.count(folder)) return std::unexpected(Error("cannot write " + folder));
  // Put into the list as well as the record, so a later ReadOpen returns the new item.
  lists[folder].Items.push_back({title, state});
  added.push_back({folder, title, state, due.MarshalJSON().value_or("?"), note, author});
  return {};
}

Result<std::string> FakeWork::SetStatusIn(const std::string& text, const std::string& status) {
  // Counts characters, not bytes: 4000 two-byte letters pass although they take 8000 bytes.
  if (base::RuneCount(status) > 4000) return std::unexpected(Error("status: at most 4000 characters"));
  return status.empty() ? text : text + status + "\n";
}

void AgentsTest::SetUp() {
  WikiTest::SetUp();
  InitRepo();
  // Must be set before cfg_ is assigned to the service below, which would otherwise get the old
  // folder.
  cfg_.FilesDir = dir_.File("data/files");
  svc_ = std::make_unique<Service>(svc_clocks_);
  core_.st = st_.get();
  core_.svc = svc_.get();
  svc_->Core = &core_;
  svc_->Store = st_.get();
  svc_->Reg = reg_.get();
  svc_->Cfg = cfg_;
  svc_->Runner = &runner_;
  svc_->Wiki = w_.get();
  svc_->Work = &work_;
  svc_->Logf = [this](std::string_view line) {
    std::lock_guard lk(logMu_);
    logLines_.emplace_back(line);
  };
}

void AgentsTest::TearDown() {
  if (svc_) svc_->Drain();
  svc_.reset();
  WikiTest::TearDown();
}

store::Agent AgentsTest::Make(const std::string& name, bool draft, const std::string& goal) {
  CreateOptions o;
  o.Draft = draft;
  auto a = svc_->Create(ctx_, name, goal, o);
  EXPECT_TRUE(a) << a.error().What();
  // A refused Create marks the test failed but does not stop it; the caller goes on with an empty
  // agent.
  return a ? *a : store::Agent{};
}

store::Agent AgentsTest::Reload(int64_t id) {
  auto a = st_->Agent(ctx_, id);
  // Two layers are checked: the store call must succeed, and the row must exist.
  EXPECT_TRUE(a && *a);
  return a && *a ? **a : store::Agent{};
}

std::vector<std::string> AgentsTest::Commits() {
  std::string out = Sh("cd " + ws_ + " && git log --format=%s");
  auto lines = base::Split(out, "\n");
  // The output ends in a newline, so "b\na\n" splits into "b", "a" and an empty piece that is no
  // commit.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace orim::agents::testing
