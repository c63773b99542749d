/*
 * Runs the DevTools client against a fake endpoint on a local port: listing tabs over HTTP,
 * watching that list for changes, and sending commands over a WebSocket. Tabs reads the target
 * list, and WatchTabsWith polls it, lets a hook amend the tabs and sends the list when it differs
 * from the last one sent. BrowserCall finds the browser's socket through the version data and
 * makes one call, while dial gives a raw connection to read and write. Discovery, dial and call
 * failures are expected as "down" errors. Manual ticks and shortened timeouts keep the tests
 * quick.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "browser/browser.h"
#include "fakes/devtools/devtools.h"

namespace orim::browser {
namespace {

using fakes::CDPAnswer;
using fakes::FakeDevTools;

// One entry of the target list. The "extra" key stands for fields the client does not know, and
// the favicon key is left out when empty, as for a page without an icon.
json::Value Target(std::string id, std::string type, std::string title, std::string url, std::string favicon = "") {
  json::Obj o{{"id", id}, {"type", type}, {"title", title}, {"url", url}, {"extra", 1}};
  if (!favicon.empty()) o.Add("faviconUrl", favicon);
  return o;
}

// wsBase swaps a leading "http" for "ws", which also turns https into wss, and drops all trailing
// slashes. "htt" is too short to match and stays as it is.
TEST(DevTools, FaviconVersionAndWSBase) {
  EXPECT_EQ(faviconVersion("a"), "1r9wi7g");
  EXPECT_EQ(faviconVersion(""), "");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://127.0.0.1:9222/", "ws://127.0.0.1:9222"},
      {"https://h:1//", "wss://h:1"},
      {"ws://x", "ws://x"},
      {"http", "ws"},
      {"htt", "htt"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wsBase(c.in), c.out) << c.in;
}

// Three of the five targets must go: B and C for their type, the third for its empty id although
// it is a page.
TEST(DevTools, TabsListsOnlyPagesWithAnID) {
  FakeDevTools f;
  f.SetTargets(json::List{Target("A", "page", "One", "https://one/", "https://one/f.ico"),
                          Target("B", "service_worker", "sw", "https://one/sw.js"),
                          Target("", "page", "no id", "about:blank"), Target("C", "iframe", "f", "https://f/"),
                          Target("D", "page", "Two", "https://two/")});
  auto tabs = Tabs(base::Context(), f.Base() + "/");
  ASSERT_TRUE(tabs) << tabs.error().What();
  ASSERT_EQ(tabs->size(), 2u);
  // The icon's address is replaced by its version string, and a tab without an icon has no favicon
  // key at all.
  EXPECT_EQ(EncodeTabs(*tabs),
            R"([{"id":"A","title":"One","url":"https://one/","favicon":")" + faviconVersion("https://one/f.ico") +
                R"("},{"id":"D","title":"Two","url":"https://two/"}])");
  f.SetTargets(json::List{});
  tabs = Tabs(base::Context(), f.Base());
  ASSERT_TRUE(tabs);
  EXPECT_EQ(EncodeTabs(*tabs), "[]");
}

TEST(DevTools, DiscoveryFailuresAreDownErrors) {
  FakeDevTools f;
  f.SetStatus("/json", 404);
  auto tabs = Tabs(base::Context(), f.Base());
  ASSERT_FALSE(tabs);
  EXPECT_TRUE(IsDown(tabs.error()));
  EXPECT_EQ(tabs.error().What(), "HTTP Error 404");
  f.SetStatus("/json", 200);
  // Valid JSON of the wrong shape counts as down too, just like an HTTP error.
  f.SetTargets(json::Obj{{"not", "a list"}});
  EXPECT_TRUE(IsDown(Tabs(base::Context(), f.Base()).error()));

  // Nobody listening.
  const std::string gone = [] {
    // The fake is destroyed when the lambda returns, which leaves an address whose port has just
    // been closed.
    FakeDevTools g;
    return g.Base();
  }();
  auto r = Tabs(base::Context(), gone);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsDown(r.error()));
}

// A ticker the test ticks, and a Send that records.
struct Recorder {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::string> events;
  // The lambda captures this, so a Recorder has to stay where it was built; its mutex already
  // rules out copies and moves. The watcher thread calls it, hence the lock around events.
  Send send = [this](const base::Context&, const json::Obj& ev) -> Result<void> {
    {
      std::lock_guard lock(mu);
      events.push_back(*json::Marshal(ev));
    }
    cv.notify_all();
    return Ok();
  };
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
};

// Eight polls give four events: the empty list, a new tab, a new title and a new owner. The other
// four find an unchanged list or a failing server.
TEST(DevTools, WatcherSendsOnlyChanges) {
  FakeDevTools f;
  Recorder rec;
  auto ticker = std::make_shared<base::ManualTicker>();
  auto [ctx, cancel] = base::Context().WithCancel();
  int64_t owner = 0;
  std::mutex owner_mu;
  // Runs on the watcher's thread while the test changes owner, so both take owner_mu.
  TabHook hook = [&](const base::Context&, std::vector<Tab>& tabs) {
    std::lock_guard lock(owner_mu);
    for (Tab& t : tabs) t.task_id = owner;
  };
  Result<void> result = Ok();
  std::thread watcher([&] {
    result = WatchTabsWith(ctx, f.Base(), rec.send, hook,
                           [ticker](base::Clock::duration) -> std::unique_ptr<base::Ticker> {
                             // The watcher wants a ticker it owns, but the test has to keep
                             // ticking the same one. Ref is the owned shell that passes Wait on to
                             // the shared ticker.
                             struct Ref : base::Ticker {
                               std::shared_ptr<base::ManualTicker> t;
                               bool Wait(const base::Context& c) override { return t->Wait(c); }
                             };
                             auto r = std::make_unique<Ref>();
                             r->t = ticker;
                             return r;
                           });
  });
  // One full round: the tick releases the watcher, and AwaitWait returns once it waits again. By
  // then the poll is over, so the targets can be changed without a race.
  auto poll = [&] {
    ticker->Tick();
    ticker->AwaitWait(base::Context());
  };
  ticker->AwaitWait(base::Context());  // the first poll happened at once
  poll();                               // the same empty list: nothing
  f.SetTargets(json::List{Target("A", "page", "One", "u")});
  poll();
  poll();  // unchanged
  f.SetTargets(json::List{Target("A", "page", "One!", "u")});
  poll();
  {
    std::lock_guard lock(owner_mu);
    // The targets stay the same here; only the hook's task_id goes from 0 to 7. That must count as
    // a change, so lists are compared after the hook has run.
    owner = 7;
  }
  poll();
  f.SetStatus("/json", 500);  // a failed poll sends nothing and keeps the last list
  poll();
  f.SetStatus("/json", 200);
  // The server is back with the list sent before the failure, so nothing is sent again.
  poll();
  cancel();
  watcher.join();
  // result is written by the watcher thread, and may be read without a lock only after the join.
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), kErrCanceled));
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{
                              R"({"type":"tabs","tabs":[]})",
                              R"({"type":"tabs","tabs":[{"id":"A","title":"One","url":"u"}]})",
                              R"({"type":"tabs","tabs":[{"id":"A","title":"One!","url":"u"}]})",
                              R"({"type":"tabs","tabs":[{"id":"A","title":"One!","url":"u","task_id":7}]})",
                          }));
}

// No ticker is needed: the first poll comes at once, its send fails, and that error ends the watch
// and is returned unchanged.
TEST(DevTools, WatcherEndsWithAFailedSend) {
  FakeDevTools f;
  Send fail = [](const base::Context&, const json::Obj&) -> Result<void> { return Error("gone"); };
  auto r = WatchTabsWith(base::Context(), f.Base(), fail);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "gone");
}

// The advertised socket address names another host and port. Only its path is used, joined to the
// address the caller gave, so the call still reaches the fake, as the connection "browser/abc"
// shows.
TEST(DevTools, BrowserCallDialsTheBaseAddress) {
  FakeDevTools f;
  f.SetVersion(json::Obj{{"webSocketDebuggerUrl", "ws://localhost:9333/devtools/browser/abc"}});
  f.On("Target.createTarget", CDPAnswer{.result = json::Obj{{"targetId", "T1"}}});
  auto r = BrowserCall(base::Context(), f.Base() + "/", "Target.createTarget", json::Obj{{"url", "about:blank"}});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, R"({"targetId":"T1"})");
  auto log = f.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].conn, "browser/abc");
  EXPECT_EQ(log[0].id, 1);
  EXPECT_EQ(log[0].method, "Target.createTarget");
  EXPECT_EQ(*json::Marshal(log[0].params), R"({"url":"about:blank"})");
}

TEST(DevTools, BrowserCallAnswers) {
  FakeDevTools f;
  f.SetVersion(json::Obj{{"webSocketDebuggerUrl", "ws://127.0.0.1:1/devtools/browser/x"}});
  f.On("A.noResult", CDPAnswer{});
  f.On("A.error", CDPAnswer{.error = "No target with given id found"});
  f.On("A.late", CDPAnswer{.result = json::Obj{{"late", true}}, .delay = std::chrono::milliseconds(50)});
  // Null params go out as an empty object, and an answer without a result comes back as "{}", so
  // callers get valid JSON either way.
  auto r = BrowserCall(base::Context(), f.Base(), "A.noResult", nullptr);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, "{}");
  EXPECT_EQ(*json::Marshal(f.Log().back().params), "{}");
  r = BrowserCall(base::Context(), f.Base(), "A.error", json::Obj{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsDown(r.error()));
  EXPECT_EQ(r.error().What(), "No target with given id found");
  // The answer comes 50 ms later, and the call has to wait for it.
  r = BrowserCall(base::Context(), f.Base(), "A.late", json::Obj{});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"late":true})");

  f.SetVersion(json::Obj{});
  r = BrowserCall(base::Context(), f.Base(), "A.noResult", json::Obj{});
  ASSERT_FALSE(r);
  // When the version data lacks the socket address, the message is just the missing key in quotes.
  EXPECT_EQ(r.error().What(), "'webSocketDebuggerUrl'");
}

TEST(DevTools, AnUnansweredBrowserCallTimesOut) {
  FakeDevTools f;
  f.SetVersion(json::Obj{{"webSocketDebuggerUrl", "ws://127.0.0.1:1/devtools/browser/x"}});
  f.On("A.never", CDPAnswer{.none = true});
  // Times() is shared by the whole process. The old limit is put back before the assertions,
  // because a failing ASSERT leaves the test at once and later tests would run with 200 ms.
  const auto saved = Times().Call;
  Times().Call = std::chrono::milliseconds(200);
  auto r = BrowserCall(base::Context(), f.Base(), "A.never", json::Obj{});
  Times().Call = saved;
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsDown(r.error()));
  EXPECT_EQ(r.error().What(), "context deadline exceeded");
}

TEST(DevTools, ConnectionWritesFromManyThreadsArriveWhole) {
  FakeDevTools f;
  auto conn = dial(base::Context(), "ws://127.0.0.1:" + std::to_string(f.Port()) + "/devtools/page/P");
  ASSERT_TRUE(conn) << conn.error().What();
  // Large enough that writes which were not serialized would be likely to mix their bytes.
  const std::string big(200000, 'x');
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Ids never collide: thread 0 uses 1 to 25, thread 7 uses 701 to 725.
        const int64_t id = t * 100 + i + 1;
        auto w = (*conn)->Write(base::Context(), fmt::format(R"({{"id":{},"method":"M.m","params":{{"pad":"{}"}}}})", id, big));
        EXPECT_TRUE(w);
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(f.WaitCalls("M.m", 200));
  for (const auto& r : f.Log()) EXPECT_EQ(r.params["pad"].Str().size(), big.size());
  // Each of the 8 * 25 = 200 calls is answered. The answers are read off here, so that the timed
  // read below finds nothing waiting.
  for (int answers = 0; answers < 200; ++answers) ASSERT_TRUE((*conn)->Read(base::Context()));

  // A read whose context ends leaves the connection usable: the next read
  // gets the message.
  {
    auto [ctx, cancel] = base::Context().WithTimeout(std::chrono::milliseconds(20));
    auto r = (*conn)->Read(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded));
  }
  ASSERT_TRUE(f.Emit("P", json::Obj{{"method", "E.one"}}));
  auto r = (*conn)->Read(base::Context());
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, R"({"method":"E.one"})");

  // A message over 32 MiB fails the read.
  std::thread emitter([&] { f.Emit("P", json::Obj{{"method", "E.big"}, {"params", std::string(kMaxMessage, 'x')}}); });
  // The params text alone is kMaxMessage long, so the JSON around it takes the message over the
  // limit. It is emitted from a second thread because the send may block until this side reads or
  // closes.
  EXPECT_FALSE((*conn)->Read(base::Context()));
  (*conn)->Close();
  emitter.join();
  EXPECT_FALSE((*conn)->Write(base::Context(), "{}"));
}

TEST(DevTools, ClosingAConnectionEndsTheReadWaitingOnIt) {
  FakeDevTools f;
  auto conn = dial(base::Context(), "ws://127.0.0.1:" + std::to_string(f.Port()) + "/devtools/page/P");
  ASSERT_TRUE(conn) << conn.error().What();
  // Empty means the read never returned, which keeps that apart from a read that returned an
  // error.
  std::optional<Result<std::string>> got;
  std::thread reader([&] { got = (*conn)->Read(base::Context()); });
  // Dropped while the read waits on its I/O thread: the close joins that
  // thread and the read fails.
  (*conn)->Close();
  reader.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  // Freed only after the reader has been joined, since that thread uses the connection through
  // conn.
  conn->reset();
}

TEST(DevTools, DialFailuresAreDownErrors) {
  // A wrong scheme, a port that takes no connection, and text that is no address: each must come
  // back as an error.
  for (std::string url : {"http://127.0.0.1:1/x", "ws://127.0.0.1:1/devtools/page/x", "not a url"}) {
    auto c = dial(base::Context(), url);
    ASSERT_FALSE(c) << url;
    EXPECT_TRUE(IsDown(c.error())) << url;
  }
}

}  // namespace
}  // namespace orim::browser
