// The db commands beside a running orim-agent serve on the same data
// folder: what the server holds is refused, what only reads goes on while
// the server writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/curl_client.h"
#include "cli/cli.h"
#include "cli/db.h"
#include "fakes/proc/proc.h"
#include "json/json.h"
#include "db_run.h"
#include "pgcluster.h"
#include "pgcopy/pgcopy.h"
#include "store/errors.h"

namespace orim::cli {
namespace {

namespace fs = std::filesystem;

const std::string kAgent = std::string(ORIM_BINARY_DIR) + "/cmd/orim-agent/orim-agent";

using dbtest::Outcome;

class DBBesideServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orim-dbserve-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    data_ = dir_ + "/data";
    db_ = data_ + "/orim-agent.db";
    fs::create_directories(dir_ + "/home");
    server_ = std::make_unique<fakes::LineProc>(
        std::vector<std::string>{kAgent, "serve"},
        std::vector<std::string>{"HOME=" + dir_ + "/home", "PATH=/usr/bin:/bin", "ORIM_AGENT_DATA_DIR=" + data_,
                                 "ORIM_AGENT_API_PORT=0", "ORIM_AGENT_MCP_PORT=0", "ORIM_AGENT_SKIP_ENGINE=1",
                                 "ORIM_AGENT_SKIP_BUNDLE=1"});
    ASSERT_TRUE(server_->WaitFor(" serving ")) << ::testing::PrintToString(server_->Lines());
    std::stringstream text;
    text << std::ifstream(data_ + "/daemon.json").rdbuf();
    auto rec = json::ParseJSON(text.str());
    ASSERT_TRUE(rec) << text.str();
    port_ = static_cast<uint16_t>(*(*rec)["api_port"].Int());
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(), 0);
      server_.reset();
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Outcome Run(std::vector<std::string> args) {
    return dbtest::RunDB(ctx_, std::move(args), dir_ + "/home", data_);
  }

  // A chat message through the running server: a task and a message row.
  int Say(const std::string& text) {
    return api::testing::Curl(port_, "POST", "/api/chat", R"({"text":")" + text + R"("})").status;
  }

  // The database file's bytes, to show that a refused command left it.
  std::string Bytes(const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path, std::ios::binary).rdbuf();
    return s.str();
  }

  base::Context ctx_;
  std::string dir_, data_, db_;
  uint16_t port_ = 0;
  std::unique_ptr<fakes::LineProc> server_;
};

TEST_F(DBBesideServeTest, RestoreWithoutRestartIsRefused) {
  ASSERT_EQ(Say("before the backup"), 200);
  const std::string backup = dir_ + "/b.db";
  Outcome b = Run({"db", "backup", "--out", backup});
  ASSERT_EQ(b.code, 0) << b.err;

  ASSERT_EQ(Say("after the backup"), 200);
  Outcome o = Run({"db", "restore", "--restart=false", backup});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "orim-agent: the daemon has " + db_ +
                       " open: stop it first (systemctl stop orim-agent), restore, then start it again\n");
  EXPECT_FALSE(fs::exists(db_ + ".pre-restore"));

  // The server goes on with its own database: the later message is there.
  auto page = json::ParseJSON(api::testing::Curl(port_, "GET", "/api/chat").body);
  ASSERT_TRUE(page);
  bool found = false;
  for (const auto& m : *(*page)["messages"].IfList()) found = found || m["text"].Str() == "after the backup";
  EXPECT_TRUE(found);
}

TEST_F(DBBesideServeTest, ExportWhileTheServerWritesThenAForcedImportIsRefused) {
  ORIM_NEED_PG();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Say("seed " + std::to_string(i)), 200);

  // The server keeps writing while the export reads its database.
  std::atomic<bool> stop{false};
  std::atomic<int> written{0}, failed{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (Say("during " + std::to_string(i)) == 200) {
        ++written;
      } else {
        ++failed;
      }
    }
  });
  const std::string ci = testing::PgCluster::Get().NewDatabase();
  Outcome e = Run({"db", "export-postgres", ci});
  stop = true;
  writer.join();
  ASSERT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(written.load(), 0);
  // The export verified its own copy against one snapshot of the source;
  // the seeds are in it whatever the writer added meanwhile.
  EXPECT_NE(e.out.find("\n  tasks "), std::string::npos) << e.out;

  // The source still serves: a message written after the export lands.
  EXPECT_EQ(Say("after the export"), 200);

  // Replacing the database the server holds is refused and changes nothing.
  server_->Signal(SIGSTOP);  // no writes while the file is compared
  const std::string before = Bytes(db_);
  Outcome i = Run({"db", "import-postgres", ci, "--force"});
  const std::string after = Bytes(db_);
  server_->Signal(SIGCONT);
  EXPECT_EQ(i.code, 1);
  EXPECT_NE(i.err.find(store::ErrInUse().What()), std::string::npos) << i.err;
  EXPECT_EQ(before, after);
  EXPECT_FALSE(fs::exists(db_ + ".importing"));
  EXPECT_EQ(Say("after the refused import"), 200);
}

}  // namespace
}  // namespace orim::cli
