/*
 * Drives the configuration loader with a temporary TOML file, a map used as the environment and a
 * map of command-line overrides, then compares the loaded fields or the exact refusal text. The
 * fixture gives each test its own folder, so a test that writes no file sees what the loader does
 * without one. LoadWith fills in the options and calls Load, and Refusal turns a failed load into
 * its message, which lets the refusal tests be plain tables. Tests that care which file is chosen
 * call Load directly. The closing tests check the helpers by themselves, and the last one works on
 * the real process environment instead of a map.
 */
#include "config/config.h"
#include "base/py.h"
#include "base/strings.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace orim::config {
namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture object for each test, so neither the folder nor the file carries over
// from one test to the next.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "config-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string
    // and dir_ may only be taken from it after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Only the path is set here. The file does not exist until a test calls WriteToml, so loading
    // without that call exercises the missing-file case.
    file_ = dir_ + "/orim-agent.toml";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opening the stream truncates the file, so a second call replaces the whole text. The temporary
  // stream is closed at the end of the statement, so the text is in the file before the next Load.
  void WriteToml(const std::string& text) { std::ofstream(file_) << text; }

  // Loads for Linux "system" with the test's file, variables and overrides.
  Result<Config> LoadWith(std::map<std::string, std::string> env = {},
                          std::map<std::string, std::string> overrides = {}, std::string layout = "system",
                          std::string os = "linux") {
    LoadOptions o;
    o.ConfigPath = file_;
    o.OS = std::move(os);
    o.Layout = std::move(layout);
    o.Home = "/home/u";
    // Variables are answered from the map, so what happens to be set in the shell that runs the
    // tests has no influence on the result.
    o.Lookup = base::MapEnv(std::move(env));
    o.Overrides = std::move(overrides);
    return Load(o);
  }
  // Returns the message of a failed load, or "(loaded)" when the load succeeds, so a case that
  // should have been refused shows up as a text mismatch. The kind of the error is checked with
  // EXPECT, which lets the message still reach the caller.
  std::string Refusal(std::map<std::string, std::string> env = {},
                      std::map<std::string, std::string> overrides = {}) {
    auto c = LoadWith(std::move(env), std::move(overrides));
    if (c) return "(loaded)";
    EXPECT_TRUE(Is(c.error(), kErrConfig));
    return c.error().What();
  }

  std::string dir_;
  std::string file_;
};

// With no file, variable or override, each value is a default. Some follow from others: DBPath is
// built from DataDir, and Wiki and AgentEnvOverlay from HomeDir, as later tests show by moving
// those folders.
TEST_F(ConfigTest, DefaultsOfTheLinuxSystemLayout) {
  auto c = LoadWith();
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->OS, "linux");
  EXPECT_EQ(c->Layout, "system");
  EXPECT_EQ(c->ConfigPath, file_);
  EXPECT_EQ(c->DataDir, "/var/lib/orim-agent");
  EXPECT_EQ(c->DBPath, "/var/lib/orim-agent/orim-agent.db");
  EXPECT_EQ(c->KeyFile, "/etc/orim-agent/secret.key");
  EXPECT_EQ(c->HomeDir, "/var/lib/orim-agent/home");
  EXPECT_EQ(c->TasksRoot, "/var/lib/orim-agent/tasks");
  EXPECT_EQ(c->UIDir, "");
  EXPECT_EQ(c->APIHost, "127.0.0.1");
  EXPECT_EQ(c->APIPort, 8770);
  EXPECT_EQ(c->MCPPort, 8771);
  EXPECT_EQ(c->AllowedHosts, (std::vector<std::string>{"localhost", "127.0.0.1", "::1"}));
  EXPECT_FALSE(c->SafeMode);
  EXPECT_EQ(c->LogDir, "");
  EXPECT_EQ(c->ConfigDir, "/etc/orim-agent");
  EXPECT_EQ(c->AgentEnv, "/etc/orim-agent/agent.env");
  EXPECT_EQ(c->MCPDir, "/etc/orim-agent/mcp.d");
  EXPECT_EQ(c->ClaudeBin, "/usr/local/bin/claude");
  EXPECT_EQ(c->AgentEnvOverlay, "/var/lib/orim-agent/home/.config/orim-agent/env");
  EXPECT_EQ(c->MaxTasks, 3);
  EXPECT_EQ(c->Night, "00:00-08:00");
  EXPECT_EQ(c->TZ, "Asia/Tehran");
  EXPECT_EQ(c->Wiki, "/var/lib/orim-agent/home/wiki");
  EXPECT_EQ(c->CDPURL, "http://127.0.0.1:9222");
  EXPECT_EQ(c->FilesDir, "/var/lib/orim-agent/files");
  EXPECT_EQ(c->Rules, "");
  EXPECT_EQ(c->RulesState, "/var/lib/orim-agent/rules-state.json");
  EXPECT_EQ(c->StopGrace, 10);
  EXPECT_EQ(c->IdleClose, 10);
  EXPECT_EQ(c->ExitGrace, 120);
  EXPECT_EQ(c->BGWait, 3600);
  EXPECT_EQ(MCPURL(*c), "http://127.0.0.1:8771/mcp");
}

