// The desktop window's in-process handler: the window check, the loopback
// rewrite, the session jar with its automatic sign-in, the sign-in page and
// the late handler the window shell holds before the server exists.
#include "api/desktop.h"

#include "api/errors.h"
#include "api/middleware.h"
#include "api/server.h"
#include "auth/secret.h"
#include "base/strings.h"
#include "httpd/server.h"

namespace orim::api {

// ---- the jar ------------------------------------------------------------------

std::pair<std::string, bool> DesktopJar::get() {
  // Token and flag are read under one lock, so a caller gets a pair that belongs together and not
  // the token of one state with the flag of another.
  std::lock_guard lock(mu_);
  return {sid_, signed_out_};
}

void DesktopJar::set(std::string token) {
  std::lock_guard lock(mu_);
  sid_ = std::move(token);
  signed_out_ = false;
}

// The caller passes the token it looked up. If another sign-in stored a new token in the meantime,
// the comparison fails and the new session stays. Unlike Clear, this leaves signed_out_ as it is,
// so the main window may sign in again by itself.
void DesktopJar::drop(std::string_view token) {
  {
    std::lock_guard lock(mu_);
    if (token.empty() || sid_ != token) return;
    sid_.clear();
  }
  // The inner block has released mu_ by now. runCallbacks locks it again, and std::mutex must not
  // be locked twice by one thread.
  runCallbacks();
}

void DesktopJar::Clear() {
  {
    std::lock_guard lock(mu_);
    sid_.clear();
    signed_out_ = true;
  }
  runCallbacks();
}

void DesktopJar::OnClear(std::function<void()> f) {
  std::lock_guard lock(mu_);
  on_clear_.push_back(std::move(f));
}

void DesktopJar::runCallbacks() {
  std::vector<std::function<void()>> fs;
  {
    std::lock_guard lock(mu_);
    // The callbacks run from a copy without the lock, so one of them may call back into the jar.
    // One added during the run is first called the next time.
    fs = on_clear_;
  }
  for (const auto& f : fs) f();
}

// ---- cookies ------------------------------------------------------------------

namespace {

bool safeRead(std::string_view m) { return m == "GET" || m == "HEAD"; }

}  // namespace

std::optional<SetCookie> parseSetCookie(std::string_view line) {
  std::vector<std::string> parts = base::Split(line, ";");
  if (parts.empty()) return std::nullopt;
  auto pair = parseCookie(parts[0]);
  if (!pair) return std::nullopt;
  const auto [name, value] = *pair;
  SetCookie out{std::string(name), std::string(value), false};
  for (size_t i = 1; i < parts.size(); i++) {
    std::string_view attr = base::TrimSpace(parts[i]);
    const size_t aeq = attr.find('=');
    // Without an equals sign aeq is npos and substr yields the whole attribute, so a bare
    // "Max-Age" matches the name and is skipped by the second test.
    if (!base::EqualFold(base::TrimSpace(attr.substr(0, aeq)), "max-age") || aeq == std::string_view::npos) continue;
    std::string_view v = base::TrimSpace(attr.substr(aeq + 1));
    // A Max-Age that is not a number is ignored, as browsers do.
    bool neg = false;
    if (!v.empty() && v.front() == '-') {
      neg = true;
      v.remove_prefix(1);
    }
    if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) continue;
    // The digits are judged as text, so a very long number cannot overflow: "0", "00" and "-5"
    // delete the cookie, "3600" does not. When Max-Age occurs more than once, the last numeric one
    // decides.
    out.deletes = neg || v.find_first_not_of('0') == std::string_view::npos;
  }
  return out;
}

HandoffResult handoffResult(const httpd::Headers& h) {
  HandoffResult out;
  for (std::string_view line : h.Values("Set-Cookie")) {
    auto c = parseSetCookie(line);
    if (!c || c->name != kSessionCookie || c->deletes || c->value.empty()) continue;
    out.token = c->value;
  }
  if (out.token.empty()) out.location = std::string(h.Get("Location"));
  return out;
}

