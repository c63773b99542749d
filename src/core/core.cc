/*
 * Builds the core out of its services and runs their background loops. CloudClients makes the
 * media, decision, economy and model clients and wraps them in small adapters; the Core
 * constructor passes these to the services and hooks the chat service into the runner's callbacks.
 * Start writes the persona file, which also seeds the wiki folder and makes it a git checkout,
 * then starts the loops; later changes of settings arrive over the store's bus and write it again.
 * Store, runner and a given registry are plain pointers and must outlive the Core. Its destructor
 * waits for the threads that use its members.
 */
#include "core/core.h"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/thread.h"
#include "base/ticker.h"
#include "netproxy/netproxy.h"
#include "outbound/outbound.h"
#include "registry/memo.h"
#include "runner/runenv.h"
#include "starter/starter.h"
#include "winproc/groups.h"

namespace orim::core {

namespace {

// Holds only a reference, so the FFmpeg object must outlive the adapter; the static one from
// ProcessFFmpeg does.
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

// Shares ownership of the client, so services can keep the adapter after CloudClients has
// returned.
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
                                           const std::string& known_as, const std::string& language,
                                           const std::string& model, bool charged) override {
    // The order differs from the interface: known_as comes second there and last here. These are
    // strings side by side, so a mix-up would still compile.
    return c_->TranscribeFile(ctx, path, language, model, charged, known_as);
  }

 private:
  std::shared_ptr<media::Client> c_;
};

// Owning the client through the shared pointer also keeps the proxy reader alive, because the
// client's deleter holds it.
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
  // The first two keys must match in full, the others by prefix: "owner.name" matches,
  // "browser.path" does not.
  return key == "wiki.path" || key == "browser.mode" || key.starts_with("owner.") || key.starts_with("guardrails.") ||
         key.starts_with("tools.");
}

}  // namespace

// Made on the first call and shared by the whole process; C++ guarantees that concurrent first
// calls build it once.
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

