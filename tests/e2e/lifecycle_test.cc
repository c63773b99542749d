// Stop and restart with the real engine: SIGTERM while a turn streams
// slowly ends the server cleanly with none of the run's processes left, and
// the next server on the same folder resumes the interrupted chat once,
// with the message the engine had not taken up yet.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "daemon/options.h"
#include "e2e_fixture.h"
#include "fakes/waitfor.h"
#include "winproc/groups.h"

namespace orim::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRestarted = "Orim AI restarted while you were working";

// The newest user text of a logged model call (its blocks joined), as the
// gateway matches it.
std::string LastUserText(const json::Value& call) {
  const json::List* messages = call["body"]["messages"].IfList();
  if (messages == nullptr) return "";
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if ((*it)["role"].Str() != "user") continue;
    return *(*it)["content"].MarshalJSON();
  }
  return "";
}

// The process groups the runner recorded under the data folder.
std::vector<int> RecordedGroups(const std::string& data) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data + "/run/groups", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".tmp")) out.push_back(std::stoi(name));
  }
  return out;
}

std::string CommandLine(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  for (auto& c : s) {
    if (c == '\0') c = ' ';
  }
  return s;
}

// Polls a reading until it holds (the server and the gateway are other
// processes; their files and answers are what can be waited on).
bool Until(const std::function<bool()>& ok, std::chrono::seconds limit = std::chrono::seconds(120)) {
  return fakes::Poll(ok, limit);
}

class LifecycleE2E : public E2ETest {
 protected:
  LifecycleE2E() {
    // The first answer streams for a minute (the stop comes in the middle);
    // the answer to the restart note holds after its first word until the
    // test has looked at the resumed engine.
    std::string chunks;
    for (int i = 0; i < 120; ++i) chunks += std::string(i ? "," : "") + "\"word" + std::to_string(i) + " \"";
    release_ = "/tmp/orim-e2e-release-" + std::to_string(::getpid());
    script_ = R"([
      {"when": "slow question", "chunks": [)" + chunks + R"(], "delay": 0.5},
      {"when": ")" + std::string(kRestarted) + R"(", "text": "Recovered answer.", "hold_until": ")" + release_ + R"("}
    ])";
  }
  ~LifecycleE2E() override { fs::remove(release_); }

  // The model calls whose newest user text holds `marker`.
  size_t CallsWith(const std::string& marker) {
    size_t n = 0;
    for (const auto& c : gateway_->MessageCalls()) {
      if (LastUserText(c).find(marker) != std::string::npos) ++n;
    }
    return n;
  }
  json::Value Chat() { return API("GET", "/api/chat").JSON(); }

  std::string release_;
};

size_t Count(const json::Value& chat, const std::string& role, const std::string& part) {
  size_t n = 0;
  if (const json::List* ms = chat["messages"].IfList()) {
    for (const auto& m : *ms) {
      if (m["role"].Str() == role && m["text"].Str().find(part) != std::string::npos) ++n;
    }
  }
  return n;
}

TEST_F(LifecycleE2E, SigtermMidStreamThenTheRestartResumesTheChatOnce) {
  SignIn();
  ASSERT_EQ(API("POST", "/api/chat", R"({"text":"slow question"})").status, 200);
  ASSERT_TRUE(Until([&] { return CallsWith("slow question") >= 1; }))
      << ::testing::PrintToString(server_->Lines());
  std::string session;
  ASSERT_TRUE(Until([&] {
    session = std::string(Chat()["session_id"].Str());
    return !session.empty();
  }));
  // A second message while the first answer streams: written to the
  // engine, which has not taken it up when the stop comes.
  ASSERT_EQ(API("POST", "/api/chat", R"({"text":"second thing"})").status, 200);
  const auto groups = RecordedGroups(data_);
  ASSERT_EQ(groups.size(), 1u);
  const int pgid = groups[0];
  ASSERT_FALSE(winproc::GroupMembers(pgid).empty());
  const std::string first_instance = instance_.ID;

  // The stop, while the answer is still streaming.
  server_->Signal(SIGTERM);
  const daemon::Options defaults;
  ASSERT_TRUE(server_->EndsWithin(std::chrono::duration_cast<std::chrono::milliseconds>(defaults.ShutdownBudget())))
      << ::testing::PrintToString(server_->Lines());
  EXPECT_EQ(server_->Wait(), 0) << ::testing::PrintToString(server_->Lines());
  server_.reset();
  EXPECT_EQ(winproc::GroupMembers(pgid), std::vector<int>{});
  EXPECT_FALSE(fs::exists(daemon::InstancePath(data_)));
  EXPECT_FALSE(fs::exists(instance_.OpsSocket));
  EXPECT_EQ(CallsWith(kRestarted), 0u);

  // The restart: the folder is free at once, the instance is new.
  StartServer();
  EXPECT_NE(instance_.ID, first_instance);
  EXPECT_EQ(API("GET", "/health").JSON()["instance"].Str(), instance_.ID);

  // The chat comes back with the restart note and the engine resumes its
  // session: the resumed call carries the interrupted turn.
  ASSERT_TRUE(Until([&] { return CallsWith(kRestarted) >= 1; })) << ::testing::PrintToString(server_->Lines());
  const auto resumed = RecordedGroups(data_);
  ASSERT_EQ(resumed.size(), 1u);
  bool resume_argv = false;
  for (int pid : winproc::GroupMembers(resumed[0])) {
    const std::string cmd = CommandLine(pid);
    resume_argv = resume_argv || cmd.find(" --resume " + session) != std::string::npos;
  }
  EXPECT_TRUE(resume_argv) << CommandLine(resumed[0]);
  {
    std::ofstream f(release_);
  }
  json::Value chat;
  ASSERT_TRUE(Until([&] {
    chat = Chat();
    return Count(chat, "assistant", "Recovered answer.") == 1;
  })) << *Chat().MarshalJSON();
  EXPECT_EQ(chat["session_id"].Str(), session);
  // The first answer never finished: the stop came in the middle of it.
  EXPECT_EQ(Count(chat, "assistant", "word119"), 0u) << *chat.MarshalJSON();
  EXPECT_EQ(Count(chat, "user", "slow question"), 1u) << *chat.MarshalJSON();
  EXPECT_EQ(Count(chat, "user", "second thing"), 1u) << *chat.MarshalJSON();
  EXPECT_EQ(Count(chat, "system", kRestarted), 1u) << *chat.MarshalJSON();
  EXPECT_EQ(CallsWith(kRestarted), 1u);
  const auto calls = gateway_->MessageCalls();
  std::string last;
  for (const auto& c : calls) {
    if (LastUserText(c).find(kRestarted) != std::string::npos) last = *c["body"]["messages"].MarshalJSON();
  }
  EXPECT_NE(last.find("slow question"), std::string::npos) << last;
  // The message the engine had not taken up reaches the resumed session.
  EXPECT_NE(last.find("second thing"), std::string::npos) << last;
}

}  // namespace
}  // namespace orim::e2e
