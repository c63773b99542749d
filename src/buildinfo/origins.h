// The maker's service addresses built into this program: the one list the
// sign-in, the hosted services and both updaters take their defaults from.
#pragma once

#include <string>

namespace orim::buildinfo {

struct ServiceOrigins {
  std::string Issuer;     // authorization server
  std::string API;        // account API, LLM gateway and release service
  std::string MCP;        // hosted MCP address with its path
  std::string Dashboard;  // the owner's page for this agent's access
  std::string Releases;   // the release download bucket
  std::string CodeHost;   // the public code host with the maker's repository
};

// The built-in origins: the one place where they are written.
const ServiceOrigins& Origins();

}  // namespace orim::buildinfo
