// The agent and inbox tools: sub-agents' reviews and inbox entries, and the
// main agent's coordination of its sub-agents.
#include <cctype>
#include <map>

#include "base/strings.h"
#include "base/utf8.h"
#include "core/errors.h"
#include "mcpserver/tools.h"
#include "runner/runner.h"

namespace orim::mcpserver {

namespace {

// The words of the text joined by single spaces, 1 to 200 characters.
Result<std::string> CleanTitle(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    // False only after trailing white space, where no word follows and a separator would be left
    // dangling.
    if (j > i) {
      if (!out.empty()) out += ' ';
      out += text.substr(i, j - i);
    }
    i = j;
  }
  // The length is taken after the spaces are collapsed, in characters rather than bytes: "  Fix
  // the bug " becomes "Fix the bug" and counts 11.
  size_t n = base::RuneCount(out);
  if (n < 1 || n > 200) return Fail(MakeToolError("title: 1-200 characters"));
  return out;
}

// Copies just the named keys, so a field added to the source objects does not reach the agent
// until it is listed here.
json::Obj Project(const json::Obj& o, std::initializer_list<std::string_view> keys) {
  json::Obj out;
  for (std::string_view k : keys) out.Add(std::string(k), o.Val(k));
  return out;
}

bool NonEmptyText(const json::Value& v) { return v.IsString() && !v.Str().empty(); }

// Trims first, then removes a single leading "@" and lowers ASCII letters: " @Main " becomes
// "main".
std::string NormHandle(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  if (!t.empty() && t[0] == '@') t.remove_prefix(1);
  return base::ToLowerASCII(t);
}

}  // namespace

Result<std::string> RequestReview(Call& c) {
  auto [task, agent] = TRY(c.sub());
  // The title is checked before Attach runs, so a bad title fails the call with no file attached.
  std::string title = TRY(CleanTitle(c.args.str("title")));
  Agents* agents = TRY(c.agents());
  std::vector<FileRef> files;
  if (auto paths = c.args.list("files"); !paths.empty()) {
    auto r = c.core().Attach(c.ctx, task.ID, paths);
    if (!r) {
      // Value and file errors are ones the agent can act on, so their message is passed on as a
      // tool error. Other errors keep their kind and are returned unchanged.
      if (Is(r.error(), core::kErrCoreValue) || Is(r.error(), core::kErrOS)) {
        return Fail(MakeToolError(r.error().Message()));
      }
      return Fail(r.error());
    }
    files = std::move(*r);
  }
  std::string summary(base::TrimSpace(c.args.str("summary")));
  json::Obj item = TRY(agents->RequestReview(c.ctx, agent, title, summary, files, task.ID));
  json::List names;
  // The names come from the attached references, not from the paths the agent gave.
  for (const FileRef& f : files) names.push_back(f.name);
  return DumpU(json::Obj{{"inbox_id", item.Val("id")}, {"status", item.Val("status")}, {"files", std::move(names)}});
}

// Serves two lists: past decisions with "history" set, otherwise the entries still open or
// snoozed. A sub-agent's id narrows either one to its own; the main agent passes no id.
Result<std::string> ListMyInbox(Call& c) {
  auto [task, agent] = TRY(c.caller());
  if (c.args.flag("history")) {
    std::optional<int64_t> owner;
    if (agent) owner = agent->ID;
    std::vector<store::Question> qs = TRY(c.core().DecisionHistory(c.ctx, owner, c.args.str("query")));
    json::List out;
    for (const store::Question& q : qs) {
      // The key is built in the "question:34" form that withdraw_inbox_item's error text names.
      out.push_back(json::Obj{{"key", fmt::format("question:{}", q.ID)},
                              {"kind", q.Kind},
                              {"title", runner::DecisionTitle(q)},
                              {"body", q.Text},
                              {"answer", q.Answer},
                              {"status", q.Status},
                              {"updated", q.Updated}});
    }
    return DumpU(out);
  }
  // Fetched only after the history branch, which works through core alone and so does not need the
  // agents service.
  Agents* agents = TRY(c.agents());
  std::optional<int64_t> filter;
  if (agent) filter = agent->ID;
  auto [open, snoozed] = TRY(agents->Inbox(c.ctx, filter));
  json::List out;
  auto take = [&](const std::vector<json::Obj>& entries) {
    for (const json::Obj& e : entries) {
      // Without a filter the list can hold sub-agents' entries too. For the main agent, an entry
      // that carries either an agent id or a slug belongs to someone else and is skipped.
      if (!agent && (!e.Val("agent_id").IsNull() || !e.Val("agent_slug").IsNull())) continue;
      out.push_back(Project(e, {"key", "kind", "title", "status", "snooze_until", "created"}));
    }
  };
  take(open);
  take(snoozed);
  return DumpU(out);
}