// The lambdas set here keep the bare runner and registry pointers, so both must outlive the
// returned clients. A null runner is allowed: the clients then get no token source, and the
// gateway address comes from the free function.
Clients CloudClients(registry::Registry* reg, runner::Runner* r, base::LogFunc log, base::Clocks* clocks) {
  Clients out;
  out.Audio = AudioOf(ProcessFFmpeg());
  auto proxy = std::make_shared<registry::ProxyReader>(reg);

  std::function<std::string()> base_url;
  if (r != nullptr) {
    // Asks the runner at each use instead of keeping a copy of the address.
    base_url = [r] { return r->Gateway(); };
  } else {
    base_url = [] { return runner::Gateway(); };
  }
  // Gives the clients a log function that can be called even if the caller passed none; lines then
  // go to standard error.
  base::LogFunc logf = [log](std::string_view line) {
    if (log) {
      log(line);
    } else {
      base::StderrLine(line);
    }
  };

  std::shared_ptr<media::Client> mc = media::New(reg, base_url);
  mc->Logf = logf;
  mc->Clocks = clocks;
  if (r != nullptr) {
    mc->Token = [r](const base::Context& ctx) { return r->MediaToken(ctx); };
    mc->SignedIn = [r](const base::Context& ctx) { return r->SignedIn(ctx); };
  }
  out.Media = MediaOf(mc);

  // The decision and background-jobs clients read the proxy settings
  // through the reader; each keeps it alive as long as it lives.
  auto dc = std::shared_ptr<decide::Client>(new decide::Client(decide::New(proxy.get(), base_url)),
                                            [proxy](decide::Client* p) { delete p; });
  dc->Logf = logf;
  if (r != nullptr) {
    dc->Token = [r](const base::Context& ctx) { return r->LLMToken(ctx); };
    dc->SignedIn = [r](const base::Context& ctx) { return r->SignedIn(ctx); };
  }
  out.Decide = DecideOf(dc);

  // Proxy is a bare pointer, so the deleter's captured copy is what holds the reader. It is
  // released only after the client has been deleted.
  auto ec = std::shared_ptr<economy::Client>(new economy::Client(), [proxy](economy::Client* p) { delete p; });
  ec->Proxy = proxy.get();
  ec->BaseURL = base_url;
  if (r != nullptr) ec->Token = [r](const base::Context& ctx) { return r->LLMToken(ctx); };
  out.Economy = EconomyOf(ec);

  auto cat = std::make_shared<modelcat::Catalog>();
  cat->Clocks = clocks;
  // Gives the base address and the token. Outside "account" mode, or when no token can be had, the
  // token is empty and the address still stands, so a missing token is no error here; a failed
  // Auth is. Only the kind of a token error is logged, not its message.
  cat->Creds = [r, logf](const base::Context& ctx) -> Result<std::pair<std::string, std::string>> {
    if (r == nullptr) return std::pair<std::string, std::string>{};
    runner::Auth auth = TRY(r->Auth(ctx));
    if (auth.Mode != "account") return std::pair<std::string, std::string>{auth.BaseURL, ""};
    auto token = r->LLMToken(ctx);
    if (!token) {
      base::Logf(logf, "model catalog: no Orim token ({})", token.error().Kind().name);
      return std::pair<std::string, std::string>{auth.BaseURL, ""};
    }
    return std::pair<std::string, std::string>{auth.BaseURL, *token};
  };
  // What the credentials above are read from: the settings (the mode and
  // the stored sign-in), the account's token cache (the LLM token), and the
  // gateway address, which comes from the environment of the process and
  // does not change under it.
  cat->Stamp = [r]() -> std::optional<modelcat::CredStamp> {
    // Without a runner the credentials above are a fixed empty pair, so a fixed stamp matches
    // them.
    if (r == nullptr) return modelcat::CredStamp{};
    const uint64_t settings = registry::Generation();
    const std::optional<uint64_t> tokens = r->LLMTokenStamp();
    if (!tokens) return std::nullopt;
    return modelcat::CredStamp{settings, *tokens};
  };
  // Loads the proxy settings each time a transport is asked for, so a changed proxy needs no new
  // catalog. Settings that fail to load are an error, not a direct connection. A response may have
  // up to 4 * 1024 * 1024 = 4194304 bytes, and the timeout is 10 seconds.
  cat->Client = [proxy](const base::Context& ctx) -> Result<outbound::Transport> {
    netproxy::Settings s = TRY(netproxy::Load(ctx, proxy.get()));
    outbound::Options opts;
    opts.Timeout = std::chrono::seconds(10);
    opts.MaxResponse = 4 * 1024 * 1024;
    return outbound::New(opts.Via(s)).Transport();
  };
  cat->Logf = logf;
  out.Models = ModelsOf(cat);
  return out;
}

namespace {

// The registry a Core is given, else the runner's.
registry::Registry* givenRegistry(const Deps& d) {
  // A registry given directly wins over the runner's. Null means neither exists, and the Core then
  // makes its own.
  if (d.Reg != nullptr) return d.Reg;
  return d.Runner != nullptr ? d.Runner->Reg : nullptr;
}

}  // namespace

std::unique_ptr<Core> New(Deps d) { return std::make_unique<Core>(std::move(d)); }

std::unique_ptr<Core> New(const config::Config& cfg, store::Store* st, registry::Registry* reg, runner::Runner* r) {
  Deps d;
  d.Cfg = cfg;
  d.Store = st;
  d.Reg = reg;
  d.Runner = r;
  // Reg and Runner have to be set before this line, because givenRegistry reads them from d.
  d.Clients = CloudClients(givenRegistry(d), r, nullptr);
  return New(std::move(d));
}

