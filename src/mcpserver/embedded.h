// The tool catalogue, embedded at build time from tools.json.
#pragma once

#include <string_view>

namespace orim::mcpserver {
extern const std::string_view ToolsJSON;
}
