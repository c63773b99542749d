/*
 * Checks how the OAuth client treats stored sign-ins: pending rows that run out or are forgotten,
 * and the conditions under which a stored access token is handed out. The fixture connects the
 * client to the registry fixture's store and secrets, a manual clock and a recorder for the hooks.
 * Tests write rows straight into the store and then look at the returned value, the remaining rows
 * and the recorded hook lines.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "connectors/hooks_recorder.h"
#include "connectors/oauth.h"
#include "fakes/clocks.h"
#include "registry/registry_fixture.h"

namespace orim::connectors {
namespace {

using testing::Recorder;

class OAuthTest : public registry::testing::RegistryTest {
 protected:
  void SetUp() override {
    // The base class goes first because it creates the store and registry whose plain pointers are
    // handed over next.
    RegistryTest::SetUp();
    oauth_.Store = st_.get();
    oauth_.Reg = reg_.get();
    oauth_.Hooks = &hooks_;
  }
  // Stores a sign-in for one server. Without given tokens it encrypts a valid set; a given text is
  // stored as it is, which lets a test plant unreadable ones.
  void Token(const std::string& name, const std::string& url, double expires, const std::string& tokens = "") {
    store::NewOAuthToken t;
    t.Name = name;
    t.URL = url;
    t.ExpiresAt = expires;
    t.Tokens = tokens.empty() ? *reg_->Secrets->Encrypt(ctx_, json::Obj{{"access_token", "at-1"}}) : tokens;
    ASSERT_TRUE(st_->SetOAuthToken(ctx_, t));
  }
  std::string Access(const std::string& name, bool when_disabled = false) {
    auto r = oauth_.AccessToken(ctx_, name, false, when_disabled);
    // The prefix keeps a failed call apart from a successful one without a token, which gives an
    // empty string.
    return r ? *r : "error " + r.error().What();
  }

  Recorder hooks_;
  // Declared before oauth_, which keeps its address, so the clock is built first and destroyed
  // last.
  fakes::ManualClocks clock_{1'000'000};
  OAuth oauth_{&clock_};
};

TEST_F(OAuthTest, PendingSweepAndForget) {
  ASSERT_TRUE(st_->AddOAuthPending(ctx_, "h1", "r", std::nullopt, "iss", "redir", "f", clock_.UnixSeconds() - 5000, clock_.UnixSeconds() - 4000));
  ASSERT_TRUE(st_->AddOAuthPending(ctx_, "h2", "r", std::nullopt, "iss", "redir", "f", clock_.UnixSeconds() - 100, clock_.UnixSeconds() - 10));
  ASSERT_TRUE(st_->AddOAuthPending(ctx_, "h3", "r", std::nullopt, "iss", "redir", "f", clock_.UnixSeconds(), clock_.UnixSeconds() + 90.5));
  auto s = oauth_.Status(ctx_, "r");
  ASSERT_TRUE(s);
  // h3 ends in 90.5 seconds; the remaining time is cut to 90 while expires_at keeps the half.
  EXPECT_EQ(registry::testing::Text(s->ToJSON()),
            R"({"signed_in":false,"expires_at":null,"pending":{"expires_at":1000090.5,"expires_in":90}})");
  ASSERT_TRUE(oauth_.Sweep(ctx_));
  // Both overdue rows are reported, although h1 is deleted and h2 is only marked.
  EXPECT_EQ(hooks_.calls, (std::vector<std::string>{"event r expired", "event r expired"}));
  EXPECT_FALSE(*st_->OAuthPending(ctx_, "h1"));  // expired more than an hour ago
  EXPECT_EQ((*st_->OAuthPending(ctx_, "h2"))->Status, "expired");
  EXPECT_EQ((*st_->OAuthPending(ctx_, "h3"))->Status, "pending");
  Token("r", "https://a/mcp", clock_.UnixSeconds() + 1000);
  auto n = oauth_.Forget(ctx_, {"r", "other"}, true);
  ASSERT_TRUE(n);
  // The count is 1 although the pending h3 goes as well, and the unknown name is no error.
  EXPECT_EQ(*n, 1);
  EXPECT_FALSE(*st_->OAuthPending(ctx_, "h3"));
  EXPECT_FALSE(oauth_.Status(ctx_, "r")->SignedIn);
}

TEST_F(OAuthTest, StoredAccessToken) {
  Apply(R"({"mcp.servers":{"r":{"type":"http","url":"https://a/mcp","auth":"oauth"},)"
        R"("off":{"type":"http","url":"https://a/mcp","auth":"oauth","enabled":false},)"
        R"("plain":{"type":"http","url":"https://a/mcp"}}})");
  EXPECT_EQ(Access("r"), "");  // never signed in
  Token("r", "https://a/mcp", clock_.UnixSeconds() + 1000);
  Token("off", "https://a/mcp", clock_.UnixSeconds() + 1000);
  Token("plain", "https://a/mcp", clock_.UnixSeconds() + 1000);
  EXPECT_EQ(Access("r"), "at-1");
  EXPECT_EQ(Access("off"), "");
  EXPECT_EQ(Access("off", true), "at-1");
  // A stored token is not enough: the server's entry must also ask for oauth.
  EXPECT_EQ(Access("plain"), "");
  EXPECT_TRUE(hooks_.calls.empty());
  // Due within two minutes without a refresh token: handed out while it
  // lasts, and the sign-in is kept.
  Token("r", "https://a/mcp", clock_.UnixSeconds() + 60);
  EXPECT_EQ(Access("r"), "at-1");
  EXPECT_TRUE(*st_->OAuthToken(ctx_, "r"));
  // Another address, or tokens that cannot be read: dropped and reported.
  Token("r", "https://b/mcp", clock_.UnixSeconds() + 1000);
  EXPECT_EQ(Access("r"), "");
  EXPECT_FALSE(*st_->OAuthToken(ctx_, "r"));
  Token("r", "https://a/mcp", clock_.UnixSeconds() + 1000, "not-a-token");
  EXPECT_EQ(Access("r"), "");
  EXPECT_FALSE(*st_->OAuthToken(ctx_, "r"));
  EXPECT_EQ(hooks_.calls, (std::vector<std::string>{"needs r The server address changed: sign in again",
                                                    "needs r The stored sign-in can't be read: sign in again"}));
}

}  // namespace
}  // namespace orim::connectors
