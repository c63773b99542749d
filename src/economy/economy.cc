/*
 * Runs one operation ("get", "models" or "submit") against the background job service and turns
 * every outcome into a Result. Execute checks the operation before any network use, then gets a
 * token, picks a transport, sends one request and reads a size-capped answer. A job in the answer
 * passes through DecodeJob, which checks types, and then ValidJob, which checks values and
 * overwrites several fields with fixed ones. Failures go through Fail, which pairs a status word
 * with its text from Advice. DecodeResult is a separate path that reads a Result back from JSON
 * with type checks only.
 */
#include "economy/economy.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/civil.h"
#include "base/strings.h"

namespace orim::economy {

namespace {

constexpr std::chrono::seconds kTimeout{20};

// Upper-case digits are refused, so UUID accepts a single spelling of an id and ids can be
// compared as plain text.
bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A lower-case UUID: 8-4-4-4-12 hex digits.
bool UUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!Hex(s[i])) {
      return false;
    }
  }
  return true;
}

// The key is sent as a header value, so spaces, line breaks and other characters outside this
// small set must not get through. It needs 1 to 128 characters and must start with a letter or
// digit: "job-1" passes, "-job" does not.
bool KeyOK(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [&](char c) { return alnum(c) || c == '.' || c == '_' || c == ':' || c == '-'; });
}

// Decoding helpers: a member of the wrong type fails the decode; a missing
// or null one leaves the field as it was.
bool Str(const json::Obj& o, std::string_view k, std::string& out) {
  const json::Value* v = o.Get(k);
  if (v == nullptr || v->IsNull()) return true;
  if (!v->IsString()) return false;
  out = *v->IfString();
  return true;
}
// The number is kept in its JSON form; ValidJob parses its text later and checks the range.
bool Num(const json::Obj& o, std::string_view k, json::Number& out) {
  const json::Value* v = o.Get(k);
  if (v == nullptr || v->IsNull()) return true;
  if (!v->IsNumber()) return false;
  out = *v->IfNumber();
  return true;
}
bool Int(const json::Obj& o, std::string_view k, int64_t& out) {
  const json::Value* v = o.Get(k);
  if (v == nullptr || v->IsNull()) return true;
  auto n = v->Int();
  if (!n) return false;
  out = *n;
  return true;
}

// Checks shape only. Missing members pass, leaving an empty id or credits of "0", so a decoded job
// is not yet a valid one; Execute applies ValidJob afterwards.
std::optional<Job> DecodeJob(const json::Value& v) {
  const json::Obj* o = v.IfObj();
  if (o == nullptr) return std::nullopt;
  Job j;
  if (!Str(*o, "id", j.id) || !Str(*o, "model", j.model) || !Str(*o, "name", j.name) || !Str(*o, "status", j.status) ||
      !Num(*o, "reserved_credits", j.reserved_credits) || !Num(*o, "charged_credits", j.charged_credits) ||
      !Str(*o, "created_at", j.created_at) || !Str(*o, "expires_at", j.expires_at) ||
      !Int(*o, "retry_after_seconds", j.retry_after_seconds)) {
    return std::nullopt;
  }
  if (const json::Value* r = o->Get("result"); r != nullptr && !r->IsNull()) {
    const json::Obj* ro = r->IfObj();
    if (ro == nullptr) return std::nullopt;
    Output out;
    if (!Str(*ro, "text", out.text)) return std::nullopt;
    // Missing usage leaves all three counts at zero, which ValidJob accepts; usage of a wrong type
    // fails the whole job.
    if (const json::Value* u = ro->Get("usage"); u != nullptr && !u->IsNull()) {
      const json::Obj* uo = u->IfObj();
      if (uo == nullptr || !Int(*uo, "input_tokens", out.usage.input_tokens) ||
          !Int(*uo, "output_tokens", out.usage.output_tokens) ||
          !Int(*uo, "cache_read_tokens", out.usage.cache_read_tokens)) {
        return std::nullopt;
      }
    }
    j.result = out;
  }
  if (const json::Value* e = o->Get("error"); e != nullptr && !e->IsNull()) {
    const json::Obj* eo = e->IfObj();
    if (eo == nullptr) return std::nullopt;
    JobError je;
    if (!Str(*eo, "code", je.code) || !Str(*eo, "message", je.message)) return std::nullopt;
    j.error = je;
  }
  return j;
}

