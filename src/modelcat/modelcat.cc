/*
 * Turns a gateway's model list into labelled entries with a provider each and serves them from one
 * mutex-guarded state. Catalog::List hashes the credentials into a fingerprint and with it finds a
 * live cached entry, joins the running fetch or starts one on its own thread. That thread runs
 * Fetch, which hands the body to Parse (SaneID, Label, Provider), then stores the entry and wakes
 * the waiters. Cached and Has read the same state and start no fetch. Reading the credentials and
 * talking to the gateway happen outside the mutex.
 */
#include "modelcat/modelcat.h"

#include <algorithm>
#include <cctype>
#include <tuple>
#include <vector>

#include <openssl/sha.h>

#include "base/strings.h"
#include "base/thread.h"
#include "base/wait.h"

namespace orim::modelcat {

using Fingerprint = std::array<unsigned char, 32>;

// What a fetch came to; filled in before it is stored and unchanged afterwards, so readers can
// share it by pointer.
struct Catalog::Entry {
  Fingerprint fp{};
  Clock::time_point at{};
  // An entry is live while its age is below ttl: a good one made at second 100 still serves at 129
  // and is refetched at 130.
  Clock::duration ttl{};
  modelcat::List list;
  bool failed = false;
  // The values of list.Models, kept as a set so that Has need not walk the whole list.
  std::set<std::string> ids;
};

// Where a fetch meets its waiters. res is set before done, both under State::mu, and each waiter's
// own pointer keeps the Call alive after flight has let go of it.
struct Catalog::Call {
  Fingerprint fp{};
  bool done = false;
  std::shared_ptr<const Entry> res;
};

// mu guards the other fields. Held by shared pointer, as the fetch threads keep a reference of
// their own.
struct Catalog::State {
  std::mutex mu;
  // The credentials last read and the stamp taken before the read (none:
  // they were empty, the answer is the fallback list).
  struct Known {
    CredStamp stamp;
    std::optional<Fingerprint> fp;
  };
  std::optional<Known> known;
  std::condition_variable_any cv;  // a call's done signal
  // The entry stored last, good or failed; a failed one holds off new fetches for its credentials
  // until its ttl is over.
  std::shared_ptr<const Entry> cache;
  // The last success, kept past its ttl and through later failures so that AnswerFrom can serve it
  // as stale.
  std::shared_ptr<const Entry> good;
  // The fetch that newcomers with the same fingerprint join. Other credentials replace it while
  // the older fetch runs on.
  std::shared_ptr<Call> flight;
};

namespace {

// The cast is needed: isalnum on a negative char is undefined.
bool Alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool HasUpper(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The NUL between the parts keeps base "ab" with key "c" apart from base "a" with key "bc".
Fingerprint FP(const std::string& base, const std::string& key) {
  std::string data = base;
  data.push_back('\0');
  data += key;
  Fingerprint fp{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), fp.data());
  return fp;
}

// The partition is stable, so the gateway's own order holds within the Claude models and within
// the rest.
std::vector<Model> Ordered(std::vector<Model> models) {
  std::stable_partition(models.begin(), models.end(), [](const Model& m) { return m.Provider == "Claude"; });
  return models;
}

// One GET of the model list, bounded by kFetchTimeout and kMaxAnswer. Failures of the round trip
// and of reading the body become short fixed messages, which List's fetch thread logs.
Result<std::vector<Model>> Fetch(const base::Context& ctx0, const Catalog& c, const std::string& base,
                                 const std::string& key) {
  auto [ctx, cancel] = ctx0.WithTimeout(kFetchTimeout);
  // Releases the timeout context on every way out, the early returns included.
  struct Cancel {
    base::Canceller c;
    ~Cancel() { c(); }
  } on_exit{cancel};
  std::optional<outbound::Transport> tr;
  if (c.Client) {
    tr = TRY(c.Client(ctx));
  } else {
    outbound::Options o;
    o.Timeout = kFetchTimeout;
    o.MaxResponse = kMaxAnswer;
    tr = outbound::New(std::move(o)).Transport();
  }
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  outbound::Request req;
  req.URL = b + "/v1/models";
  // Compared in lower case, as a URL's scheme may be written in capitals.
  if (!base::HasPrefix(base::ToLowerASCII(req.URL), "http://") && !base::HasPrefix(base::ToLowerASCII(req.URL), "https://")) {
    return Errorf("bad gateway url");
  }
  outbound::HeaderSet(req.Header, "x-api-key", key);
  outbound::HeaderSet(req.Header, "Accept", "application/json");
  auto resp = tr->RoundTrip(outbound::WithLimit(ctx, kMaxAnswer), req);
  if (!resp) {
    if (Is(resp.error(), outbound::kErrTooLarge)) return Errorf("the answer is too large");
    if (ctx.Done() || outbound::IsTimeout(resp.error())) return Errorf("the gateway did not answer in time");
    return Errorf("the gateway could not be reached");
  }
  if (resp->StatusCode != 200) return Errorf("the gateway answered {}", resp->StatusCode);
  // Refuses by the announced length before reading; ReadCapped still holds the limit when the
  // length is absent or wrong.
  if (resp->ContentLength > kMaxAnswer) return Errorf("the answer is too large");
  auto body = outbound::ReadCapped(*resp, kMaxAnswer);
  if (!body) {
    if (Is(body.error(), outbound::kErrTooLarge)) return Errorf("the answer is too large");
    return Errorf("the answer could not be read");
  }
  return Parse(*body);
}

}  // namespace

json::Obj Model::ToJSON() const { return {{"value", Value}, {"label", Label}, {"provider", Provider}}; }

json::Obj List::ToJSON() const {
  json::List l;
  for (const auto& m : Models) l.push_back(m.ToJSON());
  return {{"default", Default}, {"models", std::move(l)}, {"source", Source}, {"stale", Stale}};
}

// Parse refuses a list without models, so an empty Models comes from here and not from a fetch.
List Fallback() { return {"", {}, "fallback", true}; }

bool SaneID(std::string_view id) {
  if (id.empty() || id.size() > 128 || !Alnum(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) {
    return Alnum(c) || c == '.' || c == '_' || c == ':' || c == '/' || c == '-';
  });
}

// Builds a readable name from the part after the last slash: "x/claude-sonnet-4-5-20250929" splits
// into five words, "4" and "5" join as "4.5", the date is dropped, and "Claude Sonnet 4.5" comes
// out.
std::string Label(std::string_view id) {
  std::string_view name = id;
  if (size_t s = id.rfind('/'); s != std::string_view::npos && s + 1 < id.size()) name = id.substr(s + 1);
  std::vector<std::string> words;
  {
    std::string cur;
    for (char c : name) {
      if (c == '-' || c == '_' || c == ' ') {
        if (!cur.empty()) words.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
  }
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"gpt", "GPT"}, {"ai", "AI"}, {"oss", "OSS"}, {"vl", "VL"}, {"r1", "R1"}, {"v3", "V3"}};
  auto small = [](const std::string& w) { return AllDigits(w) && w.size() <= 2; };
  std::vector<std::string> out;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string w = words[i];
    // Eight digits are taken for a date, except as the first word, where dropping them could leave
    // no name.
    if (i > 0 && w.size() == 8 && AllDigits(w)) continue;
    if (small(w)) {
      while (i + 1 < words.size() && small(words[i + 1])) w += "." + words[++i];
      out.push_back(w);
      continue;
    }
    const std::string low = base::ToLowerASCII(w);
    bool done = false;
    for (const auto& [k, v] : table) {
      if (low == k) {
        out.emplace_back(v);
        done = true;
        break;
      }
    }
    if (done) continue;
    // A word that already has a capital keeps its own spelling.
    if (!HasUpper(w)) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    out.push_back(w);
  }
  // A name of separators alone, as in "a/--", yields no words.
  if (out.empty()) return std::string(id);
  return base::Join(out, " ");
}

