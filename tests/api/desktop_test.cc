// The desktop window bridge through the test window shell: which window may
// do what, what reaches a route, the session jar with its automatic
// sign-in, the sign-in page, the late handler; and the message streams:
// their close codes, the live feed, the browser view on the fake DevTools
// server, slow pages and sign-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/desktop.h"
#include "api/middleware.h"
#include "api/own_server.h"
#include "api/server.h"
#include "api/web.h"
#include "auth/auth.h"
#include "auth/backoff.h"
#include "base/strings.h"
#include "base/wait.h"
#include "bus/bus.h"
#include "fakes/devtools/devtools.h"
#include "fakes/shell/shell.h"
#include "fakes/waitfor.h"
#include "registry/registry.h"
#include "store/store.h"
#include "store/store_fixture.h"

namespace orim::api {
namespace {

using fakes::FakeShell;
using fakes::FakeStream;
using fakes::ShellRequest;

// The token of window "1". The page has to send it in the window token header for a POST or
// DELETE, and in a browser stream's hello to be granted input.
constexpr const char* kToken = "window-token-of-the-main-window";

// What the probe route saw of its request.
struct Seen {
  std::string cookie, host, peer;
  // Names without values, as sent and with repeats kept, so that a test can count the Cookie
  // headers.
  std::vector<std::string> headers;
  bool desktop = false, remote = false, local = false;
};

// Puts the bridge between a fake window shell and a real server over a temporary store. A request
// goes from shell_ through late_ to the handler of d_ and on to the routes; a stream goes through
// lateStreams_ to d_. Both paths share the session jar of d_. Tests read the outcome from the
// answer, the jar, the store's session rows and what the probe route saw.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(ctx_, dir_.File("db/orim.db"));
    ASSERT_TRUE(st);
    db_ = std::move(*st);
    cfg_.DataDir = dir_.File("data");
    ASSERT_TRUE(config::EnsureDataDir(cfg_.DataDir));
    cfg_.CDPURL = chrome_.Base();
    s_ = testing::ForStore(cfg_, db_.get());
    // Same-user trust would admit every loopback request: the bridge's
    // requests must never get it.
    s_->PeerSameUser = [](const httpd::Request&) { return true; };
    // With this store enabled the bridge can sign the main window in by itself; the tests that
    // leave it out get 401.
    nonces_ = std::make_shared<auth::Handoff>();
    s_->EnableDesktopHandoff(nonces_);
    auto probe = [this](httpd::Request& r, httpd::ResponseWriter& w) {
      // Locked because requests may arrive on several threads at once, as in the test with ten
      // first requests.
      std::lock_guard lock(mu_);
      seen_ = Seen{std::string(r.headers.Get("Cookie")), std::string(r.headers.Get("Host")), r.peer.address, {},
                   inDesktop(r), remoteMarked(r), principalOf(r) && principalOf(r)->Local};
      for (const auto& [k, v] : r.headers.All()) seen_.headers.push_back(k);
      writeJSON(w, 200, json::Obj{{"ok", true}});
    };
    s_->Register("GET /api/probe", Access::kSession, probe);
    s_->Register("POST /api/probe", Access::kSession, probe);
    // Sets the session cookie and an unrelated one, to show what the bridge does with cookies
    // coming from a route.
    s_->Register("POST /api/probe/cookie", Access::kSession, [](httpd::Request&, httpd::ResponseWriter& w) {
      setCookie(w, kSessionCookie, "a-token-the-route-set", false, kCookieMaxAge);
      setCookie(w, "other", "x", false, 60);
      writeJSON(w, 200, json::Obj{{"ok", true}});
    });
    // Window "1" is a main window with a token, "3" a main window without one, and any other id,
    // such as "2" or an empty one, is not a main window. The cases below rely on these three
    // roles.
    d_ = s_->DesktopHandler([](const std::string& w) { return w == "1" || w == "3"; },
                            [](const std::string& w) { return w == "1" ? std::string(kToken) : std::string(); });
    // Stream timeouts run on this clock, so a test passes ten seconds by advancing it and never by
    // sleeping.
    clock_ = std::make_shared<fakes::ManualStreamClock>();
    d_->Clock = clock_;
    late_.Set(d_->Handler());
    lateStreams_.Set(d_);
    shell_ = std::make_unique<FakeShell>([this](httpd::Request& r, httpd::ResponseWriter& w) { late_.ServeHTTP(r, w); });
  }

