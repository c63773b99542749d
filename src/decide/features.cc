// The agent's server-side features and the tier of one task, asked of the
// gateway on the decision client. Nothing of these calls is logged.
#include "base/strings.h"
#include "decide/decide.h"

namespace orim::decide {

// One exchange with the gateway. Every early return, from an unset hook to an unreadable body,
// gives status 0 and an empty body, so callers look at the status and need no separate error path.
Client::Called Client::call(const base::Context& ctx0, std::string_view method, std::string_view path,
                            std::optional<std::string> body) const {
  if (!Token || !SignedIn || !SignedIn(ctx0)) return {};
  auto [ctx, cancel] = ctx0.WithTimeout(std::chrono::duration_cast<base::Clock::duration>(timeout()));
  // Calls the canceller on each way out, so the timeout's context ends together with the call.
  struct Cancel {
    base::Canceller c;
    ~Cancel() { c(); }
  } on_exit{cancel};
  // The token is fetched under the same timeout as the request, so a slow fetch shortens the time
  // left for the gateway.
  auto tok = Token(ctx);
  if (!tok || base::TrimSpace(*tok).empty()) return {};
  auto tr = httpClient(ctx, false);
  if (!tr) return {};
  outbound::Request req;
  req.Method = std::string(method);
  req.URL = base() + std::string(path);
  outbound::HeaderSet(req.Header, "Authorization", "Bearer " + std::string(base::TrimSpace(*tok)));
  outbound::HeaderSet(req.Header, "Accept", "application/json");
  if (body) {
    outbound::HeaderSet(req.Header, "Content-Type", "application/json");
    req.Body = std::move(*body);
  }
  auto resp = tr->RoundTrip(outbound::WithLimit(ctx, kMaxAnswer), req);
  if (!resp) return {};
  auto text = outbound::ReadCapped(*resp, kMaxAnswer);
  if (!text) return {};
  return {resp->StatusCode, std::move(*text)};
}

// Gives a whole result or none: one bad rule, as in [1, "x"], also drops the 1 already read. The
// text null gives an empty value, not nullopt.
std::optional<FeaturesBody> DecodeFeatures(std::string_view text) {
  auto v = json::ParseJSON(text);
  if (!v || !(v->IsObj() || v->IsNull())) return std::nullopt;
  FeaturesBody f;
  if (v->IsNull()) return f;
  const json::Value& rules = v->Val("rules");
  if (const json::List* l = rules.IfList()) {
    std::vector<int64_t> got;
    for (const auto& r : *l) {
      auto n = r.Int();
      if (!n) return std::nullopt;
      got.push_back(*n);
    }
    f.Rules = std::move(got);
  } else if (!rules.IsNull()) {
    return std::nullopt;
  }
  const json::Value& tier = v->Val("task_tier");
  if (tier.IsBool()) {
    f.TaskTier = tier.Bool();
  } else if (!tier.IsNull()) {
    return std::nullopt;
  }
  return f;
}

decide::Features Client::Features(const base::Context& ctx) const {
  Called c = call(ctx, "GET", "/v1/agent/features", std::nullopt);
  // A 404 is a firm answer of no features, so Definite is true. Other statuses but 200, and a body
  // that does not decode, leave it false, which lets a caller tell "unknown" from "none".
  if (c.status == 404) return {{}, false, true};
  if (c.status != 200) return {};
  auto body = DecodeFeatures(c.body);
  if (!body) return {};
  decide::Features f;
  if (body->Rules) f.Rules = std::move(*body->Rules);
  f.TaskTier = body->TaskTier;
  f.Definite = true;
  return f;
}

TierAnswer Client::Tier(const base::Context& ctx, std::string_view title, std::string_view prompt) const {
  json::Obj req{{"prompt", Clean(json::Value(std::string(prompt)))}};
  // A blank title is left out of the request altogether; both texts go through Clean before they
  // leave.
  if (!base::TrimSpace(title).empty()) req.Add("title", Clean(json::Value(std::string(title))));
  auto text = json::Marshal(req);
  if (!text) return {"", "unavailable"};
  Called c = call(ctx, "POST", "/v1/agent/task-tier", HTMLEscaped(*text));
  json::Value status, tier;
  if (auto v = json::ParseJSON(c.body); v && v->IsObj()) {
    // A member of the wrong type leaves the answer unread, like a body
    // that is not JSON.
    const json::Value& s = v->Val("status");
    const json::Value& t = v->Val("tier");
    if ((s.IsString() || s.IsNull()) && (t.IsString() || t.IsNull())) {
      status = s;
      tier = t;
    }
  }
  // Tested ahead of FailStatus, so a 404 gets this word whatever its body says. The status 0 of a
  // failed call falls through to FailStatus.
  if (c.status == 404) return {"", "not_found"};
  if (c.status == 200 && status.Str() == "ok") return {std::string(tier.Str()), "ok"};
  return {"", FailStatus(c.status, status)};
}

}  // namespace orim::decide
