// One live view of Debian's real chromium, started the way the harness
// starts the agent's browser (never as root): the main agent's browser is
// found through its profile, the first tab is chosen and frames arrive.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "api/own_server.h"
#include "api/server.h"
#include "api/web.h"
#include "base/wait.h"
#include "browserharness/browserharness.h"
#include "browserharness/testutil.h"
#include "fakes/waitfor.h"
#include "store/store.h"

namespace orim::api {
namespace {

namespace bh = browserharness;
namespace bht = browserharness::testing;

// Starts a real chromium on a temporary profile, lets the server code find it there and runs one
// live view against it. Watcher plays the client: it records what the view sends, lets the test
// wait for a frame and then ends the view by leaving. The view runs on its own thread, and the
// mutex guards the messages and the flag the two threads share.
class Watcher : public liveConn {
 public:
  Result<void> Ping(const base::Context&) override { return Ok(); }
  // Never yields a command; it holds the view open until Leave is called.
  Result<Message> Read() override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return gone; });
    return orim::Error(kErrGone, "gone");
  }
  Result<void> Send(const base::Context&, std::string_view data) override {
    std::lock_guard lock(mu);
    sent.emplace_back(data);
    cv.notify_all();
    return Ok();
  }
  bool AwaitFrame() {
    std::unique_lock lock(mu);
    // Looks through all messages each time, because the tab message precedes the frames.
    return base::Wait(cv, lock, base::Context(), [&] {
      for (const auto& s : sent) {
        if (s.starts_with(R"({"type":"frame")")) return true;
      }
      return false;
    }, base::Clock::now() + fakes::Scaled(std::chrono::seconds(30)));
  }
  void Leave() {
    std::lock_guard lock(mu);
    gone = true;
    cv.notify_all();
  }
  static constexpr ErrorKind kErrGone{"gone"};
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::string> sent;
  bool gone = false;
};

TEST(RealChrome, ALiveViewOfTheAgentsBrowser) {
  if (!std::filesystem::exists("/usr/bin/chromium")) {
    return bht::SkipOrFail("Debian's chromium is not installed (scripts/setup installs it)");
  }
  bht::RunAsTestUser([] {
    bht::TempDir dir, home;
    auto ep = [&] {
      // Lives only for the launch and is gone when the lambda returns.
      bht::FakeHarnessPath path;
      return bh::StartAgentChrome(dir.path, "linux", home.path, bh::PortLive);
    }();
    ASSERT_TRUE(ep) << ep.error().What();
    const int pid = bh::chromePIDOf(bh::AgentProfileDir(dir.path));
    // Declared after the directories, so it is destroyed first and stops the browser before its
    // profile is removed, even when an ASSERT returns early. The pid check skips values that name
    // no ordinary process.
    struct Stop {
      int pid;
      ~Stop() {
        if (pid > 1) bh::stopChrome(pid);
      }
    } stop{pid};

    base::Context ctx;
    auto st = store::Store::Open(ctx, dir.path + "/db/orim.db");
    ASSERT_TRUE(st);
    config::Config cfg;
    // Must be the directory chromium was started with, as its profile lies beneath it.
    cfg.DataDir = dir.path;
    auto s = testing::ForStore(cfg, st->get());
    ASSERT_TRUE(perAgentBrowsers(*s, ctx));
    auto base = cdpForAgent(*s, ctx, "0", true);
    ASSERT_TRUE(base) << base.error().What();

    Watcher conn;
    std::atomic<int> code{-1};
    std::thread view([&] { code = browserView(*s, ctx, conn, browserReq{.Tab = "", .Opts = {640, 480}, .Tabs = true}); });
    // Not an ASSERT: returning here would destroy a thread that is still joinable, which
    // terminates the program.
    EXPECT_TRUE(conn.AwaitFrame());
    conn.Leave();
    view.join();
    // After both joins the test reads conn.sent without the lock.
    conn.JoinAdopted();
    EXPECT_EQ(code.load(), 0);
    ASSERT_FALSE(conn.sent.empty());
    EXPECT_TRUE(conn.sent.front().starts_with(R"({"type":"tab","id":")")) << conn.sent.front();
  });
}

}  // namespace
}  // namespace orim::api
