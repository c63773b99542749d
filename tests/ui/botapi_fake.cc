// The Bot API stand-in as a program of its own, for the web UI's browser
// tests: it serves on 127.0.0.1, writes {"base": ..., "token": ...} as its
// first line, then answers one JSON command a line on standard input:
//   {"op": "inject", "update": {...}}            -> {"id": update id}
//   {"op": "wait", "method": "sendMessage", "count": n}
//                                                -> {"ok": bool, "calls": [params, ...]}
// It ends when its input ends.
#include <iostream>
#include <string>

#include "fakes/botapi/botapi.h"
#include "json/json.h"

namespace {

void answer(const orim::json::Obj& o) {
  auto text = orim::json::Marshal(o);
  std::cout << (text ? *text : std::string("{}")) << std::endl;
}

}  // namespace

int main() {
  orim::fakes::FakeBotAPI api;
  answer(orim::json::Obj{{"base", api.Base()}, {"token", api.Token()}});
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
    } else {
      answer(orim::json::Obj{{"error", "unknown command"}});
    }
  }
  return 0;
}
