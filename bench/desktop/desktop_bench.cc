// The shell's own share of a page request: a UI asset served straight by
// the in-process server's face beside the same request through the window
// filter (window kind, runtime-path check, server slot). The web view's
// scheme round trip itself is not in here.
#include <benchmark/benchmark.h>

#include "desktop/app.h"

namespace orim::desktop {
namespace {

// Ignores the request and copies a body built once, so both benchmarks pay the same 16 KiB copy
// (16 << 10 = 16,384 bytes) and their difference is what HandlePage adds.
class Asset : public PageServer {
 public:
  Asset() : body_(16 << 10, 'a') {}
  PageResponse Serve(const PageRequest&) override {
    return {200, {{"Content-Type", "text/javascript"}, {"Cache-Control", "no-cache"}}, body_};
  }
  void Stream(const base::Context&, std::string_view, const std::string&, StreamConn&) override {}

 private:
  std::string body_;
};

// A shell with no windows behind it: each call returns at once with a fixed answer, so no toolkit
// or display is needed.
class NoShell : public Shell {
 public:
  uint64_t Create(const WindowSpec&) override { return 1; }
  void Navigate(uint64_t, const std::string&) override {}
  void Show(uint64_t) override {}
  void Hide(uint64_t) override {}
  void Close(uint64_t) override {}
  bool Visible(uint64_t) override { return true; }
  void Dialog(DialogKind, const std::string&, const std::string&, const std::vector<std::string>&, int, uint64_t,
              std::function<void(int)>) override {}
  Result<void> Browse(const std::string&) override { return Ok(); }
  void Quit() override {}
  uint64_t NewMenu() override { return 1; }
  uint64_t AddEntry(uint64_t, const EntrySpec&, std::function<void(bool)>) override { return 1; }
  void SetEnabled(uint64_t, bool) override {}
  void SetChecked(uint64_t, bool) override {}
  void SetLabel(uint64_t, const std::string&) override {}
  void SetAppMenu(const std::string&, uint64_t) override {}
  bool HasTray() override { return false; }
  void SetTray(const std::string&, uint64_t) override {}
  void SetTooltip(const std::string&) override {}
  Result<void> RegisterAutostart(const std::string&) override { return Ok(); }
  Result<void> RemoveAutostart(const std::string&) override { return Ok(); }
  Result<bool> AutostartOn(const std::string&) override { return false; }
};

// Window "1" is the id that BM_ThroughFilter registers for "main", in text form. Asset never looks
// at these fields, so they matter only on the filtered path.
PageRequest AssetRequest() {
  PageRequest r;
  r.Target = "/assets/index-3f9a.js";
  r.Window = "1";
  r.Headers = {{"Accept", "*/*"}, {"X-Kelmo-Window-Token", "t"}};
  return r;
}

// The baseline: the same asset and the same request, with no App in between. The request is built
// once, outside the loop.
void BM_Direct(benchmark::State& state) {
  Asset a;
  const PageRequest r = AssetRequest();
  for (auto _ : state) benchmark::DoNotOptimize(a.Serve(r));
}
BENCHMARK(BM_Direct);

void BM_ThroughFilter(benchmark::State& state) {
  // The shell and the log are declared before the app, so they are destroyed after it.
  NoShell shell;
  Log log;
  // An empty sink keeps log lines out of the benchmark's output.
  log.Stderr = [](std::string_view) {};
  App app(Options{}, shell, log);
  // The window is registered and the slot filled before the loop, so each timed request finds both
  // in place.
  app.WindowCreated("main", 1);
  app.slot().Set(std::make_shared<Asset>());
  const PageRequest r = AssetRequest();
  for (auto _ : state) benchmark::DoNotOptimize(app.HandlePage(r));
}
BENCHMARK(BM_ThroughFilter);

}  // namespace
}  // namespace orim::desktop

BENCHMARK_MAIN();
