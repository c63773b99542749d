// A scripted CoreAPI for the MCP server's tests: runs by secret, tasks and
// agents in memory, an Ask that waits for the test's answer, and recorded
// calls.
//
// Test helper tests/mcpserver/fake_core.h: a scripted mcpserver::CoreAPI (runs by secret, an Ask that waits
// for the test's answer, recorded calls), also used by bench/mcp; tests/mcpserver/peer/client.cjs: the MCP
// SDK's client (from tests/fakes/mcp/node_modules) over TCP or the local socket.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/wait.h"
#include "core/errors.h"
#include "mcpserver/seams.h"
#include "mcpserver/server.h"

namespace orim::mcpserver::testing {

// Tests script it by setting the public fields and read the recorded calls back from them. Most
// methods take mu, so a test touching those fields while calls run must hold it too. create, llm
// and runner are read without the lock and have to be set before calls start.
class FakeCore : public CoreAPI {
 public:
  std::mutex mu;
  // Shared by answers, waiting counts and owner lookups, which is why changes are announced with
  // notify_all: a single wake-up could reach a waiter for something else.
  std::condition_variable_any cv;
  // Maps a run's secret to its task ID; the row itself is in tasks.
  std::map<std::string, int64_t> secrets;
  std::map<int64_t, store::Task> tasks;
  std::map<int64_t, store::Agent> agents;
  std::string owner = "Sara";
  int owner_lookups = 0;
  // Ask: the answer the test gives (none: keep waiting).
  std::optional<std::string> answer;
  // Counts the Asks blocked now, not all made so far; it falls again when one returns.
  int asks_waiting = 0;
  // Filled together by Ask, so the same index in both belongs to the same call.
  std::vector<std::string> asked, ask_call_ids;
  bool ask_cancelled = false;
  std::vector<std::string> notices;
  std::vector<std::string> chats;
  // When set, decides the whole result of CreateTask in place of the default row.
  std::function<Result<store::Task>(const std::string& model, const std::optional<store::Agent>&)> create;
  std::vector<store::Task> listed;
  std::string listed_status;
  // When set, Tasks fails before it records the status, so listed_status keeps its earlier value.
  std::optional<Error> tasks_error;
  std::optional<json::Obj> decide_answer;
  std::vector<std::string> decide_bodies;
  json::Value servers;
  std::map<std::string, std::string> oauth_urls;
  bool runner = true;
  std::function<Result<std::string>(const base::Context&)> llm;
  std::optional<Error> notify_error;

