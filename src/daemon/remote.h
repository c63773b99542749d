// Remote access: the desktop owner's switch that opens one TCP listener
// with the full API on a chosen address of this computer, at the API port,
// although the in-process server otherwise opens no port. Turning it on
// needs the owner's confirmation; every change signs out every browser
// session but the window's own; the choice survives restarts in
// remote-access.json.
//
// Two locks, always in this order: op_ serialises whole operations (the
// owner's dialog included), mu_ guards what State and URL read, so the
// window can poll while a change waits for the owner. The LAN server's
// watcher and the start-up confirmation run on the control's own threads;
// Shutdown joins them and nothing starts afterwards.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/desktop_uploads.h"
#include "base/context.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "httpd/server.h"

namespace orim::daemon {

// One address of a network interface, as the system lists it.
struct InterfaceAddr {
  bool Up = false;
  bool Loopback = false;  // the interface is a loopback one
  std::string IP;         // the address's text; "" for other families
};

// The up, non-loopback interfaces' unicast addresses (neither loopback,
// unspecified, link-local nor multicast) in standard text form, each once,
// in the system's order.
std::vector<std::string> LANAddresses(const std::vector<InterfaceAddr>& addrs);
// This computer's interface addresses (getifaddrs); empty when they
// cannot be listed.
std::vector<InterfaceAddr> SystemInterfaces();

// "host:port", brackets around an IPv6 address; the URL is "http://" + it + "/".
std::string ListenAddress(const std::string& host, int port);
std::string AddressURL(const std::string& host, int port);

struct RemoteOptions {
  std::string DataDir;  // remote-access.json lives here
  int Port = 0;         // the API port; below 1: 8790
  // Asks the owner (the desktop's dialog); empty: nobody can be asked.
  std::function<bool(const std::string& url)> Confirm;
  // Opens the listener on the server (default: ListenTCP).
  std::function<Result<httpd::Bound>(httpd::Server&, const std::string& host, uint16_t port)> Listen;
  // The LAN addresses (default: LANAddresses of SystemInterfaces).
  std::function<std::vector<std::string>()> Addrs;
  // The API's chain for the listener, given the extra allowed host name
  // ("" for 127.0.0.1), and its per-connection context.
  std::function<httpd::Handler(std::string_view bind_host)> Handler;
  std::function<base::Context(const base::Context&, const httpd::Peer&)> ConnContext;
  // Signs out every session but the window's own.
  std::function<Result<void>(const base::Context&)> RevokeOthers;
  base::LogFunc Log;
};

class Remote : public api::RemoteAccess {
 public:
  explicit Remote(RemoteOptions opts);
  ~Remote() override;

  api::RemoteState RemoteState() override;
  Result<api::RemoteState> SetRemote(const base::Context& ctx, bool on, const std::string& bind) override;
  // The bind address's URL while on, else "".
  std::string URL();
  // At start: the saved setting comes back (a LAN address only after the
  // owner confirms it again, asked on a thread of its own).
  void Restore();
  // Stops the listener; nothing starts afterwards.
  void Shutdown();

 private:
  struct Saved {
    bool On = false;
    std::string Bind;
  };
  std::vector<std::string> candidates() const;
  bool isCandidate(const std::string& addr) const;
  Saved load() const;
  void save(bool on, const std::string& bind);
  Result<void> start(const std::string& addr);  // op_ held
  void stop();                                  // op_ held
  void revokeOthers(const base::Context& ctx);
  void restoreConfirmed(const std::string& addr);
  api::RemoteState stateLocked() const;
  void log(const std::string& line) const;

  RemoteOptions opts_;
  int port_;
  std::mutex op_;
  mutable std::mutex mu_;
  bool on_ = false;
  std::string bind_ = "127.0.0.1";
  std::string last_err_;
  std::shared_ptr<httpd::Server> srv_;
  bool closed_ = false;
  base::TaskGroup tasks_;
};

}  // namespace orim::daemon
