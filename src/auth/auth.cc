/*
 * Claims an install for its one owner, signs that owner in and ends sessions. The setup code lives
 * in a file until an owner exists, and the store settles which of several claims wins. A session
 * is a random token of which the store gets only the digest; each lookup checks its age and idle
 * time. Hashing of a password supplied by a request goes through WithSlot. Ending a session takes
 * two steps, deleting its row and cancelling its watchers in live_, so code that deletes rows must
 * also call kick.
 */
#include "auth/auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "auth/secret.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "store/store.h"
#include "winacl/winacl.h"

namespace orim::auth {

namespace {

Error WeakPassword(std::string msg) {
  std::string text = msg;
  return Error(kErrWeakPassword, std::move(text)).WithDetail(WeakPasswordError{std::move(msg)});
}

Error OwnerExists() { return Error(kErrOwnerExists, "an owner already exists"); }

Error SysErr(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

// Cuts on a code point boundary, so n does not count bytes: of "né!" with n = 2 it keeps three
// bytes, "né".
std::string FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; count++) i += base::DecodeRune(s, i).size;
  return std::string(s.substr(0, i));
}

// Writes the code through <path>.<pid>.tmp, created exclusively and
// owner-only, and renames it over the code file; the temporary file never
// stays behind.
Result<void> WriteCodeFile(const std::string& path, const std::string& text) {
  const std::string tmp = fmt::format("{}.{}.tmp", path, static_cast<long>(getpid()));
  auto f = TRY(winacl::OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600));
  auto written = f.WriteAll(text);
  auto closed = f.Close();
  // The close runs even after a failed write, and the write's error wins. The rename needs both to
  // succeed, so a half-written code never replaces the present one.
  Result<void> out = !written ? written : closed;
  if (out && std::rename(tmp.c_str(), path.c_str()) != 0) out = SysErr("rename", path, errno);
  if (!out) unlink(tmp.c_str());
  return out;
}

}  // namespace

const WeakPasswordError* AsWeakPassword(const Error& err) { return As<WeakPasswordError>(err); }

// The upper limit must match the one in Auth::CheckPassword, or a longer password could be set but
// never accepted at sign-in.
Result<void> CheckStrength(std::string_view password) {
  const size_t n = base::RuneCount(password);
  if (n < kMinPassword) return WeakPassword(fmt::format("password must be at least {} characters", kMinPassword));
  if (n > kMaxPassword) return WeakPassword(fmt::format("password must be at most {} characters", kMaxPassword));
  return Ok();
}

std::string NormCode(std::string_view code) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(code.data(), static_cast<int32_t>(code.size())));
  // The root locale keeps the result independent of the machine's language; Turkish rules would
  // turn i into a dotted capital. With the loop below, "ab-cd 12" becomes "ABCD12".
  u.toUpper(icu::Locale::getRoot());
  std::string up;
  u.toUTF8String(up);
  std::string out;
  for (char c : up) {
    if (c != ' ' && c != '-' && c != '\t' && c != '\r' && c != '\n') out += c;
  }
  return out;
}

std::string SetupCodePath(const config::Config& cfg) { return cfg.DataDir + "/" + std::string(kSetupCodeFile); }

Result<std::string> ReadSetupCode(const config::Config& cfg) {
  auto f = winacl::OpenFile(SetupCodePath(cfg), O_RDONLY, 0);
  if (!f) {
    // Only a missing file reads as no code. Other failures are passed on, or EnsureSetupCode would
    // write a new code over one it merely failed to read.
    if (base::IsNotExist(f.error())) return std::string();
    return f.error();
  }
  return NormCode(TRY(f->ReadAll(4096)));
}

// Repeated calls give the same code while the file stands. A file holding nothing but separators
// reads as empty and gets a new code.
Result<std::string> EnsureSetupCode(const base::Context& ctx, const config::Config& cfg, store::Store* st) {
  if (TRY(st->HasOwner(ctx))) return std::string();
  std::string code = TRY(ReadSetupCode(cfg));
  if (!code.empty()) return code;
  TRY(config::EnsureDataDir(cfg.DataDir));
  code = Base32(TRY(RandomBytes(20)), false);
  TRY(WriteCodeFile(SetupCodePath(cfg), code + "\n"));
  return code;
}

Result<bool> EnsureOwner(const base::Context& ctx, const config::Config& cfg, store::Store* st, double now) {
  if (TRY(st->HasOwner(ctx))) return false;
  const std::string password = Base32(TRY(RandomBytes(32)), true);
  const std::string hash = TRY(HashPassword(password));
  if (!TRY(st->CreateOwner(ctx, hash, now))) return false;
  unlink(SetupCodePath(cfg).c_str());
  return true;
}

// ---- Auth ------------------------------------------------------------------

