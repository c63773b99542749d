// A running bridge on the fake Bot API, in forum mode (a forum group) or in
// direct mode (the owner's private chat), over a core that answers from
// tables and records what reaches it.
//
// Test helper tests/bridges: TableCore (tasks, sub-agents, ingest and voice answers, a call log), BridgeRun
// (Start and Run of one bridge, store events and updates fed one at a time, the sends it made).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bridges/telegram.h"
#include "fakes/botapi/botapi.h"
#include "fixture.h"

namespace orim::bridges::testing {

// The sender of the messages Said builds, and also the id of the private chat, as Telegram gives a
// private chat the id of its user.
inline constexpr int64_t kOwner = 7;
// Group ids are negative in the Bot API, so this cannot clash with a user's id.
inline constexpr int64_t kForum = -1001;

// Tests fill the fields, mostly before Begin, and then read the call log to see what the bridge
// asked of the core. Requests that change something are noted as short text lines in the order
// they arrive, which lets a test compare a whole sequence at once.
class TableCore : public FakeCore {
 public:
  std::mutex mu;
  std::vector<std::string> calls;
  // An id that is missing here makes GetTask return an error, not an empty optional.
  std::map<int64_t, store::Task> tasks;  // GetTask answers from here
  std::vector<store::Task> recent;       // ListTasks at start
  // An empty list differs from none: it succeeds and means there are no sub-agents.
  std::optional<std::vector<Agent>> agents;  // none: ListAgents fails
  // Counts failed listings too, so a test can tell whether the bridge asked again.
  int listed = 0;
  // A template: each answer is a copy with the Path and Kind of the file asked about.
  std::optional<core::Ingest> ingest;  // none: Ingest fails
  std::string dir;                     // where SaveFile writes
  std::string voice;                   // VoiceReply's path
  std::string blocked;                 // VoiceReplyBlocked's reason
  bool busy = false;

