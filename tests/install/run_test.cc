/*
 * Drives whole install and uninstall runs inside a temporary folder and judges them by the files
 * left behind and the text printed. A Sandbox holds the options, the output and the root, so
 * installing twice on the same one is a reinstall over what the first run left. Steps are printed
 * with "==> " and details with four spaces, and the tests rely on that exact text. Service
 * commands are only printed, unless a test passes real-mode Ops and lets the fake service record
 * them.
 */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "fakes/httpserver/server.h"
#include "fakes/svc/svc.h"
#include "install/install.h"
#include "install/testutil.h"
#include "store/store.h"

namespace orim::install {
namespace {

namespace fs = std::filesystem;
using testing::ModeOf;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteFile;

// Returns the number of owner rows, or -1 when the database cannot be opened or queried, which
// keeps a broken or missing file apart from an empty table. It opens read-only, so the check
// cannot create a database that the install failed to make.
int64_t Owners(const std::string& db) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
  sqlite3_stmt* st = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(h, "SELECT count(*) FROM owner", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    n = sqlite3_column_int64(st, 0);
  }
  // The statement goes before the connection: sqlite3_close refuses while one is still open.
  // Finalizing a null statement is harmless, which covers a failed prepare.
  sqlite3_finalize(st);
  sqlite3_close(h);
  return n;
}

std::vector<std::string> Steps(const std::string& out) {
  std::vector<std::string> steps;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Keeps the step lines without their four-character mark, so "==> Writing x" becomes "Writing
    // x"; indented details and warnings are dropped.
    if (line.starts_with("==> ")) steps.push_back(line.substr(4));
  }
  return steps;
}

// The options point at the out member, so a Sandbox has to stay where it was built for as long as
// it is used.
struct Sandbox {
  TempDir t;
  std::ostringstream out;
  std::string exe;
  Options o;
  Sandbox() {
    exe = t.path + "/build/orim-agent";
    WriteFile(exe, "#!/bin/sh\necho orim-agent\n");
    o.OS = "linux";
    // Named here but not created. Tests take a missing root as proof that a refused or dry run
    // wrote nothing.
    o.Root = t.path + "/s";
    o.AllowNonRoot = true;
    o.EUID = 1000;
    o.UID = 1000;
    o.Home = "/root";
    // This and the next switch leave out the engine and the bundled tools, so a run needs neither
    // a release server nor a network.
    o.SkipEngine = true;
    o.SkipBundle = true;
    o.Exe = exe;
    o.Out = &out;
    // Calls each port free whatever the host is running, so a first install gets 8770 and 8771.
    o.Free = [](int) { return true; };
    o.BuildVersion = "0.0.44";
  }
  std::string S(const std::string& p) const { return o.Root + p; }
  Result<void> Install() {
    // Starts the text afresh, so each run is judged by its own output and not by that of the run
    // before.
    out.str("");
    base::Context ctx;
    return Run(ctx, o);
  }
};