std::unique_ptr<Auth> Auth::New(const config::Config& cfg, store::Store* st, base::Clocks* clocks) {
  std::unique_ptr<Auth> a(new Auth(clocks));
  a->Cfg = cfg;
  a->Store = st;
  // After the free failures the wait doubles from 1 s up to the cap. With 3 and 300, the fourth
  // failure costs 1 s, the fifth 2 s, and the thirteenth 300 s in place of 512 s.
  auto make = [&](Backoff& b, int free, double cap) {
    b.Free = free;
    b.Cap = cap;
    b.Base = 1;
    b.Forget = 3600;
    b.Size = 10000;
  };
  make(a->IP, 3, 300);
  make(a->Account, 10, 30);
  make(a->Setup, 3, 300);
  make(a->SetupAll, 10, 30);
  return a;
}

double Auth::now() const { return clocks_->UnixSeconds(); }

Result<bool> Auth::HasOwner(const base::Context& ctx) { return Store->HasOwner(ctx); }

Result<std::string> Auth::hashLimited(const base::Context& ctx, std::string_view password) {
  // Stands until the hash is made: if WithSlot returned Ok without running the function, the
  // caller would get this error and not an empty hash.
  Result<std::string> out = Errorf("hashing: not run");
  TRY(WithSlot(ctx, [&] { out = HashPassword(password); }));
  return out;
}

Result<bool> Auth::CheckPassword(const base::Context& ctx, std::string_view password) {
  auto hash = TRY(Store->OwnerPassword(ctx));
  if (!hash || hash->empty()) return false;
  if (base::RuneCount(password) > kMaxPassword) return false;
  bool ok = false;
  // The auth:: prefix picks the free function; the bare name would find this method.
  TRY(WithSlot(ctx, [&] { ok = auth::CheckPassword(password, *hash); }));
  return ok;
}

// The order matters: checking and hashing come first, so a refusal changes nothing, and the
// replacement session is made last, or RevokeAll would end it with the others. Without a caller
// the new session is not recent.
Result<NewSessionResult> Auth::SetPassword(const base::Context& ctx, std::string_view password,
                                           const auth::Session* caller, std::string_view ip,
                                           std::string_view user_agent) {
  TRY(CheckStrength(password));
  const std::string hash = TRY(hashLimited(ctx, password));
  TRY(Store->SetOwnerPassword(ctx, hash, now()));
  bool fresh = false;
  if (caller != nullptr) fresh = TRY(Recent(ctx, *caller));
  TRY(RevokeAll(ctx, std::nullopt));
  return NewSession(ctx, ip, user_agent, fresh);
}

Result<std::string> Auth::EnsureSetupCode(const base::Context& ctx) {
  return auth::EnsureSetupCode(ctx, Cfg, Store);
}

Result<bool> Auth::CheckSetupCode(const base::Context& ctx, std::string_view code) {
  if (code.empty()) return false;
  if (TRY(HasOwner(ctx))) return false;
  // The legacy UI token also works as a setup code. It is not run through NormCode, so its case
  // and dashes count.
  if (!Cfg.UIToken.empty() && equalBytes(Cfg.UIToken, base::TrimSpace(code))) return true;
  const std::string stored = TRY(ReadSetupCode(Cfg));
  // A missing file reads as an empty code. Refusing it here keeps input made only of dashes, which
  // normalises to nothing, from being compared with it.
  if (stored.empty()) return false;
  return equalBytes(NormCode(code), stored);
}

Result<NewSessionResult> Auth::CreateOwner(const base::Context& ctx, std::string_view code,
                                           std::string_view password, std::string_view ip,
                                           std::string_view user_agent) {
  if (TRY(HasOwner(ctx))) return OwnerExists();
  if (!TRY(CheckSetupCode(ctx, code))) {
    // A claim that lost a race to another one finds the code gone: that
    // is the other claim's win, not a wrong code.
    if (TRY(HasOwner(ctx))) return OwnerExists();
    return Error(kErrWrongSetupCode, "wrong setup code");
  }
  TRY(CheckStrength(password));
  const std::string hash = TRY(hashLimited(ctx, password));
  // Two claims with the right code can both get this far; the store's answer decides, and the
  // loser gets OwnerExists.
  if (!TRY(Store->CreateOwner(ctx, hash, now()))) return OwnerExists();
  // The result is ignored because a file left behind opens nothing: CheckSetupCode refuses every
  // code once an owner exists.
  unlink(SetupCodePath(Cfg).c_str());
  // Ends connections watched since before the claim, and comes before the new session is made.
  kickAll();
  return NewSession(ctx, ip, user_agent, true);
}

Result<bool> Auth::EnsureOwner(const base::Context& ctx) {
  const bool created = TRY(auth::EnsureOwner(ctx, Cfg, Store, now()));
  if (created) kickAll();
  return created;
}

Result<bool> Auth::LegacyOK(const base::Context& ctx, std::string_view token) {
  // An unset configured token is refused before the comparison, so an empty one admits nobody. The
  // store is asked only after a match.
  if (Cfg.UIToken.empty() || token.empty() || !equalBytes(Cfg.UIToken, token)) return false;
  return !TRY(HasOwner(ctx));
}

Result<NewSessionResult> Auth::NewSession(const base::Context& ctx, std::string_view ip,
                                          std::string_view user_agent, bool fresh) {
  // A deadline of 0 has long passed for Recent, so such a session must go through Reauth first.
  return newSession(ctx, ip, user_agent, fresh ? now() + kReauthWindow : 0);
}

