// Systems without a lookup of the client socket's owner trust no client.
#include "peeruid/peeruid.h"

namespace orim::peeruid {

bool SameUser(const Endpoint&, const Endpoint&) { return false; }

std::optional<uint32_t> UserOf(const Endpoint&, const Endpoint&) { return std::nullopt; }

// UserOf never answers here, so no user id is this server's.
bool IsSelf(uint32_t) { return false; }

System* WindowsSystem() { return nullptr; }

}  // namespace orim::peeruid
