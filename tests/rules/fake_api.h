// A scripted core port for the rule engine's tests: it records every call
// and answers from small tables the test fills.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rules/api.h"

namespace orim::rules::testing {

// Stands in for the core behind the rule engine and keeps its state in public members that a test
// sets up beforehand and inspects afterwards. Calls that create tasks, raise alerts, send notices,
// run checks or post to groups append their arguments to a vector, while lookups answer from the
// maps. CreateTask links the two sides, because each task it makes also gets a status that GetTask
// can find. The methods lock mu around the shared containers, so a test that reads them directly
// while another thread is still calling in must hold mu too.
class FakeAPI : public API {
 public:
  struct Created {
    std::string prompt, title;
    bool batch;
    std::optional<int64_t> agent;
    std::string model;
  };
  struct Posted {
    std::string text;
    std::optional<int64_t> agent;
  };
  struct Alert {
    int64_t agent;
    std::string title, body;
    json::Value ref;
  };

  mutable std::mutex mu;
  std::vector<Created> created;
  std::vector<Posted> notices;
  std::vector<Alert> alerts;
  std::vector<std::string> checks;
  std::vector<std::pair<std::string, std::string>> group_posts;
  std::map<std::string, store::Agent> agents;
  // GetTask consults this only when details has no entry for the id.
  std::map<int64_t, std::string> statuses;  // task id -> status (GetTask)
  std::vector<store::Task> listed;
  std::map<int64_t, TaskInfo> details;
  CheckResult check_result{"", 0, "out"};
  std::optional<Error> group_error;
  std::optional<Error> create_error;
  int64_t next_task = 100;
  // OwnerName reads this without the lock, so set it before other threads start calling.
  std::string owner = "Ann";
  // Runs at the start of each CreateTask, outside the lock.
  std::function<void()> on_create;

  void AddAgent(const std::string& slug, int64_t id, const std::string& status) {
    store::Agent a;
    a.ID = id;
    a.Slug = slug;
    a.Name = "Agent " + slug;
    a.Status = status;
    std::lock_guard l(mu);
    agents[slug] = a;
  }
  // Takes the lock, so a test can poll the count while another thread creates tasks.
  size_t Created_() const {
    std::lock_guard l(mu);
    return created.size();
  }

  Result<store::InboxItem> AddAlert(const base::Context&, int64_t agent, const std::string& title,
                                    const std::string& body, const json::Value& ref) override {
    std::lock_guard l(mu);
    alerts.push_back({agent, title, body, ref});
    store::InboxItem it;
    // The size is read after the push, so the first alert gets id 51 and the second 52.
    it.ID = 50 + static_cast<int64_t>(alerts.size());
    it.Kind = "alert";
    return it;
  }
  Result<store::Task> CreateTask(const base::Context&, const std::string& prompt, const std::string& title,
                                 bool batch, std::optional<int64_t> agent, const std::string& model) override {
    // The mutex is not recursive, so running the hook before locking lets it call AddAgent or
    // Created_ without deadlock. It also runs when create_error is set.
    if (on_create) on_create();
    std::lock_guard l(mu);
    // A scripted failure leaves no trace: nothing is added to created and next_task does not
    // advance.
    if (create_error) return *create_error;
    created.push_back({prompt, title, batch, agent, model});
    store::Task t;
    t.ID = next_task++;
    t.Prompt = prompt;
    t.Title = title;
    t.Status = "queued";
    // The caller sees "queued", but a later GetTask for the same id reports "done", as if the task
    // had finished at once. A test that needs another status overwrites this entry.
    statuses[t.ID] = "done";
    return t;
  }
  Result<std::optional<store::Agent>> FindAgent(const base::Context&, const std::string& slug) override {
    std::lock_guard l(mu);
    auto it = agents.find(slug);
    // An unknown slug is a successful call with an empty optional, not an error.
    if (it == agents.end()) return std::optional<store::Agent>();
    return std::optional<store::Agent>(it->second);
  }
  Result<std::optional<TaskInfo>> GetTask(const base::Context&, int64_t id) override {
    std::lock_guard l(mu);
    if (auto d = details.find(id); d != details.end()) return std::optional<TaskInfo>(d->second);
    auto it = statuses.find(id);
    if (it == statuses.end()) return std::optional<TaskInfo>();
    TaskInfo ti;
    ti.Task.ID = id;
    ti.Task.Status = it->second;
    return std::optional<TaskInfo>(ti);
  }
  Result<std::vector<store::Task>> ListTasks(const base::Context&, int64_t) override {
    std::lock_guard l(mu);
    return listed;
  }
  Result<store::Message> Notify(const base::Context&, const std::string& text, std::optional<int64_t> agent) override {
    std::lock_guard l(mu);
    notices.push_back({text, agent});
    store::Message m;
    m.ID = 900 + static_cast<int64_t>(notices.size());
    m.Text = text;
    return m;
  }
  std::string OwnerName(const base::Context&) override { return owner; }
  Result<CheckResult> RunCheck(const base::Context&, const std::string& command, Seconds) override {
    std::lock_guard l(mu);
    checks.push_back(command);
    return check_result;
  }
  Result<json::Obj> SendToGroup(const base::Context&, const std::string& group, const std::string& text,
                                const std::optional<std::string>& bridge) override {
    std::lock_guard l(mu);
    // Recorded before the error check, so a failed post still shows up in group_posts, unlike a
    // failed CreateTask.
    group_posts.emplace_back(group, text);
    if (group_error) return *group_error;
    return json::Obj{{"sent", true}, {"bridge", bridge.value_or("telegram")}, {"id", -100}, {"title", group}};
  }
};

}  // namespace orim::rules::testing