// The port defaults go by the layout the loader settles on, not the one asked for. Windows is
// asked for "system" but ends up as "user", and so gets 8790 and 8791. An empty layout on darwin
// becomes "system" and gets 8770, although its key file lies under the user's Library folder.
TEST_F(ConfigTest, PortDefaultsFollowTheResolvedLayout) {
  auto user = LoadWith({}, {}, "user");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->APIPort, 8790);
  EXPECT_EQ(user->MCPPort, 8791);
  EXPECT_EQ(user->DataDir, "/home/u/.local/share/orim-agent");
  // The data folder comes from LOCALAPPDATA here, not from Home. The parts are joined with
  // backslashes even though the test itself runs on a POSIX system, so path style must follow the
  // OS option and not the host.
  auto win = LoadWith({{"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}}, {}, "system", "windows");
  ASSERT_TRUE(win);
  EXPECT_EQ(win->Layout, "user");
  EXPECT_EQ(win->APIPort, 8790);
  EXPECT_EQ(win->MCPPort, 8791);
  EXPECT_EQ(win->DataDir, "C:\\Users\\u\\AppData\\Local\\Orim Agent");
  EXPECT_EQ(win->ClaudeBin, "C:\\Users\\u\\AppData\\Local\\Orim Agent\\bin\\claude.exe");
  auto mac = LoadWith({}, {}, "", "darwin");
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->APIPort, 8770);
  EXPECT_EQ(mac->Layout, "system");
  EXPECT_EQ(mac->KeyFile, "/home/u/Library/Application Support/Orim Agent/secret.key");
}

// Each row: a file, variables and overrides, and the port that wins.
TEST_F(ConfigTest, PrecedenceOfFileEnvironmentLegacyAndFlags) {
  // The field what labels a row in failure output. The last two fields are the expected results.
  struct Case {
    const char* what;
    const char* toml;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> overrides;
    int64_t port;
    std::string data_dir;
  };
  // From strongest to weakest the sources are override, ORIM_AGENT_ variable, KELMO_AGENT_
  // variable, file and default. Being set and being used are separate questions: an empty
  // ORIM_AGENT_API_PORT counts as set and hides the legacy 9002, but its empty value is then
  // skipped, so the default 8770 wins. An override may give a relative data_dir, which the file
  // may not.
  const Case cases[] = {
      {"defaults", "", {}, {}, 8770, "/var/lib/orim-agent"},
      {"file", "api_port = 9001\ndata_dir = '/f'\n", {}, {}, 9001, "/f"},
      {"legacy env over file", "api_port = 9001\ndata_dir = '/f'\n",
       {{"KELMO_AGENT_API_PORT", "9002"}, {"KELMO_AGENT_DATA_DIR", "/k"}}, {}, 9002, "/k"},
      {"current env over legacy", "api_port = 9001\n",
       {{"KELMO_AGENT_API_PORT", "9002"}, {"ORIM_AGENT_API_PORT", " 9003 "},
        {"KELMO_AGENT_DATA_DIR", "/k"}, {"ORIM_AGENT_DATA_DIR", "/o"}},
       {}, 9003, "/o"},
      {"empty env is skipped", "api_port = 9001\n", {{"ORIM_AGENT_API_PORT", ""}}, {}, 9001,
       "/var/lib/orim-agent"},
      {"set-but-empty current name hides the legacy one", "", {{"ORIM_AGENT_API_PORT", ""}, {"KELMO_AGENT_API_PORT", "9002"}},
       {}, 8770, "/var/lib/orim-agent"},
      {"flag over everything", "api_port = 9001\n", {{"ORIM_AGENT_API_PORT", "9003"}},
       {{"api_port", "9004"}, {"data_dir", "rel/dir"}}, 9004, "rel/dir"},
      {"empty flag is ignored", "api_port = 9001\n", {{"ORIM_AGENT_API_PORT", "9003"}}, {{"api_port", ""}},
       9003, "/var/lib/orim-agent"},
      // (A variable of 0 is refused like the file's: see the refusals below.)
      {"variable at the top of the range", "", {{"ORIM_AGENT_API_PORT", "65535"}}, {}, 65535, "/var/lib/orim-agent"},
  };
  for (const Case& c : cases) {
    // Written for each row, even when the text is empty, because otherwise the file of the row
    // before would still be in place.
    WriteToml(c.toml);
    auto cfg = LoadWith(c.env, c.overrides);
    ASSERT_TRUE(cfg) << c.what << ": " << cfg.error().What();
    EXPECT_EQ(cfg->APIPort, c.port) << c.what;
    EXPECT_EQ(cfg->DataDir, c.data_dir) << c.what;
    // No row sets db_path, so the database must move with whichever data folder won. A path
    // computed before the sources were merged would fail here.
    EXPECT_EQ(cfg->DBPath, paths::DBPath(c.data_dir)) << c.what;
  }
}

TEST_F(ConfigTest, FileRefusals) {
  // Values are shown in Python's notation, as in ['a', True] and 'it\'s'. The two rows that pair
  // zz with api_port show that keys are checked in the order the file has them: whichever bad key
  // comes first is the one reported. Type matters as well as value, so the quoted "8770" and the
  // float 8770.0 are both refused as ports.
  const std::pair<std::string, std::string> cases[] = {
      {"api_port = 0\n", file_ + ": api_port must be a port number, got 0"},
      {"api_port = 70000\n", file_ + ": api_port must be a port number, got 70000"},
      {"mcp_port = \"8770\"\n", file_ + ": mcp_port must be a port number, got '8770'"},
      {"api_port = 8770.0\n", file_ + ": api_port must be a port number, got 8770"},
      {"data_dir = \"rel\"\n", file_ + ": data_dir must be an absolute path, got 'rel'"},
      {"db_path = \"\"\n", file_ + ": db_path must be an absolute path, got ''"},
      {"api_host = 5\n", file_ + ": api_host must be a string, got 5"},
      {"key_file = [\"a\", true]\n", file_ + ": key_file must be a string, got ['a', True]"},
      {"safe_mode = \"yes\"\n", file_ + ": safe_mode must be true or false, got 'yes'"},
      {"allowed_hosts = [\"a\", 1]\n", file_ + ": allowed_hosts must be a list of strings"},
      {"allowed_hosts = \"a\"\n", file_ + ": allowed_hosts must be a list of strings"},
      {"port = 1\n", file_ + ": unknown key 'port'"},
      {"[server]\napi_port = 1\n", file_ + ": unknown key 'server'"},
      {"zz = 1\napi_port = 'x'\n", file_ + ": unknown key 'zz'"},
      {"api_port = 'x'\nzz = 1\n", file_ + ": api_port must be a port number, got 'x'"},
      {"kelmo_mcp_url = 5\n", file_ + ": kelmo_mcp_url must be a string, got 5"},
      {"ui_dir = 'it\\'s'\n", ""},  // not valid TOML: literal strings have no escapes
      {"trusted_proxy = \"it's \\\\ here\"\nkey_file = 1\n", file_ + ": key_file must be a string, got 1"},
      {"home_dir = \"it's\"\n", file_ + ": home_dir must be an absolute path, got 'it\\'s'"},
      {"database_url = 'postgres://x'\n",
       file_ + ": database_url is no longer used: the database is SQLite now (db_path, default "
               "<data_dir>/orim-agent.db); to bring over an existing Postgres database run `orim-agent db "
               "import-postgres <url>`. Remove it from the file"},
  };
  for (const auto& [toml, want] : cases) {
    WriteToml(toml);
    std::string got = Refusal();
    // An empty want marks the row with broken syntax. Only the start of its message is compared,
    // since the rest is the parser's own wording.
    if (want.empty()) {
      EXPECT_TRUE(got.starts_with(file_ + ": invalid TOML: ")) << got;
    } else {
      EXPECT_EQ(got, want) << toml;
    }
  }
}

TEST_F(ConfigTest, FileValues) {
  WriteToml(
      "# comment\n"
      "allowed_hosts = []\nsafe_mode = true\nkelmo_mcp_url = 'https://mcp.example/x'\n"
      "api_host = ''\ntrusted_proxy = '10.0.0.0/8'\nui_dir = '/ui'\nhome_dir = '/h'\n"
      "[ignored]\nanything = 'goes'\n");
  // The table at the end is still a top-level key.
  EXPECT_EQ(Refusal(), file_ + ": unknown key 'ignored'");
  // The same settings without the table now load. The empty allowed_hosts list is a real value and
  // replaces the three default hosts.
  WriteToml(
      "allowed_hosts = []\nsafe_mode = true\nkelmo_mcp_url = 'https://mcp.example/x'\n"
      "api_host = ''\ntrusted_proxy = '10.0.0.0/8'\nui_dir = '/ui'\nhome_dir = '/h'\n");
  auto c = LoadWith();
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_TRUE(c->AllowedHosts.empty());
  EXPECT_TRUE(c->SafeMode);
  EXPECT_EQ(c->KelmoMCPURL, "https://mcp.example/x");
  EXPECT_EQ(c->APIHost, "127.0.0.1");  // an empty text does not count
  EXPECT_EQ(c->TrustedProxy, "10.0.0.0/8");
  EXPECT_EQ(c->UIDir, "/ui");
  EXPECT_EQ(c->HomeDir, "/h");
  // Neither of these two is set in the file; both are derived from its home_dir.
  EXPECT_EQ(c->Wiki, "/h/wiki");
  EXPECT_EQ(c->AgentEnvOverlay, "/h/.config/orim-agent/env");

  // safe_mode from the file stays on when the flag says nothing.
  auto off = LoadWith({}, {{"safe_mode", ""}});
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->SafeMode);
  // The word is matched in any case. A false from a stronger source must count as a given value,
  // or the file's true would survive.
  auto env_off = LoadWith({{"ORIM_AGENT_SAFE_MODE", "Off"}});
  ASSERT_TRUE(env_off);
  EXPECT_FALSE(env_off->SafeMode);
}

