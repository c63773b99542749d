/*
 * Runs the live view's stream against a fake DevTools server and checks both of its sides: the
 * calls it makes to the browser and the events it sends to the UI. The fixture runs StreamWith on
 * its own thread, feeds it commands through a channel and page events through the fake, and
 * records what comes out as JSON text. Time stands in the test's hands: clock, ticker and timers
 * move when told to. Since the work is asynchronous, the tests wait for a call or an event that
 * proves the earlier steps are over before they assert.
 */
#include <gtest/gtest.h>

#include <thread>

#include "browser/browser.h"
#include "fakes/clocks.h"
#include "fakes/devtools/devtools.h"
#include "fakes/waitfor.h"

namespace orim::browser {
namespace {

using fakes::CDPAnswer;
using fakes::CDPRecord;
using fakes::FakeDevTools;
using namespace std::chrono_literals;

std::string M(const json::Value& v) { return *json::Marshal(v); }

// The events a stream sent, in order, with waits.
struct Events {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::string> list;
  // Appends under the lock and wakes waiters after it is released. Some tests replace this
  // callback with a slow or failing one; they must do so before Start, because the stream's thread
  // then uses it.
  Send send = [this](const base::Context&, const json::Obj& ev) -> Result<void> {
    {
      std::lock_guard lock(mu);
      list.push_back(M(json::Value(ev)));
    }
    cv.notify_all();
    return Ok();
  };
  // Returns a copy, so the caller can go through it while the stream is still sending.
  std::vector<std::string> All() {
    std::lock_guard lock(mu);
    return list;
  }
  // Compares the full JSON text and counts from the start of the stream. With n = 3, two earlier
  // matches and one new one are enough.
  bool WaitFor(const std::string& ev, size_t n = 1) {
    std::unique_lock lock(mu);
    return base::Wait(cv, lock, base::Context(),
                      [&] { return static_cast<size_t>(std::count(list.begin(), list.end(), ev)) >= n; },
                      base::Clock::now() + fakes::Scaled(std::chrono::seconds(10)));
  }
};

// A ticker handed to the stream's poller, ticked by the test.
struct SharedTicker : base::Ticker {
  std::shared_ptr<base::ManualTicker> t;
  bool Wait(const base::Context& c) override { return t->Wait(c); }
};

// One stream against the fake, on a thread, with the clocks in the test's hands.
struct StreamFixture : ::testing::Test {
  FakeDevTools f;
  Events ev;
  // Holds 256 commands, so a test can queue a burst such as 70 moves without waiting for the
  // stream to read them.
  base::Channel<json::Value> cmds{256};
  std::shared_ptr<base::ManualTicker> ticker = std::make_shared<base::ManualTicker>();
  // Guards the timers below, which are added from the stream's side and read or fired by the test.
  std::mutex clock_mu;
  fakes::ManualClocks clocks;
  std::vector<std::pair<base::Clock::duration, std::function<void()>>> timers;
  base::Context ctx;
  base::Canceller cancel;
  std::thread th;
  // Written by the stream's thread, so it is read only after a join.
  Result<void> result = Ok();
  bool done = false;

  StreamFixture() {
    std::tie(ctx, cancel) = base::Context().WithCancel();
    // The address names port 1, where the fake does not listen, yet the tab commands reach the
    // fake on the connection browser/B.
    f.SetVersion(json::Obj{{"webSocketDebuggerUrl", "ws://127.0.0.1:1/devtools/browser/B"}});
  }
  ~StreamFixture() override {
    // The stream uses the fixture's members, so it has to be over before they go. Destroying a
    // thread that is still joinable would also end the whole test program.
    cancel();
    if (th.joinable()) th.join();
  }

