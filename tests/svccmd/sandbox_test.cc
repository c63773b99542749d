// The built program installs into a sandbox root as an unprivileged user.
#include <pwd.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "fakes/httpserver/server.h"

namespace {

namespace fs = std::filesystem;

const std::string kAgent = std::string(ORIM_BINARY_DIR) + "/cmd/orim-agent/orim-agent";

struct Ran {
  int code = -1;
  std::string out;
};

// Runs a shell command line (ours: fixed words and temporary paths).
Ran Sh(const std::string& line) {
  Ran r;
  // 2>&1 folds stderr into out, so a test can look for results and warnings in one text. It binds
  // to the last command of the line.
  FILE* p = ::popen((line + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  // pclose returns a wait status, which holds an exit code only after a normal exit; death by a
  // signal gives -1, a value no exit code can have.
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

unsigned ModeOf(const std::string& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky. A missing
  // path gives 0, which matches none of the modes expected below.
  return st.st_mode & 07777;
}

std::string ReadAll(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// -1 stands for a failed open or query, so it cannot be taken for an empty table. Opening
// read-only keeps the check from creating the database it looks for.
int64_t Owners(const std::string& db) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
  sqlite3_stmt* st = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(h, "SELECT count(*) FROM owner", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    n = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return n;
}

// Every path under the root with its mode and content.
std::string Tree(const std::string& root) {
  // Sorted because directory iteration has no fixed order. Owners and times are not part of a
  // line, so equal trees mean equal paths, modes and contents.
  std::vector<std::string> lines;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string line = e.path().string() + " " + std::to_string(ModeOf(e.path().string()));
    if (e.is_regular_file()) line += " " + orim::engine::SHA256Hex(ReadAll(e.path().string()));
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::vector<std::string> Steps(const std::string& out) {
  std::vector<std::string> steps;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Keeps the first word after the arrow: in "==> Deleting the data" the next space is at 12, so
    // 12 - 4 = 8 letters. In a one-word line find gives npos, and the huge length takes the rest.
    if (line.starts_with("==> ")) steps.push_back(line.substr(4, line.find(' ', 4) - 4));
  }
  return steps;
}

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the sandbox install runs the program as the user nobody through runuser, which needs root";
    }
    if (::getpwnam("nobody") == nullptr || !fs::exists("/usr/sbin/runuser")) {
      GTEST_SKIP() << "no user nobody or no runuser on this machine";
    }
    // mkdtemp opens the directory to its owner alone, here root. nobody therefore needs the 0755
    // below to pass through dir_, and must own root_ to install into it.
    char tmpl[] = "/tmp/sandbox-install-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    root_ = dir_ + "/s";
    fs::create_directory(root_);
    struct passwd* pw = ::getpwnam("nobody");
    ASSERT_EQ(::chown(root_.c_str(), pw->pw_uid, pw->pw_gid), 0);
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    // gtest calls TearDown even after a skip in SetUp, when dir_ may still be empty.
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The program as nobody, with the sandbox variables and any extra ones.
  Ran Agent(const std::string& args, const std::string& extra = "") {
    // cd / comes first because nobody may have no access to the directory the test was started in.
    // extra follows the fixed variables, so for a repeated name env takes the value from extra.
    return Sh("cd / && runuser -u nobody -- env ORIM_AGENT_INSTALL_ROOT=" + root_ +
              " ORIM_AGENT_ALLOW_NONROOT=1 ORIM_AGENT_SKIP_ENGINE=1 ORIM_AGENT_SKIP_BUNDLE=1 " + extra + " " + kAgent +
              " " + args);
  }
  std::string S(const std::string& p) const { return root_ + p; }

  std::string dir_, root_;
};

TEST_F(Sandbox, InstallReinstallDryRunAndUninstall) {
  Ran r = Agent("install");
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string config = S("/etc/orim-agent/orim-agent.toml");
  EXPECT_EQ(ModeOf(config), 0600u);
  EXPECT_EQ(ModeOf(S("/etc/orim-agent/secret.key")), 0600u);
  EXPECT_EQ(ModeOf(S("/usr/local/bin/orim-agent")), 0755u);
  EXPECT_EQ(orim::engine::SHA256Hex(ReadAll(S("/usr/local/bin/orim-agent"))), orim::engine::SHA256Hex(ReadAll(kAgent)));
  EXPECT_EQ(Owners(S("/var/lib/orim-agent/orim-agent.db")), 1);
  const std::string unit = S("/etc/systemd/system/orim-agent.service");
  EXPECT_EQ(ModeOf(unit), 0644u);
  EXPECT_NE(ReadAll(unit).find("Environment=\"ORIM_AGENT_CONFIG=" + config + "\""), std::string::npos);
  EXPECT_EQ(Steps(r.out), (std::vector<std::string>{"Orim", "Installing", "Writing", "Generating", "Creating",
                                                    "Leaving", "Leaving", "Installing"}))
      << r.out;
  EXPECT_NE(r.out.find("\nOrim AI is installed.\n"), std::string::npos);

  // Again, with every port taken by nobody's neighbours: the configured ones stay.
  r = Agent("install", "ORIM_AGENT_API_PORT=1");
  ASSERT_EQ(r.code, 0) << r.out;
  // The configuration written by the first install wins over the variable: port 8770 stays, and
  // three steps report that they kept what they found.
  int kept = 0;
  for (const auto& s : Steps(r.out)) kept += s == "Keeping";
  EXPECT_EQ(kept, 3) << r.out;
  EXPECT_NE(r.out.find("http://127.0.0.1:8770/"), std::string::npos);

  const std::string before = Tree(root_);
  r = Agent("install --dry-run");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Tree(root_), before);
  EXPECT_NE(r.out.find("Dry run finished: nothing was changed."), std::string::npos);

  // Takes the place of an engine in the same bin folder: even --purge must leave it, while
  // orim-agent beside it goes.
  std::ofstream(S("/usr/local/bin/claude")) << "engine";
  r = Agent("uninstall");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_TRUE(fs::exists(config));
  r = Agent("uninstall --purge");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(fs::exists(S("/etc/orim-agent")));
  EXPECT_FALSE(fs::exists(S("/var/lib/orim-agent")));
  EXPECT_FALSE(fs::exists(S("/usr/local/bin/orim-agent")));
  EXPECT_TRUE(fs::exists(S("/usr/local/bin/claude")));
}

TEST_F(Sandbox, VersionPin) {
  Ran v = Sh(kAgent + " version");
  std::istringstream words(v.out);
  std::string name, build;
  // The second word of the version line is the build, and the pin accepts it with a leading v.
  words >> name >> build;
  ASSERT_FALSE(build.empty());
  Ran same = Agent("install --dry-run", "ORIM_AGENT_VERSION=v" + build);
  EXPECT_EQ(same.code, 0) << same.out;
  if (build == "dev") return;
  Ran other = Agent("install --dry-run", "ORIM_AGENT_VERSION=0.0.43");
  EXPECT_EQ(other.code, 1);
  EXPECT_NE(other.out.find("orim-agent install: ORIM_AGENT_VERSION=0.0.43, but this binary is " + build +
                           ": download that release (install.sh does). Nothing was changed.\n"),
            std::string::npos)
      << other.out;
}

TEST_F(Sandbox, UnhealthyServiceWarnsWithTheJournalHint) {
  orim::fakes::HttpServer sick([](const orim::fakes::HttpRequest&) {
    orim::fakes::HttpReply r;
    r.status = 503;
    return r;
  });
  // The configuration is in place before the install, so the installer keeps its port and asks the
  // server that answers 503. The test writes it as root, hence the chown to nobody. Code 0 is
  // still expected: a service that does not answer well is a warning.
  fs::create_directories(S("/etc/orim-agent"));
  std::ofstream(S("/etc/orim-agent/orim-agent.toml"))
      << "api_port = " << sick.Port() << "\nmcp_port = 8771\n";
  Sh("chown -R nobody " + root_);
  Ran r = Agent("install", "ORIM_AGENT_HEALTH_TRIES=2");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("orim-agent install: warning: Orim AI did not answer on port " + std::to_string(sick.Port()) +
                       " yet; check: orim-agent doctor, and the service logs (journalctl -u orim-agent.service)\n"),
            std::string::npos)
      << r.out;
}

TEST_F(Sandbox, ALegacyUnitIsRetiredFirst) {
  fs::create_directories(S("/etc/systemd/system"));
  std::ofstream(S("/etc/systemd/system/kelmo-agent.service")) << "[Unit]\n";
  Sh("chown -R nobody " + root_);
  Ran r = Agent("install");
  ASSERT_EQ(r.code, 0) << r.out;
  // In the sandbox systemctl is only printed as "would run", while the unit file is really
  // removed. Positions in the output show the order: the old unit is retired before the first
  // directory is made.
  const size_t retire = r.out.find("    would run: systemctl disable --now kelmo-agent.service\n");
  const size_t mkdir = r.out.find("    + mkdir ");
  ASSERT_NE(retire, std::string::npos) << r.out;
  EXPECT_LT(retire, mkdir);
  EXPECT_FALSE(fs::exists(S("/etc/systemd/system/kelmo-agent.service")));
}

}  // namespace
