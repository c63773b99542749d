// Background tasks: model names, titles, the tier-based model choice, the
// tier request, task creation, the task page and the background-jobs door.
#include "core/core_fixture.h"
#include "fakes/clocks.h"
#include "runner/features.h"

namespace orim::core {
namespace {

using testing::CoreAccess;
using testing::CoreTest;
using testing::repeat;

// Each row gives the input, the name wanted and the refusal wanted. An empty err marks a row that
// must succeed, so "" and " DEFAULT " are accepted and mean no named model. Blanks are trimmed and
// the short names come back in lower case, while a full id such as "Anthropic/Claude:4" keeps its
// capitals.
TEST(Models, CleanModelTable) {
  const std::string refusal = " (use opus, sonnet, haiku or a full model id)";
  struct Case {
    std::string in, want, err;
  };
  // The length limit is 80 characters: one letter plus 79 passes, one plus 80 is refused. The
  // refusal quotes the input with its own capitals, and switches to double quotes when the text
  // holds a single quote, as in "it's".
  const Case cases[] = {
      {" Sonnet ", "sonnet", ""},
      {"", "", ""},
      {" DEFAULT ", "", ""},
      {"claude-opus-4[1m]", "claude-opus-4[1m]", ""},
      {"Anthropic/Claude:4", "Anthropic/Claude:4", ""},
      {"9b", "9b", ""},
      {"two words", "", "not a model name: 'two words'" + refusal},
      {"it's", "", "not a model name: \"it's\"" + refusal},
      {"a" + repeat("b", 79), "a" + repeat("b", 79), ""},
      {"a" + repeat("b", 80), "", "not a model name: 'a" + repeat("b", 80) + "'" + refusal},
      {"A" + repeat("b", 80), "", "not a model name: 'A" + repeat("b", 80) + "'" + refusal},
      {"KELMO-1.2-ECONOMY", "",
       "Kelmo 1.2 Economy is a deferred workflow step; use orim-agent background, not a streaming task or chat "
       "model"},
      {"-x", "", "not a model name: '-x'" + refusal},
  };
  for (const Case& c : cases) {
    auto r = CleanModel(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().What();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().What(), c.err);
      // Callers tell a bad value from other failures by the error's kind, so the kind is checked
      // as well as the wording.
      EXPECT_TRUE(Is(r.error(), kErrCoreValue));
    }
  }
}

TEST(Models, TitleAndClip) {
  EXPECT_EQ(Title("  \n "), "task");
  // The limit counts characters, not bytes. The letter here takes two bytes in UTF-8, so a cut at
  // 80 bytes would leave 40 letters instead of 80.
  EXPECT_EQ(Title(repeat("ş", 100) + "\nmore"), repeat("ş", 80));
  EXPECT_EQ(Title("  first\r\nsecond"), "first");
  // The blanks go before the cut; cutting first would leave just the two leading spaces.
  EXPECT_EQ(clipRunes("  abc  ", 2), "ab");
}

// The request is compared as text, so key order, the question and the option wordings are all
// fixed by this test. Any change to them in tierRequest has to be made here too.
TEST(Models, TierRequestExactly) {
  const std::string want =
      R"({"state":{"task":{"title":"T","prompt":"P"}},"questions":{"tier":{"type":"choice","ask":"state.task is a background task an AI agent is about to run. How demanding is the work it asks for (not its length or language) for an AI agent to do well?","options":{"routine":"A known or scheduled procedure: checks, polling, fetching or formatting records, a report from given data, classification, drafting replies by an existing workflow, posting approved content, simple edits or verification.","standard":"Ordinary multi-step work with clear instructions and little risk: a small fix in a known place, research with a summary, a document from collected sources.","complex":"Needs deep reasoning or carries high risk: code changes across a codebase, difficult debugging or root-cause investigation, unfamiliar architecture, design, releases or production changes, security, money or data-integrity analysis, or a retry of a task that already failed."}}}})";
  EXPECT_EQ(*tierRequest(" T ", " P "), want);
  // A blank title drops the key altogether; it is not sent as an empty string.
  auto no_title = *tierRequest("  ", "P");
  EXPECT_TRUE(no_title.starts_with(R"({"state":{"task":{"prompt":"P"}},)"));
  // Both inputs are one character over their limits, 300 for the title and 6000 for the prompt.
  // The quotes in the searched text matter: without them a run of 301 letters would also match.
  auto long_prompt = *tierRequest(repeat("t", 301), repeat("p", 6001));
  EXPECT_NE(long_prompt.find("\"" + repeat("t", 300) + "\""), std::string::npos);
  EXPECT_NE(long_prompt.find("\"" + repeat("p", 6000) + "\""), std::string::npos);
}

// A name in the account's catalogue is accepted even where the pattern would refuse it, as with
// the blank and "!" here. Listing does not help the deferred model, which is still refused with
// its own message.
TEST_F(CoreTest, CatalogueIdsAndTheDeferredModel) {
  models_->ids = {"weird id!", "KELMO-1.2-ECONOMY"};
  EXPECT_EQ(*CoreAccess::CleanModel(*core_, " weird id! "), "weird id!");
  auto eco = CoreAccess::CleanModel(*core_, "KELMO-1.2-ECONOMY");
  ASSERT_FALSE(eco);
  EXPECT_TRUE(eco.error().What().starts_with("Kelmo 1.2 Economy is a deferred workflow step"));
}

// Follows one choice through CreateTask: an explicit model wins, otherwise the rated difficulty
// picks between the background model and an empty name, which means the conversation's model is
// inherited. The setting is stored with blanks around it to show that they are trimmed.
TEST_F(CoreTest, TheTierChoosesBetweenTheBackgroundAndTheConversationModel) {
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"tasks.default_model", " bg-model "}}));
  models_->ids = {"bg-model"};
  // A failed creation returns "?", since an empty string is a valid outcome here and would hide
  // the failure.
  auto model_of = [&](const std::string& requested) {
    auto t = core_->Tasks().CreateTask(ctx_, "fix the build", "", false, std::nullopt, requested);
    EXPECT_TRUE(t) << t.error().What();
    return t ? t->Model : std::string("?");
  };
  struct Case {
    json::Obj answer;
    std::string want, log;
  };
  // Just "complex" leads to inheriting. An answer outside the known tiers ("hard") counts as
  // unsure, and a service that cannot answer counts as not rated; both end at the background
  // model, so task creation does not fail for want of a rating.
  const Case cases[] = {
      {json::Obj{{"status", "ok"}, {"answers", json::Obj{{"tier", json::Obj{{"act", "complex"}}}}}}, "",
       "task model: difficulty complex; inheriting the conversation model"},
      {json::Obj{{"status", "ok"}, {"answers", json::Obj{{"tier", json::Obj{{"act", "routine"}}}}}}, "bg-model",
       "task model: difficulty routine; using the background model"},
      {json::Obj{{"status", "ok"}, {"answers", json::Obj{{"tier", json::Obj{{"act", "hard"}}}}}}, "bg-model",
       "task model: difficulty unsure; using the background model"},
      {json::Obj{{"status", "unavailable"}}, "bg-model",
       "task model: difficulty not rated (unavailable); using the background model"},
  };
  for (const Case& c : cases) {
    decide_->decideAnswer = c.answer;
    EXPECT_EQ(model_of(""), c.want) << c.log;
    EXPECT_EQ(model_of("auto"), c.want) << c.log;
    EXPECT_TRUE(Logged(c.log)) << c.log;
  }
  // The request is built from the title as passed to CreateTask, which is empty here.
  EXPECT_EQ(decide_->requests.back(), *tierRequest("", "fix the build"));
  EXPECT_TRUE(decide_->tiers.empty());  // no tier service announced

  // "default" takes the background model without asking; "inherit" none.
  const size_t asked = decide_->requests.size();
  EXPECT_EQ(model_of("default"), "bg-model");
  EXPECT_EQ(model_of("Inherit"), "");
  // The short name is taken although the catalogue lists just "bg-model", and the unchanged count
  // below shows that naming a model costs no rating request.
  EXPECT_EQ(model_of(" Opus "), "opus");
  EXPECT_EQ(decide_->requests.size(), asked);

  // With the tier service announced it is asked first; "not_found" falls
  // back to the decision.
  runner::ServerFeatures f;
  f.TaskTier = true;
  // The saved features take effect on the core already running; it is not made again.
  ASSERT_TRUE(runner::SaveServerFeatures(cfg_, f));
  decide_->tierAnswer = {"complex", "ok"};
  EXPECT_EQ(model_of(""), "");
  // A usable tier answer ends the search, so the decision count stays where it was. After
  // "not_found" it rises by one, and the tier service has then been asked twice, once per
  // creation.
  EXPECT_EQ(decide_->requests.size(), asked);
  decide_->tierAnswer = {"", "not_found"};
  decide_->decideAnswer = json::Obj{{"status", "ok"}, {"answers", json::Obj{{"tier", json::Obj{{"act", "standard"}}}}}};
  EXPECT_EQ(model_of(""), "bg-model");
  EXPECT_EQ(decide_->requests.size(), asked + 1);
  EXPECT_EQ(decide_->tiers.size(), 2u);

  // A preferred model the catalogue does not list: none, logged.
  models_->ids = {"other"};
  // The rating is still "standard", so the background model is preferred, but the catalogue now
  // holds just "other". The task is created all the same, with no model named.
  EXPECT_EQ(model_of(""), "");
  EXPECT_TRUE(Logged("task model: preferred model unavailable in account catalog; inheriting conversation model"));
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"tasks.default_model", ""}}));
  EXPECT_EQ(model_of(""), "");
}

