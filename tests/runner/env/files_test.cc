// The per-run files: the MCP configuration, the JSON writer, the persona
// and the run settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "registry/texts.h"
#include "runner/features.h"
#include "runner/env/env_fixture.h"

namespace orim::runner::testing {
namespace {

// Checks what a run is given on disk: the MCP server list, JSON files, the run settings and the
// persona text. Fixture tests store settings, call the builder and compare exact text, so key
// order and spacing are part of the contract, and files are read back in binary to keep each byte.
// The render tests need no runner and pass PersonaSettings and Tools straight in. Settings,
// installed fakes and hooks add up within a test, so its steps cannot be reordered freely.
std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

class FilesTest : public RunnerTest {
 public:
  void SetUp() override {
    RunnerTest::SetUp();
    r_ = NewRunner();
  }
  void Set(const json::Obj& changes) {
    auto u = reg_->Update(ctx_, changes);
    ASSERT_TRUE(u) << u.error().What();
  }
  // Builds the configuration with the fixed secret "sec" and returns a copy of the server map. It
  // also checks that mcpServers is the only top-level key. A failure is recorded and gives an
  // empty object, on which a check that a server is missing would still pass.
  json::Obj Servers() {
    auto c = r_->MCPConfig(ctx_, "sec", dir_.File("task"));
    EXPECT_TRUE(c) << c.error().What();
    if (!c) return {};
    EXPECT_EQ(c->size(), 1u);
    return *c->Val("mcpServers").IfObj();
  }
  // Gives one-line JSON with the keys in the order they were built, such as type, url, headers.
  // Files from writeJSONFile have sorted keys instead, so expected texts differ in order between
  // the two.
  std::string Text(const json::Value& v) { return json::Marshal(v).value(); }
  RunnerPtr r_;
};

// Each entry stands for one rule: "off" is disabled, "no-flag" has no enabled key and counts as
// on, "kelmo" takes a built-in name, "oauth" is rewritten, "stdio" gets the proxy and "http" stays
// as it is.
TEST_F(FilesTest, MCPServers) {
  Set(json::Obj{{"network.proxy", "http://proxy.example:3128"}});
  Set(json::Obj{{"mcp.servers",
                 json::Obj{
                     {"off", json::Obj{{"command", "x"}, {"enabled", false}}},
                     {"no-flag", json::Obj{{"url", "http://a"}}},
                     {"kelmo", json::Obj{{"url", "http://mine-k"}}},
                     {"oauth", json::Obj{{"type", "http"}, {"url", "http://o"}, {"auth", "oauth"},
                                         {"template", json::Obj{{"id", "t"}, {"version", 1}}}, {"headers", json::Obj{{"Authorization", "Bearer x"}}}}},
                     {"stdio", json::Obj{{"command", "srv"},
                                         {"env", json::Obj{{"HTTPS_PROXY", "http://mine:1"}, {"K", "v"}}}}},
                     {"http", json::Obj{{"type", "http"}, {"url", "http://h"}}},
                 }}});
  Set(json::Obj{{"tools.kelmo_mcp.enabled", true}});
  auto s = Servers();
  EXPECT_FALSE(s.Has("off"));
  EXPECT_TRUE(s.Has("no-flag"));
  // The task secret is sent under two header names with the same value.
  EXPECT_EQ(Text(s.Val("agent")),
            R"({"type":"http","url":"http://127.0.0.1:8766/mcp","headers":{"X-Orim-Agent-Task":"sec","X-Kelmo-Agent-Task":"sec"}})");
  // The built-in server is switched on, yet the owner's entry with that name wins and goes in
  // unchanged. The log line checked at the end tells the owner why.
  EXPECT_EQ(Text(s.Val("kelmo")), R"({"url":"http://mine-k"})");
  // For an oauth entry the stored Authorization header, the auth key and the template are all
  // dropped. A headersHelper command takes their place, so the engine fetches the headers when it
  // needs them.
  EXPECT_EQ(Text(s.Val("oauth")),
            R"({"type":"http","url":"http://o","headersHelper":"'/usr/bin/orim-agent' token-helper"})");
  const json::Value& env = s.Val("stdio").Val("env");
  EXPECT_EQ(env.Val("K").Str(), "v");
  // The configured proxy beats the one the entry brought, while its other variable K stays. Each
  // name in ProxyVarNames is set, since programs differ in which one they read.
  EXPECT_EQ(env.Val("HTTPS_PROXY").Str(), "http://proxy.example:3128");
  for (const auto& n : ProxyVarNames()) EXPECT_NE(env.Get(n), nullptr) << n;
  // This entry has only a URL and no command, so it gets no env object.
  EXPECT_EQ(s.Val("http").Get("env"), nullptr);
  auto logs = Logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "MCP server \"kelmo\": an entry of yours has the name, the built-in Orim MCP is left out"),
            logs.end());
}

TEST_F(FilesTest, SocketModeAndBuiltIns) {
  r_->Cfg.MCPSocket = "/d/run/agent.sock";
  Set(json::Obj{{"tools.kelmo_mcp.enabled", true}});
  InstallFake(cfg_.DataDir, "codegraph");
  auto s = Servers();
  // In socket mode the built-in server becomes a local command that forwards to the socket. The
  // secret then travels in that command's environment instead of in HTTP headers.
  EXPECT_EQ(Text(s.Val("agent")),
            R"({"type":"stdio","command":"/usr/bin/orim-agent","args":["mcp-proxy"],"env":{"ORIM_AGENT_TASK_SECRET":"sec","ORIM_AGENT_MCP_SOCKET":"/d/run/agent.sock"}})");
  // The hosted relay uses the same proxy command and differs by its --path argument.
  EXPECT_EQ(Text(s.Val("kelmo").Val("args")), R"(["mcp-proxy","--path","/mcp/kelmo"])");
  EXPECT_EQ(Text(s.Val("codegraph").Val("args")), R"(["serve","--mcp"])");
  EXPECT_EQ(Text(s.Val("codegraph").Val("env")),
            R"({"CODEGRAPH_TELEMETRY":"0","DO_NOT_TRACK":"1","CODEGRAPH_NO_UPDATE_CHECK":"1"})");
  // Not signed in: no hosted relay, silently.
  Set(json::Obj{{"kelmo.refresh_token", ""}});
  // tools.kelmo_mcp.enabled is still true here; the empty refresh token alone removes the server.
  EXPECT_FALSE(Servers().Has("kelmo"));
}

TEST_F(FilesTest, LegacyFolderAndConnectors) {
  r_->Cfg.MCPDir = dir_.File("mcp");
  std::filesystem::create_directories(r_->Cfg.MCPDir);
  std::ofstream(r_->Cfg.MCPDir + "/a.json")
      << R"({"mcpServers": {"old": {"command": "o", "enabled": false}, "agent": {"url": "http://mine"}}})";
  std::ofstream(r_->Cfg.MCPDir + "/b.json") << "not json";
  auto s = Servers();
  // An entry from the folder is taken as written, with "enabled": false left in. This differs from
  // mcp.servers, where a disabled entry is dropped.
  EXPECT_EQ(Text(s.Val("old")), R"({"command":"o","enabled":false})");
  // The owner's entry named "agent" had a url and no type, so a type of "http" shows that the
  // built-in server took the name.
  EXPECT_EQ(s.Val("agent").Val("type").Str(), "http");
  // The connector's "old" replaces the folder's entry of that name, and "gmail" is added beside
  // it.
  r_->ExtraServers = [](const base::Context&, const std::string&, const std::map<std::string, std::string>&)
      -> Result<json::Obj> { return json::Obj{{"old", json::Obj{{"url", "g"}}}, {"gmail", json::Obj{{"url", "m"}}}}; };
  s = Servers();
  EXPECT_EQ(Text(s.Val("old")), R"({"url":"g"})");
  EXPECT_TRUE(s.Has("gmail"));
  // An exception from the hook must not fail the run. It is caught, logged as a panic, and the
  // configuration is built without the connector's servers.
  r_->ExtraServers = [](const base::Context&, const std::string&, const std::map<std::string, std::string>&)
      -> Result<json::Obj> { throw std::runtime_error("boom"); };
  s = Servers();
  EXPECT_FALSE(s.Has("gmail"));
  auto logs = Logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Google connector: servers left out of this run: panic: \"boom\""),
            logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "MCP server \"old\": the name belongs to the Google connector, entry ignored"),
            logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "MCP server \"agent\": the name is reserved for the built-in server, entry ignored"),
            logs.end());
  bool skipped = false;
  // Only the start of the line is compared, because the rest is the parser's own message. The
  // broken b.json is skipped without losing a.json.
  for (const auto& l : logs) skipped = skipped || l.starts_with("skip " + r_->Cfg.MCPDir + "/b.json: ");
  EXPECT_TRUE(skipped);
  // Once the import ran, the folder is never read again.
  Set(json::Obj{{"setup.env_import", json::Obj{{"done", true}}}});
  // With the hook gone, "old" could come only from a.json, which is still on disk. Its absence
  // shows that the folder was not read.
  r_->ExtraServers = nullptr;
  EXPECT_FALSE(Servers().Has("old"));
}