  // Builds the time sources for one stream. The ticker ignores the asked period and the timers
  // ignore their delay and context, so neither fires until the test says so.
  StreamClocks Clocks() {
    StreamClocks c;
    c.Ticker = [this](base::Clock::duration) {
      auto r = std::make_unique<SharedTicker>();
      r->t = ticker;
      return r;
    };
    c.Clocks = &clocks;
    c.After = [this](const base::Context&, base::Clock::duration d, std::function<void()> fn) {
      std::lock_guard lock(clock_mu);
      timers.emplace_back(d, std::move(fn));
    };
    return c;
  }
  // Moves the clock alone. Timers that would now be due still need FireTimers, and the poller
  // needs a tick.
  void Advance(base::Clock::duration d) {
    clocks.Advance(d);
  }
  size_t Timers() {
    std::lock_guard lock(clock_mu);
    return timers.size();
  }
  // Runs all pending timers, whatever their delay or the clock's time. They are swapped out first
  // and run without the lock, since a callback that sets a new timer would otherwise block on the
  // mutex this thread already holds.
  void FireTimers() {
    std::vector<std::pair<base::Clock::duration, std::function<void()>>> due;
    {
      std::lock_guard lock(clock_mu);
      due.swap(timers);
    }
    for (auto& t : due) t.second();
  }

