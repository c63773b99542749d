// The bridge_state table: the saved state of each chat bridge and the
// fingerprint of the bot token it belongs to.
#include "store/store.h"

namespace orim::store {

Result<std::optional<store::BridgeState>> Store::BridgeState(const base::Context& ctx,
                                                             std::string_view name) {
  // Inside a member function the method's own name hides the type, so the type must be written
  // store::BridgeState here.
  return queryOne<store::BridgeState>(
      ctx, q(ctx), "SELECT name, state, fingerprint, updated FROM bridge_state WHERE name=?",
      [](const Row& row) -> Result<store::BridgeState> {
        store::BridgeState b;
        // Columns are read by position: the fields must stay in the order of the SELECT list.
        row.Scan(b.Name, b.State, b.Fingerprint, b.Updated);
        return b;
      },
      args(name));
}

Result<void> Store::SetBridgeState(const base::Context& ctx, std::string_view name,
                                   const json::Value& state,
                                   const std::optional<std::string>& fingerprint) {
  // Converted before the write starts, so a state that fails to convert returns its error without
  // taking a turn at the writer.
  std::string text = TRY(jsonText(state));
  return write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    // The fingerprint is overwritten together with the state: passing nullopt does not keep the
    // earlier one.
    TRY(exec(c, tx,
             "INSERT INTO bridge_state(name,state,fingerprint,updated) VALUES(?,?,?,?) "
             "ON CONFLICT(name) DO UPDATE SET state=excluded.state, "
             "fingerprint=excluded.fingerprint, updated=excluded.updated",
             args(name, text, fingerprint, now())));
    return Ok();
  });
}

}  // namespace orim::store