// A task for a sub-agent gets a preamble before its prompt, built from the agent's name, its slug
// and the wiki path. The path "/w/" ends in a slash, and the folder must not come out with two.
TEST_F(CoreTest, CreateTaskForASubAgent) {
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"wiki.path", "/w/"}}));
  const store::Agent sara = AddAgent("sara", "Sara");
  auto t = core_->Tasks().CreateTask(ctx_, "write it", " Kept Title ", true, sara, "");
  ASSERT_TRUE(t) << t.error().What();
  // A title given by the caller is stored as it is, blanks included.
  EXPECT_EQ(t->Title, " Kept Title ");
  EXPECT_EQ(t->AgentID, sara.ID);
  EXPECT_EQ(t->Batch, 1);
  EXPECT_EQ(t->Kind, "task");
  EXPECT_EQ(t->Prompt,
            "[Background task of the Sara sub-agent. Its knowledge folder is `/w/Agent/Agents/sara/` (read index.md "
            "first; keep notes there, not in the shared knowledge). A rule you add must set \"agent\": \"sara\". "
            "Your result goes back to Sara.]\n\nwrite it");
  // Creating the task must also leave a wake for the runner.
  EXPECT_TRUE(runner::RunnerAccess::takeWake(*runner_));

  // The agent's status is checked at creation: one in draft cannot start tasks, and the refusal
  // names both the agent and its status.
  const store::Agent draft = AddAgent("d", "Drafty", "draft");
  auto refused = core_->Tasks().CreateTask(ctx_, "x", "", false, draft, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "Drafty is draft: it cannot start tasks");
  auto bad = core_->Tasks().CreateTask(ctx_, "x", "", false, std::nullopt, "no such model!");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kErrCoreValue));
}

