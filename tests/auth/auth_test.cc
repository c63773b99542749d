/*
 * Drives Auth over a store in a temporary directory with a clock set by hand, so that session
 * limits can be checked to the second. The fixture tests act through a_ and then look at st_ or
 * the setup-code file to see what was really written. Watchers run through many of them: ending a
 * session or claiming the install must fire the Done of those concerned, while a refused claim or
 * password change must leave it alone.
 */
#include "auth/auth.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "auth/secret.h"
#include "fakes/clocks.h"
#include "store/store.h"
#include "store/store_fixture.h"

namespace orim::auth {
namespace {

// Members are destroyed in reverse order, so a_ goes before the clock and the store whose pointers
// it was given. Keep a_ declared last.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(ctx_, dir_.File("db/orim.db"));
    ASSERT_TRUE(st) << st.error().What();
    st_ = std::move(*st);
    // DataDir has to be set before Auth::New takes the configuration; the setup-code file is
    // expected under it.
    cfg_.DataDir = dir_.File("data");
    a_ = Auth::New(cfg_, st_.get(), &clock_);
  }
  std::string ReadFile(const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Makes the owner with a known password.
  void Own(const std::string& password) {
    // Writes the owner straight to the store, so the caller needs no setup code. A failed
    // assertion leaves only this helper, not the test that called it.
    auto h = HashPassword(password);
    ASSERT_TRUE(h);
    ASSERT_TRUE(*st_->CreateOwner(ctx_, *h, clock_.Peek()));
  }

  store::testing::TempDir dir_;
  base::Context ctx_;
  std::unique_ptr<store::Store> st_;
  config::Config cfg_;
  fakes::ManualClocks clock_{1'700'000'000.0};
  std::unique_ptr<Auth> a_;
};

// The limits, 10 and 1024, are both inclusive and count characters, not bytes: nine "é" are 18
// bytes in UTF-8 and are still refused as too short.
TEST(Strength, Lengths) {
  struct Case {
    std::string pw;
    std::string msg;  // "" accepted
  } cases[] = {
      {std::string(9, 'a'), "password must be at least 10 characters"},
      {std::string(10, 'a'), ""},
      {std::string(1024, 'a'), ""},
      {std::string(1025, 'a'), "password must be at most 1024 characters"},
      {[] { std::string s; for (int i = 0; i < 10; i++) s += "é"; return s; }(), ""},
      {[] { std::string s; for (int i = 0; i < 9; i++) s += "é"; return s; }(),
       "password must be at least 10 characters"},
  };
  for (const auto& c : cases) {
    auto r = CheckStrength(c.pw);
    if (c.msg.empty()) {
      EXPECT_TRUE(r) << c.pw.size();
    } else {
      ASSERT_FALSE(r);
      ASSERT_NE(AsWeakPassword(r.error()), nullptr);
      EXPECT_EQ(AsWeakPassword(r.error())->Msg, c.msg);
      EXPECT_EQ(r.error().What(), c.msg);
    }
  }
}

TEST_F(AuthTest, SetupCodeFileAndChecks) {
  auto code = a_->EnsureSetupCode(ctx_);
  ASSERT_TRUE(code) << code.error().What();
  // The alphabet is that of base32, 5 bits a character, so 32 characters carry 160 bits.
  EXPECT_TRUE(re2::RE2::FullMatch(*code, "[A-Z2-7]{32}")) << *code;
  const std::string path = cfg_.DataDir + "/setup-code";
  EXPECT_EQ(ReadFile(path), *code + "\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*a_->EnsureSetupCode(ctx_), *code);  // not rewritten
  for (const auto& e : std::filesystem::directory_iterator(cfg_.DataDir)) {
    EXPECT_EQ(e.path().filename(), "setup-code");  // no temporary file left
  }

  std::string lower = *code;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Groups of eight joined by a space, a hyphen, and a tab with a hyphen: a code copied by hand
  // must match whatever its case and separators.
  const std::string spaced = code->substr(0, 8) + " " + code->substr(8, 8) + "-" + code->substr(16, 8) + "\t-" +
                             code->substr(24);
  EXPECT_TRUE(*a_->CheckSetupCode(ctx_, *code));
  EXPECT_TRUE(*a_->CheckSetupCode(ctx_, lower));
  EXPECT_TRUE(*a_->CheckSetupCode(ctx_, spaced));
  EXPECT_FALSE(*a_->CheckSetupCode(ctx_, ""));
  EXPECT_FALSE(*a_->CheckSetupCode(ctx_, code->substr(1)));

  // The UI token passes as the code while nobody owns the install.
  a_->Cfg.UIToken = "ui-token-123";
  // Blanks around the token are dropped before it is compared.
  EXPECT_TRUE(*a_->CheckSetupCode(ctx_, "  ui-token-123 \n"));
  EXPECT_TRUE(*a_->LegacyOK(ctx_, "ui-token-123"));
  EXPECT_FALSE(*a_->LegacyOK(ctx_, ""));
  EXPECT_FALSE(*a_->LegacyOK(ctx_, "ui-token-12"));

  Own("password-one");
  // Once there is an owner, the code and the UI token both stop working, though neither has
  // changed.
  EXPECT_FALSE(*a_->CheckSetupCode(ctx_, *code));
  EXPECT_FALSE(*a_->CheckSetupCode(ctx_, "ui-token-123"));
  EXPECT_FALSE(*a_->LegacyOK(ctx_, "ui-token-123"));
  // The file is removed by hand so that the last check can show that EnsureSetupCode does not
  // write a new one for an owned install.
  std::filesystem::remove(path);
  EXPECT_EQ(*a_->EnsureSetupCode(ctx_), "");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(AuthTest, CreateOwnerClaims) {
  const std::string code = *a_->EnsureSetupCode(ctx_);
  auto w = a_->Watch(Session{});
  // The password is good here and the code is wrong; the next attempt turns this round, so each
  // error has one possible cause.
  auto wrong = a_->CreateOwner(ctx_, "WRONG", "long enough password", "1.2.3.4", "ua");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), kErrWrongSetupCode));
  auto weak = a_->CreateOwner(ctx_, code, "short", "1.2.3.4", "ua");
  ASSERT_FALSE(weak);
  EXPECT_NE(AsWeakPassword(weak.error()), nullptr);
  // Neither refusal may leave an owner behind or disturb the watcher.
  EXPECT_FALSE(*a_->HasOwner(ctx_));
  EXPECT_FALSE(w.Done.Done());

  auto made = a_->CreateOwner(ctx_, code, "long enough password", "1.2.3.4", "ua");
  ASSERT_TRUE(made) << made.error().What();
  EXPECT_EQ(made->Token.size(), 43u);
  // Whoever has just chosen the password counts as recently authenticated and need not enter it
  // again.
  EXPECT_GT(made->Session.ReauthUntil, clock_.Peek());
  EXPECT_TRUE(w.Done.Done());  // every watcher fired
  EXPECT_FALSE(std::filesystem::exists(cfg_.DataDir + "/setup-code"));
  EXPECT_TRUE(*a_->CheckPassword(ctx_, "long enough password"));
  EXPECT_FALSE(*a_->CheckPassword(ctx_, "long enough passworD"));
  // The code is the one already used, yet the answer names the existing owner and not a wrong
  // code.
  auto again = a_->CreateOwner(ctx_, code, "long enough password", "1.2.3.4", "ua");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrOwnerExists));
  EXPECT_EQ(again.error().What(), "an owner already exists");
}