  // Counts the sessions stored on the server, which can differ from what the jar holds: an emptied
  // jar may leave its row behind.
  size_t SessionRows() {
    auto all = db_->Sessions(ctx_);
    EXPECT_TRUE(all);
    return all ? all->size() : 0;
  }
  Seen LastSeen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // A stream served on a thread of its own until the test's end.
  FakeStream& Open(const std::string& name, const std::string& window = "1") {
    // Each stream is allocated on its own, so the reference handed out and the pointer in the
    // thread stay valid when the vector grows.
    streams_.push_back(std::make_unique<FakeStream>());
    FakeStream* c = streams_.back().get();
    // ServeStream returns when the stream has ended, so an open one needs its own thread. Tests
    // that expect an immediate refusal call it directly.
    threads_.emplace_back([this, c, name, window] { lateStreams_.ServeStream(name, window, *c); });
    return *c;
  }
  void TearDown() override {
    // Every stream is told to leave before any thread is joined; joining first would wait for
    // streams that have no reason to end.
    for (auto& c : streams_) c->Leave();
    for (auto& t : threads_) t.join();
  }

  base::Context ctx_;
  store::testing::TempDir dir_;
  fakes::FakeDevTools chrome_;
  config::Config cfg_;
  std::unique_ptr<store::Store> db_;
  testing::OwnServer s_;
  std::shared_ptr<auth::Handoff> nonces_;
  std::shared_ptr<Desktop> d_;
  std::shared_ptr<fakes::ManualStreamClock> clock_;
  // The shell and the streams go through these two holders and not to d_ itself, as in a window
  // opened before the server is ready.
  LateHandler late_;
  LateStreams lateStreams_;
  std::unique_ptr<FakeShell> shell_;
  // Guards seen_, which the probe route writes while the test may read it.
  std::mutex mu_;
  Seen seen_;
  std::vector<std::unique_ptr<FakeStream>> streams_;
  std::vector<std::thread> threads_;
};

// The message is inserted as it is, so it must not need JSON escaping.
std::string detail(std::string_view msg) { return std::string(R"({"detail":")") + std::string(msg) + "\"}"; }

// Runs the bridge's own refusals as a table. For a main window the origin is checked on reads too,
// and the token is wanted for POST and DELETE but not for GET or OPTIONS. Another window may do no
// more than GET or HEAD a single file under /api/files/ or the raw viewer; a POST from it is
// refused for the window even with the right token.
TEST_F(DesktopTest, WhichWindowMayDoWhat) {
  const std::string evil = "https://evil.example";
  const std::string shell = std::string(kShellOrigin), http = std::string(kShellHTTPOrigin);
  struct Case {
    const char* name;
    // Fields left out keep the shell's defaults, which act as a GET from the main window with the
    // shell's own origin.
    ShellRequest q;
    int status;  // 0: anything but a refusal of the bridge
    const char* msg;
  } cases[] = {
      {"main POST without token", {.method = "POST", .target = "/api/probe"}, 403, "window token required"},
      {"main POST wrong token", {.method = "POST", .target = "/api/probe", .token = "nope"}, 403, "window token required"},
      {"main POST right token", {.method = "POST", .target = "/api/probe", .token = kToken}, 200, nullptr},
      {"a main window without a token", {.method = "POST", .target = "/api/probe", .window = "3", .token = kToken}, 403,
       "window token required"},
      {"main DELETE without token", {.method = "DELETE", .target = "/api/sessions"}, 403, "window token required"},
      {"main OPTIONS needs no token", {.method = "OPTIONS", .target = "/api/probe"}, 0, nullptr},
      {"main GET", {.target = "/api/probe"}, 200, nullptr},
      {"main GET without Origin", {.target = "/api/probe", .origins = {}}, 200, nullptr},
      {"main GET from the http origin", {.target = "/api/probe", .origins = {http}}, 200, nullptr},
      {"a web site's Origin", {.target = "/api/probe", .origins = {evil}}, 403, "origin not allowed"},
      {"two Origin headers", {.target = "/api/probe", .origins = {shell, shell}}, 403, "origin not allowed"},
      {"an upgrade",
       {.target = "/ws", .headers = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}},
       501,
       "websockets are not served in the app window"},
      {"child viewer file", {.target = "/api/files/report.pdf", .window = "2"}, 0, nullptr},
      {"child raw viewer", {.target = "/api/fs/raw?path=/x", .window = "2"}, 0, nullptr},
      {"child HEAD viewer", {.method = "HEAD", .target = "/api/files/7", .window = "2"}, 0, nullptr},
      {"child two segments", {.target = "/api/files/a/b", .window = "2"}, 403, "not allowed from this window"},
      {"child files root", {.target = "/api/files/", .window = "2"}, 403, "not allowed from this window"},
      {"child chat", {.target = "/api/chat", .window = "2"}, 403, "not allowed from this window"},
      {"child POST viewer", {.method = "POST", .target = "/api/files/x", .window = "2", .token = kToken}, 403,
       "not allowed from this window"},
      {"no window id", {.target = "/api/probe", .window = ""}, 403, "not allowed from this window"},
  };
  for (const auto& c : cases) {
    auto a = shell_->Do(c.q);
    // These cases end at the bridge's decision. The file asked for need not exist, so any status
    // passes except 403 and 501, the two codes the bridge refuses with in this table.
    if (c.status == 0) {
      EXPECT_NE(a.status, 403) << c.name << ": " << a.body;
      EXPECT_NE(a.status, 501) << c.name;
      continue;
    }
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.msg) {
      EXPECT_EQ(a.body, detail(c.msg)) << c.name;
    }
  }
}

