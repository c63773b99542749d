// browser-tidy: the choice of tabs as a table, and the command as a black
// box against the DevTools fake.
#include <filesystem>

#include <gtest/gtest.h>

#include "cli/owner.h"
#include "cli/program.h"
#include "fakes/devtools/devtools.h"

namespace orim::cli {
namespace {

using testing::Program;
using testing::ProgramOptions;
using testing::RunProgram;

cdpTab Page(const std::string& id, const std::string& url) { return {id, "page", url}; }

std::vector<std::string> Ids(const std::vector<cdpTab>& tabs) {
  std::vector<std::string> out;
  for (const auto& t : tabs) out.push_back(t.id);
  return out;
}

TEST(TabsToClose, Cases) {
  struct Case {
    std::string name;
    std::vector<cdpTab> tabs;
    // keep holds host names, attached holds target ids. Hosts match without regard to case or
    // port, so "mail.example.com" keeps both Mail.Example.COM and mail.example.com:8080. Those two
    // use up two of the three places, p1 takes the last and p2 closes.
    std::set<std::string> keep, attached;
    // Protected tabs use places first and the rest fill up in list order: with limit 2, att and p1
    // stay while p2, p3 and p4 close. Attached tabs are protected only up to the limit, but at
    // least one is even at 0 or -3. Kept hosts stay even beyond the limit; they just leave no
    // place for others.
    int64_t max;
    // The ids in the order they are to be closed; the comparison is order-sensitive.
    std::vector<std::string> closed;
  } cases[] = {
      {"one blank tab is kept", {Page("b1", "about:blank")}, {}, {}, 6, {}},
      {"three blank tabs: the last two close",
       {Page("b1", "about:blank"), Page("b2", ""), Page("b3", "chrome://newtab/")},
       {},
       {},
       6,
       {"b2", "b3"}},
      {"blank tabs beside pages all close",
       {Page("b1", "about:blank"), Page("p1", "https://a.test/"), Page("b2", "")},
       {},
       {},
       6,
       {"b1", "b2"}},
      {"limit 2, one attached, four pages: the last three close",
       {Page("att", "https://x.test/"), Page("p1", "https://a.test/1"), Page("p2", "https://b.test/2"),
        Page("p3", "https://c.test/3"), Page("p4", "https://d.test/4")},
       {},
       {"att"},
       2,
       {"p2", "p3", "p4"}},
      {"limit 0 keeps the attached page",
       {Page("p1", "https://a.test/"), Page("att", "https://x.test/"), Page("p2", "https://b.test/")},
       {},
       {"att"},
       0,
       {"p1", "p2"}},
      {"negative limit: one attached page still protected",
       {Page("att", "https://x.test/"), Page("att2", "https://y.test/")},
       {},
       {"att", "att2"},
       -3,
       {"att2"}},
      {"limit 1, two attached: only the first is protected",
       {Page("a1", "https://x.test/"), Page("a2", "https://y.test/"), Page("p1", "https://z.test/")},
       {},
       {"a1", "a2"},
       1,
       {"a2", "p1"}},
      {"an attached blank page is protected",
       {Page("att", "about:blank"), Page("b1", "about:blank")},
       {},
       {"att"},
       6,
       {"b1"}},
      {"kept hosts in any case and with a port count against the limit",
       {Page("k1", "https://Mail.Example.COM/inbox"), Page("k2", "http://mail.example.com:8080/x"),
        Page("p1", "https://a.test/"), Page("p2", "https://b.test/")},
       {"mail.example.com"},
       {},
       3,
       {"p2"}},
      {"kept hosts over the limit: every candidate closes, the kept stay",
       {Page("k1", "https://keep.test/"), Page("k2", "https://keep.test/2"), Page("p1", "https://a.test/")},
       {"keep.test"},
       {},
       1,
       {"p1"}},
      {"targets that are not pages are never closed",
       {{"w1", "service_worker", "https://a.test/sw.js"}, {"f1", "iframe", "about:blank"},
        {"e1", "background_page", ""}, Page("p1", "https://a.test/"), Page("p2", "https://b.test/")},
       {},
       {},
       1,
       {"p2"}},
      {"unparsable URL has no host",
       {Page("p1", "::not a url::"), Page("p2", "https://a.test/")},
       {""},
       {},
       1,
       {"p2"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ids(tabsToClose(c.tabs, c.keep, c.attached, c.max)), c.closed) << c.name;
  }
}

// Runs the command against a fake DevTools endpoint that scripts the answers and records the
// requests, so a test can check what was printed as well as which tabs were asked to close.
class BrowserTidyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The version document advertises a browser WebSocket, over which the command asks which tabs
    // are attached. Tests of the unprotected path replace this document or make it fail.
    devtools_.SetVersion(json::Obj{{"Browser", "Fake/1.0"},
                                   {"webSocketDebuggerUrl", "ws://localhost:1/devtools/browser/b-1"}});
  }
  testing::Ran Tidy(std::vector<std::string> vars, std::vector<std::string> args = {}) {
    vars.push_back("PATH=/usr/bin:/bin");
    // The two surplus slashes check that the command still builds request paths the fake
    // recognises.
    vars.push_back("CDP_URL=" + devtools_.Base() + "//");
    std::vector<std::string> argv = {Program(), "browser-tidy"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, ProgramOptions{vars});
  }
  std::vector<std::string> Closes() {
    std::vector<std::string> out;
    for (const auto& p : devtools_.Requests()) {
      // "/json/close/" is 12 characters long, so what remains is the tab id, in the order of the
      // requests.
      if (p.starts_with("/json/close/")) out.push_back(p.substr(12));
    }
    return out;
  }
  fakes::FakeDevTools devtools_;
};

TEST_F(BrowserTidyTest, ClosesAndReports) {
  // 15 + 80 = 95 characters, longer than the 60 the report prints for one URL.
  const std::string long_url = "https://a.test/" + std::string(80, 'z');
  devtools_.SetTargets(json::List{
      json::Obj{{"id", "att"}, {"type", "page"}, {"url", "https://x.test/"}},
      json::Obj{{"id", "p1"}, {"type", "page"}, {"url", "https://keep.test:8443/"}},
      json::Obj{{"id", "p2"}, {"type", "page"}, {"url", "https://b.test/"}},
      json::Obj{{"id", "p3"}, {"type", "page"}, {"url", long_url}},
      json::Obj{{"id", "b1"}, {"type", "page"}, {"url", "about:blank"}},
      json::Obj{{"id", "w1"}, {"type", "worker"}, {"url", "https://b.test/w.js"}},
  });
  fakes::CDPAnswer targets;
  // p2 is listed but not attached, so being listed must not protect it.
  targets.result = json::Obj{{"targetInfos", json::List{json::Obj{{"targetId", "att"}, {"attached", true}},
                                                        json::Obj{{"targetId", "p2"}, {"attached", false}}}}};
  devtools_.On("Target.getTargets", targets);
  // The keep list comes down to the single host keep.test: spaces and empty entries drop out and
  // case is ignored. Of the three places att takes one, p1 one as a kept host despite its port,
  // and p2 the last, so p3 is over the limit. b1 closes as a blank tab beside real pages, ahead of
  // p3, and the worker does not count.
  auto r = Tidy({"BROWSER_MAX_TABS=3", "BROWSER_KEEP= , KEEP.test ,"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "closed 2: about:blank, " + long_url.substr(0, 60) + "\n");
  EXPECT_EQ(Closes(), (std::vector<std::string>{"b1", "p3"}));
  // An assertion rather than an expectation, because the next line indexes the first call.
  ASSERT_EQ(devtools_.Calls("Target.getTargets").size(), 1u);
  EXPECT_TRUE(devtools_.Calls("Target.getTargets")[0].conn.starts_with("browser/"));

  // Nothing to close: nothing printed.
  devtools_.SetTargets(json::List{json::Obj{{"id", "p1"}, {"type", "page"}, {"url", "https://a.test/"}}});
  // BROWSER_MAX_TABS is unset here, so the default limit applies, and a single page is within it.
  auto quiet = Tidy({});
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.out, "");
}

TEST_F(BrowserTidyTest, WithoutTheWebSocketNothingIsProtected) {
  devtools_.SetTargets(json::List{
      json::Obj{{"id", "att"}, {"type", "page"}, {"url", "https://x.test/"}},
      json::Obj{{"id", "p1"}, {"type", "page"}, {"url", "https://a.test/"}},
  });
  // Failing to learn the attached tabs is only a warning: the run goes on and exits with 0. With
  // limit 1, att now stays just because it comes first in the list, and p1 closes.
  devtools_.SetStatus("/json/version", 500);
  auto r = Tidy({"BROWSER_MAX_TABS=1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "orim-agent: attached tabs unknown (none are protected this time): /json/version: HTTP 500\n");
  EXPECT_EQ(r.out, "closed 1: https://a.test/\n");

  // A version document without the WebSocket address, and a failing close.
  devtools_.SetStatus("/json/version", 200);
  devtools_.SetVersion(json::Obj{{"Browser", "Fake/1.0"}});
  // The status set for /json/close also covers the paths below it, such as /json/close/p1. A
  // failed close is reported on standard error and leaves the exit code at 0.
  devtools_.SetStatus("/json/close", 500);
  auto failed = Tidy({"BROWSER_MAX_TABS=1"});
  EXPECT_EQ(failed.code, 0);
  EXPECT_EQ(failed.err,
            "orim-agent: attached tabs unknown (none are protected this time): /json/version: no webSocketDebuggerUrl\n"
            "orim-agent: close p1: /json/close/p1: HTTP 500\n");
  EXPECT_EQ(failed.out, "closed 1: https://a.test/\n");
}

TEST_F(BrowserTidyTest, RefusalsBeforeAnyRequest) {
  auto six = Tidy({"BROWSER_MAX_TABS=six"});
  EXPECT_EQ(six.code, 1);
  EXPECT_TRUE(six.err.starts_with("orim-agent: BROWSER_MAX_TABS: ")) << six.err;
  auto arg = Tidy({}, {"now"});
  EXPECT_EQ(arg.code, 2);
  EXPECT_EQ(arg.err, "usage: orim-agent browser-tidy \n");
  // Has to stand before the /json/list run below, which does send a request.
  EXPECT_TRUE(devtools_.Requests().empty());
  // Without the tab list there is nothing to choose from, so this failure ends the run with 1,
  // unlike a failing /json/version.
  devtools_.SetStatus("/json/list", 503);
  auto down = Tidy({});
  EXPECT_EQ(down.code, 1);
  EXPECT_EQ(down.err, "orim-agent: /json/list: HTTP 503\n");
}

}  // namespace
}  // namespace orim::cli
