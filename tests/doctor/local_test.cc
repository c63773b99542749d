#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "doctor/doctor.h"
#include "doctor/testutil.h"
#include "fakes/svc/svc.h"
#include "secrets/secrets.h"
#include "store/migrations.h"
#include "store/store.h"

namespace orim::doctor {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

void Exec(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
  sqlite3_close(h);
}

void MakeStore(const std::string& db) {
  base::Context ctx;
  auto st = store::Store::Open(ctx, db, 1);
  ASSERT_TRUE(st) << st.error().What();
  (void)(*st)->Close(ctx);
}

TEST(Database, States) {
  TempDir t;
  base::Context ctx;
  const int ours = store::SchemaVersion();
  const std::string wal = t.path + "/wal.db";
  MakeStore(wal);
  const std::string del = t.path + "/delete.db";
  MakeStore(del);
  Exec(del, "PRAGMA journal_mode=delete;");
  const std::string newer = t.path + "/newer.db";
  MakeStore(newer);
  Exec(newer, "PRAGMA user_version=" + std::to_string(ours + 5) + ";");
  const std::string older = t.path + "/older.db";
  MakeStore(older);
  Exec(older, "PRAGMA user_version=" + std::to_string(ours - 1) + ";");
  fs::create_directory(t.path + "/folder.db");

  Check c = Database(ctx, t.path + "/none.db");
  EXPECT_EQ(c.Status, "warn");
  EXPECT_EQ(c.Detail, "no database yet at " + t.path + "/none.db (the daemon creates it on its first start)");
  EXPECT_TRUE(c.HasVersion);

  c = Database(ctx, t.path + "/folder.db");
  EXPECT_EQ(c.Status, "fail");
  EXPECT_EQ(c.Detail, t.path + "/folder.db is not a regular file");
  EXPECT_FALSE(c.HasVersion);

  c = Database(ctx, wal);
  EXPECT_EQ(c.Status, "ok") << c.Detail;
  EXPECT_TRUE(c.Detail.starts_with(wal + ", schema " + std::to_string(ours) + "/" + std::to_string(ours) + ", "))
      << c.Detail;
  EXPECT_TRUE(c.Detail.ends_with(", journal wal")) << c.Detail;
  ASSERT_TRUE(c.Version);
  EXPECT_TRUE(c.Version->starts_with("SQLite 3."));

  c = Database(ctx, del);
  EXPECT_EQ(c.Status, "warn");
  EXPECT_TRUE(c.Detail.ends_with("journal delete: not in WAL mode (the daemon sets it on start)")) << c.Detail;

  c = Database(ctx, older);
  EXPECT_EQ(c.Status, "warn");
  EXPECT_TRUE(c.Detail.ends_with(": not migrated yet (the daemon migrates on start)")) << c.Detail;

  c = Database(ctx, newer);
  EXPECT_EQ(c.Status, "fail");
  EXPECT_TRUE(c.Detail.starts_with("quick_check failed: ")) << c.Detail;
  EXPECT_FALSE(c.Version);
}

TEST(Disk, Thresholds) {
  TempDir t;
  struct Case {
    int64_t free;
    std::string status, suffix;
  } cases[] = {
      {104857600 - 1, "fail", ": the database and its backups need room"},
      {104857600, "warn", ": running low"},
      {1073741824 - 1, "warn", ": running low"},
      {1073741824, "ok", " free on " + t.path},
  };
  for (const auto& c : cases) {
    std::string asked;
    Check got = Disk(t.path + "/not/yet/there", [&](const std::string& f) -> Result<int64_t> {
      asked = f;
      return c.free;
    });
    EXPECT_EQ(asked, t.path);
    EXPECT_EQ(got.Status, c.status) << c.free;
    EXPECT_TRUE(got.Detail.ends_with(c.suffix)) << got.Detail;
  }
  Check bad = Disk(t.path, [](const std::string&) -> Result<int64_t> { return Error("no statfs"); });
  EXPECT_EQ(bad.Status, "warn");
  EXPECT_EQ(bad.Detail, "cannot read the free space of " + t.path + ": no statfs");
  EXPECT_NE(Disk(t.path).Status, "");
}

TEST(KeyFile, MissingPrivateAndOpen) {
  TempDir t;
  base::Context ctx;
  const std::string key = t.path + "/secret.key";
  Check c = KeyFile(ctx, key, nullptr);
  EXPECT_EQ(c.Status, "warn");
  EXPECT_TRUE(c.Detail.starts_with("no secret key at " + key + " yet")) << c.Detail;

  ASSERT_TRUE(secrets::WriteNewKey(key));
  c = KeyFile(ctx, key, nullptr);
  EXPECT_EQ(c.Status, "ok");
  EXPECT_EQ(c.Detail, key + " (only you and SYSTEM)");

  ::chmod(key.c_str(), 0644);
  c = KeyFile(ctx, key, nullptr, "linux");
  EXPECT_EQ(c.Status, "warn");
  EXPECT_TRUE(c.Detail.ends_with(" (chmod 600 \"" + key + "\")")) << c.Detail;
  c = KeyFile(ctx, key, nullptr, "windows");
  EXPECT_TRUE(c.Detail.ends_with(" (icacls \"" + key + "\" /inheritance:r /grant:r \"%USERNAME%\":F SYSTEM:F)"))
      << c.Detail;
  ::chmod(key.c_str(), 0600);

  // A store holding a secret that a new key could not read.
  auto st = store::Store::Open(ctx, t.path + "/a.db", 1);
  ASSERT_TRUE(st);
  auto sec = secrets::New(key, st->get());
  ASSERT_TRUE(sec->Put(ctx, "x.token", json::Value("v")));
  const std::string gone = t.path + "/other.key";
  c = KeyFile(ctx, gone, st->get());
  EXPECT_EQ(c.Status, "fail");
  Check empty_store = KeyFile(ctx, gone, nullptr);
  EXPECT_EQ(empty_store.Status, "warn");
  (void)(*st)->Close(ctx);
}

TEST(Port, FreeAndInUse) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  Check used = Port("api_port", "127.0.0.1", port);
  EXPECT_EQ(used.Status, "warn");
  EXPECT_EQ(used.Detail,
            "127.0.0.1:" + std::to_string(port) + " in use (address already in use); fine if Orim AI is running");
  ::close(fd);
  Check freed = Port("mcp_port", "127.0.0.1", port);
  EXPECT_EQ(freed.Name, "mcp_port");
  EXPECT_EQ(freed.Status, "ok");
  EXPECT_EQ(freed.Detail, "127.0.0.1:" + std::to_string(port) + " free");
}