  // Starts the stream and, unless told otherwise, waits for Page.startScreencast, the last of the
  // seven opening calls. After that, the calls a test sees come from its own steps or from answers
  // still on their way. Without commands the stream gets a null channel.
  void Start(Opts o = {}, bool with_commands = true, bool wait = true) {
    th = std::thread([this, o, with_commands] {
      result = StreamWith(ctx, f.Base(), "T1", o, ev.send, with_commands ? &cmds : nullptr, Clocks());
      done = true;
    });
    if (wait) {
      ASSERT_TRUE(f.WaitCalls("Page.startScreencast"));
    }
  }
  // Joins without cancelling. Call it when the stream is about to end by itself or after cancel,
  // or it blocks for good.
  void Stop() {
    if (th.joinable()) th.join();
  }
  void Command(const std::string& text) {
    auto v = json::ParseJSON(text);
    ASSERT_TRUE(v) << text;
    // A full channel fails the test here instead of losing the command silently.
    ASSERT_TRUE(cmds.TrySend(*v));
  }
  bool Event(const std::string& page, const json::Obj& msg) { return f.Emit(page, msg); }
  // Sync waits until the stream has read everything the fake sent so far.
  void Sync() {
    static std::atomic<int> n{0};
    // A new number for each call, shared by all fixtures, so the wait cannot be met by an earlier
    // sync's event.
    const std::string url = "sync:" + std::to_string(++n);
    // An in-document navigation is turned straight into a page event. The stream handles messages
    // in order, so when that event appears, what was sent earlier has been read.
    ASSERT_TRUE(Event("T1", json::Obj{{"method", "Page.navigatedWithinDocument"}, {"params", json::Obj{{"url", url}}}}));
    ASSERT_TRUE(ev.WaitFor(M(json::Obj{{"type", "page"}, {"url", url}})));
  }
  std::vector<std::string> Methods(std::string_view prefix = "") {
    std::vector<std::string> out;
    for (const auto& r : f.Log()) {
      if (r.method.rfind(prefix, 0) == 0) out.push_back(r.method);
    }
    return out;
  }
};

// Zero and negative sizes mean the default of 1280, and other sizes are clamped to 320..1920. So 1
// becomes 320, not the default, and 1921 becomes 1920.
TEST(StreamParams, ScreencastSizes) {
  EXPECT_EQ(M(screencastParams(0, 0)),
            R"({"format":"jpeg","quality":60,"maxWidth":1280,"maxHeight":1280,"everyNthFrame":1})");
  EXPECT_EQ(M(screencastParams(100, 5000)),
            R"({"format":"jpeg","quality":60,"maxWidth":320,"maxHeight":1920,"everyNthFrame":1})");
  struct Case {
    int64_t in, out;
  } cases[] = {{-4, 1280}, {1, 320}, {319, 320}, {320, 320}, {1920, 1920}, {1921, 1920}, {800, 800}};
  for (auto c : cases) EXPECT_EQ(screencastParams(c.in, 500).Val("maxWidth").Int(), c.out) << c.in;
}

// From a list with an image, the name after the comma is kept: "url(a.png) 2 2, pointer" gives
// pointer. Names are trimmed and lower-cased. Unknown names, auto and an empty string fall back to
// default.
TEST(StreamParams, CursorNames) {
  struct Case {
    std::string in, out;
  } cases[] = {{"pointer", "pointer"},          {"url(a.png) 2 2, pointer", "pointer"}, {" Text ", "text"},
               {"nwse-resize", "nwse-resize"}, {"-webkit-grab", "default"},           {"", "default"},
               {"auto", "default"},           {"none", "none"},                       {"zoom-out", "zoom-out"}};
  for (const auto& c : cases) EXPECT_EQ(Cursor(c.in), c.out) << c.in;
  const std::string e = cursorExpr(1, 22.456);
  // Coordinates go into the expression with two decimals, rounded: 22.456 becomes 22.46.
  EXPECT_NE(e.find("elementFromPoint(1.00,22.46)"), std::string::npos) << e;
}

TEST_F(StreamFixture, OpeningCallsFirstImageAndCancel) {
  f.On("Page.getLayoutMetrics", CDPAnswer{.result = json::Obj{{"cssLayoutViewport", json::Obj{{"clientWidth", 800}, {"clientHeight", 600}}}}});
  f.On("Page.captureScreenshot", CDPAnswer{.result = json::Obj{{"data", "SHOT"}}});
  // currentIndex counts from 0, so 1 is the last of the two entries: the tab can go back but not
  // forward.
  f.On("Page.getNavigationHistory",
       CDPAnswer{.result = json::Obj{{"currentIndex", 1},
                                     {"entries", json::List{json::Obj{{"id", 1}, {"url", "a"}, {"title", "A"}},
                                                            json::Obj{{"id", 2}, {"url", "b"}, {"title", "B"}}}}}});
  f.On("Page.getFrameTree", CDPAnswer{.result = json::Obj{{"frameTree", json::Obj{{"frame", json::Obj{{"id", "MAIN"}}}}}}});
  Start();
  ASSERT_TRUE(ev.WaitFor(R"({"type":"page","url":"b","title":"B","canBack":true,"canForward":false})"));
  auto log = f.Log();
  // Start has already waited for the seventh call, so the log holds the full opening.
  ASSERT_GE(log.size(), 7u);
  const std::pair<std::string, std::string> want[] = {
      {"Page.enable", "{}"},
      {"Page.bringToFront", "{}"},
      {"Page.getLayoutMetrics", "{}"},
      {"Page.captureScreenshot", R"({"format":"jpeg","quality":60})"},
      {"Page.getNavigationHistory", "{}"},
      {"Page.getFrameTree", "{}"},
      {"Page.startScreencast", R"({"format":"jpeg","quality":60,"maxWidth":1280,"maxHeight":1280,"everyNthFrame":1})"},
  };
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(log[i].conn, "page/T1");
    // The ids count up from 1 on the page's connection. Together with the order, this shows that
    // no other call slips in between.
    EXPECT_EQ(log[i].id, static_cast<int64_t>(i + 1));
    EXPECT_EQ(log[i].method, want[i].first);
    EXPECT_EQ(M(log[i].params), want[i].second) << want[i].first;
  }
  // The first event is a still picture with its metadata taken from the layout metrics, so the UI
  // has something to show even if the screencast has not sent a frame.
  EXPECT_EQ(ev.All().front(),
            R"({"type":"frame","data":"SHOT","metadata":{"deviceWidth":800,"deviceHeight":600,"pageScaleFactor":1,"offsetTop":0}})");