// Tries the model name's prefix first, then the part before the first slash, then the owner. So
// "acme/llama-3" is "Meta", while "acme/foo-1" falls through to the vendor part and becomes
// "Acme".
std::string Provider(std::string_view id, std::string_view owned_by) {
  const std::string low = base::ToLowerASCII(id);
  const size_t last = low.rfind('/');
  const std::string tail = last == std::string::npos ? low : low.substr(last + 1);
  const size_t first = low.find('/');
  const std::string head = first == std::string::npos ? "" : low.substr(0, first);
  const std::string owner = base::ToLowerASCII(base::TrimSpace(owned_by));
  if (base::HasPrefix(tail, "claude") || head == "anthropic" || base::ToLowerASCII(owned_by) == "anthropic") {
    return "Claude";
  }
  static const std::vector<std::pair<std::string_view, std::string_view>> prefixes = {
      {"gpt", "OpenAI"},     {"o1", "OpenAI"},      {"o3", "OpenAI"},       {"o4", "OpenAI"},
      {"chatgpt", "OpenAI"}, {"gemini", "Google"},  {"gemma", "Google"},    {"llama", "Meta"},
      {"mistral", "Mistral"}, {"mixtral", "Mistral"}, {"codestral", "Mistral"}, {"deepseek", "DeepSeek"},
      {"grok", "xAI"},       {"qwen", "Qwen"},      {"kimi", "Moonshot"},   {"glm", "Zhipu"}};
  for (const auto& [p, name] : prefixes) {
    if (base::HasPrefix(tail, p)) return std::string(name);
  }
  static const std::vector<std::pair<std::string_view, std::string_view>> words = {
      {"anthropic", "Claude"}, {"openai", "OpenAI"},   {"google", "Google"},     {"meta", "Meta"},
      {"mistral", "Mistral"},  {"mistralai", "Mistral"}, {"deepseek", "DeepSeek"}, {"xai", "xAI"},
      {"qwen", "Qwen"},        {"alibaba", "Qwen"},    {"moonshot", "Moonshot"}, {"moonshotai", "Moonshot"}};
  for (const std::string& v : {head, owner}) {
    // These values are passed over, leaving the decision to the next candidate or to "Other".
    if (v.empty() || v == "kelmo" || v == "system" || v == "organization-owner") continue;
    for (const auto& [w, name] : words) {
      if (v == w) return std::string(name);
    }
    // An unlisted vendor is shown under its own name, but only when short and of plain characters,
    // since owned_by has not been through SaneID.
    if (v.size() <= 40 && Alnum(v[0]) &&
        std::all_of(v.begin(), v.end(), [](char c) { return Alnum(c) || c == ' ' || c == '.' || c == '_' || c == '-'; })) {
      std::string out = v;
      out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
      return out;
    }
  }
  return "Other";
}