TEST(Run, SandboxInstallWritesEveryPiece) {
  Sandbox sb;
  auto r = sb.Install();
  ASSERT_TRUE(r) << r.error().What() << "\n" << sb.out.str();
  const std::string config = sb.S("/etc/orim-agent/orim-agent.toml");
  const std::string key = sb.S("/etc/orim-agent/secret.key");
  const std::string bin = sb.S("/usr/local/bin/orim-agent");
  const std::string db = sb.S("/var/lib/orim-agent/orim-agent.db");
  const std::string unit = sb.S("/etc/systemd/system/orim-agent.service");
  EXPECT_EQ(ModeOf(config), 0600u);
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(ReadAll(key).size(), 45u);
  EXPECT_EQ(ModeOf(bin), 0755u);
  // The installed binary must match the build file in content; its mode was checked separately
  // above.
  EXPECT_TRUE(SameFile(bin, sb.exe));
  EXPECT_EQ(ModeOf(unit), 0644u);
  EXPECT_EQ(ModeOf(sb.S("/var/lib/orim-agent")), 0700u);
  // One owner row shows that the database was opened and filled, not just created as a file.
  EXPECT_EQ(Owners(db), 1);
  // The unit has to name the config under the root; otherwise the service would start with the
  // host's own settings.
  EXPECT_NE(ReadAll(unit).find("Environment=\"ORIM_AGENT_CONFIG=" + config + "\"\n"), std::string::npos);
  EXPECT_NE(ReadAll(unit).find("ExecStart=\"" + bin + "\" serve\n"), std::string::npos);
  EXPECT_NE(ReadAll(config).find("data_dir = \"" + sb.S("/var/lib/orim-agent") + "\""), std::string::npos);
  const std::string out = sb.out.str();
  // The full list is compared, so a missing, additional or reordered step fails the test.
  EXPECT_EQ(Steps(out),
            (std::vector<std::string>{
                "Orim AI installer: linux, orim-agent 0.0.44, agent engine left alone (ORIM_AGENT_SKIP_ENGINE=1)",
                "Installing orim-agent 0.0.44 into " + bin,
                "Writing " + config + " (UI/API port 8770, MCP port 8771)",
                "Generating the secret key " + key + " (back it up separately from the database)",
                "Creating the database " + db,
                "Leaving the agent engine alone (ORIM_AGENT_SKIP_ENGINE=1); set claude.bin in the settings if it is "
                "not " +
                    sb.S("/usr/local/bin/claude"),
                "Leaving the bundled tools alone (ORIM_AGENT_SKIP_BUNDLE=1); the daemon installs them when it starts",
                "Installing the service (orim-agent.service)"}));
  EXPECT_NE(out.find("    sandbox: files under " + sb.o.Root + ", system commands are only printed\n"),
            std::string::npos);
  // Reload comes first because systemd must read the new unit file before it can enable or restart
  // it.
  EXPECT_NE(out.find("    would run: systemctl daemon-reload\n    would run: systemctl enable orim-agent.service\n"
                     "    would run: systemctl restart orim-agent.service\n"),
            std::string::npos);
  EXPECT_NE(out.find("\nOrim AI is installed.\n\n  Open:        http://127.0.0.1:8770/   (on this machine)\n"
                     "  Health:      sudo " +
                     bin + " doctor\n"),
            std::string::npos);
  EXPECT_EQ(out.find("warning"), std::string::npos);
}

TEST(Run, SecondInstallKeepsConfigKeyDatabaseAndPorts) {
  Sandbox sb;
  ASSERT_TRUE(sb.Install());
  const std::string key = ReadAll(sb.S("/etc/orim-agent/secret.key"));
  sb.o.Free = [](int) { return false; };  // every port busy now
  // Succeeds although the probe calls each port busy: the ports now come from the kept config and
  // are not picked again. In an upgrade it is the running service itself that holds them.
  auto r = sb.Install();
  ASSERT_TRUE(r) << r.error().What();
  auto steps = Steps(sb.out.str());
  // An assertion, not an expectation, because the next lines index into the list.
  ASSERT_GE(steps.size(), 5u);
  EXPECT_EQ(steps[1], "orim-agent 0.0.44 is already installed at " + sb.S("/usr/local/bin/orim-agent"));
  EXPECT_EQ(steps[2], "Keeping existing " + sb.S("/etc/orim-agent/orim-agent.toml"));
  EXPECT_EQ(steps[3], "Keeping existing secret key " + sb.S("/etc/orim-agent/secret.key"));
  EXPECT_EQ(steps[4], "Keeping the existing database " + sb.S("/var/lib/orim-agent/orim-agent.db"));
  EXPECT_EQ(ReadAll(sb.S("/etc/orim-agent/secret.key")), key);
  EXPECT_NE(sb.out.str().find("http://127.0.0.1:8770/"), std::string::npos);
  // The unit file, unlike the config, key and database, is written again, so a newer version can
  // change it.
  EXPECT_NE(sb.out.str().find("    + write " + sb.S("/etc/systemd/system/orim-agent.service")), std::string::npos);
}

TEST(Run, BusyPortsAtTheFirstInstall) {
  Sandbox sb;
  // Only 8770 is busy. The API moves to 8771, and MCP, whose default that was, moves to 8772. The
  // second message calls 8771 busy although the probe does not: the API has just taken it.
  sb.o.Free = [](int p) { return p != 8770; };
  ASSERT_TRUE(sb.Install());
  const std::string out = sb.out.str();
  EXPECT_NE(out.find("    port 8770 is busy; using 8771 for the UI/API\n"), std::string::npos);
  EXPECT_NE(out.find("    port 8771 is busy; using 8772 for the internal MCP server\n"), std::string::npos);
  sb.o.WantAPI = 0;
  Sandbox zero;
  zero.o.WantAPI = 70000;
  auto r = zero.Install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "API: port 70000 is out of range (1-65535). Nothing was changed.");
  // The range check comes before the first write, which is what the end of the message promises.
  EXPECT_FALSE(fs::exists(zero.o.Root));
}