  // The UI goes away: the context's error, a stopScreencast with the next
  // id, and no "closed".
  cancel();
  Stop();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), kErrCanceled));
  ASSERT_TRUE(f.WaitCalls("Page.stopScreencast"));
  EXPECT_EQ(f.Calls("Page.stopScreencast")[0].id, 8);
  for (const auto& e : ev.All()) EXPECT_NE(e, R"({"type":"closed"})");
}

TEST_F(StreamFixture, FramesArePacedByTheUI) {
  f.StreamFrames(30, 1000);
  std::atomic<int> sent{0};
  // The delay makes the UI slower than the browser, so frames would pile up if they were
  // acknowledged before being sent on.
  ev.send = [&](const base::Context&, const json::Obj& e) -> Result<void> {
    if (e.Val("type").Str() == "frame") {
      std::this_thread::sleep_for(2ms);  // a slow UI connection
      ++sent;
    }
    return Ok();
  };
  Start();
  ASSERT_TRUE(f.WaitCalls("Page.screencastFrameAck", 30));
  // A frame is acknowledged after the UI has taken it, so at most one is outstanding. This is what
  // slows the browser to the pace of the UI.
  EXPECT_EQ(f.MaxUnacked(), 1);
  auto acks = f.Calls("Page.screencastFrameAck");
  // The session ids come back in the order of the frames, beginning with 1. The doubled braces are
  // how fmt writes a single one.
  for (size_t i = 0; i < acks.size(); ++i) EXPECT_EQ(M(acks[i].params), fmt::format(R"({{"sessionId":{}}})", i + 1));
  // The 30th acknowledgement implies that 30 sends have finished, so no further wait is needed.
  EXPECT_GE(sent.load(), 30);
}

TEST_F(StreamFixture, NavigationAndLoading) {
  f.On("Page.getFrameTree", CDPAnswer{.result = json::Obj{{"frameTree", json::Obj{{"frame", json::Obj{{"id", "MAIN"}}}}}}});
  Start();
  ASSERT_TRUE(f.WaitCalls("Page.getFrameTree"));
  // The opening asks for the history too, so the count is taken now and the check at the end looks
  // for three more.
  const size_t history0 = f.Calls("Page.getNavigationHistory").size();
  auto event = [&](std::string method, json::Obj params) {
    ASSERT_TRUE(Event("T1", json::Obj{{"method", method}, {"params", params}}));
  };
  // The child's navigation and loading must leave no event, since they would overwrite the tab's
  // address or blink its loading sign. The main frame starts loading twice but one event is
  // expected. The in-document navigation is reported even though it names the child frame.
  event("Page.frameNavigated", json::Obj{{"frame", json::Obj{{"id", "CHILD"}, {"parentId", "MAIN"}, {"url", "https://ad/"}}}});
  event("Page.frameStartedLoading", json::Obj{{"frameId", "CHILD"}});
  event("Page.frameNavigated", json::Obj{{"frame", json::Obj{{"id", "MAIN"}, {"url", "https://top/"}}}});
  event("Page.frameStartedLoading", json::Obj{{"frameId", "MAIN"}});
  event("Page.frameStartedLoading", json::Obj{{"frameId", "MAIN"}});
  event("Page.frameStoppedLoading", json::Obj{{"frameId", "CHILD"}});
  event("Page.navigatedWithinDocument", json::Obj{{"frameId", "CHILD"}, {"url", "https://top/#x"}});
  event("Page.frameStoppedLoading", json::Obj{{"frameId", "MAIN"}});
  event("Page.loadEventFired", json::Obj{});
  event("Some.other", json::Obj{});
  // The last event expected. Once it is there, the list can be compared as a whole.
  ASSERT_TRUE(ev.WaitFor(R"({"type":"loading","loading":false})"));
  std::vector<std::string> got;
  for (const auto& e : ev.All()) {
    // Frames come at their own pace, so they are left out of the comparison of the order.
    if (e.find(R"("type":"frame")") == std::string::npos) got.push_back(e);
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"({"type":"page","url":"https://top/"})",
                                           R"({"type":"loading","loading":true})",
                                           R"({"type":"page","url":"https://top/#x"})",
                                           R"({"type":"loading","loading":false})"}));
  // History asked after the top navigation, the in-document one and the load.
  ASSERT_TRUE(f.WaitCalls("Page.getNavigationHistory", history0 + 3));
}

