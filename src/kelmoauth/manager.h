// The account Manager: links this agent to the maker's account service.
// It runs the browser sign-in (PKCE, pushed authorization request, paste or
// loopback answer, the owner's confirmation), keeps the rotating refresh
// token (encrypted, through the settings registry) and the account record,
// hands out the short-lived API, LLM and MCP tokens, checks the account in
// the background and reads its limits.
//
// Locks: mu guards the flow, the account check record and the base
// context; tokMu guards the token cache and the pending refresh token.
// tokMu may be held while mu is taken, never the reverse, and no request to
// the service runs under mu. Hooks (OnChange, Logf) are never called with
// mu held.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clocks.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "json/json.h"
#include "kelmoauth/answers.h"
#include "kelmoauth/callback_listener.h"
#include "kelmoauth/client.h"
#include "kelmoauth/limits.h"
#include "kelmoauth/origins.h"
#include "kelmoauth/timer.h"
#include "kelmoauth/wallet.h"
#include "outbound/outbound.h"
#include "registry/registry.h"

namespace orim::kelmoauth {

inline constexpr ErrorKind kErrNoPendingSignin{"no sign-in is waiting for a code: start the sign-in again"};
inline constexpr ErrorKind kErrNothingToConfirm{"no sign-in is waiting for confirmation"};
inline constexpr ErrorKind kErrNotSignedIn{"this agent is not signed in with Orim"};
inline constexpr ErrorKind kErrSigninRejected{"Orim no longer accepts this agent's sign-in: sign in again"};

inline constexpr std::string_view kRefreshTokenKey = "kelmo.refresh_token";
inline constexpr std::string_view kAccountKey = "kelmo.account";
inline constexpr std::chrono::seconds kFlowLifetime{600};
inline constexpr std::chrono::hours kCheckEvery{4};

struct Account {
  std::string Display;
  std::string Plan;
  std::string DeviceName;
  Time ConnectedAt{};
  bool Invalid = false;

  // Whole Unix seconds of ConnectedAt, "|", Display.
  std::string ID() const;
  // The setting's form: {display, plan, device_name, connected_at, invalid}.
  json::Obj Stored() const;
  // {display, plan, device_name, connected_at}.
  json::Obj Public() const;
};

struct StartResult {
  std::string AuthorizeURL;
  std::string Mode;
  int ExpiresIn = 600;
  json::Obj ToJSON() const;
};

class Manager {
 public:
  explicit Manager(registry::Registry* reg, base::Clocks* clocks = &base::RealClocks());
  // With the log function and the change hook (called after every change
  // of the sign-in) it reports to from its first call on.
  Manager(registry::Registry* reg, base::LogFunc logf, std::function<void()> on_change,
          base::Clocks* clocks = &base::RealClocks());
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  registry::Registry* Reg = nullptr;
  // When set, every request to the service goes through it.
  std::optional<outbound::Transport> Transport;
  base::LookupEnv Getenv;
  std::function<void()> OnChange;
  base::LogFunc Logf;
  ListenFunc Listen;
  // Timers of the sign-in and of the check loop; default: system timers.
  AfterFunc After;

  // ---- sign-in
  Result<StartResult> Start(const base::Context& ctx, bool loopback);
  Result<json::Obj> Paste(const base::Context& ctx, std::string_view text);
  Result<json::Obj> Confirm(const base::Context& ctx, bool accept);
  void Cancel();
  json::Obj FlowStatus();
  void Drain();
  Result<std::optional<Account>> SignedIn(const base::Context& ctx);
  // The pinned origins, read through Getenv on the first call: the hooks
  // are set before the manager is first used, and the environment of a
  // running process does not change under it.
  const kelmoauth::Origins& Origins() const;
  Result<kelmoauth::Client> Client(const base::Context& ctx);

  // ---- tokens
  Result<std::string> APIToken(const base::Context& ctx);
  Result<std::string> LLMToken(const base::Context& ctx);
  Result<std::string> MCPToken(const base::Context& ctx);
  Result<std::string> AccessToken(const base::Context& ctx, std::string_view resource);
  // The count of the token cache's changes when LLMToken would answer
  // without asking the service or the settings anything new: the LLM token
  // is held and not due for a refresh, or none is held (a call then misses,
  // which moves the count on). None while it is due or the cache is busy
  // (a refresh holds its lock). Never waits.
  std::optional<uint64_t> LLMTokenStamp();
  void Forget(std::string_view resource);
  bool HasSignin(const base::Context& ctx);
  Result<bool> SignOut(const base::Context& ctx);

  // ---- account check
  void Run(const base::Context& ctx);
  void Kick();
  Result<void> Check(const base::Context& ctx);
  std::string BlockReason(const base::Context& ctx);
  Result<json::Obj> Status(const base::Context& ctx);

  // ---- limits
  Result<MaybeLimit> ProbeLimit(const base::Context& ctx);
  Result<void> WithToken(const base::Context& ctx, std::string_view resource,
                         const std::function<Result<void>(const std::string& token)>& call);

