// The group service: finding a group by id or name among the connected
// bridges' groups, and posting a text and files into it.
#include "bridges/groupsend.h"

#include <charconv>

#include "base/py.h"
#include "base/strings.h"
#include "core/chat.h"
#include "core/files.h"

namespace orim::bridges {

namespace {

// A text that is an id: one optional "-", then ASCII digits, within int64.
std::optional<int64_t> groupID(std::string_view s) {
  // A leading "+" is refused, so "-100123" is an id while "+5" and "12a" are looked up as titles.
  // Digits beyond int64 give nullopt further down and are treated as a title too.
  const std::string_view digits = s.starts_with('-') ? s.substr(1) : s;
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string lowered(std::string_view s) { return base::ToLowerSimple(s); }

}  // namespace

Error MakeGroupError(std::string msg) {
  // The text is needed twice, as the error's own message and inside the detail, so it is copied
  // before msg is moved.
  std::string text = msg;
  return Error(kErrGroup, std::move(text)).WithDetail(GroupError{std::move(msg)});
}

const GroupError* AsGroupError(const Error& err) { return orim::As<GroupError>(err); }

// An id is tried first, then a whole title, then part of a title. The first stage that applies
// decides: a text that is an id is not looked up as a title.
Result<json::Obj> FindGroup(const base::Context& ctx, GroupHub& hub, const std::string& text0,
                            const std::optional<std::string>& bridge) {
  std::vector<json::Obj> cands;
  for (json::Obj& g : hub.Groups()) {
    if (!bridge || g.Val("bridge").Str() == *bridge) cands.push_back(std::move(g));
  }
  const std::string text(base::TrimPySpace(text0));
  if (const auto id = groupID(text)) {
    // A chat id of 0 or more is a person's private chat, never a group.
    if (*id >= 0) return MakeGroupError(fmt::format("{} is not a group id: group ids are negative", text));
    for (const json::Obj& g : cands) {
      if (g.Val("id").Int() == *id) return g;
    }
    // An id that no candidate has may still be a real group the bot has not learned. It is
    // accepted when just one bridge can be meant: the one named, or the single one whose state is
    // "ok". The result then carries the id as its title and "unknown" as its type.
    std::vector<std::string> names;
    if (bridge) {
      names.push_back(*bridge);
    } else {
      for (const json::Value& st : hub.List(ctx)) {
        if (st.Val("state").Str() == "ok") names.emplace_back(st.Val("name").Str());
      }
    }
    if (names.size() == 1) {
      return json::Obj{{"bridge", names[0]}, {"id", *id}, {"title", text}, {"type", "unknown"}};
    }
    return MakeGroupError(fmt::format("unknown group id {}: name the bridge ({})", text,
                                      names.empty() ? std::string("none connected") : base::Join(names, ", ")));
  }
  std::string_view needle0 = text;
  while (needle0.starts_with('@')) needle0.remove_prefix(1);
  // Case and leading "@" signs don't matter: "@Team" and "team" look for the same title. The error
  // messages keep the text as it was given.
  const std::string needle = lowered(needle0);
  std::vector<const json::Obj*> matches;
  for (const json::Obj& g : cands) {
    if (lowered(g.Val("title").Str()) == needle) matches.push_back(&g);
  }
  // Parts of titles count only when no whole title matched, so "Ops" finds the group "Ops" even if
  // "Ops Team" exists. The pointers lead into cands, which must not change from here on.
  if (matches.empty()) {
    for (const json::Obj& g : cands) {
      if (lowered(g.Val("title").Str()).find(needle) != std::string::npos) matches.push_back(&g);
    }
  }
  if (matches.size() == 1) return *matches[0];
  std::vector<std::string> known;
  // Lists all candidates with bridge and id, not just the matches, so the caller can repeat the
  // request with an exact id.
  for (const json::Obj& g : cands) {
    known.push_back(fmt::format("{}:{} ({})", g.Val("bridge").Str(), g.Val("title").Str(),
                                g.Val("id").Int().value_or(0)));
  }
  const std::string list = known.empty() ? std::string("none yet") : base::Join(known, ", ");
  if (matches.size() > 1) {
    return MakeGroupError(
        fmt::format("{} matches several groups: {}; use the id or the bridge", base::PyRepr(text), list));
  }
  return MakeGroupError(fmt::format("no group matches {}; known: {}. Add the bot to the group (or send /start "
                                    "there) so it learns the group, or pass its numeric id",
                                    base::PyRepr(text), list));
}

std::vector<json::Obj> GroupService::List(const base::Context&) { return M->Groups(); }

// Refusals the caller can act on come back as GroupError; failures of the core or of the send
// itself are passed on as they are.
Result<json::Obj> GroupService::SendToGroup(const base::Context& ctx, int64_t chat_task, const std::string& group,
                                      const std::string& text, const std::vector<std::string>& files,
                                      const std::optional<std::string>& bridge) {
  if (base::TrimPySpace(text).empty() && files.empty()) return MakeGroupError("nothing to send");
  json::Obj g = TRY(FindGroup(ctx, *M, group, bridge));
  const std::string name(g.Val("bridge").Str());
  const int64_t id = g.Val("id").Int().value_or(0);
  std::vector<FileRef> refs;
  if (!files.empty()) {
    // Only a send with files needs the two services, so a text-only send, such as that of
    // RulesSender, works with both left null.
    if (Chats == nullptr || Files == nullptr) return Errorf("no core to attach files with");
    int64_t task = chat_task;
    // A chat_task of 0 means that none was given; the files are then attached to the main chat's
    // task.
    if (task == 0) task = TRY(Chats->ChatTask(ctx, std::nullopt)).ID;
    for (const core::FileRef& f : TRY(Files->Attach(ctx, task, files))) {
      // The core's file record is copied field by field into the bridges' own type of the same
      // name, which SendTo expects.
      refs.push_back(FileRef{f.ID, f.Name, f.Mime, f.Size});
    }
  }
  auto sent = M->SendTo(ctx, name, id, text, refs);
  if (!sent) {
    // The send can fail in two ways: an error, which becomes a GroupError if the bridge is not
    // connected, or a plain false further down, when the bridge could not post.
    if (M->NotConnected(sent.error())) return MakeGroupError(sent.error().What());
    return sent.error();
  }
  base::Logf(Logf, "send_to_group {}:{} -> {}", name, id, *sent ? "sent" : "failed");
  if (!*sent) {
    return MakeGroupError(fmt::format("{} could not post to {} ({}); is the bot still in it and allowed to post?",
                                      name, g.Val("title").Str(), id));
  }
  json::Obj out{{"sent", true}};
  // The group's fields follow "sent" in the result. They are moved out of g, so this has to stay
  // after the last message that reads its title.
  for (auto& m : g) out.Add(m.Key, std::move(m.Val));
  return out;
}

}  // namespace orim::bridges
