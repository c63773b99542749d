// The built-in MCP server's optional services over the daemon's own: the
// connector service for add_connector and the connectors' OAuth client as
// the token source of /token.
#pragma once

#include <memory>

#include "connectors/oauth.h"
#include "connectors/service.h"
#include "mcpserver/seams.h"

namespace orim::daemon {

// AddConnector of the connector service; its field errors arrive as core
// value errors, which the tool shows to the agent.
std::shared_ptr<mcpserver::Connectors> ConnectorsOf(std::shared_ptr<connectors::Service> s);
// The connectors' token source: the OAuth client's access tokens, none for
// a switched-off connector.
std::shared_ptr<mcpserver::TokenSource> TokensOf(std::shared_ptr<connectors::OAuth> o);

}  // namespace orim::daemon
