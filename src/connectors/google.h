// The Google Workspace connector: the owner's own OAuth client signs in
// once with PKCE, one encrypted refresh token is kept as the token row
// "@google", and every engine run gets up to three Google MCP servers with
// credential files in a private folder of its run folder. The settings
// import moves an existing setup in.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "connectors/oauth.h"
#include "json/json.h"
#include "registry/registry.h"
#include "store/store.h"

namespace orim::connectors {

// The reserved connector name of the Google sign-in.
inline constexpr std::string_view kGoogleName = "@google";

// Google's endpoints. The token, revoke and userinfo addresses are the
// defaults of the `Google` record (tests point them at a fake).
inline constexpr std::string_view kGoogleTokenURL = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kGoogleRevokeURL = "https://oauth2.googleapis.com/revoke";
inline constexpr std::string_view kGoogleUserinfoURL = "https://openidconnect.googleapis.com/v1/userinfo";
inline constexpr std::string_view kGoogleAuthorizeURL = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kGoogleIssuer = "https://accounts.google.com";
inline constexpr std::string_view kGoogleIssuerHost = "accounts.google.com";
inline constexpr std::string_view kGoogleScopeBase = "https://www.googleapis.com/auth/";
inline constexpr std::string_view kGooglePermissions = "myaccount.google.com/permissions";

struct GoogleService {
  std::string_view ID, Label, Server;
  std::vector<std::string_view> Scopes;  // suffixes after the scope base
};
// The eleven services in card order.
const std::vector<GoogleService>& GoogleServiceTable();

struct GoogleServer {
  std::string_view Group, Name, Launcher, Package;
};
// The three servers in order.
const std::vector<GoogleServer>& GoogleServerTable();

// The base scopes followed by the full scopes of the known services, each
// once.
std::vector<std::string> ScopesFor(const std::vector<std::string>& services);

// The email of a Google ID token, or "" when it is not one we accept.
std::string IDTokenEmail(const json::Value& id_token);

// The words of a scope text (split on white space).
std::vector<std::string> ScopeWords(std::string_view scope);
// A member's text; "" when it is not text.
std::string TextOf(const json::Obj& o, std::string_view key);

// The email as a file name: "/" and "\" removed, "@" as "_at_", "." as
// "_dot_".
std::string WorkspaceSlug(std::string_view email);

struct GoogleSettings {
  bool Enabled = false;
  std::string ClientID;
  std::string ClientSecret;
  std::string Project;
  std::vector<std::string> Services;
};

// The settings from one read of the five google keys: the switch by its
// truth, texts ("" when not text), the known service ids in stored order.
GoogleSettings GoogleSettingsOf(const json::Obj& values);

// The token row "@google" with its decrypted tokens object (none when it
// cannot be read).
struct GoogleRow {
  store::OAuthToken Row;
  std::optional<json::Obj> Tokens;
};

class Google {
 public:
  connectors::OAuth* OAuth = nullptr;
  std::string TokenURL{kGoogleTokenURL};
  std::string RevokeURL{kGoogleRevokeURL};
  std::string UserinfoURL{kGoogleUserinfoURL};
  // The program search path for the launchers; the process's PATH when
  // unset.
  std::function<std::string()> Path;

  std::string path() const;
  std::string which(const std::string& name) const;

  Result<GoogleSettings> Settings(const base::Context& ctx) const;
  Result<std::optional<GoogleRow>> tokenRow(const base::Context& ctx) const;
  // The card shown to the owner.
  Result<json::Obj> Status(const base::Context& ctx) const;
  Result<connectors::Started> Start(const base::Context& ctx, const std::string& redirect_uri,
                                    std::optional<int64_t> session_id) const;
  // A form posted to Google's token endpoint; the members gain id_token.
  Result<TokenAnswer> tokenRequest(const base::Context& ctx, const Pairs& form,
                                   std::chrono::duration<double> limit) const;
  // Ends a claimed sign-in: exchanges the code and stores the token row.
  Result<std::string> completeRow(const base::Context& ctx, const store::OAuthPending& row,
                                  const std::optional<std::string>& state, const std::optional<std::string>& code,
                                  const std::optional<std::string>& iss, const std::optional<std::string>& error,
                                  const std::optional<std::string>& description) const;
  // The access token, refreshed when it is due; "" without a usable
  // sign-in.
  Result<std::string> AccessToken(const base::Context& ctx) const;
  Result<json::Obj> Test(const base::Context& ctx) const;
  Result<void> SignOut(const base::Context& ctx) const;

  // The Google servers of one run, their credential files written under
  // the run folder (an earlier run's files are removed first).
  Result<json::Obj> MCPServers(const base::Context& ctx, const std::string& run_dir,
                               const std::map<std::string, std::string>& base_env) const;

 private:
  void logf(std::string_view line) const;
  Error fail(const base::Context& ctx, const store::OAuthPending& row, const std::string& msg, int status) const;
};

// Writes a credentials file: indent 2, ASCII escapes, mode 0600 (also on an
// existing file).
Result<void> writeCreds(const std::string& path, const json::Obj& members);
// Creates the folders (parents too) with mode 0700 and sets them to 0700.
Result<void> mkdirPrivate(const std::vector<std::string>& dirs);

// Removes the ".google" folder of every task folder under the tasks root
// whose task has no live run, leaving those written in the last 60 s (a
// run being prepared). Gives the number of folders removed.
inline constexpr std::string_view kGoogleDir = ".google";
Result<int> CleanGoogleFolders(const std::string& tasks_root, const std::function<bool(int64_t task)>& live);

// ---- settings import

struct GoogleImport {
  std::string ClientID;
  std::string ClientSecret;
  std::string ProjectID;
  std::optional<std::vector<std::string>> Services;
  std::optional<bool> Enabled;
  std::string RefreshToken;
  std::string Email;
  std::string Scope;
};

struct GoogleImportResult {
  std::vector<std::string> Lines;
  bool Changed = false;
};

Result<GoogleImportResult> ImportGoogle(const base::Context& ctx, registry::Registry* reg, store::Store* st,
                                        bool replace, GoogleImport in);

}  // namespace orim::connectors
