// The inbox and work routes over a real listener with the daemon's domain
// services: keys, filters, snooze choices and actions on entries; the work
// overview, one folder, its log, and adding and editing items.
#include "api/agent_routes.h"
#include "fakes/clocks.h"
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "store/store.h"

namespace orim::api::testing {
namespace {

class InboxRoutesTest : public DomainRoutesTest {
 public:
  int64_t Item(const std::string& kind, std::optional<int64_t> agent = std::nullopt) {
    store::NewInboxItem it;
    it.Kind = kind;
    it.Title = kind + " title";
    it.AgentID = agent;
    auto got = st_->AddInboxItem(ctx_, it);
    EXPECT_TRUE(got) << got.error().What();
    return got ? got->ID : 0;
  }
  std::vector<std::string> Titles(const std::string& target) {
    auto a = Do("GET", target);
    EXPECT_EQ(a.status, 200) << target << " " << a.body;
    std::vector<std::string> out;
    const json::Value v = JSON(a);
    if (const json::List* l = v["items"].IfList()) {
      for (const json::Value& e : *l) out.emplace_back(e["title"].Str());
    }
    return out;
  }
};

TEST_F(InboxRoutesTest, ListIsKeptUntilACommitOrAWakeUp) {
  api_->StatusKeptFor = std::chrono::hours(1);  // only a commit or a wake-up may drop it here
  auto kept = [&](const std::string& target) { return Kept(target); };
  auto snoozed = [&] {
    std::vector<std::string> out;
    const json::Value v = JSON(Do("GET", "/api/inbox"));
    for (const json::Value& e : *v["snoozed"].IfList()) out.emplace_back(e["title"].Str());
    return out;
  };
  Item("alert");
  const int64_t later = Item("followup");
  // The action checks the snooze against the wall clock, the list against the server's clocks.
  const double wake = std::max(api_clocks_.UnixSeconds(), store::Store::WallSeconds()) + 100;
  auto snooze = Do("POST", "/api/inbox/item:" + std::to_string(later) + "/act",
                   R"({"action":"snooze","until":)" + json::PyFloat(wake) + "}");
  ASSERT_EQ(snooze.status, 200) << snooze.body;
  EXPECT_FALSE(kept("/api/inbox"));
  EXPECT_EQ(Titles("/api/inbox"), std::vector<std::string>{"alert title"});
  EXPECT_TRUE(kept("/api/inbox"));
  EXPECT_FALSE(kept("/api/inbox?agent=main"));  // each query text is kept apart
  EXPECT_EQ(snoozed(), std::vector<std::string>{"followup title"});

  api_clocks_.SetUnix(wake);  // the snooze ends: no commit, yet the list changes
  EXPECT_FALSE(kept("/api/inbox"));
  EXPECT_EQ(Titles("/api/inbox"), (std::vector<std::string>{"alert title", "followup title"}));
  EXPECT_TRUE(snoozed().empty());
  EXPECT_TRUE(kept("/api/inbox"));

  Item("review");  // a commit
  EXPECT_FALSE(kept("/api/inbox"));
  EXPECT_EQ(Titles("/api/inbox").size(), 3u);
}

TEST_F(InboxRoutesTest, KeysFiltersAndPresets) {
  json::Value ann = Make("Ann");
  Item("alert");
  Item("followup", *ann["id"].Int());

  auto presets = Do("GET", "/api/inbox/snooze-presets");
  ASSERT_EQ(presets.status, 200) << presets.body;
  const json::Value p = JSON(presets);
  ASSERT_TRUE(p.IsList());
  ASSERT_EQ(p.IfList()->size(), 3u);
  const json::List& l = *p.IfList();
  EXPECT_EQ(l[0]["key"].Str(), "1h");
  EXPECT_EQ(l[1]["key"].Str(), "evening");
  EXPECT_EQ(l[2]["key"].Str(), "tomorrow");
  EXPECT_EQ(*l[0]["until"].Double(), api_clocks_.UnixSeconds() + 3600);

  for (const char* key : {"item:abc", "question:x", "bogus", "item:99999", "question:99999", "item:"}) {
    auto a = Do("GET", std::string("/api/inbox/") + key);
    EXPECT_EQ(a.status, 404) << key;
    EXPECT_EQ(a.body, R"({"detail":"not found"})") << key;
  }

  EXPECT_EQ(Titles("/api/inbox?agent=").size(), Titles("/api/inbox").size());
  const std::vector<std::string> all = Titles("/api/inbox");
  EXPECT_NE(std::find(all.begin(), all.end(), "alert title"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "followup title"), all.end());
  const std::vector<std::string> mine = Titles("/api/inbox?agent=main");
  EXPECT_NE(std::find(mine.begin(), mine.end(), "alert title"), mine.end());
  EXPECT_EQ(std::find(mine.begin(), mine.end(), "followup title"), mine.end());
  EXPECT_EQ(Titles("/api/inbox?agent=ann"), std::vector<std::string>{"followup title"});
  EXPECT_EQ(Titles("/api/inbox?agent=" + std::to_string(*ann["id"].Int())), std::vector<std::string>{"followup title"});
  EXPECT_EQ(Do("GET", "/api/inbox?agent=nobody").body, R"({"detail":"agent not found"})");
  const std::vector<std::string> keys = Keys(JSON(Do("GET", "/api/inbox")));
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), "items");
  EXPECT_EQ(keys.back(), "counts");
}