// Skips unusable entries one by one instead of failing the whole answer; of entries with the same
// id the first usable one wins.
Result<std::vector<Model>> Parse(std::string_view body) {
  auto v = json::ParseJSON(body);
  if (!v || !v->IsObj() || !v->Val("data").IsList()) return Errorf("the answer is not a model list");
  std::vector<Model> out;
  std::set<std::string> seen;
  for (const auto& e : *v->Val("data").IfList()) {
    const json::Obj* o = e.IfObj();
    if (o == nullptr) continue;
    const json::Value& label = o->Val("label");
    const json::Value& compat = o->Val("agent_compatible");
    // Null passes for both fields, but a value of the wrong type drops the entry.
    if ((!label.IsNull() && !label.IsString()) || (!compat.IsNull() && !compat.IsBool())) continue;
    const std::string id(o->Val("id").Str());
    const std::string owned(o->Val("owned_by").Str());
    if (!SaneID(id) || seen.count(id) || (compat.IsBool() && !compat.Bool())) continue;
    seen.insert(id);
    const std::string_view l = label.Str();
    out.push_back({id, (!l.empty() && l.size() <= 160) ? std::string(l) : Label(id), Provider(id, owned)});
    if (out.size() >= kMaxModels) break;
  }
  // An error and not an empty list, so that List takes the failure path and can still serve the
  // last good list.
  if (out.empty()) return Errorf("the answer has no usable model");
  return out;
}

Catalog::Catalog() : s_(std::make_shared<State>()) {}

Catalog::~Catalog() = default;

namespace {

// Call with State::mu held. After a failure the last good list stands in, as a copy marked stale,
// but only if its fingerprint matches: another account's models are not shown.
modelcat::List AnswerFrom(const Catalog::Entry& e, const std::shared_ptr<const Catalog::Entry>& good) {
  if (e.failed) {
    if (good && good->fp == e.fp) {
      modelcat::List l = good->list;
      l.Stale = true;
      return l;
    }
    return e.list;
  }
  return e.list;
}

}  // namespace

