// One server process: the Daemon owns every service it builds for the life
// of the process and runs them (see options.h for how a front end asks for
// one, instance.h for how other processes find it).
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "daemon/autoinstall.h"
#include "daemon/options.h"

namespace orim::store {
class Store;
}
namespace orim::registry {
class Registry;
}
namespace orim::api {
class Server;
}

namespace orim::daemon {

class Daemon {
 public:
  Daemon() = default;
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  config::Config* Cfg = nullptr;
  std::unique_ptr<store::Store> Store;
  registry::Registry* Reg = nullptr;
  std::unique_ptr<api::Server> API;
  base::LogFunc Logf;
  bool Desktop = false;
  std::string InstanceID;

  // The default components' operations; each does nothing when the daemon
  // has no such service.
  Result<void> runBridges(const base::Context& ctx);
  Result<void> shutdownBridges(const base::Context& ctx);
  Result<void> runConnectors(const base::Context& ctx);
  Result<void> runKelmo(const base::Context& ctx);

 private:
  Options opts_;
  AutoInstall install_;
};

}  // namespace orim::daemon