TEST_F(DesktopTest, WhatReachesARoute) {
  // Sends what a page might try in order to pass for someone else: a session cookie of its own,
  // forwarding headers in mixed case and a foreign Host. The route must see the values the bridge
  // sets instead.
  auto a = shell_->Do({.target = "/api/probe",
                       .headers = {{"Cookie", "orim_agent_session=the-page-s; other=1"},
                                   {"X-Forwarded-For", "6.6.6.6"},
                                   {"X-Forwarded-Proto", "https"},
                                   {"x-forwarded-host", "evil"},
                                   {"Forwarded", "for=6.6.6.6"},
                                   {"X-Real-Ip", "6.6.6.6"},
                                   {std::string(kWindowTokenHeader), kToken},
                                   {"Host", "evil.example"}}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(a.headers.Has("Set-Cookie"));
  // get returns the session token and a flag that is true after a sign-out. The token is there
  // because this first request signed the main window in.
  const auto [token, out] = d_->Jar().get();
  ASSERT_FALSE(token.empty());
  const Seen s = LastSeen();
  // The page's own Cookie header is replaced and not extended: neither its session nor other=1
  // gets through.
  EXPECT_EQ(s.cookie, "orim_agent_session=" + token);
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.peer, "127.0.0.1");
  EXPECT_TRUE(s.desktop);
  // The remote mark goes with the missing loopback trust checked next. The fixture's peer test
  // says yes to any request, so local would be true if the trust were applied.
  EXPECT_TRUE(s.remote);
  EXPECT_FALSE(s.local) << "same-user loopback trust applied";
  for (const std::string& h : s.headers) {
    // Compared in lower case, because header names are case-blind and one was sent in lower case
    // on purpose.
    const std::string l = base::ToLowerASCII(h);
    EXPECT_FALSE(l.starts_with("x-forwarded-") || l == "forwarded" || l == "x-real-ip" ||
                 l == base::ToLowerASCII(kWindowTokenHeader))
        << h;
  }
  EXPECT_EQ(std::count(s.headers.begin(), s.headers.end(), "Cookie"), 1);

  // A session cookie a route sets goes into the jar, never to the page.
  auto set = shell_->Do({.method = "POST", .target = "/api/probe/cookie", .token = kToken});
  EXPECT_EQ(set.status, 200);
  EXPECT_FALSE(set.headers.Has("Set-Cookie"));
  // The route's token has replaced the one from the automatic sign-in, and the flag stays false: a
  // new session is not a sign-out.
  EXPECT_EQ(d_->Jar().get(), std::make_pair(std::string("a-token-the-route-set"), false));
}

TEST_F(DesktopTest, TheSignInPage) {
  // The page is the same for both methods, body included, as the shell hands it over. The session
  // goes into the jar, so the answer carries no cookie; the script then loads the start page,
  // whose requests are signed in.
  for (const char* method : {"GET", "HEAD"}) {
    auto a = shell_->Do({.method = method, .target = "/api/desktop/handoff?n=ignored"});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(a.headers.Get("Referrer-Policy"), "no-referrer");
    EXPECT_FALSE(a.headers.Has("Set-Cookie"));
    EXPECT_EQ(a.body,
              "<!doctype html><html><head><meta charset=\"utf-8\"><title>Orim AI</title></head><body><script>"
              "location.replace(\"/\")</script></body></html>");
  }
  // Each visit mints a session of its own, also after a sign-out.
  EXPECT_EQ(SessionRows(), 2u);
  // Clear empties the jar and raises its signed-out flag but deletes no row: the count goes from 2
  // to 3 with the next visit. That visit also lowers the flag again.
  d_->Jar().Clear();
  EXPECT_EQ(shell_->Get("/api/desktop/handoff").status, 200);
  EXPECT_EQ(SessionRows(), 3u);
  EXPECT_FALSE(d_->Jar().get().second);
  // A child window gets no sign-in page: the route itself answers it.
  auto child = shell_->Get("/api/desktop/handoff", "2");
  EXPECT_EQ(child.status, 403);

  // Without a hand-off store: no page, and no automatic sign-in.
  auto bare = testing::ForStore(cfg_, db_.get());
  auto d = bare->DesktopHandler([](const std::string&) { return true; }, nullptr);
  FakeShell plain(d->Handler());
  auto a = plain.Get("/api/desktop/handoff");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, detail("invalid or expired handoff"));
  // The 401 and the unchanged row count show that an ordinary request was not signed in either.
  EXPECT_EQ(plain.Get("/api/status").status, 401);
  EXPECT_EQ(SessionRows(), 3u);

  // A hand-off store but no store open: the hand-off's own error.
  auto unopened = testing::ForStore(cfg_, nullptr);
  // Enabling the hand-off with a null argument still turns the sign-in page on, so the request
  // gets as far as the missing store and is answered 503, not 401.
  unopened->EnableDesktopHandoff(nullptr);
  auto du = unopened->DesktopHandler([](const std::string&) { return true; }, nullptr);
  auto e = FakeShell(du->Handler()).Get("/api/desktop/handoff");
  EXPECT_EQ(e.status, 503);
  EXPECT_EQ(e.body, detail("the store is not open"));
  EXPECT_EQ(e.headers.Get("Cache-Control"), "no-store");
}

