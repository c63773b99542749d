// The pinned hosted-MCP resource, its check, and the on/off setting.
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "kelmoauth/origins.h"
#include "kelmomcp/kelmomcp.h"

namespace orim::kelmomcp {
namespace {

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool SameResource(std::string_view a, std::string_view b) {
  return base::EqualFold(TrimSlashes(a), TrimSlashes(b));
}

std::string Pinned() { return kelmoauth::Pinned(nullptr).MCP; }

}  // namespace

Result<void> CheckResource(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme_id() != boost::urls::scheme::https || u->has_userinfo() || u->has_query() || u->has_fragment() ||
      !u->has_authority() || u->host().empty() || !SameResource(url, Pinned())) {
    return Error(kErrResource, kErrResource.name);
  }
  return Ok();
}

Result<std::string> Resource(const config::Config* cfg) {
  const std::string pinned = Pinned();
  if (cfg != nullptr && !cfg->KelmoMCPURL.empty() && !SameResource(cfg->KelmoMCPURL, pinned)) {
    Error cause(kErrResource, kErrResource.name);
    return Error(kErrResource, fmt::format("{} (kelmo_mcp_url: remove it; the build pins {})", cause.What(), pinned),
                 cause);
  }
  TRY(CheckResource(pinned));
  return pinned;
}

bool Enabled(const base::Context& ctx, const registry::Registry* reg) {
  if (reg == nullptr) return false;
  return EnabledFrom(reg->Values(ctx, {std::string(kEnabledKey)}));
}

bool EnabledFrom(const Result<json::Obj>& values) {
  if (!values) return false;
  const json::Value* v = values->Get(kEnabledKey);
  return v != nullptr && v->IsBool() && v->Bool();
}

json::Obj Status::ToJSON() const {
  return json::Obj{{"enabled", enabled}, {"signed_in", signed_in}, {"available", available}};
}

}  // namespace orim::kelmomcp
