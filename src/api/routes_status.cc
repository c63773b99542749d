// The setup, status and health routes, the fallback engine that answers
// them until the daemon wires its core in, and what the routes share on the
// server: the engine, the chat operations, the settings update and the
// agent-browser block.
#include <mutex>

#include "api/body.h"
#include "api/middleware.h"
#include "api/routes.h"
#include "api/server.h"
#include "api/ticket.h"
#include "auth/auth.h"
#include "auth/hosts.h"
#include "base/strings.h"
#include "bridges/manager.h"
#include "browserharness/browserharness.h"
#include "buildinfo/buildinfo.h"
#include "kelmoauth/manager.h"
#include "paths/paths.h"
#include "registry/registry.h"
#include "registry/memo.h"
#include "store/store.h"

namespace orim::api {

namespace {

const std::vector<std::string> kEngineKeys = {"max_tasks", "night", "killed"};

// The engine of a server without a core: the counts come from the store,
// the settings from the registry, and nothing runs.
class fallbackEngine : public Engine {
 public:
  explicit fallbackEngine(Server* s) : s_(s) {}

  Result<void> ApplySettings(const base::Context&, const json::Obj&, const json::Obj&) override { return Ok(); }
  Result<json::Value> Doctor(const base::Context&, bool) override { return json::Value(json::List{}); }
  HealthInfo Health() override { return {}; }

  Result<json::Value> ClaudeCheck(const base::Context& ctx) override {
    json::Obj login = TRY(loginInfo(ctx));
    return json::Value(json::Obj{{"bin", nullptr},
                                 {"version", nullptr},
                                 {"found", false},
                                 {"auth", login.Val("auth")},
                                 {"result", "not_found"},
                                 {"detail", "the engine is not wired into this daemon"}});
  }

  Result<json::Obj> Status(const base::Context& ctx) override {
    int64_t queued = 0, waiting = 0, open = 0;
    if (s_->Store != nullptr) {
      auto counts = TRY(s_->Store->TaskStatusCounts(ctx));
      if (auto it = counts.find("queued"); it != counts.end()) queued = it->second;
      if (auto it = counts.find("waiting"); it != counts.end()) waiting = it->second;
      open = static_cast<int64_t>(TRY(s_->Store->Questions(ctx, std::nullopt, "open")).size());
    }
    json::Obj settings{{"max_tasks", nullptr}, {"night", nullptr}, {"killed", nullptr}};
    json::Value tz, wiki, rules;
    if (s_->Registry != nullptr) {
      json::Obj v = TRY(s_->Registry->Values(ctx, {"max_tasks", "night", "killed", "owner.timezone", "wiki.path",
                                                   "rules.path"}));
      settings = v.Pick(kEngineKeys);
      tz = v.Val("owner.timezone");
      wiki = v.Val("wiki.path");
      rules = v.Val("rules.path");
    }
    return json::Obj{{"blocked", nullptr},
                     {"limit", nullptr},
                     {"version", buildinfo::Version()},
                     {"dev_mode", buildinfo::DevMode()},
                     {"running", 0},
                     {"chat_running", false},
                     {"agents_running", json::List{}},
                     {"queued", queued},
                     {"waiting", waiting},
                     {"open_questions", open},
                     {"paused_until", pyFloat(0)},
                     {"rate_limited", false},
                     {"settings", std::move(settings)},
                     {"tz", std::move(tz)},
                     {"claude", TRY(loginInfo(ctx))},
                     {"paths", json::Obj{{"wiki", std::move(wiki)}, {"rules", std::move(rules)}}},
                     {"root_guard", json::Obj{{"root", false}, {"is_sandbox", "1"}}}};
  }

 private:
  // The engine sign-in as far as the settings know it: an account sign-in
  // is on record or not; nothing else is known without the engine.
  Result<json::Obj> loginInfo(const base::Context& ctx) {
    bool set = false;
    if (s_->Registry != nullptr && s_->Registry->Secrets) {
      set = TRY(s_->Registry->Secrets->Status(ctx, "kelmo.refresh_token")).Set;
    }
    return json::Obj{{"subscription", nullptr}, {"expires_at", nullptr}, {"expires_in_days", nullptr},
                     {"refreshable", nullptr},  {"base_url", nullptr},   {"bin", nullptr},
                     {"version", nullptr},      {"auth", set ? "account" : "none"},
                     {"signin_needed", !set},   {"found", false}};
  }

