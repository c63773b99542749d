/*
 * Runs the program's command line inside the test process and checks exit codes, output and the
 * files left behind. RunLine gives Run() string buffers for its output and a map for its
 * environment, so a test chooses what the command finds there. The install tests point the
 * installer at a root in a temporary directory. One doctor test also swaps the real PATH, which
 * the whole process shares, and puts it back at its end.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "daemon/instance.h"
#include "store/store.h"

namespace orim::cli {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
  // not a pointer to a literal.
  TempDir() {
    char tmpl[] = "/tmp/svccmd-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

struct Outcome {
  int code = -1;
  std::string out, err;
};

// LookupEnv answers from vars alone, so variables of the tester's own shell do not get in that
// way. server_main = false runs the same line as the desktop program.
Outcome RunLine(const std::vector<std::string>& args, std::map<std::string, std::string> vars,
                bool server_main = true) {
  std::ostringstream out, err;
  Env env;
  env.Stdout = &out;
  env.Stderr = &err;
  env.ServerMain = server_main;
  env.LookupEnv = base::MapEnv(std::move(vars));
  Outcome o;
  o.code = Run(base::Context::Background(), env, args);
  o.out = out.str();
  o.err = err.str();
  return o;
}

std::map<std::string, std::string> SandboxVars(const std::string& root) {
  return {{"ORIM_AGENT_INSTALL_ROOT", root}, {"ORIM_AGENT_ALLOW_NONROOT", "1"}, {"ORIM_AGENT_SKIP_ENGINE", "1"},
          {"ORIM_AGENT_SKIP_BUNDLE", "1"},    {"ORIM_AGENT_OS", "linux"},       {"HOME", "/root"}};
}

TEST(InstallCommand, FlagsAndEnvironment) {
  // extra is laid over SandboxVars and can replace an entry, as the last case does with
  // ORIM_AGENT_OS. An empty out_has or err means the text is not checked, not that it must be
  // empty.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> extra;
    int code;
    std::string out_has, err;
  } cases[] = {
      {{"install", "--api-port", "9000"}, {{"ORIM_AGENT_API_PORT", "9100"}}, 0, "(UI/API port 9000, MCP port 8771)", ""},
      {{"install", "--api-port=0"}, {{"ORIM_AGENT_API_PORT", "9100"}}, 0, "(UI/API port 9100, MCP port 8771)", ""},
      {{"install", "-mcp-port", "9300", "--engine-version", "latest"}, {}, 0, "(UI/API port 8770, MCP port 9300)", ""},
      {{"install", "--dry-run=false"}, {{"ORIM_AGENT_DRY_RUN", "1"}}, 0, "Dry run finished: nothing was changed.", ""},
      {{"install"}, {{"ORIM_AGENT_API_PORT", "x"}}, 1, "",
       "orim-agent: ORIM_AGENT_API_PORT must be a whole number, got \"x\"\n"},
      {{"install", "stray"}, {}, 2, "",
       "usage: orim-agent install [--dry-run] [--api-port N] [--mcp-port N] [--engine-version stable|latest|X.Y.Z] "
       "[--skip-engine]\n"},
      {{"install"}, {{"ORIM_AGENT_VERSION", "0.0.1"}, {"ORIM_AGENT_OS", "windows"}}, 1, "", ""},
  };
  // A port flag beats its variable (9000 over 9100), but the flag value 0 counts as not given, so
  // the variable's 9100 is used. --dry-run=false does not cancel ORIM_AGENT_DRY_RUN=1. A bad
  // variable ends with code 1, a stray word with code 2 and the usage line. Each case gets its own
  // TempDir, so no install finds the files of the one before.
  for (const auto& c : cases) {
    TempDir t;
    auto vars = SandboxVars(t.path + "/s");
    for (const auto& [k, v] : c.extra) vars[k] = v;
    Outcome o = RunLine(c.args, vars);
    EXPECT_EQ(o.code, c.code) << c.args.back() << "\n" << o.out << o.err;
    if (!c.out_has.empty()) {
      EXPECT_NE(o.out.find(c.out_has), std::string::npos) << o.out;
    }
    if (!c.err.empty()) {
      EXPECT_EQ(o.err, c.err);
    }
  }
}

TEST(InstallCommand, RefusalsAndTheDesktopProgram) {
  TempDir t;
  auto vars = SandboxVars(t.path + "/s");
  vars["ORIM_AGENT_OS"] = "windows";
  Outcome o = RunLine({"install"}, vars);
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("orim-agent install: on Windows install Orim AI with the desktop installer"));
  EXPECT_TRUE(o.err.ends_with(". Nothing was changed.\n"));
  // The port variable is bad on purpose: the server binary stops on it with code 1, as in the
  // table above, so code 2 here shows that the refusal comes first.
  Outcome desk = RunLine({"install"}, {{"ORIM_AGENT_API_PORT", "x"}}, /*server_main=*/false);
  EXPECT_EQ(desk.code, 2);
  EXPECT_EQ(desk.err,
            "orim-agent install: refused: it installs or removes the system service, and only the orim-agent server "
            "binary manages the service (the desktop app runs its own agent)\n");
  // uninstall does not take the port flags that install accepts. The variables are built afresh
  // because vars now says windows.
  Outcome un = RunLine({"uninstall", "--api-port", "9000"}, SandboxVars(t.path + "/s"));
  EXPECT_EQ(un.code, 2);
  EXPECT_TRUE(un.err.starts_with("flag provided but not defined: -api-port\n")) << un.err;
  Outcome help = RunLine({"uninstall", "-h"}, SandboxVars(t.path + "/s"));
  EXPECT_EQ(help.code, 2);
  EXPECT_NE(help.err.find("usage: orim-agent uninstall [--purge] [--dry-run]\n"), std::string::npos);
}

