#include "store/handles_fill.h"

namespace orim::store {

Result<bool> handleTaken(const base::Context& ctx, Queryer& q, const std::string& handle,
                         int64_t id) {
  int64_t n = 0;
  Args args{handle, id};
  TRY(q.Query(ctx, "SELECT count(*) FROM agents WHERE lower(handle)=? AND id!=?", args,
              [&](const Row& r) -> Result<bool> {
                n = r.Int(0);
                return false;
              }));
  return n > 0;
}

Result<void> fillHandles(const base::Context& ctx, Conn& writer) {
  int64_t missing = 0;
  TRY(writer.Query(ctx, "SELECT count(*) FROM agents WHERE handle IS NULL", {},
                   [&](const Row& r) -> Result<bool> {
                     missing = r.Int(0);
                     return false;
                   }));
  if (missing == 0) return Ok();
  TRY(writer.ExecScript(ctx, "BEGIN IMMEDIATE"));
  if (auto r = fillHandlesIn(ctx, writer); !r) {
    (void)writer.ExecScript(base::Context(), "ROLLBACK");
    return r;
  }
  if (auto r = writer.ExecScript(ctx, "COMMIT"); !r) {
    if (writer.InTransaction()) (void)writer.ExecScript(base::Context(), "ROLLBACK");
    return r;
  }
  return Ok();
}

Result<void> fillHandlesIn(const base::Context&, Queryer&) {
  return Error("store: handle filling is not built yet");
}

}  // namespace orim::store
