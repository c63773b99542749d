/*
 * Runs command lines inside the test process and compares exit codes and both output streams with
 * exact text. RunLine is the common path: it gives Run string streams and a made-up environment,
 * together with either the small Spine registry, whose bodies record what they receive, or the
 * real Commands() registry. Spine covers registration, dispatch, usage and flag parsing without
 * real work, while the real registry covers the help listing, version and config show. The
 * fixtures at the end keep a configuration file in a temporary folder and go on to open the
 * database through OpenShared. Expected texts are written out in full, so a changed message, flag
 * or command must be changed here too.
 */
#include "cli/cli.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "buildinfo/buildinfo.h"
#include "cli/indent.h"
#include "web/web.h"
#include "store/store_fixture.h"

namespace orim::cli {
namespace {

namespace fs = std::filesystem;

// The code starts at -1, which no test here expects, so an outcome that was never filled in cannot
// pass for a real exit.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs one command line against a registry with the given record.
Outcome RunLine(const Registry& r, const std::vector<std::string>& args, Env env = {}) {
  std::ostringstream out, err;
  env.Stdout = &out;
  env.Stderr = &err;
  // A caller's own lookup is kept. Otherwise an empty map is used, so variables of the machine
  // running the tests cannot change the result.
  if (!env.LookupEnv) env.LookupEnv = base::MapEnv({});
  Outcome o;
  o.code = Run(base::Context::Background(), env, args, r);
  o.out = out.str();
  o.err = err.str();
  return o;
}

// A registry shaped like the full program's, with bodies that report
// what they were given.
struct Spine {
  // The command bodies hold a pointer to this object, so a Spine must stay where it was built for
  // as long as its registry is used.
  Registry r;
  // Stays empty until a body runs, which is how the tests tell a refused command from one that was
  // started.
  std::string ran;
  std::vector<std::string> got;

  void Add(std::string name, std::string usage, std::string summary, bool hidden = false, bool server_only = false) {
    Command c;
    c.Name = std::move(name);
    c.Usage = std::move(usage);
    c.Summary = std::move(summary);
    c.Hidden = hidden;
    c.ServerOnly = server_only;
    // Splits the name on blanks and joins it with single spaces, so "db   backup" is recorded as
    // "db backup". The registry gets the raw name and must come to the same form itself.
    std::istringstream words(c.Name);
    std::string n, w;
    while (words >> w) n += (n.empty() ? "" : " ") + w;
    // The normalised name is copied into the body, because c is moved into the registry just
    // below.
    c.Run = [this, n](const base::Context&, Env&, const std::vector<std::string>& args) {
      ran = n;
      got = args;
      return 0;
    };
    r.Register(std::move(c));
  }

  Spine() {
    // The three spaces are deliberate: listing and dispatch must still treat this as the two words
    // "db backup".
    Add("db   backup", "[--out FILE] [--keep N] [config flags]",
        "copy the database (VACUUM INTO) into the backups folder or FILE");
    Add("db restore", "[--restart=false] FILE [config flags]", "replace the database with a backup");
    Add("db import-postgres", "--url URL [--force] [config flags]", "copy");
    Add("db export-postgres", "--url URL [config flags]", "write");
    Add("chat clear", "[--agent SLUG | --task ID] [--handoff] [config flags]", "start a fresh session");
    // The last argument marks the command as server-only, so it runs only when Env::ServerMain is
    // set.
    Add("install", "[--dry-run]", "install or upgrade Orim AI", false, true);
    // A hidden command: it is missing from the expected listing below but can still be called by
    // name.
    Add("token-helper", "", "print an OAuth connector's headers", true);
    Add("doctor", "[--json] [config flags]", "check things");
    // A usage made of blanks must be listed as if it were empty, with no stray spaces before the
    // padding.
    Add("logout", "  ", "sign out");
    Command serve;
    serve.Name = "serve";
    serve.Usage = "[config flags]";
    serve.Summary = "run the daemon (API, UI, MCP, background jobs)";
    // The capture copies serve before Run is assigned, so the copy has the name, usage and summary
    // that the flag set needs but an empty Run, and the command does not contain itself.
    serve.Run = [serve](const base::Context&, Env& env, const std::vector<std::string>& args) {
      auto fs = MakeFlagSet(env, serve);
      // Called for the configuration flags it adds to the set. The loader is never invoked, so no
      // configuration file is read in these tests.
      ConfigLoader load = ConfigFlags(*fs, env);
      if (!fs->Parse(args)) return 2;
      // All flags are optional, so a word left over after parsing is a usage error.
      if (!fs->Args().empty()) {
        UsageLine(env, serve);
        return 2;
      }
      return 0;
    };
    r.Register(serve);
  }
};

// Commands are sorted by name, not by order of registration. Name and usage are padded to 28
// columns and followed by one space, so "logout" gets 23 spaces, while a longer entry such as the
// one for doctor gets just one.
const char* const kSpineUsage =
    "usage: orim-agent <command> [arguments]\n"
    "\n"
    "commands:\n"
    "  chat clear [--agent SLUG | --task ID] [--handoff] [config flags] start a fresh session\n"
    "  db backup [--out FILE] [--keep N] [config flags] copy the database (VACUUM INTO) into the backups folder or FILE\n"
    "  db export-postgres --url URL [config flags] write\n"
    "  db import-postgres --url URL [--force] [config flags] copy\n"
    "  db restore [--restart=false] FILE [config flags] replace the database with a backup\n"
    "  doctor [--json] [config flags] check things\n"
    "  install [--dry-run]          install or upgrade Orim AI\n"
    "  logout                       sign out\n"
    "  serve [config flags]         run the daemon (API, UI, MCP, background jobs)\n"
    "\n"
    "  --version                    print the version\n";

TEST(RegistryTest, RegisterRefusesProgrammingErrors) {
  Registry r;
  Command c;
  // A name of blanks only has no words left once it is split, so it counts as missing.
  c.Name = "   ";
  c.Run = [](const base::Context&, Env&, const std::vector<std::string>&) { return 0; };
  try {
    r.Register(c);
    // Reached only if Register did not throw, and then the test fails.
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "register: a command needs a Name and a Run");
  }
  Command no_body;
  // The opposite case: a good name, but no body to run.
  no_body.Name = "x";
  EXPECT_THROW(r.Register(no_body), std::logic_error);
  // The blanks around the name and the tab inside it are reduced to single spaces, so the next
  // name, "db backup", is the same command and must be refused.
  c.Name = " db\tbackup ";
  r.Register(c);
  c.Name = "db backup";
  try {
    r.Register(c);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "register: duplicate command db backup");
  }
  // The refused duplicate leaves no second entry behind.
  EXPECT_EQ(r.Subcommands("db"), std::vector<std::string>{"backup"});
}