// The inbox (with the other domain services) on a clock of its own, which
// the test moves by hand while the server's clocks stand still.
class InboxClockRoutesTest : public InboxRoutesTest {
 public:
  InboxClockRoutesTest() { domain_clocks_ = &inbox_clock_; }
  fakes::ManualClocks inbox_clock_;
};

TEST_F(InboxClockRoutesTest, Actions) {
  const int64_t alert = Item("alert");
  const std::string key = "item:" + std::to_string(alert);
  const std::string act = "/api/inbox/" + key + "/act";

  struct Case {
    std::string body;
    int status;
    std::string want;
  } refusals[] = {
      {R"({"action":"answer"})", 422, R"({"detail":"alert entries take acknowledge, dismiss, snooze, not 'answer'"})"},
      {R"({"action":"snooze","until":[1]})", 422,
       R"j({"detail":[{"type":"value_error","loc":["body","until"],"msg":"Value error, Input should be a valid number or string","input":[1],"ctx":{"error":{}}}]})j"},
      {R"({"action":"snooze","until":{}})", 422, ""},
      {"{}", 422, ""},
  };
  for (const auto& c : refusals) {
    auto a = Do("POST", act, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    if (!c.want.empty()) {
      EXPECT_EQ(a.body, c.want) << c.body;
    }
  }

  // true is the number 1.0 by the time the inbox sees it (a time still
  // to come on the inbox's clock).
  inbox_clock_.SetUnix(0.5);
  auto snoozed = Do("POST", act, R"({"action":"snooze","until":true})");
  ASSERT_EQ(snoozed.status, 200) << snoozed.body;
  EXPECT_EQ(JSON(snoozed)["status"].Str(), "snoozed");
  EXPECT_EQ(*JSON(snoozed)["snooze_until"].Double(), 1.0);
  EXPECT_EQ(JSON(Do("POST", act, R"({"action":"unsnooze"})"))["status"].Str(), "open");

  inbox_clock_.SetUnix(api_clocks_.UnixSeconds());  // the server's clocks do not move again
  auto done = Do("POST", act, R"({"action":"acknowledge","text":"seen it"})");
  ASSERT_EQ(done.status, 200) << done.body;
  const json::Value entry = JSON(done);
  EXPECT_NE(entry["status"].Str(), "open");
  auto again = Do("POST", act, R"({"action":"dismiss"})");
  EXPECT_EQ(again.status, 409);
  const json::Value conflict = JSON(again);
  EXPECT_EQ(Keys(conflict), (std::vector<std::string>{"detail", "entry"}));
  EXPECT_EQ(conflict["detail"].Str(), key + " is already " + std::string(entry["status"].Str()) + " (" +
                                          std::string(entry["outcome"].Str()) + ")");
  EXPECT_EQ(conflict["entry"], entry);
  EXPECT_EQ(JSON(Do("GET", "/api/inbox/" + key)), entry);

  // An answered question is settled too.
  auto task = core_->Chats().ChatTask(ctx_, std::nullopt);
  ASSERT_TRUE(task);
  auto q = st_->AddQuestion(ctx_, task->ID, "question", "why?", json::Value(), json::Value());
  ASSERT_TRUE(q);
  ASSERT_TRUE(st_->CloseQuestion(ctx_, q->ID, "because", ""));
  auto answered = Do("POST", "/api/inbox/question:" + std::to_string(q->ID) + "/act", R"({"action":"answer","text":"x"})");
  EXPECT_EQ(answered.status, 409) << answered.body;
  EXPECT_EQ(JSON(answered)["entry"]["status"].Str(), "answered");
}

// ---- work ------------------------------------------------------------------------------------

// The work lists live in a git checkout of the workspace.
class WorkRoutesTest : public DomainRoutesTest {
 public:
  void SetUp() override {
    DomainRoutesTest::SetUp();
    const std::string ws = cfg_.HomeDir + "/workspace";
    std::filesystem::create_directories(ws);
    const std::string init = "git init -q '" + ws + "' && git -C '" + ws + "' config user.name Test && git -C '" + ws +
                             "' config user.email test@example.invalid";
    ASSERT_EQ(std::system(init.c_str()), 0);
    ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"wiki.path", ws}}));
  }
  // The first item of a folder's answer.
  static json::Value First(const CurlAnswer& a) {
    const json::Value v = JSON(a);
    const json::List* items = v["items"].IfList();
    return items && !items->empty() ? items->front() : json::Value();
  }
};