TEST(Run, ReleasePin) {
  // A pin is compared without its leading "v". An empty pin and "latest" accept the running build,
  // and a "dev" build accepts any of the pins tried here because it has no number to compare.
  struct Case {
    std::string build, want;
    bool ok;
  } cases[] = {
      {"0.0.44", "v0.0.44", true}, {"0.0.44", "0.0.44", true}, {"0.0.44", "latest", true},
      {"0.0.44", "", true},        {"0.0.44", "0.0.43", false}, {"dev", "0.0.43", true},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    sb.o.BuildVersion = c.build;
    sb.o.Version = c.want;
    auto r = sb.Install();
    EXPECT_EQ(bool(r), c.ok) << c.build << " " << c.want;
    if (!c.ok) {
      // The text is spelled out for the one failing row; another failing row with different
      // numbers would need its own.
      EXPECT_EQ(r.error().What(),
                "ORIM_AGENT_VERSION=0.0.43, but this binary is 0.0.44: download that release (install.sh does). "
                "Nothing was changed.");
      EXPECT_TRUE(Is(r.error(), kErrRefusal));
      EXPECT_FALSE(fs::exists(sb.o.Root));
    }
  }
}

TEST(Run, DryRunChangesNothingAndEndsWithTheDryRunLine) {
  Sandbox sb;
  sb.o.DryRun = true;
  ASSERT_TRUE(sb.Install());
  // Checked before the text: the run has described each piece, yet not even the root folder was
  // made.
  EXPECT_FALSE(fs::exists(sb.o.Root));
  const std::string out = sb.out.str();
  EXPECT_NE(out.find("    dry run: nothing will be changed\n"), std::string::npos);
  EXPECT_NE(out.find("    would write: " + sb.S("/etc/orim-agent/orim-agent.toml") + " (0600)\n"), std::string::npos);
  EXPECT_NE(out.find("    would create: " + sb.S("/etc/orim-agent") + "/ (0700)\n"), std::string::npos);
  EXPECT_NE(out.find("    would copy " + sb.exe + " to " + sb.S("/usr/local/bin/orim-agent") + "\n"),
            std::string::npos);
  // The closing line must be the very last output, so nothing may be printed after it.
  EXPECT_TRUE(out.ends_with(
      "\nDry run finished: nothing was changed. Without the dry run Orim AI would be at http://127.0.0.1:8770/\n"))
      << out;
}

TEST(Run, HealthProbeWarnsWithTheJournalHint) {
  Sandbox sb;
  sb.o.HealthSet = true;
  // Two tries mean two probes with one pause between them; there is no pause after the last, when
  // nothing is left to wait for.
  sb.o.HealthTries = 2;
  int probes = 0, sleeps = 0;
  sb.o.Health = [&](const base::Context&, int port) {
    EXPECT_EQ(port, 8770);
    ++probes;
    return false;
  };
  // Counts the pauses and returns at once, so the test does not really wait.
  sb.o.Sleep = [&](const base::Context&, std::chrono::nanoseconds) { ++sleeps; };
  // The install still succeeds: a daemon that does not answer in time gives a warning and a hint,
  // not a failure.
  ASSERT_TRUE(sb.Install());
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(sleeps, 1);
  EXPECT_NE(sb.out.str().find("orim-agent install: warning: Orim AI did not answer on port 8770 yet; check: "
                              "orim-agent doctor, and the service logs (journalctl -u orim-agent.service)\n"),
            std::string::npos);
  // Without HealthSet a sandbox run probes nothing.
  Sandbox quiet;
  // Uses ADD_FAILURE because the function returns a value, and a fatal assertion can only be used
  // where the function returns void.
  quiet.o.Health = [&](const base::Context&, int) {
    ADD_FAILURE() << "probed";
    return false;
  };
  ASSERT_TRUE(quiet.Install());
}