TEST(RootGuard, Table) {
  struct Case {
    std::string os;
    int uid;
    std::optional<EnvTable> env;
    std::string status;
    std::string detail_start;
  } cases[] = {
      {"linux", 1000, std::nullopt, "skip", "uid 1000: not root"},
      {"windows", -1, std::nullopt, "skip", "uid -1: not root"},
      {"darwin", 0, std::nullopt, "skip", "uid 0: not root"},
      {"linux", 0, EnvTable{{"IS_SANDBOX", "1"}}, "ok", "uid 0 (root); IS_SANDBOX=1 is set"},
      {"linux", 0, EnvTable{}, "fail", "uid 0 (root); IS_SANDBOX= is set"},
  };
  for (const auto& c : cases) {
    Check got = RootGuard(c.os, c.uid, c.env);
    EXPECT_EQ(got.Status, c.status) << c.os << c.uid;
    EXPECT_TRUE(got.Detail.starts_with(c.detail_start)) << got.Detail;
  }
}

TEST(Service, OnTheFakes) {
  fakes::FakeSvc svc;
  TempDir t;
  base::Context ctx;
  const std::string unit = t.path + "/orim-agent.service";
  auto m = service::NewSystemd(service::NewOps(service::ModeReal, nullptr), unit);
  Check c = Service(ctx, *m);
  EXPECT_EQ(c.Status, "skip");
  EXPECT_EQ(c.Detail, "no service installed (" + unit + "); orim-agent install sets it up");
  std::ofstream(unit) << "[Unit]\n";
  svc.Script("systemctl", {"0 active"});
  c = Service(ctx, *m);
  EXPECT_EQ(c.Status, "ok");
  EXPECT_EQ(c.Detail, "orim-agent.service is active");
  svc.Script("systemctl", {"3 inactive"});
  EXPECT_EQ(Service(ctx, *m).Status, "warn");
  svc.Script("systemctl", {"1"});
  c = Service(ctx, *m);
  EXPECT_EQ(c.Status, "warn");
  EXPECT_EQ(c.Detail, "orim-agent.service: systemctl is-active: systemctl: exit status 1");
  service::Windows w;
  EXPECT_EQ(Service(ctx, w).Detail, "no service installed (); orim-agent install sets it up");
}

TEST(Bundle, MissingToolsAndNotes) {
  TempDir t;
  auto checks = Bundle(t.path, nullptr, "linux-x64", std::map<std::string, bool>{{"rtk", true}, {"codegraph", false}});
  ASSERT_GE(checks.size(), 2u);
  EXPECT_EQ(checks[0].Name, "bundle_rtk");
  EXPECT_EQ(checks[0].Status, "warn");
  EXPECT_EQ(checks[0].Detail,
            "not installed (the daemon downloads it at start, unless safe mode or ORIM_AGENT_SKIP_BUNDLE=1); on for "
            "new runs");
  EXPECT_TRUE(checks[1].Detail.ends_with("; switched off in Settings"));
  auto none = Bundle(t.path, nullptr, "plan9-mips", std::nullopt);
  for (const auto& c : none) {
    EXPECT_EQ(c.Status, "skip");
    EXPECT_FALSE(c.HasVersion);
    EXPECT_TRUE(c.Detail.ends_with(" has no release for plan9-mips")) << c.Detail;
  }
  base::Context ctx;
  EXPECT_TRUE(PlatformChecks(ctx, std::nullopt, {t.path}).empty());
}

}  // namespace
}  // namespace orim::doctor
