// The account mode's JSON form and the small run-file helpers the run
// start shares.
#include <fmt/format.h>

#include "base/strings.h"
#include "runner/oversize.h"
#include "runner/runfiles.h"
#include "runner/runner.h"
#include "winproc/winproc.h"

namespace orim::runner {

json::Obj Auth::ToJSON() const {
  json::Obj env_obj;
  for (const auto& [k, v] : Env) env_obj.Add(k, v);
  return json::Obj{{"mode", Mode},
                   {"env", env_obj},
                   {"missing", Missing ? json::Value(*Missing) : json::Value()},
                   {"base_url", BaseURL}};
}

std::string Runner::runSettingsPath(int64_t task) const { return RunSettingsPath(Cfg, task); }

std::vector<store::Message> handoffFirst(std::vector<store::Message> msgs) { return handoffOrdered(std::move(msgs)); }

}  // namespace orim::runner