  Server* s_;
};

// A step name, one trailing line feed allowed (and kept): a lower-case letter,
// then up to 31 lower-case letters, digits or "_".
bool validStep(std::string_view step) {
  if (step.ends_with('\n')) step.remove_suffix(1);
  if (step.empty() || step.size() > 32 || step[0] < 'a' || step[0] > 'z') return false;
  for (char c : step) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

const Model& progressBody() {
  static const Model m{{requiredText("step"),
                        optionalBool("done", true)}};
  return m;
}

}  // namespace

// ---- what the routes share -------------------------------------------------------------

void Server::logLine(std::string_view line) const { base::Logf(Logf, "{}", line); }

httpd::Handler Server::route(RouteHandler h) {
  return handler(std::move(h), [this](std::string_view line) { logLine(line); });
}

api::Engine& Server::engine() {
  if (Engine != nullptr) return *Engine;
  std::lock_guard lock(mu_);
  if (!fallback_) fallback_ = std::make_unique<fallbackEngine>(this);
  return *fallback_;
}

Result<Chats*> Server::chats() const {
  Chats* c = Core ? Core->AsChats() : nullptr;
  if (c == nullptr) {
    return Fail(errDetail(503, Store == nullptr ? "the store is not open" : "the core is not running yet"));
  }
  return c;
}

Result<registry::SettingsEvent> Server::updateConfig(httpd::Request& r, const json::Obj& changes) {
  if (Registry == nullptr) return Fail(errDetail(503, "the store is not open"));
  json::Obj before = TRY(Registry->Values(r.Ctx(), kEngineKeys));
  registry::SettingsEvent ev = TRY(Registry->Update(r.Ctx(), changes));
  // The values are stored and announced by now: a failure to apply them
  // must not read as if nothing had changed.
  if (auto applied = engine().ApplySettings(r.Ctx(), before, ev.Settings); !applied) {
    logLine("api: settings saved but not applied: " + applied.error().What());
    return Fail(errDetail(500, "the settings were saved but not applied: " + applied.error().What()));
  }
  return ev;
}

bool Server::directLoopback(const httpd::Request& r) {
  if (!auth::IsLoopback(r.peer.address)) return false;
  if (!auth::IsLoopback(r.headers.Get("Host"))) return false;
  for (std::string_view h : {"X-Forwarded-For", "X-Forwarded-Host", "X-Real-Ip", "Forwarded"}) {
    for (std::string_view v : r.headers.Values(h)) {
      if (!v.empty()) return false;
    }
  }
  return true;
}

Server::StatusKeep* Server::statusKeep() {
  std::call_once(status_once_, [this] { status_keep_ = std::make_shared<StatusKeep>(StatusKeptFor); });
  return status_keep_.get();
}

// ---- health ------------------------------------------------------------------------------

namespace {

// The /health route, with the answer it made last.
class HealthRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    // Only memory is read (the runner's live count and pause): answered on
    // the I/O thread.
    s_.Register("GET /health", Access::kPublic, [this](httpd::Request& r, httpd::ResponseWriter& w) {
      const api::Engine::HealthInfo h = s_.engine().Health();
      const bool direct = !s_.Instance.empty() && Server::directLoopback(r);
      std::shared_ptr<const json::Value> bridges = direct && s_.HealthBridges ? s_.HealthBridges() : nullptr;
      // The answer made last time stands while what it was made from does.
      std::shared_ptr<const std::string> body;
      {
        std::lock_guard lock(mu_);
        const auto& k = kept_;
        if (k && k->running == h.running && k->paused_until == h.paused_until && k->direct == direct &&
            k->bridges == bridges && k->instance == s_.Instance) {
          body = k->body;
        }
      }
      if (!body) {
        json::Obj out{{"ok", true}, {"running", h.running}, {"paused_until", pyFloat(h.paused_until)}};
        if (!s_.Instance.empty()) {
          out.Add("instance", s_.Instance);
          out.Add("bridges", bridges ? *bridges : json::Value(json::List{}));
          if (direct) out.Add("version", buildinfo::Version());
        }
        auto text = encodeJSON(json::Value(std::move(out)));
        if (!text) {
          s_.logLine("api: response not encodable: " + text.error().What());
          writeInternal(w);
          return;
        }
        body = std::make_shared<const std::string>(std::move(*text));
        std::lock_guard lock(mu_);
        kept_ = Kept{h.running, h.paused_until, direct, s_.Instance, bridges, body};
      }
      w.Header().Set("Content-Type", "application/json");
      noStore(w, 200);
      (void)w.Reply(200, *body);
    }, httpd::RouteOptions{.max_body = 1 << 20, .blocking = false});
  }

