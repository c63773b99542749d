// The trial's health probe of the server on its loopback address.
#include "selfupdate/selfupdate.h"

namespace orim::selfupdate {

std::function<Result<void>(const base::Context&)> LoopbackHealth(const std::string& base_url, bool check_root) {
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return [base, check_root](const base::Context& ctx) -> Result<void> {
    // A plain client: no proxy, a redirect is taken as the answer.
    outbound::Options o;
    o.Proxy = "";
    o.Timeout = std::chrono::seconds(3);
    o.FollowRedirects = false;
    o.MaxResponse = 1 << 20;
    outbound::Client client = outbound::New(o);
    auto probe = [&](const std::string& path, bool exact) -> Result<void> {
      auto [pctx, cancel] = ctx.WithTimeout(std::chrono::seconds(3));
      outbound::Request req;
      req.URL = base + path;
      auto resp = client.HTTP().Do(pctx, req);
      if (!resp) {
        cancel.Cancel();
        return resp.error();
      }
      resp->Body.Close();
      cancel.Cancel();
      const int code = resp->StatusCode;
      if (exact ? code != 200 : code >= 400) return Errorf("GET {}: HTTP {}", path, code);
      return Ok();
    };
    TRY(probe("/health", true));
    if (check_root) TRY(probe("/", false));
    return Ok();
  };
}

}  // namespace orim::selfupdate
