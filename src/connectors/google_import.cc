// The import of an existing Google setup: the OAuth client, the project,
// on first import the services and the switch, and optionally a refresh
// token obtained elsewhere. No outside service is asked.
#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "connectors/google.h"

namespace orim::connectors {

// Brings an existing Google setup into the settings and, if a refresh token is given, into the
// "@google" token row. It trims and checks the input, compares it with the current settings,
// validates and saves the differences, and then decides whether the stored sign-in is dropped,
// kept or replaced. The settings go first because the row must belong to the client id they hold.
// Lines reports each decision, and Changed tells whether something was altered.
Result<GoogleImportResult> ImportGoogle(const base::Context& ctx, registry::Registry* reg, store::Store* st,
                                        bool replace, GoogleImport in) {
  in.ClientID = std::string(base::TrimSpace(in.ClientID));
  in.ClientSecret = std::string(base::TrimSpace(in.ClientSecret));
  in.RefreshToken = std::string(base::TrimSpace(in.RefreshToken));
  in.Email = std::string(base::TrimSpace(in.Email));
  if (in.ClientID.empty() || in.ClientSecret.empty()) {
    return std::unexpected(Error("client_id and client_secret are required"));
  }
  // A normal sign-in learns the email and scope from Google's answer. Here nobody is asked, so
  // both must come with the token.
  if (!in.RefreshToken.empty() &&
      (in.Email.find('@') == std::string::npos || base::TrimSpace(in.Scope).empty())) {
    return std::unexpected(Error("a refresh_token needs the account's email and the granted scope"));
  }
  OAuth oauth;
  oauth.Store = st;
  oauth.Reg = reg;
  oauth.SigninDeadline = std::chrono::seconds(30);
  oauth.RefreshDeadline = std::chrono::seconds(15);
  Google g;
  g.OAuth = &oauth;
  GoogleSettings cur = TRY(g.Settings(ctx));

  GoogleImportResult res;
  json::Obj changes;
  auto compare = [&](const std::string& label, const std::string& key, const std::string& now,
                     const std::string& want) {
    // Equal values get a line but no entry in changes, so a repeated import writes nothing for
    // them. The line carries the label alone, never the value, which keeps the secret out of the
    // report.
    if (now != want) {
      changes.Add(key, want);
      res.Lines.push_back(label + ": updated");
      res.Changed = true;
    } else {
      res.Lines.push_back(label + ": unchanged");
    }
  };
  compare("client_id", "google.client_id", cur.ClientID, in.ClientID);
  compare("client_secret (stored encrypted)", "google.client_secret", cur.ClientSecret, in.ClientSecret);
  compare("project_id", "google.project_id", cur.Project, std::string(base::TrimSpace(in.ProjectID)));
  // A client id stored before this import marks a later import, whose services and switch stay as
  // the owner left them. On the first one, missing services mean the whole table and a missing
  // switch means on.
  if (!cur.ClientID.empty()) {
    res.Lines.emplace_back("services and on/off: kept (edit them in Settings › Connectors › Google)");
  } else {
    json::List services;
    if (in.Services) {
      for (const auto& s : *in.Services) services.emplace_back(s);
    } else {
      for (const auto& s : GoogleServiceTable()) services.emplace_back(s.ID);
    }
    changes.Add("google.services", services);
    changes.Add("google.enabled", in.Enabled.value_or(true));
    res.Lines.emplace_back("services and on/off: set (first import)");
    res.Changed = true;
  }
  if (!changes.empty()) {
    // All changes are validated together before the update, so one bad value returns an error with
    // no setting written.
    auto invalid = TRY(reg->Validate(ctx, changes));
    if (!invalid.empty()) {
      std::vector<std::string> parts;
      for (const auto& [k, msg] : invalid) parts.push_back(k + ": " + msg);
      return std::unexpected(Error("invalid: " + base::Join(parts, "; ")));
    }
    TRY(reg->Update(ctx, changes));
  }

  auto row = TRY(st->OAuthToken(ctx, kGoogleName));
  if (row && row->ClientID != in.ClientID) {
    TRY(oauth.Forget(ctx, {std::string(kGoogleName)}, true));
    res.Lines.emplace_back("sign-in: dropped (it was made with another OAuth client)");
    res.Changed = true;
    // Clearing the local copy makes the next step treat the row as absent, so a given refresh
    // token is stored even without replace.
    row.reset();
  }
  if (!in.RefreshToken.empty() && (!row || replace)) {
    json::Obj tokens{{"access_token", ""},
                     {"token_type", "Bearer"},
                     {"refresh_token", in.RefreshToken},
                     {"scope", base::Join(ScopeWords(in.Scope), " ")},
                     {"email", in.Email}};
    if (!reg->Secrets) return std::unexpected(Error("google import: no secret key"));
    std::string sealed = TRY(reg->Secrets->Encrypt(ctx, json::Value(tokens)));
    store::NewOAuthToken t;
    t.Name = std::string(kGoogleName);
    t.Tokens = sealed;
    t.URL = g.TokenURL;
    t.TokenEndpoint = g.TokenURL;
    t.Issuer = std::string(kGoogleIssuer);
    t.ClientID = in.ClientID;
    t.ExpiresAt = 0;
    TRY(st->SetOAuthToken(ctx, t));
    res.Lines.emplace_back("sign-in: imported (stored encrypted)");
    res.Changed = true;
  } else if (!in.RefreshToken.empty()) {
    res.Lines.emplace_back("sign-in: kept (one is already stored for this client)");
  } else if (row) {
    res.Lines.emplace_back("sign-in: kept");
  } else {
    res.Lines.emplace_back("sign-in: none (sign in once from Settings › Connectors › Google)");
  }
  return res;
}

}  // namespace orim::connectors