// The store on a clock of its own, which the test moves by hand.
class TaskPageTest : public CoreTest {
 public:
  // The clock has to be handed over in the constructor, because GoogleTest runs SetUp after it.
  TaskPageTest() { store_clocks_ = &clock_; }
  fakes::ManualClocks clock_{1000};
};

TEST_F(TaskPageTest, TheTaskPageKeepsItsStepsWindow) {
  // AddTask stores the first message itself, so the loop starts at 2 and the whole task ends with
  // 100 messages.
  const int64_t id = AddTask("task", "p");
  // Message i at 100 i; 40 steps after each of the last 50 messages.
  for (int i = 2; i <= 100; ++i) {
    clock_.SetUnix(100.0 * i);
    Post(id, "assistant", "m" + std::to_string(i));
  }
  for (int i = 51; i <= 100; ++i) {
    for (int j = 1; j <= 40; ++j) {
      clock_.SetUnix(100.0 * i + j);
      ASSERT_TRUE(st_->AddStep(ctx_, id, "start", json::Obj{}));
    }
  }
  clock_.SetUnix(20000);
  // This result is the newest step and brings the total to 50 * 40 + 1 = 2001. Its payload
  // supplies the cost and turns read from the page below.
  ASSERT_TRUE(st_->AddStep(ctx_, id, "result/success",
                           json::Obj{{"total_cost_usd", 0.1234567}, {"num_turns", 3}, {"duration_ms", 1500}}));
  auto page = core_->Tasks().GetTaskPage(ctx_, id, 50, 0);
  // Two layers are checked: the outer one is empty on an error, the inner one when there is no
  // such task. Both must hold before the double dereference.
  ASSERT_TRUE(page && *page) << (page ? "" : page.error().What());
  const TaskDetail& d = **page;
  EXPECT_LE(d.Steps.size(), 1500u);
  EXPECT_TRUE(d.Earlier);
  ASSERT_FALSE(d.Messages.empty());
  // A message older than the first step on the page is left out, as its own steps would be missing
  // or cut.
  for (const auto& m : d.Messages) EXPECT_GE(m.TS, d.Steps.front().TS);
  // The newest 1500 steps are the result and 1499 others: 37 full groups of 40 make 1480, and 19
  // more belong to message 63. The first step kept is at 6322, after message 63 at 6300, so that
  // message goes and 64 to 100 stay.
  EXPECT_EQ(d.Messages.size(), 37u);  // messages 64 to 100
  json::Obj j = d.ToJSON();
  EXPECT_EQ(*json::Marshal(j.Val("cost_usd")), "0.123457");
  EXPECT_EQ(*json::Marshal(j.Val("turns")), "3");
  EXPECT_EQ(j.Val("earlier").Bool(), true);
  EXPECT_EQ(j.Val("effective_model").Str(), "");

  // Limit 0: the whole task.
  auto whole = core_->Tasks().GetTaskPage(ctx_, id, 0, 0);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->Steps.size(), 2001u);
  EXPECT_EQ((*whole)->Messages.size(), 100u);
  EXPECT_FALSE((*whole)->ToJSON().Has("earlier"));
  auto missing = core_->Tasks().GetTask(ctx_, 424242);
  // An unknown id is a successful lookup with nothing in it, not an error.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// Safe mode and the kill switch stop new submissions before they reach the client, as the empty