TEST_F(ConfigTest, EnvironmentAndOverrideValues) {
  auto c = LoadWith({{"ORIM_AGENT_ALLOWED_HOSTS", " a , , b "}, {"ORIM_AGENT_SAFE_MODE", " YES "},
                     {"ORIM_AGENT_UI_DIR", "rel"}, {"ORIM_AGENT_API_HOST", " 0.0.0.0 "}},
                    {{"mcp_port", "+42"}, {"allowed_hosts", "x"}});
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->AllowedHosts, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(c->SafeMode);
  EXPECT_EQ(c->UIDir, "rel");
  EXPECT_EQ(c->APIHost, " 0.0.0.0 ");
  EXPECT_EQ(c->MCPPort, 42);
  // The ends of the port range load from every source.
  for (const char* port : {"1", "65535", " +65535 "}) {
    auto env = LoadWith({{"ORIM_AGENT_API_PORT", port}});
    ASSERT_TRUE(env) << port << ": " << env.error().What();
    auto flag = LoadWith({}, {{"mcp_port", port}});
    ASSERT_TRUE(flag) << port << ": " << flag.error().What();
  }
  // The first load hid this variable behind an override, so it is loaded again alone. The text is
  // split at commas, each piece is trimmed and the blank piece between the two commas is dropped.
  auto hosts = LoadWith({{"ORIM_AGENT_ALLOWED_HOSTS", " a , , b "}});
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->AllowedHosts, (std::vector<std::string>{"a", "b"}));
}

