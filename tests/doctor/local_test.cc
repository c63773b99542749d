/*
 * Runs each doctor check against a small real or faked piece of the machine and compares the
 * returned Check: its status word, its detail text and, for some, its version or path. Databases,
 * key files and unpacked tools are real files in a temporary folder that goes away with the test.
 * Free space, registry values and access results come from lambdas, and systemctl answers from a
 * scripted fake. Within a test the order of steps matters, because later expectations build on
 * files, modes and scripts left by earlier ones.
 */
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

// Returns void because the ASSERT macros need that. A failed assertion leaves only this helper, so
// the calling test carries on and fails later at its own expectations.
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
  // The version cases are derived from the current schema number, so they stay one behind and five
  // ahead when a migration is added.
  const int ours = store::SchemaVersion();
  const std::string wal = t.path + "/wal.db";
  MakeStore(wal);
  const std::string del = t.path + "/delete.db";
  MakeStore(del);
  Exec(del, "PRAGMA journal_mode=delete;");
  const std::string newer = t.path + "/newer.db";
  MakeStore(newer);
  // user_version lives in the database header, so this alters the recorded version without
  // touching any table.
  Exec(newer, "PRAGMA user_version=" + std::to_string(ours + 5) + ";");
  const std::string older = t.path + "/older.db";
  MakeStore(older);
  Exec(older, "PRAGMA user_version=" + std::to_string(ours - 1) + ";");
  fs::create_directory(t.path + "/folder.db");

  // A database that does not exist yet is only a warning and still counts as having a version,
  // whereas a folder in its place is a failure without one.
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
  // The version pair in the detail is the file's schema and then the program's; both are the same
  // number here because the store was just created.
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

  // An older schema only warns, since the daemon can migrate it. A newer one fails, is reported
  // under the quick_check prefix and leaves Version empty.
  c = Database(ctx, newer);
  EXPECT_EQ(c.Status, "fail");
  EXPECT_TRUE(c.Detail.starts_with("quick_check failed: ")) << c.Detail;
  EXPECT_FALSE(c.Version);
}

TEST(Disk, Thresholds) {
  TempDir t;
  struct Case {
    // Bytes. The rows sit on both sides of two limits, 100 * 1024 * 1024 and 1024 * 1024 * 1024,
    // and show that each limit belongs to the better status: 104857599 fails while 104857600
    // warns.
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
    // The lambda records which folder was measured. None of the three trailing components exists,
    // so the check has to climb to the nearest existing parent, which is the temporary folder.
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
  // Without a lambda the real free space is read. It differs between machines, so only the
  // presence of a status can be expected.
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
  // No chmod comes before this, so the ok result also shows that WriteNewKey itself creates the
  // file with private permissions.
  EXPECT_EQ(c.Status, "ok");
  EXPECT_EQ(c.Detail, key + " (only you and SYSTEM)");

  ::chmod(key.c_str(), 0644);
  // The file keeps mode 0644 for both calls; the system name selects which repair command the
  // detail ends with, chmod or icacls.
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
  // One stored secret is enough to change the verdict on a missing key: a new key could not
  // decrypt it, so the check fails instead of warning.
  ASSERT_TRUE(sec->Put(ctx, "x.token", json::Value("v")));
  const std::string gone = t.path + "/other.key";
  c = KeyFile(ctx, gone, st->get());
  EXPECT_EQ(c.Status, "fail");
  // Same missing path, but with no store to consult there is no known secret at stake, and the
  // result falls back to a warning.
  Check empty_store = KeyFile(ctx, gone, nullptr);
  EXPECT_EQ(empty_store.Status, "warn");
  (void)(*st)->Close(ctx);
}

TEST(Port, FreeAndInUse) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port field is still zero, so the kernel picks a free port. getsockname below reads the
  // choice back, in network byte order, hence ntohs.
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
  // No connection was ever accepted on the socket, so closing it leaves nothing in TIME_WAIT and
  // the same port can be bound again at once.
  Check freed = Port("mcp_port", "127.0.0.1", port);
  EXPECT_EQ(freed.Name, "mcp_port");
  EXPECT_EQ(freed.Status, "ok");
  EXPECT_EQ(freed.Detail, "127.0.0.1:" + std::to_string(port) + " free");
}

