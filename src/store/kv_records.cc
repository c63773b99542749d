#include "store/kv_records.h"

namespace orim::store {

json::Obj Secret::ToJSON() const {
  return json::Obj{{"key", Key}, {"value", Value}, {"updated", Updated}};
}

json::Obj OAuthClient::ToJSON() const {
  return json::Obj{{"issuer", Issuer},
                   {"redirect_uri", RedirectURI},
                   {"client_id", ClientID},
                   {"auth_method", AuthMethod},
                   {"secret", Secret},
                   {"secret_expires", SecretExpires},
                   {"created", Created}};
}

json::Obj OAuthPending::ToJSON() const {
  return json::Obj{{"state_hash", StateHash},
                   {"name", Name},
                   {"session_id", SessionID},
                   {"issuer", Issuer},
                   {"redirect_uri", RedirectURI},
                   {"flow", Flow},
                   {"status", Status},
                   {"created", Created},
                   {"expires", Expires}};
}

json::Obj OAuthToken::ToJSON() const {
  return json::Obj{{"name", Name},
                   {"tokens", Tokens},
                   {"url", URL},
                   {"resource", Resource},
                   {"issuer", Issuer},
                   {"redirect_uri", RedirectURI},
                   {"client_id", ClientID},
                   {"token_endpoint", TokenEndpoint},
                   {"expires_at", ExpiresAt},
                   {"created", Created},
                   {"updated", Updated}};
}

json::Obj Session::ToJSON() const {
  return json::Obj{
      {"id", ID}, {"created", Created}, {"last_seen", LastSeen}, {"reauth_until", ReauthUntil}};
}

json::Obj SessionInfo::ToJSON() const {
  return json::Obj{{"id", ID},
                   {"created", Created},
                   {"last_seen", LastSeen},
                   {"ip", IP},
                   {"user_agent", UserAgent}};
}

json::Obj BridgeState::ToJSON() const {
  return json::Obj{{"name", Name},
                   {"state", json::RawJSON{State}},
                   {"fingerprint", Fingerprint},
                   {"updated", Updated}};
}

json::Obj ConnectorState::ToJSON() const {
  return json::Obj{{"name", Name}, {"state", json::RawJSON{State}}, {"updated", Updated}};
}

}  // namespace orim::store
