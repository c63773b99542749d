// The background account check, its record, the account status for the
// web UI and the runner's account note.
#include "kelmoauth/flow.h"
#include "kelmoauth/manager.h"

#include "base/wait.h"

namespace orim::kelmoauth {

// Asks Run for a check soon. The flag is set under the lock, so a kick that comes before Run waits
// is not lost, and several kicks merge into one check.
void Manager::Kick() {
  {
    std::lock_guard l(loopMu_);
    kick_ = true;
  }
  loopCv_.notify_all();
}

void Manager::Run(const base::Context& ctx) {
  {
    std::lock_guard l(mu_);
    base_ = ctx;
  }
  bool first = true;
  while (true) {
    // The first round checks at once; later rounds wait for the timer or a kick.
    if (!first) {
      auto timer = after(kCheckEvery, [this] {
        {
          std::lock_guard l(loopMu_);
          tick_ = true;
        }
        loopCv_.notify_all();
      });
      std::unique_lock l(loopMu_);
      base::Wait(loopCv_, l, ctx, [&] { return kick_ || tick_; });
      timer->Stop();
      if (ctx.Done()) return;
    } else {
      std::lock_guard l(loopMu_);
      if (ctx.Done()) return;
    }
    {
      // Cleared before the check, so a kick arriving while Check runs starts another round.
      std::lock_guard l(loopMu_);
      kick_ = false;
      tick_ = false;
    }
    first = false;
    if (auto r = Check(ctx); !r && !ctx.Done()) logf("account check: {}", r.error().What());
  }
}

// A state is returned only when there is a verdict; other failures are errors, so an outage is not
// mistaken for a refused sign-in.
Result<Manager::CheckOutcome> Manager::serviceCheck(const base::Context& ctx, const Account& acc) {
  if (acc.Invalid) return CheckOutcome{"signin", acc.Plan};
  auto client = TRY(Client(ctx));
  const std::string api = client.GetOrigins().API;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto tok = accessToken(ctx, api, "");
    if (!tok) {
      if (Is(tok.error(), kErrSigninRejected)) return CheckOutcome{"signin", acc.Plan};
      return tok.error();
    }
    Error err;
    if (auto me = client.GetMe(ctx, *tok); !me) {
      err = me.error();
    } else if (auto sub = client.GetSubscription(ctx, *tok); !sub) {
      err = sub.error();
    } else {
      return CheckOutcome{"ok", sub->Plan};
    }
    if (HasCode(err, "unauthorized")) {
      // The first refusal may concern only the token at hand: Forget is called and a token is
      // asked for again. A second refusal is the verdict.
      if (attempt == 0) {
        Forget(api);
        continue;
      }
      return CheckOutcome{"signin", acc.Plan};
    }
    return err;
  }
  return CheckOutcome{"signin", acc.Plan};
}

Result<void> Manager::Check(const base::Context& ctx) {
  StoredSignin st = TRY(stored(ctx));
  if (!st.account) return Ok();
  const Account& acc = *st.account;
  auto out = serviceCheck(ctx, acc);
  std::string before, after_state;
  {
    std::lock_guard l(mu_);
    // A record of another account is not carried over.
    AccountCheck prev = lastCheck_.id == acc.ID() ? lastCheck_ : AccountCheck{};
    if (!out) {
      // A failed check keeps the last known state and plan but marks them stale.
      lastCheck_ = prev;
      lastCheck_.id = acc.ID();
      lastCheck_.stale = true;
      lastCheck_.checkedAt = now();
      if (prev.state.empty()) lastCheck_.state = "unknown";
      return out.error();
    }
    lastCheck_ = AccountCheck{acc.ID(), out->state, out->plan, now(), false};
    before = prev.state;
    after_state = out->state;
  }
  // Done after mu_ is released. A first result counts as a change, as the earlier state is empty.
  if (before != after_state) {
    logf("account state {} -> {}", before.empty() ? "unknown" : before, after_state);
    changed();
  }
  return Ok();
}

Result<Manager::View> Manager::view(const base::Context& ctx) {
  StoredSignin st = TRY(stored(ctx));
  View v;
  if (!st.account) return v;
  v.account = st.account;
  {
    std::lock_guard l(mu_);
    v.check = lastCheck_;
  }
  // No check has been recorded for this account yet: only the local copy is reset, and Run is
  // woken to fill in the real record.
  if (v.check.id != v.account->ID()) {
    v.check = AccountCheck{};
    v.check.id = v.account->ID();
    v.check.state = "unknown";
    Kick();
  }
  // The stored mark overrides whatever the last check said.
  if (v.account->Invalid) v.check.state = "signin";
  return v;
}

// An empty string means no block. An unknown state or a failed read does not block either.
std::string Manager::BlockReason(const base::Context& ctx) {
  auto v = view(ctx);
  if (v && v->account && v->check.state == "signin") {
    return "Orim no longer accepts this agent's sign-in: sign in with Orim again in Settings.";
  }
  return {};
}

Result<json::Obj> Manager::Status(const base::Context& ctx) {
  View v = TRY(view(ctx));
  const kelmoauth::Origins o = Origins();
  json::Obj account_obj;
  json::Value account;
  if (v.account) {
    account_obj = v.account->Public();
    // The plan seen by the last check replaces the one in the account record.
    if (!v.check.plan.empty()) account_obj.Set("plan", v.check.plan);
    account = std::move(account_obj);
  }
  // The same members are present without an account: account and checked_at are null, method is
  // "none" and state "unknown".
  return json::Obj{
      {"account", account},
      {"checked_at", v.account && !IsZero(v.check.checkedAt) ? json::Value(UnixSeconds(v.check.checkedAt)) : json::Value()},
      {"method", v.account ? "signin" : "none"},
      {"state", v.account && !v.check.state.empty() ? v.check.state : "unknown"},
      {"stale", v.account ? v.check.stale : false},
      {"issuer", o.Issuer},
      {"dashboard_url", o.Dashboard}};
}

}  // namespace orim::kelmoauth