void desktopNavigate(httpd::ResponseWriter& w, std::string_view target) {
  // The target enters the script as a JSON string that brings its own quotes. If it cannot be
  // encoded, the page goes to "/".
  const std::string js = encodeJSON(json::Value(std::string(target))).value_or("\"/\"");
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  (void)w.Reply(200, "<!doctype html><html><head><meta charset=\"utf-8\"><title>Orim AI</title></head><body><script>"
                     "location.replace(" +
                         js + ")</script></body></html>");
}

namespace {

// Takes the session cookies off an answer before any of it goes out: a new
// session is stored in the jar, a deleted one signs the jar out; the page
// never sees a Set-Cookie.
class jarWriter final : public httpd::ResponseWriter {
 public:
  jarWriter(httpd::ResponseWriter& w, DesktopJar& jar) : w_(w), jar_(jar) {}

  // Every call that can send the header comes through here first, and done_ lets only the first
  // one act. The cookies are applied in header order, so the last session cookie decides the jar's
  // state. One with an empty value counts as a sign-out.
  void capture() {
    if (done_) return;
    done_ = true;
    for (std::string_view line : w_.Header().Values("Set-Cookie")) {
      auto c = parseSetCookie(line);
      if (!c || c->name != kSessionCookie) continue;
      if (!c->value.empty() && !c->deletes) {
        jar_.set(c->value);
      } else {
        jar_.Clear();
      }
    }
    w_.Header().Del("Set-Cookie");
  }

  httpd::Headers& Header() override { return w_.Header(); }
  Result<void> Reply(int status, std::string_view body) override {
    capture();
    return w_.Reply(status, body);
  }
  Result<void> WriteHeader(int status) override {
    capture();
    return w_.WriteHeader(status);
  }
  Result<void> Write(std::string_view data) override {
    capture();
    return w_.Write(data);
  }
  Result<void> Finish() override {
    capture();
    return w_.Finish();
  }
  Result<std::unique_ptr<httpd::WebSocket>> Upgrade(const httpd::UpgradeOptions& opts) override {
    capture();
    return w_.Upgrade(opts);
  }
  bool Started() const override { return w_.Started(); }
  int Status() const override { return w_.Status(); }

 private:
  httpd::ResponseWriter& w_;
  DesktopJar& jar_;
  bool done_ = false;
};

}  // namespace

// ---- the handler -----------------------------------------------------------------

Desktop::Desktop(Server& s, WindowCheck is_main, WindowTokenFor window_token, httpd::Handler next)
    : Clock(RealStreamClock()),
      s_(s),
      is_main_(std::move(is_main)),
      window_token_(std::move(window_token)),
      next_(std::move(next)),
      streams_(std::make_shared<streamSet>()) {}

Desktop::~Desktop() = default;

// The route handler holds a plain pointer to the server and the Desktop a reference to it, so the
// returned shared_ptr keeps the Desktop alive but not the server.
std::shared_ptr<Desktop> Server::DesktopHandler(WindowCheck is_main, WindowTokenFor window_token) {
  httpd::Handler mux = [this](httpd::Request& r, httpd::ResponseWriter& w) { router_->Serve(r, w); };
  return std::make_shared<Desktop>(*this, std::move(is_main), std::move(window_token), SafeModeGuard(std::move(mux)));
}

httpd::Handler Desktop::Handler() {
  // shared_from_this needs a Desktop already owned by a shared_ptr, as DesktopHandler creates it.
  return [self = shared_from_this()](httpd::Request& r, httpd::ResponseWriter& w) { self->ServeHTTP(r, w); };
}

bool Desktop::hasHandoff() const { return s_.handoff_ != nullptr; }

