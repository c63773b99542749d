// Records of the key-value tables: secrets, OAuth sign-in data, owner
// sessions and the saved states of bridges and connectors. The JSON keys of
// each record are those of its table's columns, in field order; times are
// written as every record writes them (Seconds: 100, not 100.0).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.h"

namespace orim::store {

// A row of `secrets`: the encrypted token text of one secret.
struct Secret {
  std::string Key;
  std::string Value;
  double Updated = 0;
  json::Obj ToJSON() const;
};

// A client registration obtained from an authorization server.
struct OAuthClient {
  std::string Issuer;
  std::string RedirectURI;
  std::string ClientID;
  std::string AuthMethod;
  std::optional<std::string> Secret;       // encrypted client secret
  std::optional<double> SecretExpires;
  double Created = 0;
  json::Obj ToJSON() const;
};

// A sign-in that waits for its callback.
struct OAuthPending {
  std::string StateHash;
  std::string Name;
  std::optional<int64_t> SessionID;
  std::string Issuer;
  std::string RedirectURI;
  std::string Flow;                        // encrypted private data
  std::string Status;                      // pending, used, failed, expired
  double Created = 0;
  double Expires = 0;
  json::Obj ToJSON() const;
};

// The tokens of one connector signed in with OAuth.
struct OAuthToken {
  std::string Name;
  std::string Tokens;                      // encrypted token set
  std::string URL;
  std::string Resource;
  std::string Issuer;
  std::string RedirectURI;
  std::string ClientID;
  std::string TokenEndpoint;
  double ExpiresAt = 0;
  double Created = 0;
  double Updated = 0;
  json::Obj ToJSON() const;
};

// The input of SetOAuthToken.
struct NewOAuthToken {
  std::string Name;
  std::string Tokens;
  std::string URL;
  std::string Resource;
  std::string Issuer;
  std::string RedirectURI;
  std::string ClientID;
  std::string TokenEndpoint;
  double ExpiresAt = 0;
};

// A session found by its token hash.
struct Session {
  int64_t ID = 0;
  double Created = 0;
  double LastSeen = 0;
  double ReauthUntil = 0;                  // 0: no re-authentication window
  json::Obj ToJSON() const;
};

// One entry of the session list.
struct SessionInfo {
  int64_t ID = 0;
  double Created = 0;
  double LastSeen = 0;
  std::string IP;
  std::string UserAgent;
  json::Obj ToJSON() const;
};

// The saved state of a chat bridge.
struct BridgeState {
  std::string Name;
  std::string State;                       // raw JSON text as stored
  std::optional<std::string> Fingerprint;
  double Updated = 0;
  json::Obj ToJSON() const;
};

// The saved status record of a connector.
struct ConnectorState {
  std::string Name;
  std::string State;                       // raw JSON text as stored
  double Updated = 0;
  json::Obj ToJSON() const;
};

}  // namespace orim::store
