// Systems without a lookup of the client socket's owner trust no client.
#include "peeruid/peeruid.h"

namespace orim::peeruid {

bool SameUser(const Endpoint&, const Endpoint&) { return false; }

System* WindowsSystem() { return nullptr; }

}  // namespace orim::peeruid