// A message names the setting in its current form whichever source was used: KELMO_AGENT_MCP_PORT
// is reported as ORIM_AGENT_MCP_PORT, and the override api_port as --api-port. These messages have
// no file path in front.
TEST_F(ConfigTest, EnvironmentAndOverrideRefusals) {
  const std::string note =
      "the database is SQLite now (db_path, default <data_dir>/orim-agent.db); to bring over an existing "
      "Postgres database run `orim-agent db import-postgres <url>`";
  struct Case {
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> overrides;
    std::string want;
  };
  // Port refusals quote the raw text, ' x ', while the whole-number and number settings quote it
  // trimmed, 'many' and 'later'. ORIM_AGENT_DB is refused even when empty, so being set is enough.
  // Where two variables are bad, one is reported, and the order is fixed: MAX_TASKS before
  // STOP_GRACE, and STOP_GRACE before BG_WAIT. Both "inf" and "1e999", which is too large for a
  // double, are refused because the number must be finite.
  const Case cases[] = {
      {{{"ORIM_AGENT_API_PORT", " x "}}, {}, "ORIM_AGENT_API_PORT must be a port number, got ' x '"},
      {{{"KELMO_AGENT_MCP_PORT", "it's"}}, {}, "ORIM_AGENT_MCP_PORT must be a port number, got 'it\\'s'"},
      {{{"ORIM_AGENT_API_PORT", "99999999999999999999"}}, {},
       "ORIM_AGENT_API_PORT must be a port number, got '99999999999999999999'"},
      // Out of the port range: refused like a port in the file (0, a free
      // port, is allowed here).
      {{{"ORIM_AGENT_API_PORT", "-1"}}, {}, "ORIM_AGENT_API_PORT must be a port number, got '-1'"},
      {{{"ORIM_AGENT_MCP_PORT", " 70000 "}}, {}, "ORIM_AGENT_MCP_PORT must be a port number, got ' 70000 '"},
      {{{"KELMO_AGENT_MCP_PORT", "65536"}}, {}, "ORIM_AGENT_MCP_PORT must be a port number, got '65536'"},
      {{}, {{"api_port", "99999"}}, "--api-port must be a port number, got '99999'"},
      {{}, {{"mcp_port", "-1"}}, "--mcp-port must be a port number, got '-1'"},
      {{{"ORIM_AGENT_SAFE_MODE", "maybe"}}, {},
       "ORIM_AGENT_SAFE_MODE must be true or false (1/0, yes/no, on/off), got 'maybe'"},
      {{{"ORIM_AGENT_DB", ""}}, {},
       "ORIM_AGENT_DB is no longer used: set db_path in the config file (or ORIM_AGENT_DB_PATH); " + note},
      {{{"KELMO_AGENT_DATABASE_URL", "postgres://x"}}, {}, "ORIM_AGENT_DATABASE_URL is no longer used: " + note},
      {{}, {{"api_port", "x"}}, "--api-port must be a port number, got 'x'"},
      {{}, {{"safe_mode", "sure"}}, "--safe-mode must be true or false (1/0, yes/no, on/off), got 'sure'"},
      {{}, {{"port", "1"}}, "unknown setting 'port'"},
      {{{"ORIM_AGENT_MAX_TASKS", " many "}, {"ORIM_AGENT_STOP_GRACE", "x"}}, {},
       "ORIM_AGENT_MAX_TASKS must be a whole number, got 'many'"},
      {{{"ORIM_AGENT_BG_WAIT", "soon"}, {"ORIM_AGENT_STOP_GRACE", " later "}}, {},
       "ORIM_AGENT_STOP_GRACE must be a number, got 'later'"},
      {{{"ORIM_AGENT_IDLE_CLOSE", "inf"}}, {}, "ORIM_AGENT_IDLE_CLOSE must be a number, got 'inf'"},
      {{{"ORIM_AGENT_EXIT_GRACE", "1e999"}}, {}, "ORIM_AGENT_EXIT_GRACE must be a number, got '1e999'"},
  };
  // No file has been written at this point, so a refusal can only come from the row's own
  // variables and overrides.
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.env, c.overrides), c.want);
  // The file is read first: its refusal wins over the environment's.
  WriteToml("api_port = 0\n");
  EXPECT_EQ(Refusal({{"ORIM_AGENT_API_PORT", "x"}}), file_ + ": api_port must be a port number, got 0");
}