Result<NewSessionResult> Auth::NewOwnerSession(const base::Context& ctx, std::string_view ip,
                                               std::string_view user_agent) {
  return newSession(ctx, ip, user_agent, now() + kOwnerReauthWindow);
}

Result<NewSessionResult> Auth::newSession(const base::Context& ctx, std::string_view ip,
                                          std::string_view user_agent, double reauth_until) {
  std::string token = TRY(RandomToken());
  const double t = now();
  const std::string ua = FirstRunes(user_agent, kUserAgentRunes);
  const int64_t id = TRY(Store->AddSession(ctx, Digest(token), t, reauth_until, ip, ua));
  NewSessionResult out;
  out.Token = std::move(token);
  out.Session = auth::Session{.ID = id, .Legacy = false, .Local = false, .Created = t, .LastSeen = t,
                              .ReauthUntil = reauth_until};
  return out;
}

Result<std::optional<auth::Session>> Auth::Session(const base::Context& ctx, std::string_view token) {
  if (token.empty()) return std::optional<auth::Session>();
  auto row = TRY(Store->SessionByHash(ctx, Digest(token)));
  if (!row) return std::optional<auth::Session>();
  const double t = now();
  // Either limit ends the session: 30 days from creation or 7 days unseen. At exactly 604800 s
  // idle it still lives. Going through Revoke also cancels its watchers.
  if (t - row->Created > kSessionLife || t - row->LastSeen > kSessionIdle) {
    TRY(Revoke(ctx, row->ID));
    return std::optional<auth::Session>();
  }
  auth::Session s{.ID = row->ID, .Legacy = false, .Local = false, .Created = row->Created,
                  .LastSeen = row->LastSeen, .ReauthUntil = row->ReauthUntil};
  // Saves a store write on most requests of a busy session: last seen at 1000, a request at 1060
  // writes nothing and one at 1061 does.
  if (t - row->LastSeen > kTouchAfter) {
    TRY(Store->TouchSession(ctx, row->ID, t));
    s.LastSeen = t;
  }
  return std::optional<auth::Session>(s);
}

Result<std::vector<store::SessionInfo>> Auth::Sessions(const base::Context& ctx) {
  auto rows = TRY(Store->Sessions(ctx));
  const double t = now();
  // Applies the limits of Session, but only hides expired rows; it does not delete them.
  std::erase_if(rows, [&](const store::SessionInfo& r) {
    return t - r.Created > kSessionLife || t - r.LastSeen > kSessionIdle;
  });
  return rows;
}

Result<bool> Auth::Revoke(const base::Context& ctx, int64_t id) {
  auto r = Store->DelSession(ctx, id);
  // Runs whatever the store answered, so the watchers end even when the delete failed.
  kick({id});
  return r;
}

Result<void> Auth::RevokeAll(const base::Context& ctx, std::optional<int64_t> keep) {
  auto ids = TRY(Store->DelSessions(ctx, keep));
  kick(ids);
  return Ok();
}

Result<bool> Auth::Recent(const base::Context& ctx, const auth::Session& s) {
  if (s.Local) return true;
  if (s.Legacy) return !TRY(HasOwner(ctx));
  return s.ReauthUntil > now();
}

Result<double> Auth::Reauth(const base::Context& ctx, auth::Session& s) {
  const double until = now() + kReauthWindow;
  s.ReauthUntil = until;
  TRY(Store->SetSessionReauth(ctx, s.ID, until));
  return until;
}

// ---- watchers ----------------------------------------------------------------

Watcher Auth::Watch(const auth::Session& s) {
  auto [done, cancel] = base::Context::Background().WithCancel();
  std::lock_guard lock(mu_);
  // The serial tells apart several watchers of one session, so each can cancel alone.
  const uint64_t serial = next_watch_++;
  live_[s.ID].emplace(serial, cancel);
  Watcher w;
  w.Done = done;
  // Keeps a pointer to this Auth, so it must not be called after the Auth is gone. A second call,
  // or one after kick, finds no entry and does nothing.
  w.Cancel = [this, id = s.ID, serial] {
    std::lock_guard l(mu_);
    auto it = live_.find(id);
    if (it == live_.end()) return;
    it->second.erase(serial);
    if (it->second.empty()) live_.erase(it);
  };
  return w;
}

std::size_t Auth::Watching() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [id, set] : live_) n += set.size();
  return n;
}

void Auth::kick(const std::vector<int64_t>& ids) {
  std::lock_guard lock(mu_);
  for (int64_t id : ids) {
    auto it = live_.find(id);
    if (it == live_.end()) continue;
    for (auto& [serial, c] : it->second) c.Cancel();
    live_.erase(it);
  }
}

// Every watcher is collected and fired under one hold of mu_, so one added
// while the claim runs cannot slip between the two.
void Auth::kickAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, set] : live_) {
    for (auto& [serial, c] : set) c.Cancel();
  }
  live_.clear();
}

}  // namespace orim::auth
