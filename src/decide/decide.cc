// The decision client: request checks, the service body, the conversion
// of the service's answer and the exchange itself.
#include "decide/decide.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <numeric>
#include <optional>
#include <random>

#include <boost/url/parse.hpp>

#include "base/strings.h"
#include "kelmoauth/origins.h"
#include "redact/redact.h"
#include "text/clean.h"

namespace orim::decide {

namespace {

// Fail falls back to this status, so it must keep its entry in Hints.
constexpr std::string_view kUnavailable = "unavailable";

const json::Value kNull;

bool IdOK(std::string_view s) {
  if (s.empty() || s.size() > 40) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool OptionNameOK(std::string_view s) {
  if (s.empty() || s.size() > 40) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    // The cast is needed: isalnum is undefined for negative values, which bytes from 0x80 up have
    // where char is signed.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// The format string is checked at compile time. The finished message is placed before the general
// hint for "invalid".
template <class... Args>
json::Obj Invalid(fmt::format_string<Args...> f, Args&&... args) {
  return Fail("invalid", fmt::format(f, std::forward<Args>(args)...));
}

// Compares a normalised form: "Input-Value" becomes "input_value" and matches. "password" matches
// anywhere in the key, as in "userPasswordHash", but "value" only as the whole key, so "values" is
// kept.
bool DropKey(std::string_view key) {
  std::string k(base::TrimSpace(key));
  for (char& c : k) {
    if (c == '-' || c == ' ') c = '_';
  }
  k = base::ToLowerASCII(k);
  return k == "value" || k == "input_value" || k == "inputvalue" || k == "password" || k == "passwd" ||
         k == "pwd" || k.find("password") != std::string::npos;
}

// Counts characters, not bytes, so text outside ASCII gets the same allowance.
bool StringOfAtMost(const json::Value& v, size_t n) {
  return v.IsString() && text::runeLen(*v.IfString()) <= n;
}

// The right length, with indexes in range and none repeated, means that each index occurs once.
// For 3, {2, 0, 1} passes and {0, 0, 1} fails. CheckQuestion indexes the options with the result,
// so a bad order would drop an option or read out of bounds.
bool ValidPerm(const std::vector<int>& p, int n) {
  if (static_cast<int>(p.size()) != n) return false;
  std::vector<bool> seen(static_cast<size_t>(n), false);
  for (int i : p) {
    if (i < 0 || i >= n || seen[static_cast<size_t>(i)]) return false;
    seen[static_cast<size_t>(i)] = true;
  }
  return true;
}

// prob reads a probability: a JSON number from 0 to 1.
std::optional<double> Prob(const json::Value* v) {
  // Null is accepted, so callers can pass the result of a member lookup straight on.
  if (v == nullptr || !v->IsNumber()) return std::nullopt;
  auto d = v->Double();
  if (!d || *d < 0 || *d > 1) return std::nullopt;
  return d;
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The conversion of one question's answer; nullopt when it does not fit.
std::optional<json::Obj> Convert(const Question& q, const json::Obj& a) {
  // The type may be left out of an answer, but one that is given must match the question.
  if (const json::Value* t = a.Get("type"); t != nullptr) {
    if (!t->IsString() || *t->IfString() != q.typ) return std::nullopt;
  }
  if (q.typ == "yes_no") {
    const json::Value* yes = a.Get("yes");
    auto p = Prob(yes);
    if (!p) return std::nullopt;
    // Both limits are inclusive: 0.7 is confident_yes, 0.3 is confident_no and 0.5 is unsure.
    const char* act = *p >= 0.7 ? "confident_yes" : *p <= 0.3 ? "confident_no" : "unsure";
    // Passes on the service's own JSON value rather than the converted double.
    return json::Obj{{"type", q.typ}, {"act", act}, {"yes", *yes}};
  }
  if (q.typ == "choice") {
    const json::Value* conf = a.Get("confidence");
    auto c = Prob(conf);
    const json::Value* choice = a.Get("choice");
    if (!c || choice == nullptr || !choice->IsString() || !Contains(q.options, *choice->IfString())) {
      return std::nullopt;
    }
    json::Obj probs;
    // Probabilities are optional for a choice; without them the answer carries an empty object. An
    // option that was never offered rejects the whole answer, while one that is missing is
    // skipped.
    if (const json::Value* pv = a.Get("probabilities"); pv != nullptr && pv->IsObj()) {
      for (const auto& m : *pv->IfObj()) {
        if (!Contains(q.options, m.Key)) return std::nullopt;
      }
      // Goes through the options in the script's order, because the service was given them
      // shuffled.
      for (const auto& name : q.options) {
        const json::Value* p = pv->IfObj()->Get(name);
        if (p == nullptr) continue;
        if (!Prob(p)) return std::nullopt;
        probs.Add(name, *p);
      }
    }
    // At 0.7 act is the chosen option, at 0.69 it is "unsure"; the choice itself is reported
    // either way.
    std::string act = *c >= 0.7 ? *choice->IfString() : "unsure";
    return json::Obj{{"type", q.typ}, {"act", act}, {"choice", *choice}, {"confidence", *conf}, {"probabilities", probs}};
  }
  // score
  const json::Value* score = a.Get("score");
  // The score must parse as a number but is not held to a range.
  if (score == nullptr || !score->IsNumber() || !base::ParseFloat(score->IfNumber()->Text)) return std::nullopt;
  const json::Value* level = a.Get("level");
  if (level == nullptr || !level->IsString() || !Contains(q.levels, *level->IfString())) return std::nullopt;
  const json::Value* pv = a.Get("probabilities");
  // Probabilities belong to levels by position, so the counts have to match.
  if (pv == nullptr || !pv->IsList() || pv->IfList()->size() != q.levels.size()) return std::nullopt;
  // Starting at -1 lets a probability of 0 win the first round. With the strict comparison a tie
  // keeps the earlier level.
  double best = -1;
  size_t best_i = 0;
  for (size_t i = 0; i < q.levels.size(); ++i) {
    auto p = Prob(&(*pv->IfList())[i]);
    if (!p) return std::nullopt;
    if (*p > best) {
      best = *p;
      best_i = i;
    }
  }
  // Taken from the probabilities, not from the answer's level: {0.1, 0.2, 0.7} acts on the third
  // level, {0.4, 0.4, 0.2} is "unsure".
  std::string act = best >= 0.7 ? q.levels[best_i] : "unsure";
  json::Obj out{{"type", q.typ}, {"act", act}, {"level", *level}, {"score", *score}, {"probabilities", *pv}};
  // Optional for a score: an unusable confidence is left out and does not reject the answer,
  // unlike for a choice.
  if (const json::Value* conf = a.Get("confidence"); Prob(conf)) out.Add("confidence", *conf);
  return out;
}

// checkQuestion validates one question and builds its body object.
std::variant<std::pair<Question, json::Obj>, json::Obj> CheckQuestion(const std::string& id, const json::Value& v,
                                                                      const std::function<std::vector<int>(int)>& perm) {
  // Starts each refusal below, so the script sees the exact place, such as
  // "questions.q1.levels.0".
  const std::string P = "questions." + id;
  if (!IdOK(id)) return Invalid("{}: a question id is 1 to 40 of a-z, 0-9 and _", P);
  const json::Obj* q = v.IfObj();
  if (q == nullptr) return Invalid("{}: must be an object", P);
  const std::string typ(q->Val("type").Str());
  if (typ != "yes_no" && typ != "choice" && typ != "score") return Invalid("{}.type: must be yes_no, choice or score", P);
  for (const auto& m : *q) {
    // The permitted fields depend on the type. A misspelt or misplaced one, such as levels in a
    // yes_no question, is refused rather than ignored.
    bool ok = m.Key == "type" || m.Key == "ask";
    if (typ == "yes_no") ok = ok || m.Key == "true_when" || m.Key == "false_when";
    if (typ == "choice") ok = ok || m.Key == "options";
    if (typ == "score") ok = ok || m.Key == "levels";
    if (!ok) return Invalid("{}.{}: unknown field for a {} question", P, m.Key, typ);
  }
  const json::Value* ask = q->Get("ask");
  // Blank text is refused, but the length is counted untrimmed and the text is sent as written.
  if (ask == nullptr || !ask->IsString() || base::TrimSpace(*ask->IfString()).empty() ||
      text::runeLen(*ask->IfString()) > 1000) {
    return Invalid("{}.ask: required, 1 to {} characters", P, 1000);
  }
  // Kept for Convert, which checks the service's answer against these levels or options.
  Question out{id, typ, {}, {}};
  json::Obj body{{"type", typ}, {"ask", *ask}};
  if (typ == "score") {
    const json::Value* lv = q->Get("levels");
    if (lv == nullptr || !lv->IsList()) return Invalid("{}.levels: required, a list of {} to {} strings", P, 2, 10);
    const auto& l = *lv->IfList();
    if (l.size() < 2 || l.size() > 10) return Invalid("{}.levels: {} to {} levels, got {}", P, 2, 10, l.size());
    for (size_t i = 0; i < l.size(); ++i) {
      if (!StringOfAtMost(l[i], 300)) return Invalid("{}.levels.{}: a string of at most {} characters", P, i, 300);
      out.levels.push_back(*l[i].IfString());
    }
    body.Add("levels", *lv);
  } else if (typ == "choice") {
    const json::Value* ov = q->Get("options");
    if (ov == nullptr || !ov->IsObj()) {
      return Invalid("{}.options: required, an object of option name -> description (or null)", P);
    }
    const auto& o = *ov->IfObj();
    if (o.size() < 2 || o.size() > 32) return Invalid("{}.options: {} to {} options, got {}", P, 2, 32, o.size());
    for (const auto& m : o) {
      if (!OptionNameOK(m.Key)) return Invalid("{}.options.{}: an option name is 1 to 40 of A-Z, a-z, 0-9, _ and -", P, m.Key);
      if (!m.Val.IsNull() && !StringOfAtMost(m.Val, 300)) {
        return Invalid("{}.options.{}: a string of at most {} characters, or null", P, m.Key, 300);
      }
      // Remembered in the script's order; the shuffle below affects just what is sent.
      out.options.push_back(m.Key);
    }
    // With options a, b, c and the order {2, 0, 1}, the service gets c, a, b. The order must be a
    // full permutation, which the function passed by Prepare ensures.
    const std::vector<int> order = perm(static_cast<int>(o.size()));
    json::Obj sent;
    for (int i : order) {
      const auto& m = o.Members()[static_cast<size_t>(i)];
      sent.Add(m.Key, m.Val);
    }
    body.Add("options", std::move(sent));
  } else {
    for (const char* k : {"true_when", "false_when"}) {
      const json::Value* w = q->Get(k);
      // Null is treated like an absent field, and neither is sent.
      if (w == nullptr || w->IsNull()) continue;
      if (!StringOfAtMost(*w, 1000)) return Invalid("{}.{}: a string of at most {} characters", P, k, 1000);
      body.Add(k, *w);
    }
  }
  return std::make_pair(std::move(out), std::move(body));
}

std::vector<int> RandomPerm(int n) {
  // One generator per thread, seeded on first use, so concurrent requests need no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  std::vector<int> p(static_cast<size_t>(n));
  std::iota(p.begin(), p.end(), 0);
  std::shuffle(p.begin(), p.end(), rng);
  return p;
}

// The name of the innermost error's kind: a fixed word, never its text.
std::string_view TypeName(const Error& err) {
  const Error* e = &err;
  while (e->Cause() != nullptr) e = e->Cause();
  return e->Kind().name;
}

}  // namespace

// Also the list of refusal words that FailStatus accepts from the service: adding an entry here
// makes its word pass through. "ok" has no entry, so Fail can't produce it.
const std::vector<std::pair<std::string_view, std::string_view>>& Hints() {
  static const std::vector<std::pair<std::string_view, std::string_view>> t = {
      {"unavailable", "The Orim decision layer is not available right now. Decide this yourself."},
      {"rate_limited",
       "Too many decisions in a short time. Decide this yourself; the decision layer can be used again in a minute."},
      {"invalid", "The decision request is not valid. Fix it, or decide this yourself."},
      {"too_large",
       "The decision request is too large. Send a smaller state (fewer elements, shorter text), or decide this "
       "yourself."},
  };
  return t;
}

// The views refer to string literals and stay valid; an empty one means an unknown status.
std::string_view Hint(std::string_view status) {
  for (const auto& [k, v] : Hints()) {
    if (k == status) return v;
  }
  return {};
}

// An unknown status becomes "unavailable". A message goes before the hint and is joined with a
// full stop, so it must not end in one. The status has to stay the first member, because Ask looks
// for it there.
json::Obj Fail(std::string_view status, std::string_view message) {
  std::string_view hint = Hint(status);
  if (hint.empty()) {
    status = kUnavailable;
    hint = Hint(status);
  }
  std::string h = message.empty() ? std::string(hint) : fmt::format("{}. {}", message, hint);
  return json::Obj{{"status", status}, {"hint", std::move(h)}};
}

// If the answer can't be written as JSON, a fixed refusal is written in its place, so callers
// always have a line to print.
std::string Encode(const json::Obj& answer) {
  auto t = json::Marshal(answer);
  if (t) return *t;
  return *json::Marshal(Fail(kUnavailable));
}

std::string StripURL(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  const std::string low = base::ToLowerASCII(t.substr(0, 8));
  const bool web = low.starts_with("http://") || low.starts_with("https://");
  // A space or line break inside means text that merely begins with an address. It is returned as
  // given, with its outer spaces.
  if (!web || t.find_first_of(" \t\r\n") != std::string_view::npos) return std::string(s);
  t = t.substr(0, t.find_first_of("?#"));
  auto u = boost::urls::parse_uri_reference(t);
  if (u && u->has_userinfo()) {
    boost::urls::url v(*u);
    v.remove_userinfo();
    return std::string(v.buffer());
  }
  return std::string(t);
}

// Builds a copy without the members that DropKey names, and passes string values through StripURL
// and then redact::Keys. A state that is a single string is finished by the first call of leaf.
json::Value Clean(const json::Value& v) {
  auto leaf = [](const json::Value& x) -> std::optional<json::Value> {
    // No value means a list or object, which the caller has to walk.
    if (x.IsObj() || x.IsList()) return std::nullopt;
    if (const std::string* s = x.IfString()) return json::Value(redact::Keys(StripURL(*s)));
    return x;
  };
  if (auto whole = leaf(v)) return std::move(*whole);
  // One frame per open list or object on a heap stack (a deque keeps each
  // frame, and so each slot a child fills, in place), so that nesting costs
  // no call depth.
  struct Frame {
    const json::Value* src;
    size_t next = 0;
    json::List list;
    json::Obj obj;
    // Points into the parent frame's list or object. That stays valid because only the top frame
    // is worked on: the parent can't grow, and so can't move its slots, until this child is
    // finished and popped.
    json::Value* dest;
  };
  json::Value out;
  std::deque<Frame> stack;
  stack.push_back(Frame{&v, 0, {}, {}, &out});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const json::Value* child = nullptr;
    json::Value* slot = nullptr;
    if (const json::List* l = f.src->IfList()) {
      if (f.next == l->size()) {
        *f.dest = json::Value(std::move(f.list));
        stack.pop_back();
        continue;
      }
      child = &(*l)[f.next++];
      // The empty slot is added before its content is known, which keeps the order of the source.
      slot = &f.list.emplace_back();
    } else {
      const json::Obj& o = *f.src->IfObj();
      if (f.next == o.size()) {
        *f.dest = json::Value(std::move(f.obj));
        stack.pop_back();
        continue;
      }
      const json::Member& m = o.Members()[f.next++];
      // Skipped before anything is pushed, so whatever is nested under such a key goes with it.
      if (DropKey(m.Key)) continue;
      // A placeholder takes the place first, so that there is an address for the child to fill.
      f.obj.Add(m.Key, json::Value());
      slot = &f.obj.Members().back().Val;
      child = &m.Val;
    }
    if (auto l = leaf(*child)) {
      *slot = std::move(*l);
    } else {
      stack.push_back(Frame{child, 0, {}, {}, slot});
    }
  }
  return out;
}

std::string HTMLEscaped(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      // The line separators U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. The two extra
      // steps pass over the rest of the sequence.
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Uses no network and stops at the first problem, giving either the body to send with its
// questions or a finished refusal.
std::variant<Prepared, json::Obj> Prepare(std::string_view request, const PermFunc& perm) {
  if (request.size() > kMaxRequest) return Fail("too_large", "The request is over 1 MiB");
  auto parsed = json::ParseJSON(request);
  if (!parsed) return Invalid("The request is not valid JSON");
  const json::Obj* req = parsed->IfObj();
  if (req == nullptr) return Invalid("The request must be a JSON object with state and questions");
  for (const auto& m : *req) {
    if (m.Key != "state" && m.Key != "instructions" && m.Key != "questions") {
      return Invalid("{}: unknown field (allowed: state, instructions, questions)", m.Key);
    }
  }
  const json::Value& state = req->Val("state");
  if (state.IsNull()) return Invalid("state: required (an object, array or string)");
  if (!state.IsObj() && !state.IsList() && !state.IsString()) return Invalid("state: must be an object, array or string");
  // Cleaning comes before measuring, so removed members and shortened addresses don't count
  // towards kMaxState.
  json::Value cleaned = Clean(state);
  auto state_text = json::Marshal(cleaned);
  if (!state_text) return Invalid("state: must be plain JSON");
  if (state_text->size() > kMaxState) return Fail("too_large", fmt::format("state: over {} bytes as JSON", kMaxState));
  const json::Value* instr = req->Get("instructions");
  // Null instructions count as absent, here and when the body is built.
  if (instr != nullptr && !instr->IsNull()) {
    if (!instr->IsString()) return Invalid("instructions: must be a string");
    if (text::runeLen(*instr->IfString()) > 4000) return Invalid("instructions: at most {} characters", 4000);
  }
  const json::Value* qv = req->Get("questions");
  if (qv == nullptr) return Invalid("questions: required (an object of 1 to {} questions keyed by id)", kMaxQuestions);
  if (!qv->IsObj()) return Invalid("questions: must be an object keyed by question id");
  const json::Obj& qs = *qv->IfObj();
  if (qs.empty() || qs.size() > kMaxQuestions) {
    return Invalid("questions: 1 to {} questions, got {}", kMaxQuestions, qs.size());
  }
  Prepared p;
  json::Obj qbody;
  // An order that is not a permutation is replaced by a random one instead of failing the request.
  const auto order = [&](int n) {
    if (perm) {
      auto o = perm(n);
      if (ValidPerm(o, n)) return o;
    }
    return RandomPerm(n);
  };
  for (const auto& m : qs) {
    auto r = CheckQuestion(m.Key, m.Val, order);
    if (auto* refusal = std::get_if<json::Obj>(&r)) return std::move(*refusal);
    auto& [q, body] = std::get<0>(r);
    p.questions.push_back(std::move(q));
    qbody.Add(m.Key, std::move(body));
  }
  // The state was measured above and can be moved now.
  json::Obj body{{"state", std::move(cleaned)}};
  if (instr != nullptr && !instr->IsNull()) body.Add("instructions", *instr);
  body.Add("questions", std::move(qbody));
  auto text = json::Marshal(body);
  if (!text) return Invalid("The request must be plain JSON");
  // A second limit on the whole body: a state within its own limit can still exceed this one
  // together with the questions.
  if (text->size() > kMaxBody) return Fail("too_large", fmt::format("The request is over {} bytes", kMaxBody));
  p.Body = std::move(*text);
  return p;
}

// With HTTP 200 the service's own word counts if it has a hint. Otherwise the HTTP status decides:
// 429 is "rate_limited", while 500, or 200 with an unknown word, is "unavailable".
std::string FailStatus(int http_status, const json::Value& service_status) {
  if (http_status == 200 && service_status.IsString() && !Hint(*service_status.IfString()).empty()) {
    return *service_status.IfString();
  }
  switch (http_status) {
    case 400: return "invalid";
    case 413: return "too_large";
    case 429: return "rate_limited";
    default: return std::string(kUnavailable);
  }
}

json::Obj Prepared::Answer(int status, std::string_view retry_after, std::string_view body,
                           const base::LogFunc& log) const {
  auto logf = [&](const std::string& line) {
    if (log) log(line);
  };
  // Stands in for a body that is not a JSON object, so the lookups below find nothing and the HTTP
  // status decides.
  json::Obj empty;
  auto parsed = json::ParseJSON(body);
  const json::Obj& doc = (parsed && parsed->IsObj()) ? *parsed->IfObj() : empty;
  const json::Value& st = doc.Val("status");
  if (status == 200 && st.IsString() && *st.IfString() == "ok") {
    json::Obj answers;
    const json::Obj* given = doc.Val("answers").IfObj();
    // Goes by the questions asked: one missing or unreadable answer refuses the whole batch, and
    // answers to other ids are ignored.
    for (const auto& q : questions) {
      const json::Obj* a = given ? given->Val(q.id).IfObj() : nullptr;
      std::optional<json::Obj> conv = a ? Convert(q, *a) : std::nullopt;
      if (!conv) {
        // Logs the question's type, not its id or content.
        logf(fmt::format("decision: answer for a {} question unreadable", q.typ));
        return Fail(kUnavailable);
      }
      answers.Add(q.id, std::move(*conv));
    }
    return json::Obj{{"status", "ok"}, {"answers", std::move(answers)}};
  }
  const std::string word = FailStatus(status, st);
  json::Obj out{{"status", word}, {"hint", Hint(word)}};
  if (word == "rate_limited") {
    std::string_view ra = base::TrimSpace(retry_after);
    // At most four digits, so stoi can neither throw nor overflow. "30" is passed on; "0", "7200"
    // and the date form of the header are left out.
    if (!ra.empty() && ra.size() <= 4 && std::all_of(ra.begin(), ra.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const int n = std::stoi(std::string(ra));
      if (n >= 1 && n <= 3600) out.Add("retry_after", n);
    }
  }
  logf(fmt::format("decision refused: HTTP {} {}", status, word));
  return out;
}

// ---- the client ----------------------------------------------------------

Client New(netproxy::Reader* proxy, std::function<std::string()> base_url) {
  // Token and SignedIn are not set here; until the caller sets both, Decide answers "unavailable".
  Client c;
  c.Proxy = proxy;
  c.BaseURL = std::move(base_url);
  return c;
}

std::string Client::base() const {
  // Asked on each call, so a changed base URL applies to the next request. Trailing slashes are
  // removed below because send appends a path that starts with one.
  std::string b = BaseURL ? BaseURL() : kelmoauth::BuiltinOrigins().API;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// Zero and negative values select the default.
std::chrono::nanoseconds Client::timeout() const { return Timeout.count() > 0 ? Timeout : kDefaultTimeout; }

std::vector<int> Client::perm(int n) const {
  if (Perm) {
    auto p = Perm(n);
    if (ValidPerm(p, n)) return p;
  }
  return RandomPerm(n);
}

void Client::log(std::string_view line) const {
  if (Logf) {
    Logf(line);
  } else {
    base::StderrLine(fmt::format("decide: {}", line));
  }
}

Result<outbound::Transport> Client::httpClient(const base::Context& ctx, bool log_failure) const {
  // A transport set on the client is used as it is, without the proxy settings and options below.
  if (Transport) return *Transport;
  netproxy::Settings ps;
  if (Proxy != nullptr) {
    auto r = netproxy::Load(ctx, Proxy);
    // Proxy settings that can't be loaded fail the request instead of letting it go out directly.
    if (!r) {
      if (log_failure) log(fmt::format("decision: proxy settings: {}", TypeName(r.error())));
      return r.error();
    }
    ps = *r;
  }
  outbound::Options o;
  o.Proxy = ps.Proxy;
  o.NoProxy = ps.NoProxy;
  o.Timeout = timeout();
  o.MaxResponse = kMaxAnswer;
  return outbound::New(std::move(o)).Transport();
}

// Relies on the caller for the deadline in ctx. Failures become "unavailable" answers, and the log
// gets the kind of an error, not its text.
json::Obj Client::send(const base::Context& ctx, const Prepared& p) const {
  auto tok = Token(ctx);
  // A token of nothing but white space counts as missing; a usable one is trimmed again for the
  // header.
  if (!tok || base::TrimSpace(*tok).empty()) {
    log(fmt::format("decision: no access token ({})", tok ? "empty" : TypeName(tok.error())));
    return Fail(kUnavailable);
  }
  auto tr = httpClient(ctx, true);
  if (!tr) return Fail(kUnavailable);
  outbound::Request req;
  req.Method = "POST";
  req.URL = base() + "/v1/decide";
  req.Body = p.Body;
  outbound::HeaderSet(req.Header, "Authorization", "Bearer " + std::string(base::TrimSpace(*tok)));
  outbound::HeaderSet(req.Header, "Content-Type", "application/json");
  outbound::HeaderSet(req.Header, "Accept", "application/json");
  auto resp = tr->RoundTrip(outbound::WithLimit(ctx, kMaxAnswer), req);
  if (!resp) {
    // A timeout can show up as an ended context, as the transport's own timeout or as a deadline
    // error.
    if (ctx.Done() || outbound::IsTimeout(resp.error()) || Is(resp.error(), kErrDeadlineExceeded)) {
      log("decision: timed out");
    } else {
      log(fmt::format("decision: {}", TypeName(resp.error())));
    }
    return Fail(kUnavailable);
  }
  auto body = outbound::ReadCapped(*resp, kMaxAnswer);
  if (!body) {
    log(fmt::format("decision: unreadable answer (HTTP {})", resp->StatusCode));
    return Fail(kUnavailable);
  }
  return p.Answer(resp->StatusCode, outbound::HeaderGet(resp->Header, "Retry-After"), *body,
                  [this](std::string_view line) { log(line); });
}

// Prepare runs before the sign-in check, so a script learns of a faulty request even when no
// account is signed in.
json::Obj Client::Decide(const base::Context& ctx0, std::string_view request) const {
  auto prepared = Prepare(request, [this](int n) { return perm(n); });
  if (auto* refusal = std::get_if<json::Obj>(&prepared)) return std::move(*refusal);
  // Refers into prepared, which must stay in place until the answer is made.
  const Prepared& p = std::get<Prepared>(prepared);
  if (!Token || !SignedIn || !SignedIn(ctx0)) return Fail(kUnavailable, "This agent is not signed in to an Orim account");
  // The deadline starts after the sign-in check and covers fetching the token, loading the proxy
  // settings and the exchange.
  auto [ctx, cancel] = ctx0.WithTimeout(std::chrono::duration_cast<base::Clock::duration>(timeout()));
  const auto start = base::Clock::now();
  json::Obj answer = send(ctx, p);
  cancel();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();
  // Records the outcome, the number of questions and the time taken, but nothing of the request's
  // content.
  log(fmt::format("decision: {}, {} question(s), {} ms", answer.Val("status").Str(), p.questions.size(), ms));
  return answer;
}

}  // namespace orim::decide
