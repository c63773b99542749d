// Finding a group by id or title and posting into it through the manager.
#include "base/py.h"
#include "base/strings.h"
#include "bridges/manager.h"
#include "core/core.h"

namespace orim::bridges {

namespace {

Error groupError(std::string msg) { return Error(kErrGroup, std::move(msg)); }

std::optional<int64_t> groupIDOf(std::string_view s) {
  std::string_view digits = s.starts_with('-') ? s.substr(1) : s;
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto v = base::ParseInt(s);
  if (!v) return std::nullopt;
  return *v;
}

std::string join(const std::vector<std::string>& parts, std::string_view empty) {
  if (parts.empty()) return std::string(empty);
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

std::vector<json::Obj> GroupSends::List(const base::Context&) { return M->Groups(); }

Result<json::Obj> GroupSends::FindGroup(const base::Context& ctx, const std::string& group,
                                        const std::optional<std::string>& bridge) {
  std::vector<json::Obj> cands;
  for (auto& g : M->Groups()) {
    if (!bridge || g.Val("bridge").Str() == *bridge) cands.push_back(std::move(g));
  }
  const std::string text(base::TrimPySpace(group));
  if (auto id = groupIDOf(text)) {
    for (const auto& g : cands) {
      if (g.Val("id").Int() == *id) return g;
    }
    std::vector<std::string> names;
    if (bridge) {
      names.push_back(*bridge);
    } else {
      for (const auto& s : M->List(ctx)) {
        if (s.Val("state").Str() == "ok") names.emplace_back(s.Val("name").Str());
      }
    }
    if (names.size() == 1) {
      return json::Obj{{"bridge", names[0]}, {"id", *id}, {"title", text}, {"type", "unknown"}};
    }
    return groupError(fmt::format("unknown group id {}: name the bridge ({})", text, join(names, "none connected")));
  }
  std::string needle = base::ToLowerSimple(text);
  while (needle.starts_with('@')) needle.erase(0, 1);
  std::vector<const json::Obj*> matches;
  for (const auto& g : cands) {
    if (base::ToLowerSimple(g.Val("title").Str()) == needle) matches.push_back(&g);
  }
  if (matches.empty()) {
    for (const auto& g : cands) {
      if (base::ToLowerSimple(g.Val("title").Str()).find(needle) != std::string::npos) matches.push_back(&g);
    }
  }
  if (matches.size() == 1) return *matches[0];
  std::vector<std::string> known;
  for (const auto& g : cands) {
    known.push_back(fmt::format("{}:{} ({})", g.Val("bridge").Str(), g.Val("title").Str(), g.Val("id").Int().value_or(0)));
  }
  if (matches.size() > 1) {
    return groupError(fmt::format("{} matches several groups: {}; use the id or the bridge", base::PyRepr(text),
                                  join(known, "none yet")));
  }
  return groupError(fmt::format("no group matches {}; known: {}. Add the bot to the group (or send /start there) so "
                                "it learns the group, or pass its numeric id",
                                base::PyRepr(text), join(known, "none yet")));
}

Result<json::Obj> GroupSends::SendToGroup(const base::Context& ctx, int64_t chat_task, const std::string& group,
                                          const std::string& text, const std::vector<std::string>& files,
                                          const std::optional<std::string>& bridge) {
  if (base::TrimPySpace(text).empty() && files.empty()) return groupError("nothing to send");
  json::Obj g = TRY(FindGroup(ctx, group, bridge));
  std::vector<FileRef> refs;
  if (!files.empty()) {
    if (C == nullptr) return groupError("files cannot be sent here");
    int64_t task = chat_task;
    if (task == 0) task = TRY(C->ChatTask(ctx, std::nullopt)).ID;
    for (const auto& f : TRY(C->Attach(ctx, task, files))) refs.push_back(FileRef{f.ID, f.Name, f.Mime, f.Size});
  }
  const std::string name(g.Val("bridge").Str());
  const int64_t id = g.Val("id").Int().value_or(0);
  auto sent = M->SendTo(ctx, name, id, text, refs);
  if (!sent) {
    if (AsNotConnected(sent.error()) != nullptr) return groupError(sent.error().What());
    return Fail(sent.error());
  }
  base::Logf(Logf, "send_to_group {}:{} -> {}", name, id, *sent ? "sent" : "failed");
  if (!*sent) {
    return groupError(fmt::format("{} could not post to {} ({}); is the bot still in it and allowed to post?", name,
                                  g.Val("title").Str(), id));
  }
  json::Obj out{{"sent", true}};
  for (auto& m : g) out.Add(m.Key, std::move(m.Val));
  return out;
}

}  // namespace orim::bridges
