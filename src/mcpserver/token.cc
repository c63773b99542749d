// The token endpoint: the LLM token and the sign-in headers of OAuth
// connectors, for a live run's token helper.
#include <cctype>
#include <condition_variable>
#include <thread>

#include "base/thread.h"
#include "base/wait.h"
#include "mcpserver/server.h"
#include "redact/redact.h"

namespace orim::mcpserver {

namespace {

// How long an ask stays in asked_. An ask by the same secret for the same connector inside this
// window counts as forced. Each ask restarts the clock: with asks at 0 s, 20 s and 45 s, the
// second and third are both forced, since the third comes 25 s after the second.
constexpr std::chrono::seconds kForceWindow{30};

// The answer when a live run gets no credential for a known connector: still status 200, with an
// empty headers object. The reason goes to the log, not to the caller.
json::Obj NoHeaders() { return json::Obj{{"headers", json::Obj{}}}; }


bool SchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

}  // namespace

std::string Canonical(std::string_view url) {
  // The fragment goes first, so that a colon or slash inside it cannot be taken for part of the
  // scheme or authority.
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  std::string out;
  std::string_view rest = url;
  auto colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool scheme = true;
    // One character that a scheme may not hold makes the whole prefix ordinary text: in "a/b:C"
    // the slash comes before the colon, so nothing is lowered.
    for (size_t i = 0; i < colon; ++i) scheme = scheme && SchemeChar(url[i], i == 0);
    if (scheme) {
      for (size_t i = 0; i < colon; ++i) out += static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
      out += ':';
      rest = url.substr(colon + 1);
    }
  }
  // The authority ends at the first slash or question mark. Ports and trailing slashes stay as
  // written, so a host with ":443" and the same host without it compare as different.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (!authority.empty()) {
      out += "//";
      for (char c : authority) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  out += rest;
  return out;
}

bool SameURL(std::string_view a, std::string_view b) { return Canonical(a) == Canonical(b); }

void Server::serveToken(httpd::Request& req, httpd::ResponseWriter& w) {
  if (req.method != "GET") return Plain(w, 405, "GET only");
  const std::string secret = TaskSecret(req.headers);
  std::pair<int, json::Value> r;
  if (req.QueryValue("kind").value_or("") == "llm") {
    r = LLMToken(req.Ctx(), secret);
  } else {
    // An empty parameter must count as absent. boundURL gives "" for a connector without a known
    // URL, and an empty url would compare equal to that.
    auto nonEmpty = [&](std::string_view k) -> std::optional<std::string> {
      auto v = req.QueryValue(k);
      if (!v || v->empty()) return std::nullopt;
      return v;
    };
    r = TokenHeaders(req.Ctx(), secret, nonEmpty("server"), nonEmpty("url"));
  }
  // The type of the value picks the format: a string is an error text sent as plain text, an
  // object is sent as JSON.
  if (r.second.IsString()) return Plain(w, r.first, r.second.Str());
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  (void)w.Reply(r.first, json::Marshal(r.second).value_or("{}"));
}

std::pair<int, json::Value> Server::LLMToken(const base::Context& ctx, const std::string& secret) const {
  auto task = TaskOf(secret);
  if (!task) return {401, "unknown task"};
  if (opts_.Core && opts_.Core->HasRunner()) {
    auto [tctx, cancel] = ctx.WithTimeout(opts_.TokenTimeout);
    auto tok = opts_.Core->LLMToken(tctx);
    cancel.Cancel();
    if (tok && !tok->empty()) return {200, json::Obj{{"token", *tok}}};
    // "<nil>" in the log means that the call succeeded but gave an empty token. An error's message
    // passes through redact::Keys before it is logged.
    logf("llm token for task {}: none ({})", *task, tok ? std::string("<nil>") : redact::Keys(tok.error().Message()));
  }
  return {503, "no token"};
}

std::string Server::boundURL(const base::Context& ctx, const std::string& name, const json::Obj& entry) const {
  // The URL stored with the sign-in wins over the one in the settings, so editing the entry's url
  // does not redirect a stored sign-in. The entry counts only when no URL is stored or the lookup
  // fails.
  if (auto stored = opts_.Core->OAuthURL(ctx, name); stored && *stored) return **stored;
  if (entry.Val("url").IsString()) return std::string(entry.Val("url").Str());
  return "";
}

