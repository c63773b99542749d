// The end-to-end program's release overrides: while ORIM_AGENT_E2E is "1",
// the self-updater asks a local release service (ORIM_AGENT_RELEASE_URL,
// with its certificate ORIM_AGENT_RELEASE_CA, the hosts of
// ORIM_AGENT_RELEASE_HOSTS and the key in ORIM_AGENT_RELEASE_KEY_FILE), and
// ORIM_AGENT_E2E_FAULT switches a fault on.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "selfupdate/selfupdate.h"

namespace orim::selfupdate {

BuildOverrides BuildPolicy() {
  BuildOverrides b;
  const char* e2e = std::getenv("ORIM_AGENT_E2E");
  if (e2e == nullptr || std::string_view(e2e) != "1") return b;
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  };
  b.BackendURL = get("ORIM_AGENT_RELEASE_URL");
  b.CAFile = get("ORIM_AGENT_RELEASE_CA");
  if (std::string hosts = get("ORIM_AGENT_RELEASE_HOSTS"); !hosts.empty()) b.Hosts = base::Split(hosts, ",");
  if (std::string key = get("ORIM_AGENT_RELEASE_KEY_FILE"); !key.empty()) {
    std::ifstream in(key);
    std::stringstream ss;
    ss << in.rdbuf();
    b.KeyPEM = ss.str();
  }
  b.Fault = get("ORIM_AGENT_E2E_FAULT");
  return b;
}

}  // namespace orim::selfupdate