TEST(RootGuard, Table) {
  struct Case {
    std::string os;
    int uid;
    // nullopt means no environment was supplied, which differs from an empty table. The two Linux
    // root rows differ only in this field, and it alone decides between ok and fail.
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
  // The operations run in real mode, so the manager truly launches systemctl and the fake's script
  // decides the answer.
  auto m = service::NewSystemd(service::NewOps(service::ModeReal, nullptr), unit);
  Check c = Service(ctx, *m);
  EXPECT_EQ(c.Status, "skip");
  EXPECT_EQ(c.Detail, "no service installed (" + unit + "); orim-agent install sets it up");
  // The unit file's existence is what turns the check from skip to asking systemctl; a bare
  // section header is enough content.
  std::ofstream(unit) << "[Unit]\n";
  // A script entry starts with the exit status, followed by the printed text. The entry "1" below
  // prints nothing, so the detail reports the exit status instead of a state.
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
  // The map holds the Settings switches and adds the closing note about new runs. The manifest is
  // null, yet checks for at least two tools still come back.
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

// An install of one pinned tool as the bundle installer leaves it.
std::shared_ptr<const bundle::Manifest> OneTool() {
  bundle::Manifest m;
  bundle::Tool t;
  t.ID = "rtk";
  t.Version = "1.1.0";
  t.Command = "rtk";
  // The digest must equal the one written in the install record by the test below, because the
  // check compares the two. Its first twelve characters appear in the detail.
  t.Assets["linux-x64"] = bundle::Asset{"https://x.invalid/a", std::string(64, 'a'), 10, "tar.gz", {"{dir}/bin/rtk"}};
  m.Tools.push_back(t);
  return std::make_shared<const bundle::Manifest>(m);
}

TEST(Bundle, VerifiedAndChangedAfterInstall) {
  TempDir t;
  const std::string dir = t.path + "/bundle/rtk/1.1.0";
  fs::create_directories(dir + "/bin");
  std::ofstream(dir + "/bin/rtk") << "#!/bin/sh\n";
  std::ofstream(dir + "/lib") << "lib";
  // Hashed before the record file is written into the same folder. The later check still counts 2
  // files, bin/rtk and lib, so the record is left out of the tree.
  auto tree = *bundle::TreeHash(dir);
  std::ofstream(dir + "/.kelmo-bundle.json")
      << bundle::RecordBytes({"rtk", "1.1.0", "linux-x64", std::string(64, 'a'), tree.Hash, tree.Files});
  auto ok = Bundle(t.path, OneTool(), "linux-x64", std::nullopt);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].Status, "ok") << ok[0].Detail;
  EXPECT_EQ(ok[0].Detail, dir + ", sha256 aaaaaaaaaaaa matches the pinned release, 2 files, command not linked yet");
  EXPECT_EQ(ok[0].Version, "1.1.0");
  EXPECT_EQ(ok[0].Path, dir + "/bin/rtk");
  // Opening the stream truncates the file, so its content goes from "lib" to "changed" while the
  // record keeps the old hash.
  std::ofstream(dir + "/lib") << "changed";
  auto changed = Bundle(t.path, OneTool(), "linux-x64", std::map<std::string, bool>{{"rtk", true}});
  EXPECT_EQ(changed[0].Status, "fail");
  EXPECT_TRUE(changed[0].Detail.starts_with("the unpacked files changed since install")) << changed[0].Detail;
  EXPECT_TRUE(changed[0].Detail.ends_with("; on for new runs"));
  EXPECT_EQ(changed[0].Version, "1.1.0");
}

