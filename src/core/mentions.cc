// Mentions of sub-agents in owner posts, the owner's questions and the
// chat's last-seen mark, and decisions filed by agents.
#include <unicode/uchar.h>

#include <charconv>
#include <set>

#include "base/strings.h"
#include "base/utf8.h"
#include "core/core.h"
#include "handles/handles.h"

namespace orim::core {

namespace {

// Letters of any script, decimal digits and the underscore. Mentions uses it for the character
// before an "@", so an address with a non-Latin name is also seen as glued.
bool wordRune(char32_t cp) {
  if (cp == U'_') return true;
  const auto c = static_cast<UChar32>(cp);
  return (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0 || u_charType(c) == U_DECIMAL_DIGIT_NUMBER;
}

// Narrower than wordRune on purpose of use: it bounds the handle after the "@", which ends at the
// first character that isn't ASCII.
bool asciiWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool tooLong(std::string_view s, size_t n) { return base::RuneCount(s) > n; }

// The decision key of a question's payload ("" when none).
std::string payloadKey(const json::Value& payload) {
  // The payload may be an object or a string holding JSON; a string that doesn't parse counts as
  // having no key.
  json::Value p = payload;
  if (p.IsString()) {
    auto parsed = json::ParseJSON(p.Str());
    if (!parsed) return "";
    p = *parsed;
  }
  const json::Value* k = p.Get("decision_key");
  return k != nullptr && k->IsString() ? std::string(k->Str()) : "";
}

}  // namespace

// Gives each handle once, in order of first appearance. In "mail a@bob, ask @bob and @bob" the
// first is glued to a word, the second is taken and the third is a repeat, so the result is just
// "bob" if that is a valid handle.
std::vector<std::string> Mentions(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t i = 0;
  char32_t prev = 0;
  bool have_prev = false;
  while (i < text.size()) {
    if (text[i] != '@') {
      base::Decoded d = base::DecodeRune(text, i);
      // An undecodable byte counts as U+FFFD, which is not a word character, so an "@" after it
      // can still open a mention.
      prev = d.valid ? d.cp : 0xFFFD;
      have_prev = true;
      i += d.size;
      continue;
    }
    // Tested before prev is overwritten. As "@" itself is no word character, the second one in
    // "@@bob" still opens a mention.
    const bool glued = have_prev && wordRune(prev);
    prev = U'@';
    have_prev = true;
    ++i;
    if (glued) continue;
    size_t j = i;
    while (j < text.size() && asciiWord(text[j])) ++j;
    const std::string cand = handles::NormHandle(text.substr(i, j - i));
    // "manager" is accepted without asking ValidHandle. The insert runs last, so rejected
    // candidates never enter seen.
    if ((cand == "manager" || handles::ValidHandle(cand)) && seen.insert(cand).second) out.push_back(cand);
    if (j > i) {
      // Remembers the handle's last character, so in "@bob@ann" the second "@" is glued and only
      // "bob" is found.
      prev = static_cast<unsigned char>(text[j - 1]);
      i = j;
    }
  }
  return out;
}

// Sends the whole text to each agent named in it. A failure for one name is logged and the others
// still get theirs, but if the sender's own row can't be read, nothing is sent.
void ChatService::deliverMentions(const base::Context& ctx, const std::string& text,
                           const std::optional<store::Agent>& source) {
  const std::vector<std::string> names = Mentions(text);
  if (names.empty()) return;
  json::Obj event;
  std::string own;
  std::optional<int64_t> source_id;
  if (!source) {
    event = json::Obj{{"via", "main"}};
    own = "manager";
  } else {
    // Reads the sender's row again by ID, so the slug, name and handle come from the store and not
    // from the caller's copy.
    auto row = AgentRow(ctx, json::Value(source->ID));
    if (!row) {
      env_.logf("mentions: {}", row.error().What());
      return;
    }
    event = json::Obj{{"via", row->Slug}, {"via_name", row->Name}};
    own = row->Handle;
    source_id = row->ID;
  }
  for (const std::string& h : names) {
    if (h == own) continue;
    std::optional<store::Agent> target;
    // For "manager" the target stays empty, which is how Chat is told to use the main chat.
    if (h != "manager") {
      auto a = env_.Store()->AgentByHandle(ctx, h);
      if (!a) {
        env_.logf("mentions: @{}: {}", h, a.error().What());
        continue;
      }
      // Unknown, draft and archived agents are passed over without a log line. The ID test stops a
      // sender from reaching itself even if the handle comparison above missed it.
      if (!*a || (*a)->Status == "draft" || (*a)->Status == "archived" || (source_id && (*a)->ID == *source_id)) {
        continue;
      }
      target = **a;
    }
    auto r = Chat(ctx, text, "user", json::Value(event), target, true);
    if (!r) env_.logf("mentions: cannot deliver to @{}: {}", h, r.error().What());
  }
}

// The plain form of to_chars picks the shorter notation, so 100000 comes out as "1e+05"; in that
// case the fixed form "100000" is returned instead.
std::string ShortFloat(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string fixed(buf, res.ptr);
  // The shortest fixed form that reads back as the same number.
  res = std::to_chars(buf, buf + sizeof buf, d);
  std::string shortest(buf, res.ptr);
  if (shortest.find('e') == std::string::npos) return shortest;
  return fixed;
}

Result<void> ChatService::MarkChatSeen(const base::Context& ctx, std::optional<double> secs) {
  const double v = secs ? *secs : env_.Epoch();
  return env_.Store()->SetMeta(ctx, "chat.last_seen", ShortFloat(v));
}

Result<std::optional<double>> ChatService::ChatSeen(const base::Context& ctx) {
  auto v = TRY(env_.Store()->Meta(ctx, "chat.last_seen"));
  // A chat never marked as seen gives an empty value, not an error.
  if (!v) return std::optional<double>();
  return base::ParseFloat(base::TrimSpace(*v));
}

Result<std::vector<store::Question>> ChatService::OpenQuestions(const base::Context& ctx) {
  return env_.Store()->Questions(ctx, std::nullopt, "open");
}

Result<store::Question> ChatService::Answer(const base::Context& ctx, int64_t question, const std::string& text) {
  if (env_.Runner() == nullptr) return Error(kErrGeneric, "no task runner");
  return env_.Runner()->Answer(ctx, question, text);
}

// Makes a key for comparing titles, not for display: "Deploy now ?!" becomes "deploy now". A title
// made only of the trailing marks becomes empty.
std::string NormTitle(std::string_view text) {
  std::string s = JoinWords(text);
  // Lower-case every letter (titles may be in any script).
  std::string lower;
  for (size_t i = 0; i < s.size();) {
    base::Decoded d = base::DecodeRune(s, i);
    if (d.valid) {
      base::AppendRune(lower, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.cp))));
    } else {
      // Undecodable bytes are kept as they are, so titles that differ in them stay different.
      lower.append(s, i, d.size);
    }
    i += d.size;
  }
  static constexpr std::string_view kTrail[] = {"?", "؟", ".", "!", " "};
  // Repeats until a whole pass removes nothing, because the marks can come mixed and in any order,
  // with spaces between them.
  for (bool cut = true; cut && !lower.empty();) {
    cut = false;
    for (std::string_view t : kTrail) {
      if (lower.ends_with(t)) {
        lower.resize(lower.size() - t.size());
        cut = true;
      }
    }
  }
  return lower;
}

