// The owner's authority: the one human account, its password hash, its
// browser sessions, the setup code with which a fresh install is claimed,
// the legacy UI token accepted while nobody owns the install, and the
// watchers through which live connections learn that their session ended.
//
// One Auth per API server, shared by every request thread. The owner row
// and the session table live in the store; the backoffs lock themselves;
// mu_ guards only the watcher table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/backoff.h"
#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "store/kv_records.h"

namespace orim::store {
class Store;
}

namespace orim::auth {

inline constexpr ErrorKind kErrOwnerExists{"an owner already exists"};
inline constexpr ErrorKind kErrWrongSetupCode{"wrong setup code"};
inline constexpr ErrorKind kErrWeakPassword{"weak password"};

// The detail of a kErrWeakPassword error; its text is Msg.
struct WeakPasswordError {
  std::string Msg;
};
// The WeakPasswordError an error carries, or nullptr.
const WeakPasswordError* AsWeakPassword(const Error& err);

inline constexpr double kSessionLife = 2592000;   // from creation
inline constexpr double kSessionIdle = 604800;    // since last_seen
inline constexpr double kTouchAfter = 60;         // last_seen rewrite
inline constexpr double kReauthWindow = 600;
inline constexpr double kOwnerReauthWindow = 2592000;
inline constexpr size_t kUserAgentRunes = 256;
inline constexpr size_t kMinPassword = 10;
inline constexpr size_t kMaxPassword = 1024;
inline constexpr std::string_view kSetupCodeFile = "setup-code";

// The principal of a request.
struct Session {
  int64_t ID = 0;       // 0 for the local and legacy principals
  bool Legacy = false;  // admitted by the legacy UI token
  bool Local = false;   // admitted by same-user local trust
  double Created = 0;
  double LastSeen = 0;
  double ReauthUntil = 0;
};

// A new session: its cookie token and its record.
struct NewSessionResult {
  std::string Token;
  auth::Session Session;
};

// A watcher of a session: Done ends when the session is revoked (or the
// password changes, or the install is claimed); Cancel stops watching and
// never ends Done.
struct Watcher {
  base::Context Done;
  std::function<void()> Cancel;
};

// CheckStrength: a WeakPasswordError for fewer than 10 or more than 1024
// code points.
Result<void> CheckStrength(std::string_view password);

// The setup code: upper-cased, without spaces, dashes, tabs and line ends.
std::string NormCode(std::string_view code);
std::string SetupCodePath(const config::Config& cfg);
// ReadSetupCode: "" when there is no file.
Result<std::string> ReadSetupCode(const config::Config& cfg);
// EnsureSetupCode: "" once an owner exists; the present code, or a new one
// written owner-only through a temporary file and a rename.
Result<std::string> EnsureSetupCode(const base::Context& ctx, const config::Config& cfg, store::Store* st);
// EnsureOwner makes an owner with a random password nobody knows (an
// install that signs in through local trust); false when one existed.
Result<bool> EnsureOwner(const base::Context& ctx, const config::Config& cfg, store::Store* st, double now);

class Auth {
 public:
  config::Config Cfg;
  store::Store* Store = nullptr;
  // The sign-in throttles; they read the clocks the Auth was made with.
  Backoff IP, Account, Setup, SetupAll;

  // New: an Auth that reads the wall clock of clocks (sessions, throttles).
  static std::unique_ptr<Auth> New(const config::Config& cfg, store::Store* st,
                                   base::Clocks* clocks = &base::RealClocks());
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  Result<bool> HasOwner(const base::Context& ctx);

  // CheckPassword against the stored owner hash; false for no owner and,
  // unhashed, for a candidate over 1024 code points.
  Result<bool> CheckPassword(const base::Context& ctx, std::string_view password);
  // SetPassword stores a new hash, ends every session and returns a new one
  // for the caller, recent only when the caller was.
  Result<NewSessionResult> SetPassword(const base::Context& ctx, std::string_view password,
                                       const auth::Session* caller, std::string_view ip,
                                       std::string_view user_agent);

  Result<std::string> EnsureSetupCode(const base::Context& ctx);
  Result<bool> CheckSetupCode(const base::Context& ctx, std::string_view code);
  // CreateOwner: the claim of a fresh install with the setup code.
  Result<NewSessionResult> CreateOwner(const base::Context& ctx, std::string_view code,
                                       std::string_view password, std::string_view ip,
                                       std::string_view user_agent);
  Result<bool> EnsureOwner(const base::Context& ctx);
  Result<bool> LegacyOK(const base::Context& ctx, std::string_view token);

  Result<NewSessionResult> NewSession(const base::Context& ctx, std::string_view ip,
                                      std::string_view user_agent, bool fresh);
  Result<NewSessionResult> NewOwnerSession(const base::Context& ctx, std::string_view ip,
                                           std::string_view user_agent);
  // Session: the live session of a cookie token, or none.
  Result<std::optional<auth::Session>> Session(const base::Context& ctx, std::string_view token);
  Result<std::vector<store::SessionInfo>> Sessions(const base::Context& ctx);
  Result<bool> Revoke(const base::Context& ctx, int64_t id);
  Result<void> RevokeAll(const base::Context& ctx, std::optional<int64_t> keep);
  Result<bool> Recent(const base::Context& ctx, const auth::Session& s);
  Result<double> Reauth(const base::Context& ctx, auth::Session& s);

  Watcher Watch(const auth::Session& s);
  std::size_t Watching();  // live watchers (tests)

 private:
  explicit Auth(base::Clocks* clocks)
      : IP(clocks), Account(clocks), Setup(clocks), SetupAll(clocks), clocks_(clocks) {}
  double now() const;
  Result<std::string> hashLimited(const base::Context& ctx, std::string_view password);
  Result<NewSessionResult> newSession(const base::Context& ctx, std::string_view ip,
                                      std::string_view user_agent, double reauth_until);
  void kick(const std::vector<int64_t>& ids);
  void kickAll();

  base::Clocks* clocks_;
  std::mutex mu_;
  uint64_t next_watch_ = 0;
  std::map<int64_t, std::map<uint64_t, base::Canceller>> live_;
};

}  // namespace orim::auth