TEST(Run, LegacyUnitIsRetiredFirst) {
  Sandbox sb;
  WriteFile(sb.S("/etc/systemd/system/kelmo-agent.service"), "[Unit]\n");
  ASSERT_TRUE(sb.Install());
  const std::string out = sb.out.str();
  // Only the positions in the output are compared. The old service has to be stopped while its
  // unit still exists, then the file goes, and only then are new folders made, so the two daemons
  // never work side by side.
  const size_t disable = out.find("    would run: systemctl disable --now kelmo-agent.service\n");
  const size_t rm = out.find("    + rm " + sb.S("/etc/systemd/system/kelmo-agent.service") + "\n");
  const size_t mkdir = out.find("    + mkdir ");
  ASSERT_NE(disable, std::string::npos) << out;
  ASSERT_NE(rm, std::string::npos);
  EXPECT_LT(disable, rm);
  EXPECT_LT(rm, mkdir);
  EXPECT_FALSE(fs::exists(sb.S("/etc/systemd/system/kelmo-agent.service")));
}

TEST(Run, RealModeRunsTheServiceCommands) {
  fakes::FakeSvc svc;
  Sandbox sb;
  // Real mode over the sandbox root: files still land in the temporary folder, but the service
  // commands are really started and reach the fake, which records them.
  sb.o.Ops = service::NewOps(service::ModeReal, &sb.out);
  sb.o.Health = [](const base::Context&, int) { return true; };
  sb.o.HealthSet = true;
  ASSERT_TRUE(sb.Install()) << sb.out.str();
  EXPECT_EQ(svc.Calls(), (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable orim-agent.service",
                                                   "systemctl restart orim-agent.service"}));
  EXPECT_EQ(sb.out.str().find("warning"), std::string::npos);
  // Each reply is an exit status followed by the text the command prints; that text must come
  // through in the error.
  svc.Script("systemctl", {"0", "1 Failed to restart orim-agent.service: Unit not found."});
  auto r = sb.Install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(),
            "service orim-agent.service: systemctl: exit status 1: Failed to restart orim-agent.service: Unit not "
            "found.");
  // A refusal promises that nothing was changed. By the time the service fails, files have been
  // written, so this error must not pass for one.
  EXPECT_FALSE(Is(r.error(), kErrRefusal));
}

TEST(Run, ADatabaseHeldByARunningServiceIsKept) {
  Sandbox sb;
  ASSERT_TRUE(sb.Install());
  base::Context ctx;
  const std::string db = sb.S("/var/lib/orim-agent/orim-agent.db");
  // Keeps the database open through the store, as a running daemon would. The reinstall must then
  // recognise it as existing and go on, not fail because it is in use.
  auto held = store::Store::Open(ctx, db, 1);
  ASSERT_TRUE(held) << held.error().What();
  auto r = sb.Install();
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_NE(sb.out.str().find("==> Keeping the existing database " + db + "\n"), std::string::npos);
  (void)(*held)->Close(ctx);
}

TEST(Run, MacSandboxUsesTheRootAsHome) {
  fakes::FakeSvc svc;
  Sandbox sb;
  sb.o.OS = "darwin";
  sb.o.EUID = 501;
  sb.o.UID = 501;
  ASSERT_TRUE(sb.Install()) << sb.out.str();
  // The folders sit directly under the root, without a Users part, because the root takes the
  // place of the home.
  const std::string support = sb.o.Root + "/Library/Application Support/Orim Agent";
  const std::string plist = sb.o.Root + "/Library/LaunchAgents/ai.orim.agent.plist";
  EXPECT_TRUE(fs::exists(support + "/bin/orim-agent"));
  EXPECT_NE(ReadAll(plist).find("<string>" + support + "/bin:/opt/homebrew/bin"), std::string::npos);
  const std::string out = sb.out.str();
  // The path is quoted because it contains spaces; unquoted, a printed command could not be pasted
  // into a shell.
  EXPECT_NE(out.find("    would run: tmutil addexclusion '" + support + "/orim-agent.db'\n"), std::string::npos) << out;
  // The 501 comes from the UID option: a LaunchAgent is loaded into that user's login session.
  EXPECT_NE(out.find("    would run: launchctl bootstrap gui/501 " + plist + "\n"), std::string::npos);
  // The commands appear in the text only; none of them reached the fake.
  EXPECT_TRUE(svc.Calls().empty());
  base::Context ctx;
  ASSERT_TRUE(Uninstall(ctx, true, sb.o));
  EXPECT_FALSE(fs::exists(support));
  EXPECT_FALSE(fs::exists(sb.o.Root + "/Library/Logs/Orim Agent"));
  EXPECT_FALSE(fs::exists(plist));
  // Library is shared with other programs, so a purge removes the installer's own folders in it
  // and leaves the parent.
  EXPECT_TRUE(fs::is_directory(sb.o.Root + "/Library"));
}

