// Short-lived access tokens derived from the rotating refresh token, the
// refused sign-in, and sign-out.
#include "kelmoauth/flow.h"
#include "kelmoauth/manager.h"

namespace orim::kelmoauth {

namespace {
// A cached token is served only while more than this is left: one expiring at 12:10:00 is
// refreshed from 12:09:00 on.
constexpr auto kRefreshMargin = std::chrono::seconds(60);
}  // namespace

Result<std::string> Manager::APIToken(const base::Context& ctx) {
  // Origins() has to run before apiKey_ is read, because it also makes the cache keys.
  const std::string& api = Origins().API;
  return cachedOrRefresh(ctx, apiKey_, api, "");
}
Result<std::string> Manager::LLMToken(const base::Context& ctx) {
  const std::string& api = Origins().API;
  return cachedOrRefresh(ctx, llmKey_, api, "llm");
}
Result<std::string> Manager::MCPToken(const base::Context& ctx) { return accessToken(ctx, Origins().MCP, ""); }
Result<std::string> Manager::AccessToken(const base::Context& ctx, std::string_view resource) {
  return accessToken(ctx, resource, "");
}

Result<std::string> Manager::accessToken(const base::Context& ctx, std::string_view resource,
                                         std::string_view scope) {
  // The zero byte separates resource from scope, and Forget relies on it to find all scopes of one
  // resource.
  return cachedOrRefresh(ctx, std::string(resource) + '\0' + std::string(scope), resource, scope);
}

Result<std::string> Manager::cachedOrRefresh(const base::Context& ctx, std::string key, std::string_view resource,
                                             std::string_view scope) {
  // Held through the refresh: the rotating refresh token is never
  // presented twice, and waiting callers then find the new access token.
  std::lock_guard tl(tokMu_);
  if (auto it = cache_.find(key); it != cache_.end() && now() < it->second.expires - kRefreshMargin) {
    return it->second.token;
  }
  // Bumped before the attempt, so a refresh that fails also changes the stamp LLMTokenStamp gives
  // out.
  ++tokGen_;
  StoredSignin st = TRY(stored(ctx));
  if (!st.account) {
    pendingRT_.clear();
    return Error(kErrNotSignedIn, kErrNotSignedIn.name);
  }
  std::string rt = st.refresh;
  // A pending token is newer than the stored one, which the service has already rotated away. It
  // is used for this refresh even when storing it fails again.
  if (!pendingRT_.empty()) {
    rt = pendingRT_;
    if (auto u = Reg->Update(ctx, json::Obj{{std::string(kRefreshTokenKey), pendingRT_}}); u) {
      pendingRT_.clear();
      logf("stored the rotated refresh token");
    } else {
      logf("storing the rotated refresh token failed again (kept in memory): {}", u.error().What());
    }
  }
  if (rt.empty()) return Error(kErrSigninRejected, kErrSigninRejected.name);
  // Detached from the caller's context: a caller that gives up midway must not cut off the
  // exchange that rotates the token. The 20 s limit bounds how long tokMu_ stays held for it.
  auto [rctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(20));
  struct CancelAtEnd {
    base::Canceller c;
    ~CancelAtEnd() { c.Cancel(); }
  } at_end{cancel};
  auto client = TRY(Client(rctx));
  auto t = client.Refresh(rctx, rt, resource, scope);
  if (!t) {
    // Only invalid_grant ends the sign-in; after other errors the account and refresh token stay,
    // and a later call tries again.
    if (HasCode(t.error(), "invalid_grant")) {
      invalidateLocked(*st.account);
      return Error(kErrSigninRejected, kErrSigninRejected.name);
    }
    return t.error();
  }
  // From here the old refresh token is spent, so the new one must be kept somewhere. If the
  // registry refuses it, pendingRT_ holds it and the access token is still handed out.
  if (auto u = Reg->Update(ctx, json::Obj{{std::string(kRefreshTokenKey), t->Refresh}}); !u) {
    pendingRT_ = t->Refresh;
    logf("storing the rotated refresh token failed (kept in memory, retried on the next refresh): {}",
         u.error().What());
  } else {
    pendingRT_.clear();
  }
  cache_[key] = Access{t->Access, t->Expires};
  return t->Access;
}

// The caller holds tokMu_. The account stays recorded with Invalid set while its refresh token is
// removed, so later calls fail as rejected rather than as not signed in.
void Manager::invalidateLocked(Account acc) {
  cache_.clear();
  ++tokGen_;
  pendingRT_.clear();
  acc.Invalid = true;
  if (auto u = Reg->Update(base::Context::Background(),
                           json::Obj{{std::string(kRefreshTokenKey), nullptr}, {std::string(kAccountKey), acc.Stored()}});
      !u) {
    logf("recording the refused sign-in failed: {}", u.error().What());
  }
  {
    // mu_ is taken inside tokMu_, the same order as in SignOut; the reverse order elsewhere could
    // deadlock.
    std::lock_guard l(mu_);
    lastCheck_ = AccountCheck{acc.ID(), "signin", acc.Plan, now(), false};
  }
  logf("Orim refused the refresh token: sign in again");
  // Run through go because tokMu_ is still held here, and a hook that asks for a token would
  // otherwise block on it.
  go([this] { changed(); });
}

std::optional<uint64_t> Manager::LLMTokenStamp() {
  (void)Origins();  // makes the cache keys
  // A refresh can hold the lock for many seconds, so this gives nullopt instead of waiting. It
  // also gives nullopt when the cached LLM token is due for refresh; with no cached token the
  // stamp is still returned.
  std::unique_lock tl(tokMu_, std::try_to_lock);
  if (!tl.owns_lock()) return std::nullopt;
  if (auto it = cache_.find(llmKey_); it != cache_.end() && !(now() < it->second.expires - kRefreshMargin)) {
    return std::nullopt;
  }
  return tokGen_;
}

void Manager::Forget(std::string_view resource) {
  std::lock_guard tl(tokMu_);
  ++tokGen_;
  const std::string prefix = std::string(resource) + '\0';
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->first.compare(0, prefix.size(), prefix) == 0) {
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Manager::HasSignin(const base::Context& ctx) {
  auto st = stored(ctx);
  return st && st->account && !st->refresh.empty();
}

// Gives true when the token was revoked or there was none to revoke, and false when revoking
// failed but the local sign-in was cleared. An error from the registry update leaves the cache
// already emptied.
Result<bool> Manager::SignOut(const base::Context& ctx) {
  bool revoked = true;
  {
    std::lock_guard tl(tokMu_);
    StoredSignin st = TRY(stored(ctx));
    if (!st.account) return Error(kErrNotSignedIn, kErrNotSignedIn.name);
    std::string token = st.refresh;
    if (!pendingRT_.empty()) {
      token = pendingRT_;
      pendingRT_.clear();
    }
    if (!token.empty()) {
      auto [rctx, cancel] = ctx.WithTimeout(std::chrono::seconds(15));
      Result<void> r = Ok();
      if (auto c = Client(rctx); !c) {
        r = c.error();
      } else {
        r = c->Revoke(rctx, token);
      }
      cancel();
      if (!r) {
        logf("sign-out: revoking on Orim failed (cleared here anyway): {}", r.error().What());
        revoked = false;
      }
    }
    cache_.clear();
    ++tokGen_;
    TRY(Reg->Update(ctx, json::Obj{{std::string(kRefreshTokenKey), nullptr}, {std::string(kAccountKey), nullptr}}));
    std::lock_guard l(mu_);
    lastCheck_ = AccountCheck{};
    if (flow_ && flow_->state == "done") dropLocked();
  }
  // Called once the token lock is released, so that a hook taking a lock
  // of its own cannot wait on a caller that waits for a token.
  changed();
  return revoked;
}

}  // namespace orim::kelmoauth