TEST_F(AuthTest, OverlongCandidateIsNotHashed) {
  Own("password-one");
  // Read after Own, which hashes a password itself, so that only runs caused by the checks below
  // can show up.
  const size_t before = HashRuns();
  EXPECT_FALSE(*a_->CheckPassword(ctx_, std::string(1025, 'a')));
  EXPECT_EQ(HashRuns(), before);
  auto [ctx, cancel] = ctx_.WithCancel();
  cancel();
  // Not dereferenced, unlike the check above: the Result itself must hold an error. A cancelled
  // check may not pass for a wrong password.
  EXPECT_FALSE(a_->CheckPassword(ctx, "password-one"));  // the context's error
  EXPECT_EQ(HashRuns(), before);
}

TEST_F(AuthTest, SessionLifeIdleAndTouch) {
  auto s = a_->NewSession(ctx_, "1.2.3.4", std::string(300, 'u'), false);
  ASSERT_TRUE(s);
  auto rows = *st_->Sessions(ctx_);
  ASSERT_EQ(rows.size(), 1u);
  // The user agent of 300 characters is cut to 256 before it is stored.
  EXPECT_EQ(rows[0].UserAgent.size(), 256u);
  auto row = *st_->SessionByHash(ctx_, Digest(s->Token));
  ASSERT_TRUE(row);  // the table holds only the digest

  const double t0 = clock_.Peek();
  // 61 s after creation a lookup moves LastSeen. At 91 s, only 30 s after that move, it stays at
  // t0 + 61 both in the answer and in the table, so not every request costs a write.
  clock_.SetUnix(t0 + 61);
  auto got = *a_->Session(ctx_, s->Token);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->LastSeen, t0 + 61);
  clock_.SetUnix(t0 + 91);
  EXPECT_EQ((*a_->Session(ctx_, s->Token))->LastSeen, t0 + 61);
  EXPECT_EQ((*st_->SessionByHash(ctx_, Digest(s->Token)))->LastSeen, t0 + 61);

  // Life: kept in use, valid at 2592000 s, gone one second later.
  for (double t = 500000; t < 2592000; t += 500000) {
    // Steps of 500000 s stay below the idle limit of 604800 s, so the session can only end by its
    // total life of 30 days.
    clock_.SetUnix(t0 + t);
    ASSERT_TRUE(*a_->Session(ctx_, s->Token)) << t;
  }
  auto w = a_->Watch(*got);
  clock_.SetUnix(t0 + 2592000);
  EXPECT_TRUE(*a_->Session(ctx_, s->Token));
  clock_.SetUnix(t0 + 2592001);
  // The lookup that finds the session expired also deletes its row and fires its watcher.
  EXPECT_FALSE(*a_->Session(ctx_, s->Token));
  EXPECT_TRUE(w.Done.Done());
  EXPECT_TRUE(st_->Sessions(ctx_)->empty());

  // Idle: valid at 604800 s since last_seen, gone one second later.
  clock_.SetUnix(t0);
  auto idle = *a_->NewSession(ctx_, "", "", false);
  auto idle2 = *a_->NewSession(ctx_, "", "", false);
  clock_.SetUnix(t0 + 604800);
  // This lookup renews idle but not idle2, so one second later only idle2 is over the limit.
  EXPECT_TRUE(*a_->Session(ctx_, idle.Token));
  clock_.SetUnix(t0 + 604801);
  EXPECT_EQ(a_->Sessions(ctx_)->size(), 1u);  // listed without the idle one, which stays
  EXPECT_FALSE(*a_->Session(ctx_, idle2.Token));
  EXPECT_FALSE(*a_->Session(ctx_, ""));
  EXPECT_FALSE(*a_->Session(ctx_, "unknown"));
}

