// The type checks and validators of the settings, run the way the registry
// runs them: through the catalogue entry of each key.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "registry/catalogue.h"
#include "registry/entry.h"
#include "registry/texts.h"
#include "registry/validators.h"

namespace orim::registry {
namespace {

json::Value J(std::string_view text) {
  auto v = NormalizeJSON(text);
  if (!v) ADD_FAILURE() << "bad fixture JSON: " << text;
  return v ? *v : json::Value();
}

std::string Text(const json::Value& v) { return json::Marshal(v).value_or("<invalid>"); }

struct Case {
  const char* key;
  const char* input;  // JSON text
  // On success the JSON text of the kept value; on refusal the error text.
  const char* want;
  bool ok;
};

Case Good(const char* key, const char* input, const char* kept = nullptr) {
  return {key, input, kept ? kept : input, true};
}
Case Bad(const char* key, const char* input, const char* error) { return {key, input, error, false}; }

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " <- " + c.input);
    const Entry* e = ByKey(c.key);
    ASSERT_NE(e, nullptr);
    auto got = e->Check(J(c.input));
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().What();
      EXPECT_EQ(Text(*got), Text(J(c.want)));
    } else {
      ASSERT_FALSE(got.has_value()) << "accepted as " << Text(*got);
      EXPECT_EQ(got.error().What(), c.want);
      const Error* se = AsError(got.error());
      ASSERT_NE(se, nullptr);
      EXPECT_EQ(se->Key, c.key);
      EXPECT_EQ(se->Key + ": " + se->Msg, c.want);
    }
  }
}

TEST(Check, TypeNames) {
  RunCases({
      Good("max_tasks", "15"),
      Bad("max_tasks", "15.0", "max_tasks: must be int"),
      Bad("max_tasks", "1e1", "max_tasks: must be int"),
      Bad("max_tasks", "true", "max_tasks: must be int"),
      Bad("max_tasks", "\"15\"", "max_tasks: must be int"),
      Bad("max_tasks", "null", "max_tasks: must be int"),
      Bad("chat.idle_reflect_minutes", "9223372036854775808", "chat.idle_reflect_minutes: must be int"),
      Good("bridges.telegram.owner_id", "null"),
      Good("bridges.telegram.owner_id", "-9223372036854775808"),
      Bad("bridges.telegram.owner_id", "\"5\"", "bridges.telegram.owner_id: must be int or null"),
      Bad("bridges.telegram.chat_id", "1.5", "bridges.telegram.chat_id: must be int or null"),
      Bad("owner.name", "null", "owner.name: must be str"),
      Bad("owner.name", "7", "owner.name: must be str"),
      Bad("killed", "1", "killed: must be bool"),
      Good("killed", "false"),
      Bad("guardrails.ask", "{}", "guardrails.ask: must be list"),
      Bad("kelmo.account", "[]", "kelmo.account: must be dict"),
      Good("setup.env_import", "null"),
      Good("setup.env_import", "{\"done\":true}"),
      Bad("setup.env_import", "[]", "setup.env_import: must be dict or null"),
  });
}

TEST(Check, NullForNullableSkipsValidator) {
  Entry e{.Key = "x", .Type = "int?", .Validator = [](const json::Value&) -> Result<json::Value> {
            return fail("validator ran");
          }};
  auto got = e.Check(json::Value());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->IsNull());
  EXPECT_EQ(e.Check(J("1")).error().What(), "x: validator ran");
}

TEST(Check, UnknownTypeAcceptsNothing) {
  Entry e{.Key = "x", .Type = "float"};
  EXPECT_EQ(e.Check(J("1")).error().What(), "x: must be float");
  Entry n{.Key = "y", .Type = "float?"};
  EXPECT_TRUE(n.Check(json::Value()).has_value());
  EXPECT_EQ(n.Check(J("1")).error().What(), "y: must be float or null");
}

