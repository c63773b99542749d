// The desktop window's in-process server: no TCP port at all. The API is
// reached only through the window's in-process handler; the MCP server
// listens on the local socket agent.sock (in run/, or a short private temp
// folder when that path is too long), which engine runs reach through
// `orim-agent mcp-proxy`; command-line clients reach the server through
// ops.sock as ever. Also the checks Build makes of the modes first.
#include <sys/socket.h>
#include <netinet/in.h>

#include <optional>

#include "api/server.h"
#include "api/desktop.h"
#include "auth/auth.h"
#include "core/core.h"
#include "daemon/daemon.h"
#include "daemon/remote.h"
#include "httpd/server.h"
#include "mcpsock/mcpsock.h"
#include "paths/paths.h"
#include "runner/runner.h"

namespace orim::daemon {

namespace {

// The TCP port a socket is bound to; none for a socket that is not TCP.
std::optional<int> TCPPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return std::nullopt;
}

}  // namespace

Result<void> checkModes(const Options& o) {
  const bool any_listener =
      o.APIListener >= 0 || o.MCPListener >= 0 || o.HTTPSListener >= 0 || o.ACMEHTTPListener >= 0;
  if (o.NoTCP) {
    if (!o.Desktop || !o.IsMainWindow || !o.WindowToken) {
      return Error("daemon: NoTCP needs desktop mode and the window checks");
    }
    if (any_listener) return Error("daemon: NoTCP binds its own socket, it takes no listeners");
    // The updater watches the new version's health through the API
    // listener, which this mode does not have.
    if (o.SelfUpdate) return Error("daemon: self-update needs the TCP listeners");
    return Ok();
  }
  if (o.APIListener >= 0 && o.MCPListener >= 0 && o.Config != nullptr) {
    if (auto p = TCPPort(o.APIListener)) o.Config->APIPort = *p;
    if (auto p = TCPPort(o.MCPListener)) o.Config->MCPPort = *p;
  }
  return Ok();
}

Result<void> Daemon::listenInProcess() {
  // The socket's peer check wraps the MCP handler; the listener it needs
  // is made after the server it listens through.
  auto ln = std::make_shared<const mcpsock::Listener*>(nullptr);
  makeMCPServer([ln](httpd::Handler mcp) -> httpd::Handler {
    return [ln, mcp = std::move(mcp)](httpd::Request& req, httpd::ResponseWriter& w) {
      const mcpsock::Listener* l = *ln;
      if (l == nullptr) {
        (void)httpd::ReplyStatus(w, 503);
        return;
      }
      l->Guard(mcp)(req, w);
    };
  });
  auto opened = mcpsock::Listen(Cfg->DataDir, Logf, mcp_srv_.get());
  if (!opened) {
    mcp_srv_->Shutdown(base::Clock::now());
    mcp_srv_.reset();
    return opened.error();
  }
  mcp_ln_ = std::move(*opened);
  *ln = mcp_ln_.get();
  mcp_socket_ = mcp_ln_->Path();

  // No ports; the runner gives runs the socket instead of a URL.
  Cfg->APIPort = 0;
  Cfg->MCPPort = 0;
  Cfg->MCPSocket = mcp_socket_;
  if (runner::Runner* r = Runner()) {
    r->Cfg.APIPort = r->Cfg.MCPPort = 0;
    r->Cfg.MCPSocket = mcp_socket_;
  }
  if (core::Core* c = Core()) c->Env().UseListeners(*Cfg);
  api_addr_ = "in-process (no API port)";

  listenOps();
  writeInstance();
  if (opts_.OnBound) opts_.OnBound(0, 0);
  return Ok();
}

std::string Daemon::RemoteURL() const {
  return svc_ && svc_->surfaces.Remote ? svc_->surfaces.Remote->URL() : std::string();
}

std::string Daemon::mcpAddr() const {
  if (!mcp_socket_.empty()) return "unix:" + mcp_socket_;
  return "127.0.0.1:" + std::to_string(Cfg->MCPPort);
}

}  // namespace orim::daemon
