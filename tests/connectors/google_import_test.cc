/*
 * Imports Google client settings and a sign-in into the fixture's store and compares both the
 * report lines and what was stored. Several imports run against the same store within a test, so
 * later expectations rest on what the earlier calls left and the order of calls matters. The
 * outcomes covered are a first import, a repeat, a forced replacement, a change of client and a
 * refusal that must leave nothing behind.
 */
#include <gtest/gtest.h>

#include "connectors/google_fixture.h"

namespace orim::connectors {
namespace {

using registry::testing::Text;
using testing::GoogleTest;
using testing::kClientID;

class GoogleImportTest : public GoogleTest {
 protected:
  // The blanks around the client ID and project and the tab in the scope are deliberate, so the
  // expected values also prove the trimming. Token, email and scope are set together or not at
  // all, because a refresh token is refused without the other two.
  GoogleImport Record(bool with_token = true) {
    GoogleImport in;
    in.ClientID = std::string(" ") + kClientID + " ";
    in.ClientSecret = "s3cret";
    in.ProjectID = " my-proj ";
    if (with_token) {
      in.RefreshToken = "rt-imported";
      in.Email = "o@x.y";
      in.Scope = "openid\t" + testing::Scopes({"gmail"}) + "  ";
    }
    return in;
  }
  // With replace off, a sign-in already stored for the same client wins over the one in the
  // record.
  Result<GoogleImportResult> Import(const GoogleImport& in, bool replace = false) {
    return ImportGoogle(ctx_, reg_.get(), st_.get(), replace, in);
  }
};

TEST_F(GoogleImportTest, FirstImportThenUnchanged) {
  auto r = Import(Record());
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Lines, (std::vector<std::string>{"client_id: updated", "client_secret (stored encrypted): updated",
                                                "project_id: updated", "services and on/off: set (first import)",
                                                "sign-in: imported (stored encrypted)"}));
  EXPECT_TRUE(r->Changed);
  auto s = g_.Settings(ctx_);
  ASSERT_TRUE(s);
  // The record names neither services nor the switch; a first import then ends with 11 services
  // and the connector on.
  EXPECT_EQ(s->Services.size(), 11u);
  EXPECT_TRUE(s->Enabled);
  EXPECT_EQ(s->Project, "my-proj");
  EXPECT_EQ(s->ClientID, kClientID);
  // The record brings only a refresh token, so the access token is stored empty. The tab between
  // the scopes has become a single space and the trailing blanks are gone.
  EXPECT_EQ(Text(Tokens()), std::string(R"({"access_token":"","token_type":"Bearer","refresh_token":"rt-imported",)") +
                                R"("scope":"openid )" + testing::Scopes({"gmail"}) + R"(","email":"o@x.y"})");
  auto row = *st_->OAuthToken(ctx_, kGoogleName);
  EXPECT_EQ(row->ExpiresAt, 0);
  // ImportGoogle is not given g_, so the row carries the constant endpoint and not the fixture's
  // fake one.
  EXPECT_EQ(row->TokenEndpoint, kGoogleTokenURL);
  EXPECT_EQ(row->Issuer, kGoogleIssuer);
  EXPECT_EQ(row->ClientID, kClientID);
  // The secret is not in the settings table in the clear.
  EXPECT_EQ(Row("google.client_secret").find("s3cret"), std::string::npos);

  // The same padded record counts as unchanged, so the comparison has to be made on trimmed
  // values.
  r = Import(Record());
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Lines, (std::vector<std::string>{
                          "client_id: unchanged", "client_secret (stored encrypted): unchanged",
                          "project_id: unchanged",
                          "services and on/off: kept (edit them in Settings › Connectors › Google)",
                          "sign-in: kept (one is already stored for this client)"}));
  EXPECT_FALSE(r->Changed);
  // No token is offered this time, so the stored sign-in stays and the line gives no reason for
  // keeping it.
  r = Import(Record(false));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Lines.back(), "sign-in: kept");

  // With the replace flag the given token replaces the stored one.
  GoogleImport again = Record();
  again.RefreshToken = "rt-2";
  r = Import(again, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Lines.back(), "sign-in: imported (stored encrypted)");
  EXPECT_TRUE(r->Changed);
  EXPECT_EQ(Tokens().Val("refresh_token").Str(), "rt-2");
}

TEST_F(GoogleImportTest, ServicesAndSwitchOfAFirstImport) {
  GoogleImport in = Record(false);
  // A list that is set but empty is not the same as an unset one: it is stored as given and turns
  // no service on.
  in.Services = std::vector<std::string>{};
  in.Enabled = false;
  auto r = Import(in);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Lines.back(), "sign-in: none (sign in once from Settings › Connectors › Google)");
  auto s = g_.Settings(ctx_);
  EXPECT_TRUE(s->Services.empty());
  EXPECT_FALSE(s->Enabled);
}

TEST_F(GoogleImportTest, AnotherClientDropsTheSignin) {
  ASSERT_TRUE(Import(Record()));
  // Replace stays off here. The stored sign-in belongs to the first client and is dropped for that
  // reason, which leaves room for rt-other, so the report has two sign-in lines.
  GoogleImport other = Record();
  other.ClientID = "987-zz.apps.googleusercontent.com";
  other.RefreshToken = "rt-other";
  auto r = Import(other);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Lines, (std::vector<std::string>{
                          "client_id: updated", "client_secret (stored encrypted): unchanged",
                          "project_id: unchanged",
                          "services and on/off: kept (edit them in Settings › Connectors › Google)",
                          "sign-in: dropped (it was made with another OAuth client)",
                          "sign-in: imported (stored encrypted)"}));
  auto row = *st_->OAuthToken(ctx_, kGoogleName);
  EXPECT_EQ(row->ClientID, "987-zz.apps.googleusercontent.com");
  EXPECT_EQ(Tokens().Val("refresh_token").Str(), "rt-other");
}

TEST_F(GoogleImportTest, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    GoogleImport in;
    std::string want;
  };
  // Each record below breaks one rule and is otherwise valid, so a refusal can be traced to that
  // rule.
  GoogleImport no_secret = Record();
  no_secret.ClientSecret = "  ";
  GoogleImport bad_email = Record();
  bad_email.Email = "owner";
  GoogleImport no_scope = Record();
  no_scope.Scope = " \t";
  GoogleImport bad_client = Record();
  bad_client.ClientID = "not-a-client";
  GoogleImport bad_service = Record();
  bad_service.Services = std::vector<std::string>{"gmail", "fax"};
  const std::vector<Case> cases = {
      {"no secret", no_secret, "client_id and client_secret are required"},
      {"email without @", bad_email, "a refresh_token needs the account's email and the granted scope"},
      {"no scope", no_scope, "a refresh_token needs the account's email and the granted scope"},
      {"bad client id", bad_client, "invalid: google.client_id: "},
      {"unknown service", bad_service, "invalid: google.services: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Import(c.in);
    // Has to be an ASSERT: the next line reads the error, which a successful result does not have.
    ASSERT_FALSE(r);
    // Searching backwards from position 0 can match only at the start, so want is a prefix and the
    // rest of the settings message stays free.
    EXPECT_EQ(r.error().What().rfind(c.want, 0), 0u) << r.error().What();
    // The cases share one store, so a value written by one refused record would also fail the
    // cases after it.
    EXPECT_EQ(Row("google.client_id"), "-");
    EXPECT_FALSE(HasSecret("google.client_secret"));
    EXPECT_FALSE(*st_->OAuthToken(ctx_, kGoogleName));
  }
}

}  // namespace
}  // namespace orim::connectors
