// The client against Debian's real chromium, started through the browser
// harness's launcher (headless, through the test google-chrome wrapper).
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/wait.h"
#include "browser/browser.h"
#include "browserharness/browserharness.h"
#include "browserharness/testutil.h"
#include "fakes/httpserver/server.h"
#include "fakes/waitfor.h"

namespace orim::browser {
namespace {

using namespace std::chrono_literals;
namespace bh = browserharness;
namespace bht = browserharness::testing;

// Collects the events that the stream sends from its own thread and lets the test wait for one.
// The send callback captures this, so the object has to stay where it was built and outlive the
// stream.
struct Recorded {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<json::Obj> events;
  Send send = [this](const base::Context&, const json::Obj& ev) -> Result<void> {
    {
      std::lock_guard lock(mu);
      events.push_back(ev);
    }
    cv.notify_all();
    return Ok();
  };
  // Looks through the whole list at each wake-up, so an event that came before the call counts
  // too. The deadline is scaled by the test helper to allow for slow machines.
  bool WaitFor(const std::function<bool(const json::Obj&)>& pred, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu);
    return base::Wait(cv, lock, base::Context(), [&] {
      for (const auto& e : events) {
        if (pred(e)) return true;
      }
      return false;
    }, base::Clock::now() + fakes::Scaled(limit));
  }
};

TEST(RealChrome, TabsCallsAndALiveStream) {
  if (!std::filesystem::exists("/usr/bin/chromium")) {
    return bht::SkipOrFail("Debian's chromium is not installed (scripts/setup installs it)");
  }
  bht::RunAsTestUser([] {
    bht::TempDir dir, home;
    fakes::HttpServer pages([](const fakes::HttpRequest& req) {
      fakes::HttpReply r;
      r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
      if (req.target == "/two") {
        // The input copies what is typed into the location's hash. That makes typing visible from
        // outside as an in-document navigation, without reading the page.
        r.body = R"(<html><head><title>Two</title></head><body>
<input id="q" autofocus oninput="location.hash = this.value">
<script>document.getElementById('q').focus()</script></body></html>)";
      } else {
        r.body = "<html><head><title>One</title></head><body><h1>one</h1></body></html>";
      }
      return r;
    });
    auto ep = [&] {
      // Lives just as long as the launch; the rest of the test runs without it.
      bht::FakeHarnessPath path;
      return bh::StartAgentChrome(dir.path, "linux", home.path, bh::PortLive);
    }();
    ASSERT_TRUE(ep) << ep.error().What();
    const std::string profile = bh::AgentProfileDir(dir.path);
    const int pid = bh::chromePIDOf(profile);
    // Stops the browser from a destructor because a failing ASSERT returns early. It is declared
    // after the temporary directories, so the browser is stopped before they are removed. The
    // check leaves out 0, negative values and 1, which are not the pid of a browser started here.
    struct Stop {
      int pid;
      ~Stop() {
        if (pid > 1) bh::stopChrome(pid);
      }
    } stop{pid};
    const std::string base = bh::LiveEndpoint(profile);
    ASSERT_FALSE(base.empty());

    auto res = BrowserCall(base::Context(), base, "Target.createTarget", json::Obj{{"url", pages.URL("/one")}});
    ASSERT_TRUE(res) << res.error().What();
    auto v = json::ParseJSON(*res);
    ASSERT_TRUE(v);
    const std::string tab(v->Val("targetId").Str());
    ASSERT_FALSE(tab.empty()) << *res;

    auto tabs = Tabs(base::Context(), base);
    ASSERT_TRUE(tabs) << tabs.error().What();
    // Other tabs may be open as well, so the new one is searched for and not expected to be first
    // or alone.
    EXPECT_TRUE(std::any_of(tabs->begin(), tabs->end(), [&](const Tab& t) { return t.id == tab; }));

    // The watcher's first list holds the new tab.
    {
      auto [wctx, wcancel] = base::Context().WithCancel();
      std::vector<std::string> sent;
      // Cancels the watcher from within its first send. Cancelling is how the watch ends here, so
      // it returns an error and exactly one list has been sent.
      Send once = [&, c = wcancel](const base::Context&, const json::Obj& ev) -> Result<void> {
        sent.push_back(*json::Marshal(ev));
        c();
        return Ok();
      };
      auto w = WatchTabsWith(wctx, base, once);
      EXPECT_FALSE(w);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_NE(sent[0].find("\"id\":\"" + tab + "\""), std::string::npos) << sent[0];
    }

    // A stream: frames, a navigation, typed text.
    Recorded rec;
    base::Channel<json::Value> cmds(256);
    auto [sctx, scancel] = base::Context().WithCancel();
    Result<void> result = Ok();
    // The stream blocks until it is cancelled, so it needs its own thread. The result is written
    // there and may be read only after the join.
    std::thread th([&, c = sctx] { result = StreamWith(c, base, tab, Opts{640, 480}, rec.send, &cmds); });
    // A frame with data shows that pictures flow before the first command is sent.
    EXPECT_TRUE(rec.WaitFor([](const json::Obj& e) { return e.Val("type").Str() == "frame" && !e.Val("data").Str().empty(); }));
    const std::string two = pages.URL("/two");
    ASSERT_TRUE(cmds.TrySend(json::Obj{{"type", "navigate"}, {"url", two}}));
    EXPECT_TRUE(rec.WaitFor([&](const json::Obj& e) { return e.Val("type").Str() == "page" && e.Val("url").Str() == two; }));
    // Waits for the title separately from the address, since the two need not come in the same
    // event.
    EXPECT_TRUE(rec.WaitFor([&](const json::Obj& e) {
      return e.Val("type").Str() == "page" && e.Val("title").Str() == "Two";
    }));
    ASSERT_TRUE(cmds.TrySend(json::Obj{{"type", "text"}, {"text", "hello"}}));
    // Covers the whole way of a command: the text is inserted into the focused input, the page's
    // handler sets the hash, and the navigation comes back as a page event ending in #hello.
    EXPECT_TRUE(rec.WaitFor([&](const json::Obj& e) { return e.Val("type").Str() == "page" && e.Val("url").Str() == two + "#hello"; }));
    scancel();
    th.join();
    // Cancelling counts as an error, not as a normal end.
    ASSERT_FALSE(result);
    EXPECT_TRUE(Is(result.error(), kErrCanceled));
  });
}

}  // namespace
}  // namespace orim::browser