// call list shows, while reading a job still works in safe mode.
TEST_F(CoreTest, BackgroundSubmissionsAreRefusedInSafeModeAndWhileKilled) {
  cfg_.SafeMode = true;
  auto c = MakeCore(runner_.get());
  economy::Operation submit;
  submit.operation = "submit";
  economy::Result r = c->Tasks().Background(ctx_, submit);
  EXPECT_EQ(r.status, "not_allowed");
  EXPECT_EQ(r.hint, "This account or key cannot access this background job.");
  EXPECT_TRUE(economy_->calls.empty());
  economy::Operation get;
  get.operation = "get";
  EXPECT_EQ(c->Tasks().Background(ctx_, get).status, "ok");
  EXPECT_EQ(economy_->calls, std::vector<std::string>{"get"});

  cfg_.SafeMode = false;
  // The core is made again after cfg_ changes. The "killed" setting below goes through the
  // registry and acts on the core already running.
  c = MakeCore(runner_.get());
  EXPECT_EQ(c->Tasks().Background(ctx_, submit).status, "ok");
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"killed", true}}));
  EXPECT_EQ(c->Tasks().Background(ctx_, submit).status, "not_allowed");
  // Without the background-jobs client.
  c.reset();
  // The edit is applied to the dependencies while a core is being made, so it must be set before
  // MakeCore.
  edit_ = [](Deps& d) { d.Clients.Economy = nullptr; };
  c = MakeCore(runner_.get());
  EXPECT_EQ(c->Tasks().Background(ctx_, get).hint,
            "The economy service is unavailable. Preserve the request key; do not create a second job to retry an "
            "uncertain submission.");
}

TEST_F(CoreTest, SendAndStopNeedAKnownTask) {
  // Both calls run before the loop starts, and both must fail the same way, with the bare task id
  // as the error text.
  for (auto r : {core_->Tasks().SendMessage(ctx_, 77, "x"), core_->Tasks().Stop(ctx_, 77)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrNotFound));
    EXPECT_EQ(r.error().What(), "77");
  }
  const int64_t id = AddTask("task", "p");
  ASSERT_TRUE(core_->Tasks().SendMessage(ctx_, id, "more"));
  EXPECT_EQ(Msgs(id, "user").back().Text, "more");
}

}  // namespace
}  // namespace orim::core
