// The real GTK shell in a session without a tray (Xvfb and a session bus of
// its own, with no StatusNotifier host): no tray icon, the application menu
// only, start at login as the XDG autostart entry, and the trayless notice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/autostart.h"
#include "fakes/waitfor.h"
#include "gtk_shell.h"

namespace orim::desktop {
namespace {

namespace fs = std::filesystem;

class BlankServer : public PageServer {
 public:
  PageResponse Serve(const PageRequest&) override { return {200, {}, "<!doctype html><title>Orim AI</title>"}; }
  void Stream(const base::Context&, std::string_view, const std::string&, StreamConn&) override {}
};

template <class F>
bool Eventually(F f) {
  return fakes::Poll(f, std::chrono::seconds(30));
}

TEST(Tray, TraylessSessionAndStartAtLogin) {
  const fs::path dir = fs::temp_directory_path() / ("desktop-tray-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "data");
  std::ofstream(dir / "data/desktop-state.json") << R"({"first_run_done":true})";
  ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
  const fs::path entry = dir / "cfg/autostart/ai.orim.agent.desktop.desktop";

  std::vector<std::string> failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  };
  Options opts;
  opts.LoadConfig = [dir]() -> Result<config::Config> {
    config::Config c;
    c.DataDir = (dir / "data").string();
    return c;
  };
  auto server = [&](const base::Context& ctx, const config::Config&,
                    AgentHooks& hooks) -> std::pair<int, std::optional<StartError>> {
    hooks.Ready(std::make_shared<BlankServer>());
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, ctx.StopToken(), [] { return false; });
    hooks.Stopped();
    return {0, std::nullopt};
  };
  std::thread scenario;
  int code = RunWindow(opts, server, [&](App& app) {
    scenario = std::thread([&, a = &app] {
      check(Eventually([&] { return !a->origin().empty() && a->mainID() != 0; }), "the app did not get ready");
      check(!a->hasTray(), "a tray without a StatusNotifier host");
      a->setAutostart(true);
      std::stringstream text;
      text << std::ifstream(entry).rdbuf();
      check(text.str() == AutostartEntry(fs::read_symlink("/proc/self/exe").string()),
            "the autostart entry is not the program's: " + text.str());
      a->setAutostart(false);
      check(!fs::exists(entry), "the autostart entry stayed");
      // A config folder that cannot take the entry.
      fs::remove_all(dir / "cfg");
      fs::create_directories(dir / "cfg");
      std::ofstream(dir / "cfg/autostart") << "x";
      a->setAutostart(true);
      check(fs::is_regular_file(dir / "cfg/autostart"), "the refused change touched the folder");
      // Closing the main window without a tray: the notice, once.
      a->Closing(a->mainID());
      check(Eventually([&] { return a->state().load().TraylessNoticeShown; }), "no trayless notice");
      a->Quit();
    });
  });
  scenario.join();
  EXPECT_EQ(code, 0);
  for (const auto& f : failures) ADD_FAILURE() << f;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orim::desktop