TEST(InstallCommand, InstallThenUninstallWithPurge) {
  TempDir t;
  const std::string s = t.path + "/s";
  Outcome in = RunLine({"install"}, SandboxVars(s));
  ASSERT_EQ(in.code, 0) << in.out << in.err;
  EXPECT_TRUE(fs::exists(s + "/etc/systemd/system/orim-agent.service"));
  Outcome un = RunLine({"uninstall", "--purge"}, SandboxVars(s));
  ASSERT_EQ(un.code, 0) << un.out << un.err;
  EXPECT_FALSE(fs::exists(s + "/var/lib/orim-agent"));
  EXPECT_FALSE(fs::exists(s + "/etc/systemd/system/orim-agent.service"));
  EXPECT_NE(un.out.find("==> Deleting the data (--purge; this cannot be undone)\n"), std::string::npos);
}

// The doctor sees the process's PATH; a folder of stand-ins takes its place.
struct PathSwap {
  std::string old;
  explicit PathSwap(const std::string& dir) {
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    old = getenv("PATH");
    setenv("PATH", dir.c_str(), 1);
  }
  ~PathSwap() { setenv("PATH", old.c_str(), 1); }
};

void Program(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// Takes the second word of each line: "WARN  account      not signed in" gives "account".
std::vector<std::string> Names(const std::string& out) {
  std::vector<std::string> names;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string status, name;
    words >> status >> name;
    names.push_back(name);
  }
  return names;
}

