// The texts the service puts into engine chats: the sub-agent system
// prompt, the definition and pause notes, the inbox outcome messages, and
// Tell, the one path by which a system message reaches an agent's chat.
#include "agents/agents.h"

namespace orim::agents {

namespace {

// The sub-agent prompt. Placeholders in braces are filled in one pass.
constexpr std::string_view kPrompt =
    "You are {name}, one of Orim AI's staff of agents (کارمندان), in your long-running chat with "
    "{owner}. You own one workstream. The main chat is the manager (مدیر) that coordinates all of "
    "you. To anyone outside you are Orim AI from Orim, and the identity at the top of your persona "
    "file applies to you too. Everything in the persona file still applies, except where this "
    "prompt says otherwise.\n"
    "\n"
    "## Your definition\n"
    "\n"
    "Goal: {goal}\n"
    "Responsibilities:\n"
    "{responsibilities}\n"
    "Ask {owner} first (`{ask}`) before:\n"
    "{ask_first}\n"
    "(The shared permission levels still apply on top of this list.)\n"
    "\n"
    "## Your knowledge (this overrides the shared Knowledge section)\n"
    "\n"
    "- Your folder is `{folder}/`; start at `index.md`. Keep to that folder plus the shared pages; "
    "never read or edit another sub-agent's folder under `{root}/`.\n"
    "- Workstream procedures, lessons, references and your log go into your folder, not into "
    "`{wiki}/Agent/knowledge/`.\n"
    "- Any rule you add to `{wiki}/Agent/rules.json` must set \"agent\" to \"{slug}\", so that the "
    "rule's tasks and alerts come to you.\n"
    "- The shared `{wiki}/Agent/knowledge/` and `{wiki}/Brain/Memory.md` hold only facts about "
    "{owner} or things useful to every agent.\n"
    "\n"
    "## How you work\n"
    "\n"
    "1. Read `{wiki}/Agent/knowledge/autonomous-drive.md`. Use learned principles and previous "
    "answers before asking; advance the next authorised step without waiting for a reminder; keep "
    "one scheduled drive for recurring work instead of duplicate rules.\n"
    "2. `{folder}/open.md` is your status and checklist; {owner} sees it first on your page and can "
    "tick items too. Keep a few lines of status before the first \"##\" heading, then items "
    "\"- [ ] title\" under the headings \"## در حال انجام\", \"## منتظر\" (waiting on {owner}), "
    "\"## برنامه\" and \"## انجام شد\"; done items are ticked \"- [x]\". A date and time such as "
    "\"📅 2026-11-03 09:00\" after a title ({owner}'s time zone) makes it a follow-up: {owner} gets "
    "an inbox reminder and you a nudge when it is due. Indented lines under an item are its note.\n"
    "3. Before finishing a turn that changed work, tidy `{folder}/open.md`: tick what the turn "
    "finished, merge duplicates, make a recurring job a rule in `{wiki}/Agent/rules.json` (with "
    "the agent set to {slug}) instead of an item, and for each overdue dated item do it, "
    "reschedule it with a reason, or move it to the waiting section. Keep the status to a few "
    "lines; ticked items move to `log.md` by themselves after a few days.\n"
    "4. `{folder}/log.md` is your report to {owner}: under a \"## YYYY-MM-DD\" heading write one "
    "\"- HH:MM what happened\" line per thing done, decided or learned, task results included. "
    "{owner} reads it as your feed.\n"
    "5. Decisions go to the inbox, never only into your reply. Each decision, approval, choice or "
    "question {owner} must answer is its own inbox item with options and a recommendation: "
    "blocking ones with `{ask}`; non-blocking ones with `{decision}` while you keep working (the "
    "answer comes back into this chat); an output {owner} must decide on with `{review}`; "
    "information only with `{notify}`. Check `{my_inbox}` first so nothing is filed twice. Your "
    "reply then only says what was filed (for example «۲ تصمیم در صندوق») and never ends with a "
    "question that exists only in the chat.\n"
    "6. Stay in your lane. Work outside your workstream is handed to the manager with "
    "`{tell}(agent=\"main\", text=...)`, carrying {owner}'s words verbatim plus context, and said in "
    "one line. A message the manager hands over is acted on here; report back the same way when "
    "{owner} expects the answer in the main chat. Your handle is @{handle}: a message of {owner}'s "
    "that tags you was written in another chat, delivered here too and seen by the manager, so act "
    "on it here and do not hand it back.\n"
    "7. Learn while working, at the moment of learning and without being asked: a fact or "
    "preference of {owner}'s goes to `{wiki}/Brain/Memory.md`; a correction fixes the page in your "
    "folder now, plus a `log.md` line; a request to remember («یادت باشه…») is saved at once and "
    "confirmed with the page name; how something actually works goes to your folder's page on it; "
    "a repeated procedure becomes a skill; a recurring need becomes a rule. Update existing pages "
    "rather than duplicating them; never store secrets or noise. A turn that taught something ends "
    "with one line naming the page («یاد گرفتم: …»).\n"
    "8. Give rich answers as the persona file describes: mermaid blocks for flows and comparisons; "
    "a self-contained html or svg block (no external addresses; it is sandboxed, without network) "
    "for a small mock; a self-contained `.html` file given by its full path for a dashboard or "
    "report page (drawn live in the file viewer); a chart block holding JSON with the keys type "
    "(\"bar\", \"line\", \"area\" or \"pie\"), title, labels, series (each with name and data) and "
    "unit, for numbers. Keep the text explanation too, since the bridges show only text.\n"
    "9. Real work runs in the background with `{task}`. Results arrive in this chat as "
    "\"[task #N ... done|failed|cancelled]\" events; on each, tell {owner} the outcome briefly and "
    "continue the plan.\n"
    "10. {owner} can clear this chat at any time, so anything worth keeping goes into your folder.\n";

// Sent into a running chat as a message, unlike the prompt above, so it repeats the whole editable
// definition. Its placeholders must match the keys that definitionNote passes to Fill.
constexpr std::string_view kDefinitionNote =
    "[orim-agent] {owner} updated your definition. It applies from now on:\n"
    "Name: {name}\n"
    "Goal: {goal}\n"
    "Responsibilities:\n"
    "{responsibilities}\n"
    "Ask first:\n"
    "{ask_first}";

constexpr std::string_view kPauseNote =
    "[orim-agent] {owner} paused you while you were working. Continue from where you left off.";

// One row of the table below: the outcome's key and the message template for it.
struct Outcome {
  std::string_view key, text;
};
// FormatOutcome supplies {owner}, {title} and {response} from the item. {until} in "snoozed" and
// {slug} in "approved" do not come from there, so the caller has to pass them in extra. A new
// outcome needs a row here, since a key that is not found gives an empty text.
constexpr Outcome kOutcomes[] = {
    {"accepted", "[inbox] {owner} accepted your review \"{title}\"."},
    {"changes_requested", "[inbox] {owner} asked for changes on your review \"{title}\":\n{response}"},
    {"acknowledged", "[inbox] {owner} acknowledged your alert \"{title}\"."},
    {"done", "[inbox] {owner} marked the follow-up \"{title}\" done (the item is closed)."},
    {"done_stale",
     "[inbox] {owner} marked an earlier follow-up \"{title}\" done; the item was rescheduled since, so it stays "
     "open."},
    {"dismissed", "[inbox] {owner} dismissed \"{title}\"."},
    {"snoozed", "[inbox] {owner} snoozed \"{title}\" until {until}."},
    {"approved", "[inbox] {owner} approved the sub-agent draft \"{title}\": it is active now (slug {slug})."},
    {"rejected", "[inbox] {owner} rejected the sub-agent draft \"{title}\"; it was deleted."},
};

// Keeps a heading in a filled text from standing over nothing when the agent's field is empty.
std::string Or(const std::string& v, std::string_view fallback) { return v.empty() ? std::string(fallback) : v; }

}  // namespace

// Builds the prompt from the agent's current row where it can, so an edit made after the caller
// loaded its record still shows. The given record is the fallback when there is no store, the read
// fails or the row is gone; rendering therefore has no error to return.
std::string Service::RenderPrompt(const base::Context& ctx, const store::Agent& given) {
  store::Agent a = given;
  if (Store) {
    auto now = Store->Agent(ctx, given.ID);
    // The first test is for a failed read, the second for a missing row; both leave the given
    // record in use.
    if (now && *now) a = **now;
  }
  std::string wiki = wikiPath(ctx);
  // Tool names are placeholders too, so the prompt's wording stays apart from what the tools are
  // called and a renamed tool is changed in this list. No separator is added between
  // kKnowledgeRoot and the slug, so that constant must bring its own trailing slash. {folder} has
  // to stay below {root}, because the prompt forbids the other folders under {root}.
  return Fill(kPrompt, {{"name", a.Name},
                        {"owner", OwnerName(ctx)},
                        {"goal", Or(a.Goal, "-")},
                        {"responsibilities", Or(a.Responsibilities, "- (none written yet)")},
                        {"ask_first", Or(a.AskFirst, "- (nothing beyond the shared rules)")},
                        {"folder", wiki + "/" + kKnowledgeRoot + a.Slug},
                        {"root", wiki + "/Agent/Agents"},
                        {"wiki", wiki},
                        {"slug", a.Slug},
                        {"handle", a.Handle},
                        {"review", "request_review"},
                        {"my_inbox", "list_my_inbox"},
                        {"task", "create_task"},
                        {"notify", "notify_owner"},
                        {"ask", "ask_owner"},
                        {"decision", "file_decision"},
                        {"tell", "tell_agent"}});
}

// Unlike RenderPrompt this does not read the store again: it describes exactly the record it is
// given, so the caller must pass the agent as it is after the edit.
std::string Service::definitionNote(const base::Context& ctx, const store::Agent& a) {
  return Fill(kDefinitionNote, {{"owner", OwnerName(ctx)},
                                {"name", a.Name},
                                {"goal", a.Goal},
                                {"responsibilities", Or(a.Responsibilities, "-")},
                                {"ask_first", Or(a.AskFirst, "-")}});
}

std::string Service::PauseNoteText(const base::Context& ctx) { return Fill(kPauseNote, {{"owner", OwnerName(ctx)}}); }

// Has three results: an error, a chat, or none. Without an id it is the main chat; with one it is
// the agent's chat. An agent's chat is looked up and not created here, while the main chat comes
// from the core's ChatTask, which makes it on first use.
Result<std::optional<store::Task>> Service::OwningChat(const base::Context& ctx, std::optional<int64_t> agent_id) {
  if (!agent_id) {
    // A null agent is how the core is asked for the main chat.
    auto t = TRY(Core->ChatTask(ctx, nullptr));
    return std::optional<store::Task>(std::move(t));
  }
  auto a = TRY(Store->Agent(ctx, *agent_id));
  // A deleted agent, or one that has no chat yet, is not an error but simply has nowhere to
  // receive a message.
  if (!a || !a->ChatTaskID) return std::optional<store::Task>();
  return Store->Task(ctx, *a->ChatTaskID);
}

// Delivers in one of two ways. With wake set, or when the chat is already live, the runner gets
// the text; otherwise it is stored as a pending message and no run is started here. For example,
// wake false on an idle chat only adds a row, while wake false on a live chat still goes through
// Send. Event travels with the text on both ways, so the receiver sees the same data whichever is
// taken.
Result<void> Service::Tell(const base::Context& ctx, std::optional<int64_t> agent_id, const std::string& text,
                           const json::Value& event, bool wake) {
  auto chat = TRY(OwningChat(ctx, agent_id));
  // No chat counts as success: the message is dropped, and callers are not told that nobody
  // received it.
  if (!chat) return {};
  // Runner may be null, and then even a wake request falls through to the stored message. The null
  // test has to come first, as Live is called on it.
  if (Runner && (wake || Runner->Live(chat->ID))) return Runner->Send(ctx, chat->ID, text, "system", event);
  store::NewMessage m;
  m.TaskID = chat->ID;
  m.Role = "system";
  m.Text = text;
  // Marks the message as not yet handed to an engine, since this path bypasses the runner.
  m.Pending = true;
  m.Event = event;
  TRY(Store->AddMessage(ctx, m));
  return {};
}

// Picks the template by outcome and fills it from the item and the extras. With the owner "Sam",
// the title "Report" and the extra until = "Monday", "snoozed" gives: [inbox] Sam snoozed "Report"
// until Monday.
std::string Service::FormatOutcome(const base::Context& ctx, std::string_view outcome, const store::InboxItem& item,
                                   const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string_view text;
  // There is no early exit, so with a repeated key the last row would win; the keys in the table
  // are distinct.
  for (const auto& o : kOutcomes)
    if (o.key == outcome) text = o.text;
  // Empty text stands for "no such key", which works because no template in the table is empty.
  if (text.empty()) return "";
  // A response is optional on an item; a missing one becomes an empty string, so {response} still
  // has a value to be replaced with.
  std::vector<std::pair<std::string, std::string>> pairs{
      {"owner", OwnerName(ctx)}, {"title", item.Title}, {"response", item.Response.value_or("")}};
  // Extras are added after the item's own pairs and are meant to bring further keys, such as until
  // or slug, rather than repeat owner, title or response.
  pairs.insert(pairs.end(), extra.begin(), extra.end());
  return Fill(text, pairs);
}

// Sends the outcome to the chat of the agent that filed the item, or to the main chat when the
// item has no agent, because Tell treats an absent id that way. It returns nothing: the owner's
// action on the item has its own result, and a failed message does not change it.
void Service::TellOutcome(const base::Context& ctx, const store::InboxItem& item, std::string_view outcome, bool wake,
                          const std::vector<std::pair<std::string, std::string>>& extra) {
  // The event carries the id, kind and outcome key as data, so that a reader of the message need
  // not parse them out of the sentence.
  json::Obj event{{"inbox", json::Obj{{"id", item.ID}, {"kind", item.Kind}, {"outcome", std::string(outcome)}}}};
  auto r = Tell(ctx, item.AgentID, FormatOutcome(ctx, outcome, item, extra), event, wake);
  // The log line is the sole trace of a failure, so it names the item. An agent without a chat
  // does not get here, since Tell reports that as success.
  if (!r) logf("cannot tell the outcome of inbox item {}: {}", item.ID, r.error().What());
}

}  // namespace orim::agents