TEST_F(FilesTest, WriteJSONFileFormAndLinks) {
  const std::string p = dir_.File("f.json");
  ASSERT_TRUE(writeJSONFile(p, json::Obj{{"b", json::Obj{{"z", 1}, {"a", "<&>"}}}, {"a", json::List{}}}));
  // Keys are sorted at each level, the indent is two spaces, an empty list stays on one line,
  // "<&>" is not escaped and no newline ends the file.
  EXPECT_EQ(Read(p), "{\n  \"a\": [],\n  \"b\": {\n    \"a\": \"<&>\",\n    \"z\": 1\n  }\n}");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask 07777 takes in the special bits as well as the permissions, so the mode must be
  // exactly owner read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A link planted at the path is replaced, its target left alone.
  const std::string victim = dir_.File("victim");
  std::ofstream(victim) << "keep";
  const std::string link = dir_.File("link.json");
  std::filesystem::create_symlink(victim, link);
  ASSERT_TRUE(writeJSONFile(link, json::Obj{{"k", "v"}}));
  EXPECT_EQ(Read(victim), "keep");
  // is_symlink looks at the path itself without following it, so this shows that a regular file
  // now stands where the link was.
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(Read(link), "{\n  \"k\": \"v\"\n}");
}

TEST_F(FilesTest, RunSettings) {
  // The rules have four shapes that matter once RTK is on: a plain Bash rule, one that already
  // names rtk, one for another tool and an empty Bash rule.
  Set(json::Obj{{"guardrails.deny", json::List{"Bash(rm -rf:*)", "Bash(rtk x)", "Read(/etc)", "Bash()"}},
                {"guardrails.ask", json::List{"Bash(git push:*)"}}});
  auto path = WriteRunSettings(ctx_, cfg_, reg_.get(), 7, "'h' token-helper --llm", {"/opt/it's/orim-agent"});
  ASSERT_TRUE(path) << path.error().What();
  EXPECT_EQ(*path, cfg_.DataDir + "/run/7.settings.json");
  auto v = json::ParseJSON(Read(*path)).value();
  EXPECT_EQ(v.Val("apiKeyHelper").Str(), "'h' token-helper --llm");
  EXPECT_EQ(Text(v.Val("fallbackModel")), "[]");
  EXPECT_EQ(Text(v.Val("switchModelsOnFlag")), "false");
  // An apostrophe inside single quotes is written by closing the quotes, adding it in double
  // quotes and opening them again, so it's becomes it'"'"'s. The keys come out as command,
  // timeout, type because they were read back from a sorted file.
  EXPECT_EQ(Text(v.Val("hooks").Val("UserPromptSubmit")),
            "[{\"hooks\":[{\"command\":\"'/opt/it'\\\"'\\\"'s/orim-agent' verify-baseline --state '" + cfg_.DataDir +
                "/verification'\",\"timeout\":15,\"type\":\"command\"}]}]");
  EXPECT_EQ(v.Val("hooks").Val("Stop").IfList()->at(0).Val("hooks").IfList()->at(0).Val("timeout").Int(), 120);
  // RTK is not installed at this point, and the hook before each tool call exists for RTK alone.
  EXPECT_EQ(v.Val("hooks").Get("PreToolUse"), nullptr);
  EXPECT_EQ(Text(v.Val("permissions").Val("deny")), R"j(["Bash(rm -rf:*)","Bash(rtk x)","Read(/etc)","Bash()"])j");

  // RTK on: twins of the Bash rules, added once.
  const std::string rtk = InstallFake(cfg_.DataDir, "rtk");
  Set(json::Obj{{"tools.verification.enabled", false}});
  // An empty helper leaves apiKeyHelper out of the file instead of writing an empty command. The
  // same task number writes to the same path again, so the old content is replaced.
  path = WriteRunSettings(ctx_, cfg_, reg_.get(), 7, "", {});
  ASSERT_TRUE(path);
  v = json::ParseJSON(Read(*path)).value();
  EXPECT_EQ(v.Get("apiKeyHelper"), nullptr);
  // Of the four rules only "Bash(rm -rf:*)" gains a twin, "Bash(rtk rm -rf:*)", placed at the end.
  // The rtk rule, the Read rule and the empty one get none, and the originals stay in their order.
  EXPECT_EQ(Text(v.Val("permissions").Val("deny")),
            R"j(["Bash(rm -rf:*)","Bash(rtk x)","Read(/etc)","Bash()","Bash(rtk rm -rf:*)"])j");
  EXPECT_EQ(Text(v.Val("permissions").Val("ask")), R"j(["Bash(git push:*)","Bash(rtk git push:*)"])j");
  EXPECT_EQ(Text(v.Val("hooks")), "{\"PreToolUse\":[{\"hooks\":[{\"command\":\"'" + rtk +
                                      "' hook claude\",\"type\":\"command\"}],\"matcher\":\"Bash\"}]}");
  // addRTK changes its argument, so it works on a copy here. A second pass must leave the rules as
  // they are: no twin of a twin and no twin added twice.
  json::Obj twice = *v.IfObj();
  addRTK(twice, "linux", rtk);
  EXPECT_EQ(Text(twice.Val("permissions").Val("deny")), Text(v.Val("permissions").Val("deny")));
  RemoveRunSettings(cfg_, 7);
  EXPECT_FALSE(std::filesystem::exists(*path));
}

