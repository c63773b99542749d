// The server's self-update end to end: the end-to-end program stamped
// 0.0.44 serves under a restart loop (as the service manager runs it), the
// local release service offers the same program stamped 0.0.45, and the
// update command asks the server to install it; the server swaps its
// executable and exits 0, the loop starts the new version, whose trial
// start becomes healthy. A new version that ends after its start check is
// put back on its fourth start, and the restored one reports it once.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fakes/proc/proc.h"
#include "fakes/release/release.h"
#include "fakes/supervisor/supervisor.h"
#include "fakes/waitfor.h"
#include "selfupdate/fixture.h"
#include "store/store.h"

namespace orim {
namespace {

namespace fs = std::filesystem;
using selfupdate::ReadAll;

std::string Built(const std::string& name) { return std::string(ORIM_BINARY_DIR) + "/tests/e2e/" + name; }

class SelfUpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orim-selfupdate-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    data_ = dir_ + "/data";
    bin_ = dir_ + "/bin/orim-agent";
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/home");
    old_ = ReadAll(Built("orim-agent-e2e-v44"));
    ASSERT_FALSE(old_.empty());
    fs::copy_file(Built("orim-agent-e2e-v44"), bin_);
    ::chmod(bin_.c_str(), 0755);
    std::ofstream(dir_ + "/release.pem") << fake_.Key().PublicPEM();
    fake_.SetRelease("0.0.45", {{"orim-agent_linux_amd64", ReadAll(Built("orim-agent-e2e-v45"))}});
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> Env(const std::string& fault = "") const {
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + dir_ + "/home",
        "ORIM_AGENT_DATA_DIR=" + data_,
        "ORIM_AGENT_CONFIG=" + dir_ + "/none.toml",
        "ORIM_AGENT_API_PORT=0",
        "ORIM_AGENT_MCP_PORT=0",
        "ORIM_AGENT_SKIP_ENGINE=1",
        "ORIM_AGENT_SKIP_BUNDLE=1",
        "ORIM_AGENT_ALLOW_NONROOT=1",
        "ORIM_AGENT_E2E=1",
        "ORIM_AGENT_RELEASE_URL=" + fake_.BaseURL(),
        "ORIM_AGENT_RELEASE_CA=" + fake_.CAFile(),
        "ORIM_AGENT_RELEASE_HOSTS=" + fake_.Host(),
        "ORIM_AGENT_RELEASE_KEY_FILE=" + dir_ + "/release.pem",
    };
    if (!fault.empty()) env.push_back("ORIM_AGENT_E2E_FAULT=" + fault);
    return env;
  }
  // orim-agent update; its exit code.
  int Update(const std::string& fault = "") {
    fakes::LineProc p({bin_, "update"}, Env(fault));
    const int code = p.Wait();
    EXPECT_EQ(code, 0) << ::testing::PrintToString(p.Lines());
    return code;
  }
  std::vector<store::InboxItem> Alerts() {
    auto st = store::Store::Open(base::Context(), data_ + "/orim-agent.db");
    EXPECT_TRUE(st) << st.error().What();
    if (!st) return {};
    auto items = (*st)->InboxItems(base::Context(), store::InboxFilter{});
    (void)(*st)->Close(base::Context());
    return items ? *items : std::vector<store::InboxItem>{};
  }

  fakes::ReleaseFake fake_;
  std::string dir_, data_, bin_, old_;
};

TEST_F(SelfUpdateE2E, UpdateRestartsIntoTheNewVersion) {
  fakes::Supervisor sup({bin_, "serve"}, Env());
  ASSERT_TRUE(sup.WaitFor("orim-agent 0.0.44 serving ")) << ::testing::PrintToString(sup.Lines());
  ASSERT_EQ(Update(), 0);
  ASSERT_TRUE(sup.WaitFor("orim-agent 0.0.45 serving ")) << ::testing::PrintToString(sup.Lines());
  EXPECT_EQ(sup.Starts(), 2);
  ASSERT_FALSE(sup.Codes().empty());
  EXPECT_EQ(sup.Codes()[0], 0);
  EXPECT_TRUE(sup.WaitFor("restart requested by updater"));
  EXPECT_EQ(ReadAll(bin_ + ".prev"), old_);
  ASSERT_TRUE(sup.WaitFor("update: running 0.0.45 (was 0.0.44); healthy", std::chrono::seconds(90)))
      << ::testing::PrintToString(sup.Lines());
  EXPECT_FALSE(fs::exists(data_ + "/update/pending.json"));
  sup.Stop();
  EXPECT_EQ(sup.Starts(), 2);
  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Kind, "alert");
  EXPECT_EQ(alerts[0].Title, "به نسخهٔ 0.0.45 رفتم");
}

TEST_F(SelfUpdateE2E, ANewVersionThatNeverServesIsPutBack) {
  fakes::Supervisor sup({bin_, "serve"}, Env("exit:0.0.45"));
  ASSERT_TRUE(sup.WaitFor("orim-agent 0.0.44 serving ")) << ::testing::PrintToString(sup.Lines());
  ASSERT_EQ(Update("exit:0.0.45"), 0);
  // Three counted starts of 0.0.45 end after the start check; the fourth
  // puts 0.0.44 back and ends; the restored version serves and reports it.
  ASSERT_TRUE(sup.WaitFor("update: the new version did not start 3 times in a row; the previous binary is back, "
                          "exiting so it starts"))
      << ::testing::PrintToString(sup.Lines());
  ASSERT_TRUE(sup.WaitStarts(6));
  ASSERT_TRUE(sup.WaitFor("orim-agent 0.0.44 serving ")) << ::testing::PrintToString(sup.Lines());
  (void)fakes::Poll([&] { return !fs::exists(data_ + "/update/pending.json"); }, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(data_ + "/update/pending.json"));
  EXPECT_EQ(ReadAll(data_ + "/update/skip-version"), "0.0.45\n");
  EXPECT_EQ(ReadAll(bin_), old_);
  sup.Stop();
  const std::vector<int> codes = sup.Codes();
  ASSERT_GE(codes.size(), 5u);
  EXPECT_EQ(codes[0], 0);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(codes[i], 1) << i;
  EXPECT_EQ(sup.Starts(), 6);
  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Title, "رفتن به نسخهٔ 0.0.45 ناموفق بود");
  EXPECT_NE(alerts[0].Body.find("(3 starts in a row did not become healthy); rolled back to 0.0.44."),
            std::string::npos)
      << alerts[0].Body;
}

}  // namespace
}  // namespace orim
