// The decide tool with its two presets, and the decision endpoint.
#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"
#include "decide/decide.h"
#include "httpd/request.h"
#include "mcpserver/tools.h"

namespace orim::mcpserver {

namespace {

// These limits apply only to the two presets. Queries are counted in characters, while the page
// limit counts bytes of JSON: 0xC000 is 49152, and quotes, escapes and the question all use it up.
constexpr size_t kMaxItems = 16;
constexpr size_t kMaxQuery = 1000;
constexpr size_t kMaxPageJSON = 0xC000;

// Bad input is reported as an ordinary decision answer, so the agent reads the detail in the same
// shape as any other result and not as a tool error.
json::Obj Invalid(std::string_view detail) { return decide::Fail("invalid", detail); }

// Turns the list into one yes/no question per item, sends them all in a single request, then joins
// the answers back by index and sorts. The key "item_k" is the only link between a question and
// its answer, so both places that format it must agree.
json::Obj Rank(Call& c, const std::string& query, const json::Value& items) {
  const json::List* list = items.IfList();
  if (list == nullptr || list->empty()) {
    return Invalid("items: required for mode rank, a list of {title, url, snippet}");
  }
  if (list->size() > kMaxItems) {
    return Invalid(fmt::format("items: at most {}, got {}; send the top {} (or several calls)", kMaxItems,
                               list->size(), kMaxItems));
  }
  std::vector<json::Obj> built;
  json::Obj questions;
  for (size_t k = 0; k < list->size(); ++k) {
    static const json::Obj kEmpty;
    // An entry that is not an object is read as an empty one, and so fails the check below with
    // its own index in the message.
    const json::Obj& in = (*list)[k].IsObj() ? *(*list)[k].IfObj() : kEmpty;
    json::Obj item{{"i", static_cast<int64_t>(k)}};
    bool any = false;
    // Limits are in characters, as Clip counts them. Fields that are missing, blank or not strings
    // are left out of the request.
    for (auto [key, limit] : {std::pair<std::string_view, size_t>{"title", 300}, {"url", 2048}, {"snippet", 600}}) {
      const json::Value& v = in.Val(key);
      if (v.IsString() && !base::TrimSpace(v.Str()).empty()) {
        item.Add(std::string(key), Clip(v.Str(), limit));
        any = true;
      }
    }
    // One unusable entry refuses the whole call, before anything is sent.
    if (!any) return Invalid(fmt::format("items.{}: needs a title, url or snippet", k));
    questions.Add(fmt::format("item_{}", k),
                  json::Obj{{"type", "yes_no"},
                            {"ask", fmt::format("Is the item with i={} in items relevant to the query?", k)},
                            {"true_when", "Its title, url or snippet shows it is about the query and likely helps answer it."},
                            {"false_when", "It is about something else, an ad, or only mentions words of the query."}});
    built.push_back(std::move(item));
  }
  json::List builtList(built.begin(), built.end());
  json::Obj req{{"state", json::Obj{{"query", query}, {"items", std::move(builtList)}}},
                {"instructions", "Each question is about one search result in state.items (the one with the given i), judged against state.query."},
                {"questions", std::move(questions)}};
  auto body = json::Marshal(req);
  if (!body) return Invalid("items: must be plain JSON");
  json::Obj answer = c.s->Decide(c.ctx, *body);
  // Anything but an "ok" status is handed on as it came, with the mode added, so the agent sees
  // the original reason.
  if (answer.Val("status").Str() != "ok" || !answer.Val("status").IsString()) {
    return answer.With("mode", "rank");
  }
  // A static empty object, because the references below are bound to it when an answer is missing
  // or has the wrong type.
  static const json::Obj kNone;
  const json::Obj& answers = answer.Val("answers").IsObj() ? *answer.Val("answers").IfObj() : kNone;
  struct Scored {
    double yes;
    json::Obj entry;
  };
  std::vector<Scored> scored;
  for (size_t k = 0; k < built.size(); ++k) {
    const json::Value& av = answers.Val(fmt::format("item_{}", k));
    const json::Obj& a = av.IsObj() ? *av.IfObj() : kNone;
    std::string text;
    double value = 0;
    // The number's own text is kept for the reply, so it is not reformatted; the double serves
    // only the sort. An item without an answer gets 0.
    if (const json::Number* n = a.Val("yes").IfNumber()) {
      text = n->Text;
      value = base::ParseFloat(n->Text).value_or(0);
    }
    // The snippet is dropped here; "i" lets the agent find the item in its own list after the
    // sort.
    json::Obj entry = built[k].Pick({"i", "title", "url"});
    entry.Add("act", a.Val("act"));
    entry.Add("yes", json::Number{text.empty() ? std::string("0") : text});
    scored.push_back({value, std::move(entry)});
  }
  // Stable, so equal scores keep the order they were sent in: 0.2, 0.9, 0.9 for items 0, 1, 2
  // gives the order 1, 2, 0.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.yes > b.yes; });
  json::List ranked;
  for (auto& s : scored) ranked.push_back(std::move(s.entry));
  return json::Obj{{"status", "ok"}, {"mode", "rank"}, {"ranked", std::move(ranked)}};
}

// The compact JSON size of the page object, or none when it cannot be written.
std::optional<size_t> Measure(const std::string& query, std::string_view text) {
  // Has the same shape as the state that Answers sends, so the size covers the question and the
  // escaping too.
  auto j = json::Marshal(json::Obj{{"question", query}, {"text", text}});
  if (!j) return std::nullopt;
  return j->size();
}

// Moves a byte cut back to the start of a UTF-8 character.
size_t CharStart(std::string_view s, size_t n) {
  while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  // A cut at 0 or at the end of the text is returned unchanged. In a text that starts with a
  // two-byte character, a cut at 1 moves back to 0.
  return n;
}

// Asks two fixed questions about one page: whether it holds the answer, and whether it is a wall
// or error page. A page that is too large is shortened, not refused.
json::Obj Answers(Call& c, const std::string& query, std::string text) {
  if (base::TrimSpace(text).empty()) return Invalid("text: required for mode answers (the page text)");
  auto size = Measure(query, text);
  if (!size) return Invalid("text: must be plain text");
  bool truncated = false;
  if (*size > kMaxPageJSON) {
    // Binary search for the longest prefix that fits: cuts above hi are ruled out, and lo is the
    // best one so far. Escaping makes the size uneven, so each try is measured. With 100000 plain
    // bytes the first try is 50000, over 49152, so hi becomes 49999; the next is 25000, which fits
    // and becomes lo.
    size_t lo = 0, hi = text.size();
    while (lo < hi) {
      // Rounds up: with hi one above lo, rounding down would pick lo again and the loop would
      // never end.
      size_t mid = (lo + hi + 1) / 2;
      auto m = Measure(query, std::string_view(text).substr(0, CharStart(text, mid)));
      if (m && *m > kMaxPageJSON) {
        hi = mid - 1;
      } else {
        lo = mid;
      }
    }
    text = lo < 1 ? std::string() : text.substr(0, CharStart(text, lo));
    truncated = true;
  }
  json::Obj req{
      {"state", json::Obj{{"question", query}, {"text", text}}},
      {"questions",
       json::Obj{{"has_answer", json::Obj{{"type", "yes_no"},
                                          {"ask", "Does state.text contain the answer to state.question?"},
                                          {"true_when", "The text states the answer itself, not only the topic or a link to it."}}},
                 {"blocked", json::Obj{{"type", "yes_no"},
                                       {"ask", "Is state.text a login wall, captcha, paywall, access-denied or error page instead of real content?"}}}}}};
  auto body = json::Marshal(req);
  if (!body) return Invalid("text: must be plain text");
  json::Obj answer = c.s->Decide(c.ctx, *body).With("mode", "answers");
  // Set only when the page was cut, so a "no" on has_answer can be read as covering just the first
  // part.
  if (truncated) answer.Set("truncated", true);
  return answer;
}

json::Obj Preset(Call& c, const std::string& mode) {
  if (mode != "rank" && mode != "answers") return Invalid("mode: rank, answers, or none");
  const json::Value& state = c.args.raw("state");
  const json::Value& questions = c.args.raw("questions");
  // A preset would ignore these fields, so a call that fills them is refused and not half obeyed.
  // A null state and an empty questions object count as not given.
  if (!state.IsNull() || (questions.IsObj() && !questions.IfObj()->empty())) {
    return Invalid("mode " + mode +
                   " builds its own state and questions: send query with items (rank) or text (answers), or drop mode");
  }
  std::string query(base::TrimSpace(c.args.opt("query").value_or("")));
  if (query.empty() || base::RuneCount(query) > kMaxQuery) {
    return Invalid(fmt::format("query: required for mode {}, 1 to {} characters", mode, kMaxQuery));
  }
  // Items go on unparsed, since Rank itself checks their type and count.
  if (mode == "rank") return Rank(c, query, c.args.raw("items"));
  return Answers(c, query, c.args.opt("text").value_or(""));
}

}  // namespace

// Trims, then keeps at most n characters by counting the bytes that start one. The cut falls where
// character n+1 begins, so no character is split: "añb" with n = 2 stops at byte 3 and gives "añ".
std::string Clip(std::string_view text, size_t n) {
  std::string_view t = base::TrimSpace(text);
  size_t count = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(t.substr(0, i));
      ++count;
    }
  }
  return std::string(t);
}

