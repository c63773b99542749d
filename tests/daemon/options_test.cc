/*
 * Checks the daemon's option helpers: the shutdown time budget, the default component list, the
 * line writer for logs, the cached doctor and the collection of bots from peers. Most tests pass
 * in small lambdas or a manual clock, so slow, failing and expired cases run without real waiting.
 * The peer test ends with one call that leaves the probe argument out and so uses the built-in
 * one.
 */
#include "daemon/options.h"

#include <gtest/gtest.h>

#include "api/server.h"
#include "daemon/daemon.h"
#include "fakes/clocks.h"
#include "store/store.h"
#include "fakes/httpserver/server.h"

namespace orim::daemon {
namespace {

using std::chrono::seconds;

TEST(ShutdownBudgetTest, Cases) {
  Component with_shutdown{"extra", [](const base::Context&, Daemon&) { return Ok(); },
                          [](const base::Context&, Daemon&) { return Ok(); }};
  // The empty third member leaves Shutdown unset, so this component must add nothing to the
  // budget.
  Component without{"plain", [](const base::Context&, Daemon&) { return Ok(); }, {}};
  struct Case {
    const char* what;
    Options o;
    seconds want;
  };
  Options defaults;
  Options one_more;
  // Setting Components replaces the default list, so it is seeded with the defaults first. Bridges
  // and "extra" then have a shutdown: 30 + 2 * 15 + 5 = 65.
  one_more.Components = DefaultComponents();
  one_more.Components->push_back(with_shutdown);
  one_more.Components->push_back(without);
  Options slow_http;
  slow_http.ShutdownHTTP = seconds(40);
  Options negative;
  negative.ShutdownRuns = seconds(-3);
  negative.ComponentShutdown = seconds(-1);
  const Case cases[] = {
      {"all defaults: 30 + 15 (bridges) + 5", defaults, seconds(50)},
      {"one more component with a shutdown", one_more, seconds(65)},
      {"ShutdownHTTP 40 s", slow_http, seconds(60)},
      {"negative durations count as unset", negative, seconds(50)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.o.ShutdownBudget(), c.want) << c.what;
}

TEST(DefaultComponentsTest, BridgesConnectorsKelmoInOrder) {
  auto comps = DefaultComponents();
  ASSERT_EQ(comps.size(), 3u);
  EXPECT_EQ(comps[0].Name, "bridges");
  EXPECT_TRUE(comps[0].Shutdown);
  EXPECT_EQ(comps[1].Name, "connectors");
  EXPECT_FALSE(comps[1].Shutdown);
  EXPECT_EQ(comps[2].Name, "kelmo");
  // Without their services they end at once without an error.
  Daemon d;
  for (auto& c : comps) EXPECT_TRUE(c.Run(base::Context(), d)) << c.Name;
}

TEST(LogFuncTest, EachWriteIsOneLineAndFullyWritten) {
  std::vector<std::string> lines;
  logFunc w([&](std::string_view l) { lines.emplace_back(l); });
  // The result is the full length of the text, 25 bytes here, so a caller does not see a short
  // write.
  EXPECT_EQ(w.Write("http: TLS handshake error"), 25u);
  EXPECT_EQ(w.Write(""), 0u);
  EXPECT_EQ(lines, (std::vector<std::string>{"http: TLS handshake error", ""}));
}

TEST(CachedDoctorTest, RunsOnceWithinAMinuteUnlessFresh) {
  fakes::ManualClocks clocks;
  CachedDoctor doc(&clocks);
  int runs = 0;
  bool fail = false;
  doc.RunAll = [&](const base::Context&) -> Result<json::Value> {
    // Returns before the counter moves, so runs counts successful runs only, and "n" tells which
    // run a list came from.
    if (fail) return Error("options: no store");
    ++runs;
    return json::Value(json::List{json::Obj{{"name", "run"}, {"status", "ok"}, {"n", runs}}});
  };
  ASSERT_TRUE(doc(base::Context(), false));
  clocks.Advance(seconds(59));
  auto second = doc(base::Context(), false);
  ASSERT_TRUE(second);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ((*second->IfList())[0]["n"].Int(), 1);
  ASSERT_TRUE(doc(base::Context(), true));
  EXPECT_EQ(runs, 2);
  // The list from the fresh run is now exactly 60 s old, which already counts as expired; at 59 s
  // it was still served.
  clocks.Advance(seconds(60));
  ASSERT_TRUE(doc(base::Context(), false));
  EXPECT_EQ(runs, 3);
  // A failed run keeps the old list for the next cached call.
  fail = true;
  EXPECT_FALSE(doc(base::Context(), true));
  // The clock has not moved and RunAll still fails, so this success can only come from the kept
  // list, number 3.
  auto kept = doc(base::Context(), false);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept->IfList())[0]["n"].Int(), 3);
}

TEST(PeerBridgesTest, OwnInstanceRefusedPeersAndFailures) {
  auto probe = [](const base::Context&, const std::string& url, Probe& p) -> Result<void> {
    if (url == "http://127.0.0.1:1") return Error("Get \"http://127.0.0.1:1/health\": Failed to connect (connection refused)");
    if (url == "http://127.0.0.1:2") return Error(kErrDeadlineExceeded, "timed out");
    // Reports the same instance as the caller's "self", so its bot must be left out.
    if (url == "http://127.0.0.1:3") {
      p.Instance = "self";
      p.Bots = {{"telegram", "f-self"}};
      return Ok();
    }
    if (url == "not a url") {
      p.Instance = "x";
      p.Bots = {{"bale", "f-x"}};
      return Ok();
    }
    p.Instance = "other";
    p.Bots = {{"telegram", "f1"}, {"bale", "f2"}};
    return Ok();
  };
  auto got = peerBridges(base::Context(),
                         {"http://127.0.0.1:1", "http://127.0.0.1:2", "http://127.0.0.1:3", "http://[::1]:8790/",
                          "not a url"},
                         "self", probe);
  // Two bots from ::1 and one from "not a url"; the other three peers add none.
  ASSERT_EQ(got.Bots.size(), 3u);
  EXPECT_EQ(got.Bots[0].Where, "::1");
  EXPECT_EQ(got.Bots[0].Name, "telegram");
  EXPECT_EQ(got.Bots[1].TokenFingerprint, "f2");
  // With no host to take from the text, Where is the whole string.
  EXPECT_EQ(got.Bots[2].Where, "not a url");
  ASSERT_TRUE(got.Err);
  // Only the timeout is reported; the refused connection counts as no peer there.
  EXPECT_EQ(got.Err->What(), "http://127.0.0.1:2: timed out");

  // The real probe: a peer that refuses connections adds nothing.
  fakes::DeadPort dead;
  auto none = peerBridges(base::Context(), {"http://127.0.0.1:" + std::to_string(dead.Port())}, "self");
  EXPECT_TRUE(none.Bots.empty());
  EXPECT_FALSE(none.Err);
}

}  // namespace
}  // namespace orim::daemon