// handoffResult reads the Set-Cookie and Location headers of a hand-off answer. A usable session
// cookie gives its token and an empty location; without one the token is empty and the Location is
// passed on as the place to go.
TEST(DesktopHandoff, TheCapturedAnswer) {
  struct {
    const char* name;
    std::vector<std::string> cookies;
    const char* location;
    const char* token;
    const char* target;
  } cases[] = {
      {"a session", {"orim_agent_session=abc; HttpOnly; Max-Age=2592000; Path=/"}, "/", "abc", ""},
      {"the last one wins", {"orim_agent_session=one; Path=/", "orim_agent_session=\"two\"; Path=/"}, "/", "two", ""},
      {"a deletion", {"orim_agent_session=\"\"; Max-Age=0; Path=/"}, "/", "", "/"},
      {"a negative age", {"orim_agent_session=abc; Max-Age=-1"}, "/", "", "/"},
      {"another cookie", {"orim_agent_token=abc"}, "/setup", "", "/setup"},
      {"unparseable", {"orim_agent_session=a\"b", "orim_agent_session=a\\b", "=x", "orim_agent_session", "orim agent=x"}, "", "", ""},
      {"a bad age is ignored", {"orim_agent_session=abc; Max-Age=soon"}, "/", "abc", ""},
  };
  for (const auto& c : cases) {
    httpd::Headers h;
    for (const auto& line : c.cookies) h.Add("Set-Cookie", line);
    // An empty location stands for an answer without the header, not for an empty header value.
    if (*c.location) h.Set("Location", c.location);
    const HandoffResult r = handoffResult(h);
    EXPECT_EQ(r.token, c.token) << c.name;
    EXPECT_EQ(r.location, c.target) << c.name;
  }
}