TEST_F(StreamFixture, CursorProbes) {
  f.On("Page.getFrameTree", CDPAnswer{.result = json::Obj{{"frameTree", json::Obj{{"frame", json::Obj{{"id", "MAIN"}}}}}}});
  f.On("Page.createIsolatedWorld", CDPAnswer{.result = json::Obj{{"executionContextId", 42}}});
  std::atomic<int> evals{0};
  // Returning false leaves a call to the fake's usual answers, and true means the hook has
  // answered it.
  f.SetHook([&](FakeDevTools& fk, const CDPRecord& r) {
    if (r.method != "Runtime.evaluate") return false;
    const int n = ++evals;
    // Three answers for three probes: a list that ends in pointer, a number, which must be read as
    // default, and a plain name.
    json::Value value = n == 1 ? json::Value("url(a.png), pointer") : n == 2 ? json::Value(5) : json::Value("wait");
    fk.Reply(r, json::Obj{{"result", json::Obj{{"type", "string"}, {"value", value}}}});
    return true;
  });
  Start();
  ASSERT_TRUE(f.WaitCalls("Page.getFrameTree"));
  // A move, then a command whose call shows that the move's handling
  // (its probe or timer included) is over: commands run one at a time.
  auto move = [&](int x, size_t n) {
    Command(fmt::format(R"({{"type":"mouse","event":"move","x":{},"y":1}})", x));
    Command(R"({"type":"stop"})");
    ASSERT_TRUE(f.WaitCalls("Page.stopLoading", n));
  };
  Sync();  // the frame tree's answer is in before the first probe
  // The first move is probed at once. The second, 30 ms later, is too soon and sets a timer.
  move(10, 1);
  ASSERT_TRUE(f.WaitCalls("Runtime.evaluate", 1));
  Advance(30ms);
  move(20, 2);
  Advance(30ms);
  move(30, 3);
  // The third move, at 60 ms, sets no second timer. It replaces the position that the pending one
  // will use.
  ASSERT_EQ(Timers(), 1u);
  {
    std::lock_guard lock(clock_mu);
    // The delay was worked out at the second move: 100 - 30 = 70 ms.
    EXPECT_EQ(timers[0].first, 70ms);  // 100 ms after the first probe
  }
  // 30 + 30 + 40 brings the clock to 100 ms, the time at which the timer is due.
  Advance(40ms);
  FireTimers();
  ASSERT_TRUE(f.WaitCalls("Runtime.evaluate", 2));
  auto evs = f.Calls("Runtime.evaluate");
  EXPECT_NE(evs[0].params["expression"].Str().find("elementFromPoint(10.00,1.00)"), std::string::npos);
  // The late probe uses x = 30, the newest position; x = 20 is skipped because the mouse has
  // already left it.
  EXPECT_NE(evs[1].params["expression"].Str().find("elementFromPoint(30.00,1.00)"), std::string::npos);
  // The probe runs in the isolated world, whose context id came from createIsolatedWorld. The
  // world is made at the first probe and reused by the second.
  EXPECT_EQ(evs[1].params["contextId"].Int(), 42);
  EXPECT_EQ(f.Calls("Page.createIsolatedWorld").size(), 1u);
  EXPECT_EQ(M(f.Calls("Page.createIsolatedWorld")[0].params), R"({"frameId":"MAIN","worldName":"kelmo-live-view"})");
  ASSERT_TRUE(ev.WaitFor(R"({"type":"cursor","cursor":"pointer"})"));
  ASSERT_TRUE(ev.WaitFor(R"({"type":"cursor","cursor":"default"})"));
  // Focus emulation once, before the first input (the stream's own calls,
  // such as the history it asks at the start, may come in between).
  auto methods = Methods();
  auto focus = std::find(methods.begin(), methods.end(), "Emulation.setFocusEmulationEnabled");
  ASSERT_NE(focus, methods.end());
  auto input = std::find_if(methods.begin(), methods.end(),
                            [](const std::string& m) { return m.starts_with("Input."); });
  ASSERT_NE(input, methods.end());
  // The two are iterators into the same vector, so the smaller one is the earlier call.
  EXPECT_LT(focus, input);
  EXPECT_EQ(*input, "Input.dispatchMouseEvent");
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "Emulation.setFocusEmulationEnabled"), 1);

  // A top-frame navigation drops the world: the next probe makes it again.
  ASSERT_TRUE(Event("T1", json::Obj{{"method", "Page.frameNavigated"}, {"params", json::Obj{{"frame", json::Obj{{"id", "MAIN"}, {"url", "u"}}}}}}));
  // The navigation must have been handled before the next move, or the probe could still use the
  // old world.
  ASSERT_TRUE(ev.WaitFor(R"({"type":"page","url":"u"})"));
  // Far beyond the 100 ms between probes, so the next move is probed at once and needs no timer.
  Advance(1s);
  move(40, 4);
  ASSERT_TRUE(f.WaitCalls("Page.createIsolatedWorld", 2));
  ASSERT_TRUE(f.WaitCalls("Runtime.evaluate", 3));
  ASSERT_TRUE(ev.WaitFor(R"({"type":"cursor","cursor":"wait"})"));
}