// A validator handed a value of another kind than its type (a programming
// error) returns an error that is not a refusal of the value; nothing
// throws, so no such mistake can end a thread.
TEST(Check, ValidatorsGivenTheWrongKindReturnAnError) {
  const struct {
    const char* name;
    ValidatorFunc fn;
    const char* input;
    const char* want;
  } cases[] = {
      {"checkCap", checkCap, "\"5\"", "intOf: not an int"},
      {"checkIdleReflect", checkIdleReflect, "5.5", "intOf: not an int"},
      {"checkArchiveDone", checkArchiveDone, "null", "intOf: not an int"},
      {"checkMediaBudget", checkMediaBudget, "[]", "intOf: not an int"},
      {"CheckNight", CheckNight, "1", "CheckNight: not a string"},
      {"checkTaskModel", checkTaskModel, "{}", "checkTaskModel: not a string"},
      {"checkTZ", checkTZ, "true", "checkTZ: not a string"},
      {"checkURL", checkURL, "[]", "checkURL: not a string"},
      {"checkAbs", checkAbs, "1", "checkAbs: not a string"},
      {"CheckGoogleClientID", CheckGoogleClientID, "1", "CheckGoogleClientID: not a string"},
      {"checkGoogleProject", checkGoogleProject, "1", "checkGoogleProject: not a string"},
      {"checkProxy", checkProxy, "1", "checkProxy: not a string"},
      {"checkNoProxy", checkNoProxy, "1", "checkNoProxy: not a string"},
      {"choice", choice({"a"}), "1", "choice: not a string"},
      {"checkEnvMap", checkEnvMap, "[]", "checkEnvMap: not an object"},
      {"checkServers", checkServers, "\"x\"", "checkServers: not an object"},
      {"checkGroupToggles", checkGroupToggles, "1", "checkGroupToggles: not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json::Value> got = c.fn(J(c.input));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().What(), c.want);
    EXPECT_FALSE(Is(got.error(), kErrValue));
  }
  auto n = intOf(J("\"1\""));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(intOf(J("-42")).value_or(0), -42);
}

TEST(Check, Ranges) {
  RunCases({
      Bad("max_tasks", "0", "max_tasks: max_tasks must be 1-15"),
      Good("max_tasks", "1"),
      Bad("max_tasks", "16", "max_tasks: max_tasks must be 1-15"),
      Bad("max_tasks", "-3", "max_tasks: max_tasks must be 1-15"),
      Bad("chat.idle_reflect_minutes", "-1", "chat.idle_reflect_minutes: must be 0-1440 minutes"),
      Good("chat.idle_reflect_minutes", "0"),
      Good("chat.idle_reflect_minutes", "1440"),
      Bad("chat.idle_reflect_minutes", "1441", "chat.idle_reflect_minutes: must be 0-1440 minutes"),
      Good("work.archive_done_days", "365"),
      Bad("work.archive_done_days", "366", "work.archive_done_days: must be 0-365 days"),
      Bad("work.archive_done_days", "-1", "work.archive_done_days: must be 0-365 days"),
      Good("media.daily_budget", "100000"),
      Bad("media.daily_budget", "100001", "media.daily_budget: must be 0-100000 credits"),
      Bad("media.daily_budget", "-9223372036854775808", "media.daily_budget: must be 0-100000 credits"),
  });
}

TEST(Check, NightWindow) {
  const char* msg = "night: night must be HH:MM-HH:MM (00:00-23:59)";
  RunCases({
      Good("night", "\"23:59-00:00\""),
      Good("night", "\"00:00-08:00\\n\""),  // kept with its line feed
      Bad("night", "\"8:00-9:00\"", msg),
      Bad("night", "\"24:00-01:00\"", msg),
      Bad("night", "\"00:60-01:00\"", msg),
      Bad("night", "\"00:00-08:00\\n\\n\"", msg),
      Bad("night", "\" 00:00-08:00\"", msg),
      Bad("night", "\"00:00-08:00 \"", msg),
      Bad("night", "\"00:00 - 08:00\"", msg),
      Bad("night", "\"\"", msg),
  });
  // The settings API reuses the public validator for its own field.
  EXPECT_EQ(CheckNight(J("\"9:00-10:00\"")).error().What(),
            "night must be HH:MM-HH:MM (00:00-23:59)");
}

TEST(Check, TimeZone) {
  RunCases({
      Good("owner.timezone", "\"UTC\""),
      Good("owner.timezone", "\"Asia/Tehran\""),
      Good("owner.timezone", "\"Europe/Berlin\""),
      Bad("owner.timezone", "\"\"", "owner.timezone: unknown timezone ''"),
      Bad("owner.timezone", "\"Local\"", "owner.timezone: unknown timezone 'Local'"),
      Bad("owner.timezone", "\"/etc/localtime\"", "owner.timezone: unknown timezone '/etc/localtime'"),
      Bad("owner.timezone", "\"Asia/../UTC\"", "owner.timezone: unknown timezone 'Asia/../UTC'"),
      Bad("owner.timezone", "\"Mars/Base\"", "owner.timezone: unknown timezone 'Mars/Base'"),
      Bad("owner.timezone", "\"asia/tehran\"", "owner.timezone: unknown timezone 'asia/tehran'"),
      Bad("owner.timezone", "\" UTC\"", "owner.timezone: unknown timezone ' UTC'"),
      Bad("owner.timezone", "\"Mars's\"", "owner.timezone: unknown timezone \"Mars's\""),
      Bad("owner.timezone", "\"a'b\\\"c\"", "owner.timezone: unknown timezone 'a\\'b\"c'"),
      Bad("owner.timezone", "\"a\\\\b\\tc\"", "owner.timezone: unknown timezone 'a\\\\b\\tc'"),
  });
}

TEST(Check, TaskModel) {
  const char* deferred =
      "tasks.default_model: deferred jobs use orim-agent background; choose a synchronous task "
      "model here";
  const char* bad = "tasks.default_model: background task model must be a model id, or empty to inherit";
  const std::string long_ok = "\"a" + std::string(127, 'b') + "\"";
  const std::string too_long = "\"a" + std::string(128, 'b') + "\"";
  RunCases({
      Good("tasks.default_model", "\" kelmo-1.2 \"", "\"kelmo-1.2\""),
      Good("tasks.default_model", "\"   \"", "\"\""),
      Good("tasks.default_model", "\"vendor/model-x.1:beta_2\""),
      Good("tasks.default_model", long_ok.c_str()),
      Bad("tasks.default_model", too_long.c_str(), bad),
      Bad("tasks.default_model", "\"  KELMO-1.2-ECONOMY \"", deferred),
      // The Kelvin sign folds to k.
      Bad("tasks.default_model", "\"\\u212Aelmo-1.2-economy\"", deferred),
      Good("tasks.default_model", "\"kelmo-1.2-economy2\""),
      Bad("tasks.default_model", "\"my model\"", bad),
      Bad("tasks.default_model", "\"model!\"", bad),
      Bad("tasks.default_model", "\"-model\"", bad),
      Good("tasks.default_model", "\"model\\n\"", "\"model\""),
  });
}

TEST(Check, URLsAndPaths) {
  const char* url_msg = "claude.base_url: must be an http(s):// or socks5:// URL";
  RunCases({
      Good("claude.base_url", "\"\""),
      Good("claude.base_url", "\"https://gw.test/v1\""),
      Good("claude.base_url", "\"socks5h://p.test:1080\""),
      Good("claude.base_url", "\"http://x\\n\""),
      Bad("claude.base_url", "\"ftp://x\"", url_msg),
      Bad("claude.base_url", "\"HTTP://x\"", url_msg),
      Bad("claude.base_url", "\"http://\"", url_msg),
      Bad("claude.base_url", "\" http://x\"", url_msg),
      Bad("claude.base_url", "\"http://a b\"", url_msg),
      Bad("claude.base_url", "\"http://a\\u001cb\"", url_msg),
      Bad("claude.base_url", "\"http://a\\u0085b\"", url_msg),
      Bad("claude.base_url", "\"http://a\\u00a0b\"", url_msg),
      Bad("claude.base_url", "\"http://a\\u3000b\"", url_msg),
      Good("browser.cdp_url", "\"http://127.0.0.1:9222\""),
      Bad("browser.cdp_url", "\"127.0.0.1:9222\"", "browser.cdp_url: must be an http(s):// or socks5:// URL"),
      Good("wiki.path", "\"\""),
      Good("wiki.path", "\"/srv/wiki\""),
      Bad("wiki.path", "\"srv/wiki\"", "wiki.path: must be an absolute path"),
      Bad("rules.path", "\"~/rules.json\"", "rules.path: must be an absolute path"),
  });
}

TEST(Check, Google) {
  const std::string client_msg = "google.client_id: " + GoogleClientIDMessage();
  const char* project_msg = "google.project_id: a Google Cloud project ID (like orim-agent) or number";
  RunCases({
      Good("google.client_id", "\"\""),
      Good("google.client_id", "\" 123-abc.apps.googleusercontent.com \"",
           "\"123-abc.apps.googleusercontent.com\""),
      Bad("google.client_id", "\"123-abc\"", client_msg.c_str()),
      Bad("google.client_id", "\"123.apps.googleusercontent.com.evil\"", client_msg.c_str()),
      Good("google.project_id", "\"\""),
      Good("google.project_id", "\" orim-agent \"", "\"orim-agent\""),
      Good("google.project_id", "\"123456\""),
      Bad("google.project_id", "\"12345\"", project_msg),
      Bad("google.project_id", "\"Orim-agent\"", project_msg),
      Bad("google.project_id", "\"orim\"", project_msg),
      Bad("google.project_id", "\"orim-agent-\"", project_msg),
      Bad("google.project_id", "\"1orim-agent\"", project_msg),
      Good("google.services", "[\"drive\",\"gmail\",\"drive\"]", "[\"gmail\",\"drive\"]"),
      Good("google.services", "[]"),
      Good("google.services",
           "[\"search_console\",\"analytics\",\"contacts\",\"meet\",\"tasks\",\"slides\","
           "\"sheets\",\"docs\",\"drive\",\"calendar\",\"gmail\"]",
           "[\"gmail\",\"calendar\",\"drive\",\"docs\",\"sheets\",\"slides\",\"tasks\",\"meet\","
           "\"contacts\",\"analytics\",\"search_console\"]"),
      Bad("google.services", "[\"mail\",\"gmail\",\"Mail\",\"mail\"]",
          "google.services: unknown Google services: mail, Mail, mail"),
      Bad("google.services", "[\"gmail\",2]", "google.services: must be a list of strings"),
  });
}

TEST(Check, Proxy) {
  RunCases({
      Good("network.proxy", "\"\""),
      Good("network.proxy", "\"  \"", "\"\""),
      Good("network.proxy", "\" http://user:pw@proxy.test:3128 \"",
           "\"http://user:pw@proxy.test:3128\""),
      Bad("network.proxy", "\"ftp://proxy.test\"",
          "network.proxy: unsupported proxy scheme \"ftp\" (http, https, socks5, socks5h)"),
      Bad("network.proxy", "\"http://proxy.test:0\"", "network.proxy: invalid proxy URL http://proxy.test:0: bad port"),
      Bad("network.proxy", "\"http://u:secret@proxy.test/x\"",
          "network.proxy: invalid proxy URL http://u:***@proxy.test/x: only scheme://[user:pass@]host[:port]"),
      Good("network.no_proxy", "\" localhost,10.0.0.0/8 \"", "\"localhost,10.0.0.0/8\""),
      Good("network.no_proxy", "\"a,,*\""),
      Bad("network.no_proxy", "\"localhost,a b\"",
          "network.no_proxy: \"a b\": entries are separated by commas, with no spaces inside"),
  });
  const std::string long_list = "\"" + std::string(4097, 'a') + "\"";
  RunCases({Bad("network.no_proxy", long_list.c_str(), "network.no_proxy: at most 4096 characters")});
}

TEST(Check, Choices) {
  RunCases({
      Good("update.channel", "\"stable\""),
      Bad("update.channel", "\"Stable\"", "update.channel: must be one of stable"),
      Good("browser.mode", "\"agent_chrome\""),
      Bad("browser.mode", "\"chrome\"", "browser.mode: must be one of cdp_url, own_chrome, agent_chrome"),
      Good("bridges.telegram.group_reply", "\"dm\""),
      Bad("bridges.telegram.group_reply", "\"DM\"", "bridges.telegram.group_reply: must be one of group, dm"),
      Bad("bridges.telegram.group_reply", "\"dm\\n\"", "bridges.telegram.group_reply: must be one of group, dm"),
  });
  for (const auto& voice : TTSVoices()) {
    const std::string v = "\"" + voice + "\"";
    RunCases({Good("media.tts_voice", v.c_str())});
  }
  const std::string msg = "media.tts_voice: must be one of " + [] {
    std::string s;
    for (const auto& v : TTSVoices()) s += (s.empty() ? "" : ", ") + v;
    return s;
  }();
  RunCases({Bad("media.tts_voice", "\"robot\"", msg.c_str())});
}

TEST(Check, Lists) {
  RunCases({
      Good("guardrails.deny", "[]"),
      Good("guardrails.deny", "[\"Bash(rm*)\",\"\"]"),
      Bad("guardrails.deny", "[\"a\",1]", "guardrails.deny: must be a list of strings"),
      Bad("guardrails.ask", "[null]", "guardrails.ask: must be a list of strings"),
      Bad("notify.roots", "[[\"/a\"]]", "notify.roots: must be a list of strings"),
  });
}

TEST(Check, EnvMap) {
  RunCases({
      Good("claude.extra_env", "{}"),
      Good("claude.extra_env", "{\"A\":\"1\",\"_b2\":null,\"C\":{\"set\":true}}"),
      Good("claude.extra_env", "{\"A\\n\":\"1\"}"),  // one final line feed is tolerated
      Bad("claude.extra_env", "{\"1X\":\"v\"}", "claude.extra_env: bad variable name '1X'"),
      Bad("claude.extra_env", "{\"A-B\":\"v\"}", "claude.extra_env: bad variable name 'A-B'"),
      Bad("claude.extra_env", "{\"it's\":\"v\"}", "claude.extra_env: bad variable name \"it's\""),
      Bad("claude.extra_env", "{\"A\":1}", "claude.extra_env: A must be a string"),
      Bad("claude.extra_env", "{\"A\":[\"x\"]}", "claude.extra_env: A must be a string"),
      // Names are checked in byte order: "B" before "a".
      Bad("claude.extra_env", "{\"a\":1,\"B\":2}", "claude.extra_env: B must be a string"),
  });
}

TEST(Check, Servers) {
  RunCases({
      Good("mcp.servers", "{}"),
      Good("mcp.servers",
           "{\"git\":{\"command\":\"uvx\",\"args\":[\"mcp-git\"],\"env\":{\"TOKEN\":null},"
           "\"enabled\":\"anything\"},\"web\":{\"url\":\"https://mcp.test\",\"headers\":{\"X-Key\":\"k\"}}}"),
      Good("mcp.servers", "{\"a\":{\"command\":1,\"url\":\"u\"}}"),
      Bad("mcp.servers", "{\"a\":{\"url\":\"http://x\",\"env\":{\"1X\":\"v\"}}}",
          "mcp.servers: a.env: bad variable name '1X'"),
      Bad("mcp.servers", "{\"a\":{\"url\":\"http://x\",\"headers\":{\"X-Key\":5}}}",
          "mcp.servers: a.headers: X-Key must be a string"),
      Bad("mcp.servers", "{\"a\":{\"args\":[]}}", "mcp.servers: a: needs a command or a url"),
      Bad("mcp.servers", "{\"a\":{\"command\":null}}", "mcp.servers: a: needs a command or a url"),
      Bad("mcp.servers", "{\"a\":1}", "mcp.servers: a: must be an object"),
      Bad("mcp.servers", "{\"a\":{\"command\":\"x\",\"args\":null}}", "mcp.servers: a.args: must be a list of strings"),
      Bad("mcp.servers", "{\"a\":{\"command\":\"x\",\"args\":[\"-v\",2]}}",
          "mcp.servers: a.args: must be a list of strings"),
      Bad("mcp.servers", "{\"a\":{\"command\":\"x\",\"env\":null}}", "mcp.servers: a.env: must be an object"),
      Bad("mcp.servers", "{\"a\":{\"command\":\"x\",\"headers\":[]}}", "mcp.servers: a.headers: must be an object"),
      // env is checked before headers, and servers in byte order.
      Bad("mcp.servers", "{\"a\":{\"command\":\"x\",\"headers\":{\"h\":1},\"env\":{\"e\":1}}}",
          "mcp.servers: a.env: e must be a string"),
      Bad("mcp.servers", "{\"b\":1,\"a\":{}}", "mcp.servers: a: needs a command or a url"),
  });
}

TEST(Check, GroupToggles) {
  RunCases({
      Good("bridges.telegram.groups", "{}"),
      Good("bridges.telegram.groups", "{\"-42\":false,\"+7\":true,\"100\":true}"),
      Bad("bridges.telegram.groups", "{\"abc\":true}", "bridges.telegram.groups: abc: not a chat id"),
      Bad("bridges.telegram.groups", "{\"5\":\"yes\"}", "bridges.telegram.groups: 5: must be true or false"),
      Bad("bridges.telegram.groups", "{\"\":true}", "bridges.telegram.groups: : not a chat id"),
      Bad("bridges.telegram.groups", "{\" 5\":true}", "bridges.telegram.groups:  5: not a chat id"),
      Bad("bridges.telegram.groups", "{\"9223372036854775808\":true}",
          "bridges.telegram.groups: 9223372036854775808: not a chat id"),
      Good("bridges.telegram.groups", "{\"-9223372036854775808\":true}"),
      // The key is tested before its value.
      Bad("bridges.telegram.groups", "{\"x\":1}", "bridges.telegram.groups: x: not a chat id"),
  });
}

TEST(ServerMeta, Checks) {
  struct MetaCase {
    const char* server;
    const char* error;  // empty: accepted
  };
  const std::vector<MetaCase> cases = {
      {"{\"command\":\"x\"}", ""},
      {"{\"command\":\"x\",\"enabled\":true,\"template\":{\"id\":\"git\",\"version\":3}}", ""},
      {"{\"url\":\"https://m.test\",\"auth\":\"oauth\"}", ""},
      {"{\"command\":\"x\",\"enabled\":\"yes\"}", "a.enabled: must be true or false"},
      {"{\"command\":\"x\",\"enabled\":null}", "a.enabled: must be true or false"},
      {"{\"command\":\"x\",\"template\":{\"id\":\"git\",\"version\":3,\"x\":1}}",
       "a.template: must be {id: string, version: integer}"},
      {"{\"command\":\"x\",\"template\":{\"id\":\"git\",\"version\":\"2\"}}",
       "a.template: must be {id: string, version: integer}"},
      {"{\"command\":\"x\",\"template\":{\"id\":\"git\",\"version\":2.0}}",
       "a.template: must be {id: string, version: integer}"},
      {"{\"command\":\"x\",\"template\":{\"id\":\"\",\"version\":2}}",
       "a.template: must be {id: string, version: integer}"},
      {"{\"command\":\"x\",\"template\":{\"id\":\"git\",\"ver\":2}}",
       "a.template: must be {id: string, version: integer}"},
      {"{\"command\":\"x\",\"template\":null}", "a.template: must be {id: string, version: integer}"},
      {"{\"url\":\"u\",\"auth\":\"basic\"}", "a.auth: must be one of oauth"},
      {"{\"url\":\"u\",\"auth\":null}", "a.auth: must be one of oauth"},
      {"{\"command\":\"x\",\"auth\":\"oauth\"}", "a.auth: oauth needs a url (a remote server)"},
      // enabled is checked first.
      {"{\"enabled\":1,\"auth\":\"x\"}", "a.enabled: must be true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto r = checkServerMeta("a", *J(c.server).IfObj());
    if (*c.error == '\0') {
      EXPECT_TRUE(r.has_value()) << r.error().What();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().What(), c.error);
    }
  }
}

TEST(ServerMeta, Changed) {
  struct ChangeCase {
    const char* now;
    const char* old;
    bool changed;
  };
  const std::vector<ChangeCase> cases = {
      {"{\"command\":\"x\",\"args\":[\"b\"]}", "{\"command\":\"x\",\"args\":[\"a\"]}", false},
      {"{\"command\":\"x\",\"enabled\":true}", "{\"command\":\"x\",\"enabled\":false}", true},
      {"{\"command\":\"x\"}", "null", true},
      {"{\"command\":\"x\"}", "\"x\"", true},
      {"{\"command\":\"x\",\"enabled\":null}", "{\"command\":\"x\"}", false},
      {"{\"url\":\"u2\"}", "{\"url\":\"u1\"}", true},
      {"{\"url\":\"u\",\"auth\":\"oauth\"}", "{\"url\":\"u\"}", true},
      {"{\"template\":{\"id\":\"g\",\"version\":2}}", "{\"template\":{\"version\":2,\"id\":\"g\"}}", false},
      {"{\"template\":{\"id\":\"g\",\"version\":2}}", "{\"template\":{\"id\":\"g\",\"version\":2.0}}", true},
      {"{\"command\":\"y\",\"env\":{\"A\":\"1\"}}", "{\"command\":\"x\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.now) + " vs " + c.old);
    json::Value now = J(c.now);
    // Objects built in code need not be sorted.
    json::Value old = json::ParseJSON(c.old).value();
    EXPECT_EQ(metaChanged(*now.IfObj(), old), c.changed);
  }
}

TEST(PyRepr, Quoting) {
  struct ReprCase {
    const char* in;
    const char* out;
  };
  const std::vector<ReprCase> cases = {
      {"", "''"},
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"a\\b\nc\rd\te", "'a\\\\b\\nc\\rd\\te'"},
      {"\x01 و", "'\x01 و'"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::PyReprMessage(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orim::registry
