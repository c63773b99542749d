// The chat move: chosen messages of the main chat quoted, in order, into
// one message of a sub-agent's chat, so it starts its workstream with that
// context, and a divider in the main chat saying what went where. Nothing
// is deleted or edited.
#include <algorithm>
#include <set>

#include "agents/agents.h"
#include "api/body.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "core/core.h"
#include "runner/runner.h"
#include "store/store.h"

namespace orim::api {

namespace {

// This bounds the list as sent, before repeats are dropped: 201 copies of one id are refused,
// though they name a single message.
constexpr size_t kMaxMoved = 200;
// Counted in code points, not bytes, and for each message by itself, so a long message is cut
// without shortening its neighbours.
constexpr size_t kMaxQuoted = 4000;

// The ids are declared as kAny, so the checks on the list and its items are left to messageIDs,
// which chatMove calls right after decoding. The model is built on the first call and shared by
// later ones.
const Model& moveBody() {
  static const Model m = [] {
    Field ids;
    ids.name = "message_ids";
    ids.kind = Kind::kAny;
    ids.required = true;
    return Model{{ids, requiredText("agent")}};
  }();
  return m;
}

// An error about the list as a whole, so its place stops at "message_ids"; errors about one item
// get their index in messageIDs.
FieldError idsItem(std::string type, std::string msg, json::Value input, std::optional<json::Obj> ctx = {}) {
  FieldError e;
  e.Type = std::move(type);
  e.Loc = json::List{"body", "message_ids"};
  e.Msg = std::move(msg);
  e.Input = std::move(input);
  e.Ctx = std::move(ctx);
  return e;
}

// The first n code points of s.
std::string_view runePrefix(std::string_view s, size_t n) {
  // Steps by the size of each decoded code point, so the cut can't fall inside one: with n = 2,
  // "aéb" goes 0, 1, 3 and gives the 3 bytes of "aé". A string shorter than n comes back whole.
  // The result is a view into s.
  size_t i = 0;
  for (; i < s.size() && n > 0; --n) i += base::DecodeRune(s, i).size;
  return s.substr(0, i);
}

std::string plural(int64_t n) { return n == 1 ? "" : "s"; }

}  // namespace

// messageIDs: 1 to 200 integers, in the given order, repeats kept.
Result<std::vector<int64_t>> messageIDs(const json::Value& v) {
  const json::List* list = v.IfList();
  if (list == nullptr) return Fail(ValidationError{{idsItem("list_type", "Input should be a valid list", v)}});
  const auto n = static_cast<int64_t>(list->size());
  if (list->empty()) {
    return Fail(ValidationError{{idsItem("too_short", "List should have at least 1 item after validation, not 0", v,
                                         json::Obj{{"actual_length", 0}, {"field_type", "List"}, {"min_length", 1}})}});
  }
  if (list->size() > kMaxMoved) {
    return Fail(ValidationError{
        {idsItem("too_long", fmt::format("List should have at most {} items after validation, not {}", kMaxMoved, n), v,
                 json::Obj{{"actual_length", n}, {"field_type", "List"}, {"max_length", static_cast<int64_t>(kMaxMoved)}})}});
  }
  std::vector<int64_t> ids;
  std::vector<FieldError> bad;
  for (size_t i = 0; i < list->size(); ++i) {
    // A bad item doesn't end the loop: its error is collected, so one answer names each bad index.
    // A single bad item still refuses the whole list.
    FieldResult id = laxInt((*list)[i], std::nullopt, std::nullopt);
    if (!id) {
      FieldError e = id.error();
      // The index goes into the place, so an error in the third item points at body, message_ids,
      // 2.
      e.Loc = json::List{"body", "message_ids", static_cast<int64_t>(i)};
      e.Input = (*list)[i];
      bad.push_back(std::move(e));
      continue;
    }
    ids.push_back(*id->Int());
  }
  if (!bad.empty()) return Fail(ValidationError{std::move(bad)});
  return ids;
}

// moveQuote: one message as a quoted block under its speaker.
std::string moveQuote(std::string_view owner, const store::Message& m) {
  // Any role other than assistant and user is quoted as "event", such as the "system" dividers
  // that chatMove itself writes.
  const std::string speaker = m.Role == "assistant" ? "Orim AI" : m.Role == "user" ? std::string(owner) : "event";
  std::string body(base::TrimUnicodeSpace(m.Text));
  // Trimming came first, so outer blanks don't use up the limit. A body of exactly 4000 code
  // points stays whole; 4001 are cut to 4000 and marked. The prefix is a view into body, so it is
  // copied to a new string before body is overwritten.
  if (base::RuneCount(body) > kMaxQuoted) body = std::string(runePrefix(body, kMaxQuoted)) + "…(trimmed)";
  if (const json::List* files = m.Files.IfList(); files != nullptr && !files->empty()) {
    // One entry that isn't an object drops the whole files line. The loop below dereferences
    // IfObj() on the strength of this check.
    const bool records = std::all_of(files->begin(), files->end(), [](const json::Value& f) { return f.IsObj(); });
    if (records) {
      std::vector<std::string> names;
      for (const json::Value& f : *files) names.emplace_back(f.IfObj()->Val("name").Str());
      // Added after the cut, so the file names stay even under a trimmed text.
      body += "\n[files: " + base::Join(names, ", ") + "]";
    }
  }
  std::string out = "**" + speaker + ":**\n";
  size_t start = 0;
  // Each line gets its own "> ", or a later line would fall out of the quote: "a\nb" becomes ">
  // a\n> b". An empty body still gives one "> ", and no newline is left at the end.
  while (true) {
    const size_t nl = body.find('\n', start);
    out += "> ";
    out.append(body, start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl == std::string::npos) break;
    out += "\n";
    start = nl + 1;
  }
  return out;
}

// The request, the agent, the chats and the message ids are checked before the first write. Then
// the agent's chat is written before the divider, so the main chat doesn't announce a move that
// failed.
Result<json::Value> chatMove(Server& s, httpd::Request& r) {
  json::Obj body = TRY(moveBody().decode(r));
  const std::vector<int64_t> requested = TRY(messageIDs(body.Val("message_ids")));
  const store::Agent agent = TRY(agentRow(s, r.Ctx(), agents::Ref(std::string(body.Val("agent").Str()))));
  TRY(domainErr(core::RequireAgent(agent, "move"), 0));
  Chats* chats = TRY(s.chats());
  if (s.Store == nullptr) return Fail(errDetail(503, "the store is not open"));
  const int64_t main = TRY(chats->MainChat(r.Ctx()));

  // Repeats are dropped with the first place kept: 7, 3, 7 becomes 7, 3. The error for missing ids
  // lists them in this order.
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  for (int64_t id : requested) {
    if (seen.insert(id).second) ids.push_back(id);
  }
  // The lookup is tied to the main chat, so the id of a message in another chat counts as missing.
  std::vector<store::Message> msgs = TRY(s.Store->MessagesByID(r.Ctx(), main, ids));
  std::set<int64_t> found;
  for (const store::Message& m : msgs) found.insert(m.ID);
  std::vector<std::string> missing;
  for (int64_t id : ids) {
    if (!found.contains(id)) missing.push_back(std::to_string(id));
  }
  // One missing id refuses the whole move, before anything is written.
  if (!missing.empty()) return Fail(errDetail(422, "not messages of the main chat: " + base::Join(missing, ", ")));
  // The quotes follow ascending ids, not the order of the request: 9, 4 is quoted as 4, then 9.
  std::stable_sort(msgs.begin(), msgs.end(), [](const store::Message& a, const store::Message& b) { return a.ID < b.ID; });

  const std::string owner = runner::OwnerName(r.Ctx(), s.Registry);
  const auto count = static_cast<int64_t>(msgs.size());
  std::string text = fmt::format("[{} moved {} message{} here from the main chat, as context for your workstream]\n\n",
                                 owner, count, plural(count));
  json::List moved;
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (i > 0) text += "\n\n";
    text += moveQuote(owner, msgs[i]);
    moved.push_back(msgs[i].ID);
  }
  const json::Obj event{{"moved_from", "main"}, {"count", count}, {"message_ids", std::move(moved)}};
  TRY(domainErr(chats->AgentChat(r.Ctx(), agent, text, event), 0));