TEST_F(DesktopTest, SignOutAndSessionsRevokedElsewhere) {
  // The first request signs the window in by itself, which makes the one row counted next.
  ASSERT_EQ(shell_->Get("/api/probe").status, 200);
  EXPECT_EQ(SessionRows(), 1u);
  FakeStream& live = Open("live");
  ASSERT_EQ(live.Message(0), R"({"type":"open"})");

  // A logout has three effects beyond its answer: the jar is emptied with the flag raised, the
  // open stream ends with 4401 and the row is gone. The raised flag is what keeps the next request
  // from signing straight back in.
  auto out = shell_->Do({.method = "POST", .target = "/api/logout", .token = kToken});
  EXPECT_EQ(out.status, 200);
  EXPECT_FALSE(out.headers.Has("Set-Cookie"));
  EXPECT_EQ(d_->Jar().get(), std::make_pair(std::string(), true));
  EXPECT_EQ(live.Message(1), R"({"type":"close","code":4401})");
  // No automatic sign-in until the sign-in page.
  EXPECT_EQ(shell_->Get("/api/probe").status, 401);
  EXPECT_EQ(SessionRows(), 0u);
  // The sign-in page lowers the flag, and ordinary requests work again.
  ASSERT_EQ(shell_->Get("/api/desktop/handoff").status, 200);
  EXPECT_EQ(shell_->Get("/api/probe").status, 200);
  EXPECT_EQ(SessionRows(), 1u);

  // Revoked from another device: a child window goes on without a session
  // (and signs nobody in); the main window signs in anew.
  const std::string old = d_->Jar().get().first;
  FakeStream& again = Open("live");
  ASSERT_EQ(again.Message(0), R"({"type":"open"})");
  // Deletes the sessions behind the bridge's back: the stream ends at once, but the jar still
  // holds the dead token until a request tries it.
  ASSERT_TRUE(s_->Auth->RevokeAll(ctx_, std::nullopt));
  EXPECT_EQ(again.Message(1), R"({"type":"close","code":4401})");
  EXPECT_EQ(shell_->Get("/api/files/1", "2").status, 401);
  // The token is dropped but the flag stays false, unlike after a logout, so the main window may
  // be signed in again by its next request.
  EXPECT_EQ(d_->Jar().get(), std::make_pair(std::string(), false));
  EXPECT_EQ(SessionRows(), 0u);
  EXPECT_EQ(shell_->Get("/api/probe").status, 200);
  EXPECT_NE(d_->Jar().get().first, old);
  EXPECT_EQ(SessionRows(), 1u);
}

// All ten threads find the jar empty. The bridge must let one of them sign in and have the others
// use its session; a sign-in per request would leave up to ten rows.
TEST_F(DesktopTest, TenFirstRequestsMakeOneSession) {
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; i++) {
    ts.emplace_back([&] {
      if (shell_->Get("/api/probe").status == 200) ok++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 10);
  EXPECT_EQ(SessionRows(), 1u);
}

TEST_F(DesktopTest, StartingUntilInstalled) {
  // A holder of its own, since the fixture's is filled in SetUp.
  LateHandler late;
  FakeShell early([&](httpd::Request& r, httpd::ResponseWriter& w) { late.ServeHTTP(r, w); });
  // Until a handler is set the holder answers by itself, for the sign-in page as for any route.
  // Retry-After invites the page to try again, and no-store keeps the passing 503 out of the
  // cache.
  auto check = [&](const char* target) {
    auto a = early.Get(target);
    EXPECT_EQ(a.status, 503) << target;
    EXPECT_EQ(a.body, detail("starting")) << target;
    EXPECT_EQ(a.headers.Get("Retry-After"), "1") << target;
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store") << target;
  };
  check("/api/probe");
  check("/api/desktop/handoff");
  late.Set(d_->Handler());
  EXPECT_EQ(early.Get("/api/desktop/handoff").status, 200);
  // Setting null takes the handler away and brings the same starting answer back.
  late.Set(nullptr);
  check("/api/probe");
}

TEST_F(DesktopTest, SafeModeStillGuards) {
  cfg_.SafeMode = true;
  // Set on the server's Cfg as well as on the fixture's cfg_, so the outcome does not depend on
  // which of them is read.
  s_->Cfg.SafeMode = true;
  // The window token is right, so the bridge lets the request through and the refusal comes from
  // the server behind it.
  auto a = shell_->Do({.method = "POST", .target = "/api/probe", .token = kToken});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, detail("safe mode: the API is read-only"));
}

// ---- message streams ----------------------------------------------------------

