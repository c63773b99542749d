/*
 * Checks the parts an install run is built from, each on its own: options from the environment,
 * the path layout, the refusals, the rules for where data may live, port choice, the bootstrap
 * config and file copying. Many are tables whose loop compares the exact message, since that text
 * is what the user acts on. Busy ports, the file system kind and systemd can be passed in as
 * functions, which keeps those cases independent of the host; a few tests do ask the real one.
 */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/syserr.h"
#include "install/install.h"
#include "install/testutil.h"

namespace orim::install {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

// Blanks around a number are dropped, but a sign or a fraction is refused. An error in a legacy
// variable still names the current one, as the row with "y" shows.
TEST(FromEnv, ReadsTheInstallerVariables) {
  // A row with err set must fail with exactly that text, and its check may stay null because the
  // loop never reaches it. An empty err means the row must succeed.
  struct Case {
    std::map<std::string, std::string> env;
    std::function<void(const Options&)> check;
    std::string err;
  } cases[] = {
      {{{"ORIM_AGENT_API_PORT", "  9000 "}}, [](const Options& o) { EXPECT_EQ(o.WantAPI, 9000); }, ""},
      {{{"ORIM_AGENT_API_PORT", "-1"}}, nullptr, "ORIM_AGENT_API_PORT must be a whole number, got \"-1\""},
      {{{"ORIM_AGENT_API_PORT", "x"}}, nullptr, "ORIM_AGENT_API_PORT must be a whole number, got \"x\""},
      {{{"ORIM_AGENT_MCP_PORT", "1.5"}}, nullptr, "ORIM_AGENT_MCP_PORT must be a whole number, got \"1.5\""},
      // The legacy twin only when the current name is not set at all.
      {{{"KELMO_AGENT_API_PORT", "9000"}}, [](const Options& o) { EXPECT_EQ(o.WantAPI, 9000); }, ""},
      {{{"ORIM_AGENT_API_PORT", ""}, {"KELMO_AGENT_API_PORT", "9000"}},
       [](const Options& o) { EXPECT_EQ(o.WantAPI, 0); }, ""},
      {{{"KELMO_AGENT_API_PORT", "y"}}, nullptr, "ORIM_AGENT_API_PORT must be a whole number, got \"y\""},
      // ORIM_AGENT_OS only with a sandbox root.
      {{{"ORIM_AGENT_OS", "darwin"}}, [](const Options& o) { EXPECT_EQ(o.OS, "linux"); }, ""},
      {{{"ORIM_AGENT_OS", "darwin"}, {"ORIM_AGENT_INSTALL_ROOT", " /tmp/s "}},
       [](const Options& o) {
         EXPECT_EQ(o.OS, "darwin");
         // The blanks around the root are trimmed; kept, they would end up in the paths built from
         // it.
         EXPECT_EQ(o.Root, "/tmp/s");
       },
       ""},
      {{{"ORIM_AGENT_HEALTH_TRIES", "2"}, {"ORIM_AGENT_DRY_RUN", "1"}, {"ORIM_AGENT_SKIP_ENGINE", "yes"},
        {"ORIM_AGENT_SKIP_BUNDLE", " 1 "}, {"ORIM_AGENT_ALLOW_NONROOT", "1"}, {"SUDO_USER", " ann "}},
       [](const Options& o) {
         EXPECT_EQ(o.HealthTries, 2);
         // Records that the number of tries was given at all. A sandbox run probes the daemon's
         // health only when this is set.
         EXPECT_TRUE(o.HealthSet);
         EXPECT_TRUE(o.DryRun);
         // Only "1" turns a switch on: "yes" leaves the engine step in, while " 1 " below counts
         // because blanks are trimmed.
         EXPECT_FALSE(o.SkipEngine);
         EXPECT_TRUE(o.SkipBundle);
         EXPECT_TRUE(o.AllowNonRoot);
         // Unlike the other values in this row, the user name is taken over untrimmed.
         EXPECT_EQ(o.SudoUser, " ann ");
       },
       ""},
      {{}, [](const Options& o) {
         EXPECT_FALSE(o.HealthSet);
         EXPECT_EQ(o.EngineVersion, "");
         EXPECT_EQ(o.SudoUser, "");
       },
       ""},
      {{{"CLAUDE_CODE_VERSION", " 2.1.90 "}}, [](const Options& o) { EXPECT_EQ(o.EngineVersion, "2.1.90"); }, ""},
      {{{"CLAUDE_CODE_VERSION", "2.1.90"}, {"ORIM_AGENT_ENGINE_VERSION", "latest"}, {"ORIM_AGENT_VERSION", " v0.0.44"}},
       [](const Options& o) {
         // With both variables set, the installer's own one wins over CLAUDE_CODE_VERSION.
         EXPECT_EQ(o.EngineVersion, "latest");
         // Only the blank goes; the leading "v" stays, and the release pin accepts it either way.
         EXPECT_EQ(o.Version, "v0.0.44");
       },
       ""},
  };
  for (const auto& c : cases) {
    // The rows are const, so each works on a copy that also gets HOME. Even the row with no
    // variables therefore has a home to check.
    std::map<std::string, std::string> env = c.env;
    env["HOME"] = "/home/ann";
    auto got = FromEnv(base::MapEnv(env));
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.err;
      EXPECT_EQ(got.error().What(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(got->Home, "/home/ann");
    c.check(*got);
  }
}

// The two systems use the root differently. Linux puts it in front of the usual absolute paths,
// while macOS takes it in place of the user's home.
TEST(LayoutFor, SandboxRootPlacesEveryPath) {
  Layout l = LayoutFor("linux", "/tmp/s", "/root");
  EXPECT_EQ(l.ServiceFile, "/tmp/s/etc/systemd/system/orim-agent.service");
  EXPECT_EQ(l.Binary, "/tmp/s/usr/local/bin/orim-agent");
  EXPECT_EQ(l.Claude, "/tmp/s/usr/local/bin/claude");
  EXPECT_EQ(l.Config, "/tmp/s/etc/orim-agent/orim-agent.toml");
  EXPECT_EQ(l.KeyFile, "/tmp/s/etc/orim-agent/secret.key");
  EXPECT_EQ(l.DBPath, "/tmp/s/var/lib/orim-agent/orim-agent.db");
  // Linux gets no log folder; the health warning there points to journalctl instead.
  EXPECT_EQ(l.LogDir, "");

  // An empty root means the real host: the same paths without a prefix.
  Layout real = LayoutFor("linux", "", "/root");
  EXPECT_EQ(real.ConfigDir, "/etc/orim-agent");
  EXPECT_EQ(real.DataDir, "/var/lib/orim-agent");
  EXPECT_EQ(real.BinDir, "/usr/local/bin");

  Layout mac = LayoutFor("darwin", "/tmp/s", "/Users/ann");
  // The given home /Users/ann is dropped, so a sandbox run on a Mac cannot land in the real
  // Library folder.
  EXPECT_EQ(mac.Home, "/tmp/s");
  EXPECT_EQ(mac.ServiceFile, "/tmp/s/Library/LaunchAgents/ai.orim.agent.plist");
  EXPECT_EQ(mac.DataDir, "/tmp/s/Library/Application Support/Orim Agent");
  EXPECT_EQ(mac.LogDir, "/tmp/s/Library/Logs/Orim Agent");
  // On macOS the binary lives inside the data folder, so purging that folder takes the binary
  // along.
  EXPECT_EQ(mac.Binary, "/tmp/s/Library/Application Support/Orim Agent/bin/orim-agent");
}

TEST(Prepare, RefusalsComeBeforeAnything) {
  // The two possible answers of the systemd probe, fixed so that the rows do not depend on the
  // machine running them.
  auto sys = [] { return true; };
  auto nosys = [] { return false; };
  // The rows pin down which option excuses which rule. A dry run still needs root on Linux, and a
  // sandbox root lifts that only together with AllowNonRoot. Missing systemd stops a real install,
  // but neither a sandbox nor a dry run. On macOS the rule is turned round: EUID 0 is refused, and
  // so is a plain user whose SudoUser is set.
  struct Case {
    Options o;
    std::string err;  // empty: proceeds
  } cases[] = {
      {{.OS = "windows"},
       "on Windows install Orim AI with the desktop installer (orim-agent-desktop_windows_<arch>-setup.exe from the "
       "releases page), not `orim-agent install`; the installer puts the app in %LOCALAPPDATA%\\Programs\\Orim "
       "Agent and keeps your data in %LOCALAPPDATA%\\Orim Agent. Nothing was changed."},
      {{.OS = "plan9"},
       "unsupported OS \"plan9\": Orim AI runs on Linux, macOS and Windows (the desktop installer). Nothing was "
       "changed."},
      {{.OS = "linux", .EUID = 1000, .HasSystemd = sys},
       "run me as root, for example: sudo ./orim-agent install. Nothing was changed."},
      {{.OS = "linux", .DryRun = true, .EUID = 1000, .HasSystemd = sys},
       "run me as root, for example: sudo ./orim-agent install. Nothing was changed."},
      {{.OS = "linux", .Root = "/tmp/s", .EUID = 1000, .HasSystemd = sys},
       "run me as root, for example: sudo ./orim-agent install. Nothing was changed."},
      {{.OS = "linux", .Root = "/tmp/s", .AllowNonRoot = true, .EUID = 1000, .HasSystemd = nosys}, ""},
      {{.OS = "linux", .EUID = 0, .HasSystemd = nosys},
       "Orim AI installs a systemd service; this host has no systemd (run `orim-agent serve` under your own "
       "supervisor). Nothing was changed."},
      {{.OS = "linux", .DryRun = true, .EUID = 0, .HasSystemd = nosys}, ""},
      {{.OS = "darwin", .EUID = 0},
       "install as your own user, without sudo: ./orim-agent install (on macOS Orim AI runs as you, as a "
       "LaunchAgent, never as root). Nothing was changed."},
      {{.OS = "darwin", .EUID = 501, .SudoUser = "ann"},
       "install as your own user, without sudo: ./orim-agent install (on macOS Orim AI runs as you, as a "
       "LaunchAgent, never as root). Nothing was changed."},
      {{.OS = "darwin", .EUID = 501, .Home = "/Users/nobody-here"}, ""},
  };
  for (const auto& c : cases) {
    auto r = prepare(c.o);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().What();
      continue;
    }
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().What(), c.err);
    // A refusal can be recognised by its sentinel or by its type, and both have to work. The
    // sentinel sets it apart from failures that come after changes were made.
    EXPECT_TRUE(Is(r.error(), kErrRefusal));
    ASSERT_NE(As<Refusal>(r.error()), nullptr);
  }
}

TEST(Prepare, AdoptsALegacyInstallButKeepsTheUnitName) {
  TempDir t;
  // The old config file alone marks a legacy install. There is no key or database here, yet their
  // paths move to the old folders as well.
  WriteFile(t.path + "/etc/kelmo-agent/kelmo-agent.toml", "api_port = 8770\n");
  Options o{.OS = "linux", .Root = t.path, .AllowNonRoot = true, .EUID = 1000};
  auto r = prepare(o);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->l.Config, t.path + "/etc/kelmo-agent/kelmo-agent.toml");
  EXPECT_EQ(r->l.DataDir, t.path + "/var/lib/kelmo-agent");
  EXPECT_EQ(r->l.KeyFile, t.path + "/etc/kelmo-agent/secret.key");
  // Config, key and data stay where the old install had them, but the binary and the unit take the
  // current names. Data is therefore not moved by an upgrade, and only one unit name has to be
  // managed.
  EXPECT_EQ(r->l.Binary, t.path + "/usr/local/bin/orim-agent");
  EXPECT_EQ(r->l.ServiceFile, t.path + "/etc/systemd/system/orim-agent.service");
  EXPECT_TRUE(r->sandbox);
  // dry is set although DryRun is not, so it does not mean that no file is written: a sandbox run
  // does write its files and only prints the system commands.
  EXPECT_TRUE(r->dry);
}