TEST(RunTest, UsageListingAndBuiltinWords) {
  Spine s;
  Outcome none = RunLine(s.r, {});
  // Calling with no command is a mistake, so the listing goes to standard error with code 2.
  // Asking for help prints the same text to standard output with code 0.
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, kSpineUsage);
  for (const char* word : {"-h", "help", "-help", "--help"}) {
    // The second word is not a known command, yet a help word in first place wins and the rest is
    // ignored.
    Outcome o = RunLine(s.r, {word, "frobnicate"});
    EXPECT_EQ(o.code, 0) << word;
    EXPECT_EQ(o.out, kSpineUsage) << word;
    EXPECT_EQ(o.err, "") << word;
  }
  for (const char* word : {"-v", "-version", "--version"}) {
    Outcome o = RunLine(s.r, {word});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, buildinfo::String() + "\n");
  }
}

TEST(RunTest, VersionWordUnderTheLegacyName) {
  Spine s;
  const std::string line = buildinfo::String();
  // "orim-agent " is 11 characters long, so substr(11) is the version line without its leading
  // name. The file name decides which name is printed: a suffix such as -0.1 is accepted, but a
  // folder with the old name has no effect.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/local/bin/kelmo-agent", "kelmo-agent " + line.substr(11)},
      {"/opt/kelmo-agent-0.1", "kelmo-agent " + line.substr(11)},
      {"/opt/kelmo-agent/orim-agent", line},
      {"/usr/local/bin/orim-agent", line},
  };
  for (const auto& [exe, want] : cases) {
    Env env;
    env.Executable = exe;
    Outcome o = RunLine(s.r, {"--version"}, env);
    EXPECT_EQ(o.out, want + "\n") << exe;
  }
  // Only the name at the start is replaced. The same word later in the line stays.
  EXPECT_EQ(VersionWord("orim-agent 1 (x) orim-agent ", "kelmo-agent"), "kelmo-agent 1 (x) orim-agent ");
}

