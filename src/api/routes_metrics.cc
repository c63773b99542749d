// GET /metrics: every instrument of the process in the Prometheus text
// format, or OpenMetrics when the scraper's Accept asks for it. The owner on
// this computer (same-user loopback trust) and a signed-in session read it;
// a scraper from elsewhere presents the metrics.token setting as a bearer
// token. Anyone else is refused. The figures only the server's services
// know (runs, the queue, the inbox) are read at the scrape; the request
// counting of the API's listeners is here too.
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <chrono>
#include <map>

#include "api/counting.h"
#include "api/middleware.h"
#include "api/server.h"
#include "auth/auth.h"
#include "base/strings.h"
#include "bridges/counting.h"
#include "buildinfo/buildinfo.h"
#include "httpd/counting.h"
#include "outbound/counting.h"
#include "registry/registry.h"
#include "runner/counting.h"
#include "store/counting.h"
#include "store/store.h"

namespace orim::api {

namespace {

// The route groups' names in the table's order, then "other".
metrics::Label GroupLabel() {
  metrics::Label l{"group", {}};
  for (const Server::RouteGroup& g : Server::RouteGroups()) l.values.emplace_back(g.name);
  l.values.emplace_back("other");
  return l;
}

// The group of the request being served on this thread, set by its route.
thread_local size_t* tl_group = nullptr;

size_t GroupOf(std::string_view pattern) {
  static const std::map<std::string, size_t, std::less<>> kByPattern = [] {
    std::map<std::string, size_t, std::less<>> out;
    const auto& groups = Server::RouteGroups();
    for (size_t i = 0; i < groups.size(); ++i) {
      for (const Server::GroupRoute& r : groups[i].routes) out.emplace(std::string(r.pattern), i);
    }
    return out;
  }();
  auto it = kByPattern.find(pattern);
  return it != kByPattern.end() ? it->second : Server::RouteGroups().size();
}

struct ScrapeFamilies {
  metrics::Family running{metrics::Kind::kGauge, "orim_runs_running", "Engine runs live now."};
  metrics::Family queued{metrics::Kind::kGauge, "orim_runs_queued", "Background tasks queued to run."};
  metrics::Family waiting{metrics::Kind::kGauge, "orim_runs_waiting_owner",
                          "Questions of runs open and waiting for the owner's answer."};
  metrics::Family inbox{metrics::Kind::kGauge, "orim_inbox_entries", "Inbox entries open or snoozed, by status.",
                        {{"status", {"open", "snoozed"}}}};
  metrics::Family build{metrics::Kind::kInfo, "orim_build_info", "The running build's version.",
                        {{"version", {std::string(buildinfo::Version())}}}};
};

// Every family of the process, made (and so registered) before the first
// scrape: a scrape names them all, counted or not.
ScrapeFamilies& Scraped() {
  static auto* f = [] {
    for (metrics::Family* other :
         {&httpd::ConnectionsOpen(), &httpd::WebSocketsOpen(), &RequestDurations(), &store::WriteDurations(),
          &store::WritesInFlight(), &runner::RunsStarted(), &runner::RunsEnded(), &runner::EngineStarts(),
          &bridges::Polls(), &bridges::PollErrors(), &bridges::Lanes(), &outbound::Requests()}) {
      (void)other;
    }
    return new ScrapeFamilies;
  }();
  return *f;
}

bool SameText(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

class MetricsRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    Scraped();
    // Public at the guard: the route admits its readers itself, since a
    // scraper's token is not a session.
    s_.Register("GET /metrics", Access::kPublic,
                [this](httpd::Request& r, httpd::ResponseWriter& w) { serve(r, w); });
  }

 private:
  void serve(httpd::Request& r, httpd::ResponseWriter& w) {
    auto who = admitted(r);
    if (!who) {
      writeError(w, r, who.error(), [this](std::string_view l) { s_.logLine(l); });
      return;
    }
    if (!*who) {
      w.Header().Set("WWW-Authenticate", "Bearer");
      writeJSON(w, 401, json::Obj{{"detail", "unauthorized"}});
      return;
    }
    readServices(r.Ctx());
    const metrics::Format f = metrics::FormatFor(r.headers.Get("Accept"));
    std::string out;
    out.reserve(64 * 1024);
    metrics::WriteAll(out, f);
    w.Header().Set("Content-Type", metrics::ContentType(f));
    w.Header().Set("Cache-Control", "no-store");
    (void)w.Reply(200, out);
  }

  // The owner on this computer or a signed-in session, else the bearer
  // token when one is set.
  Result<bool> admitted(httpd::Request& r) {
    if (TRY(s_.principal(r, false))) return true;
    const std::string_view auth = r.headers.Get("Authorization");
    if (s_.Registry == nullptr || auth.size() < 8 || !base::EqualFold(auth.substr(0, 7), "bearer ")) return false;
    const std::string token = TRY(s_.Registry->Str(r.Ctx(), "metrics.token"));
    return !token.empty() && SameText(base::TrimSpace(auth.substr(7)), token);
  }

  // The figures the services hold, each left as it stood when its reading
  // fails.
  void readServices(const base::Context& ctx) {
    ScrapeFamilies& f = Scraped();
    f.running.Set(0, s_.engine().Health().running);
    if (s_.Store == nullptr) return;
    if (auto counts = s_.Store->TaskStatusCounts(ctx)) {
      auto it = counts->find("queued");
      f.queued.Set(0, it != counts->end() ? it->second : 0);
    }
    if (auto per_agent = s_.Store->AgentCounts(ctx, {})) {
      int64_t open = 0, snoozed = 0, questions = 0;
      for (const auto& [agent, c] : *per_agent) {
        open += c.OpenInbox;
        snoozed += c.SnoozedInbox;
        questions += c.OpenQuestions;
      }
      f.inbox.Set(f.inbox.Cell({0}), open);
      f.inbox.Set(f.inbox.Cell({1}), snoozed);
      f.waiting.Set(0, questions);
    }
  }
};

}  // namespace

metrics::Family& RequestDurations() {
  static auto* f = new metrics::Family(
      metrics::Kind::kHistogram, "orim_http_request_duration_seconds",
      "API requests from the handler's start to its return, by route group and status class.",
      {GroupLabel(), {"code", metrics::StatusClasses()}});
  return *f;
}

httpd::Handler countRequests(httpd::Handler next) {
  metrics::Family* f = &RequestDurations();
  return [f, next = std::move(next)](httpd::Request& r, httpd::ResponseWriter& w) {
    const auto start = std::chrono::steady_clock::now();
    size_t group = Server::RouteGroups().size();
    size_t* outer = tl_group;
    tl_group = &group;
    next(r, w);
    tl_group = outer;
    f->Observe(f->Cell({group, metrics::StatusClass(w.Status())}), std::chrono::steady_clock::now() - start);
  };
}

httpd::Handler markGroup(std::string_view pattern, httpd::Handler h) {
  return [group = GroupOf(pattern), h = std::move(h)](httpd::Request& r, httpd::ResponseWriter& w) {
    if (tl_group != nullptr) *tl_group = group;
    h(r, w);
  };
}

std::unique_ptr<GroupHandlers> metricsRoutes(Server& s) { return std::make_unique<MetricsRoutes>(s); }

}  // namespace orim::api
