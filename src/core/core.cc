#include "core/core.h"

#include "base/strings.h"
#include "base/thread.h"
#include "base/ticker.h"
#include "netproxy/netproxy.h"
#include "outbound/outbound.h"
#include "registry/memo.h"
#include "runner/runenv.h"
#include "starter/starter.h"

namespace orim::core {

namespace {

class ffmpegTools : public AudioTools {
 public:
  explicit ffmpegTools(media::FFmpeg& f) : f_(f) {}
  bool Available() override { return f_.Available(); }
  media::Result Mp3ToVoice(const base::Context& ctx, const std::string& src, const std::string& dst,
                           std::chrono::nanoseconds limit) override {
    return f_.Mp3ToVoice(ctx, src, dst, limit);
  }
  media::Result Probe(const base::Context& ctx, const std::string& path, std::chrono::nanoseconds limit) override {
    return f_.Probe(ctx, path, limit);
  }
  media::Result ToOpus(const base::Context& ctx, const std::string& src, const std::string& dst,
                       std::chrono::nanoseconds limit) override {
    return f_.ToOpus(ctx, src, dst, limit);
  }

 private:
  media::FFmpeg& f_;
};

class mediaClient : public MediaAPI {
 public:
  explicit mediaClient(std::shared_ptr<media::Client> c) : c_(std::move(c)) {}
  int64_t BudgetLeft(const base::Context& ctx) override { return c_->BudgetLeft(ctx); }
  bool HasKey(const base::Context& ctx) override { return c_->HasKey(ctx); }
  Result<std::string> Synthesize(const base::Context& ctx, const std::string& text, const std::string& folder,
                                 const std::string& voice, bool charged, std::chrono::nanoseconds limit) override {
    return c_->Synthesize(ctx, text, folder, voice, charged, limit);
  }
  Result<media::Transcript> TranscribeFile(const base::Context& ctx, const std::string& path,
                                           const std::string& language, const std::string& model,
                                           bool charged) override {
    return c_->TranscribeFile(ctx, path, language, model, charged);
  }

 private:
  std::shared_ptr<media::Client> c_;
};

class decideClient : public DecideAPI {
 public:
  explicit decideClient(std::shared_ptr<decide::Client> c) : c_(std::move(c)) {}
  json::Obj Decide(const base::Context& ctx, std::string_view request) override { return c_->Decide(ctx, request); }
  decide::TierAnswer Tier(const base::Context& ctx, std::string_view title, std::string_view prompt) override {
    return c_->Tier(ctx, title, prompt);
  }
  decide::Features Features(const base::Context& ctx) override { return c_->Features(ctx); }

 private:
  std::shared_ptr<decide::Client> c_;
};

class economyClient : public EconomyAPI {
 public:
  explicit economyClient(std::shared_ptr<economy::Client> c) : c_(std::move(c)) {}
  economy::Result Execute(const base::Context& ctx, const economy::Operation& op) override {
    return c_->Execute(ctx, op);
  }

 private:
  std::shared_ptr<economy::Client> c_;
};

class catalogModels : public ModelsAPI {
 public:
  explicit catalogModels(std::shared_ptr<modelcat::Catalog> c) : c_(std::move(c)) {}
  bool Has(std::string_view id) override { return c_->Has(id); }
  modelcat::List List(const base::Context& ctx) override { return c_->List(ctx); }
  std::optional<modelcat::List> Cached() override { return c_->Cached(); }