 private:
  // The last /health answer and what it was made from.
  struct Kept {
    int64_t running = 0;
    double paused_until = 0;
    bool direct = false;
    std::string instance;
    std::shared_ptr<const json::Value> bridges;
    std::shared_ptr<const std::string> body;
  };
  std::mutex mu_;
  std::optional<Kept> kept_;
};

}  // namespace

std::unique_ptr<GroupHandlers> healthRoutes(Server& s) { return std::make_unique<HealthRoutes>(s); }

// ---- setup -------------------------------------------------------------------------------

namespace {

// The setup state and progress routes and the engine check.
class SetupRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    s_.Register("GET /api/setup/state", Access::kPublic, s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
      if (s_.Store == nullptr || !s_.Auth) return Fail(errDetail(503, "the store is not open"));
      const bool owner = TRY(s_.Auth->HasOwner(r.Ctx()));
      std::optional<auth::Session> who = TRY(s_.principal(r, false));
      json::Value steps;
      if (who || !owner) {
        json::Value v = TRY(s_.Registry->Value(r.Ctx(), "setup.progress"));
        steps = v.IsObj() ? v : json::Value(json::Obj{});
      }
      return json::Value(json::Obj{{"owner", owner}, {"steps", std::move(steps)}});
    }));

    s_.Register("POST /api/setup/progress", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  json::Obj body = TRY(progressBody().decode(r));
                  const std::string step(body.Val("step").Str());
                  if (!validStep(step)) return Fail(errDetail(422, "step must be 1-32 lowercase letters, digits or _"));
                  if (s_.Registry == nullptr) return Fail(errDetail(503, "the store is not open"));
                  // One change at a time: each copies the stored object, so two
                  // at once would lose one of the steps.
                  std::lock_guard lock(mu_);
                  json::Value current = TRY(s_.Registry->Value(r.Ctx(), "setup.progress"));
                  json::Obj steps = current.IsObj() ? *current.IfObj() : json::Obj{};
                  if (body.Val("done").Bool()) {
                    steps.Set(step, pyFloat(s_.Clocks->UnixSeconds()));
                  } else {
                    steps.Remove(step);
                  }
                  TRY(s_.updateConfig(r, json::Obj{{"setup.progress", steps}}));
                  return json::Value(json::Obj{{"steps", std::move(steps)}});
                }));

    s_.Register("POST /api/setup/claude-check", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  return s_.engine().ClaudeCheck(r.Ctx());
                }));
  }

 private:
  // Serialises the read-modify-write of the setup progress.
  std::mutex mu_;
};

}  // namespace

std::unique_ptr<GroupHandlers> setupRoutes(Server& s) { return std::make_unique<SetupRoutes>(s); }

// ---- status ------------------------------------------------------------------------------

namespace {

// The status answer's key in the keep: it differs with TLS only.
std::string_view statusKey(bool secure) { return secure ? "tls" : "plain"; }

// The kept status the route's hook found in memory for the request.
thread_local HookTicket<std::shared_ptr<const KeptStatus>> t_status;

// The status and doctor routes; the status answer is kept in the server's
// StatusKeep.
class StatusRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    // The answer is kept while nothing it was read from changed (see
    // StatusKeep); then it is answered on the I/O thread with the runner's
    // live keys set afresh, otherwise it is read on the pool.
    s_.Register("GET /api/status", Access::kSession, [this](httpd::Request& r, httpd::ResponseWriter& w) {
      const bool secure = s_.tls(r);
      const std::optional<KeepStamp> stamp = statusStamp();
      Server::StatusKeep* keep = s_.statusKeep();
      auto log = [this](std::string_view line) { s_.logLine(line); };
      // On the I/O thread the hook's find is answered; on the pool the keep
      // may have been filled since the hook looked.
      std::optional<std::shared_ptr<const KeptStatus>> kept = t_status.Take(r);
      if (!kept && stamp) kept = keep->status.Find(*stamp, statusKey(secure));
      if (kept) {
        if (std::optional<json::Obj> live = s_.engine().LiveStatus()) {
          // The text as kept while the runner's keys read as they did.
          if (*live == (*kept)->live) {
            writeEncodedFor(w, r, 200, (*kept)->encoded);
            return;
          }
          json::Obj out = (*kept)->out;
          for (json::Member& m : *live) out.Set(m.Key, std::move(m.Val));
          writeJSONFor(w, r, 200, json::Value(std::move(out)), log);
          return;
        }
      }
      Result<json::Obj> out = read(r, secure);
      if (!out) {
        writeError(w, r, out.error(), log);
        return;
      }
      // Kept only where the engine can give its live keys afresh.
      std::optional<json::Obj> live = stamp ? s_.engine().LiveStatus() : std::nullopt;
      auto made = std::make_shared<KeptStatus>();
      if (live) {
        for (const json::Member& m : *live) made->live.Add(m.Key, out->Val(m.Key));
      }
      json::Value answer(std::move(*out));
      if (live) {
        if (auto encoded = encodeAnswer(answer)) {
          made->encoded = std::move(*encoded);
          made->out = std::move(*answer.IfObj());
          keep->status.Put(*stamp, std::string(statusKey(secure)), made);
          writeEncodedFor(w, r, 200, made->encoded);
          return;
        }
      }
      writeJSONFor(w, r, 200, answer, log);
    }, {}, [this](const httpd::Request& r) {
      const std::optional<KeepStamp> stamp = statusStamp();
      return !t_status.Hold(r, stamp ? s_.statusKeep()->status.Find(*stamp, statusKey(s_.tls(r))) : std::nullopt);
    });

