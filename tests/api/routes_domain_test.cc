// The domain services' error answers, the connectors service of the
// current core, the connector catalogue route and the desktop's inspect
// page, the routes over a real listener.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>

#include "agents/agents.h"
#include "api/routes.h"
#include "api/desktop_request.h"
#include "api/routes_fixture.h"
#include "base/syserr.h"
#include "base/wait.h"
#include "browser/browser.h"
#include "connectors/catalogue.h"
#include "connectors/service.h"
#include "core/errors.h"
#include "inbox/inbox.h"
#include "store/store_fixture.h"
#include "wiki/wiki.h"
#include "work/work.h"

namespace orim::api::testing {
namespace {

// ---- domainErr -------------------------------------------------------------------------------

TEST(DomainErr, EachDomainErrorGetsItsAnswer) {
  const json::Obj entry{{"key", "a1"}, {"status", "done"}, {"outcome", "approved"}};
  const std::string settled = "the draft Sara was already decided";
  struct Case {
    const char* name;
    orim::Error err;
    int status;  // handed to domainErr
    int want;    // -1: the error comes back unchanged
    const char* body;
  } cases[] = {
      // Field problems keep their order (not sorted) and the typed error's
      // own text, however it is wrapped.
      {"agents invalid", Wrap(agents::Invalid({{"zeta", "too long"}, {"alpha", "required"}}), "saving"), 0, 422,
       R"({"detail":"zeta: too long; alpha: required","errors":{"zeta":"too long","alpha":"required"}})"},
      {"work invalid", work::Invalid({{"title", "required"}, {"due_at", "not a date"}}), 0, 422,
       R"({"detail":"title: required; due_at: not a date","errors":{"title":"required","due_at":"not a date"}})"},
      {"work item gone", Wrap(work::ItemGone("k7"), "moving"), 0, 409,
       R"({"detail":"the item changed or is gone; reload"})"},
      // The settled draft wraps the core's state error, which alone would
      // answer 400 under this status.
      {"draft settled", orim::Error(agents::kErrDraftSettled, settled, core::MakeAgentStateError(settled)), 400,
       409, R"({"detail":"the draft Sara was already decided"})"},
      {"handle taken", agents::HandleTaken("sara"), 0, 409, R"({"detail":"handle: @sara is taken by another agent"})"},
      {"inbox not found", inbox::NotFound("a9"), 0, 404, R"({"detail":"not found"})"},
      {"inbox conflict", Wrap(inbox::Conflict(entry), "approving"), 0, 409,
       R"j({"detail":"a1 is already done (approved)","entry":{"key":"a1","status":"done","outcome":"approved"}})j"},
      {"inbox refusal", inbox::Refuse("nothing to snooze"), 0, 422, R"({"detail":"nothing to snooze"})"},
      {"wiki bad path", wiki::BadPath("only Agent/**/*.md, Brain/*.md and Autopilot.md are allowed"), 0, 400,
       R"({"detail":"only Agent/**/*.md, Brain/*.md and Autopilot.md are allowed"})"},
      {"missing file", Wrap(base::PathErrno("open", "/w/Brain/x.md", ENOENT), "reading"), 0, 404,
       R"({"detail":"not found"})"},
      // What is none of theirs goes on to the core's mapping.
      {"core value error", core::MakeValueError("bad model"), 400, 400, R"({"detail":"bad model"})"},
      {"core value error, no status", core::MakeValueError("bad model"), 0, -1, ""},
      {"agent not found", core::MakeAgentNotFoundError("sara"), 0, 404, R"({"detail":"agent not found"})"},
      {"http error", errDetail(418, "teapot"), 0, 418, R"({"detail":"teapot"})"},
      {"refused file", base::PathErrno("open", "/w/x", EACCES), 0, -1, ""},
      {"other", orim::Error("disk full"), 400, -1, ""},
  };
  for (const auto& c : cases) {
    const orim::Error out = domainErr(c.err, c.status);
    const Error* e = AsError(out);
    if (c.want < 0) {
      EXPECT_EQ(e, nullptr) << c.name;
      EXPECT_EQ(out.What(), c.err.What()) << c.name;
      continue;
    }
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Status, c.want) << c.name;
    auto body = encodeJSON(e->Body);
    ASSERT_TRUE(body) << c.name;
    EXPECT_EQ(*body, c.body) << c.name;
  }
  // A result carries its error through; a value passes.
  EXPECT_EQ(AsError(domainErr(Result<int>(inbox::NotFound("a9")), 0).error())->Status, 404);
  EXPECT_EQ(*domainErr(Result<int>(5), 0), 5);
}

// ---- the connectors service ---------------------------------------------------------------------

TEST_F(RoutesTest, TheConnectorsServiceFollowsTheCore) {
  // Without a core there is none, handed over or not.
  Serve(cfg_, false);
  auto given = std::make_shared<connectors::Service>();
  api_->UseConnectors(given);
  EXPECT_EQ(api_->CurrentConnectors(), nullptr);

  // With a core, the handed-over service is answered.
  auto first = std::make_shared<daemon::CoreFace>(daemon::CoreFace::Of(*core_));
  api_.UseCore(first);
  api_->UseConnectors(given);
  EXPECT_EQ(api_->CurrentConnectors(), given);
  api_.UseCore(first);  // the same core keeps it
  EXPECT_EQ(api_->CurrentConnectors(), given);

  // Another core forgets the old core's service.
  api_.UseCore(std::make_shared<daemon::CoreFace>(daemon::CoreFace::Of(*core_)));
  EXPECT_EQ(api_->CurrentConnectors(), nullptr);
}

// ---- the catalogue ---------------------------------------------------------------------------------

TEST_F(RoutesTest, TheCatalogueRouteListsTheTemplatesInOrder) {
  auto a = Do("GET", "/api/connectors/catalog");
  ASSERT_EQ(a.status, 200) << a.body;
  auto want = encodeJSON(connectors::CatalogueJSON());
  ASSERT_TRUE(want);
  EXPECT_EQ(a.body, *want);
  json::Value v = JSON(a);
  EXPECT_EQ(Keys(v), std::vector<std::string>{"templates"});
  const json::List* list = v["templates"].IfList();
  ASSERT_NE(list, nullptr);
  const auto& templates = connectors::Templates();
  ASSERT_EQ(list->size(), templates.size());
  for (size_t i = 0; i < templates.size(); ++i) EXPECT_EQ((*list)[i]["id"].Str(), templates[i].ID) << i;

  // A session route.
  same_user_ = false;
  auto refused = Do("GET", "/api/connectors/catalog");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"detail":"unauthorized"})");
}

// ---- the desktop inspect page -------------------------------------------------------------------------

// A stand-in Chrome that writes its arguments, one a line, into a FIFO the
// test reads.
class FakeChrome {
 public:
  FakeChrome() {
    fifo_ = dir_.File("args");
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    path_ = dir_.File("chromium");
    std::ofstream(path_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << fifo_ << "'\n";
    ::chmod(path_.c_str(), 0700);
    // Opened before anything runs, so the writer never blocks; no data
    // and no hang-up until a writer comes.
    fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  ~FakeChrome() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& dir() const { return dir_.path(); }
  const std::string& path() const { return path_; }

  // Everything one run wrote, read until it closed the FIFO.
  std::string Args() {
    std::string out;
    auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(30));
    for (;;) {
      if (!base::WaitFD(ctx, fd_, POLLIN)) return out + "<timed out>";
      char buf[512];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        return out;
      }
    }
  }

 private:
  store::testing::TempDir dir_;
  std::string fifo_, path_;
  int fd_ = -1;
};

TEST_F(RoutesTest, TheInspectPageStartsTheFoundChrome) {
  FakeChrome chrome;
  std::string found;
  api_->FindChrome = [&] { return found; };
  std::vector<std::string> lines;
  std::mutex mu;
  api_->Logf = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  api_->EnableDesktopBrowser([] { return true; });
  bool mounted = false;
  for (const Route& r : api_->Routes()) {
    if (r.Pattern == "POST /api/desktop/own-chrome/open-inspect") mounted = r.access == Access::kSession;
  }
  EXPECT_TRUE(mounted);

  // The search on PATH finds the stand-in (its name is one the search knows).
  const std::string on_path = browser::FindChrome("linux", "/nonexistent", chrome.dir());
  EXPECT_EQ(on_path, chrome.path());

  struct Case {
    const char* name;
    std::string chrome;
    bool opened;
  } cases[] = {
      {"none found", "", false},
      {"cannot start", chrome.dir() + "/missing", false},
      {"found", on_path, true},
  };
  ASSERT_TRUE(*st_->CreateOwner(ctx_, "x", api_clocks_.UnixSeconds()));
  auto session = api_->Auth->NewOwnerSession(ctx_, "127.0.0.1", "desktop");
  ASSERT_TRUE(session);
  for (const auto& c : cases) {
    found = c.chrome;
    // Through the desktop window: the route is the window's alone.
    auto a = ServeAs(*api_, ctx_, session->Token, "POST", "/api/desktop/own-chrome/open-inspect", true);
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    EXPECT_EQ(a.body, fmt::format(R"({{"opened":{},"url":"chrome://inspect/#remote-debugging"}})", c.opened))
        << c.name;
  }
  // The one started run got the page, and nothing else.
  EXPECT_EQ(chrome.Args(), "chrome://inspect/#remote-debugging\n");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("api: cannot open the Chrome inspect page: ")) << lines[0];
  }

  // An ended context starts nothing.
  auto [ended, cancel] = base::Context::Background().WithCancel();
  cancel();
  EXPECT_FALSE(openInspect(ended, chrome.path()));

  // A session route.
  same_user_ = false;
  EXPECT_EQ(ServeAs(*api_, ctx_, "", "POST", "/api/desktop/own-chrome/open-inspect", true).status, 401);
}

}  // namespace
}  // namespace orim::api::testing