  // Reusing a secret points it at the new task, while the old row stays in tasks. Reading t.ID
  // next to std::move(t) is fine, since the move happens only inside the assignment, after the key
  // is evaluated.
  void AddRun(const std::string& secret, store::Task t) {
    std::lock_guard g(mu);
    secrets[secret] = t.ID;
    tasks[t.ID] = std::move(t);
  }
  // The answer stays set, so later Asks get the same text without waiting until a test resets the
  // field.
  void Answer(std::string a) {
    std::lock_guard g(mu);
    answer = std::move(a);
    cv.notify_all();
  }
  // Waits until n Ask calls are waiting.
  bool WaitAsks(int n) {
    // Gives up with false after ten seconds. Call it before Answer, because an answered Ask lowers
    // the count again.
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return asks_waiting >= n; });
  }

  bool WaitOwnerLookup() {
    std::unique_lock lk(mu);
    // The lookup count never falls, so once one lookup has happened this returns true at once.
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return owner_lookups > 0; });
  }

  std::optional<int64_t> TaskForSecret(const std::string& secret) override {
    std::lock_guard g(mu);
    auto it = secrets.find(secret);
    if (it == secrets.end()) return std::nullopt;
    return it->second;
  }
  // An unknown ID is a success holding an empty optional, not an Error; Agent below does the same.
  Result<std::optional<store::Task>> Task(const base::Context&, int64_t id) override {
    std::lock_guard g(mu);
    auto it = tasks.find(id);
    if (it == tasks.end()) return std::optional<store::Task>();
    return std::optional<store::Task>(it->second);
  }
  Result<std::optional<store::Agent>> Agent(const base::Context&, int64_t id) override {
    std::lock_guard g(mu);
    auto it = agents.find(id);
    if (it == agents.end()) return std::optional<store::Agent>();
    return std::optional<store::Agent>(it->second);
  }
  // Takes an integer ID or a slug string. Unlike Agent, a miss is an error here, since the result
  // has no empty state.
  Result<store::Agent> AgentRow(const base::Context&, const json::Value& ref) override {
    std::lock_guard g(mu);
    for (auto& [id, a] : agents) {
      if ((ref.Int() && *ref.Int() == id) || (ref.IsString() && ref.Str() == a.Slug)) return a;
    }
    return Fail(core::MakeAgentNotFoundError(ref));
  }
  Result<std::optional<store::Agent>> AgentByHandle(const base::Context&, const std::string& handle) override {
    // Blanks, one leading '@' and case are removed from the argument only: " @Writer " looks up
    // "writer". A stored Handle must therefore already be lower case to match.
    std::string h(base::TrimSpace(handle));
    if (!h.empty() && h[0] == '@') h.erase(0, 1);
    h = base::ToLowerASCII(h);
    std::lock_guard g(mu);
    for (auto& [id, a] : agents) {
      if (a.Handle == h) return std::optional<store::Agent>(a);
    }
    return std::optional<store::Agent>();
  }
  std::string OwnerName(const base::Context&) override {
    std::lock_guard g(mu);
    ++owner_lookups;
    cv.notify_all();
    return owner;
  }
  // Records the question before blocking, so once WaitAsks succeeds a test can inspect asked while
  // the call is still waiting.
  Result<std::string> Ask(const base::Context& ctx, int64_t, const std::string&, const std::string& text,
                          const std::optional<std::vector<std::string>>&) override {
    std::unique_lock lk(mu);
    asked.push_back(text);
    ask_call_ids.push_back(CallIDOf(ctx));
    ++asks_waiting;
    cv.notify_all();
    // The wait has to release lk, or Answer could never take mu. It yields false when ctx ends
    // without an answer, and the context's own error is then returned.
    bool got = base::Wait(cv, lk, ctx, [&] { return answer.has_value(); });
    --asks_waiting;
    if (!got) {
      ask_cancelled = true;
      cv.notify_all();
      return Fail(ctx.Err().error());
    }
    return *answer;
  }
  // Touches no shared field, so it needs no lock. The bool in the pair is true just for the key
  // "dup", which lets a test choose that outcome.
  Result<std::pair<store::Question, bool>> FileDecision(const base::Context&, int64_t, const core::Decision& d) override {
    if (d.Title.empty()) return Fail(core::MakeValueError("title: 1-200 characters"));
    store::Question q;
    q.ID = 7;
    q.Kind = "decision";
    q.Status = "open";
    q.Text = d.Title + (d.Body.empty() ? "" : "\n\n" + d.Body);
    return std::make_pair(q, d.Key == "dup");
  }
  Result<Notified> Notify(const base::Context&, int64_t, const std::string& text,
                          const std::vector<std::string>& paths) override {
    std::lock_guard g(mu);
    // The scripted error wins over the empty-message check, and neither failure adds to notices.
    if (notify_error) return Fail(*notify_error);
    if (base::TrimSpace(text).empty() && paths.empty()) return Fail(core::MakeValueError("nothing to send"));
    notices.push_back(text);
    Notified n{41, {}};
    // Keeps the part after the last slash: "/tmp/a.txt" gives "a.txt". Without a slash, npos + 1
    // wraps to 0 and the whole path is the name.
    for (auto& p : paths) n.files.push_back({"id", p.substr(p.rfind('/') + 1), "text/plain", 1});
    return n;
  }
  Result<std::vector<FileRef>> Attach(const base::Context&, int64_t, const std::vector<std::string>& paths) override {
    std::vector<FileRef> out;
    for (auto& p : paths) {
      // The first path that is not absolute fails the whole call, and the references gathered so
      // far are dropped.
      if (p.empty() || p[0] != '/') return Fail(core::MakeValueError("not an absolute path: " + p));
      out.push_back({"id", p.substr(p.rfind('/') + 1), "text/plain", 1});
    }
    return out;
  }
  // A checked file that was never opened.
  Result<std::shared_ptr<const core::MediaFile>> MediaPath(const base::Context&, const std::string& path) override {
    // The path's text alone decides: one containing "missing" fails, and the disk is not
    // consulted.
    if (path.find("missing") != std::string::npos) return Fail(core::MakeValueError(path + ": no such file"));
    return std::make_shared<const core::MediaFile>(core::MediaFile{core::UniqueFD(), path});
  }
  Result<std::string> TaskDir(const base::Context&, int64_t task) override { return "/tasks/" + std::to_string(task); }
  Result<store::Task> CreateTask(const base::Context&, const std::string& prompt, const std::string&, bool batch,
                                 const std::optional<store::Agent>& agent, const std::string& model) override {
    if (create) return create(model, agent);
    // The default row is not added to tasks, so a later Task(99) finds nothing unless the test
    // stores it. The model "inherit" is kept as an empty string.
    store::Task t;
    t.ID = 99;
    t.Kind = "task";
    t.Title = prompt;
    t.Status = "queued";
    t.Batch = batch ? 1 : 0;
    if (agent) t.AgentID = agent->ID;
    t.Model = model == "inherit" ? "" : model;
    return t;
  }
  Result<std::vector<store::Task>> Tasks(const base::Context&, const std::string& status, int64_t) override {
    std::lock_guard g(mu);
    if (tasks_error) return Fail(*tasks_error);
    listed_status = status;
    return listed;
  }
  Result<store::Task> Chat(const base::Context&, const std::string& text, const std::string& role,
                           const json::Value& event, const std::optional<store::Agent>& agent, bool owner_path) override {
    std::lock_guard g(mu);
    // One line per message, such as "main|user|hi|{}|true" for no agent, role user, text hi, an
    // empty object as event and owner_path set.
    chats.push_back(fmt::format("{}|{}|{}|{}|{}", agent ? agent->Slug : "main", role, text,
                                json::Marshal(event).value_or("?"), owner_path));
    return store::Task{};
  }
  Result<std::vector<store::Question>> DecisionHistory(const base::Context&, std::optional<int64_t>,
                                                       const std::string&) override {
    return std::vector<store::Question>{};
  }
  std::optional<json::Obj> Decide(const base::Context&, std::string_view body) override {
    std::lock_guard g(mu);
    // The body is copied because the view need not outlive the call; it is recorded even when no
    // answer is scripted.
    decide_bodies.emplace_back(body);
    return decide_answer;
  }
  // The setting's name is ignored, so any key returns servers.
  Result<json::Value> Setting(const base::Context&, const std::string&) override {
    std::lock_guard g(mu);
    return servers;
  }
  Result<std::optional<std::string>> OAuthURL(const base::Context&, const std::string& name) override {
    std::lock_guard g(mu);
    auto it = oauth_urls.find(name);
    if (it == oauth_urls.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  bool HasRunner() override { return runner; }
  Result<std::string> LLMToken(const base::Context& ctx) override {
    if (llm) return llm(ctx);
    return Fail(Error("not signed in with Orim"));
  }
};

// The default IDs of MainChat and Background differ, so both can go into one FakeCore without
// overwriting each other's row.
inline store::Task MainChat(int64_t id = 1) {
  store::Task t;
  t.ID = id;
  t.Kind = "chat";
  t.Status = "running";
  return t;
}
inline store::Task Background(int64_t id = 2) {
  store::Task t;
  t.ID = id;
  t.Kind = "task";
  t.Status = "running";
  return t;
}

}  // namespace orim::mcpserver::testing