TEST(RunTest, DispatchAndRefusals) {
  // A row with an empty ran field expects that no command body was started.
  struct Case {
    std::vector<std::string> args;
    bool server_main;
    int code;
    std::string ran;
    std::vector<std::string> got;
    std::string err;
  };
  // Used for both a missing and an unknown second word. The list is sorted, like the main listing.
  const std::string db_list = "orim-agent db: expected one of: backup, export-postgres, import-postgres, restore\n";
  // The first two rows show that a command may come as two words or as one quoted word, and that
  // what follows is passed on untouched. Install is refused outside the server binary even for a
  // dry run. The row with a tab and a quote checks that an unknown word is printed escaped, so it
  // cannot break up the message.
  const Case cases[] = {
      {{"db", "backup", "--out", "x"}, false, 0, "db backup", {"--out", "x"}, ""},
      {{"db backup", "y"}, false, 0, "db backup", {"y"}, ""},
      {{"token-helper", "--llm"}, false, 0, "token-helper", {"--llm"}, ""},
      {{"install"}, true, 0, "install", {}, ""},
      {{"install", "--dry-run"}, false, 2, "", {},
       "orim-agent install: refused: it installs or removes the system service, and only the orim-agent server "
       "binary manages the service (the desktop app runs its own agent)\n"},
      {{"db"}, false, 2, "", {}, db_list},
      {{"db", "vacuum"}, false, 2, "", {}, db_list},
      {{"chat"}, false, 2, "", {}, "orim-agent chat: expected one of: clear\n"},
      {{"frobnicate"}, false, 2, "", {}, "orim-agent: unknown command \"frobnicate\" (see orim-agent help)\n"},
      {{"fro\tb\"x", "db"}, false, 2, "", {}, "orim-agent: unknown command \"fro\\tb\\\"x\" (see orim-agent help)\n"},
      {{"clear"}, false, 2, "", {}, "orim-agent: unknown command \"clear\" (see orim-agent help)\n"},
  };
  for (const Case& c : cases) {
    // A new Spine for each row, so ran and got hold nothing from the row before.
    Spine s;
    Env env;
    env.ServerMain = c.server_main;
    Outcome o = RunLine(s.r, c.args, env);
    EXPECT_EQ(o.code, c.code) << testing::PrintToString(c.args);
    EXPECT_EQ(s.ran, c.ran) << testing::PrintToString(c.args);
    EXPECT_EQ(s.got, c.got) << testing::PrintToString(c.args);
    EXPECT_EQ(o.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(o.out, "");
  }
}

TEST(RunTest, CommandFlagParser) {
  Spine s;
  // Flags are listed by name in alphabetical order with one dash, although two dashes are accepted
  // as well.
  const std::string serve_usage =
      "usage: orim-agent serve [config flags]\n"
      "  -api-host string\n    \tAPI listen address\n"
      "  -api-port string\n    \tAPI port\n"
      "  -config string\n    \tbootstrap TOML (default: $ORIM_AGENT_CONFIG, else the per-OS path)\n"
      "  -data-dir string\n    \tdata directory\n"
      "  -db-path string\n    \tSQLite database file\n"
      "  -mcp-port string\n    \tbuilt-in MCP server port\n"
      "  -safe-mode\n    \tserve reads only, with no outbound side effects\n"
      "  -ui-dir string\n    \tserve the UI from this directory instead of the embedded one\n";
  Outcome help = RunLine(s.r, {"serve", "--help"});
  // Asking a single command for help gives 2 and writes to standard error, unlike the help word of
  // the whole program.
  EXPECT_EQ(help.code, 2);
  EXPECT_EQ(help.err, serve_usage);
  Outcome bad = RunLine(s.r, {"serve", "--port", "1"});
  EXPECT_EQ(bad.code, 2);
  // The unknown flag is reported with one dash, even though it was given with two.
  EXPECT_EQ(bad.err, "flag provided but not defined: -port\n" + serve_usage);
  // A boolean flag does not take the next word as its value, so "now" is left over as an argument
  // and refused.
  Outcome extra = RunLine(s.r, {"serve", "--safe-mode", "now"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.err, "usage: orim-agent serve [config flags]\n");
  // The two dashes end the flags, so x becomes an argument and is refused. With nothing behind
  // them, as in the next line, the command runs.
  EXPECT_EQ(RunLine(s.r, {"serve", "-api-port=1", "--", "x"}).code, 2);
  EXPECT_EQ(RunLine(s.r, {"serve", "-api-port=1", "--"}).code, 0);
}

TEST(RunTest, DoubleClickNoticeWaitsForEnter) {
  Spine s;
  // The leading newline stands for the Enter key. The text after it shows how much of the input
  // was consumed.
  std::istringstream in("\nleft over");
  Env env;
  env.Stdin = &in;
  // Replaces the real detection, so the notice can be tested on a machine where no Explorer
  // started the program.
  env.LaunchedFromExplorer = [] { return true; };
  Outcome o = RunLine(s.r, {}, env);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err,
            "This is the Orim AI command line tool, not the app.\n"
            "\n"
            "To install the app, download orim-agent-desktop_windows_amd64-setup.exe\n"
            "(orim-agent-desktop_windows_arm64-setup.exe on an ARM PC) from the Orim AI\n"
            "releases page and run it. The app opens in its own window and walks you through setup.\n"
            "\n"
            "Press Enter to close this window.");
  std::string rest;
  std::getline(in, rest);
  // The notice may read only up to the first newline and must leave the rest.
  EXPECT_EQ(rest, "left over");
  // The real detection, in contrast to the stub above, has to say no in a test run.
  EXPECT_FALSE(LaunchedFromExplorer());
}

TEST(RunTest, CommandsSeeTheLegacyFallback) {
  Registry r;
  // Optional, so that a variable set to an empty text can be told from one that is not set.
  std::optional<std::string> seen;
  bool allow = false;
  Command c;
  c.Name = "probe";
  c.Run = [&](const base::Context&, Env& env, const std::vector<std::string>&) {
    // The body asks only for the current name. A value stored under the old name can come back
    // only if Run wrapped the lookup before calling the command.
    seen = env.LookupEnv("ORIM_AGENT_X");
    allow = AllowNonRoot(env);
    return 0;
  };
  r.Register(c);
  // The old name is used only when the current one is absent. In the second row the current names
  // are set but empty, and they still win, so the result is an empty text and no permission. Only
  // the value 1 gives permission: "true" does not.
  const std::tuple<std::map<std::string, std::string>, std::optional<std::string>, bool> cases[] = {
      {{{"KELMO_AGENT_X", "old"}, {"KELMO_AGENT_ALLOW_NONROOT", "1"}}, "old", true},
      {{{"ORIM_AGENT_X", ""}, {"KELMO_AGENT_X", "old"}, {"ORIM_AGENT_ALLOW_NONROOT", ""},
        {"KELMO_AGENT_ALLOW_NONROOT", "1"}},
       "", false},
      {{{"ORIM_AGENT_ALLOW_NONROOT", "true"}}, std::nullopt, false},
      {{{"ORIM_AGENT_ALLOW_NONROOT", "1"}}, std::nullopt, true},
  };
  for (const auto& [vars, want, want_allow] : cases) {
    Env env;
    env.LookupEnv = base::MapEnv(vars);
    EXPECT_EQ(RunLine(r, {"probe"}, env).code, 0);
    EXPECT_EQ(seen, want);
    EXPECT_EQ(allow, want_allow);
  }
}

TEST(CommandsTest, OnlyTheCommandsThatExist) {
  // Uses the real registry, so adding, renaming or rewording a command that is listed means
  // updating this text. Entries longer than the column are followed by a single space, as in the
  // small registry.
  Outcome o = RunLine(Commands(), {"help"});
  EXPECT_EQ(o.out,
            "usage: orim-agent <command> [arguments]\n"
            "\n"
            "commands:\n"
            "  access reset [config flags]  remove the whole policy: no domain, no built-in HTTPS\n"
            "  access status [config flags] show the domain policy\n"
            "  background check [--id UUID] [--key KEY --can-wait < input.json] [--state FILE] [config flags] Kelmo 1.2 Economy deferred text jobs; check emits only new results, without model turns\n"
            "  background get [--id UUID] [--key KEY --can-wait < input.json] [--state FILE] [config flags] Kelmo 1.2 Economy deferred text jobs; check emits only new results, without model turns\n"
            "  background models [--id UUID] [--key KEY --can-wait < input.json] [--state FILE] [config flags] Kelmo 1.2 Economy deferred text jobs; check emits only new results, without model turns\n"
            "  background submit [--id UUID] [--key KEY --can-wait < input.json] [--state FILE] [config flags] Kelmo 1.2 Economy deferred text jobs; check emits only new results, without model turns\n"
            "  chat clear [--agent SLUG | --task ID] [--handoff] [config flags] start a fresh session in a chat through the running agent (root on Linux)\n"
            "  config show [--config FILE] [overrides] print the resolved configuration\n"
            "  db backup [--out FILE] [--keep N] [config flags] copy the database (VACUUM INTO) into the backups folder or FILE\n"
            "  db export-postgres --url URL [config flags] write the SQLite database into an empty Postgres database (rollback)\n"
            "  db import-postgres --url URL [--force] [config flags] copy Python's Postgres database into a new SQLite database\n"
            "  db restore [--restart=false] FILE [config flags] replace the database with a backup (stops and restarts the service around it)\n"
            "  decide < request.json        ask the Orim decision layer (JSON on stdin, answers on stdout; inside a run)\n"
            "  doctor [--json] [config flags] check git, the agent engine, ffmpeg, the browser, the wiki remote, the "
            "database, the key, ports and the service\n"
            "  google import [--replace-signin] [config flags] < settings.json set the Google connector's OAuth client (and carry over a sign-in) from JSON on stdin (root on Linux)\n"
            "  install [--dry-run] [--api-port N] [--mcp-port N] [--engine-version stable|latest|X.Y.Z] [--skip-engine] "
            "install or upgrade Orim AI: config, key, the agent engine and the service (systemd as root on Linux, a "
            "LaunchAgent as you on macOS)\n"
            "  login [config flags]         sign in with your Orim account: open the link, sign in, paste the code here\n"
            "  logout [config flags]        sign out of Orim: revoke this agent's sign-in and forget it\n"
            "  reset-password [config flags] set the owner's password and sign out every session (root on Linux)\n"
            "  search --reindex [config flags] build the search index anew from the database and the wiki (the server "
            "stopped)\n"
            "  serve [config flags]         run the daemon (API, UI, MCP, background jobs)\n"
            "  skills list [-v]|verify      the skill store catalog built into this binary (list it, verify its signature and hashes)\n"
            "  uninstall [--purge] [--dry-run] stop and remove the service; --purge also deletes the data, config and "
            "key\n"
            "  update [--check] [config flags] install the newest signed release (--check: only print current and latest)\n"
            "  version [--json]             print the version\n"
            "\n"
            "  --version                    print the version\n");
  EXPECT_EQ(RunLine(Commands(), {"nosuch"}).err, "orim-agent: unknown command \"nosuch\" (see orim-agent help)\n");
  // With a single subcommand, the message still has the form of a list.
  EXPECT_EQ(RunLine(Commands(), {"config"}).err, "orim-agent config: expected one of: show\n");
}

TEST(VersionTest, LineAndJSON) {
  const buildinfo::Stamp& s = buildinfo::Stamped();
  // Extra words after version are ignored and do not cause a usage error.
  Outcome line = RunLine(Commands(), {"version", "extra", "args"});
  EXPECT_EQ(line.code, 0);
  EXPECT_EQ(line.out, buildinfo::String() + "\n");
  // The version command prints the current name even when started under the old one. Only the
  // --version flag adapts the name to the executable.
  Env legacy;
  legacy.Executable = "/usr/bin/kelmo-agent";
  EXPECT_EQ(RunLine(Commands(), {"version"}, legacy).out, buildinfo::String() + "\n");

  // One dash, two dashes and an explicit value are three spellings of the same flag.
  for (const char* flag : {"--json", "-json", "-json=true"}) {
    Outcome js = RunLine(Commands(), {"version", flag});
    EXPECT_EQ(js.code, 0);
    // Keys are in alphabetical order. The ui value is worked out from the embedded files in this
    // build, so the test passes with or without a built UI.
    EXPECT_EQ(js.out, "{\"arch\":\"" + s.arch + "\",\"commit\":\"" + buildinfo::Revision() + "\",\"date\":\"" +
                          s.date + "\",\"os\":\"" + s.os + "\",\"ui\":" + (web::HasIndex(web::EmbeddedDist()) ? "true" : "false") +
                          ",\"version\":\"" + s.version + "\"}\n");
  }
  // An explicit false goes back to the plain line.
  EXPECT_EQ(RunLine(Commands(), {"version", "-json=false"}).out, buildinfo::String() + "\n");

  const std::string usage = "usage: orim-agent version [--json]\n  -json\n    \tprint JSON\n";
  Outcome help = RunLine(Commands(), {"version", "--help"});
  EXPECT_EQ(help.code, 2);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err, usage);
  Outcome bad = RunLine(Commands(), {"version", "--json=maybe"});
  EXPECT_EQ(bad.code, 2);
  // A bad value is reported first, followed by the same usage text that help prints.
  EXPECT_EQ(bad.err, "invalid boolean value \"maybe\" for -json: parse error\n" + usage);
}