std::optional<Desktop::Refusal> Desktop::windowCheck(const httpd::Request& r, const std::string& window,
                                                     bool main) const {
  if (isWebSocket(r)) return Refusal{501, "websockets are not served in the app window"};
  // A request without an Origin header passes this step; only a second value or a foreign one is
  // refused.
  const auto origins = r.headers.Values("Origin");
  if (origins.size() > 1) return Refusal{403, "origin not allowed"};
  if (origins.size() == 1 && origins[0] != kShellOrigin && origins[0] != kShellHTTPOrigin) {
    return Refusal{403, "origin not allowed"};
  }
  if (main) {
    if (safeRead(r.method) || r.method == "OPTIONS") return std::nullopt;
    const std::string want = window_token_ ? window_token_(window) : std::string();
    // An empty expected token is refused before the comparison. Otherwise a window without a token
    // would match a request whose header is empty.
    if (want.empty() || !auth::equalBytes(r.headers.Get(kWindowTokenHeader), want)) {
      return Refusal{403, "window token required"};
    }
    return std::nullopt;
  }
  const std::string_view p = r.path;
  bool viewer = p == "/api/fs/raw";
  if (constexpr std::string_view kFiles = "/api/files/"; p.starts_with(kFiles)) {
    const std::string_view rest = p.substr(kFiles.size());
    // Exactly one path segment may follow the prefix: "/api/files/abc" passes, "/api/files/" and
    // "/api/files/a/b" do not.
    viewer = !rest.empty() && rest.find('/') == std::string_view::npos;
  }
  if (safeRead(r.method) && viewer) return std::nullopt;
  return Refusal{403, "not allowed from this window"};
}

httpd::Request Desktop::rewrite(const httpd::Request& r) const {
  httpd::Request out = r;
  out.peer = httpd::Peer{};
  out.peer.kind = httpd::Peer::Kind::kInProcess;
  out.peer.address = "127.0.0.1";
  out.peer.port = 0;
  out.peer.tls = false;
  markDesktop(out);
  // The target is rebuilt so that it agrees with path and query: "/api/x" with "a=1" gives
  // "/api/x?a=1".
  out.target = out.query.empty() ? out.path : out.path + "?" + out.query;
  std::vector<std::string> gone = {"Cookie", "Host", std::string(kWindowTokenHeader), "Forwarded", "X-Real-Ip"};
  // The names are gathered first and deleted afterwards, so the headers do not change while they
  // are being walked.
  for (const auto& [name, value] : out.headers.All()) {
    if (name.size() >= 12 && base::EqualFold(std::string_view(name).substr(0, 12), "x-forwarded-")) gone.push_back(name);
  }
  for (const std::string& name : gone) out.headers.Del(name);
  out.headers.Set("Host", "127.0.0.1");
  return out;
}

Result<std::optional<auth::Session>> Desktop::Principal(const base::Context& ctx) {
  using Opt = std::optional<auth::Session>;
  if (s_.Auth == nullptr) return Opt();
  const std::string token = jar_.get().first;
  if (token.empty()) return Opt();
  // A failed lookup returns here with the token kept; only a lookup that succeeds and finds no
  // session drops it.
  Opt s = TRY(s_.Auth->Session(ctx, token));
  if (!s) jar_.drop(token);
  return s;
}

// Callers check hasHandoff first, since handoff_ is dereferenced here, and hold the jar's mint
// lock. The request is copied and turned into a GET without a body, so the page's own method,
// query and body do not reach the hand-off.
Result<HandoffResult> Desktop::internalHandoff(const httpd::Request& r) {
  const std::string nonce = TRY(s_.handoff_->Mint());
  httpd::Request h = r;
  h.method = "GET";
  h.path = "/api/desktop/handoff";
  // The nonce is base64url: it stands in a query as it is.
  h.query = "n=" + nonce;
  h.target = h.path + "?" + h.query;
  h.SetBody(std::string());
  h.content_length = 0;
  h.chunked = false;
  httpd::MemoryWriter capture;
  TRY(s_.handoff(capture, h, s_.handoff_.get()));
  return handoffResult(capture.Header());
}

std::string Desktop::sessionFor(httpd::Request& r, bool main) {
  if (s_.Auth == nullptr) return {};
  auto [token, signed_out] = jar_.get();
  if (!token.empty()) {
    auto s = s_.Auth->Session(r.Ctx(), token);
    // A failed lookup keeps the token: the route's own lookup decides.
    if (!s || *s) return token;
    jar_.drop(token);
  }
  // Reached with an empty jar or right after a stale token was dropped. An empty result means the
  // request goes on without a session cookie.
  if (!main || signed_out || !hasHandoff()) return {};
  std::lock_guard mint(jar_.mint_);
  // The jar is read again because it may have changed while this thread waited. With two requests
  // on an empty jar, the first stores its token and the second finds that one here instead of
  // minting another. A sign-out during the wait returns empty.
  auto [now, out] = jar_.get();
  if (!now.empty() || out) return now;
  auto res = internalHandoff(r);
  if (!res || res->token.empty()) return {};
  jar_.set(res->token);
  return res->token;
}