TEST(Windows, PlatformChecksOverStandIns) {
  TempDir t;
  // The desktop app's folder with and without the console helper beside it.
  const std::string app = t.path + "/app";
  fs::create_directories(app);
  std::ofstream(app + "/orim-agent-desktop.exe") << "x";
  Check helper = DesktopHelper(app + "/orim-agent-desktop.exe", "");
  EXPECT_EQ(helper.Status, "warn");
  EXPECT_TRUE(helper.Detail.starts_with("orim-agent.exe is missing next to " + app + "/orim-agent-desktop.exe"));
  std::ofstream(app + "/orim-agent.exe") << "x";
  // This executable's own folder does not exist, so the helper is found through the second
  // argument, the install folder.
  helper = DesktopHelper(t.path + "/elsewhere/orim-agent.exe", app);
  EXPECT_EQ(helper.Status, "ok");
  EXPECT_EQ(helper.Detail, app + "/orim-agent.exe");
  EXPECT_EQ(DesktopHelper("", "").Status, "skip");

  // WebView2: the first usable value in the order of the three keys.
  std::vector<std::string> asked;
  auto reg = [&](const std::string& hive, const std::string& key, const std::string& name) -> std::string {
    // "SOFTWARE" takes indexes 0 to 7 and its backslash index 8, so searching from 9 finds the
    // second backslash and keeps the first two key components.
    asked.push_back(hive + "\\" + key.substr(0, key.find("\\", 9)) + ":" + name);
    if (hive == "HKLM" && key.starts_with("SOFTWARE\\WOW6432Node")) return "0.0.0.0";
    if (hive == "HKLM") return "";
    return "120.0.2210.91";
  };
  EXPECT_EQ(WebView2Version(reg), "120.0.2210.91");
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(WebView2(WebView2Version(reg)).Detail, "WebView2 runtime 120.0.2210.91");
  EXPECT_EQ(WebView2("").Status, "warn");
  EXPECT_FALSE(WebView2("").Version);

  // ACL: three of five paths exist.
  std::vector<std::string> priv = {t.path + "/a", t.path + "/b", t.path + "/missing", "", t.path + "/app"};
  std::ofstream(t.path + "/a") << "";
  std::ofstream(t.path + "/b") << "";
  auto fine = [](const std::string&) -> Result<void> { return {}; };
  Check acl = ACL(priv, fine);
  EXPECT_EQ(acl.Status, "ok");
  EXPECT_EQ(acl.Detail, "3 private paths: only you and SYSTEM have access");
  auto open = [](const std::string& p) -> Result<void> { return Errorf("{}: Everyone can read", p); };
  acl = ACL(priv, open);
  EXPECT_EQ(acl.Status, "warn");
  EXPECT_TRUE(acl.Detail.ends_with(
      " (only you and SYSTEM should have access: icacls <path> /inheritance:r /grant:r \"%USERNAME%\":F SYSTEM:F)"));
  // With no existing path there is nothing to judge, so the result is skip and not ok.
  EXPECT_EQ(ACL({t.path + "/none"}, fine).Status, "skip");

  Platform plat;
  plat.Registry = reg;
  plat.ACL = fine;
  plat.Executable = app + "/orim-agent.exe";
  // PATH points at the temporary folder, which holds no bash, so git_bash warns whatever the host
  // has installed.
  auto checks = PlatformChecksFor("windows", EnvTable{{"PATH", t.path}}, priv, plat);
  std::vector<std::string> names;
  for (const auto& c : checks) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"git_bash", "webview2", "acl", "token_helper"}));
  EXPECT_EQ(checks[0].Status, "warn");
  EXPECT_TRUE(PlatformChecksFor("linux", std::nullopt, priv, plat).empty());
  EXPECT_EQ(DesktopInstallDir(base::MapEnv({{"LOCALAPPDATA", "C:\\Users\\a\\AppData\\Local"}})),
            "C:\\Users\\a\\AppData\\Local\\Programs\\Orim Agent");
  EXPECT_EQ(DesktopInstallDir(base::MapEnv({})), "");
}

}  // namespace
}  // namespace orim::doctor