TEST(DoctorCommand, OrderFailuresAndJSON) {
  TempDir t;
  const std::string bin = t.path + "/bin";
  fs::create_directories(bin);
  Program(bin + "/git", "echo 'fatal: broken git' >&2; exit 2");
  Program(bin + "/claude", "echo '2.1.90 (Claude Code)'");
  fs::create_directories(t.path + "/data/orim-agent.db");  // a folder where the database should be
  // Declared after t, so it is destroyed first: PATH is restored before the folder it names is
  // deleted.
  PathSwap swap(bin);
  std::map<std::string, std::string> vars = {{"HOME", t.path}, {"ORIM_AGENT_CDP_URL", "http://127.0.0.1:1/<x>"},
                                             {"ORIM_AGENT_KEY_FILE", t.path + "/secret.key"}};
  Outcome o = RunLine({"doctor", "--data-dir", t.path + "/data"}, vars);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(Names(o.out), (std::vector<std::string>{"version", "database", "disk", "secret_key", "git", "node",
                                                    "engine", "ffmpeg", "cdp", "wiki_remote", "account", "bundle_rtk",
                                                    "bundle_codegraph", "bundle_uv", "bundle_chromium", "root_guard",
                                                    "api_port", "mcp_port", "service"}))
      << o.out;
  // The list of failures goes to stderr, also with --json, so stdout stays one JSON document.
  // Programs merely absent from bin, such as node, are not on the list.
  EXPECT_EQ(o.err, "\nfailed: database, git\n");

  Outcome j = RunLine({"doctor", "--json", "--data-dir", t.path + "/data"}, vars);
  EXPECT_EQ(j.code, 1);
  EXPECT_TRUE(j.out.starts_with("[\n  {\n    \"name\": \"version\",\n")) << j.out;
  EXPECT_NE(j.out.find("browser not reachable at http://127.0.0.1:1/\\u003cx\\u003e: "), std::string::npos);
  EXPECT_EQ(j.out.find("<x>"), std::string::npos);
  EXPECT_EQ(j.err, "\nfailed: database, git\n");
  // The version check has no version key; the database check has one.
  const size_t version_end = j.out.find("}");
  // The first } closes the first check. In "name": "version" the word is followed by a comma, so
  // the pattern with the colon finds only a key.
  EXPECT_EQ(j.out.substr(0, version_end).find("\"version\":"), std::string::npos);
  EXPECT_NE(j.out.find("\"name\": \"database\""), std::string::npos);

  Outcome bad = RunLine({"doctor", "extra"}, vars);
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, "usage: orim-agent doctor [--json] [config flags]\n");
}

TEST(DoctorCommand, NoPortChecksBesideADesktopAgent) {
  TempDir t;
  const std::string data = t.path + "/data";
  fs::create_directories(data);
  // The test's own pid makes this the record of a live process.
  ASSERT_TRUE(daemon::WriteInstance(data, ::getpid(), 0, 0, "abc", "0.1.0", 1.0, data + "/mcp.sock", ""));
  std::map<std::string, std::string> vars = {{"HOME", t.path}, {"ORIM_AGENT_KEY_FILE", t.path + "/secret.key"}};
  Outcome o = RunLine({"doctor", "--data-dir", data}, vars);
  const std::string skip = "the desktop app serves Orim AI in its own window: no port to check";
  EXPECT_NE(o.out.find("skip  api_port     " + skip + "\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("skip  mcp_port     " + skip + "\n"), std::string::npos);
  // A stale record (no such process) leaves the ports to be probed.
  ASSERT_TRUE(daemon::WriteInstance(data, 999999999, 0, 0, "abc", "0.1.0", 1.0, data + "/mcp.sock", ""));
  // The pid in the new record is above the Linux maximum of 4194304, so no process can have it.
  o = RunLine({"doctor", "--data-dir", data}, vars);
  EXPECT_EQ(o.out.find(skip), std::string::npos);
}

TEST(DoctorCommand, BesideARunningServerTheStoreOpensSharedAndItsSettingsAreUsed) {
  TempDir t;
  const std::string data = t.path + "/data";
  fs::create_directories(data);
  base::Context ctx;
  // Stays open across the first run, so the doctor has to open the same database while it is in
  // use.
  auto held = store::Store::Open(ctx, data + "/orim-agent.db", 1);  // the running server's hold
  ASSERT_TRUE(held) << held.error().What();
  std::map<std::string, std::string> vars = {{"HOME", t.path}, {"ORIM_AGENT_KEY_FILE", t.path + "/secret.key"}};
  Outcome o = RunLine({"doctor", "--data-dir", data}, vars);
  EXPECT_NE(o.out.find("ok    database     " + data + "/orim-agent.db, schema "), std::string::npos) << o.out << o.err;
  EXPECT_NE(o.out.find("ok    proxy        direct (no proxy set)\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.err.find("settings unreadable"), std::string::npos) << o.err;
  (void)(*held)->Close(ctx);
  // Without a database there is no proxy check and the account is signed out.
  fs::remove_all(data);
  o = RunLine({"doctor", "--data-dir", data}, vars);
  EXPECT_EQ(o.out.find(" proxy "), std::string::npos);
  EXPECT_NE(o.out.find("WARN  account      not signed in"), std::string::npos);
}

}  // namespace
}  // namespace orim::cli