TEST_F(AuthTest, RecentReauthAndSetPassword) {
  Own("password-one");
  auto fresh = *a_->NewSession(ctx_, "", "", true);
  auto stale = *a_->NewSession(ctx_, "", "", false);
  auto owner = *a_->NewOwnerSession(ctx_, "", "desktop");
  EXPECT_TRUE(*a_->Recent(ctx_, fresh.Session));
  EXPECT_FALSE(*a_->Recent(ctx_, stale.Session));
  // A local session counts as recent even with ReauthUntil 0; a legacy one does not.
  EXPECT_TRUE(*a_->Recent(ctx_, Session{.ID = 0, .Legacy = false, .Local = true, .Created = 0, .LastSeen = 0, .ReauthUntil = 0}));
  EXPECT_FALSE(*a_->Recent(ctx_, Session{.ID = 0, .Legacy = true, .Local = false, .Created = 0, .LastSeen = 0, .ReauthUntil = 0}));
  // The window is 600 s, so at 601 s the session made with it has lost it, while the owner session
  // still counts as recent.
  clock_.AdvanceSeconds(601);
  EXPECT_FALSE(*a_->Recent(ctx_, fresh.Session));
  EXPECT_TRUE(*a_->Recent(ctx_, owner.Session));
  Session re = stale.Session;
  EXPECT_EQ(*a_->Reauth(ctx_, re), clock_.Peek() + 600);
  EXPECT_TRUE(*a_->Recent(ctx_, re));
  // Looked up again by token, which shows that the new time reached the store and not just the
  // copy in re.
  EXPECT_EQ((*a_->Session(ctx_, stale.Token))->ReauthUntil, clock_.Peek() + 600);

  auto w = a_->Watch(fresh.Session);
  auto weak = a_->SetPassword(ctx_, "short", &re, "", "");
  ASSERT_FALSE(weak);
  EXPECT_FALSE(w.Done.Done());
  auto kept = a_->SetPassword(ctx_, "password-two", &re, "", "");
  ASSERT_TRUE(kept) << kept.error().What();
  EXPECT_GT(kept->Session.ReauthUntil, clock_.Peek());
  EXPECT_TRUE(w.Done.Done());
  // A password change ends all three earlier sessions, even the one that asked for it; the caller
  // goes on with the token returned.
  for (const auto& t : {fresh.Token, stale.Token, owner.Token}) EXPECT_FALSE(*a_->Session(ctx_, t));
  EXPECT_TRUE(*a_->CheckPassword(ctx_, "password-two"));
  // The window of fresh.Session ran out above, so the replacement session starts without one.
  // Changing the password does not itself count as a new authentication.
  auto not_recent = *a_->SetPassword(ctx_, "password-three", &fresh.Session, "", "");
  EXPECT_EQ(not_recent.Session.ReauthUntil, 0);
  EXPECT_FALSE(*a_->Session(ctx_, kept->Token));
  EXPECT_TRUE(*a_->Session(ctx_, not_recent.Token));
}