TEST_F(WorkRoutesTest, ReadAddAndEdit) {
  auto overview = Do("GET", "/api/work");
  ASSERT_EQ(overview.status, 200) << overview.body;
  EXPECT_TRUE(JSON(overview).IsList());

  auto added = Do("POST", "/api/work/items", R"({"path":"Agent","title":"Buy milk"})");
  ASSERT_EQ(added.status, 200) << added.body;
  json::Value open = JSON(added);
  EXPECT_EQ(Keys(open), (std::vector<std::string>{"path", "status", "items", "sha"}));
  ASSERT_EQ(open["items"].IfList()->size(), 1u);
  const json::Value item = open["items"].IfList()->at(0);
  EXPECT_EQ(item["title"].Str(), "Buy milk");
  EXPECT_EQ(item["state"].Str(), "planned");
  EXPECT_EQ(item["note"].Str(), "");
  EXPECT_TRUE(item["due_at"].IsNull());
  const std::string k = std::string(item["key"].Str());

  auto read = Do("GET", "/api/work?path=%20Agent/%20");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(JSON(read)["path"].Str(), "Agent");
  EXPECT_EQ(JSON(read)["items"], open["items"]);

  const std::string base = R"({"path":"Agent","key":")" + k + R"(")";
  auto due = Do("PATCH", "/api/work/items", base + R"(,"due_at":1700086400})");
  ASSERT_EQ(due.status, 200) << due.body;
  const json::Value dated = First(due);
  ASSERT_FALSE(dated["due_at"].IsNull()) << due.body;

  // null and absent leave a field as it is; a due date of null clears it.
  auto kept = Do("PATCH", "/api/work/items", base + R"(,"title":null,"note":null,"state":null})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(First(kept), dated);
  auto renamed = Do("PATCH", "/api/work/items", base + R"(,"title":"Buy oat milk","line":"x"})");
  EXPECT_EQ(renamed.status, 422) << renamed.body;
  renamed = Do("PATCH", "/api/work/items", base + R"(,"title":"Buy oat milk"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(First(renamed)["title"].Str(), "Buy oat milk");
  EXPECT_EQ(First(renamed)["due_at"], dated["due_at"]);
  // The key follows the title.
  const std::string now_key = R"({"path":"Agent","key":")" + std::string(First(renamed)["key"].Str()) + R"(")";
  auto cleared = Do("PATCH", "/api/work/items", now_key + R"(,"due_at":null})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_TRUE(First(cleared)["due_at"].IsNull());

  EXPECT_EQ(Do("PATCH", "/api/work/items", R"({"path":"Agent","key":"nokey"})").body,
            R"({"detail":"the item changed or is gone; reload"})");
  EXPECT_EQ(Do("PATCH", "/api/work/items", R"({"path":"Agent"})").status, 422);

  auto status = Do("PUT", "/api/work/status", R"({"path":"Agent","status":"busy week"})");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(JSON(status)["status"].Str(), "busy week");
}

TEST_F(WorkRoutesTest, Refusals) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* want;
  } cases[] = {
      {"POST", "/api/work/items", R"({"path":"../outside","title":"x"})", 422,
       R"({"detail":"path: not a folder under Agent/","errors":{"path":"not a folder under Agent/"}})"},
      {"POST", "/api/work/items", R"({"path":" / ","title":"x"})", 422,
       R"({"detail":"path: a wiki folder is required","errors":{"path":"a wiki folder is required"}})"},
      {"PUT", "/api/work/status", R"({"path":"../x","status":"s"})", 422, ""},
      {"POST", "/api/work/items", R"({"path":"Agent","title":"x","due_at":[1]})", 422,
       R"j({"detail":[{"type":"value_error","loc":["body","due_at"],"msg":"Value error, Input should be a valid number or string","input":[1],"ctx":{"error":{}}}]})j"},
      {"POST", "/api/work/items", R"({"path":"Agent"})", 422, ""},
      {"GET", "/api/work/log", "", 422,
       R"({"detail":[{"type":"missing","loc":["query","path"],"msg":"Field required","input":null}]})"},
      {"GET", "/api/work/log?path=Agent&limit=0", "", 422,
       R"({"detail":[{"type":"greater_than_equal","loc":["query","limit"],"msg":"Input should be greater than or equal to 1","input":"0","ctx":{"ge":1}}]})"},
      {"GET", "/api/work/log?path=Agent&limit=201", "", 422, ""},
      {"GET", "/api/work/log?path=Agent", "", 200, "[]"},
  };
  for (const auto& c : cases) {
    auto a = Do(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.body << " " << a.body;
    if (*c.want != 0) {
      EXPECT_EQ(a.body, c.want) << c.target << " " << c.body;
    }
  }
}

TEST_F(WorkRoutesTest, TheLogKeepsFiftyByDefault) {
  std::string log = "# Log\n\n## 2026-01-01\n";
  for (int i = 0; i < 60; ++i) log += "- 10:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + " entry\n";
  auto w = dom_->Work.file(ctx_, "Agent", "log.md");
  ASSERT_TRUE(w) << w.error().What();
  std::filesystem::create_directories(std::filesystem::path(*w).parent_path());
  std::ofstream(*w) << log;
  auto a = Do("GET", "/api/work/log?path=Agent");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value fifty = JSON(a), all = JSON(Do("GET", "/api/work/log?path=Agent&limit=200"));
  EXPECT_EQ(fifty.IsList() ? fifty.IfList()->size() : 0u, 50u) << a.body.substr(0, 300);
  EXPECT_EQ(all.IsList() ? all.IfList()->size() : 0u, 60u);
}

}  // namespace
}  // namespace orim::api::testing
