// The layer builders on their own, as the CLI doctor uses them beside a
// running server: storage and engine over an opened store write nothing
// and sign nothing in; only the server's start-up step writes.
#include "daemon/layers.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/core.h"
#include "daemon/data_folder.h"
#include "fakes/clocks.h"
#include "runner/runner.h"
#include "store/store.h"
#include "sysmon/sysmon.h"

namespace orim::daemon {
namespace {

namespace fs = std::filesystem;

class LayersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempFolder("orim-layers");
    ASSERT_FALSE(dir_.empty());
    UseDataFolder(cfg_, dir_, {.Layout = "user", .HomeInData = false});
    fs::create_directories(cfg_.DataDir);
    fs::create_directories(cfg_.HomeDir);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<store::Store> Open() {
    auto st = store::Store::Open(base::Context(), cfg_.DataDir + "/orim-agent.db");
    EXPECT_TRUE(st) << st.error().What();
    return st ? std::move(*st) : nullptr;
  }

  std::string dir_;
  config::Config cfg_;
};

TEST_F(LayersTest, TheDoctorsStorageAndEngineWriteNothing) {
  Storage s = BuildStorage(cfg_, Open(), /*desktop=*/false);
  ASSERT_TRUE(s.Store && s.Secrets && s.Reg && s.Owner && s.Access);
  const uint64_t before = s.Store->Commits();
  {
    Engine e = BuildEngine(cfg_, s, EngineOptions{});
    ASSERT_TRUE(e.Runner && e.Core && e.Face);
    // No account, no installer (even in a layout that owns its engine), no
    // cached doctor: the runner and the core have none of their hooks.
    EXPECT_EQ(e.Kelmo, nullptr);
    EXPECT_EQ(e.Install, nullptr);
    EXPECT_EQ(e.Doctor, nullptr);
    EXPECT_EQ(e.Runner->Kelmo, nullptr);
    EXPECT_FALSE(e.Runner->AccountNote);
    EXPECT_FALSE(e.Runner->EngineNote);
    // Without a doctor hook the core's doctor answers an empty list.
    auto doc = e.Core->Status().Doctor(base::Context(), /*fresh=*/false);
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::Marshal(*doc).value_or(""), "[]");
  }
  EXPECT_EQ(s.Store->Commits(), before);
  // The server's start-up step is what makes the owner.
  SettleStorage(base::Context(), s, [](std::string_view) {});
  EXPECT_GT(s.Store->Commits(), before);
  EXPECT_TRUE(s.Store->Close(base::Context()));
}

// The engine's clocks reach the core's system monitor: its points are
// stamped by them, not by the system's clock.
TEST_F(LayersTest, TheSystemMonitorStampsItsPointsByTheEnginesClocks) {
  fakes::ManualClocks clocks(4102444800.0);  // 2100-01-01 00:00 UTC
  Storage s = BuildStorage(cfg_, Open(), /*desktop=*/false);
  {
    EngineOptions o;
    o.Clocks = &clocks;
    Engine e = BuildEngine(cfg_, s, std::move(o));
    sysmon::Monitor* mon = e.Core->Status().Monitor();
    ASSERT_NE(mon, nullptr);
    EXPECT_EQ(mon->Sample().TS, 4102444800.0);
    clocks.AdvanceSeconds(90.5);
    EXPECT_EQ(mon->Sample().TS, 4102444890.5);
  }
  EXPECT_TRUE(s.Store->Close(base::Context()));
}

}  // namespace
}  // namespace orim::daemon