std::pair<int, json::Value> Server::TokenHeaders(const base::Context& ctx, const std::string& secret,
                                                 const std::optional<std::string>& server,
                                                 const std::optional<std::string>& url) {
  auto task = TaskOf(secret);
  if (!task) return {401, "unknown task"};
  const std::string name = server.value_or("");
  auto servers = opts_.Core->Setting(ctx, "mcp.servers");
  if (!servers) {
    logf("token for connector {} (task {}): {}", name, *task, servers.error().Message());
    return {200, NoHeaders()};
  }
  const json::Value& entry = servers->Val(name);
  // Only a literal false disables a connector; an entry without "enabled" counts as on.
  if (!servers->IsObj() || !entry.IsObj() || entry.Val("auth") != json::Value("oauth") ||
      entry.Val("enabled") == json::Value(false)) {
    return {404, "unknown connector"};
  }
  if (url) {
    if (!SameURL(*url, boundURL(ctx, name, *entry.IfObj()))) {
      logf("token for connector {} (task {}): the run's url isn't the one signed in to", name, *task);
      return {200, NoHeaders()};
    }
  } else {
    // Without the URL it is about to call, the run could carry the bearer
    // anywhere: the run's helper always names it, so a request without one
    // gets nothing.
    logf("token for connector {} (task {}): asked without a url, refused", name, *task);
    return {200, NoHeaders()};
  }
  bool forced = false;
  {
    const Time now = opts_.Clocks->Wall();
    std::lock_guard g(mu_);
    // Expired asks are erased before the lookup, so a key that is still present is recent enough
    // and its mere presence means forced.
    for (auto it = asked_.begin(); it != asked_.end();) {
      if (now - it->second > kForceWindow) {
        it = asked_.erase(it);
      } else {
        ++it;
      }
    }
    auto key = std::make_pair(secret, name);
    forced = asked_.count(key) > 0;
    // The ask is recorded before its outcome is known, so a retry after a time-out or a failed
    // fetch is forced as well.
    asked_[key] = now;
  }
  if (!opts_.OAuth) {
    logf("token for connector {} (task {}): none (sign in needed)", name, *task);
    return {200, NoHeaders()};
  }
  struct Slot {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Result<std::string>> r;
  };
  // Shared ownership is needed because the caller may time out and return while the fetch is still
  // to write its result here.
  auto slot = std::make_shared<Slot>();
  // The fetch ends with the server, not with its caller.
  (void)fetches_.Go("mcp token fetch", [slot, src = opts_.OAuth, name, forced, log = opts_.Logf](const base::Context& c) {
    std::optional<Result<std::string>> r;
    bool ok = base::Guarded("mcp token fetch", log, [&] { r.emplace(src->AccessToken(c, name, forced)); });
    // The slot must be filled even when AccessToken throws, or the caller would wait out the whole
    // time-out.
    if (!ok || !r) r.emplace(Fail(Error("panic")));
    std::lock_guard g(slot->mu);
    slot->r = std::move(r);
    slot->cv.notify_all();
  });
  std::unique_lock lk(slot->mu);
  const auto until = base::Clock::now() + opts_.TokenTimeout;
  if (!base::Wait(slot->cv, lk, ctx, [&] { return slot->r.has_value(); }, until)) {
    // When the caller itself is gone this returns without a log line; only a real time-out is
    // logged.
    if (ctx.Done()) return {200, NoHeaders()};
    logf("token for connector {} (task {}): timed out", name, *task);
    return {200, NoHeaders()};
  }
  Result<std::string> r = std::move(*slot->r);
  lk.unlock();
  if (!r) {
    // Only the kind of the error is logged, not its message.
    logf("token for connector {} (task {}) failed: {}", name, *task, r.error().Kind().name);
    return {200, NoHeaders()};
  }
  if (r->empty()) {
    logf("token for connector {} (task {}): none (sign in needed)", name, *task);
    return {200, NoHeaders()};
  }
  logf("token for connector {} issued to task {}{}", name, *task, forced ? " (forced refresh)" : "");
  return {200, json::Obj{{"headers", json::Obj{{"Authorization", "Bearer " + *r}}}}};
}

}  // namespace orim::mcpserver