TEST(ApplyConfig, SandboxKeepsPathsUnderTheRoot) {
  Layout l = LayoutFor("linux", "/tmp/s", "/root");
  config::Config c;
  c.DataDir = "/var/lib/orim-agent";  // the default, outside the root: the layout's stays
  c.DBPath = "/var/lib/orim-agent/orim-agent.db";
  c.KeyFile = "/tmp/s/etc/x.key";
  // Three cases meet here: a default path outside the root gives way to the layout's own, a path
  // already under the root is taken over, and any other path is an error.
  ASSERT_TRUE(l.applyConfig(c, "/tmp/s"));
  EXPECT_EQ(l.DataDir, "/tmp/s/var/lib/orim-agent");
  EXPECT_EQ(l.DBPath, "/tmp/s/var/lib/orim-agent/orim-agent.db");
  EXPECT_EQ(l.KeyFile, "/tmp/s/etc/x.key");
  // Neither a default nor under the root. Taking it over would let a sandbox run write to the real
  // host, and silently replacing it would ignore the config, so the call fails.
  c.KeyFile = "/etc/elsewhere.key";
  auto r = l.applyConfig(c, "/tmp/s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "/etc/elsewhere.key is outside the sandbox root /tmp/s");
  EXPECT_TRUE(under("/tmp/s/a", "/tmp/s"));
  // The comparison is by whole path components after ".." is resolved: this one is really /tmp/x.
  // /tmp/sx merely begins with the same letters, while "..x" is an ordinary file name and stays
  // inside.
  EXPECT_FALSE(under("/tmp/s/../x", "/tmp/s"));
  EXPECT_FALSE(under("/tmp/sx", "/tmp/s"));
  EXPECT_TRUE(under("/tmp/s/..x", "/tmp/s"));
}

TEST(CheckDataPath, SyncedAndNetworkFolders) {
  TempDir t;
  const std::string home = t.path + "/Users/ann";
  // Together with the next line this lays out a home whose Documents folder iCloud holds, which is
  // the reason the first two messages give.
  fs::create_directories(home + "/Library/Mobile Documents/com~apple~CloudDocs/Documents");
  fs::create_directories(home + "/Documents");
  fs::create_directories(home + "/Library/CloudStorage/Dropbox");
  // A second way into the synced folder. The check has to follow the link to notice, yet its
  // message keeps the path as the user gave it.
  fs::create_symlink(home + "/Documents", t.path + "/docs");
  auto local = [](const std::string&) -> Result<FSKind> { return FSKind{false, ""}; };
  auto nfs = [](const std::string&) -> Result<FSKind> { return FSKind{true, "nfs"}; };
  const std::string tail =
      "; choose a local folder that is not synced (the default is ~/Library/Application Support/Orim Agent)";
  // The cloud rules apply to macOS only: the same Documents folder that is refused there passes on
  // Linux. The network check does apply on Linux, where the answer of the probe alone decides.
  struct Case {
    std::string os, folder;
    NetFSFunc probe;
    std::string err;
  } cases[] = {
      {"darwin", home + "/Documents/agent", local,
       "refusing to keep the database in " + home +
           "/Documents/agent: iCloud syncs ~/Documents (Desktop & Documents Folders is on)" + tail},
      {"darwin", t.path + "/docs/agent", local,
       "refusing to keep the database in " + t.path +
           "/docs/agent: iCloud syncs ~/Documents (Desktop & Documents Folders is on)" + tail},
      {"darwin", home + "/Library/Mobile Documents/x", local,
       "refusing to keep the database in " + home +
           "/Library/Mobile Documents/x: it is in iCloud Drive (~/Library/Mobile Documents)" + tail},
      {"darwin", home + "/Library/CloudStorage/Dropbox/a", local,
       "refusing to keep the database in " + home +
           "/Library/CloudStorage/Dropbox/a: it is in a cloud-synced folder (~/Library/CloudStorage)" + tail},
      {"linux", home + "/Documents/agent", local, ""},
      {"darwin", home + "/Library/Application Support/Orim Agent", local, ""},
      {"linux", "/var/lib/orim-agent", nfs,
       "refusing to keep the database in /var/lib/orim-agent: it is on a network file system (nfs)" + tail},
  };
  for (const auto& c : cases) {
    auto r = CheckDataPath(c.os, c.folder, home, c.probe);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().What();
      continue;
    }
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error().What(), c.err);
    // All the refusals share one sentinel, for cloud folders and network mounts alike.
    EXPECT_TRUE(Is(r.error(), kErrSyncedPath));
  }
  auto failing = [](const std::string&) -> Result<FSKind> { return Error("no statfs"); };
  // Neither a nor b exists, so the question goes to the nearest folder that does, and the message
  // names that one. A probe that fails stops the check; the folder is not taken for local.
  auto r = CheckDataPath("linux", t.path + "/a/b", home, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "cannot check the file system of " + t.path + ": no statfs");
}

