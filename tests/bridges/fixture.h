// Test helpers for the bridges: a Core that answers from tables, a Host that
// records what a bridge hands it, and a log that keeps its lines.
//
// Test helper tests/bridges: FakeCore (stored files by id, everything else refused), ChatCore (a FakeCore
// with main chat task 1 and no tasks), RecordingHost (saved
// states, pairing tries, Changed calls), LogLines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bridges/base.h"
#include "bridges/core.h"

namespace orim::bridges::testing {

// Collects log lines from the bridge's threads; mu guards lines. Func's closure holds a plain
// pointer to this object, so it has to outlive the bridge that logs through it.
struct LogLines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  base::LogFunc Func() {
    return [this](std::string_view l) {
      {
        std::lock_guard lock(mu);
        // Copies the text, because the view need not stay valid after the log call.
        lines.emplace_back(l);
      }
      // Notifies after the lock is released, so a woken waiter can take the mutex at once.
      cv.notify_all();
    };
  }
  // Waits until the line was logged (30 s at most); false on time-out.
  bool Wait(std::string_view line) {
    std::unique_lock lock(mu);
    // The predicate is tested before the first wait, so a line logged earlier counts too. The
    // whole line must be equal; a part of it does not match.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }
  // Returns a copy, so the caller can walk it while the bridge goes on logging.
  std::vector<std::string> All() {
    std::lock_guard lock(mu);
    return lines;
  }
  // Looks once and does not wait. For a line that another thread is still to log, use Wait.
  bool Has(std::string_view line) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l == line) return true;
    }
    return false;
  }
};

// Base for the test cores: what a test does not override mostly returns an error, so a call it did
// not expect shows up as a failure rather than as a made-up success.
class FakeCore : public Core {
 public:
  // Not guarded by a lock, so it has to be filled before the bridge's thread runs.
  std::map<std::string, std::pair<store::File, std::string>> files;  // id -> (record, path)

  static Error No() { return Errorf("not in this fake"); }
  Result<void> Answer(const base::Context&, int64_t, const std::string&) override { return No(); }
  Result<void> Chat(const base::Context&, const std::string&, AgentID) override { return No(); }
  // Idle by default, so work that waits for the main chat to fall idle goes straight on.
  bool ChatBusy(const base::Context&) override { return false; }
  Result<store::Task> ChatTask(const base::Context&, AgentID) override { return No(); }
  Result<void> ClearChat(const base::Context&, AgentID) override { return No(); }
  Result<void> CompactChat(const base::Context&, const std::string&, AgentID) override { return No(); }
  std::pair<std::optional<store::File>, std::string> File(const base::Context&, const std::string& id) override {
    auto it = files.find(id);
    // An unknown id gives no record and an empty path; this method has no error to return.
    if (it == files.end()) return {std::nullopt, ""};
    return {it->second.first, it->second.second};
  }
  Result<std::pair<std::optional<store::Task>, std::vector<store::Question>>> GetTask(const base::Context&,
                                                                                      int64_t) override {
    return No();
  }
  Result<void> GroupChat(const base::Context&, const std::string&) override { return No(); }
  Result<void> InboxAct(const base::Context&, int64_t, const std::string&, const std::optional<std::string>&,
                        const std::string&) override {
    return No();
  }
  Result<std::optional<InboxEntry>> InboxGet(const base::Context&, int64_t) override { return No(); }
  Result<std::vector<InboxEntry>> InboxList(const base::Context&) override { return No(); }
  Result<core::Ingest> Ingest(const base::Context&, const std::string&, const std::string&) override { return No(); }
  Result<std::vector<Agent>> ListAgents(const base::Context&) override { return No(); }
  Result<std::vector<store::Task>> ListTasks(const base::Context&, int) override { return No(); }
  work::Zone_t Location(const base::Context&) override { return nullptr; }
  Result<std::vector<store::Question>> OpenQuestions(const base::Context&) override { return No(); }
  Result<std::string> SaveFile(const base::Context&, int64_t, const std::string&, std::string_view) override {
    return No();
  }
  Result<void> SendMessage(const base::Context&, int64_t, const std::string&) override { return No(); }
  Result<store::Task> SetChatModel(const base::Context&, const std::string&, AgentID) override { return No(); }
  Result<void> Stop(const base::Context&, int64_t) override { return No(); }
  // Matches VoiceReplyBlocked below: no path here, and a reason for it there.
  std::string VoiceReply(const base::Context&, const std::string&) override { return {}; }
  std::string VoiceReplyBlocked(const base::Context&, const std::string&) override { return "not in this fake"; }
};

// A fake core whose main chat is task 1 and whose task list is empty.
class ChatCore : public FakeCore {
 public:
  // Ignores the agent, so a sub-agent's chat is task 1 as well. Tests that must tell the chats
  // apart need TableCore.
  Result<store::Task> ChatTask(const base::Context&, AgentID) override {
    store::Task t;
    t.ID = 1;
    t.Kind = "chat";
    return t;
  }
  Result<std::vector<store::Task>> ListTasks(const base::Context&, int) override { return std::vector<store::Task>{}; }
};

// Keeps the bridge's state in memory as JSON text: what SaveState stores is what State returns
// next, so a second bridge started on the same host picks up where the first stopped. The bridge
// name is ignored, so two bridges on one host would overwrite each other's state.
class RecordingHost : public Host, public ChangeHost {
 public:
  // Borrowed, and null until the fixture sets it; set it before the bridge starts.
  bridges::Core* core = nullptr;
  std::string endpoint;
  // An empty object is what a bridge finds on its first start. A test can put other JSON here
  // before Start to begin with known groups.
  std::string state = "{}";
  // Guards saved, state and changed, which the bridge may touch from its own thread.
  std::mutex mu;
  std::vector<std::string> saved;  // the texts handed to SaveState
  int changed = 0;

  bool Claim(const base::Context&, const std::string&, const Candidate&, double) override { return false; }
  void SaveState(const std::string&, const json::Value& value) override {
    std::lock_guard lock(mu);
    // A value that cannot be written as JSON is kept as "?". That is no JSON itself, so a later
    // parse of the state fails visibly.
    saved.push_back(json::Marshal(value).value_or("?"));
    state = saved.back();
  }
  std::string State(const std::string&) override {
    std::lock_guard lock(mu);
    return state;
  }
  // Refuses like Claim above, so no one becomes the owner through pairing; the tests set OwnerID
  // in the config instead.
  bool TryPair(const base::Context&, const std::string&, const std::string&, int64_t) override { return false; }
  bridges::Core* BridgeCore() override { return core; }
  std::string Endpoint(const std::string&) override { return endpoint; }
  HTTPFactory http;  // empty: the bridge's default client
  HTTPFactory ClientFactory() override { return http; }
  void Changed(const std::string&) override {
    std::lock_guard lock(mu);
    ++changed;
  }
  // Compared before and after a step, this shows that the step saved the state, whatever was saved
  // earlier.
  size_t Saves() {
    std::lock_guard lock(mu);
    return saved.size();
  }
};

}  // namespace orim::bridges::testing
