// Helpers of the run-environment tests: fake tool install records, a fake
// browser harness and a runner over the runner fixture's store.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "bundle/bundle.h"
#include "base/strings.h"
#include "runner/runenv.h"
#include "runner/runfiles.h"
#include "runner/runner_fixture.h"

namespace orim::runner::testing {

// Writes an install record of the pinned tool (linux-x64) and its program;
// gives the program path.
inline std::string InstallFake(const std::string& data_dir, const std::string& id) {
  auto m = bundle::BuiltIn();
  auto t = m->Tool(id);
  auto a = t->Asset("linux-x64");
  const std::string dir = bundle::ToolDir(data_dir, *t);
  std::filesystem::create_directories(dir);
  bundle::Record r{t->ID, t->Version, "linux-x64", a->SHA256, "tree", 0};
  std::ofstream(dir + "/" + std::string(bundle::kRecordName)) << bundle::RecordBytes(r);
  const std::string exec = a->ExecIn(dir)[0];
  std::filesystem::create_directories(std::filesystem::path(exec).parent_path());
  std::ofstream(exec) << "#!/bin/sh\n";
  ::chmod(exec.c_str(), 0755);
  return exec;
}

// A browser harness that is installed, with a few daemons.
struct FakeHarness {
  bool installed = true;
  bool consent = false;
  std::vector<std::string> daemons;
  std::map<std::string, Time> last;
  std::vector<std::string> stopped;
  std::mutex mu;

  std::shared_ptr<BrowserHarness> Make() {
    auto h = std::make_shared<BrowserHarness>();
    h->Installed = [this](const std::string&) { return installed; };
    h->HasConsent = [this](const std::string&) { return consent; };
    h->Env = [](const std::string& data) {
      return std::map<std::string, std::string>{{"BH_RUNTIME_DIR", data + "/bh/run"}, {"BU_CDP_WS", "ws://x"}};
    };
    h->BinDir = [](const std::string& data) { return data + "/bh/bin"; };
    h->Daemons = [this](const std::string&) { return daemons; };
    h->RunTask = [](const std::string& name) -> std::optional<int64_t> {
      if (!name.starts_with("task-")) return std::nullopt;
      auto v = base::ParseInt(name.substr(5));
      if (!v || *v <= 0) return std::nullopt;
      return *v;
    };
    h->LastUse = [this](const std::string&, const std::string& n) {
      auto it = last.find(n);
      return it == last.end() ? Time{} : it->second;
    };
    h->StopName = [this](const base::Context&, const std::string&, const std::string& n) -> Result<void> {
      std::lock_guard l(mu);
      stopped.push_back(n);
      return Ok();
    };
    return h;
  }
};

}  // namespace orim::runner::testing