TEST(IndentTest, LaysOutCompactText) {
  // Empty arrays and objects stay on one line. The text of "d" is full of commas, colons and
  // brackets and has an escaped quote, all of which must be copied without starting new lines.
  EXPECT_EQ(Indent(R"({"a":[],"b":{},"c":[1,{"d":"x,y:{[\"]}"}],"e":null})", "  "),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": \"x,y:{[\\\"]}\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": null\n"
            "}");
  // A string ending in an escaped backslash ends where its quote is.
  EXPECT_EQ(Indent(R"(["a\\",[]])", "\t"), "[\n\t\"a\\\\\",\n\t[]\n]");
  // An empty value at the top level gets no line breaks either.
  EXPECT_EQ(Indent("[]", "  "), "[]");
}

// Runs the real config show against a configuration file in a private folder. The expected output
// is fixed text, so everything that could differ between machines is set by Show.
class ConfigShowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "cfgshow-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Only the path is chosen here. A test that needs the file writes it, and one that does not
    // checks how a missing file is handled.
    file_ = dir_ + "/orim-agent.toml";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Fixes the system, the home folder and the layout, so the defaults do not depend on the host.
  // The environment is exactly the given map, and the flags go behind the two command words.
  Outcome Show(std::vector<std::string> flags, std::map<std::string, std::string> vars = {},
               std::string layout = "system") {
    Env env;
    env.OS = "linux";
    env.Home = dir_ + "/home";
    env.Layout = std::move(layout);
    env.LookupEnv = base::MapEnv(std::move(vars));
    std::vector<std::string> args = {"config", "show"};
    args.insert(args.end(), flags.begin(), flags.end());
    return RunLine(Commands(), args, env);
  }

  std::string dir_;
  std::string file_;
};