  // Takes mu itself, and mu is not recursive, so a method must not call this while holding the
  // lock.
  void Note(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  static std::string Who(AgentID a) { return a ? std::to_string(*a) : "main"; }

  Result<store::Task> ChatTask(const base::Context&, AgentID a) override {
    store::Task t;
    // Sub-agent 2 has chat task 102 and the main chat is task 1. Ids of ordinary tasks in a test
    // should keep clear of these unless the chat is meant.
    t.ID = a ? 100 + *a : 1;
    t.Kind = "chat";
    t.AgentID = a;
    return t;
  }
  Result<std::vector<store::Task>> ListTasks(const base::Context&, int) override { return recent; }
  Result<std::pair<std::optional<store::Task>, std::vector<store::Question>>> GetTask(const base::Context&,
                                                                                      int64_t id) override {
    std::lock_guard lock(mu);
    auto it = tasks.find(id);
    if (it == tasks.end()) return Errorf("no task {}", id);
    return std::make_pair(std::optional<store::Task>(it->second), std::vector<store::Question>{});
  }
  Result<std::vector<Agent>> ListAgents(const base::Context&) override {
    std::lock_guard lock(mu);
    ++listed;
    if (!agents) return Errorf("agents are down");
    return *agents;
  }
  Result<void> Chat(const base::Context&, const std::string& text, AgentID a) override {
    Note("chat " + Who(a) + " " + text);
    return {};
  }
  bool ChatBusy(const base::Context&) override { return busy; }
  Result<void> SendMessage(const base::Context&, int64_t task, const std::string& text) override {
    Note(fmt::format("send {} {}", task, text));
    return {};
  }
  Result<void> Stop(const base::Context&, int64_t id) override {
    Note(fmt::format("stop {}", id));
    return {};
  }
  Result<void> ClearChat(const base::Context&, AgentID a) override {
    Note("clear " + Who(a));
    return {};
  }
  Result<void> CompactChat(const base::Context&, const std::string& focus, AgentID a) override {
    // With no focus the line keeps its trailing space: "compact main ".
    Note("compact " + Who(a) + " " + focus);
    return {};
  }
  Result<store::Task> SetChatModel(const base::Context& ctx, const std::string& model, AgentID a) override {
    Note("model " + Who(a) + " " + model);
    return ChatTask(ctx, a);
  }
  Result<std::string> SaveFile(const base::Context&, int64_t task, const std::string& name,
                               std::string_view data) override {
    // Notes the size, not the bytes; the content can be read from the file.
    Note(fmt::format("save {} {} {}", task, name, data.size()));
    const std::string path = dir + "/" + name;
    // Binary mode keeps the bytes as they came. The temporary stream closes at the end of the
    // statement, so the file is complete when its path is returned.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  Result<core::Ingest> Ingest(const base::Context&, const std::string& path, const std::string& kind) override {
    // Noted before the failure check, so a failed attempt shows in the log as well.
    Note("ingest " + kind);
    if (!ingest) return Errorf("the media service is down");
    core::Ingest in = *ingest;
    in.Path = path;
    in.Kind = kind;
    return in;
  }
  std::string VoiceReplyBlocked(const base::Context&, const std::string&) override { return blocked; }
  std::string VoiceReply(const base::Context&, const std::string& text) override {
    Note("speak " + text);
    return voice;
  }
};

// Owns one bridge and its surroundings. SetUp does not start it, so a test can first fill core_
// and host_ and then call Begin. Halt followed by another Begin acts as a restart: host_ keeps the
// saved state, and t_ is a new bridge.
class BridgeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run in parallel processes out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("orim-bridge-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    core_.dir = dir_.string();
    host_.endpoint = api_.Base();
    host_.core = &core_;
  }
  void TearDown() override {
    // The bridge has to be down before its directory is removed, as it may still be saving files
    // there.
    Halt();
    std::filesystem::remove_all(dir_);
  }
  // Starts and runs the bridge; forum: in the forum group.
  Telegram* Begin(bool forum) {
    t_ = NewTelegram(&host_, "telegram");
    t_->b.Logf = log_.Func();
    Config c;
    c.Enabled = true;
    c.Token = api_.Token();
    c.OwnerID = kOwner;
    // Setting ChatID is the one difference between the modes here; without it the bridge talks in
    // the owner's private chat.
    if (forum) c.ChatID = kForum;
    // EXPECT and not ASSERT, since ASSERT needs a function that returns void. A failed start is
    // reported, but the code below still runs.
    EXPECT_TRUE(t_->Start(ctx_, c));
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    cancel_ = cancel;
    runner_ = std::thread([this, ctx] { (void)t_->Run(ctx); });
    EXPECT_TRUE(api_.WaitCount("getUpdates", 1));  // the run's start is done by now
    api_.ClearLog();
    // Borrowed: the pointer is good until Halt.
    return t_.get();
  }
  void Halt() {
    // Makes a second call harmless, as when a test halts the bridge itself and TearDown follows,
    // or when it never began one.
    if (!t_) return;
    // Run is cancelled and joined before Stop, so Stop and the destruction do not overlap with the
    // running loop.
    cancel_.Cancel();
    if (runner_.joinable()) runner_.join();
    t_->Stop(ctx_);
    t_.reset();
  }
  void Event(const std::string& type, json::Obj body) {
    t_->OnEvent(ctx_, bus::Event(type, json::Marshal(json::Value(body)).value()));
  }
  void Task(int64_t id, std::string status, std::string title = "", std::optional<int64_t> agent = std::nullopt,
            json::Value result = {}) {
    json::Obj t{{"id", id}, {"kind", "task"}, {"title", title}, {"status", status}, {"result", result}};
    // Left out altogether for the main agent's tasks, not sent as null.
    if (agent) t.Add("agent_id", *agent);
    Event("task", json::Obj{{"task", t}});
  }
  void Message(int64_t task, std::string text, int64_t notify = 0) {
    Event("message", json::Obj{{"message", json::Obj{{"task_id", task},
                                                     {"role", "assistant"},
                                                     {"text", text},
                                                     {"notify", notify}}}});
  }
  // An owner message in the private chat, or in a forum topic.
  json::Obj Said(std::string text, std::optional<int64_t> topic = std::nullopt) {
    json::Obj chat;
    if (topic) {
      chat = json::Obj{{"id", kForum}, {"type", "supergroup"}, {"is_forum", true}};
    } else {
      chat = json::Obj{{"id", kOwner}, {"type", "private"}};
    }
    // Ids count up from 301, so messages of one test are distinct and can be told apart in
    // replies.
    json::Obj m{{"message_id", ++msg_},
                {"date", 1000},
                {"chat", chat},
                {"from", json::Obj{{"id", kOwner}, {"is_bot", false}, {"first_name", "Sara"}}},
                {"text", std::move(text)}};
    if (topic) {
      // Both fields are needed to look like a topic's message: the thread id alone may also appear
      // on a reply in a group without topics.
      m.Add("message_thread_id", *topic);
      m.Add("is_topic_message", true);
    }
    return m;
  }
  void Feed(json::Obj message) {
    // Elements of a braced list are evaluated left to right, so the update's own number and the
    // update_id inside its JSON are the same, already raised, value. The update is handled on the
    // test's thread, past the polling loop.
    t_->onUpdate(ctx_, botapi::Update{++update_, json::Value(json::Obj{{"update_id", update_}, {"message", message}})});
  }
  // "<chat> [<topic>] <text>" of every sendMessage.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& c : api_.Calls("sendMessage")) {
      // The topic appears just when one was sent: "-1001 [5] hi" in topic 5, "-1001 hi" without a
      // topic, "7 hi" in the private chat.
      std::string line = c.Param("chat_id");
      if (c.Has("message_thread_id")) line += " [" + c.Param("message_thread_id") + "]";
      out.push_back(line + " " + c.Param("text"));
    }
    return out;
  }
  std::vector<std::string> TopicNames() {
    std::vector<std::string> out;
    for (const auto& c : api_.Calls("createForumTopic")) out.push_back(c.Param("name"));
    return out;
  }
  // Reads what the bridge last saved, or an empty object if it has saved nothing and the test set
  // no state.
  json::Value Saved() { return json::ParseJSON(host_.State("telegram")).value(); }
  // Builds a sub-agent for TableCore's agents; id 3 gets the slug "a3". Without chat it has no
  // chat task yet.
  static Agent A(int64_t id, std::string name, std::optional<int64_t> chat = std::nullopt, std::string status = "active") {
    Agent a;
    a.ID = id;
    a.Name = std::move(name);
    a.Slug = "a" + std::to_string(id);
    a.Status = std::move(status);
    a.ChatTaskID = chat;
    return a;
  }

  fakes::FakeBotAPI api_;
  TableCore core_;
  RecordingHost host_;
  LogLines log_;
  base::Context ctx_;
  base::Canceller cancel_;
  std::thread runner_;
  std::unique_ptr<Telegram> t_;
  std::filesystem::path dir_;
  // Starts high, so the messages of the owner are unlikely to share an id with others in a test.
  int64_t msg_ = 300;
  int64_t update_ = 0;
};

}  // namespace orim::bridges::testing