// ownReg must be declared before env_, which takes its pointer. Each std::move empties a different
// field of d, so the later initialisers can still read the rest. The lambdas for status_ and
// voice_ reach chat_, which is listed last, so neither service may call them while it is being
// built.
Core::Core(Deps d)
    : ownReg(givenRegistry(d) == nullptr ? registry::New(d.Cfg, d.Store) : nullptr),
      env_(d.Cfg, d.Store, ownReg ? ownReg.get() : givenRegistry(d), d.Runner, std::move(d.Logf), d.Clocks),
      status_(env_, d.Clients.Decide, std::move(d.DoctorFunc), sysmon::New({d.Cfg.HomeDir, d.Cfg.DataDir}),
              [this](const base::Context& ctx) { writePersona(ctx); }),
      voice_(env_, d.Clients.Media, d.Clients.Audio, std::move(d.MDToSpeech), std::move(d.Pause),
             [this](const base::Context& ctx) { return chat_.ChatTask(ctx, std::nullopt); }),
      files_(env_, std::move(d.BeforeOpen)),
      tasks_(env_, d.Clients.Decide, d.Clients.Economy, d.Clients.Models),
      chat_(env_, tasks_, d.ClearWait) {
  if (sysmon::Monitor* mon = status_.Monitor()) {
    mon->Log = env_.Log();
    mon->Clocks = env_.Clocks();
  }
  runner::Runner* r = env_.Runner();
  if (r == nullptr) return;
  ChatService* chat = &chat_;
  // The hooks hold a pointer into this Core, so the runner must not call them once the Core is
  // gone.
  r->OnEnd = [chat](const store::Task& t) { chat->TaskEnded(t); };
  // The hook brings no context of its own, so the prompt is built under the background one, which
  // has no deadline.
  r->ChatPrompt = [chat](const store::Task& t) { return chat->ChatPrompt(base::Context::Background(), &t); };
  r->ResetChat = [chat](const base::Context& ctx, int64_t id, const std::vector<int64_t>& ids,
                        const std::string& reason) { return chat->ResetOversized(ctx, id, ids, reason); };
  r->CanReset = [chat](int64_t id) { return chat->CanAutoReset(id); };
}

// Reports of ended tasks are finished first, while the loops still run. Stop then ends the
// contexts of the loops and Join waits for them, so no thread is left that uses a member about to
// be destroyed.
Core::~Core() {
  chat_.WaitTaskEnds();
  loops.Stop();
  loops.Join();
}

// One pass on demand, with the same age limits as the hourly loop in Start.
Result<store::RetentionResult> Core::Retention(const base::Context& ctx, double now) {
  return env_.Store()->Retention(ctx, now, store::kSessionMaxAge, store::kSessionIdle);
}