Result<std::string> DecideTool(Call& c) {
  // Called only for its error: a call without a valid task ends here.
  TRY(c.task());
  std::string mode(base::TrimSpace(c.args.opt("mode").value_or("")));
  json::Obj answer;
  if (!mode.empty()) {
    answer = Preset(c, mode);
  } else {
    json::Obj req{{"state", c.args.raw("state")}};
    // Instructions of another type are dropped, and questions that are not an object become an
    // empty one, so the request keeps its shape and Decide does the judging.
    if (c.args.raw("instructions").IsString()) req.Add("instructions", c.args.raw("instructions"));
    req.Add("questions", c.args.raw("questions").IsObj() ? c.args.raw("questions") : json::Value(json::Obj{}));
    auto body = json::Marshal(req);
    answer = body ? c.s->Decide(c.ctx, *body) : Invalid("state and questions must be plain JSON");
  }
  return decide::Encode(answer);
}

// The shared way in for the tool and the HTTP endpoint. With no Core, or when Core gives no
// answer, the caller still gets a well-formed answer with "unavailable".
json::Obj Server::Decide(const base::Context& ctx, std::string_view body) const {
  if (opts_.Core) {
    if (auto a = opts_.Core->Decide(ctx, body)) return std::move(*a);
  }
  return decide::Fail("unavailable");
}

void Server::serveDecide(httpd::Request& req, httpd::ResponseWriter& w) {
  if (req.method != "POST") return Plain(w, 405, "POST only");
  json::Obj answer;
  auto body = req.ReadBody(decide::kMaxRequest);
  // A body over the limit is answered with status 200 and a decision answer, like other refusals
  // of a request; only a body that could not be read gets a plain 400.
  if (!body && Is(body.error(), httpd::kErrBodyTooLarge)) {
    answer = decide::Fail("too_large", "The request is over 1 MiB");
  } else if (!body) {
    return Plain(w, 400, "unreadable body");
  } else {
    answer = Decide(req.Ctx(), *body);
  }
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  (void)w.Reply(200, decide::Encode(answer));
}

}  // namespace orim::mcpserver