Result<std::string> WithdrawInboxItem(Call& c) {
  auto [task, agent] = TRY(c.caller());
  Agents* agents = TRY(c.agents());
  // The caller's id goes along as the owner, none for the main agent, and Withdraw decides with it
  // whether the entry may be withdrawn.
  std::optional<int64_t> owner;
  if (agent) owner = agent->ID;
  auto r = agents->Withdraw(c.ctx, c.args.str("key"), owner, c.args.str("reason"), c.args.str("replaced_by"));
  if (!r) {
    const Error& e = r.error();
    if (Is(e, kErrInboxNotFound)) {
      // The error may lack an InboxKey, in which case the text shows an empty key.
      const InboxKey* k = As<InboxKey>(e);
      return Fail(MakeToolError(fmt::format(
          "no inbox entry {}: use a key from list_my_inbox (\"item:12\", \"question:34\")", k ? k->Key : "")));
    }
    if (Is(e, kErrInboxRefused) || Is(e, kErrInboxConflict)) return Fail(MakeToolError(e.Message()));
    return Fail(e);
  }
  return DumpU(Project(*r, {"key", "kind", "title", "status", "outcome"}));
}

Result<std::string> ListAgents(Call& c) {
  // Called only for its check: a caller that is not the main agent gets the error here, before the
  // agents service is touched.
  TRY(c.main());
  Agents* agents = TRY(c.agents());
  std::vector<json::Obj> views = TRY(agents->List(c.ctx, c.args.flag("include_archived")));
  json::List out;
  for (const json::Obj& v : views) {
    out.push_back(Project(v, {"slug", "handle", "name", "status", "goal", "status_note", "running", "counts"}));
  }
  return DumpU(out);
}

Result<std::string> AgentStatus(Call& c) {
  TRY(c.main());
  store::Agent a = TRY(c.targetAgent(c.args.str("agent")));
  Agents* agents = TRY(c.agents());
  json::Obj view = TRY(agents->Get(c.ctx, a));
  std::vector<WorkItem> items = TRY(agents->OpenItems(c.ctx, a));
  json::List out;
  const bool done = c.args.flag("include_done");
  for (const WorkItem& w : items) {
    // Finished items are left out unless include_done is set.
    if (w.Done && !done) continue;
    out.push_back(json::Obj{{"title", w.Title}, {"state", w.State}, {"note", w.Note}, {"due_at", w.DueAt}});
  }
  view.Set("items", std::move(out));
  return DumpU(view);
}

// Works in two directions: a sub-agent may write only to the main agent, and the main agent's chat
// may write to one sub-agent. The bracketed prefix and the "from" field tell the receiver who is
// speaking, as the message is posted with the role "system".
Result<std::string> TellAgent(Call& c) {
  auto [task, agent] = TRY(c.caller());
  if (agent) {
    std::string target = NormHandle(c.args.str("agent"));
    // "manager" is accepted as another name for the main agent, and NormHandle lets "@Main"
    // through as well.
    if (target != "main" && target != "manager") {
      return Fail(MakeToolError(
          "sub-agents do not control each other: a sub-agent can only tell the main agent (agent=\"main\"), which "
          "routes work to the others"));
    }
    std::string text(base::TrimSpace(c.args.str("text")));
    if (text.empty()) return Fail(MakeToolError("nothing to send"));
    // For a sub-agent named Research with the slug research, the text starts "[from the Research
    // sub-agent (research)] ". No target agent is given, and an error is returned as it is.
    TRY(c.core().Chat(c.ctx, "[from the " + agent->Name + " sub-agent (" + agent->Slug + ")] " + text, "system",
                      json::Obj{{"from", agent->Slug}, {"from_name", agent->Name}}, std::nullopt, false));
    return DumpU(json::Obj{{"sent", true}, {"agent", "main"}});
  }
  // The caller is not a sub-agent here, but its task may still be a background one. Only a task of
  // kind "chat" whose agent id is unset or 0 passes.
  if (task.Kind != "chat" || (task.AgentID && *task.AgentID != 0)) {
    return Fail(MakeToolError("only the main agent's chat can use this, not a background task"));
  }
  store::Agent target = TRY(c.targetAgent(c.args.str("agent")));
  // Statuses that block delivery, with the words that complete "<name> ...". A status not listed
  // here goes on to Chat.
  static const std::map<std::string, std::string> kPhrases{
      {"draft", "is a draft waiting for the owner's approval"},
      {"paused", "is paused by the owner and takes nothing until they resume it"},
      {"archived", "is archived; the owner can bring it back"},
  };
  if (auto it = kPhrases.find(target.Status); it != kPhrases.end()) {
    return Fail(MakeToolError(target.Name + " " + it->second));
  }
  std::string text(base::TrimSpace(c.args.str("text")));
  if (text.empty()) return Fail(MakeToolError("nothing to send"));
  auto r = c.core().Chat(c.ctx, "[from the main agent] " + text, "system", json::Obj{{"from", "main"}}, target, true);
  if (!r) {
    // Chat can still refuse because of the agent's state, for instance when it changed after the
    // check above; the agent then reads that message.
    if (Is(r.error(), core::kErrAgentState)) return Fail(MakeToolError(r.error().Message()));
    return Fail(r.error());
  }
  return DumpU(json::Obj{{"sent", true}, {"agent", target.Slug}});
}

