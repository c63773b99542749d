// Background tasks: creation with the sub-agent header, the title and the
// model choice (an explicit model, the account's background model, or the
// conversation's model for demanding work), the task views, and the front
// door to the deferred background-jobs service.

#include "base/py.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "core/tasks.h"

#include "core/core.h"
#include "runner/features.h"
#include "text/clean.h"

namespace orim::core {

namespace {

// CleanModel and CheckModel compare this with a name already put in lower case, so the constant
// must itself stay in lower case or nothing would match it.
constexpr std::string_view kEconomyModel = "kelmo-1.2-economy";

bool lowerA(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }

// A lower-case letter, then up to 79 of [a-z0-9._-[]].
bool patternA(std::string_view s) {
  // The empty test has to come before s[0] is read. The limit of 80 counts bytes, and a byte
  // outside ASCII fails the ranges, so names with accented letters are refused.
  if (s.empty() || s.size() > 80 || !lowerA(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!(lowerA(c) || digit(c) || c == '.' || c == '-' || c == '_' || c == '[' || c == ']')) return false;
  }
  return true;
}

// A letter or digit, then up to 79 of [A-Za-z0-9._:/-[]].
bool patternB(std::string_view s) {
  if (s.empty() || s.size() > 80 || !(lowerA(s[0]) || upper(s[0]) || digit(s[0]))) return false;
  for (char c : s.substr(1)) {
    if (!(lowerA(c) || upper(c) || digit(c) || c == '.' || c == '_' || c == ':' || c == '/' || c == '-' ||
          c == '[' || c == ']')) {
      return false;
    }
  }
  return true;
}

std::string textOf(const json::Value* v) { return v != nullptr && v->IsString() ? std::string(v->Str()) : ""; }

}  // namespace

// Turns a typed model name into the form a task stores; an empty result means that no model is
// fixed. The short form is tried first and comes back in lower case, so " Opus " gives "opus". A
// name that only patternB accepts keeps its case: "Vendor/Model:1" fails patternA on the slash and
// is returned as typed.
Result<std::string> CleanModel(std::string_view name) {
  const std::string trimmed(base::TrimUnicodeSpace(name));
  const std::string lower = base::ToLowerASCII(trimmed);
  if (lower == kEconomyModel) {
    return MakeValueError(
        "Kelmo 1.2 Economy is a deferred workflow step; use orim-agent background, not a streaming task or chat "
        "model");
  }
  if (lower.empty() || lower == "default") return std::string();
  if (patternA(lower)) return lower;
  if (patternB(trimmed)) return trimmed;
  return MakeValueError(fmt::format("not a model name: {} (use {} or a full model id)", base::PyReprRawDouble(name),
                                    "opus, sonnet, haiku"));
}

Result<std::string> TaskService::CheckModel(std::string_view name) {
  const std::string trimmed(base::TrimUnicodeSpace(name));
  // An id from the account's list is returned with its own case, where CleanModel would turn a
  // listed "Foo-1" into "foo-1". The economy model is kept out of this shortcut so that CleanModel
  // refuses it even when the list holds it.
  if (!trimmed.empty() && base::ToLowerASCII(trimmed) != kEconomyModel && models_ && models_->Has(trimmed)) {
    return trimmed;
  }
  return CleanModel(name);
}

std::string Title(std::string_view prompt) {
  std::string_view p = base::TrimUnicodeSpace(prompt);
  if (p.empty()) return "task";
  // The trimmed text can't begin with a line break, so the first line is never empty here. Without
  // a break find_first_of gives npos and substr keeps the whole text.
  p = p.substr(0, p.find_first_of("\r\n"));
  return std::string(text::runePrefix(p, 80));
}

// Trims before it cuts, so leading blanks don't use up the limit.
std::string clipRunes(std::string_view text, size_t n) { return std::string(text::runePrefix(base::TrimUnicodeSpace(text), n)); }

// Builds the general question that taskTier sends when the dedicated tier call is not used. The
// three option keys must stay the words ratedTier accepts, the question key "tier" is where
// taskTier looks for the answer, and the wording "state.task" refers to the object placed under
// "state" below. A blank title is left out.
Result<std::string> tierRequest(const std::string& title, const std::string& prompt) {
  json::Obj task;
  const std::string t = clipRunes(title, 300);
  if (!t.empty()) task.Set("title", t);
  task.Set("prompt", clipRunes(prompt, 6000));
  json::Obj options{
      {"routine",
       "A known or scheduled procedure: checks, polling, fetching or formatting records, a report from given data, "
       "classification, drafting replies by an existing workflow, posting approved content, simple edits or "
       "verification."},
      {"standard",
       "Ordinary multi-step work with clear instructions and little risk: a small fix in a known place, research "
       "with a summary, a document from collected sources."},
      {"complex",
       "Needs deep reasoning or carries high risk: code changes across a codebase, difficult debugging or "
       "root-cause investigation, unfamiliar architecture, design, releases or production changes, security, "
       "money or data-integrity analysis, or a retry of a task that already failed."},
  };
  json::Obj tier{{"type", "choice"},
                 {"ask",
                  "state.task is a background task an AI agent is about to run. How demanding is the work it asks "
                  "for (not its length or language) for an AI agent to do well?"},
                 {"options", std::move(options)}};
  json::Obj req{{"state", json::Obj{{"task", std::move(task)}}}, {"questions", json::Obj{{"tier", std::move(tier)}}}};
  return json::Marshal(req);
}

// Reduces the answer of either route in taskTier to one of the three tiers or an empty string. A
// status other than "ok" decides before the tier is looked at. taskModel acts only on "complex",
// so an empty result leads to the background model just as "routine" and "standard" do.
std::string TaskService::ratedTier(const std::string& tier, const std::string& status) const {
  if (status != "ok") {
    env_.logf("task model: difficulty not rated ({}); using the background model", status);
    return "";
  }
  if (tier != "routine" && tier != "standard" && tier != "complex") {
    env_.logf("task model: difficulty unsure; using the background model");
    return "";
  }
  if (tier == "complex") {
    env_.logf("task model: difficulty complex; inheriting the conversation model");
    return "complex";
  }
  env_.logf("task model: difficulty {}; using the background model", tier);
  return tier;
}

// Rates how demanding a task is. Without a decision client or with a blank prompt it returns empty
// and sends no request.
std::string TaskService::taskTier(const base::Context& ctx, const std::string& title, const std::string& prompt) {
  if (!decide_ || base::TrimUnicodeSpace(prompt).empty()) return "";
  if (runner::LoadServerFeatures(&env_.Cfg()).TaskTier) {
    decide::TierAnswer a = decide_->Tier(ctx, clipRunes(title, 300), clipRunes(prompt, 6000));
    // Only "not_found" falls through to the general question below. Any other status, a failure
    // included, is final, so a failed call is not followed by a second one.
    if (a.Status != "not_found") return ratedTier(a.Tier, a.Status);
  }
  auto req = tierRequest(title, prompt);
  if (!req) return "";
  json::Obj ans = decide_->Decide(ctx, *req);
  const std::string status = textOf(ans.Get("status"));
  std::string act;
  if (const json::Value* answers = ans.Get("answers"); answers != nullptr) {
    // A missing step on the path answers, tier, act leaves act empty, which ratedTier reports as
    // unsure when the status is "ok".
    if (const json::Value* tier = answers->Get("tier"); tier != nullptr) act = textOf(tier->Get("act"));
  }
  return ratedTier(act, status);
}

// Picks the model to store with a task; empty means the conversation's model is inherited. With a
// listed preferred model "m1", a request of "default" gives "m1" at once, while an empty request
// or "auto" asks for the tier first: "routine" gives "m1" and "complex" gives an empty string. Any
// other name goes through CheckModel, and its error stops the creation.
Result<std::string> TaskService::taskModel(const base::Context& ctx, std::string_view requested, const std::string& title,
                                    const std::string& prompt) {
  const std::string req(base::TrimUnicodeSpace(requested));
  const std::string lower = base::ToLowerASCII(req);
  // "inherit" and "auto" must be caught before CheckModel, since patternA would accept both as
  // ordinary model names.
  if (lower == "inherit") return std::string();
  if (!req.empty() && lower != "auto" && lower != "default") return CheckModel(req);
  if (env_.Reg() == nullptr || !models_) return std::string();
  json::Value pref_v = TRY(env_.Reg()->Value(ctx, "tasks.default_model"));
  const std::string preferred(base::TrimUnicodeSpace(pref_v.IsString() ? pref_v.Str() : ""));
  // Leaves before the model list is fetched or a tier is asked, as neither could change the
  // outcome.
  if (preferred.empty()) return std::string();
  modelcat::List list = models_->List(ctx);
  bool found = false;
  // The comparison is exact, case included, so the setting has to hold the id just as the list
  // spells it.
  for (const modelcat::Model& m : list.Models) found = found || m.Value == preferred;
  if (!found) {
    env_.logf("task model: preferred model unavailable in account catalog; inheriting conversation model");
    return std::string();
  }
  // Stands before the rating, so an explicit "default" costs no decision call.
  if (lower == "default") return preferred;
  if (taskTier(ctx, title, prompt) == "complex") return std::string();
  return preferred;
}

Result<store::Task> TaskService::CreateTask(const base::Context& ctx, const std::string& prompt, const std::string& title,
                                     bool batch, const std::optional<store::Agent>& agent, const std::string& model) {
  store::NewTask nt;
  nt.Prompt = prompt;
  if (agent) {
    // Reads the agent again by its ID, so RequireAgent and the header work on the stored row and
    // not on the caller's copy.
    store::Agent row = TRY(AgentRow(ctx, *env_.Store(), json::Value(agent->ID)));
    TRY(RequireAgent(row, "task"));
    // The header goes into the stored prompt only. The rating and the title below use the plain
    // prompt, so the header can't become the title or sway the tier.
    nt.Prompt = TaskPrefix(ctx, env_, row) + prompt;
    nt.AgentID = row.ID;
  }
  nt.Model = TRY(taskModel(ctx, model, title, prompt));
  nt.Title = title.empty() ? Title(prompt) : title;
  nt.Kind = "task";
  nt.Batch = batch;
  store::Task t = TRY(env_.Store()->AddTask(ctx, nt));
  // Comes after AddTask so that the task is already stored when the runner is called. Without a
  // runner the task is stored all the same.
  if (env_.Runner() != nullptr) env_.Runner()->Kick();
  return t;
}

Result<std::vector<store::Task>> TaskService::ListTasks(const base::Context& ctx, const std::string& status, int64_t limit) {
  store::TaskFilter f;
  f.Status = status;
  f.Limit = limit;
  return env_.Store()->Tasks(ctx, f);
}

Result<std::vector<TaskView>> TaskService::Tasks(const base::Context& ctx, const store::TaskFilter& f) {
  auto tasks = TRY(env_.Store()->Tasks(ctx, f));
  return withStats(ctx, *env_.Store(), tasks);
}

Result<std::optional<TaskDetail>> TaskService::GetTask(const base::Context& ctx, int64_t id) {
  auto t = TRY(env_.Store()->Task(ctx, id));
  if (!t) return std::optional<TaskDetail>();
  TaskDetail d;
  // withStats returns one view for each task passed in, so a list of one has an element 0.
  d.View = TRY(withStats(ctx, *env_.Store(), {*t}))[0];
  d.EffectiveModel = TRY(runner::ModelFor(ctx, *env_.Store(), *t));
  d.Messages = TRY(env_.Store()->Messages(ctx, id));
  d.Steps = TRY(env_.Store()->Steps(ctx, id, 0));
  d.Questions = TRY(env_.Store()->Questions(ctx, id, ""));
  return std::optional<TaskDetail>(std::move(d));
}

// Reads one page of messages and the steps that belong to the same stretch of time. A limit of
// zero or less returns the whole task through GetTask, and an unknown id gives an empty optional,
// not an error.
Result<std::optional<TaskDetail>> TaskService::GetTaskPage(const base::Context& ctx, int64_t id, int64_t limit,
                                                    int64_t before) {
  if (limit <= 0) return GetTask(ctx, id);
  auto t = TRY(env_.Store()->Task(ctx, id));
  if (!t) return std::optional<TaskDetail>();
  TaskDetail d;
  d.View = TRY(withStats(ctx, *env_.Store(), {*t}))[0];
  d.EffectiveModel = TRY(runner::ModelFor(ctx, *env_.Store(), *t));
  store::MessagePage page = TRY(env_.Store()->MessagesPage(ctx, id, before, limit));
  double since = 0;
  // Set only when older messages remain. On the oldest page it stays 0, so steps from before the
  // first message are not cut off by that message's time.
  if (page.More && !page.Messages.empty()) since = page.Messages.front().TS;
  double until = 0;
  if (before > 0) {
    auto at = TRY(env_.Store()->MessagesByID(ctx, id, {before}));
    // The steps end at the time of the message the page stops before. If that id isn't found for
    // this task, until stays 0.
    if (at.size() == 1 && at[0].ID == before) until = at[0].TS;
  }
  store::StepsWindowResult win = TRY(env_.Store()->StepsWindow(ctx, id, since, until, 1500));
  d.Earlier = page.More;
  // When the step window was cut short, messages older than its oldest step are dropped, so none
  // is shown without its steps. With messages at 10, 20 and 30 and the oldest step at 18, those at
  // 20 and 30 stay and Earlier becomes true.
  if (win.More && !win.Steps.empty()) {
    const double oldest = win.Steps.front().TS;
    std::vector<store::Message> kept;
    for (const store::Message& m : page.Messages) {
      if (m.TS >= oldest) kept.push_back(m);
    }
    // If every message is older than the steps, the last one is kept, so the page still holds an
    // id to continue from.
    if (kept.empty() && !page.Messages.empty()) kept.push_back(page.Messages.back());
    page.Messages = std::move(kept);
    d.Earlier = true;
  }
  d.Messages = std::move(page.Messages);
  d.Steps = std::move(win.Steps);
  d.Questions = TRY(env_.Store()->Questions(ctx, id, ""));
  return std::optional<TaskDetail>(std::move(d));
}

// The task is looked up first, so an unknown id gives the not-found error even when there is no
// runner.
Result<void> TaskService::SendMessage(const base::Context& ctx, int64_t id, const std::string& text) {
  auto t = TRY(env_.Store()->Task(ctx, id));
  if (!t) return MakeNotFoundError(json::Value(id));
  if (env_.Runner() == nullptr) return Error(kErrGeneric, "no task runner");
  return env_.Runner()->Send(ctx, id, text, "user", json::Value());
}

Result<void> TaskService::Stop(const base::Context& ctx, int64_t id) {
  auto t = TRY(env_.Store()->Task(ctx, id));
  if (!t) return MakeNotFoundError(json::Value(id));
  if (env_.Runner() == nullptr) return Error(kErrGeneric, "no task runner");
  return env_.Runner()->Stop(ctx, id);
}

economy::Result TaskService::Background(const base::Context& ctx, const economy::Operation& op) {
  if (!economy_) return economy::Fail("unavailable");
  if (op.operation == "submit") {
    bool refused = env_.Cfg().SafeMode;
    if (!refused && env_.Reg() != nullptr) {
      auto killed = env_.Reg()->Value(ctx, "killed");
      // A switch that can't be read counts as set, so a registry failure refuses new jobs.
      // Operations other than "submit" skip this gate and still reach the service in safe mode.
      refused = !killed || json::Truthy(*killed);
    }
    if (refused) return economy::Fail("not_allowed");
  }
  return economy_->Execute(ctx, op);
}

}  // namespace orim::core