// Returns a tidied copy, or the first rule broken. Lengths are measured after trimming and in
// characters, so surrounding spaces don't count against a limit.
Result<Decision> cleanDecision(const Decision& d) {
  Decision out;
  out.Key = std::string(base::TrimUnicodeSpace(d.Key));
  if (tooLong(out.Key, 200)) return MakeValueError("decision_key: at most 200 characters");
  out.Title = JoinWords(d.Title);
  if (out.Title.empty() || tooLong(out.Title, 200)) return MakeValueError("title: 1-200 characters");
  out.Body = std::string(base::TrimUnicodeSpace(d.Body));
  if (tooLong(out.Body, 3000)) return MakeValueError("body: at most 3000 characters");
  out.Recommendation = std::string(base::TrimUnicodeSpace(d.Recommendation));
  if (tooLong(out.Recommendation, 3000)) return MakeValueError("recommendation: at most 3000 characters");
  for (const std::string& o : d.Options) {
    std::string opt = JoinWords(o);
    // Blank options are dropped before the count, so 12 entries of which 2 are blank still pass
    // the limit of 10.
    if (opt.empty()) continue;
    if (tooLong(opt, 200)) return MakeValueError("options: each at most 200 characters");
    out.Options.push_back(std::move(opt));
  }
  if (out.Options.size() > 10) return MakeValueError("options: at most 10");
  return out;
}

std::string DecisionText(const Decision& d) {
  std::string text = d.Title;
  if (!d.Body.empty()) text += "\n\n" + d.Body;
  if (!d.Recommendation.empty()) text += "\n\n💡 " + d.Recommendation;
  return text;
}

// The flag in the result is true when an open question already covers this decision; that one is
// returned unchanged and the new body, options and recommendation are not stored.
Result<std::pair<store::Question, bool>> ChatService::FileDecision(const base::Context& ctx, int64_t task_id,
                                                            const Decision& in) {
  Decision d = TRY(cleanDecision(in));
  auto task = TRY(env_.Store()->Task(ctx, task_id));
  if (!task) return MakeValueError("unknown task");
  std::optional<store::Agent> owner;
  store::AgentRef ref("main");
  if (task->AgentID && *task->AgentID != 0) {
    owner = TRY(AgentRow(ctx, json::Value(*task->AgentID)));
    ref = store::AgentRef(*task->AgentID);
  }
  // The question is filed under the chat of the agent that owns the task, or the main chat, and
  // not under task_id itself.
  store::Task chat_task = TRY(ChatTask(ctx, owner));
  const std::string want = NormTitle(d.Title);
  std::pair<store::Question, bool> out;
  // Search and insert share one Do call; a search made outside it could miss a question filed in
  // between.
  TRY(env_.Store()->Do(ctx, [&](const base::Context& tx) -> Result<void> {
    auto open = TRY(env_.Store()->OwnedQuestions(tx, ref, "open"));
    for (const store::OwnedQuestion& oq : open) {
      const std::string key = payloadKey(oq.Q.Payload);
      bool same;
      // When both sides have a key, the keys alone decide: "a" and "b" are two decisions even
      // under the same title. If either lacks one, the normalized titles are compared, and also
      // the question's full text.
      if (!d.Key.empty() && key == d.Key) {
        same = true;
      } else if (!d.Key.empty() && !key.empty()) {
        same = false;
      } else {
        same = NormTitle(runner::DecisionTitle(oq.Q)) == want || NormTitle(oq.Q.Text) == want;
      }
      if (same) {
        out = {oq.Q, true};
        return Ok();
      }
    }
    json::Obj payload{{"title", d.Title}, {"body", d.Body}, {"recommendation", d.Recommendation}};
    if (!d.Key.empty()) payload.Set("decision_key", d.Key);
    json::Value options;
    if (!d.Options.empty()) options = json::Value(d.Options);
    store::Question q =
        TRY(env_.Store()->AddQuestion(tx, chat_task.ID, "decision", DecisionText(d), options, json::Value(payload)));
    out = {q, false};
    return Ok();
  }));
  return out;
}

}  // namespace orim::core