// Rewrites the job while checking it, so after false it may be half changed and must be dropped.
bool ValidJob(Job& j) {
  static const std::vector<std::string_view> states = {"queued", "processing", "succeeded", "failed",
                                                       "needs_attention"};
  if (std::find(states.begin(), states.end(), j.status) == states.end()) return false;
  auto reserved = base::ParseFloat(j.reserved_credits.Text);
  auto charged = base::ParseFloat(j.charged_credits.Text);
  // Finiteness is tested before the comparisons below because each comparison with NaN is false,
  // which would let NaN pass them.
  if (!reserved || !charged || !std::isfinite(*reserved) || !std::isfinite(*charged)) return false;
  // A charge may equal the reservation but not exceed it: 3 of 3 passes, 4 of 3 fails.
  if (*reserved < 0 || *charged < 0 || *charged > *reserved) return false;
  j.name = std::string(kModelName);
  j.model = std::string(kModel);
  auto created = base::ParseStamp(j.created_at, true, true);
  auto expires = base::ParseStamp(j.expires_at, true, true);
  // Both stamps must parse and the expiry must be strictly later than the creation. They are then
  // written again in UTC, so callers see one format whatever offset came in.
  if (!created || !expires || *expires <= *created) return false;
  j.created_at = FormatUTC(created->secs, created->nanos);
  j.expires_at = FormatUTC(expires->secs, expires->nanos);
  // Only a succeeded job keeps its result, and it must have text and no negative count. In the
  // other states a result is dropped without failing the job.
  if (j.status == "succeeded") {
    if (!j.result || j.result->text.empty() || j.result->usage.input_tokens < 0 || j.result->usage.output_tokens < 0 ||
        j.result->usage.cache_read_tokens < 0) {
      return false;
    }
  } else {
    j.result.reset();
  }
  // An unknown code becomes "job_failed" and the message is replaced in every case, so the
  // service's own wording never reaches the caller.
  if (j.error) {
    static const std::vector<std::string_view> codes = {"job_failed", "job_expired", "result_unavailable",
                                                        "submission_uncertain"};
    if (std::find(codes.begin(), codes.end(), j.error->code) == codes.end()) j.error->code = "job_failed";
    j.error->message = "The background job needs attention.";
  }
  // The service's own delay is ignored: waiting states get 60 seconds, finished ones 0, which
  // ToJSON leaves out.
  j.retry_after_seconds = (j.status == "queued" || j.status == "processing") ? 60 : 0;
  return true;
}

}  // namespace

