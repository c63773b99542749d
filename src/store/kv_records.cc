/*
 * Builds the JSON form of each stored record. Plain fields go in as they are, times pass through
 * Seconds or, where the time may be absent, OptSeconds, and state text that already is JSON is
 * wrapped in json::RawJSON. The methods read only their own record, so they share no state and
 * need no order of calls. Encrypted fields leave as the stored ciphertext, since no decryption
 * happens here.
 */
#include "store/kv_records.h"

#include "store/helpers.h"

namespace orim::store {

json::Obj Secret::ToJSON() const {
  return json::Obj{{"key", Key}, {"value", Value}, {"updated", Seconds(Updated)}};
}

json::Obj OAuthClient::ToJSON() const {
  return json::Obj{{"issuer", Issuer},
                   {"redirect_uri", RedirectURI},
                   {"client_id", ClientID},
                   {"auth_method", AuthMethod},
                   {"secret", Secret},
                   {"secret_expires", OptSeconds(SecretExpires)},
                   {"created", Seconds(Created)}};
}

// A sign-in without a session still gets its session_id key, so a reader must test the value, not
// whether the key is there.
json::Obj OAuthPending::ToJSON() const {
  return json::Obj{{"state_hash", StateHash},
                   {"name", Name},
                   {"session_id", SessionID},
                   {"issuer", Issuer},
                   {"redirect_uri", RedirectURI},
                   {"flow", Flow},
                   {"status", Status},
                   {"created", Seconds(Created)},
                   {"expires", Seconds(Expires)}};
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
                   {"expires_at", Seconds(ExpiresAt)},
                   {"created", Seconds(Created)},
                   {"updated", Seconds(Updated)}};
}

// reauth_until is written even when it is 0, which stands for no window, not for a time.
json::Obj Session::ToJSON() const {
  return json::Obj{{"id", ID},
                   {"created", Seconds(Created)},
                   {"last_seen", Seconds(LastSeen)},
                   {"reauth_until", Seconds(ReauthUntil)}};
}

json::Obj SessionInfo::ToJSON() const {
  return json::Obj{{"id", ID},
                   {"created", Seconds(Created)},
                   {"last_seen", Seconds(LastSeen)},
                   {"ip", IP},
                   {"user_agent", UserAgent}};
}

// State is JSON text already. RawJSON keeps it from being quoted a second time: a stored {"a":1}
// stays an object and does not become a string.
json::Obj BridgeState::ToJSON() const {
  return json::Obj{{"name", Name},
                   {"state", json::RawJSON{State}},
                   {"fingerprint", Fingerprint},
                   {"updated", Seconds(Updated)}};
}

json::Obj ConnectorState::ToJSON() const {
  return json::Obj{
      {"name", Name}, {"state", json::RawJSON{State}}, {"updated", Seconds(Updated)}};
}

}  // namespace orim::store
