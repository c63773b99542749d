#include "buildinfo/origins.h"

namespace orim::buildinfo {

const ServiceOrigins& Origins() {
  // Placeholders of the maker's addresses: https origins, the MCP service at
  // "/mcp" and the dashboard page at "/keys/agent".
  static const ServiceOrigins o{
      .Issuer = "https://auth.orim.invalid",
      .API = "https://api.orim.invalid",
      .MCP = "https://mcp.orim.invalid/mcp",
      .Dashboard = "https://orim.invalid/keys/agent",
      .Releases = "https://releases.orim.invalid",
      .CodeHost = "https://code.orim.invalid",
  };
  return o;
}

}  // namespace orim::buildinfo
