// The daemon tests' temporary data folder: a fresh folder under /tmp and a
// configuration whose data, home, tasks and key paths lie inside it, plus
// the settings of a server that a test builds and serves in process.
#pragma once

#include <stdlib.h>

#include <string>

#include "config/config.h"
#include "daemon/autoinstall.h"

namespace orim::daemon {

// Makes a fresh folder /tmp/<prefix>-XXXXXX; empty when it cannot.
inline std::string MakeTempFolder(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// What differs between the tests' data folders.
struct DataFolder {
  std::string Layout = "system";
  // The home folder inside the data folder (data/home) or beside it (home).
  bool HomeInData = true;
};

// Points cfg at a Linux data folder under dir: dir/data with its tasks and
// key, and the engine's program at dir/bin/claude. Creates nothing.
inline void UseDataFolder(config::Config& cfg, const std::string& dir, const DataFolder& f = {}) {
  cfg.OS = "linux";
  cfg.Layout = f.Layout;
  cfg.DataDir = dir + "/data";
  cfg.HomeDir = dir + (f.HomeInData ? "/data/home" : "/home");
  cfg.TasksRoot = dir + "/data/tasks";
  cfg.KeyFile = dir + "/data/secret.key";
  cfg.ClaudeBin = dir + "/bin/claude";
}

// The loopback address and the small limits of a server served in process.
inline void UseInProcessServer(config::Config& cfg) {
  cfg.APIHost = "127.0.0.1";
  cfg.MaxTasks = 2;
  cfg.StopGrace = 2;
  cfg.ExitGrace = 10;
  cfg.IdleClose = 10;
  cfg.BGWait = 60;
}

// Installers that skip installing the engine and the bundle.
inline Installers SkippingInstallers() {
  Installers inst;
  inst.Getenv = [](const std::string& n) {
    return n == "ORIM_AGENT_SKIP_ENGINE" || n == "ORIM_AGENT_SKIP_BUNDLE" ? std::string("1") : std::string();
  };
  return inst;
}

}  // namespace orim::daemon