  store::NewMessage divider;
  divider.TaskID = main;
  divider.Role = "system";
  divider.Text = fmt::format("Moved {} message{} to {}", count, plural(count), agent.Name);
  divider.Event = json::Obj{{"action", "moved"}, {"agent", agent.Slug}, {"count", count}};
  auto note = s.Store->AddMessage(r.Ctx(), divider);
  if (!note) {
    // The messages already reached the agent: say so, so that nobody moves
    // them a second time to get the missing divider.
    s.logLine(fmt::format("api: POST /api/chat/move: the divider for {}: {}", agent.Slug, note.error().What()));
    return Fail(errDetail(500, fmt::format("moved {} message{} to {}, but the divider note in the main chat could "
                                           "not be added; do not move them again",
                                           count, plural(count), agent.Name)));
  }
  // The agent was read before AgentChat ran, so it is read again for the chat task id it has now;
  // without one the answer holds null.
  const store::Agent after = TRY(agentRow(s, r.Ctx(), agents::Ref(agent.ID)));
  json::Value chat_task;
  if (after.ChatTaskID) chat_task = *after.ChatTaskID;
  return json::Value(json::Obj{{"ok", true},
                               {"agent", agent.Slug},
                               {"count", count},
                               {"divider", note->ToJSON()},
                               {"chat_task_id", std::move(chat_task)}});
}

}  // namespace orim::api
