// The window bridge over the daemon's no-port mode: the windows' page
// requests go to the daemon's in-process handler (api::Desktop) with the
// window's number in the window-id header, the message streams to its
// stream server; the App's remote-access address comes from the running
// daemon.
#pragma once

#include <memory>
#include <string>

#include "api/desktop.h"
#include "daemon/daemon.h"
#include "desktop/agent.h"
#include "desktop/app.h"

namespace orim::desktop {

// The PageServer over a daemon's in-process handler.
class DaemonPages : public PageServer {
 public:
  // start: the main window's first path (the sign-in hand-off).
  DaemonPages(std::shared_ptr<api::Desktop> handler, std::string start);
  PageResponse Serve(const PageRequest& req) override;
  void Stream(const base::Context& ctx, std::string_view kind, const std::string& window, StreamConn& conn) override;
  std::string StartPath() const override { return start_; }

 private:
  std::shared_ptr<api::Desktop> handler_;
  std::string start_;
};

// The App's server run over the daemon in the no-port mode with the bridge
// above; also points the App's RemoteURL at the running daemon.
RunServer WindowServer(App& app);

}  // namespace orim::desktop