TEST_F(DesktopTest, StreamCloseCodes) {
  // Never given a bridge, so it stands for the time before the server is ready.
  LateStreams early;
  struct Case {
    const char* name;
    const char* stream;
    const char* window;
    // Signing in first makes sure that the close code comes from the window, the name or the
    // missing bridge, and not from an empty jar.
    bool signed_in;
    bool late;
    int code;
  } cases[] = {
      {"no window id", "live", "", true, false, 4403},
      {"a child window", "live", "2", true, false, 4403},
      {"a child's browser", "browser", "2", true, false, 4403},
      {"an unknown name", "logs", "1", true, false, 1008},
      {"before the server is ready", "live", "1", true, true, 1013},
      {"an empty jar", "live", "1", false, false, 4401},
      {"an empty jar's browser", "browser", "1", false, false, 4401},
  };
  for (const auto& c : cases) {
    if (c.signed_in) {
      ASSERT_EQ(shell_->Get("/api/desktop/handoff").status, 200);
    } else {
      d_->Jar().Clear();
    }
    // Served on the test's own thread: each of these streams is refused, so the call returns
    // without anyone leaving.
    FakeStream s;
    if (c.late) {
      early.ServeStream(c.stream, c.window, s);
    } else {
      lateStreams_.ServeStream(c.stream, c.window, s);
    }
    // The close message is the only one: a refused stream is never announced as open.
    EXPECT_EQ(s.Messages(), std::vector<std::string>{R"({"type":"close","code":)" + std::to_string(c.code) + "}"})
        << c.name;
    EXPECT_TRUE(s.Closed()) << c.name;
  }
  EXPECT_EQ(d_->OpenStreams(), 0u);
  // Streams never sign in, not even with an empty jar.
  auto fresh = s_->DesktopHandler([](const std::string&) { return true; }, nullptr);
  const size_t rows = SessionRows();
  FakeStream s;
  fresh->ServeStream("live", "1", s);
  EXPECT_EQ(s.Messages(), std::vector<std::string>{R"({"type":"close","code":4401})"});
  EXPECT_EQ(SessionRows(), rows);

  // A server without a store: 4401.
  auto bare = testing::ForStore(cfg_, nullptr);
  auto d = bare->DesktopHandler([](const std::string&) { return true; }, nullptr);
  FakeStream none;
  d->ServeStream("live", "1", none);
  EXPECT_EQ(none.Messages(), std::vector<std::string>{R"({"type":"close","code":4401})"});
}

TEST_F(DesktopTest, ALookupErrorIs1011) {
  ASSERT_EQ(shell_->Get("/api/desktop/handoff").status, 200);
  // The jar still holds a token, but the store can no longer be asked about it. The stream must
  // tell this failure (1011) from a session that is known to be gone (4401).
  ASSERT_TRUE(db_->Close(ctx_));
  FakeStream s;
  lateStreams_.ServeStream("live", "1", s);
  EXPECT_EQ(s.Messages(), std::vector<std::string>{R"({"type":"close","code":1011})"});
  // The stored token stays.
  EXPECT_FALSE(d_->Jar().get().first.empty());
}

TEST_F(DesktopTest, BrowserHellos) {
  ASSERT_EQ(shell_->Get("/api/desktop/handoff").status, 200);
  {
    // Silent for 10 s on the stream clock.
    FakeStream& s = Open("browser");
    // The clock may move only once the stream is waiting for its hello. Nine seconds leave it
    // open; the tenth closes it with 4400.
    ASSERT_TRUE(s.AwaitRead());
    clock_->Advance(std::chrono::seconds(9));
    EXPECT_FALSE(s.Closed());
    clock_->Advance(std::chrono::seconds(1));
    EXPECT_EQ(s.Message(0), R"({"type":"close","code":4400})");
  }
  // In turn: a wrong type, a fractional width, a tab that is no string, a list in place of an
  // object, text that is not JSON, and a hello longer than kMaxHello.
  for (const std::string& bad : std::vector<std::string>{R"({"type":"hi"})", R"({"type":"hello","width":1.5})", R"({"type":"hello","tab":7})",
                                R"([1])", "not json", R"({"type":"hello","tab":")" + std::string(kMaxHello, 'x') + "\"}"}) {
    FakeStream s;
    // Queued before the stream is served, so the direct call finds its hello at once and cannot
    // block.
    s.Say(bad);
    lateStreams_.ServeStream("browser", "1", s);
    EXPECT_EQ(s.Messages(), std::vector<std::string>{R"({"type":"close","code":4400})"}) << bad.substr(0, 40);
  }
  {
    // A read that throws ends the hello's reader, which still wakes the
    // stream: no hello, without waiting for the stream clock.
    FakeStream s;
    s.BreakReads();
    // Nobody advances the manual clock here, so if the broken reader failed to wake the stream
    // this call would hang.
    lateStreams_.ServeStream("browser", "1", s);
    EXPECT_EQ(s.Messages(), std::vector<std::string>{R"({"type":"close","code":4400})"});
  }
}