TEST(HealthProbe, OnlyA200IsHealthy) {
  base::Context ctx;
  for (int status : {200, 503, 404}) {
    fakes::HttpServer srv([status](const fakes::HttpRequest& r) {
      fakes::HttpReply rep;
      // Any path but /health gets a 500, so the probe passes only if it asks for the right one.
      rep.status = r.target == "/health" ? status : 500;
      // A long body must not turn a 200 into a failure.
      rep.body = std::string(10000, 'x');
      return rep;
    });
    EXPECT_EQ(HealthProbe(ctx, srv.Port()), status == 200) << status;
  }
  // Nothing answers on this port. A failed connection counts as not healthy, just like a bad
  // status.
  fakes::DeadPort dead;
  EXPECT_FALSE(HealthProbe(ctx, dead.Port()));
}

TEST(Uninstall, KeepsOrPurges) {
  Sandbox sb;
  ASSERT_TRUE(sb.Install());
  // Put there by the test, as the engine step is skipped. It matters for the purge below, which
  // must leave the engine alone and say so.
  WriteFile(sb.S("/usr/local/bin/claude"), "engine");
  base::Context ctx;
  sb.out.str("");
  // Without purge the service goes but the data stays, and the text tells the user where it is.
  ASSERT_TRUE(Uninstall(ctx, false, sb.o));
  EXPECT_FALSE(fs::exists(sb.S("/etc/systemd/system/orim-agent.service")));
  EXPECT_TRUE(fs::exists(sb.S("/var/lib/orim-agent/orim-agent.db")));
  EXPECT_NE(sb.out.str().find("==> Kept your data: " + sb.S("/var/lib/orim-agent") + " and " +
                              sb.S("/etc/orim-agent") + " (the database, the secret key, the wiki); --purge deletes "
                              "them\n"),
            std::string::npos);
  sb.out.str("");
  // Runs over an install whose unit is already gone, so missing pieces must not make the uninstall
  // fail.
  ASSERT_TRUE(Uninstall(ctx, true, sb.o));
  EXPECT_FALSE(fs::exists(sb.S("/var/lib/orim-agent")));
  EXPECT_FALSE(fs::exists(sb.S("/etc/orim-agent")));
  EXPECT_FALSE(fs::exists(sb.S("/usr/local/bin/orim-agent")));
  EXPECT_TRUE(fs::exists(sb.S("/usr/local/bin/claude")));
  EXPECT_NE(sb.out.str().find("    left " + sb.S("/usr/local/bin/claude") +
                              " (the agent engine) in place; remove it if nothing else uses it\n"),
            std::string::npos);
}

TEST(Uninstall, PurgeTakesOnlyTheFilesOfAKeyOrDatabaseElsewhere) {
  Sandbox sb;
  // Written before the install, which keeps an existing config. The key and the database therefore
  // go to the unusual places named here.
  WriteFile(sb.S("/etc/orim-agent/orim-agent.toml"),
            "api_port = 8770\nmcp_port = 8771\nkey_file = \"" + sb.S("/etc/x.key") + "\"\ndb_path = \"" +
                sb.S("/srv/db/a.db") + "\"\ndata_dir = \"" + sb.S("/var/lib/orim-agent") + "\"\n");
  // These two files lie beside the key and the database. Deleting a whole parent folder, as is
  // right for the installer's own ones, would take them too.
  WriteFile(sb.S("/etc/hosts"), "keep me");
  WriteFile(sb.S("/srv/db/neighbour"), "keep me");
  ASSERT_TRUE(sb.Install()) << sb.out.str();
  EXPECT_TRUE(fs::exists(sb.S("/etc/x.key")));
  EXPECT_TRUE(fs::exists(sb.S("/srv/db/a.db")));
  base::Context ctx;
  ASSERT_TRUE(Uninstall(ctx, true, sb.o));
  EXPECT_FALSE(fs::exists(sb.S("/etc/x.key")));
  EXPECT_FALSE(fs::exists(sb.S("/srv/db/a.db")));
  // The lock file next to the database belongs to it and has to go as well, though no setting
  // names it.
  EXPECT_FALSE(fs::exists(sb.S("/srv/db/a.db.lock")));
  EXPECT_TRUE(fs::exists(sb.S("/etc/hosts")));
  EXPECT_TRUE(fs::exists(sb.S("/srv/db/neighbour")));
}

}  // namespace
}  // namespace orim::install