modelcat::List Catalog::List(const base::Context& ctx) {
  if (!Creds) return Fallback();
  // The stamp is taken before the read: a change during the read moves it
  // on, so what is remembered below can only be found under an older one.
  const std::optional<CredStamp> stamp = Stamp ? Stamp() : std::nullopt;
  // The fetch thread captures this pointer and copies of the hooks, not the catalog itself.
  std::shared_ptr<State> s = s_;
  // Under s->mu. A failed read is not remembered: the next caller reads
  // again, as it would without a stamp.
  const auto remember = [&](bool read, std::optional<Fingerprint> fp) {
    if (stamp && read) {
      s->known = State::Known{*stamp, fp};
    } else {
      s->known.reset();
    }
  };
  // Read without s->mu, so a slow read does not hold up Cached or other callers.
  auto creds = Creds(ctx);
  if (!creds) {
    std::lock_guard l(s->mu);
    remember(false, std::nullopt);
    return Fallback();
  }
  const std::string base = creds->first;
  const std::string key(base::TrimSpace(creds->second));
  if (key.empty() || base.empty()) {
    std::lock_guard l(s->mu);
    remember(true, std::nullopt);
    return Fallback();
  }
  const Fingerprint fp = FP(base, key);
  const auto now = [this] { return Clocks->Wall(); };

  std::shared_ptr<Call> call;
  {
    std::unique_lock l(s->mu);
    remember(true, fp);
    // A live failed entry answers here too, so a failing gateway is not asked again for kFailTTL.
    if (s->cache && s->cache->fp == fp && now() - s->cache->at < s->cache->ttl) return AnswerFrom(*s->cache, s->good);
    if (s->flight && s->flight->fp == fp) {
      call = s->flight;
    } else {
      call = std::make_shared<Call>();
      call->fp = fp;
      s->flight = call;
      // The fetch runs on its own thread, beyond this caller's cancellation,
      // so that it fills the cache for later callers.
      const bool started = fetches_.Go("model catalog", [s, call, client = Client, clock = Clocks, logf = Logf, base,
                                                         key](const base::Context& fctx) {
        base::Guarded("model catalog", logf, [&] {
          Catalog hooks;
          hooks.Client = client;
          auto models = Fetch(fctx, hooks, base, key);
          auto e = std::make_shared<Entry>();
          e->fp = call->fp;
          // The age counts from the end of the fetch, not from its start.
          e->at = clock->Wall();
          if (!models) {
            base::Logf(logf, "model catalog: backend catalog unavailable: {}", models.error().What());
            e->ttl = kFailTTL;
            e->failed = true;
            e->list = Fallback();
          } else {
            e->ttl = kGoodTTL;
            e->list = {"", Ordered(std::move(*models)), "kelmo", false};
            for (const auto& m : e->list.Models) e->ids.insert(m.Value);
          }
          // Locked only now that the network work is done and the entry is complete.
          std::lock_guard lk(s->mu);
          s->cache = e;
          if (!e->failed) s->good = e;
          // By now flight may belong to a newer call for other credentials, which must stay
          // joinable.
          if (s->flight == call) s->flight.reset();
          call->res = e;
          call->done = true;
          s->cv.notify_all();
        });
        // A fetch that threw still wakes its waiters.
        {
          std::lock_guard lk(s->mu);
          // This entry goes to the waiters but not into the cache, so the next caller starts a new
          // fetch at once.
          if (!call->done) {
            auto e = std::make_shared<Entry>();
            e->fp = call->fp;
            e->failed = true;
            e->list = Fallback();
            call->res = e;
            call->done = true;
            if (s->flight == call) s->flight.reset();
            s->cv.notify_all();
          }
        }
      });
      if (!started) {  // no thread for the fetch: this caller gets the fallback list
        // The lock has been held since flight was set, so nobody else can have joined this call.
        s->flight.reset();
        return Fallback();
      }
    }
    if (!base::Wait(s->cv, l, ctx, [&] { return call->done; })) return Fallback();
    // Answers from the call's own result, since s->cache may meanwhile hold an entry for other
    // credentials.
    return AnswerFrom(*call->res, s->good);
  }
}

// Each doubt gives nullopt, which sends the caller to List: no stamp, a stamp that has moved on,
// or an entry that is missing, expired or for another fingerprint.
std::optional<modelcat::List> Catalog::Cached() const {
  if (!Creds) return Fallback();
  if (!Stamp) return std::nullopt;
  const std::optional<CredStamp> stamp = Stamp();
  if (!stamp) return std::nullopt;
  const Clock::time_point now = Clocks->Wall();
  std::lock_guard l(s_->mu);
  if (!s_->known || s_->known->stamp != *stamp) return std::nullopt;
  if (!s_->known->fp) return Fallback();
  const auto& c = s_->cache;
  if (!c || c->fp != *s_->known->fp || now - c->at >= c->ttl) return std::nullopt;
  return AnswerFrom(*c, s_->good);
}

// Asks the last good entry whatever its age, so ids stay known while fetches fail; false until a
// first success.
bool Catalog::Has(std::string_view id) const {
  std::lock_guard l(s_->mu);
  return s_->good && s_->good->ids.count(std::string(id)) > 0;
}

// Leaves flight alone: waiters still get the answer of the call they joined.
void Catalog::Reset() {
  std::lock_guard l(s_->mu);
  s_->cache.reset();
  s_->good.reset();
  s_->known.reset();
}

}  // namespace orim::modelcat