// Load passes the 0 through unchanged, so code that reads these fields must be ready for it; no
// port is picked at this stage. Spaces around the 0 make no difference.
TEST_F(ConfigTest, PortZeroFromAVariableOrFlagAsksForAFreePort) {
  auto c = LoadWith({{"ORIM_AGENT_API_PORT", "0"}}, {{"mcp_port", " 0 "}});
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->APIPort, 0);
  EXPECT_EQ(c->MCPPort, 0);
}

TEST_F(ConfigTest, EnvironmentOnlySettings) {
  // Blank values are not treated alike. A blank IDLE_CLOSE keeps the default 10, and an empty WIKI
  // or FILES_DIR falls back to its derived folder, but an empty TZ or CDP_URL is kept and replaces
  // a default that is not empty. Numbers may use forms such as ".5" and "-1e1", which loads as
  // -10.
  auto c = LoadWith({{"ORIM_AGENT_MAX_TASKS", " 5 "},
                     {"ORIM_AGENT_STOP_GRACE", "2.5"},
                     {"ORIM_AGENT_IDLE_CLOSE", " "},
                     {"KELMO_AGENT_EXIT_GRACE", "-1e1"},
                     {"ORIM_AGENT_BG_WAIT", ".5"},
                     {"ORIM_AGENT_WIKI", ""},
                     {"ORIM_AGENT_TZ", ""},
                     {"ORIM_AGENT_FILES_DIR", ""},
                     {"ORIM_AGENT_RULES_STATE", "/s.json"},
                     {"ORIM_AGENT_UI_TOKEN", "tok"},
                     {"KELMO_AGENT_CLAUDE_BIN", "/opt/claude"},
                     {"ORIM_AGENT_CDP_URL", ""},
                     {"ORIM_AGENT_RULES", "/r.json"}});
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->MaxTasks, 5);
  EXPECT_EQ(c->StopGrace, 2.5);
  EXPECT_EQ(c->IdleClose, 10);
  EXPECT_EQ(c->ExitGrace, -10);
  EXPECT_EQ(c->BGWait, 0.5);
  EXPECT_EQ(c->Wiki, "/var/lib/orim-agent/home/wiki");
  EXPECT_EQ(c->TZ, "");
  EXPECT_EQ(c->FilesDir, "/var/lib/orim-agent/files");
  EXPECT_EQ(c->RulesState, "/s.json");
  EXPECT_EQ(c->UIToken, "tok");
  EXPECT_EQ(c->ClaudeBin, "/opt/claude");
  EXPECT_EQ(c->CDPURL, "");
  EXPECT_EQ(c->Rules, "/r.json");

  // The options are built by hand because LoadWith has no parameter for NoTCP. With it set, the
  // default CDP address, which is a TCP one, becomes empty.
  LoadOptions o;
  o.ConfigPath = file_;
  o.OS = "linux";
  o.Home = "/home/u";
  o.Lookup = base::MapEnv({});
  o.NoTCP = true;
  auto notcp = Load(o);
  ASSERT_TRUE(notcp);
  EXPECT_EQ(notcp->CDPURL, "");
}