Result<std::string> DraftAgent(Call& c) {
  store::Task task = TRY(c.main());
  Agents* agents = TRY(c.agents());
  // The two lists go to Draft as raw argument values, so judging their form is left to it; a value
  // error comes back as a tool error.
  auto r = agents->Draft(c.ctx, c.args.str("name"), c.args.str("goal"), c.args.raw("responsibilities"),
                         c.args.raw("ask_first"));
  if (!r) {
    if (Is(r.error(), core::kErrCoreValue)) return Fail(MakeToolError(r.error().Message()));
    return Fail(r.error());
  }
  const auto& [agent, item] = *r;
  // The draft and its inbox item exist already: a failed notice is logged
  // and the result still answered, so that a retry does not draft it twice.
  std::string text = "I drafted a new sub-agent, **" + agent.Name + "**: " + agent.Goal +
                     "\n\nApprove, edit or reject it in the inbox.";
  if (auto n = c.core().Notify(c.ctx, task.ID, text, {}); !n) {
    c.s->logf("draft_agent {}: the owner's notice failed: {}", agent.Slug, n.error().Message());
  }
  return DumpU(json::Obj{{"agent", agent.Slug},
                         {"status", agent.Status},
                         {"inbox_id", item.Val("id")},
                         {"next", "the owner approves, edits or rejects it in the inbox"}});
}

// Groups the open entries by agent, in the order in which each agent first appears, and splits
// each group into questions and other inbox items. Snoozed entries are neither listed nor counted.
Result<std::string> InboxSummary(Call& c) {
  TRY(c.main());
  Agents* agents = TRY(c.agents());
  auto [open, snoozed] = TRY(agents->Inbox(c.ctx, std::nullopt));
  (void)snoozed;
  struct Group {
    std::string agent, name, status;
    json::List inbox, questions;
  };
  std::vector<Group> groups;
  for (const json::Obj& e : open) {
    // A missing, null or empty slug puts the entry in the group "main".
    std::string key = NonEmptyText(e.Val("agent_slug")) ? std::string(e.Val("agent_slug").Str()) : "main";
    Group* g = nullptr;
    // The group is looked up again for each entry, because emplace_back may move the vector's
    // elements and leave an older pointer dangling.
    for (Group& x : groups) {
      if (x.agent == key) g = &x;
    }
    if (g == nullptr) {
      g = &groups.emplace_back();
      g->agent = key;
      // Name and status are taken from the group's first entry alone; later entries do not change
      // them.
      g->name = NonEmptyText(e.Val("agent_name")) ? std::string(e.Val("agent_name").Str()) : "Main agent";
      g->status = NonEmptyText(e.Val("agent_status")) ? std::string(e.Val("agent_status").Str()) : "active";
    }
    if (e.Val("source").Str() == "question" && e.Val("source").IsString()) {
      // A question's title is given under "text", while other items keep "title".
      g->questions.push_back(
          json::Obj{{"id", e.Val("id")}, {"kind", e.Val("kind")}, {"text", e.Val("title")}, {"created", e.Val("created")}});
    } else {
      g->inbox.push_back(
          json::Obj{{"id", e.Val("id")}, {"kind", e.Val("kind")}, {"title", e.Val("title")}, {"created", e.Val("created")}});
    }
  }
  json::List out;
  for (Group& g : groups) {
    out.push_back(json::Obj{{"agent", g.agent},
                            {"name", g.name},
                            {"status", g.status},
                            {"inbox", std::move(g.inbox)},
                            {"questions", std::move(g.questions)}});
  }
  // The total counts entries, not groups: two open entries of the main agent and one of a
  // sub-agent give a total of 3 in 2 groups.
  return DumpU(json::Obj{{"total", static_cast<int64_t>(open.size())}, {"groups", std::move(out)}});
}

}  // namespace orim::mcpserver
