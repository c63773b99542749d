// The sign-in pieces of the OAuth client: token requests, pending
// sign-ins, PKCE values and the URL and form encodings they use.
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/strings.h"
#include "connectors/oauth.h"

namespace orim::connectors {

namespace {

// expires_in of a token answer: a positive number or a text of digits, at
// most a year; 3600 otherwise.
double expiresIn(const json::Value& v) {
  constexpr double kYear = 31'536'000;
  std::optional<double> n;
  // The IsBool test keeps a JSON true from being read as a lifetime of one second.
  if (v.IsNumber() && !v.IsBool()) {
    n = v.Double();
  } else if (v.IsString()) {
    const std::string_view s = v.Str();
    // A sign, a decimal point or a blank fails the digit test and leaves n unset, so "7200" gives
    // 7200 but "-5" and "1.5" give the default.
    if (!s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      n = std::strtod(std::string(s).c_str(), nullptr);
    }
  }
  // A very long text of digits can turn into infinity in strtod and gets 3600, while a finite
  // 99999999 is cut to 31536000 below.
  if (!n || !std::isfinite(*n) || *n <= 0) return 3600;
  return std::min(*n, kYear);
}

}  // namespace

// Gives 64 lower-case hex characters. addPending files a sign-in under this hash of its state and
// Complete hashes the returned state to find the row, so a change of form would orphan the pending
// sign-ins.
std::string SHA256Hex(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// Encodes n random bytes and strips the padding: 32 bytes make 44 characters ending in one "=", so
// 43 remain. A failing generator is an error, since the zero-filled buffer would otherwise become
// a predictable value.
Result<std::string> TokenURLSafe(size_t n) {
  std::string raw(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) {
    return std::unexpected(Error("oauth: no random bytes"));
  }
  std::string s = base::Base64URLEncode(raw);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// The challenge is the hash of the verifier's 43-character text, not of the 32 raw bytes behind
// it, because the server hashes the text it receives.
Result<PKCEPair> PKCE() {
  PKCEPair p;
  p.Verifier = TRY(TokenURLSafe(32));
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(p.Verifier.data()), p.Verifier.size(), d);
  p.Challenge = base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
  while (!p.Challenge.empty() && p.Challenge.back() == '=') p.Challenge.pop_back();
  return p;
}

Result<TokenAnswer> OAuth::tokenRequest(const base::Context& ctx, const std::string& url, const ClientCreds& client,
                                        const Pairs& form, std::chrono::duration<double> limit,
                                        const std::string& label) const {
  return bounded<TokenAnswer>(ctx, limit, label, [&](const base::Context& sub) -> Result<TokenAnswer> {
    Pairs body = form;
    std::map<std::string, std::string> headers{{"Content-Type", "application/x-www-form-urlencoded"}};
    // Without a secret this method falls through to the body form, which still names the client.
    // Both parts are quoted before the colon joins them, so a colon inside the ID can't pass for
    // the separator.
    if (client.AuthMethod == "client_secret_basic" && !client.Secret.empty()) {
      headers["Authorization"] =
          "Basic " + base::Base64Encode(PyQuote(client.ID, "") + ":" + PyQuote(client.Secret, ""));
    } else {
      body.emplace_back("client_id", client.ID);
      if (client.AuthMethod == "client_secret_post" && !client.Secret.empty()) {
        body.emplace_back("client_secret", client.Secret);
      }
    }
    // Runs on sub, like the request itself, so the limit covers getting the clients as well as the
    // exchange.
    ClientPair c = TRY(clients(sub));
    HTTPAnswer a = TRY(request(sub, c, true, "POST", url, label, FormEncode(body), headers, false));
    return parseTokens(a.Status, a.Body);
  });
}

Result<TokenAnswer> OAuth::parseTokens(int status, std::string_view data) const {
  auto parsed = PyLoads(data);
  if (!parsed || !parsed->IsObj()) {
    return OAuthError(fmt::format("the token endpoint answered HTTP {} without JSON", status));
  }
  const json::Obj& raw = *parsed->IfObj();
  // An "error" member counts as a refusal even under HTTP 200.
  if (status != 200 || raw.Has("error")) {
    const json::Value& err = raw.Val("error");
    // The code falls back to the status, as in "HTTP 503", which matches none of the codes that
    // make AccessToken drop a sign-in.
    std::string code = err.IsString() ? std::string(err.Str()) : fmt::format("HTTP {}", status);
    const json::Value& desc = raw.Val("error_description");
    return TokenError(code, desc.IsString() ? desc.Str() : std::string_view());
  }
  const json::Value& at = raw.Val("access_token");
  if (!at.IsString() || at.Str().empty()) return OAuthError("the token endpoint returned no access token");
  const json::Value& tt = raw.Val("token_type");
  // A missing token_type is accepted; one that is present must be "bearer" in any letter case, so
  // a null is refused.
  if (raw.Has("token_type") && !(tt.IsString() && base::ToLowerASCII(tt.Str()) == "bearer")) {
    return OAuthError("the token endpoint returned a non-Bearer token");
  }
  const json::Value& rt = raw.Val("refresh_token");
  const json::Value& sc = raw.Val("scope");
  TokenAnswer out;
  // Complete and AccessToken seal and store this object. A missing or empty refresh token becomes
  // null, which tells AccessToken to carry the old one over.
  out.Members = json::Obj{{"access_token", at},
                          {"refresh_token", rt.IsString() && !rt.Str().empty() ? rt : json::Value()},
                          {"token_type", "Bearer"},
                          {"scope", sc.IsString() ? sc : json::Value()}};
  out.Raw = raw;
  // Turns the lifetime into a point in time: an answer at 1000 with expires_in 3600 expires at
  // 4600.
  out.Expiry = now() + expiresIn(raw.Val("expires_in"));
  return out;
}

Result<double> OAuth::addPending(const base::Context& ctx, const std::string& name, const std::string& state,
                                 const std::string& issuer, const std::string& redirect_uri, const json::Obj& flow,
                                 std::optional<int64_t> session_id) const {
  if (!Reg || !Reg->Secrets) return std::unexpected(Error("oauth: no secret key to keep the sign-in with"));
  // Sealing comes before the transaction, so a failure here leaves an earlier sign-in of this
  // connector untouched.
  std::string sealed = TRY(Reg->Secrets->Encrypt(ctx, json::Value(flow)));
  const double created = now();
  const std::string hash = SHA256Hex(state);
  // Removal and insertion share one transaction, so the old sign-in isn't lost if the new one
  // can't be stored.
  TRY(Store->Do(ctx, [&](const base::Context& tx) -> Result<void> {
    TRY(Store->DelOAuthPending(tx, {name}, true));
    // Start reports the same 600 seconds to its caller, so the two must change together.
    return Store->AddOAuthPending(tx, hash, name, session_id, issuer, redirect_uri, sealed, created, created + 600);
  }));
  return created;
}

}  // namespace orim::connectors