TEST_F(ConfigTest, WhichFileIsRead) {
  const std::string other = dir_ + "/other.toml";
  std::ofstream(other) << "api_port = 9100\n";
  LoadOptions o;
  o.OS = "linux";
  o.Layout = "user";
  o.Home = dir_ + "/home";
  // The legacy prefix also works for the variable that names the file, and the loaded ConfigPath
  // reports the file that was chosen.
  o.Lookup = base::MapEnv({{"KELMO_AGENT_CONFIG", other}});
  auto c = Load(o);
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->ConfigPath, other);
  EXPECT_EQ(c->APIPort, 9100);

  o.Lookup = base::MapEnv({{"ORIM_AGENT_CONFIG", ""}});
  // The empty variable counts as no choice, so the path comes from the layout and Home. Nothing
  // exists there, which is not an error: the load succeeds with the user layout's default port.
  auto fallback = Load(o);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->ConfigPath, dir_ + "/home/.config/orim-agent/orim-agent.toml");
  EXPECT_EQ(fallback->APIPort, 8790);

  o.ConfigPath = dir_;  // a folder cannot be read
  auto unreadable = Load(o);
  // A missing file is passed over, but a path that exists and can't be read must stop the load, or
  // its settings would be lost without notice.
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().What(), dir_ + ": read " + dir_ + ": is a directory");
}