// Unlike sessionFor, this signs in even when the jar is signed out or already holds a token;
// storing the new token ends the signed-out state.
void Desktop::signInPage(httpd::ResponseWriter& w, httpd::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Referrer-Policy", "no-referrer");
  if (hasHandoff()) {
    Result<HandoffResult> res = HandoffResult{};
    {
      // The lock covers the hand-off and the store, and is released before the answer is written.
      std::lock_guard mint(jar_.mint_);
      res = internalHandoff(r);
      if (res && !res->token.empty()) jar_.set(res->token);
    }
    if (!res) return writeError(w, r, res.error(), [this](std::string_view l) { s_.logLine(l); });
    if (!res->token.empty()) return desktopNavigate(w, "/");
    if (!res->location.empty()) return desktopNavigate(w, "/#/setup");
  }
  writeJSON(w, ErrInvalidHandoff().Status, ErrInvalidHandoff().Body);
}

void Desktop::ServeHTTP(httpd::Request& r, httpd::ResponseWriter& w) {
  // Counted from here to the answer's end, so that the daemon does not free
  // the services under a request of the window (a doctor run, an upload)
  // still being answered on a page thread; its context ends with the daemon.
  auto added = addStream(true);
  if (!added) {
    w.Header().Set("Cache-Control", "no-store");
    writeJSON(w, 503, json::Obj{{"detail", "stopping"}});
    return;
  }
  auto [stopping, left] = std::move(*added);
  // Runs on every way out of the function. Locals are destroyed in reverse order, so the stop
  // callback, the rewritten request and the jar writer are gone before the request is reported as
  // finished.
  struct leaveAtEnd {
    std::function<void()> f;
    ~leaveAtEnd() { f(); }
  } leaver{left};
  auto [ctx, end] = r.Ctx().WithCancel();
  // If the stop was already requested, the callback runs at once, so a request that starts during
  // shutdown still gets an ended context.
  std::stop_callback on_stop(stopping.StopToken(), [end = end] { end.Cancel(); });
  r.SetContext(ctx);
  const std::string window(r.headers.Get(kWindowIDHeader));
  const bool main = !window.empty() && is_main_ && is_main_(window);
  if (auto no = windowCheck(r, window, main)) {
    writeJSON(w, no->status, json::Obj{{"detail", no->msg}});
    return;
  }
  // The window check has to come before this, because the copy no longer carries the window token
  // it compares.
  httpd::Request rr = rewrite(r);
  // Taken before sessionFor, which would otherwise run the automatic sign-in first.
  if (main && safeRead(rr.method) && rr.path == "/api/desktop/handoff") return signInPage(w, rr);
  if (const std::string token = sessionFor(rr, main); !token.empty()) {
    rr.headers.Set("Cookie", std::string(kSessionCookie) + "=" + token);
  }
  markRemote(rr);
  jarWriter jw(w, jar_);
  next_(rr, jw);
  // Covers a route that returned without writing anything: its cookies still reach the jar. After
  // an earlier capture this does nothing.
  jw.capture();
  // A body the route could not read is answered as the listener would.
  if (!w.Started() && rr.BodyError()) {
    const int* st = As<int>(*rr.BodyError());
    (void)httpd::ReplyStatus(w, st ? *st : 400);
  }
}

// ---- the late handler ---------------------------------------------------------------

void LateHandler::Set(httpd::Handler h) {
  // An empty handler is stored as a null pointer, because ServeHTTP tests the pointer and not the
  // function inside it.
  h_.store(h ? std::make_shared<const httpd::Handler>(std::move(h)) : nullptr);
}

void LateHandler::ServeHTTP(httpd::Request& r, httpd::ResponseWriter& w) const {
  // The loaded shared_ptr keeps the handler alive for the whole call, even if Set replaces or
  // removes it meanwhile.
  if (auto h = h_.load()) return (*h)(r, w);
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Retry-After", "1");
  writeJSON(w, 503, json::Obj{{"detail", "starting"}});
}

}  // namespace orim::api