    s_.Register("POST /api/doctor", Access::kSession, s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
      return s_.engine().Doctor(r.Ctx(), true);
    }));
  }

 private:
  // The stamp the status answer is kept under: the engine, the store's
  // commit count and the settings generation (none without a store).
  std::optional<KeepStamp> statusStamp() {
    if (s_.Store == nullptr) return std::nullopt;
    return KeepStamp{&s_.engine(), s_.Store->Commits(), registry::Generation()};
  }

  // The status answer read anew.
  Result<json::Obj> read(httpd::Request& r, bool secure) {
    const base::Context& ctx = r.Ctx();
    json::Obj out = TRY(s_.engine().Status(ctx));
    json::Value doctor = TRY(s_.engine().Doctor(ctx, false));
    const bool loopback = auth::IsLoopback(s_.Cfg.APIHost);
    json::List warnings;
    if (!loopback && !secure) {
      warnings.emplace_back(fmt::format(
          "The API listens on {}, not loopback, and TLS was not detected: put it behind an HTTPS proxy or bind it "
          "to 127.0.0.1.",
          s_.Cfg.APIHost));
    }
    std::vector<std::string> reentry;
    if (s_.Registry != nullptr) {
      // Each secret is decrypted to know: kept until the settings change.
      std::function<Result<std::vector<std::string>>()> read = [&] { return s_.Registry->NeedsReentry(ctx); };
      Server::StatusKeep* keep = s_.statusKeep();
      reentry = TRY(keep->reentry.Get(read));
    }
    if (!reentry.empty()) {
      warnings.emplace_back("Some secrets can't be decrypted (the key changed?) and need re-entering: " +
                            base::Join(reentry, ", "));
    }
    const bool owner = s_.Auth ? TRY(s_.Auth->HasOwner(ctx)) : false;
    json::Value bridges = json::List{};
    if (s_.Bridges) bridges = TRY(s_.Bridges->Status(ctx));
    json::Value kelmo;
    if (s_.Kelmo) kelmo = TRY(s_.Kelmo->Status(ctx));
    json::List reentry_list(reentry.begin(), reentry.end());
    const json::Obj tail{{"owner", owner},
                         {"warnings", std::move(warnings)},
                         {"bind", json::Obj{{"host", s_.Cfg.APIHost},
                                            {"port", s_.Cfg.APIPort},
                                            {"loopback", loopback},
                                            {"tls", secure}}},
                         {"needs_reentry", std::move(reentry_list)},
                         {"bridges", std::move(bridges)},
                         {"doctor", std::move(doctor)},
                         {"browser", s_.browserStatusBlock(ctx)},
                         {"kelmo", std::move(kelmo)}};
    for (const json::Member& m : tail) out.Remove(m.Key);
    for (const json::Member& m : tail) out.Add(m.Key, m.Val);
    return out;
  }
};

}  // namespace

std::unique_ptr<GroupHandlers> statusRoutes(Server& s) { return std::make_unique<StatusRoutes>(s); }

}  // namespace orim::api