 private:
  std::shared_ptr<modelcat::Catalog> c_;
};

// Whether a changed setting key concerns the persona file.
bool personaKey(std::string_view key) {
  return key == "wiki.path" || key == "browser.mode" || key.starts_with("owner.") || key.starts_with("guardrails.") ||
         key.starts_with("tools.");
}

}  // namespace

media::FFmpeg& ProcessFFmpeg() {
  static media::FFmpeg f;
  return f;
}

std::shared_ptr<AudioTools> AudioOf(media::FFmpeg& f) { return std::make_shared<ffmpegTools>(f); }
std::shared_ptr<MediaAPI> MediaOf(std::shared_ptr<media::Client> c) {
  return std::make_shared<mediaClient>(std::move(c));
}
std::shared_ptr<DecideAPI> DecideOf(std::shared_ptr<decide::Client> c) {
  return std::make_shared<decideClient>(std::move(c));
}
std::shared_ptr<EconomyAPI> EconomyOf(std::shared_ptr<economy::Client> c) {
  return std::make_shared<economyClient>(std::move(c));
}
std::shared_ptr<ModelsAPI> ModelsOf(std::shared_ptr<modelcat::Catalog> c) {
  return std::make_shared<catalogModels>(std::move(c));
}

std::unique_ptr<Core> New(Deps d) {
  auto c = New(d.Cfg, d.Store, d.Reg, d.Runner);
  c->Logf = std::move(d.Logf);
  c->DoctorFunc = std::move(d.DoctorFunc);
  return c;
}

std::unique_ptr<Core> New(const config::Config& cfg, store::Store* st, registry::Registry* reg, runner::Runner* r) {
  auto c = std::make_unique<Core>();
  Core* self = c.get();
  if (reg == nullptr && r != nullptr) reg = r->Reg;
  if (reg == nullptr) {
    c->ownReg = registry::New(cfg, st);
    reg = c->ownReg.get();
  }
  c->Cfg = cfg;
  c->Store = st;
  c->Reg = reg;
  c->Runner = r;
  c->Audio = AudioOf(ProcessFFmpeg());
  c->proxy = std::make_shared<registry::ProxyReader>(reg);

  std::function<std::string()> base_url;
  if (r != nullptr) {
    base_url = [r] { return r->Gateway(); };
  } else {
    base_url = [] { return runner::Gateway(); };
  }
  auto logf = [self](std::string_view line) { self->logLine(line); };

  std::shared_ptr<media::Client> mc = media::New(reg, base_url);
  mc->Logf = logf;
  if (r != nullptr) {
    mc->Token = [r](const base::Context& ctx) { return r->MediaToken(ctx); };
    mc->SignedIn = [r](const base::Context& ctx) { return r->SignedIn(ctx); };
  }
  c->MediaClient = mc;
  c->Media = MediaOf(mc);

  auto dc = std::make_shared<decide::Client>(decide::New(c->proxy.get(), base_url));
  dc->Logf = logf;
  if (r != nullptr) {
    dc->Token = [r](const base::Context& ctx) { return r->LLMToken(ctx); };
    dc->SignedIn = [r](const base::Context& ctx) { return r->SignedIn(ctx); };
  }
  c->Decide = DecideOf(dc);

  auto ec = std::make_shared<economy::Client>();
  ec->Proxy = c->proxy.get();
  ec->BaseURL = base_url;
  if (r != nullptr) ec->Token = [r](const base::Context& ctx) { return r->LLMToken(ctx); };
  c->Economy = EconomyOf(ec);

  auto cat = std::make_shared<modelcat::Catalog>();
  cat->Creds = [r, self](const base::Context& ctx) -> Result<std::pair<std::string, std::string>> {
    if (r == nullptr) return std::pair<std::string, std::string>{};
    runner::Auth auth = TRY(r->Auth(ctx));
    if (auth.Mode != "account") return std::pair<std::string, std::string>{auth.BaseURL, ""};
    auto token = r->LLMToken(ctx);
    if (!token) {
      self->logf("model catalog: no Orim token ({})", token.error().Kind().name);
      return std::pair<std::string, std::string>{auth.BaseURL, ""};
    }
    return std::pair<std::string, std::string>{auth.BaseURL, *token};
  };
  // What the credentials above are read from: the settings (the mode and
  // the stored sign-in), the account's token cache (the LLM token), and the
  // gateway address, which comes from the environment of the process and
  // does not change under it.
  cat->Stamp = [r]() -> std::optional<modelcat::CredStamp> {
    if (r == nullptr) return modelcat::CredStamp{};
    const uint64_t settings = registry::Generation();
    const std::optional<uint64_t> tokens = r->LLMTokenStamp();
    if (!tokens) return std::nullopt;
    return modelcat::CredStamp{settings, *tokens};
  };
  auto proxy = c->proxy;
  cat->Client = [proxy](const base::Context& ctx) -> Result<outbound::Transport> {
    netproxy::Settings s = TRY(netproxy::Load(ctx, proxy.get()));
    outbound::Options opts;
    opts.Timeout = std::chrono::seconds(10);
    opts.MaxResponse = 4 * 1024 * 1024;
    return outbound::New(opts.Via(s)).Transport();
  };
  cat->Logf = logf;
  c->Models = ModelsOf(cat);
  c->Sysmon = sysmon::New({cfg.HomeDir, cfg.DataDir});
  c->Sysmon->Log = logf;

  if (r == nullptr) return c;
  r->OnEnd = [self](const store::Task& t) { self->taskEnded(t); };
  r->ChatPrompt = [self](const store::Task& t) { return self->ChatPrompt(base::Context::Background(), &t); };
  r->ResetChat = [self](const base::Context& ctx, int64_t chat, const std::vector<int64_t>& ids,
                        const std::string& reason) { return self->ResetOversized(ctx, chat, ids, reason); };
  r->CanReset = [self](int64_t chat) { return self->CanAutoReset(chat); };
  return c;
}

Core::~Core() {
  WaitTaskEnds();
  loops.Stop();
  loops.Join();
}

void Core::WaitTaskEnds() { bg.Join(); }

void Core::logLine(std::string_view line) const {
  if (Logf) {
    Logf(line);
  } else {
    base::StderrLine(line);
  }
}

Time Core::now() const { return Now ? Now() : std::chrono::system_clock::now(); }

double Core::epoch() const {
  return std::chrono::duration<double>(now().time_since_epoch()).count();
}

std::string Core::OwnerName(const base::Context& ctx) const { return runner::OwnerName(ctx, Reg); }

json::Value Core::Setting(const base::Context& ctx, std::string_view key) const {
  if (Reg == nullptr) return json::Value();
  auto v = Reg->Value(ctx, key);
  if (!v) {
    logf("setting {}: {}", key, v.error().What());
    return json::Value();
  }
  return *v;
}

std::string Core::wikiPath(const base::Context& ctx) const {
  json::Value v = Setting(ctx, "wiki.path");
  std::string wiki(v.IsString() ? v.Str() : "");
  while (!wiki.empty() && wiki.back() == '/') wiki.pop_back();
  return wiki;
}

std::optional<int64_t> Core::TaskForSecret(const std::string& secret) const {
  if (Runner == nullptr || secret.empty()) return std::nullopt;
  return Runner->TaskForSecret(secret);
}

Result<std::string> Core::Ask(const base::Context& ctx, int64_t task, const std::string& kind,
                              const std::string& text, const std::optional<std::vector<std::string>>& options) {
  if (Runner == nullptr) return Error(kErrGeneric, "no task runner");
  json::Value opts;
  if (options) opts = json::Value(*options);
  return Runner->Ask(ctx, task, kind, text, opts, json::Value());
}

Result<store::RetentionResult> Core::Retention(const base::Context& ctx, double now) {
  return Store->Retention(ctx, now, store::kSessionMaxAge, store::kSessionIdle);
}

void Core::SeedWiki(const base::Context& ctx) {
  json::Value p = Setting(ctx, "wiki.path");
  json::Value remote = Setting(ctx, "wiki.remote");
  const std::string wiki(p.IsString() ? p.Str() : "");
  const std::string rem(remote.IsString() ? remote.Str() : "");
  if (wiki.empty() || starter::Skip(wiki, rem)) return;
  json::Value owner = Setting(ctx, "owner.name");
  starter::SeedResult res = starter::Seed(wiki, owner.IsString() ? owner.Str() : "");
  if (!res.created.empty()) logf("starter wiki: created {} in {}", base::Join(res.created, ", "), wiki);
  if (res.err) logf("starter wiki: {}", res.err->What());
}

void Core::writePersona(const base::Context& ctx) {
  if (Cfg.SafeMode) return;
  SeedWiki(ctx);
  auto w = runner::WritePersona(ctx, Cfg, Reg, [this](std::string_view line) { logLine(line); });
  if (!w) logf("cannot write the persona CLAUDE.md: {}", w.error().What());
}

void Core::watchPersona(const base::Context& ctx, std::shared_ptr<bus::Subscription> sub) {
  while (true) {
    auto ev = sub->C.Recv(ctx);
    if (!ev) break;
    if (ev->Type() != "settings") continue;
    auto obj = ev->Decode();
    if (!obj) continue;
    const json::Value* changed = obj->Get("changed");
    if (changed == nullptr || !changed->IsList()) continue;
    bool hit = false;
    for (const json::Value& k : *changed->IfList()) {
      if (k.IsString() && personaKey(k.Str())) hit = true;
    }
    if (hit) writePersona(ctx);
  }
  sub->Close();
}

void Core::runReconcile(const base::Context& ctx, std::chrono::milliseconds period) {
  auto ticker = base::NewPeriodTicker(period);
  if (!ticker) {
    logf("reconcile failed: {}", ticker.error().What());
    return;
  }
  while ((*ticker)->Wait(ctx)) {
    auto r = Runner->Reconcile(ctx);
    if (!r && !ctx.Done()) logf("reconcile failed: {}", r.error().What());
  }
}

std::function<void()> Core::Start(const base::Context& ctx) {
  auto log = [this](std::string_view line) { logLine(line); };
  // Each loop runs under a context that ends with ctx or with the core.
  auto run = [&](const std::string& name, std::function<void(const base::Context&)> body) {
    (void)loops.Go(ctx, name, [name, log, body = std::move(body)](const base::Context& c) {
      base::Guarded(name, log, [&] { body(c); });
    });
  };
  auto track = [&](const std::string& name, std::function<void(const base::Context&)> body) {
    started.push_back(name);
    run(name, std::move(body));
  };

  writePersona(ctx);
  // Only the settings events: the watcher is not woken for every step.
  auto sub = Store->Bus.Subscribe({"settings"});
  track("persona watcher", [this, sub](const base::Context& c) { watchPersona(c, sub); });
  if (Runner != nullptr) {
    track("runner", [this](const base::Context& c) { Runner->Run(c); });
    if (!Cfg.SafeMode) {
      track("reconcile", [this](const base::Context& c) { runReconcile(c, std::chrono::seconds(60)); });
      track("idle reflect", [this](const base::Context& c) { runIdleReflect(c); });
    }
  }
  if (!Cfg.SafeMode) {
    track("retention", [this, log](const base::Context& c) {
      (void)Store->RunRetention(c, std::chrono::hours(1), store::kSessionMaxAge, store::kSessionIdle, log);
    });
    track("server features", [this](const base::Context& c) { runServerFeatures(c); });
  }
  if (Sysmon) {
    sysmon::Monitor* mon = Sysmon.get();
    track("system monitor", [mon](const base::Context& c) { mon->Run(c); });
  }
  if (Audio) {
    auto audio = Audio;
    run("ffmpeg lookup", [audio](const base::Context&) { (void)audio->Available(); });
  }
  return [this] { loops.Join(); };
}

Result<json::Obj> Core::Status(const base::Context& ctx) {
  StatusSources src;
  src.Store = Store;
  src.Reg = Reg;
  src.Runner = Runner;
  src.Login = &login;
  src.Now = [this] { return now(); };
  src.Memo = &statusMemo;
  return core::Status(ctx, src);
}

FeatureSources Core::featureSources() {
  FeatureSources src;
  if (Decide) {
    std::shared_ptr<DecideAPI> d = Decide;
    src.Features = [d](const base::Context& ctx) { return d->Features(ctx); };
  }
  src.Cfg = &Cfg;
  src.WritePersona = [this](const base::Context& ctx) { writePersona(ctx); };
  src.Logf = [this](std::string_view line) { logLine(line); };
  return src;
}

void Core::Shutdown(const base::Context& ctx) {
  if (Runner == nullptr) return;
  if (ctx.Deadline()) {
    Runner->Shutdown(ctx);
    return;
  }
  auto [c, cancel] = ctx.WithTimeout(std::chrono::seconds(30));
  Runner->Shutdown(c);
  cancel();
}

}  // namespace orim::core