TEST_F(ConfigShowTest, PrintsTheWholeRecordInOrder) {
  // The file does not exist at this point, and that is no error: the output consists of defaults
  // only.
  Outcome o = Show({"--config", file_});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // The order is fixed and not alphabetical. Most paths here follow from the data folder or the
  // configuration folder, so a changed base path shows up in several lines.
  EXPECT_EQ(o.out,
            "{\n"
            "  \"OS\": \"linux\",\n"
            "  \"Layout\": \"system\",\n"
            "  \"ConfigPath\": \"" + file_ + "\",\n"
            "  \"DataDir\": \"/var/lib/orim-agent\",\n"
            "  \"DBPath\": \"/var/lib/orim-agent/orim-agent.db\",\n"
            "  \"KeyFile\": \"/etc/orim-agent/secret.key\",\n"
            "  \"HomeDir\": \"/var/lib/orim-agent/home\",\n"
            "  \"TasksRoot\": \"/var/lib/orim-agent/tasks\",\n"
            "  \"UIDir\": \"\",\n"
            "  \"APIHost\": \"127.0.0.1\",\n"
            "  \"APIPort\": 8770,\n"
            "  \"MCPPort\": 8771,\n"
            "  \"AllowedHosts\": [\n"
            "    \"localhost\",\n"
            "    \"127.0.0.1\",\n"
            "    \"::1\"\n"
            "  ],\n"
            "  \"TrustedProxy\": \"\",\n"
            "  \"SafeMode\": false,\n"
            "  \"KelmoMCPURL\": \"\",\n"
            "  \"MCPSocket\": \"\",\n"
            "  \"LogDir\": \"\",\n"
            "  \"ConfigDir\": \"/etc/orim-agent\",\n"
            "  \"AgentEnv\": \"/etc/orim-agent/agent.env\",\n"
            "  \"MCPDir\": \"/etc/orim-agent/mcp.d\",\n"
            "  \"ClaudeBin\": \"/usr/local/bin/claude\",\n"
            "  \"AgentEnvOverlay\": \"/var/lib/orim-agent/home/.config/orim-agent/env\",\n"
            "  \"MaxTasks\": 3,\n"
            "  \"Night\": \"00:00-08:00\",\n"
            "  \"TZ\": \"Asia/Tehran\",\n"
            "  \"UIToken\": \"\",\n"
            "  \"Wiki\": \"/var/lib/orim-agent/home/wiki\",\n"
            "  \"CDPURL\": \"http://127.0.0.1:9222\",\n"
            "  \"FilesDir\": \"/var/lib/orim-agent/files\",\n"
            "  \"Rules\": \"\",\n"
            "  \"RulesState\": \"/var/lib/orim-agent/rules-state.json\",\n"
            "  \"StopGrace\": 10,\n"
            "  \"IdleClose\": 10,\n"
            "  \"ExitGrace\": 120,\n"
            "  \"BGWait\": 3600\n"
            "}\n");
}

