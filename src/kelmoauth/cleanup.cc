// Start-up removal of the keys an older, key-based set-up pasted into the
// settings, and of its account record, so that neither lingers nor passes
// for a sign-in.
#include "kelmoauth/manager.h"
#include "store/store.h"

namespace orim::kelmoauth {

namespace {

const std::vector<std::string> kLegacyKeys = {"claude.api_key", "claude.auth_mode", "claude.oauth_token",
                                              "kelmo.llm_key",  "kelmo.mcp_key",    "kelmo.device_id",
                                              "media.api_key"};

}  // namespace

// Returns true only if something was removed, so that a later start with nothing left changes
// nothing.
Result<bool> Manager::Cleanup(const base::Context& ctx) {
  if (!Reg || !Reg->Store) return Errorf("kelmoauth: no settings registry");
  store::Store* st = Reg->Store;
  auto rows = TRY(st->Settings(ctx));
  bool found = false;
  for (const auto& k : kLegacyKeys) {
    // A key may sit among the settings or among the secrets, so both are searched.
    if (rows.count(k)) found = true;
    auto sec = TRY(st->Secret(ctx, k));
    if (sec) found = true;
  }
  json::Obj vals = TRY(Reg->Values(ctx, {std::string(kAccountKey), std::string(kRefreshTokenKey)}));
  const json::Obj* acc = vals.Val(kAccountKey).IfObj();
  const json::Value& rt = vals.Val(kRefreshTokenKey);
  // Having key_fp is not enough: a record with a non-empty refresh token beside it belongs to a
  // real sign-in and stays.
  const bool old_account = acc != nullptr && acc->Has("key_fp") && (!rt.IsString() || rt.Str().empty());
  if (!found && !old_account) return false;
  // Cleared before the keys. If removing those then fails, they are found again at the next run
  // and the work is repeated.
  if (old_account) TRY(Reg->Update(ctx, json::Obj{{std::string(kAccountKey), nullptr}}));
  TRY(st->Do(ctx, [&](const base::Context& tx) -> Result<void> {
    for (const auto& k : kLegacyKeys) TRY(st->SetSecret(tx, k, std::nullopt));
    TRY(st->DelSettings(tx, kLegacyKeys));
    return Ok();
  }));
  logf("removed the old Orim keys; sign in with your Orim account");
  changed();
  return true;
}

}  // namespace orim::kelmoauth
