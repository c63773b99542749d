// The wallet summary: three account calls at once, a small cache with a
// generation counter that DropWallet bumps without taking the lock.
#include "base/taskgroup.h"
#include "kelmoauth/manager.h"

namespace orim::kelmoauth {

namespace {

constexpr std::chrono::seconds kWalletFetch{25};
constexpr std::chrono::seconds kWalletComplete{60};
constexpr std::chrono::seconds kWalletPartial{15};

json::Value Secs(Time t) {
  // An unset time becomes null, so the UI does not show it as a real date.
  if (IsZero(t)) return nullptr;
  return UnixSeconds(t);
}

json::Value Window(const std::optional<UsageWindow>& w) {
  if (!w) return nullptr;
  return json::Obj{{"used_pct", w->UsedPct}, {"resets_at", Secs(w->ResetsAt)}};
}

// True for the answers that count as a definite "no usage for this account". fetchWallet then
// treats the usage as read, so such an account can still reach the 60 s cache time.
bool UsageRefused(const Error& err) {
  const ServiceError* se = ServiceOf(err);
  return se != nullptr && (se->Status == 401 || se->Status == 402 || se->Status == 403);
}

}  // namespace

// Unknown parts are written as null, not left out. "available" is true once the plan was read,
// even if the account turned out to have none.
json::Obj Wallet::JSON() const {
  json::Value plan = nullptr;
  if (Plan) {
    plan = json::Obj{{"name", Plan->Name},
                     {"tier", Plan->Tier.empty() ? json::Value(nullptr) : json::Value(Plan->Tier)},
                     {"started_at", Secs(Plan->StartedAt)},
                     {"expires_at", Secs(Plan->ExpiresAt)}};
  }
  json::Value limits = nullptr;
  if (Limits) limits = json::Obj{{"five_hour", Window(Limits->FiveHour)}, {"weekly", Window(Limits->Weekly)}};
  return {{"plan", plan},
          {"balance", Balance ? json::Value(*Balance) : json::Value(nullptr)},
          {"billing", Billing.empty() ? json::Value(nullptr) : json::Value(Billing)},
          {"limits", limits},
          {"signed_in", SignedIn},
          {"available", PlanKnown || Balance.has_value()},
          {"plan_known", PlanKnown},
          {"checked_at", Secs(CheckedAt)}};
}

// Makes the cached wallet stale by a counter mismatch, so it does not wait for a fetch that holds
// walletMu_.
void Manager::DropWallet() { walletGen_.fetch_add(1); }

Result<std::shared_ptr<const kelmoauth::Wallet>> Manager::WalletFresh(const base::Context& ctx) {
  DropWallet();
  return Wallet(ctx);
}

Result<std::shared_ptr<const kelmoauth::Wallet>> Manager::Wallet(const base::Context& ctx) {
  StoredSignin st = TRY(stored(ctx));
  if (!st.account) return std::make_shared<const kelmoauth::Wallet>();
  const std::string id = st.account->ID();
  // Held through the fetch, so callers arriving together wait for one fetch and then share its
  // result.
  std::lock_guard l(walletMu_);
  if (wallet_ && walletID_ == id && now() < walletUntil_ && walletGen_.load() == walletGenAt_) return wallet_;
  // Read before the fetch. If it is 7 here and DropWallet makes it 8 during the fetch, the result
  // is stored under 7 and the next call fetches again.
  const uint64_t gen = walletGen_.load();
  auto [fctx, cancel] = ctx.WithTimeout(kWalletFetch);
  auto w = std::make_shared<const kelmoauth::Wallet>(fetchWallet(fctx));
  cancel();
  // A fetch cut short by the caller's own context is returned but not cached. This tests ctx and
  // not fctx: a result cut short by the 25 s limit is cached like any other.
  if (ctx.Done()) return w;
  wallet_ = w;
  walletID_ = id;
  walletUntil_ = now() + (w->complete() ? kWalletComplete : kWalletPartial);
  walletGenAt_ = gen;
  return w;
}

// Failures leave their part unset and are logged, so the caller gets a wallet in every case;
// complete() tells whether parts are missing.
kelmoauth::Wallet Manager::fetchWallet(const base::Context& ctx) {
  kelmoauth::Wallet w;
  w.SignedIn = true;
  w.CheckedAt = now();
  auto acc = stored(ctx);
  // A refused sign-in would fail every call, so none is made and only SignedIn and CheckedAt are
  // set.
  if (acc && acc->account && acc->account->Invalid) return w;
  auto client = Client(ctx);
  if (!client) {
    logf("account summary: {}", client.error().What());
    return w;
  }
  const std::string api = client->GetOrigins().API;
  const std::string mcp = client->GetOrigins().MCP;
  // Shared with the tasks by reference. Each task writes its own variables and wallet fields, and
  // what they wrote is read only after Join, so no lock is needed.
  bool credits_plan = false;
  std::optional<Usage> usage;

  auto plan_task = [&] {
    std::optional<Subscription> sub;
    auto r = WithToken(ctx, api, [&](const std::string& tok) -> Result<void> {
      sub = TRY(client->GetSubscription(ctx, tok));
      return Ok();
    });
    if (!r) {
      logf("account summary: reading the plan: {}", r.error().What());
      return;
    }
    // Set even when no plan is active: the answer "no plan" is known too.
    w.PlanKnown = true;
    credits_plan = sub->Plan == "credits";
    // A "credits" subscription is not shown as a plan; it only steers Billing below.
    if (sub->Active && !credits_plan) w.Plan = WalletPlan{sub->Name, sub->StartedAt, sub->ExpiresAt, sub->Tier};
  };
  auto balance_task = [&] {
    std::optional<double> bal;
    auto r = WithToken(ctx, mcp, [&](const std::string& tok) -> Result<void> {
      bal = TRY(client->Balance(ctx, tok));
      return Ok();
    });
    if (!r) {
      logf("account summary: reading the balance: {}", r.error().What());
      return;
    }
    w.Balance = bal;
  };
  // The plan and the balance on threads of their own while this one reads
  // the usage (one refused a thread is read here first).
  base::TaskGroup side(Logf);
  (void)side.GoOrHere("account summary", [&](const base::Context&) { plan_task(); });
  (void)side.GoOrHere("account summary", [&](const base::Context&) { balance_task(); });
  auto r = WithToken(ctx, api, [&](const std::string& tok) -> Result<void> {
    usage = TRY(client->GetUsage(ctx, tok));
    return Ok();
  });
  if (r) {
    w.usageRead = true;
  } else if (UsageRefused(r.error())) {
    w.usageRead = true;
  } else {
    logf("account summary: reading the usage: {}", r.error().What());
  }
  // Must come before credits_plan, w.Plan and w.Balance are read, since the side threads may still
  // be writing them.
  side.Join();

  // Either the subscription or the usage can mark the account as paying by credits, and that wins
  // over a plan.
  if (credits_plan || (usage && usage->Credits)) {
    w.Billing = "credits";
  } else if (w.Plan) {
    w.Billing = "plan";
  }
  if (usage) {
    // The usage answer's balance only fills in for a balance call that gave none.
    if (!w.Balance && usage->BalanceCredits) w.Balance = usage->BalanceCredits;
    if (w.Billing != "credits" && usage->Quota) w.Limits = WalletLimits{usage->FiveHour, usage->Weekly};
  }
  return w;
}

}  // namespace orim::kelmoauth
