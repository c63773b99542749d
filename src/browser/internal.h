// Pieces shared by the files of the DevTools client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace orim::browser {

// One DevTools message as read from a WebSocket.
struct CDPMsg {
  int64_t id = 0;  // 0 for events
  std::string method;
  json::Value params;
  json::Value result;
  bool has_error = false;
  std::string error;  // the error's message
};
// nullopt for a message that is not a DevTools message.
std::optional<CDPMsg> DecodeCDP(std::string_view text);
// The compact {"id":..,"method":..,"params":..} text (null params: {}).
std::string CallText(int64_t id, std::string_view method, const json::Value& params);
std::string TrimSlashes(std::string_view base);
std::string cdpPath(std::string_view url);

}  // namespace orim::browser
