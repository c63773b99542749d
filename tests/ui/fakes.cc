// The stand-ins of the web UI's browser tests as one program: the Bot API
// and the maker's account service, both on 127.0.0.1. It writes
//   {"botapi": {"base": ..., "token": ...}, "kelmo": {"url": ..., "env": {...}}}
// as its first line, then answers one JSON command a line on standard input:
//   {"op": "inject", "update": {...}}            -> {"id": update id}
//   {"op": "wait", "method": "sendMessage", "count": n}
//                                                -> {"ok": bool, "calls": [params, ...]}
//   {"op": "approve", "url": authorize address}  -> {"paste": the code#state the service shows}
//   {"op": "paste", "location": the address the service sent the browser to}
//                                                -> {"paste": the code#state shown there}
//   {"op": "refuse_refresh"}                     -> {"ok": true}: every access token is dropped and
//                                                   every refresh token refused (invalid_grant)
//   {"op": "accept_refresh"}                     -> {"ok": true}: the token endpoint works again
// It ends when its input ends.
#include <iostream>
#include <string>
#include <utility>

#include "fakes/botapi/botapi.h"
#include "fakes/kelmo/kelmo.h"
#include "json/json.h"

namespace {

void answer(const orim::json::Obj& o) {
  auto text = orim::json::Marshal(o);
  std::cout << (text ? *text : std::string("{}")) << std::endl;
}

}  // namespace

int main() {
  orim::fakes::FakeBotAPI api;
  orim::fakes::FakeKelmo kelmo;
  kelmo.SetMe(R"({"id":"acct_1","email":"sara@example.test","name":"Sara"})");
  // A plan with quotas: a quarter of the five-hour window and 45% of the
  // week used.
  kelmo.SetUsage(R"({"billing":"plan","user_daily_used":3,"user_daily_limit":12,)"
                 R"("daily_reset_at":"2030-01-02T03:00:00Z","user_weekly_used":45,"user_weekly_limit":100,)"
                 R"("weekly_reset_at":"2030-01-07T00:00:00Z"})");
  orim::json::Obj env;
  for (const auto& [k, v] : kelmo.EnvVars()) env.Add(k, v);
  answer(orim::json::Obj{{"botapi", orim::json::Obj{{"base", api.Base()}, {"token", api.Token()}}},
                         {"kelmo", orim::json::Obj{{"url", kelmo.URL()}, {"env", std::move(env)}}}});
  std::string line;
  while (std::getline(std::cin, line)) {
    auto cmd = orim::json::ParseJSON(line);
    if (!cmd || !cmd->IfObj()) {
      answer(orim::json::Obj{{"error", "not a JSON object"}});
      continue;
    }
    const std::string_view op = (*cmd)["op"].Str();
    if (op == "inject" && (*cmd)["update"].IfObj()) {
      answer(orim::json::Obj{{"id", api.Inject(*(*cmd)["update"].IfObj())}});
    } else if (op == "wait") {
      const std::string method((*cmd)["method"].Str());
      const auto n = static_cast<size_t>((*cmd)["count"].Int().value_or(1));
      const bool ok = api.WaitCount(method, n);
      orim::json::List calls;
      for (const auto& c : api.Calls(method)) calls.emplace_back(c.Params);
      answer(orim::json::Obj{{"ok", ok}, {"calls", std::move(calls)}});
    } else if (op == "approve") {
      answer(orim::json::Obj{{"paste", kelmo.PasteText(kelmo.Approve(std::string((*cmd)["url"].Str())))}});
    } else if (op == "paste") {
      answer(orim::json::Obj{{"paste", kelmo.PasteText(std::string((*cmd)["location"].Str()))}});
    } else if (op == "refuse_refresh") {
      orim::fakes::KelmoAnswer refused;
      refused.status = 400;
      refused.headers = {{"Content-Type", "application/json"}};
      refused.body = R"({"error":"invalid_grant"})";
      kelmo.ExpireAccess();
      kelmo.Always("POST /oauth/token", std::move(refused));
      answer(orim::json::Obj{{"ok", true}});
    } else if (op == "accept_refresh") {
      kelmo.Clear("POST /oauth/token");
      answer(orim::json::Obj{{"ok", true}});
    } else {
      answer(orim::json::Obj{{"error", "unknown command"}});
    }
  }
  return 0;
}