TEST_F(ConfigTest, EnsureDataDirMakesAPrivateFolder) {
  const std::string d = dir_ + "/a/b";
  // Neither a nor a/b exists yet, so the call has to create the missing parent as well.
  ASSERT_TRUE(EnsureDataDir(d));
  struct stat st{};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries. What remains, 0700, gives
  // access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  ASSERT_TRUE(EnsureDataDir(d));  // an existing folder is left alone
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::ofstream(dir_ + "/file") << "x";
  // An existing path is accepted only when it is a folder; a plain file there is an error.
  auto bad = EnsureDataDir(dir_ + "/file");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "mkdir " + dir_ + "/file: not a directory");
}

TEST(ConfigHelpersTest, ParseBoolLegacyLookupAndCopies) {
  // Case and surrounding spaces are ignored. Text outside the pairs 1/0, yes/no, on/off and
  // true/false gives nullopt instead of false, so a caller can tell a mistyped word from a real
  // "off".
  const std::pair<const char*, std::optional<bool>> bools[] = {
      {"1", true}, {" Yes ", true}, {"ON", true}, {"true", true}, {"0", false}, {"no", false},
      {"Off", false}, {"FALSE", false}, {"", std::nullopt}, {"y", std::nullopt}, {"2", std::nullopt}};
  for (const auto& [in, want] : bools) EXPECT_EQ(ParseBool(in), want) << in;

  // The legacy name is consulted only when the current one is unset: B is set to an empty text,
  // which hides "x". Names without the current prefix, legacy ones included, are looked up as they
  // stand.
  auto lookup = LegacyLookup(base::MapEnv({{"KELMO_AGENT_A", "old"}, {"ORIM_AGENT_B", ""}, {"KELMO_AGENT_B", "x"},
                                           {"OTHER", "o"}}));
  EXPECT_EQ(lookup("ORIM_AGENT_A"), "old");
  EXPECT_EQ(lookup("ORIM_AGENT_B"), "");
  EXPECT_EQ(lookup("ORIM_AGENT_C"), std::nullopt);
  EXPECT_EQ(lookup("OTHER"), "o");
  EXPECT_EQ(lookup("KELMO_AGENT_A"), "old");
  EXPECT_EQ(Env("DATA_DIR"), "ORIM_AGENT_DATA_DIR");

  // Takes NAME=value strings and gives back the pairs to add. Y is left out because its current
  // name already exists, and KELMO_AGENT lacks the final underscore of the prefix. The split is at
  // the first equals sign, so Z keeps "a=b". The expected pairs are in order of name, not of
  // input.
  auto copies = LegacyCopies({"KELMO_AGENT_X=1", "KELMO_AGENT_Y=2", "ORIM_AGENT_Y=keep", "KELMO_AGENT_=e",
                              "KELMO_AGENT=short", "PATH=/bin", "KELMO_AGENT_Z=a=b"});
  EXPECT_EQ(copies, (std::vector<std::pair<std::string, std::string>>{
                        {"ORIM_AGENT_", "e"}, {"ORIM_AGENT_X", "1"}, {"ORIM_AGENT_Z", "a=b"}}));
  // The single quote and the backslash are escaped, the double quote is not. Python's own repr
  // would put it's in double quotes; this form stays with single ones, as the refusal messages do.
  EXPECT_EQ(base::PyReprSingle("a'b\\c\"d"), "'a\\'b\\\\c\"d'");
}

// The process environment outlives the test, and the COPYTEST names do not clash with the settings
// used by the other tests.
TEST(ConfigProcessTest, CopyLegacyEnvSetsOnlyMissingNames) {
  ::setenv("KELMO_AGENT_COPYTEST_A", "legacy", 1);
  ::setenv("KELMO_AGENT_COPYTEST_B", "legacy", 1);
  ::setenv("ORIM_AGENT_COPYTEST_B", "current", 1);
  // A has no current counterpart and receives the legacy value, while B already has one that must
  // not be overwritten.
  CopyLegacyEnv();
  EXPECT_STREQ(::getenv("ORIM_AGENT_COPYTEST_A"), "legacy");
  EXPECT_STREQ(::getenv("ORIM_AGENT_COPYTEST_B"), "current");
}

}  // namespace
}  // namespace orim::config
