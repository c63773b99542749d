// The Manager's shared pieces: the stored sign-in, the service client, log
// lines, background threads and revocations.
#include <thread>

#include "base/strings.h"
#include "base/thread.h"
#include "buildinfo/platform.h"
#include "kelmoauth/flow.h"
#include "kelmoauth/manager.h"
#include "netproxy/netproxy.h"
#include "redact/redact.h"
#include "registry/memo.h"

namespace orim::kelmoauth {

// Whole seconds survive the trip through Stored and readStored, so the ID that Confirm records for
// a non-empty Display matches that of the account read back later.
std::string Account::ID() const { return fmt::format("{}|{}", UnixSeconds(ConnectedAt), Display); }

namespace {
// An unset time is stored as null, which readStored takes as neither number nor string, so it
// comes back unset.
json::Value ConnectedValue(Time t) { return IsZero(t) ? json::Value() : json::Value(UnixSeconds(t)); }
}  // namespace

json::Obj Account::Stored() const {
  return json::Obj{{"display", Display},
                   {"plan", Plan},
                   {"device_name", DeviceName},
                   {"connected_at", ConnectedValue(ConnectedAt)},
                   {"invalid", Invalid}};
}

// Leaves out the invalid flag; this is the form that Confirm and the flow status hand out.
json::Obj Account::Public() const {
  return json::Obj{
      {"display", Display}, {"plan", Plan}, {"device_name", DeviceName}, {"connected_at", ConnectedValue(ConnectedAt)}};
}

json::Obj StartResult::ToJSON() const {
  return json::Obj{{"authorize_url", AuthorizeURL}, {"mode", Mode}, {"expires_in", ExpiresIn}};
}

std::string PlatformName() { return *buildinfo::PlatformName(buildinfo::BuildPlatform(), buildinfo::PlatformForm::kGo); }

Manager::Manager(registry::Registry* reg, base::Clocks* clocks) : Reg(reg), clocks_(clocks) {}

Manager::Manager(registry::Registry* reg, base::LogFunc logf, std::function<void()> on_change, base::Clocks* clocks)
    : Reg(reg), OnChange(std::move(on_change)), Logf(std::move(logf)), clocks_(clocks) {}

Manager::~Manager() {
  // Cancel goes first: dropping a flow that awaits confirmation queues a revocation, which the
  // wait on revokes_ must still count.
  Cancel();
  revokes_.Wait();
  threads_.Wait();
}

Time Manager::now() const { return clocks_->Wall(); }

void Manager::logLine(std::string_view msg) const {
  std::string line = "kelmo sign-in: " + redact::Keys(msg);
  if (Logf) {
    Logf(line);
  } else {
    base::StderrLine(line);
  }
}

void Manager::changed() {
  if (OnChange) OnChange();
}

void Manager::go(std::function<void()> fn) {
  // Counted before the task starts, so a wait on threads_ cannot slip past it. If the group
  // refuses the task, fn never runs and the count is taken back below.
  threads_.Add();
  if (!tasks_.Go("kelmo sign-in", [this, fn = std::move(fn)](const base::Context&) {
        base::Guarded("kelmo sign-in", Logf, fn);
        threads_.Done();
      })) {
    threads_.Done();
  }
}

std::unique_ptr<Timer> Manager::after(std::chrono::nanoseconds d, std::function<void()> fn) {
  if (After) return After(d, std::move(fn));
  return SystemAfter(d, std::move(fn), tasks_, &threads_);
}

const kelmoauth::Origins& Manager::Origins() const {
  // Lets a const method fill the mutable fields once; concurrent first callers wait until all
  // three are set.
  std::call_once(originsOnce_, [this] {
    origins_ = Pinned(Getenv ? Getenv : base::LookupEnv(base::ProcessEnv));
    // The NUL parts the origin from a suffix, empty for the API token and "llm" for the LLM token.
    // Confirm builds the API key by hand in the same form, so both must change together.
    apiKey_ = origins_.API + '\0';
    llmKey_ = origins_.API + '\0' + "llm";
  });
  return origins_;
}

Result<kelmoauth::Client> Manager::Client(const base::Context& ctx) {
  std::optional<outbound::Transport> tr = Transport;
  // A set Transport bypasses the proxy settings and the reused outbound client.
  if (!tr) {
    registry::ProxyReader reader(Reg);
    netproxy::Settings ps = TRY(netproxy::Load(ctx, Reg ? &reader : nullptr));
    const std::string key = ps.Proxy + '\n' + ps.NoProxy;
    std::lock_guard l(outMu_);
    // A change in either proxy value changes the key and replaces the client; otherwise the held
    // one serves again. The transport is taken under the same lock because another call may
    // replace out_.
    if (!out_ || out_->first != key) {
      outbound::Options o;
      o.Proxy = ps.Proxy;
      o.NoProxy = ps.NoProxy;
      o.MaxResponse = kMaxAnswer;
      out_.emplace(key, outbound::New(std::move(o)));
    }
    tr = out_->second.Transport();
  }
  auto c = TRY(kelmoauth::Client::New(tr, Origins()));
  c.Clocks = clocks_;
  return c;
}

struct Manager::StoredKeep {
  explicit StoredKeep(registry::Registry* r) : reg(r) {}
  registry::Registry* reg;
  registry::Memo<StoredSignin> memo;
};

Result<Manager::StoredSignin> Manager::stored(const base::Context& ctx) {
  if (!Reg) return Errorf("kelmoauth: no settings registry");
  std::shared_ptr<StoredKeep> keep;
  {
    std::lock_guard l(keep_mu_);
    // Reg is a public field, so what was kept for another registry is dropped. The local
    // shared_ptr keeps the memo alive while it is read without keep_mu_, even if another call
    // swaps keep_.
    if (!keep_ || keep_->reg != Reg) keep_ = std::make_shared<StoredKeep>(Reg);
    keep = keep_;
  }
  std::function<Result<StoredSignin>()> read = [&] { return readStored(ctx); };
  return keep->memo.Get(read);
}

Result<Manager::StoredSignin> Manager::readStored(const base::Context& ctx) {
  json::Obj vals = TRY(Reg->Values(ctx, {std::string(kAccountKey), std::string(kRefreshTokenKey)}));
  StoredSignin s;
  s.refresh = std::string(base::TrimSpace(vals.Val(kRefreshTokenKey).Str()));
  const json::Obj* o = vals.Val(kAccountKey).IfObj();
  // Without an account record the refresh token is still returned, so Confirm can revoke it as the
  // previous one.
  if (!o || o->empty()) return s;
  const json::Value& inv = o->Val("invalid");
  const bool invalid = inv.IsBool() && inv.Bool();
  // A record without a token counts as no sign-in, unless it is marked invalid: then the account
  // is kept, and ProbeLimit can report a "signin" limit.
  if (s.refresh.empty() && !invalid) return s;
  Account a;
  const std::string_view display = o->Val("display").Str();
  a.Display = display.empty() ? "Orim account" : std::string(display);
  a.Plan = std::string(o->Val("plan").Str());
  a.DeviceName = std::string(o->Val("device_name").Str());
  const json::Value& at = o->Val("connected_at");
  std::optional<double> secs;
  if (at.IsNumber()) {
    secs = base::ParseFloat(at.IfNumber()->Text);
  } else if (at.IsString()) {
    secs = base::ParseFloat(base::TrimSpace(at.Str()));
  }
  // Fractions are cut, so 1700000000.9 becomes 1700000000. Values below 1, from 1e15 up or NaN
  // leave ConnectedAt unset.
  if (secs && *secs >= 1 && *secs < 1e15) a.ConnectedAt = Time{} + std::chrono::seconds(static_cast<int64_t>(*secs));
  a.Invalid = invalid || s.refresh.empty();
  s.account = std::move(a);
  return s;
}

Result<std::optional<Account>> Manager::SignedIn(const base::Context& ctx) {
  auto s = TRY(stored(ctx));
  return s.account;
}

base::Context Manager::background() {
  std::lock_guard l(mu_);
  return base_ ? *base_ : base::Context::Background();
}

// Must not be called with mu_ held, since background() takes it. The 15 seconds cover reading the
// proxy settings and the request, apart from any caller's context; a failure is logged and not
// retried.
void Manager::revokeWithNewClient(const std::string& token) {
  if (token.empty()) return;
  auto [ctx, cancel] = background().WithTimeout(std::chrono::seconds(15));
  auto c = Client(ctx);
  if (!c) {
    logf("cannot revoke an unused sign-in: {}", c.error().What());
  } else if (auto r = c->Revoke(ctx, token); !r) {
    logf("revoking a sign-in on Orim failed: {}", r.error().What());
  }
  cancel();
}

// Only queues the work, so code that holds mu_, such as dropLocked, can use it where
// revokeWithNewClient would deadlock.
void Manager::revokeLater(std::string token) {
  if (token.empty()) return;
  revokes_.Add();
  if (!tasks_.Go("kelmo sign-in revocation", [this, token = std::move(token)](const base::Context&) {
        base::Guarded("kelmo sign-in revocation", Logf, [&] { revokeWithNewClient(token); });
        revokes_.Done();
      })) {
    revokes_.Done();
  }
}

// Waits for what revokeLater queued; the direct revocations in Confirm and expire are not counted
// in revokes_.
void Manager::Drain() { revokes_.Wait(); }

}  // namespace orim::kelmoauth