// Each row: the file, the variables and the flags, and lines the output
// must hold.
TEST_F(ConfigShowTest, SourcesCombine) {
  struct Case {
    const char* what;
    // Text of the configuration file. An empty text still creates the file, so these rows also
    // cover an empty one.
    std::string toml;
    std::map<std::string, std::string> vars;
    std::vector<std::string> flags;
    std::vector<std::string> lines;
  };
  const std::string d = dir_;
  // A flag wins over a variable, and a variable over the file: with 9001 in the file, 9002 in the
  // environment and 9004 as a flag, the port is 9004. Safe mode is the exception, as
  // --safe-mode=false does not switch off what the file switched on. The host list " a , ,b " is
  // trimmed and loses its empty entry, giving a and b. The byte FF is not valid UTF-8 and is
  // printed as the replacement character.
  const Case cases[] = {
      {"file only", "api_port = 9001\nsafe_mode = true\nallowed_hosts = []\n", {}, {},
       {"\"APIPort\": 9001,", "\"SafeMode\": true,", "\"AllowedHosts\": [],"}},
      {"environment over file", "api_port = 9001\n", {{"ORIM_AGENT_API_PORT", "9002"}}, {}, {"\"APIPort\": 9002,"}},
      {"legacy environment over file", "api_port = 9001\n", {{"KELMO_AGENT_API_PORT", "9003"}}, {},
       {"\"APIPort\": 9003,"}},
      {"current name over legacy", "", {{"KELMO_AGENT_API_PORT", "9003"}, {"ORIM_AGENT_API_PORT", "9002"}}, {},
       {"\"APIPort\": 9002,"}},
      {"flag over environment and file", "api_port = 9001\n", {{"ORIM_AGENT_API_PORT", "9002"}},
       {"--api-port", "9004"}, {"\"APIPort\": 9004,"}},
      {"one-dash flags with =", "", {}, {"-mcp-port=9005", "-data-dir=" + d + "/data", "-db-path", d + "/x.db"},
       {"\"MCPPort\": 9005,", "\"DataDir\": \"" + d + "/data\",", "\"DBPath\": \"" + d + "/x.db\",",
        "\"FilesDir\": \"" + d + "/data/files\","}},
      {"safe-mode=false keeps the file's safe mode", "safe_mode = true\n", {}, {"--safe-mode=false"},
       {"\"SafeMode\": true,"}},
      {"safe-mode flag", "", {{"ORIM_AGENT_SAFE_MODE", "off"}}, {"--safe-mode"}, {"\"SafeMode\": true,"}},
      {"hosts from the environment", "allowed_hosts = ['x']\n", {{"ORIM_AGENT_ALLOWED_HOSTS", " a , ,b "}}, {},
       {"\"AllowedHosts\": [\n    \"a\",\n    \"b\"\n  ],"}},
      {"ui-dir flag and variable", "", {{"ORIM_AGENT_UI_DIR", "/env-ui"}}, {"--ui-dir", "/flag-ui"},
       {"\"UIDir\": \"/flag-ui\","}},
      {"UI token is masked", "", {{"ORIM_AGENT_UI_TOKEN", "s3cret"}}, {}, {"\"UIToken\": \"***\","}},
      {"legacy UI token is masked", "", {{"KELMO_AGENT_UI_TOKEN", "s3cret"}}, {}, {"\"UIToken\": \"***\","}},
      {"durations", "", {{"ORIM_AGENT_STOP_GRACE", "0.5"}, {"ORIM_AGENT_IDLE_CLOSE", "1e-7"},
                         {"ORIM_AGENT_EXIT_GRACE", "1e21"}, {"ORIM_AGENT_BG_WAIT", "123456789.25"}}, {},
       {"\"StopGrace\": 0.5,", "\"IdleClose\": 1e-7,", "\"ExitGrace\": 1e+21,", "\"BGWait\": 123456789.25\n"}},
      {"texts are escaped once, without HTML escaping",
       "", {{"ORIM_AGENT_API_HOST", "a\"<&>\x01\xD8\xB3\xE2\x80\xA8\xFF\\"}}, {},
       {"\"APIHost\": \"a\\\"<&>\\u0001\xD8\xB3\xE2\x80\xA8\xEF\xBF\xBD\\\\\","}},
      {"positional arguments are ignored", "", {}, {"extra"}, {"\"APIPort\": 8770,"}},
  };
  for (const Case& c : cases) {
    // Opening the stream truncates the file, so settings from the row before are gone.
    std::ofstream(file_) << c.toml;
    std::vector<std::string> flags = {"--config", file_};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    Outcome o = Show(flags, c.vars);
    ASSERT_EQ(o.code, 0) << c.what << ": " << o.err;
    // Only the lines that a row is about are looked for. The complete record is compared in the
    // test above.
    for (const std::string& line : c.lines) EXPECT_NE(o.out.find(line), std::string::npos) << c.what << ": " << line << "\n" << o.out;
    // Checked for every row: the token must not show up anywhere in the output, not only on its
    // own line.
    EXPECT_EQ(o.out.find("s3cret"), std::string::npos) << c.what;
  }
}