  // ---- wallet summary (wallet.cc)
  // Wallet answers the summary (shared, read-only); it fails only when the
  // stored account cannot be read. WalletFresh drops the cache first;
  // DropWallet never blocks.
  Result<std::shared_ptr<const kelmoauth::Wallet>> Wallet(const base::Context& ctx);
  Result<std::shared_ptr<const kelmoauth::Wallet>> WalletFresh(const base::Context& ctx);
  void DropWallet();

  // ---- start-up removal of the keys of the older key-based set-up (cleanup.cc)
  Result<bool> Cleanup(const base::Context& ctx);

  // The stored sign-in: the account (or none) and the refresh token.
  struct StoredSignin {
    std::optional<Account> account;
    std::string refresh;
  };
  // Kept until the next settings change (the refresh token is a secret: read, it
  // is decrypted).
  Result<StoredSignin> stored(const base::Context& ctx);
  Result<std::string> accessToken(const base::Context& ctx, std::string_view resource, std::string_view scope);

 private:
  Result<std::string> cachedOrRefresh(const base::Context& ctx, std::string key, std::string_view resource,
                                      std::string_view scope);
  Result<StoredSignin> readStored(const base::Context& ctx);
  // What stored keeps, for the registry it was read from.
  struct StoredKeep;
  std::mutex keep_mu_;
  std::shared_ptr<StoredKeep> keep_;

 public:

 private:
  struct Flow;
  struct AccountCheck {
    std::string id, state, plan;
    Time checkedAt{};
    bool stale = false;
  };
  struct Access {
    std::string token;
    Time expires{};
  };
  struct CheckOutcome {
    std::string state, plan;
  };
  struct View {
    std::optional<Account> account;
    AccountCheck check;
  };

  base::Clocks* clocks_;
  Time now() const;
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    logLine(fmt::format(f, std::forward<Args>(args)...));
  }
  void logLine(std::string_view msg) const;
  void changed();
  // Runs fn on a new thread counted until it ends.
  void go(std::function<void()> fn);
  std::unique_ptr<Timer> after(std::chrono::nanoseconds d, std::function<void()> fn);
  base::Context background();
  void revokeLater(std::string token);
  void revokeWithNewClient(const std::string& token);

  void dropLocked();
  void expire(const std::shared_ptr<Flow>& f);
  json::Obj flowStatusLocked() const;
  void serveCallback(const std::shared_ptr<Flow>& f);
  CallbackReply callback(const std::shared_ptr<Flow>& f, const CallbackRequest& req);
  Result<json::Obj> answer(const base::Context& ctx, const std::shared_ptr<Flow>& f, const Answer& a);
  struct Redeemed {
    Tokens tokens;
    Account account;
  };
  Result<Redeemed> redeem(const std::shared_ptr<Flow>& f, const Answer& a);
  void invalidateLocked(Account acc);
  Result<CheckOutcome> serviceCheck(const base::Context& ctx, const Account& acc);
  Result<View> view(const base::Context& ctx);

  mutable std::once_flag originsOnce_;
  mutable kelmoauth::Origins origins_;
  // The cache keys of the API and LLM tokens, made with the origins.
  mutable std::string apiKey_, llmKey_;

  mutable std::mutex mu_;
  std::shared_ptr<Flow> flow_;
  AccountCheck lastCheck_;
  std::optional<base::Context> base_;

  std::mutex tokMu_;
  std::map<std::string, Access> cache_;
  std::string pendingRT_;
  // Moved on under tokMu_ by every look-up that misses and every change of
  // cache_; read by LLMTokenStamp.
  uint64_t tokGen_ = 0;

  base::WaitGroup revokes_;
  base::WaitGroup threads_;

  // The check loop's wake-ups: a kick (holds one) and the timer.
  std::mutex loopMu_;
  std::condition_variable_any loopCv_;
  bool kick_ = false;
  bool tick_ = false;

  // The wallet cache: the lock is held through a fetch, so concurrent
  // callers share it; the generation makes DropWallet lock-free.
  kelmoauth::Wallet fetchWallet(const base::Context& ctx);
  std::mutex walletMu_;
  std::shared_ptr<const kelmoauth::Wallet> wallet_;
  std::string walletID_;
  Time walletUntil_{};
  std::atomic<uint64_t> walletGen_{0};
  uint64_t walletGenAt_ = 0;

  // The outbound client for the current proxy setting, reused so that its
  // connections are.
  std::mutex outMu_;
  std::optional<std::pair<std::string, outbound::Client>> out_;

  // The sign-in threads, timers and revocations. Last: the destructor waits
  // for them (Cancel ends a flow) and the group joins them before any member
  // they use goes.
  base::TaskGroup tasks_{[this](std::string_view line) { logLine(line); }};
};

// The build's operating system and processor, as "linux/amd64".
std::string PlatformName();

}  // namespace orim::kelmoauth