std::string FormatUTC(int64_t secs, int64_t nanos) {
  // Rounds down for times before 1970, where plain division would round towards zero and leave a
  // negative remainder. For -1 this gives day -1 and remainder 86399, so 1969-12-31T23:59:59Z.
  const int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const int64_t rem = secs - days * 86400;
  const auto [y, m, d] = base::CivilFromDays(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600, rem % 3600 / 60, rem % 60);
  if (nanos > 0) {
    // Padding to nine digits comes before trimming, as leading zeros carry the value: 5000 ns
    // becomes "000005000", then ".000005".
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

json::Obj Message::ToJSON() const { return {{"role", role}, {"content", content}}; }

json::Obj Input::ToJSON() const {
  json::Obj o;
  if (messages) {
    json::List l;
    for (const auto& m : *messages) l.push_back(m.ToJSON());
    o.Add("messages", std::move(l));
  } else {
    // Unset messages are written as null and an empty list as [], so the two stay distinct in
    // JSON; Execute refuses both.
    o.Add("messages", nullptr);
  }
  if (max_tokens != 0) o.Add("max_tokens", max_tokens);
  if (max_credits) o.Add("max_credits", *max_credits);
  return o;
}

json::Obj Operation::ToJSON() const {
  json::Obj o{{"operation", operation}};
  if (!id.empty()) o.Add("id", id);
  if (!key.empty()) o.Add("key", key);
  if (can_wait) o.Add("can_wait", true);
  o.Add("input", input.ToJSON());
  return o;
}

json::Obj Job::ToJSON() const {
  json::Obj o{{"id", id},
              {"model", model},
              {"name", name},
              {"status", status},
              {"reserved_credits", reserved_credits},
              {"charged_credits", charged_credits},
              {"created_at", created_at},
              {"expires_at", expires_at}};
  if (retry_after_seconds != 0) o.Add("retry_after_seconds", retry_after_seconds);
  if (result) {
    o.Add("result", json::Obj{{"text", result->text},
                              {"usage", json::Obj{{"input_tokens", result->usage.input_tokens},
                                                  {"output_tokens", result->usage.output_tokens},
                                                  {"cache_read_tokens", result->usage.cache_read_tokens}}}});
  }
  if (error) o.Add("error", json::Obj{{"code", error->code}, {"message", error->message}});
  return o;
}

json::Obj ModelInfo::ToJSON() const {
  return {{"id", id}, {"name", name}, {"execution", execution}, {"billing", billing}};
}

json::Obj Result::ToJSON() const {
  json::Obj o{{"status", status}};
  if (!hint.empty()) o.Add("hint", hint);
  if (job) o.Add("job", job->ToJSON());
  if (!models.empty()) {
    json::List l;
    for (const auto& m : models) l.push_back(m.ToJSON());
    o.Add("models", std::move(l));
  }
  return o;
}

// A word outside the table, such as "ok", gives an empty text.
std::string_view Advice(std::string_view status) {
  static const std::vector<std::pair<std::string_view, std::string_view>> t = {
      {"invalid",
       "Use a stable request key, text messages and a positive max_credits budget; this service is only for work "
       "that can wait."},
      {"unavailable",
       "The economy service is unavailable. Preserve the request key; do not create a second job to retry an "
       "uncertain submission."},
      {"sign_in_required", "Sign in to the Kelmo account to access background jobs."},
      {"not_allowed", "This account or key cannot access this background job."},
      {"credits_required", "The job needs available credits within its budget."},
      {"rate_limited", "Wait before checking or submitting again; keep the same request key."},
      {"request_conflict",
       "The request key belongs to different inputs. Inspect the existing job before submitting anything else."},
      {"not_found", "Background job not found for this account."},
  };
  for (const auto& [k, v] : t) {
    if (k == status) return v;
  }
  return {};
}

std::optional<economy::Result> DecodeResult(const json::Value& v) {
  const json::Obj* o = v.IfObj();
  if (o == nullptr) return std::nullopt;
  economy::Result r;
  if (!Str(*o, "status", r.status) || !Str(*o, "hint", r.hint)) return std::nullopt;
  if (const json::Value* j = o->Get("job"); j != nullptr && !j->IsNull()) {
    r.job = DecodeJob(*j);
    if (!r.job) return std::nullopt;
  }
  if (const json::Value* m = o->Get("models"); m != nullptr && !m->IsNull()) {
    const json::List* list = m->IfList();
    if (list == nullptr) return std::nullopt;
    // One entry of a wrong type fails the whole result; entries are not skipped one by one.
    for (const json::Value& e : *list) {
      const json::Obj* mo = e.IfObj();
      ModelInfo info;
      if (mo == nullptr || !Str(*mo, "id", info.id) || !Str(*mo, "name", info.name) ||
          !Str(*mo, "execution", info.execution) || !Str(*mo, "billing", info.billing)) {
        return std::nullopt;
      }
      r.models.push_back(std::move(info));
    }
  }
  return r;
}

economy::Result Fail(std::string_view status) { return {std::string(status), std::string(Advice(status)), {}, {}}; }

// Each word returned here has an entry in Advice. Server errors such as 503 and unlisted codes
// share "unavailable", whose advice is to keep the request key.
std::string_view StatusWord(int s) {
  switch (s) {
    case 400: return "invalid";
    case 401: return "sign_in_required";
    case 402: return "credits_required";
    case 403: return "not_allowed";
    case 404: return "not_found";
    case 409: return "request_conflict";
    case 429: return "rate_limited";
    default: return "unavailable";
  }
}

economy::Result Client::Execute(const base::Context& ctx0, const Operation& op) const {
  std::string method = "GET", path, body;
  if (op.operation == "get") {
    // The id becomes part of the URL path; the strict form keeps slashes and query characters out
    // of it.
    if (!UUID(op.id)) return Fail("invalid");
    path = "/v1/background/jobs/" + op.id;
  } else if (op.operation == "models") {
    path = "/v1/background/models";
  } else if (op.operation == "submit") {
    const Input& in = op.input;
    if (!op.can_wait || !KeyOK(op.key)) return Fail("invalid");
    if (!in.messages || in.messages->empty() || in.messages->size() > 64) return Fail("invalid");
    // The default is filled in before the range test: 0 becomes 2048 and passes, while -1 and 8193
    // are refused.
    const int64_t max_tokens = in.max_tokens == 0 ? kDefaultMaxTokens : in.max_tokens;
    if (max_tokens < 1 || max_tokens > 8192) return Fail("invalid");
    if (!in.max_credits || !std::isfinite(*in.max_credits) || *in.max_credits <= 0) return Fail("invalid");
    bool user = false;
    json::List msgs;
    for (const auto& m : *in.messages) {
      if (m.role != "system" && m.role != "user" && m.role != "assistant") return Fail("invalid");
      // One user message with more than white space is enough; system and assistant messages alone
      // are refused.
      if (m.role == "user" && !base::TrimSpace(m.content).empty()) user = true;
      msgs.push_back(m.ToJSON());
    }
    if (!user) return Fail("invalid");
    // Model and deferral are fixed here, so a caller cannot choose another model or an immediate
    // run.
    json::Obj b{{"messages", std::move(msgs)},
                {"max_tokens", max_tokens},
                {"max_credits", *in.max_credits},
                {"model", kModel},
                {"defer", true}};
    auto text = json::Marshal(b);
    // The limit applies to the encoded JSON, so escapes and member names count too, not just the
    // message texts.
    if (!text || text->size() > kMaxBody) return Fail("invalid");
    method = "POST";
    path = "/v1/background/jobs";
    body = std::move(*text);
  } else {
    return Fail("invalid");
  }
  // Both are called below, and calling an empty std::function throws, so a client without them
  // ends here.
  if (!Token || !BaseURL) return Fail("unavailable");
  // The 20 seconds start before the token is fetched; token, proxy settings and request share that
  // one budget.
  auto [ctx, cancel] = ctx0.WithTimeout(kTimeout);
  // The destructor cancels the context on every return below, early failures included.
  struct Cancel {
    base::Canceller c;
    ~Cancel() { c(); }
  } on_exit{cancel};
  auto tok = Token(ctx);
  if (!tok || tok->empty()) return Fail("sign_in_required");
  // A transport set on the client is used as it is; the proxy settings are then not loaded at all.
  std::optional<outbound::Transport> tr = Transport;
  if (!tr) {
    auto ps = netproxy::Load(ctx, Proxy);
    if (!ps) return Fail("unavailable");
    outbound::Options o;
    o.Proxy = ps->Proxy;
    o.NoProxy = ps->NoProxy;
    o.Timeout = kTimeout;
    o.MaxResponse = kMaxAnswer;
    tr = outbound::New(std::move(o)).Transport();
  }
  std::string base = BaseURL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  outbound::Request req;
  req.Method = method;
  req.URL = base + path;
  req.Body = body;
  outbound::HeaderSet(req.Header, "Authorization", "Bearer " + *tok);
  outbound::HeaderSet(req.Header, "Content-Type", "application/json");
  // Sent for submissions only: it carries the caller's key, the one to keep when the outcome of a
  // submission is uncertain.
  if (op.operation == "submit") outbound::HeaderSet(req.Header, "Idempotency-Key", op.key);
  auto resp = tr->RoundTrip(outbound::WithLimit(ctx, kMaxAnswer), req);
  if (!resp) return Fail("unavailable");
  // The body of a refusal is closed unread; the caller gets only the word for its status code.
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    resp->Body.Close();
    return Fail(StatusWord(resp->StatusCode));
  }
  auto text = outbound::ReadCapped(*resp, kMaxAnswer);
  if (!text) return Fail("unavailable");
  auto v = json::ParseJSON(*text);
  if (!v) return Fail("unavailable");
  if (op.operation == "models") {
    const json::Obj* o = v->IfObj();
    if (o == nullptr) return Fail("unavailable");
    const json::Value& data = o->Val("data");
    if (!data.IsList() && !data.IsNull()) return Fail("unavailable");
    economy::Result r{"ok", "", {}, {}};
    if (const json::List* l = data.IfList()) {
      for (const auto& e : *l) {
        if (!e.IsObj() && !e.IsNull()) return Fail("unavailable");
        const json::Value& id = e.Val("id");
        if (!id.IsString() && !id.IsNull()) return Fail("unavailable");
        // Only the one supported model is reported, once even if listed twice, with fixed texts
        // instead of the service's. If it is not listed, the result is "ok" with no models.
        if (id.Str() == kModel && r.models.empty()) {
          r.models.push_back({std::string(kModel), std::string(kModelName), "deferred", "credits"});
        }
      }
    }
    return r;
  }
  auto job = DecodeJob(*v);
  // The model must be compared before ValidJob runs, because ValidJob overwrites it with the
  // expected name and the test would then always pass.
  if (!job || !UUID(job->id) || job->model != kModel) return Fail("unavailable");
  // An answer about another job is refused, even if it is well formed.
  if (op.operation == "get" && job->id != op.id) return Fail("unavailable");
  if (!ValidJob(*job)) return Fail("unavailable");
  return {"ok", "", std::move(job), {}};
}

}  // namespace orim::economy