TEST_F(ConfigShowTest, FileFromTheEnvironmentAndTheUserLayout) {
  std::ofstream(file_) << "mcp_port = 9100\n";
  // No --config flag is given, so the path can come only from the variable, here under its old
  // name.
  Outcome o = Show({}, {{"KELMO_AGENT_CONFIG", file_}}, "user");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("\"ConfigPath\": \"" + file_ + "\","), std::string::npos);
  EXPECT_NE(o.out.find("\"MCPPort\": 9100,"), std::string::npos);
  // The file does not set this port. The user layout has its own default, 8790 instead of 8770,
  // and it places the data folder under the home folder.
  EXPECT_NE(o.out.find("\"APIPort\": 8790,"), std::string::npos);
  EXPECT_NE(o.out.find("\"DataDir\": \"" + dir_ + "/home/.local/share/orim-agent\","), std::string::npos);
}

TEST_F(ConfigShowTest, RefusalsExitOne) {
  struct Case {
    std::string toml;
    std::map<std::string, std::string> vars;
    std::vector<std::string> flags;
    std::string err;
  };
  // Each message names the source of the bad value: the file path, the flag or the variable. A
  // quote inside the value is printed escaped. The retired ORIM_AGENT_DB variable is refused even
  // when it is set to an empty text.
  const Case cases[] = {
      {"api_port = \"8770\"\n", {}, {}, "orim-agent: " + file_ + ": api_port must be a port number, got '8770'\n"},
      {"nope = 1\n", {}, {}, "orim-agent: " + file_ + ": unknown key 'nope'\n"},
      {"", {}, {"--api-port", "x"}, "orim-agent: --api-port must be a port number, got 'x'\n"},
      {"", {}, {"--mcp-port=it's"}, "orim-agent: --mcp-port must be a port number, got 'it\\'s'\n"},
      {"", {{"ORIM_AGENT_DB", ""}}, {},
       "orim-agent: ORIM_AGENT_DB is no longer used: set db_path in the config file (or ORIM_AGENT_DB_PATH); the "
       "database is SQLite now (db_path, default <data_dir>/orim-agent.db); to bring over an existing Postgres "
       "database run `orim-agent db import-postgres <url>`\n"},
      {"", {{"ORIM_AGENT_MAX_TASKS", "lots"}}, {}, "orim-agent: ORIM_AGENT_MAX_TASKS must be a whole number, got 'lots'\n"},
  };
  for (const Case& c : cases) {
    std::ofstream(file_) << c.toml;
    std::vector<std::string> flags = {"--config", file_};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    Outcome o = Show(flags, c.vars);
    EXPECT_EQ(o.code, 1);
    // Nothing may be printed to standard output, so a caller never gets half a record together
    // with an error.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
  // A flag without its value is caught by the flag parser, so the code is 2. Values that parse but
  // are not acceptable give 1.
  Outcome flag_error = Show({"--config"});
  EXPECT_EQ(flag_error.code, 2);
  // Only the beginning is compared, because the list of flags goes on after it.
  EXPECT_TRUE(flag_error.err.starts_with("flag needs an argument: -config\nusage: orim-agent config show "
                                         "[--config FILE] [overrides]\n  -api-host string\n"))
      << flag_error.err;
}

}  // namespace
}  // namespace orim::cli

