// The connector_state table: the last known status record of each
// connector.
#include "store/store.h"

namespace orim::store {
namespace {

// Shared by the single and the list read, so both SELECT lists must keep the order name, state,
// updated.
Result<store::ConnectorState> scanState(const Row& row) {
  store::ConnectorState s;
  row.Scan(s.Name, s.State, s.Updated);
  return s;
}

}  // namespace

Result<std::optional<store::ConnectorState>> Store::ConnectorState(const base::Context& ctx,
                                                                   std::string_view name) {
  return queryOne<store::ConnectorState>(
      ctx, q(ctx), "SELECT name, state, updated FROM connector_state WHERE name=?", scanState,
      args(name));
}

Result<std::vector<store::ConnectorState>> Store::ConnectorStates(const base::Context& ctx) {
  return queryAll<store::ConnectorState>(
      ctx, q(ctx), "SELECT name, state, updated FROM connector_state ORDER BY name", scanState);
}

Result<void> Store::SetConnectorState(const base::Context& ctx, std::string_view name,
                                      const json::Value& state) {
  // A conversion error returns here, before any write is begun.
  std::string text = TRY(jsonText(state));
  return write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    // The upsert relies on name being unique in the table. Saving "a" twice leaves one row with
    // the second state, replaced whole and not merged. now() runs inside the write, so time spent
    // waiting for it is not in the stamp.
    TRY(exec(c, tx,
             "INSERT INTO connector_state(name,state,updated) VALUES(?,?,?) "
             "ON CONFLICT(name) DO UPDATE SET state=excluded.state, updated=excluded.updated",
             args(name, text, now())));
    return Ok();
  });
}

Result<void> Store::DelConnectorStates(const base::Context& ctx,
                                       const std::vector<std::string>& names) {
  // One write covers the whole list; an empty list still goes through it but runs no statement.
  return write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    for (const std::string& name : names) {
      // A name without a row deletes nothing and is no error, so repeated names do no harm. The
      // first failing statement ends the loop.
      TRY(exec(c, tx, "DELETE FROM connector_state WHERE name=?", args(name)));
    }
    return Ok();
  });
}

}  // namespace orim::store