TEST_F(AuthTest, WatchersFireOnRevokeAndCancelQuietly) {
  Session local;
  local.Local = true;
  Session legacy;
  legacy.Legacy = true;
  auto wl = a_->Watch(local), wg = a_->Watch(legacy);
  Session unknown;
  unknown.ID = 999;
  auto wu = a_->Watch(unknown), wu2 = a_->Watch(unknown);
  wu2.Cancel();
  // No such session exists, hence false, but watchers of that ID are fired all the same.
  EXPECT_FALSE(*a_->Revoke(ctx_, 999));
  EXPECT_TRUE(wu.Done.Done());
  EXPECT_FALSE(wu2.Done.Done());  // cancelled: never fired
  wu.Cancel();                    // after the kick: nothing to do
  EXPECT_FALSE(wl.Done.Done());
  // The local and the legacy session both keep the default ID, and revoking 0 reaches the watchers
  // of both.
  EXPECT_FALSE(*a_->Revoke(ctx_, 0));
  EXPECT_TRUE(wl.Done.Done());
  EXPECT_TRUE(wg.Done.Done());

  auto s1 = *a_->NewSession(ctx_, "", "", false);
  auto s2 = *a_->NewSession(ctx_, "", "", false);
  auto w1 = a_->Watch(s1.Session), w2 = a_->Watch(s2.Session);
  // The ID passed is the session to spare: s1 ends and s2 lives on.
  ASSERT_TRUE(a_->RevokeAll(ctx_, s2.Session.ID));
  EXPECT_TRUE(w1.Done.Done());
  EXPECT_FALSE(w2.Done.Done());
  EXPECT_TRUE(*a_->Session(ctx_, s2.Token));
  EXPECT_TRUE(*a_->Revoke(ctx_, s2.Session.ID));
  EXPECT_TRUE(w2.Done.Done());
  // Fired and cancelled watchers must both leave the table, or it would grow with each connection.
  EXPECT_EQ(a_->Watching(), 0u);
}

TEST_F(AuthTest, EnsureOwnerWithoutPassword) {
  ASSERT_TRUE(a_->EnsureSetupCode(ctx_));
  auto w = a_->Watch(Session{});
  // True means that this call made the owner; the repeat at the end finds one and returns false.
  EXPECT_TRUE(*a_->EnsureOwner(ctx_));
  EXPECT_TRUE(w.Done.Done());
  EXPECT_TRUE(*a_->HasOwner(ctx_));
  EXPECT_FALSE(std::filesystem::exists(cfg_.DataDir + "/setup-code"));
  EXPECT_FALSE(*a_->EnsureOwner(ctx_));
}

}  // namespace
}  // namespace orim::auth