namespace {

// The agent's name and address in the commits of a checkout it made.
constexpr const char* kWikiAuthor = "Orim AI";
// The .invalid domain is reserved and never resolves, so mail to this address reaches nobody.
constexpr const char* kWikiEmail = "agent@orim-ai.invalid";

// Makes a wiki folder that is no git checkout, and lies inside none, a
// checkout of its own: the pages are saved as commits, and a save refuses
// a folder without one. The agent's identity goes into the checkout's own
// settings (the owner's global ones may have none), and the starter files
// the marker lists become the first commit; nothing else of the folder is
// added. A checkout, or a folder inside another repository, is left as it
// is.
void MakeWikiCheckout(const base::Context& ctx, const Env& env, const std::string& wiki) {
  // lstat makes any .git entry count, be it a directory, the file a worktree has, or a broken
  // link. The stat below follows links, so a wiki path that is a link to a folder is accepted.
  struct stat st{};
  if (::lstat((wiki + "/.git").c_str(), &st) == 0) return;
  if (::stat(wiki.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // Runs git in the wiki folder with a limit of 120 seconds: {"init", "--quiet"} becomes git -C,
  // the folder, init --quiet. A command that could not be run is turned into code 127 with the
  // error as its output, so callers test only the code.
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", wiki});
    winproc::CmdOptions opt;
    opt.Timeout = std::chrono::seconds(120);
    winproc::CmdOutcome out = winproc::RunCmd(ctx, env.Cfg(), args, opt);
    if (out.Err) return winproc::CmdResult{127, out.Err->What()};
    return out.Res;
  };
  // Three outcomes: code 0 means the folder lies in another checkout, the message "not a git
  // repository" means one can be made, and any other failure, such as git not being installed,
  // leaves the folder alone.
  winproc::CmdResult inside = git({"rev-parse", "--show-toplevel"});
  if (inside.Code == 0) {
    env.logf("wiki: {} lies inside the git checkout {}: pages are saved only in a checkout of their own", wiki,
             base::TrimSpace(inside.Output));
    return;
  }
  if (inside.Output.find("not a git repository") == std::string::npos) {
    env.logf("wiki: cannot tell whether {} is a git checkout: {}", wiki, base::TrimSpace(inside.Output));
    return;
  }
  std::vector<std::string> files = starter::ReadMarker(wiki).seeded;
  files.emplace_back(starter::kMarker);
  std::vector<std::string> add{"add", "--"};
  for (const std::string& f : files) {
    // A starter file deleted since, or replaced by a link or a folder, is left out. A path that
    // does not exist would make the whole git add fail.
    if (::lstat((wiki + "/" + f).c_str(), &st) == 0 && S_ISREG(st.st_mode)) add.push_back(f);
  }
  // The identity is set before the commit because git refuses to commit without one.
  std::vector<std::vector<std::string>> steps = {
      {"init", "--quiet"},
      {"config", "user.name", kWikiAuthor},
      {"config", "user.email", kWikiEmail},
  };
  // The list starts with the two words "add" and "--", so more than two entries means there is a
  // file to add. The "--" keeps a file name from being read as an option.
  if (add.size() > 2) steps.push_back(std::move(add));
  // --allow-empty lets the commit succeed even when no starter file was added, so the checkout
  // still gets a first commit.
  steps.push_back({"commit", "--quiet", "--allow-empty", "-m", "Orim AI: starter workspace files"});
  for (const auto& step : steps) {
    winproc::CmdResult r = git(step);
    if (r.Code != 0) {
      env.logf("wiki: cannot make {} a git checkout: git {}: {}", wiki, step.front(), base::TrimSpace(r.Output));
      return;
    }
  }
  env.logf("wiki: made {} a git checkout with the starter files as its first commit", wiki);
}

}  // namespace

// A path or remote that is not a string counts as empty. With no path, or when the starter says to
// skip, neither files nor a checkout are made. Seeding comes before the checkout, whose first
// commit takes its file list from the starter's marker. An error while seeding is logged and does
// not stop the checkout.
void SeedWiki(const base::Context& ctx, const Env& env) {
  json::Value p = env.Setting(ctx, "wiki.path");
  json::Value remote = env.Setting(ctx, "wiki.remote");
  const std::string wiki(p.IsString() ? p.Str() : "");
  const std::string rem(remote.IsString() ? remote.Str() : "");
  if (wiki.empty() || starter::Skip(wiki, rem)) return;
  json::Value owner = env.Setting(ctx, "owner.name");
  starter::SeedResult res = starter::Seed(wiki, owner.IsString() ? owner.Str() : "");
  if (!res.created.empty()) env.logf("starter wiki: created {} in {}", base::Join(res.created, ", "), wiki);
  if (res.err) env.logf("starter wiki: {}", res.err->What());
  MakeWikiCheckout(ctx, env, wiki);
}

// Safe mode leaves both the wiki and the persona file untouched. Failures are only logged, so a
// caller cannot tell whether the file was written.
void WritePersona(const base::Context& ctx, const Env& env) {
  if (env.Cfg().SafeMode) return;
  SeedWiki(ctx, env);
  auto w = runner::WritePersona(ctx, env.Cfg(), env.Reg(), env.Log());
  if (!w) env.logf("cannot write the persona CLAUDE.md: {}", w.error().What());
}

void Core::writePersona(const base::Context& ctx) { WritePersona(ctx, env_); }

// Runs until Recv gives nothing more, then closes the subscription. Events that cannot be decoded
// or have no "changed" list are passed over. One event causes at most one write: a change of both
// "owner.name" and a "tools." key writes the file once.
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

// Uses the runner without a null check, so it may be started only when there is one, as Start
// does. A failed pass is logged and the next tick tries again; an error that comes after the
// context has ended belongs to the shutdown and is not logged.
void Core::runReconcile(const base::Context& ctx, std::chrono::milliseconds period) {
  auto ticker = base::NewPeriodTicker(period);
  if (!ticker) {
    env_.logf("reconcile failed: {}", ticker.error().What());
    return;
  }
  while ((*ticker)->Wait(ctx)) {
    auto r = env_.Runner()->Reconcile(ctx);
    if (!r && !ctx.Done()) env_.logf("reconcile failed: {}", r.error().What());
  }
}

// Starts the loops and returns at once. The returned function only waits: it does not stop
// anything, so the context has to end first or it blocks. Safe mode leaves out reconcile, idle
// reflection, retention and server features, but still starts the runner, the persona watcher and
// the monitor if there is one.
std::function<void()> Core::Start(const base::Context& ctx) {
  auto log = env_.Log();
  store::Store* st = env_.Store();
  runner::Runner* runner = env_.Runner();
  const bool safe = env_.Cfg().SafeMode;
  // Each loop runs under a context that ends with ctx or with the core.
  auto run = [&](const std::string& name, std::function<void(const base::Context&)> body) {
    (void)loops.Go(ctx, name, [name, log, body = std::move(body)](const base::Context& c) {
      // Guarded keeps an exception thrown by one loop from leaving its thread. Name, log and body
      // are held by value, since the thread outlives this call.
      base::Guarded(name, log, [&] { body(c); });
    });
  };
  // Also notes the name in started. The ffmpeg lookup goes through run directly: it ends by itself
  // and is no lasting loop.
  auto track = [&](const std::string& name, std::function<void(const base::Context&)> body) {
    started.push_back(name);
    run(name, std::move(body));
  };

  // Done in the caller's thread, so the write has been tried before the runner loop can start a
  // task.
  writePersona(ctx);
  // Only the settings events: the watcher is not woken for every step.
  auto sub = st->Bus.Subscribe({"settings"});
  // The subscription is made before the thread, not in it, so a change that comes while the thread
  // is starting still reaches the watcher.
  track("persona watcher", [this, sub](const base::Context& c) { watchPersona(c, sub); });
  if (runner != nullptr) {
    track("runner", [runner](const base::Context& c) { runner->Run(c); });
    if (!safe) {
      track("reconcile", [this](const base::Context& c) { runReconcile(c, std::chrono::seconds(60)); });
      track("idle reflect", [this](const base::Context& c) { chat_.RunIdleReflect(c); });
    }
  }
  if (!safe) {
    track("retention", [st, log](const base::Context& c) {
      (void)st->RunRetention(c, std::chrono::hours(1), store::kSessionMaxAge, store::kSessionIdle, log);
    });
    track("server features", [this](const base::Context& c) { status_.RunServerFeatures(c); });
  }
  if (sysmon::Monitor* mon = status_.Monitor()) {
    track("system monitor", [mon](const base::Context& c) { mon->Run(c); });
  }
  if (voice_.HasTools()) run("ffmpeg lookup", [this](const base::Context&) { voice_.FindTools(); });
  return [this] { loops.Join(); };
}

// Shuts down only the runner; the loops are left to the destructor. A deadline set by the caller
// is used as it is, however short or long. Without one the limit is 30 seconds, so the call does
// not hand the runner a context that never runs out.
void Core::Shutdown(const base::Context& ctx) {
  runner::Runner* r = env_.Runner();
  if (r == nullptr) return;
  if (ctx.Deadline()) {
    r->Shutdown(ctx);
    return;
  }
  auto [c, cancel] = ctx.WithTimeout(std::chrono::seconds(30));
  r->Shutdown(c);
  cancel();
}

}  // namespace orim::core