// A browser stream may be watched without the right window token, but what the page sends then has
// no effect. Two streams on the same tab, one with a wrong token and one with the right one, send
// the same reload and are told apart by the calls that reach the fake browser.
TEST_F(DesktopTest, BrowserStreamsGrantInputOnlyForTheWindowToken) {
  ASSERT_TRUE(s_->Registry->Update(ctx_, json::Obj{{"browser.mode", "own_chrome"}}));
  chrome_.SetTargets(json::List{json::Obj{{"id", "T1"}, {"type", "page"}, {"title", "t"}, {"url", "https://a.example/"}}});
  ASSERT_EQ(shell_->Get("/api/desktop/handoff").status, 200);
  FakeStream& wrong = Open("browser");
  // Neither the wrong token nor the negative height makes this a bad hello: the stream opens and
  // reports its tab.
  wrong.Say(R"({"type":"hello","tab":"T1","token":"wrong","width":800,"height":-5})");
  EXPECT_EQ(wrong.Message(0), R"({"type":"open"})");
  EXPECT_EQ(wrong.Message(1), R"({"type":"tab","id":"T1"})");
  // The view has to be running before the reload is sent, or a missing call would prove nothing.
  ASSERT_TRUE(chrome_.WaitCalls("Page.startScreencast"));
  wrong.Say(R"({"type":"reload"})");
  // A dropped message leaves no trace to wait for. The stream reading again shows that it has
  // dealt with the reload.
  ASSERT_TRUE(wrong.AwaitRead());

  FakeStream& right = Open("browser");
  right.Say(std::string(R"({"type":"hello","tab":"T1","token":")") + kToken + R"("})");
  EXPECT_EQ(right.Message(1), R"({"type":"tab","id":"T1"})");
  // The fake browser counts calls across both streams, so the second screencast is the one that
  // belongs to right.
  ASSERT_TRUE(chrome_.WaitCalls("Page.startScreencast", 2));
  right.Say(R"({"type":"reload"})");
  ASSERT_TRUE(chrome_.WaitCalls("Page.reload", 1));
  // Sent between two reloads that do count. The total below must be exactly 2, so a reload let
  // through from wrong at either point would show up as an extra call.
  wrong.Say(R"({"type":"reload"})");
  ASSERT_TRUE(wrong.AwaitRead());
  right.Say(R"({"type":"reload"})");
  ASSERT_TRUE(chrome_.WaitCalls("Page.reload", 2));
  EXPECT_EQ(chrome_.Calls("Page.reload").size(), 2u);

  // Signing out ends both views with 4401.
  d_->Jar().Clear();
  for (FakeStream* s : {&wrong, &right}) {
    bool closed = false;
    // Screen frames may come between the tab message and the close, in a number the test cannot
    // know. It looks through the messages after the first two, up to index 63, and stops when
    // there are no more.
    for (size_t i = 2; i < 64 && !closed; i++) {
      auto m = s->Message(i);
      if (!m) break;
      closed = *m == R"({"type":"close","code":4401})";
    }
    EXPECT_TRUE(closed);
  }
}

TEST_F(DesktopTest, TheLiveFeedIsTheBusEvents) {
  ASSERT_EQ(shell_->Get("/api/desktop/handoff").status, 200);
  // A subscription of the test's own supplies the expected text, so the stream is compared with
  // the event exactly as the bus encoded it.
  auto mine = db_->Bus.Subscribe();
  FakeStream& live = Open("live");
  // Awaited before anything is published: the bus events sent from here on are the ones the stream
  // must carry.
  ASSERT_EQ(live.Message(0), R"({"type":"open"})");
  live.Say(R"({"type":"ignored"})");
  const json::Obj events[] = {
      json::Obj{{"type", "task"}, {"task", json::Obj{{"id", 1}, {"title", "خرید"}}}},
      json::Obj{{"type", "settings"}, {"changed", json::List{"a", "b"}}, {"at", 1.5}},
      json::Obj{{"type", "connector"}, {"name", "x"}, {"signin", "started"}},
  };
  for (const auto& e : events) ASSERT_TRUE(db_->Bus.Publish(e));
  for (size_t i = 0; i < std::size(events); i++) {
    auto ev = mine->C.Recv(ctx_);
    ASSERT_TRUE(ev);
    // Message 0 is the open message, so event i is message i + 1.
    EXPECT_EQ(live.Message(i + 1), ev->JSON());
  }
  // Nothing else went out: no pings, no echo of the page's message.
  EXPECT_EQ(live.Messages().size(), 1 + std::size(events));
}

TEST_F(DesktopTest, APageThatStopsReadingLosesItsStream) {
  ASSERT_EQ(shell_->Get("/api/desktop/handoff").status, 200);
  FakeStream& live = Open("live");
  ASSERT_EQ(live.Message(0), R"({"type":"open"})");
  live.Slow(true);
  ASSERT_TRUE(db_->Bus.Publish(json::Obj{{"type", "task"}, {"n", 0}}));
  // From here on one send is stuck in the page, and the events that follow have to pile up behind
  // it or be dropped.
  ASSERT_TRUE(live.AwaitBlocked());
  // The publisher never waits for the page.
  for (int i = 1; i <= 1500; i++) ASSERT_TRUE(db_->Bus.Publish(json::Obj{{"type", "task"}, {"n", i}}));
  clock_->Advance(std::chrono::seconds(9));
  EXPECT_FALSE(live.Closed());
  // The send has now been stuck for ten seconds on the stream clock, which ends the stream.
  clock_->Advance(std::chrono::seconds(1));
  // Joined here to be sure the stream is over before its remains are checked, and removed because
  // TearDown would otherwise join the same thread twice.
  threads_.back().join();
  threads_.pop_back();
  EXPECT_TRUE(live.Closed());
  // A failed send ends the stream without a close message.
  EXPECT_EQ(live.Messages(), std::vector<std::string>{R"({"type":"open"})"});
  EXPECT_EQ(d_->OpenStreams(), 0u);
  // Each open stream watches its session; a watch left behind would outlive the stream it was
  // meant to end.
  EXPECT_EQ(s_->Auth->Watching(), 0u);
}

// The daemon ends the window's streams before it frees the services they
// use: each open one ends and lets go of its session watch before
// EndStreams returns, and one asked for later ends at once.
TEST_F(DesktopTest, EndStreamsWaitsUntilEveryStreamLetGo) {
  ASSERT_EQ(shell_->Get("/api/desktop/handoff").status, 200);
  FakeStream& a = Open("live");
  FakeStream& b = Open("live");
  ASSERT_EQ(a.Message(0), R"({"type":"open"})");
  ASSERT_EQ(b.Message(0), R"({"type":"open"})");
  // One watch for each stream, so the zero below shows that both were let go.
  ASSERT_EQ(s_->Auth->Watching(), 2u);
  // True means that the streams ended within the time given. The counts are checked before the
  // threads are joined, because EndStreams itself must have waited.
  EXPECT_TRUE(d_->EndStreams(std::chrono::seconds(30)));
  EXPECT_EQ(s_->Auth->Watching(), 0u);
  EXPECT_EQ(d_->OpenStreams(), 0u);
  for (auto& t : threads_) t.join();
  // Cleared so that TearDown does not join these threads again.
  threads_.clear();
  EXPECT_TRUE(a.Closed());
  EXPECT_TRUE(b.Closed());
  FakeStream late;
  lateStreams_.ServeStream("live", "1", late);
  // The jar still holds its session, so this 4401 comes from the bridge having stopped and not
  // from a missing sign-in.
  EXPECT_EQ(late.Messages(), std::vector<std::string>{R"({"type":"close","code":4401})"});
  EXPECT_EQ(s_->Auth->Watching(), 0u);
}

// A request of the window still being answered when the daemon stops (a
// doctor run, say) holds EndStreams until it returns, its context ended;
// the services are freed only after that. Later requests are refused.
TEST_F(DesktopTest, EndStreamsWaitsForTheRequestsBeingAnswered) {
  ASSERT_EQ(shell_->Get("/api/desktop/handoff").status, 200);
  // Set on the request's thread and read on the test's, hence atomic.
  std::atomic<bool> entered = false, returned = false;
  s_->Register("GET /api/slow", Access::kSession, [&](httpd::Request& r, httpd::ResponseWriter& w) {
    entered = true;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock l(mu);
    // The condition is never true, so the ending of the request's context is the one thing that
    // lets the route go on.
    base::Wait(cv, l, r.Ctx(), [] { return false; });
    returned = true;
    writeJSON(w, 200, json::Obj{{"ended", r.Ctx().Done()}});
  });
  httpd::InProcessResponse slow;
  std::thread t([&] { slow = shell_->Get("/api/slow"); });
  // Without this wait EndStreams could run before the request arrives, which would then be refused
  // and never be held.
  fakes::WaitFor([&] { return entered.load(); }, std::chrono::seconds(30), "the slow route");
  EXPECT_TRUE(d_->EndStreams(std::chrono::seconds(30)));
  // Checked before the join: the route must have finished by the time EndStreams returns, not
  // merely by the time its thread does.
  EXPECT_TRUE(returned);
  t.join();
  // Read after the join, which makes the other thread's write to slow visible. The request was not
  // cut off: its route answered in full once its context had ended.
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, R"({"ended":true})");
  // The session is still good; the refusal is the bridge's own and differs from the "starting"
  // answer given before it was installed.
  auto late = shell_->Get("/api/probe");
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(late.body, detail("stopping"));
}

}  // namespace
}  // namespace orim::api
