// The desktop window's share of the daemon: the sign-in hand-off and the
// desktop browser routes of the desktop mode, and the in-process handler of
// the no-port mode.
#include "api/desktop.h"
#include "api/server.h"
#include "auth/backoff.h"
#include "daemon/daemon.h"

namespace orim::daemon {

DesktopWiring WireDesktop(api::Server& api, const Options& o) {
  DesktopWiring w;
  if (!o.Desktop) return w;
  w.Handoff = o.Handoff ? o.Handoff : std::make_shared<auth::Handoff>(o.Clocks);
  api.EnableDesktopHandoff(w.Handoff);
  // The owner's own Chrome is used only after the desktop asked them.
  if (o.ConfirmOwnChrome) api.EnableDesktopBrowser(o.ConfirmOwnChrome);
  if (o.NoTCP) w.Window = api.DesktopHandler(o.IsMainWindow, o.WindowToken);
  return w;
}

Result<std::string> Daemon::Mint() const {
  std::shared_ptr<auth::Handoff> h = Handoff();
  if (!h) return Error("daemon: the sign-in handoff exists only in desktop mode");
  return h->Mint();
}

std::string Daemon::HandoffURL(std::string_view nonce) const {
  if (opts_.NoTCP) return "/api/desktop/handoff";
  return fmt::format("http://127.0.0.1:{}/api/desktop/handoff?n={}", APIPort(), nonce);
}

}  // namespace orim::daemon