TEST(NetworkFS, LocalFileSystemsAreLocal) {
  for (const char* p : {"/tmp", "/", "/proc", "/dev/shm"}) {
    // Some of these exist on Linux only, so a missing one is skipped.
    if (!fs::exists(p)) continue;
    auto k = NetworkFS(p);
    ASSERT_TRUE(k) << p;
    EXPECT_FALSE(k->Network) << p;
  }
}

TEST(Ports, PickPortsSkipsBusyOnes) {
  // Builds a probe that calls the listed ports busy and all others free. The list is captured by
  // copy because the returned function outlives the parameter.
  auto held = [](std::vector<int> busy) {
    return [busy](int p) { return std::find(busy.begin(), busy.end(), p) == busy.end(); };
  };
  // The API wants 8770, which is busy, and moves to 8771. That is the port MCP wanted, so MCP goes
  // on to 8772 although the probe calls 8771 free: the two must never share one.
  auto r = PickPorts(8770, 8771, held({8770}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::pair<int, int>{8771, 8772}));
  // No port is busy in this case, so the error comes from the range check alone.
  r = PickPorts(0, 8771, held({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "API: port 0 is out of range (1-65535)");
  r = PickPorts(8770, 70000, held({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "MCP: port 70000 is out of range (1-65535)");
  // The API gets 65534. MCP finds 65535 busy with nothing above it, and the search ends there
  // instead of starting again from low numbers.
  r = PickPorts(65534, 65535, held({65535}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "MCP: no free port from 65535");
  EXPECT_TRUE(Is(r.error(), kErrNoFreePort));
}

TEST(Ports, PortFreeSeesAListener) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the initialiser, so the kernel picks a free one; the number is
  // read back below. A fixed port could clash with another process.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  EXPECT_FALSE(PortFree("127.0.0.1", port));
  ::close(fd);
  // The same port after the close, which shows that the listener was the reason for the first
  // answer.
  EXPECT_TRUE(PortFree("127.0.0.1", port));
}

TEST(RenderTOML, FreshLinuxInstall) {
  Bootstrap b;
  b.APIPort = 8770;
  b.MCPPort = 8771;
  b.DataDir = "/var/lib/orim-agent";
  b.KeyFile = "/etc/orim-agent/secret.key";
  b.DBPath = "/var/lib/orim-agent/orim-agent.db";
  auto got = RenderTOML(b);
  ASSERT_TRUE(got);
  // The whole text is compared, comments included, because later installs keep the file: whatever
  // the first one writes is what the user goes on reading and editing.
  EXPECT_EQ(*got,
            "# Orim AI bootstrap config (written by `orim-agent install`; it never rewrites this file).\n"
            "# Only what the daemon needs before its database opens. Every other setting lives in the database "
            "and is\n"
            "# edited in the web UI. ORIM_AGENT_* environment variables override these keys.\n"
            "\n"
            "api_host = \"127.0.0.1\"\n"
            "api_port = 8770\n"
            "mcp_port = 8771\n"
            "allowed_hosts = [\"localhost\", \"127.0.0.1\", \"::1\"]\n"
            "data_dir = \"/var/lib/orim-agent\"\n"
            "key_file = \"/etc/orim-agent/secret.key\"\n"
            "db_path = \"/var/lib/orim-agent/orim-agent.db\"\n");
  // What it writes reads back.
  TempDir t;
  // Quotes and, below, a backslash are legal in Unix file names but special in a TOML string.
  // Written unescaped, a quote would end the value early and a backslash would start an escape, so
  // the path would not read back the same.
  b.DataDir = t.path + "/d \"q\"";
  b.DBPath = b.DataDir + "/orim-agent.db";
  b.KeyFile = t.path + "/k\\ey";
  WriteFile(t.path + "/c.toml", *RenderTOML(b));
  // Reads with the installer's own reader, so the writer and the reader are held to the same
  // escaping.
  auto c = ReadTOML(t.path + "/c.toml", "linux", "/root");
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->DataDir, b.DataDir);
  EXPECT_EQ(c->KeyFile, b.KeyFile);
  EXPECT_EQ(c->APIPort, 8770);
}

TEST(Files, CopyExecutableAndSameFile) {
  TempDir t;
  WriteFile(t.path + "/a", "#!/bin/sh\necho hi\n");
  ASSERT_TRUE(CopyExecutable(t.path + "/a", t.path + "/b"));
  EXPECT_EQ(testing::ModeOf(t.path + "/b"), 0755u);
  // The two are separate files, so this is a comparison by content, not by identity on disk.
  EXPECT_TRUE(SameFile(t.path + "/a", t.path + "/b"));
  WriteFile(t.path + "/c", "other");
  EXPECT_FALSE(SameFile(t.path + "/a", t.path + "/c"));
  // A missing file counts as different and is not an error, so a caller can ask before the first
  // copy exists.
  EXPECT_FALSE(SameFile(t.path + "/a", t.path + "/missing"));
  EXPECT_FALSE(CopyExecutable(t.path + "/missing", t.path + "/d"));
  // The copy does not create missing parent folders; the caller has to make them first.
  EXPECT_FALSE(CopyExecutable(t.path + "/a", t.path + "/no/dir/d"));
  int entries = 0;
  // Counts names that begin with a dot, each adding 0 or 1. Neither the good copy nor the two
  // failed ones may leave a hidden leftover next to the target.
  for (const auto& e : fs::directory_iterator(t.path)) entries += e.path().filename().string().starts_with(".");
  EXPECT_EQ(entries, 0);
  auto exe = Executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->starts_with("/"));
  auto anc = existingAncestor(t.path + "/x/y/z");
  ASSERT_TRUE(anc);
  // Compared in canonical form because the temporary folder may itself lie behind a link, as /tmp
  // does on macOS.
  EXPECT_EQ(*anc, fs::canonical(t.path).string());
}

}  // namespace
}  // namespace orim::install