TEST(Quoting, Programs) {
  // On Linux the path is single-quoted for a POSIX shell. On Windows it is put in double quotes
  // and its backslashes stay as they are.
  EXPECT_EQ(quoteProgram("linux", "/a/it's"), "'/a/it'\"'\"'s'");
  EXPECT_EQ(quoteProgram("windows", "C:\\a b\\x.exe"), "\"C:\\a b\\x.exe\"");
  // Without --llm the command is the one that supplies request headers, not the model token.
  EXPECT_EQ(helperCommand("linux", "/x"), "'/x' token-helper");
}

// ---- persona

PersonaSettings Base() { return PersonaSettings{"Ann", "en", "Asia/Tehran", "", "", "/wiki"}; }

TEST(Persona, Render) {
  const Tools none;
  std::string p = renderPersona(Base(), none, false);
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this header.
  EXPECT_EQ(p.rfind("# Orim AI\nYou are Orim AI (in Persian \u00ab\u0627\u0648\u0631\u06cc\u0645 AI\u00bb), made by "
                    "Orim: Ann's personal agent, running on this machine.",
                    0),
            0u);
  EXPECT_EQ(p.find("{owner}"), std::string::npos);
  EXPECT_NE(p.find("## Shared machine\n"), std::string::npos);
  EXPECT_NE(p.find("## Inbox hygiene"), std::string::npos);
  EXPECT_NE(p.find("## Workflows and model budget"), std::string::npos);
  EXPECT_EQ(p.find("## Token-saving tools"), std::string::npos);
  EXPECT_EQ(p.find("## Browser"), std::string::npos);
  // The built-in persona follows the identity header.
  const std::string first(registry::DefaultPersona().substr(0, registry::DefaultPersona().find('\n')));
  // The first line of the default persona is cut at "{owner}" and "Ann" must follow at once. This
  // proves both that the line comes right after the header and that the name was filled in.
  EXPECT_NE(p.find("\n\n" + first.substr(0, first.find("{owner}")) + "Ann"), std::string::npos);

  // The has and lacks lists are searched anywhere in the text. A blank owner becomes "your owner".
  // Rules go where {rules} stands, or to the end under their own heading when the persona has no
  // such mark. A heading at the top of the owner's persona is removed, under its old name too,
  // because the header brings its own.
  struct Case {
    std::string name, persona, rules, owner;
    std::vector<std::string> has, lacks;
  } cases[] = {
      {"empty owner", "Hi {owner}.", "", "  ", {"Hi your owner."}, {}},
      {"rules at the end", "Top.", "be kind to {owner}", "Ann", {"Top.\n\n## Rules from Ann\nbe kind to {owner}\n"}, {}},
      {"rules in place", "A\n{rules}\nB", "r1", "Ann", {"A\n\n## Rules from Ann\nr1\n\nB"}, {}},
      {"heading once", "# Orim AI\n\n\nBody", "", "Ann", {"\n\nBody"}, {"# Orim AI\n\n\n"}},
      {"old heading", "# Orim Agent\nBody", "", "Ann", {"\nBody"}, {"# Orim Agent\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PersonaSettings s = Base();
    s.Persona = c.persona;
    s.Rules = c.rules;
    s.Owner = c.owner;
    std::string out = renderPersona(s, none, false);
    for (const auto& h : c.has) EXPECT_NE(out.find(h), std::string::npos) << out.substr(0, 1500);
    for (const auto& l : c.lacks) EXPECT_EQ(out.find(l), std::string::npos);
    EXPECT_EQ(out.find("# Orim AI\n"), 0u);
    // The search starts at offset 1 to pass the heading found at 0; a second one would mean that
    // the persona's own heading was kept.
    EXPECT_EQ(out.find("# Orim AI\n", 1), std::string::npos);
  }
}

TEST(Persona, BlocksToolsAndImports) {
  // Server rule 1: the marker instead of the four blocks.
  std::string p = renderPersona(Base(), {}, true);
  EXPECT_NE(p.find("\n<orim-rules v=\"1\" owner=\"QW5u\"/>\n"), std::string::npos);
  EXPECT_EQ(p.find("## Inbox hygiene"), std::string::npos);
  // Only CodeGraph: the heading and its line alone.
  Tools cg;
  // An empty Status is enough, since the section depends on the tool being present and not on its
  // details.
  cg.CodeGraph = bundle::Status{};
  p = renderPersona(Base(), cg, false);
  const size_t at = p.find("## Token-saving tools\n");
  ASSERT_NE(at, std::string::npos);
  // The heading with its newline is 22 characters long and "- CodeGraph:" is 12, so the line must
  // follow the heading directly, with no RTK line between.
  EXPECT_EQ(p.compare(at + 22, 12, "- CodeGraph:"), 0);
  EXPECT_NE(p.find("Never index the wiki vault (/wiki) or your home folder.\n"), std::string::npos);
  EXPECT_EQ(p.find("rtk bypass"), std::string::npos);
  // A browser tool adds its section with the owner's name.
  Tools br;
  br.Browser = BrowserTool{"agent_chrome", ""};
  p = renderPersona(Base(), br, false);
  EXPECT_NE(p.find("## Browser\n"), std::string::npos);
  EXPECT_NE(p.find("- The agent opens a separate browser profile on this computer. On desktop, Ann can watch"),
            std::string::npos);
  EXPECT_NE(p.find("`/wiki/Agent/Skills/browser-harness/SKILL.md`"), std::string::npos);
  // With no browser there is no section at all. With a browser but no wiki folder, the text names
  // the skill instead of giving a file path.
  EXPECT_EQ(BrowserRules(std::nullopt, "/w"), "");
  EXPECT_NE(BrowserRules(BrowserTool{"own_chrome", ""}, "").find("the browser-harness skill"), std::string::npos);

  // Wiki imports, only of files that exist, in order.
  store::testing::TempDir w;
  std::filesystem::create_directories(w.File("Brain"));
  std::ofstream(w.File("Autopilot.md")) << "x";
  std::ofstream(w.File("Brain/Memory.md")) << "x";
  PersonaSettings s = Base();
  // The trailing slash checks that the import paths do not get a double one. Autopilot.md was
  // created first but Memory.md is expected first, so the order is fixed by the renderer and not
  // by the folder.
  s.Wiki = w.path() + "/";
  p = renderPersona(s, {}, false);
  EXPECT_TRUE(p.ends_with("\n@" + w.path() + "/Brain/Memory.md\n@" + w.path() + "/Autopilot.md\n")) << p.substr(p.size() - 300);
}

TEST_F(FilesTest, WritePersonaOnceAndPrivately) {
  std::vector<std::string> logs;
  std::mutex mu;
  base::LogFunc logf = [&](std::string_view l) {
    std::lock_guard g(mu);
    logs.emplace_back(l);
  };
  auto p = WritePersona(ctx_, cfg_, reg_.get(), logf);
  ASSERT_TRUE(p) << p.error().What();
  EXPECT_EQ(*p, cfg_.HomeDir + "/.claude/CLAUDE.md");
  auto again = WritePersona(ctx_, cfg_, reg_.get(), logf);
  ASSERT_TRUE(again);
  // The second call finds the same text in place and logs nothing, so two calls leave one line.
  EXPECT_EQ(logs, std::vector<std::string>{"persona written to " + *p});
  struct stat st{};
  ASSERT_EQ(::stat((cfg_.HomeDir + "/.claude").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Renders racing each other leave one whole text.
  Set(json::Obj{{"owner.name", "Bob"}});
  std::vector<std::thread> ts;
  // The threads all render the same settings, so whichever finishes last leaves the same text.
  // They pass no log function, which WritePersona must accept.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { EXPECT_TRUE(WritePersona(ctx_, cfg_, reg_.get(), nullptr)); });
  for (auto& t : ts) t.join();
  PersonaSettings want;
  const std::string text = Read(*p);
  EXPECT_NE(text.find("Bob's personal agent"), std::string::npos);
  // A leftover temporary file would mean that one of the writers did not finish its step.
  EXPECT_FALSE(std::filesystem::exists(*p + ".tmp"));
  EXPECT_TRUE(text.ends_with("\n"));
}

}  // namespace
}  // namespace orim::runner::testing

namespace orim::runner::testing {
namespace {

TEST_F(FilesTest, WritePersonaFollowsTheRecordedServerFeatures) {
  Set(json::Obj{{"owner.name", "Ann"}});
  auto p = WritePersona(ctx_, cfg_, reg_.get(), nullptr);
  ASSERT_TRUE(p) << p.error().What();
  const std::string marker = RulesMarker("Ann");
  // Before any features are saved the full rules are written, so a server that has not announced
  // rule 1 does not leave the persona without them.
  EXPECT_EQ(Read(*p).find(marker), std::string::npos);
  // Once the gateway lists rule 1, the persona carries the marker instead.
  ServerFeatures f;
  f.Rules = std::vector<int64_t>{1};
  ASSERT_TRUE(SaveServerFeatures(cfg_, f));
  ASSERT_TRUE(WritePersona(ctx_, cfg_, reg_.get(), nullptr));
  // The registry did not change between the two calls, so the new text comes from the saved
  // features, which are read at each write. The marker must stand on a line of its own.
  EXPECT_NE(Read(*p).find("\n" + marker + "\n"), std::string::npos);
}

}  // namespace
}  // namespace orim::runner::testing
