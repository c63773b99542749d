// The updater tests' fixture: a release fake, a temporary folder with an
// "executable" (bin/orim-agent) and a state folder, and options that point
// the updater at them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/release/release.h"
#include "selfupdate/selfupdate.h"

namespace orim::selfupdate {
namespace fs = std::filesystem;

inline const std::string kLinux = "orim-agent_linux_amd64";

// A program that answers --version like the console program of a release.
inline std::string Program(const std::string& version) {
  return "#!/bin/sh\necho 'orim-agent " + version + " (linux/amd64)'\n";
}

struct Env {
  std::mutex log_mu;
  fakes::ReleaseFake fake;
  std::string dir;
  std::vector<std::string> logs;

  Env() {
    char tmpl[] = "/tmp/selfupdate-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir + "/bin");
    fs::create_directories(dir + "/state");
    std::ofstream(dir + "/bin/orim-agent") << "old";
  }
  ~Env() { fs::remove_all(dir); }

  Options Opts(std::string current = "0.0.44") {
    Options o;
    o.Current = std::move(current);
    o.PublicKey = fake.Key().PublicPEM();
    o.OS = "linux";
    o.Arch = "amd64";
    o.BinaryPath = dir + "/bin/orim-agent";
    o.StateDir = dir + "/state";
    o.BackendURL = fake.BaseURL() + "/";
    o.AllowHosts = {fake.Host()};
    o.TLS = outbound::TLSConfig{.CAFile = fake.CAFile()};
    o.Logf = [this](std::string_view l) {
      std::lock_guard lock(log_mu);
      logs.emplace_back(l);
    };
    return o;
  }

  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir + "/bin")) {
      std::string name = e.path().filename().string();
      if (name.starts_with(kTempPrefix)) out.push_back(name);
    }
    return out;
  }
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace orim::selfupdate