namespace orim::cli {
namespace {

// Takes over the temporary folder and file path of the fixture above. Its own part goes one level
// lower, calling the helper directly instead of running a command line.
class OpenSharedTest : public ConfigShowTest {
 protected:
  // Parses the flags with the configuration flags and opens the store.
  Shared Open(const std::vector<std::string>& flags, std::string& err) {
    std::ostringstream errs;
    Env env;
    env.OS = "linux";
    env.Home = dir_ + "/home";
    // No variables are set, so each test controls the configuration through the file and the flags
    // alone.
    env.LookupEnv = base::MapEnv({});
    env.Stderr = &errs;
    Command cmd;
    cmd.Name = "db probe";
    // Inside this function the local name fs hides the namespace alias of the same name.
    auto fs = MakeFlagSet(env, cmd);
    ConfigLoader load = ConfigFlags(*fs, env);
    // The test's own file always comes first, so no default path on the host is read.
    std::vector<std::string> args = {"--config", file_};
    args.insert(args.end(), flags.begin(), flags.end());
    // An ASSERT here would not compile, because it returns without a value and this function
    // returns a Shared.
    EXPECT_TRUE(fs->Parse(args));
    // The flags must be parsed before this call, as the loader takes their values from the set.
    Shared s = OpenShared(base::Context::Background(), env, load);
    err = errs.str();
    return s;
  }
};

TEST_F(OpenSharedTest, MakesThePrivateDataFolderAndOpens) {
  // Neither the folder nor its parent exists yet, so both levels have to be created.
  const std::string data = dir_ + "/a/data";
  std::string err;
  Shared s = Open({"--data-dir", data}, err);
  ASSERT_EQ(s.Code, 0) << err;
  EXPECT_EQ(err, "");
  ASSERT_NE(s.Store, nullptr);
  EXPECT_EQ(s.Config.DBPath, data + "/orim-agent.db");
  EXPECT_EQ(s.Store->Path(), s.Config.DBPath);
  // The folder must be exactly 0700, whatever the umask of the test run allows.
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_regular_file(s.Config.DBPath));
  // A command opens the database with a single reader connection.
  EXPECT_EQ(store::testing::ReaderPool(*s.Store)->MaxOpen(), 1);
  // Closed by hand so that an error while closing fails the test.
  EXPECT_TRUE(s.Store->Close());
}

TEST_F(OpenSharedTest, OpensBesideAServerThatHoldsTheLock) {
  const std::string data = dir_ + "/data";
  // A first store on the same database file stays open throughout, in the place of a running
  // server. The second must open and close beside it, and the first must still close properly
  // afterwards.
  auto server = store::Store::Open(base::Context::Background(), data + "/orim-agent.db");
  ASSERT_TRUE(server) << server.error().What();
  std::string err;
  Shared s = Open({"--data-dir", data}, err);
  ASSERT_EQ(s.Code, 0) << err;
  ASSERT_NE(s.Store, nullptr);
  EXPECT_TRUE(s.Store->Close());
  EXPECT_TRUE((*server)->Close());
}

TEST_F(OpenSharedTest, FailuresPrintTheErrorLineAndGiveOne) {
  // A regular file where a folder is needed makes mkdir fail for every user. A folder without
  // permissions would not stop a test run as root.
  std::ofstream(dir_ + "/file") << "x";
  struct Case {
    const char* what;
    std::string toml;
    std::vector<std::string> flags;
    std::string err;
  };
  // One row for each stage in which opening can fail: loading the configuration, creating the data
  // folder and creating the database's folder. In the last row the data folder is fine and only
  // --db-path leads through the regular file.
  const Case cases[] = {
      {"configuration", "nope = 1\n", {}, "orim-agent: " + file_ + ": unknown key 'nope'\n"},
      {"data folder", "", {"--data-dir", dir_ + "/file"}, "orim-agent: mkdir " + dir_ + "/file: not a directory\n"},
      {"database", "", {"--data-dir", dir_ + "/d", "--db-path", dir_ + "/file/x.db"},
       "orim-agent: cannot create the database folder: mkdir " + dir_ + "/file: not a directory\n"},
  };
  for (const Case& c : cases) {
    // Rewritten for each row, so the bad key of the first one does not hide the later failures.
    std::ofstream(file_) << c.toml;
    std::string err;
    Shared s = Open(c.flags, err);
    EXPECT_EQ(s.Code, 1) << c.what;
    // After a failure there is no store to close, and the error line has already been printed, so
    // a caller can simply return the code.
    EXPECT_EQ(s.Store, nullptr) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
  }
}

}  // namespace
}  // namespace orim::cli