// The fake has no frame tree set here, so the stream does not learn a main frame id and cannot
// make a world to probe in.
TEST_F(StreamFixture, AProbeBeforeTheMainFrameIsKnownDoesNothing) {
  Start();
  Command(R"({"type":"mouse","event":"move","x":1,"y":1})");
  // Commands run one after another, so when the reload arrives the move is over and the empty
  // lists below are final.
  Command(R"({"type":"reload"})");
  ASSERT_TRUE(f.WaitCalls("Page.reload"));
  EXPECT_TRUE(f.Calls("Page.createIsolatedWorld").empty());
  EXPECT_TRUE(f.Calls("Runtime.evaluate").empty());
}

TEST_F(StreamFixture, HistoryTabsAndViewportCommands) {
  // Changes which entry is current in later answers. The entry ids 5 and 6 differ from the
  // positions 0 and 1, so mixing up the two would show.
  auto history = [&](int index) {
    f.On("Page.getNavigationHistory",
         CDPAnswer{.result = json::Obj{{"currentIndex", index},
                                       {"entries", json::List{json::Obj{{"id", 5}, {"url", "a"}, {"title", "A"}},
                                                              json::Obj{{"id", 6}, {"url", "b"}, {"title", "B"}}}}}});
  };
  history(0);
  f.On("Target.createTarget", CDPAnswer{.result = json::Obj{{"targetId", "NEW"}}});
  Start();
  ASSERT_TRUE(ev.WaitFor(R"({"type":"page","url":"a","title":"A","canBack":false,"canForward":true})"));
  // At the first entry there is nothing to go back to, so of these two commands just the forward
  // makes a call, with id 6.
  Command(R"({"type":"back"})");
  Command(R"({"type":"forward"})");
  Command(R"({"type":"reload"})");
  ASSERT_TRUE(f.WaitCalls("Page.reload"));
  auto navs = f.Calls("Page.navigateToHistoryEntry");
  ASSERT_EQ(navs.size(), 1u);
  EXPECT_EQ(M(navs[0].params), R"({"entryId":6})");

  history(1);
  // A load makes the stream ask for the history again, which is how it learns the new position.
  ASSERT_TRUE(Event("T1", json::Obj{{"method", "Page.loadEventFired"}, {"params", json::Obj{}}}));
  ASSERT_TRUE(ev.WaitFor(R"({"type":"page","url":"b","title":"B","canBack":true,"canForward":false})"));
  // Now at the last entry the roles are swapped: forward does nothing and back goes to id 5.
  Command(R"({"type":"forward"})");
  Command(R"({"type":"back"})");
  Command(R"({"type":"reload"})");
  ASSERT_TRUE(f.WaitCalls("Page.reload", 2));
  navs = f.Calls("Page.navigateToHistoryEntry");
  ASSERT_EQ(navs.size(), 2u);
  EXPECT_EQ(M(navs[1].params), R"({"entryId":5})");

  // Tabs through the browser endpoint.
  Command(R"({"type":"newtab","url":"example"})");
  // A refused address opens no tab, while a missing one or one that is not a string opens
  // about:blank. So four newtab commands give three tabs.
  Command(R"J({"type":"newtab","url":"javascript:alert(1)"})J");
  Command(R"({"type":"newtab"})");
  Command(R"({"type":"newtab","url":0})");
  // Without an id the command closes the stream's own tab. The malformed id is dropped, so the
  // three commands make two calls.
  Command(R"({"type":"closetab"})");
  Command(R"({"type":"closetab","id":"bad id!"})");
  Command(R"({"type":"closetab","id":"OTHER"})");
  ASSERT_TRUE(f.WaitCalls("Target.closeTarget", 2));
  auto created = f.Calls("Target.createTarget");
  ASSERT_EQ(created.size(), 3u);
  EXPECT_EQ(M(created[0].params), R"({"url":"https://example"})");
  EXPECT_EQ(M(created[1].params), R"({"url":"about:blank"})");
  EXPECT_EQ(M(created[2].params), R"({"url":"about:blank"})");
  auto closed = f.Calls("Target.closeTarget");
  EXPECT_EQ(M(closed[0].params), R"({"targetId":"T1"})");
  EXPECT_EQ(M(closed[1].params), R"({"targetId":"OTHER"})");
  // Tab commands travel over a connection to the browser, not over the page's own.
  EXPECT_EQ(closed[0].conn, "browser/B");
  ASSERT_TRUE(ev.WaitFor(R"({"type":"newtab","id":"NEW"})", 3));

  // A failed browser-level command is an "error" event; the stream goes on.
  f.On("Target.closeTarget", CDPAnswer{.error = "No target with given id found"});
  Command(R"({"type":"closetab","id":"GONE"})");
  ASSERT_TRUE(ev.WaitFor(R"({"type":"error","error":"browser: No target with given id found"})"));

  // Widths are cut to whole numbers: 0.5 becomes 0 and the command is dropped, while 800.7 becomes
  // 800. One stopScreencast in the log shows that the first command caused no restart.
  Command(R"({"type":"viewport","width":0.5,"height":600})");
  Command(R"({"type":"viewport","width":800.7,"height":600})");
  ASSERT_TRUE(f.WaitCalls("Page.startScreencast", 2));
  auto log = f.Log();
  ASSERT_GE(log.size(), 2u);
  // A new size takes effect by stopping the screencast and starting it again, in this order.
  EXPECT_EQ(log[log.size() - 2].method, "Page.stopScreencast");
  EXPECT_EQ(M(log.back().params), R"({"format":"jpeg","quality":60,"maxWidth":800,"maxHeight":600,"everyNthFrame":1})");
  EXPECT_EQ(f.Calls("Page.stopScreencast").size(), 1u);
}

TEST_F(StreamFixture, MouseMovesAreLimited) {
  Start();
  for (int i = 0; i < 70; ++i) Command(fmt::format(R"({{"type":"mouse","event":"move","x":{},"y":1}})", i));
  // Not a move, so the limiter leaves it alone. It runs after the 70 moves and shows that they
  // have all been dealt with.
  Command(R"({"type":"reload"})");
  ASSERT_TRUE(f.WaitCalls("Page.reload"));
  // 60 moves in the second the test takes at most; more would need a second.
  EXPECT_LE(f.Calls("Input.dispatchMouseEvent").size(), 60u);
  // Rules out that the upper bound is met by dropping all the moves.
  EXPECT_GE(f.Calls("Input.dispatchMouseEvent").size(), 1u);
}

TEST_F(StreamFixture, ThePollerShootsAStaticPage) {
  f.StreamFrames(1, 10);
  Start();
  ASSERT_TRUE(f.WaitCalls("Page.screencastFrameAck", 1));
  const size_t shots = f.Calls("Page.captureScreenshot").size();
  // Waits until the poller is back in its wait, so the tick that follows meets it there.
  ticker->AwaitWait(base::Context());
  ticker->Tick();  // a frame came just now: nothing
  // When the poller waits again it has finished with the tick, so an unchanged count is final and
  // not just early.
  ticker->AwaitWait(base::Context());
  EXPECT_EQ(f.Calls("Page.captureScreenshot").size(), shots);
  // With no frame for two seconds the page counts as static, and the next tick takes a picture.
  Advance(2s);
  ticker->Tick();
  ticker->AwaitWait(base::Context());
  ASSERT_TRUE(f.WaitCalls("Page.captureScreenshot", shots + 1));
  auto log = f.Log();
  // The layout is asked for right before the picture, as in the opening, so the metadata fits the
  // picture.
  EXPECT_EQ(log[log.size() - 2].method, "Page.getLayoutMetrics");
}

// Losing the page is a normal end: the result is Ok, and the UI learns of it from the last event.
// This stream also runs without a command channel.
TEST_F(StreamFixture, ALostConnectionSendsClosed) {
  Start({}, false);
  f.DropPage("T1");
  Stop();
  EXPECT_TRUE(result) << result.error().What();
  EXPECT_EQ(ev.All().back(), R"({"type":"closed"})");
}

// Ends like a lost connection, but the connection itself still stands, so the screencast can be
// stopped on the way out.
TEST_F(StreamFixture, ADetachedPageSendsClosed) {
  Start();
  ASSERT_TRUE(Event("T1", json::Obj{{"method", "Inspector.detached"}, {"params", json::Obj{{"reason", "target_closed"}}}}));
  Stop();
  EXPECT_TRUE(result) << result.error().What();
  EXPECT_EQ(ev.All().back(), R"({"type":"closed"})");
  ASSERT_TRUE(f.WaitCalls("Page.stopScreencast"));
}

TEST_F(StreamFixture, AFailedSendEndsTheStream) {
  // An answered screenshot gives the stream something to send while it is still opening.
  f.On("Page.captureScreenshot", CDPAnswer{.result = json::Obj{{"data", "SHOT"}}});
  ev.send = [](const base::Context&, const json::Obj&) -> Result<void> { return Error("ui gone"); };
  Start({}, true, false);  // the stream may end before the fake has read all it wrote
  Stop();
  ASSERT_FALSE(result);
  // The sender's error comes back unchanged, so the caller can tell a lost UI from a browser
  // failure.
  EXPECT_EQ(result.error().What(), "ui gone");
}

// Before a connection exists there is nothing to close, so not even a "closed" event is sent. The
// caller learns of the failure from the returned error alone.
TEST(Stream, ADialFailureIsADownErrorAndSendsNothing) {
  int sent = 0;
  Send send = [&](const base::Context&, const json::Obj&) -> Result<void> {
    ++sent;
    return Ok();
  };
  auto r = StreamWith(base::Context(), "http://127.0.0.1:1", "T", {}, send, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsDown(r.error()));
  EXPECT_EQ(sent, 0);
}

}  // namespace
}  // namespace orim::browser
