// The settings registry over a real store: resolving stored values and
// defaults, the four storage classes and their masked forms, the dry run,
// the one-transaction update with its hooks and its single event, and the
// re-authentication rule.
#include "fakes/clocks.h"
#include "registry/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "fakes/small_stack.h"
#include "registry/registry_fixture.h"

namespace orim::registry {
namespace {

using store::testing::Drain;
using testing::DeepLeaf;
using testing::DeepText;
using testing::Parse;
using testing::ParseObj;
using testing::RegistryTest;
using testing::Text;

// ---- reading

TEST_F(RegistryTest, StoredValuesAreCheckedAndBadOnesReadAsTheDefault) {
  struct Case {
    const char* key;
    const char* raw;
    const char* want;
  } cases[] = {
      {"max_tasks", "5", "5"},
      {"max_tasks", "\"5\"", "3"},  // wrong type
      {"max_tasks", "16", "3"},     // out of range
      {"max_tasks", "5.0", "3"},    // not an int
      {"night", "not json", "\"00:00-08:00\""},
      {"owner.timezone", "\"Mars/Base\"", "\"Asia/Tehran\""},
      {"tasks.default_model", "\"  kelmo-2 \"", "\"kelmo-2\""},  // the validator's form
      {"max_tasks", "7 and more", "7"},                           // the first JSON value counts
      {"kelmo.account", "{\"b\":1,\"a\":2}", "{\"a\":2,\"b\":1}"},
  };
  for (const auto& c : cases) {
    PutRow(c.key, c.raw);
    EXPECT_EQ(ValueText(c.key), c.want) << c.key << " = " << c.raw;
    // A bad row is ignored, never rewritten or removed.
    EXPECT_EQ(Row(c.key), c.raw);
  }
}

TEST_F(RegistryTest, ValuesResolvesEveryKeyOrTheKeysAsked) {
  auto all = reg_->Values(ctx_);
  ASSERT_TRUE(all) << all.error().What();
  ASSERT_EQ(all->size(), Entries().size());
  size_t i = 0;
  for (const json::Member& m : *all) EXPECT_EQ(m.Key, Entries()[i++].Key);
  EXPECT_TRUE(all->Has("setup.env_import"));  // internal keys too
  EXPECT_EQ(Text(all->Val("guardrails.ask")), "[]");
  EXPECT_EQ(Text(all->Val("bridges.telegram.token")), "null");

  auto some = reg_->Values(ctx_, {"night", "max_tasks"});
  ASSERT_TRUE(some);
  EXPECT_EQ(Text(*some), R"({"night":"00:00-08:00","max_tasks":3})");

  auto bad = reg_->Values(ctx_, {"max_tasks", "no.such.key"});
  ASSERT_FALSE(bad);
  const Error* se = AsError(bad.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(*se, (Error{"no.such.key", "unknown setting"}));
  EXPECT_EQ(bad.error().What(), "no.such.key: unknown setting");
}

TEST_F(RegistryTest, TypedReadsFallBack) {
  EXPECT_EQ(reg_->Int(ctx_, "max_tasks").value_or(-1), 3);
  EXPECT_EQ(reg_->Int(ctx_, "night").value_or(-1), 0);
  EXPECT_EQ(reg_->Str(ctx_, "night").value_or("?"), "00:00-08:00");
  EXPECT_EQ(reg_->Str(ctx_, "max_tasks").value_or("?"), "");
  EXPECT_EQ(reg_->Bool(ctx_, "tools.rtk.enabled").value_or(false), true);
  EXPECT_EQ(reg_->Bool(ctx_, "max_tasks").value_or(true), false);
  EXPECT_FALSE(reg_->Int(ctx_, "nope"));
}

TEST_F(RegistryTest, ComputedDefaultsFollowTheStoredSetting) {
  EXPECT_EQ(ValueText("notify.roots"), R"(["/var/lib/orim-agent/home/wiki"])");
  PutRow("wiki.path", "\"/srv/wiki\"");
  EXPECT_EQ(ValueText("notify.roots"), R"(["/srv/wiki"])");
  EXPECT_EQ(ValueText("rules.path"), R"("/srv/wiki/Agent/rules.json")");
  auto def = reg_->Default(ctx_, "rules.path");
  ASSERT_TRUE(def);
  EXPECT_EQ(Text(*def), R"("/srv/wiki/Agent/rules.json")");
  // The same through one snapshot.
  auto v = reg_->Values(ctx_, {"wiki.path", "notify.roots"});
  ASSERT_TRUE(v);
  EXPECT_EQ(Text(*v), R"({"wiki.path":"/srv/wiki","notify.roots":["/srv/wiki"]})");
  // A stored notify.roots wins.
  PutRow("notify.roots", R"(["/a"])");
  EXPECT_EQ(ValueText("notify.roots"), R"(["/a"])");
}

TEST_F(RegistryTest, DescribeListsTheSchemaInOrder) {
  auto rows = reg_->Describe();
  ASSERT_EQ(rows.size(), Entries().size());
  EXPECT_EQ(rows.front().Key, "max_tasks");
  std::map<std::string, Meta> by_key;
  for (const Meta& m : rows) by_key[m.Key] = m;
  EXPECT_FALSE(by_key["network.proxy"].Secret);  // a URL secret shows false
  EXPECT_TRUE(by_key["mcp.servers"].SecretLeaves);
  EXPECT_TRUE(by_key["bridges.telegram.token"].Secret);
}

// ---- secrets

TEST_F(RegistryTest, SecretEntryIsKeptDeletedOrRefused) {
  const std::string key = "bridges.telegram.token";
  EXPECT_EQ(PublicText(key), R"({"set":false,"hint":null,"updated_at":null,"needs_reentry":false})");

  ASSERT_EQ(Apply(R"({"bridges.telegram.token":"123456:ABCDEFGHIJ"})").substr(0, 5), "{\"typ");
  EXPECT_EQ(ValueText(key), R"("123456:ABCDEFGHIJ")");
  EXPECT_EQ(Row(key), "-");  // never in the settings table
  EXPECT_TRUE(HasSecret(key));
  auto masked = reg_->Public(ctx_, key);
  ASSERT_TRUE(masked);
  EXPECT_EQ(Text(masked->Val("hint")), "\"…GHIJ\"");
  EXPECT_EQ(Text(masked->Val("set")), "true");

  struct Step {
    std::string send;
    std::string want_value;  // after the update; "error: ..." for a refusal
  } steps[] = {
      {Text(*masked), R"("123456:ABCDEFGHIJ")"},  // the status record sent back keeps it
      {R"("")", "null"},
      {R"("again-and-again")", R"("again-and-again")"},
      {"null", "null"},
      {"42", "error: bridges.telegram.token: must be str"},
      {"[\"x\"]", "error: bridges.telegram.token: must be str"},
  };
  for (const auto& s : steps) {
    std::string got = Apply("{\"" + key + "\":" + s.send + "}");
    if (s.want_value.starts_with("error")) {
      EXPECT_EQ(got, s.want_value) << s.send;
    } else {
      EXPECT_EQ(ValueText(key), s.want_value) << s.send;
    }
  }
  EXPECT_FALSE(HasSecret(key));

  // Hints need at least 12 characters.
  ASSERT_TRUE(reg_->Update(ctx_, ParseObj(R"({"bridges.bale.token":"12345678901"})")));
  auto short_one = reg_->Public(ctx_, "bridges.bale.token");
  ASSERT_TRUE(short_one);
  EXPECT_EQ(Text(short_one->Val("hint")), "null");
}

TEST_F(RegistryTest, UnreadableSecretsNeedReentry) {
  auto none = reg_->NeedsReentry(ctx_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  PutForeignSecret("bridges.telegram.token");
  PutForeignSecret("kelmo.refresh_token");  // internal: not reported
  PutForeignSecret("network.proxy");
  PutRow("network.proxy", R"("http://ann@proxy.test:3128")");
  auto keys = reg_->NeedsReentry(ctx_);
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"network.proxy", "bridges.telegram.token"}));

  EXPECT_EQ(ValueText("bridges.telegram.token"), "null");
  EXPECT_EQ(PublicText("bridges.telegram.token"),
            R"({"set":true,"hint":null,"updated_at":)" +
                Text(json::Value(st_->Secret(ctx_, "bridges.telegram.token")->value().Updated)) +
                R"(,"needs_reentry":true})");
  // The URL reads without its password; "***" cannot stand for it.
  EXPECT_EQ(ValueText("network.proxy"), R"("http://ann@proxy.test:3128")");
  EXPECT_EQ(Apply(R"({"network.proxy":"http://ann:***@proxy.test:3128"})"),
            "error: network.proxy: the stored password can't be decrypted: type it again");
}

TEST_F(RegistryTest, ProxyPasswordIsStoredApartAndMasked) {
  const std::string key = "network.proxy";
  ASSERT_NE(Apply(R"({"network.proxy":" http://ann:s3cret@proxy.test:3128 "})").substr(0, 5),
            "error");
  EXPECT_EQ(Row(key), R"("http://ann@proxy.test:3128")");
  EXPECT_TRUE(HasSecret(key));
  EXPECT_EQ(ValueText(key), R"("http://ann:s3cret@proxy.test:3128")");
  EXPECT_EQ(PublicText(key), R"("http://ann:***@proxy.test:3128")");

  // The masked URL sent back keeps the stored password.
  ASSERT_NE(Apply(R"({"network.proxy":"http://ann:***@proxy.test:3128"})").substr(0, 5), "error");
  EXPECT_EQ(ValueText(key), R"("http://ann:s3cret@proxy.test:3128")");

  // ... and fails once the password is gone.
  ASSERT_TRUE(st_->SetSecret(ctx_, key, std::nullopt));
  EXPECT_EQ(Apply(R"({"network.proxy":"http://ann:***@proxy.test:3128"})"),
            "error: network.proxy: no stored password: type the password instead of ***");

  // A URL without a password deletes the stored one; null deletes both rows.
  ASSERT_NE(Apply(R"({"network.proxy":"http://ann:pw2@proxy.test:3128"})").substr(0, 5), "error");
  ASSERT_NE(Apply(R"({"network.proxy":"http://proxy.test:3128"})").substr(0, 5), "error");
  EXPECT_FALSE(HasSecret(key));
  EXPECT_EQ(PublicText(key), R"("http://proxy.test:3128")");
  ASSERT_NE(Apply(R"({"network.proxy":"http://ann:pw3@proxy.test:3128"})").substr(0, 5), "error");
  ASSERT_NE(Apply(R"({"network.proxy":null})").substr(0, 5), "error");
  EXPECT_EQ(Row(key), "-");
  EXPECT_FALSE(HasSecret(key));
  EXPECT_EQ(ValueText(key), R"("")");

  EXPECT_EQ(Apply(R"({"network.proxy":"ftp://proxy.test"})"),
            "error: network.proxy: unsupported proxy scheme \"ftp\" (http, https, socks5, socks5h)");
}

TEST_F(RegistryTest, ProxyReaderGivesTheJoinedURL) {
  ASSERT_TRUE(reg_->Update(ctx_, ParseObj(R"({"network.proxy":"http://ann:pw@proxy.test:3128"})")));
  ProxyReader reader(reg_.get());
  auto s = netproxy::Load(ctx_, &reader);
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ(s->Proxy, "http://ann:pw@proxy.test:3128");
  EXPECT_EQ(s->NoProxy, "localhost,127.0.0.1,::1");
}

// ---- composites

TEST_F(RegistryTest, EnvLeavesAreEncryptedAndKeptWhenSentBackMasked) {
  const std::string key = "claude.extra_env";
  ASSERT_NE(Apply(R"({"claude.extra_env":{"B_TOKEN":"bbbbbbbbbbbbbbbb","A":"short"}})").substr(0, 5),
            "error");
  EXPECT_EQ(Row(key), R"({"A":null,"B_TOKEN":null})");  // never the secret text
  EXPECT_EQ(ValueText(key), R"({"A":"short","B_TOKEN":"bbbbbbbbbbbbbbbb"})");
  auto masked = reg_->Public(ctx_, key);
  ASSERT_TRUE(masked);
  EXPECT_EQ(Text(masked->Val("A").Val("set")), "true");
  EXPECT_EQ(Text(masked->Val("A").Val("hint")), "null");
  EXPECT_EQ(Text(masked->Val("B_TOKEN").Val("hint")), "\"…bbbb\"");

  // A kept as its status record, B_TOKEN dropped, C new.
  json::Obj change{{key, json::Obj{{"A", masked->Val("A")}, {"C", "ccc"}}}};
  ASSERT_TRUE(reg_->Update(ctx_, change));
  EXPECT_EQ(ValueText(key), R"({"A":"short","C":"ccc"})");
  EXPECT_EQ(Row(key), R"({"A":null,"C":null})");

  // Null keeps as well; a new text replaces.
  ASSERT_TRUE(reg_->Update(ctx_, ParseObj(R"({"claude.extra_env":{"A":null,"C":"new"}})")));
  EXPECT_EQ(ValueText(key), R"({"A":"short","C":"new"})");

  // No text leaf left: the secrets row goes.
  ASSERT_TRUE(reg_->Update(ctx_, ParseObj(R"({"claude.extra_env":{}})")));
  EXPECT_FALSE(HasSecret(key));
  EXPECT_EQ(ValueText(key), "{}");

  EXPECT_EQ(Apply(R"({"claude.extra_env":{"1X":"v"}})"),
            "error: claude.extra_env: bad variable name '1X'");
}

TEST_F(RegistryTest, ServerHeadersAreLeavesToo) {
  ASSERT_NE(Apply(R"({"mcp.servers":{"git":{"url":"https://mcp.test/","headers":{"X-Key":"k-123456789012"},"env":{"T":"t"}}}})")
                .substr(0, 5),
            "error");
  EXPECT_EQ(Row("mcp.servers"),
            R"({"git":{"env":{"T":null},"headers":{"X-Key":null},"url":"https://mcp.test/"}})");
  EXPECT_EQ(ValueText("mcp.servers"),
            R"({"git":{"env":{"T":"t"},"headers":{"X-Key":"k-123456789012"},"url":"https://mcp.test/"}})");
  auto masked = reg_->Public(ctx_, "mcp.servers");
  ASSERT_TRUE(masked);
  EXPECT_EQ(Text(masked->Val("git").Val("headers").Val("X-Key").Val("hint")), "\"…9012\"");
  EXPECT_EQ(Text(masked->Val("git").Val("url")), "\"https://mcp.test/\"");

  // Sending the masked value back with the server switched off keeps the
  // secrets and needs no re-authentication.
  json::Value off = *masked;
  off.IfObj()->Get("git")->IfObj()->Set("enabled", false);
  EXPECT_FALSE(NeedsReauth("mcp.servers", *masked, off));
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"mcp.servers", off}}));
  EXPECT_EQ(ValueText("mcp.servers"),
            R"({"git":{"enabled":false,"env":{"T":"t"},"headers":{"X-Key":"k-123456789012"},"url":"https://mcp.test/"}})");
}

TEST_F(RegistryTest, NewServerNamesAreChecked) {
  // An odd name already stored stays when other servers change.
  PutRow("mcp.servers", R"({"old one":{"command":"x"}})");
  struct Case {
    std::string name;
    std::string want;  // empty: accepted
  } cases[] = {
      {"agent", "error: mcp.servers: agent: reserved for the built-in server"},
      {std::string(65, 'a'), "error: mcp.servers: '" + std::string(65, 'a') +
                                 "': a server name is 1-64 letters, digits, - or _"},
      {"my server", "error: mcp.servers: 'my server': a server name is 1-64 letters, digits, - or _"},
      {"it's", "error: mcp.servers: \"it's\": a server name is 1-64 letters, digits, - or _"},
      {std::string(64, 'a'), ""},
      {"with-lf\n", ""},
  };
  for (const auto& c : cases) {
    json::Obj servers = ParseObj(R"({"old one":{"command":"x"}})");
    servers.Add(c.name, json::Obj{{"command", "y"}});
    auto ev = reg_->Update(ctx_, json::Obj{{"mcp.servers", servers}});
    if (c.want.empty()) {
      EXPECT_TRUE(ev) << c.name << ": " << ev.error().What();
    } else {
      ASSERT_FALSE(ev) << c.name;
      EXPECT_EQ("error: " + ev.error().What(), c.want);
    }
  }
  EXPECT_EQ(Apply(R"({"mcp.servers":{"a":{"command":"x","auth":"oauth"}}})"),
            "error: mcp.servers: a.auth: oauth needs a url (a remote server)");
  // Meta fields of a server whose meta did not change are not checked again.
  PutRow("mcp.servers", R"({"a":{"command":"x","auth":"oauth"}})");
  EXPECT_NE(Apply(R"({"mcp.servers":{"a":{"command":"z","auth":"oauth"}}})").substr(0, 5), "error");
}

// ---- update

TEST_F(RegistryTest, EveryUpdatePublishesExactlyOneEvent) {
  const std::string unchanged =
      R"({"type":"settings","settings":{"max_tasks":3,"night":"00:00-08:00","killed":false},)"
      R"("changed":[],"scopes":{},"values":{}})";
  EXPECT_EQ(Apply("{}"), unchanged);
  EXPECT_EQ(Apply(R"({"max_tasks":3,"night":"00:00-08:00"})"), unchanged);
  EXPECT_EQ(Apply(R"({"bridges.bale.token":{}})"), unchanged);  // keep only
  EXPECT_EQ(Drain(*sub_), (std::vector<std::string>{unchanged, unchanged, unchanged}));

  std::string ev = Apply(
      R"({"night":"01:00-07:00","max_tasks":5,"bridges.bale.token":"tok","network.proxy":"http://u:p@proxy.test:1","claude.extra_env":{"A":"x"}})");
  EXPECT_EQ(ev,
            R"({"type":"settings","settings":{"max_tasks":5,"night":"01:00-07:00","killed":false},)"
            R"("changed":["bridges.bale.token","claude.extra_env","max_tasks","network.proxy","night"],)"
            R"("scopes":{"bridges.bale.token":"bridge:bale","claude.extra_env":"new_runs","max_tasks":"live","network.proxy":"live","night":"live"},)"
            R"("values":{"max_tasks":5,"network.proxy":"http://u:***@proxy.test:1","night":"01:00-07:00"}})");
  EXPECT_EQ(Drain(*sub_), (std::vector<std::string>{ev}));

  // A reset to the default changes the value back.
  EXPECT_EQ(Apply(R"({"max_tasks":null})").find(R"("changed":["max_tasks"])") != std::string::npos,
            true);
  EXPECT_EQ(Row("max_tasks"), "-");
}

TEST_F(RegistryTest, NumbersCompareAsTheirText) {
  ASSERT_TRUE(reg_->Update(ctx_, ParseObj(R"({"kelmo.account":{"n":5}})")));
  auto ev = reg_->Update(ctx_, ParseObj(R"({"kelmo.account":{"n":5.0}})"));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Changed, (std::vector<std::string>{"kelmo.account"}));
}

TEST_F(RegistryTest, OneBadKeyWritesNothing) {
  Drain(*sub_);
  // Keys are checked in byte order; the first failure is the error.
  EXPECT_EQ(Apply(R"({"night":"8:00-9:00","max_tasks":0,"bridges.bale.token":"tok"})"),
            "error: max_tasks: max_tasks must be 1-15");
  EXPECT_EQ(Apply(R"({"zzz":1,"bridges.bale.token":"tok"})"), "error: zzz: unknown setting");
  EXPECT_EQ(Row("night"), "-");
  EXPECT_FALSE(HasSecret("bridges.bale.token"));
  EXPECT_TRUE(Drain(*sub_).empty());
}

TEST_F(RegistryTest, ValidateReportsEveryBadKeyAndWritesNothing) {
  auto msgs = reg_->Validate(ctx_, ParseObj(R"({"night":"8:00-9:00","max_tasks":4,"zzz":1,"bridges.bale.token":5,"network.proxy":"http://u:***@p.test"})"));
  ASSERT_TRUE(msgs) << msgs.error().What();
  EXPECT_EQ(*msgs, (std::map<std::string, std::string>{
                       {"bridges.bale.token", "must be str"},
                       {"network.proxy", "no stored password: type the password instead of ***"},
                       {"night", "night must be HH:MM-HH:MM (00:00-23:59)"},
                       {"zzz", "unknown setting"},
                   }));
  auto ok = reg_->Validate(ctx_, ParseObj(R"({"max_tasks":4,"bridges.bale.token":"tok"})"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->empty());
  EXPECT_EQ(Row("max_tasks"), "-");
  EXPECT_FALSE(HasSecret("bridges.bale.token"));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("secret.key")));  // nothing encrypted
  EXPECT_TRUE(Drain(*sub_).empty());
}

TEST_F(RegistryTest, MissingKeyFileStopsTheUpdateBeforeAnyWrite) {
  // Secrets stored under a key file that is gone: no new key may be made.
  ASSERT_TRUE(st_->SetSecret(ctx_, "wiki.deploy_key", "gAAAA-not-readable"));
  EXPECT_EQ(Apply(R"({"max_tasks":4,"bridges.bale.token":"tok"})").substr(0, 26),
            "error: secret key missing:");
  EXPECT_EQ(Row("max_tasks"), "-");
  EXPECT_TRUE(Drain(*sub_).empty());
}

TEST_F(RegistryTest, ServerHooksRunAfterTheCommitAndBeforeTheEvent) {
  ASSERT_TRUE(reg_->Update(
      ctx_, ParseObj(R"({"mcp.servers":{"b":{"command":"x"},"a":{"command":"x"},"c":{"command":"x","env":{"K":"v"}}}})")));
  Drain(*sub_);
  std::vector<std::string> calls;
  reg_->OnServersRemoved = [&](const std::vector<std::string>& names) {
    calls.push_back("removed " + base::Join(names, ","));
    // Committed already: another reader sees the change.
    calls.push_back("row " + Row("mcp.servers"));
    calls.push_back("events " + std::to_string(Drain(*sub_).size()));
  };
  reg_->OnServersChanged = [&](const json::Obj& o, const json::Obj& n) {
    calls.push_back("changed " + Text(o) + " -> " + Text(n));
  };
  ASSERT_TRUE(reg_->Update(ctx_, ParseObj(R"({"mcp.servers":{"c":{"command":"x","env":{"K":null}}}})")));
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "removed a,b",
                       R"(row {"c":{"command":"x","env":{"K":null}}})",
                       "events 0",
                       R"(changed {"a":{"command":"x"},"b":{"command":"x"},"c":{"command":"x","env":{"K":"v"}}} -> {"c":{"command":"x","env":{"K":"v"}}})",
                   }));
  EXPECT_EQ(Drain(*sub_).size(), 1u);

  // An unchanged value calls neither hook.
  calls.clear();
  ASSERT_TRUE(reg_->Update(ctx_, ParseObj(R"({"mcp.servers":{"c":{"command":"x","env":{"K":null}}}})")));
  EXPECT_TRUE(calls.empty());
}

// The store on clocks that, once armed, run the test's hook on every
// reading: the hook acts in the middle of a transaction.
class StoreClockHookTest : public RegistryTest {
 protected:
  StoreClockHookTest() {
    clocks_.OnRead([this] {
      if (armed_.load()) on_read_();
    });
    store_clocks_ = &clocks_;
  }
  // Each reading of the store's clocks from now on runs fn first.
  void Arm(std::function<void()> fn) {
    on_read_ = std::move(fn);
    armed_ = true;
  }
  void Disarm() { armed_ = false; }

  fakes::ManualClocks clocks_{1000.0};
  std::function<void()> on_read_;
  std::atomic<bool> armed_{false};
};

TEST_F(StoreClockHookTest, CommittedUpdateIsReportedEvenWhenReadsFailAfterward) {
  // The read pool closes while the transaction is open (the store clock is
  // read inside it): the change is read back through the transaction, so it
  // is reported as done and announced.
  Drain(*sub_);
  ASSERT_TRUE(reg_->Secrets->Key(ctx_));  // the key exists before the hook is armed
  Arm([this] { (void)store::testing::ReaderPool(*st_)->Close(); });
  auto ev = reg_->Update(ctx_, ParseObj(R"({"bridges.bale.token":"tok","max_tasks":4})"));
  ASSERT_TRUE(ev) << ev.error().What();
  EXPECT_EQ(ev->Changed, (std::vector<std::string>{"bridges.bale.token", "max_tasks"}));
  EXPECT_EQ(Drain(*sub_).size(), 1u);
  EXPECT_EQ(Row("max_tasks"), "4");
  EXPECT_FALSE(reg_->Value(ctx_, "max_tasks"));  // the read pool is indeed gone
}

TEST_F(StoreClockHookTest, ContextEndingInsideTheTransactionRollsBack) {
  // The context ends inside the transaction: nothing is committed and
  // nothing announced.
  ASSERT_TRUE(reg_->Secrets->Key(ctx_));  // the key exists before the hook is armed
  auto [cctx, cancel] = ctx_.WithCancel();
  Arm([cancel = cancel] { cancel(); });
  Drain(*sub_);
  auto ev = reg_->Update(cctx, ParseObj(R"({"bridges.bale.token":"tok","max_tasks":4})"));
  EXPECT_FALSE(ev);
  Disarm();
  EXPECT_EQ(Row("max_tasks"), "-");
  EXPECT_FALSE(HasSecret("bridges.bale.token"));
  EXPECT_TRUE(Drain(*sub_).empty());
}

// Two updates on two threads, started together; their results in order.
std::pair<Result<SettingsEvent>, Result<SettingsEvent>> RunTogether(Registry& a, const json::Obj& ca,
                                                                    Registry& b, const json::Obj& cb,
                                                                    const base::Context& ctx) {
  std::optional<Result<SettingsEvent>> ra, rb;
  std::latch go(2);
  std::thread ta([&] {
    go.arrive_and_wait();
    ra = a.Update(ctx, ca);
  });
  std::thread tb([&] {
    go.arrive_and_wait();
    rb = b.Update(ctx, cb);
  });
  ta.join();
  tb.join();
  return {std::move(*ra), std::move(*rb)};
}

bool Changes(const Result<SettingsEvent>& ev, const std::string& key) {
  return ev && std::find(ev->Changed.begin(), ev->Changed.end(), key) != ev->Changed.end();
}

TEST_F(RegistryTest, OverlappingUpdatesAreSerialisedWhole) {
  // A second registry over the same store, as the command line builds one.
  std::unique_ptr<Registry> other = New(reg_->Cfg, st_.get());
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));

    // Each side changes one secret leaf and sends the other back masked
    // (null): both changes survive, whichever commits first.
    ASSERT_TRUE(reg_->Update(ctx_, ParseObj(R"({"claude.extra_env":{"X":"x0","Y":"y0"}})")));
    auto [r1, r2] = RunTogether(*reg_, ParseObj(R"({"claude.extra_env":{"X":"x1","Y":null}})"),
                                *other, ParseObj(R"({"claude.extra_env":{"X":null,"Y":"y1"}})"),
                                ctx_);
    ASSERT_TRUE(r1) << r1.error().What();
    ASSERT_TRUE(r2) << r2.error().What();
    EXPECT_EQ(ValueText("claude.extra_env"), R"({"X":"x1","Y":"y1"})");

    // The same new value from both sides: exactly one of them changed it.
    ASSERT_TRUE(reg_->Update(ctx_, ParseObj(R"({"max_tasks":3})")));
    auto [s1, s2] = RunTogether(*reg_, ParseObj(R"({"max_tasks":5})"), *other,
                                ParseObj(R"({"max_tasks":5})"), ctx_);
    EXPECT_EQ(Changes(s1, "max_tasks") + Changes(s2, "max_tasks"), 1);

    // One side removes the only server, the other sends it unchanged. The
    // hooks see every real change: when the server is back at the end, it
    // was removed and added again, so both updates changed the list.
    ASSERT_TRUE(reg_->Update(ctx_, ParseObj(R"({"mcp.servers":{"a":{"command":"x"}}})")));
    std::mutex mu;
    int removed = 0, changed = 0;
    reg_->OnServersRemoved = other->OnServersRemoved = [&](const std::vector<std::string>&) {
      std::lock_guard lock(mu);
      ++removed;
    };
    reg_->OnServersChanged = other->OnServersChanged = [&](const json::Obj&, const json::Obj&) {
      std::lock_guard lock(mu);
      ++changed;
    };
    auto [t1, t2] = RunTogether(*reg_, ParseObj(R"({"mcp.servers":{}})"), *other,
                                ParseObj(R"({"mcp.servers":{"a":{"command":"x"}}})"), ctx_);
    ASSERT_TRUE(t1) << t1.error().What();
    ASSERT_TRUE(t2) << t2.error().What();
    reg_->OnServersRemoved = other->OnServersRemoved = nullptr;
    reg_->OnServersChanged = other->OnServersChanged = nullptr;
    EXPECT_EQ(removed, 1);
    if (ValueText("mcp.servers") == "{}") {
      EXPECT_EQ(changed, 1);
      EXPECT_TRUE(Changes(t1, "mcp.servers"));
      EXPECT_FALSE(Changes(t2, "mcp.servers"));
    } else {
      EXPECT_EQ(changed, 2);
      EXPECT_TRUE(Changes(t1, "mcp.servers"));
      EXPECT_TRUE(Changes(t2, "mcp.servers"));
    }
    ASSERT_TRUE(reg_->Update(ctx_, ParseObj(R"({"mcp.servers":null,"claude.extra_env":null})")));
    if (HasFailure()) break;
  }
}

// ---- re-authentication

TEST(NeedsReauthTest, OnlySensitiveChangesAndConnectorSwitchesExempt) {
  const char* servers =
      R"({"git":{"url":"https://m.test/","enabled":true,"headers":{"X-Key":{"set":true}}}})";
  struct Case {
    const char* key;
    const char* old_v;
    const char* new_v;
    bool want;
  } cases[] = {
      {"max_tasks", "3", "5", false},
      {"no.such.key", "1", "2", false},
      {"guardrails.deny", "[]", "[]", true},  // sensitive whatever the values
      {"mcp.servers", servers, servers, false},
      {"mcp.servers", servers,
       R"({"git":{"url":"https://m.test/","enabled":false,"headers":{"X-Key":{"set":true}}}})", false},
      {"mcp.servers", servers,
       R"({"git":{"url":"https://m.test/","enabled":true,"headers":{"X-Key":null}}})", false},
      {"mcp.servers", servers,
       R"({"git":{"url":"https://m.test/","enabled":true,"headers":{"X-Key":"typed"}}})", true},
      {"mcp.servers", servers,
       R"({"git":{"url":"https://other.test/","enabled":true,"headers":{"X-Key":{"set":true}}}})", true},
      {"mcp.servers", servers, R"({})", true},
      {"mcp.servers", "null", "{}", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NeedsReauth(c.key, Parse(c.old_v), Parse(c.new_v)), c.want)
        << c.key << ": " << c.old_v << " -> " << c.new_v;
  }
}

// A setting value nested as deep as the reader allows is validated,
// stored, read back and compared on a thread with a small stack, as the
// API's pool threads have; one level more is refused as the reader refuses
// it, not a crash.
TEST_F(RegistryTest, DeepValuesOnASmallStack) {
  const json::Value deep = Parse(DeepText(json::kMaxDepth, false));
  const std::string want = DeepText(json::kMaxDepth, true);
  fakes::OnSmallStack([&] {
    auto problems = reg_->Validate(ctx_, json::Obj{{"media.spend", deep}});
    ASSERT_TRUE(problems) << problems.error().What();
    EXPECT_TRUE(problems->empty()) << problems->begin()->second;

    auto ev = reg_->Update(ctx_, json::Obj{{"media.spend", deep}});
    ASSERT_TRUE(ev) << ev.error().What();
    EXPECT_EQ(ev->Changed, std::vector<std::string>{"media.spend"});
    EXPECT_EQ(ValueText("media.spend"), want);
    EXPECT_EQ(Row("media.spend"), want);
    // The same value again changes nothing.
    ev = reg_->Update(ctx_, json::Obj{{"media.spend", deep}});
    ASSERT_TRUE(ev) << ev.error().What();
    EXPECT_TRUE(ev->Changed.empty());

    json::Value deeper = deep;
    deeper.IfObj()->Set("k", deep);
    problems = reg_->Validate(ctx_, json::Obj{{"media.spend", deeper}});
    ASSERT_TRUE(problems) << problems.error().What();
    EXPECT_EQ((*problems)["media.spend"], "store: JSON nested deeper than 4000 levels");
    ev = reg_->Update(ctx_, json::Obj{{"media.spend", deeper}});
    ASSERT_FALSE(ev);
    EXPECT_EQ(ev.error().What(), "media.spend: store: JSON nested deeper than 4000 levels");

    // The re-authentication rule compares connector objects that hold deep
    // values: equal ones need none, a change at the bottom does.
    // The servers object and the server take two levels; the extra value
    // fills the rest up to the cap.
    const json::Value extra = Parse(DeepText(json::kMaxDepth - 2, false));
    json::Obj server{{"url", "https://m.test/"}, {"extra", extra}};
    const json::Value servers(json::Obj{{"git", server}});
    json::Value changed = servers;
    DeepLeaf(*changed.IfObj()->Get("git")->IfObj()->Get("extra")) = "other leaf";
    EXPECT_FALSE(NeedsReauth("mcp.servers", servers, servers));
    EXPECT_TRUE(NeedsReauth("mcp.servers", servers, changed));
  });
}

}  // namespace
}  // namespace orim::registry
