// The value form of settings (Normalize, IsInt, deep equality), the
// setting error and the page's description row of an entry.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/small_stack.h"
#include "json/json.h"
#include "registry/catalogue.h"
#include "registry/entry.h"
#include "registry/registry_fixture.h"

namespace orim::registry {
namespace {

std::string Text(const json::Value& v) { return json::Marshal(v).value_or("<invalid>"); }

TEST(Normalize, RawText) {
  struct NormCase {
    const char* in;
    const char* out;  // compact text; nullptr: an error
  };
  const std::vector<NormCase> cases = {
      {"1.50", "1.50"},
      {"-0", "-0"},
      {"1e400", "1e400"},
      {"{\"b\":1,\"a\":{\"d\":[{\"z\":1,\"y\":2}],\"c\":null}}",
       "{\"a\":{\"c\":null,\"d\":[{\"y\":2,\"z\":1}]},\"b\":1}"},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {" [true,\"x\"] ", "[true,\"x\"]"},
      // Only the first value is read.
      {"1 2", "1"},
      {"{\"a\":\"}\"} trailing", "{\"a\":\"}\"}"},
      {"\"a\\\"b\"x", "\"a\\\"b\""},
      {"truex", "true"},
      {"", nullptr},
      {"{\"a\":", nullptr},
      {"nul", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = NormalizeJSON(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(v.has_value());
    } else {
      ASSERT_TRUE(v.has_value()) << v.error().What();
      EXPECT_EQ(Text(*v), c.out);
    }
  }
}

TEST(Normalize, ValuesBuiltInCode) {
  auto two = Normalize(2.0);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(Text(*two), "2");
  EXPECT_TRUE(IsInt(*two));
  EXPECT_EQ(Text(*Normalize(0.1)), "0.1");
  EXPECT_FALSE(Normalize(std::numeric_limits<double>::quiet_NaN()).has_value());

  EXPECT_TRUE(Normalize(json::Value())->IsNull());
  auto obj = Normalize(json::Obj{{"z", 1}, {"a", json::List{"x", nullptr}}});
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(Text(*obj), "{\"a\":[\"x\",null],\"z\":1}");
  // A map converts in key order already; a value that cannot be encoded
  // is the error.
  EXPECT_EQ(Text(*Normalize(std::map<std::string, int>{{"b", 1}, {"a", 2}})), "{\"a\":2,\"b\":1}");
  EXPECT_FALSE(Normalize(json::Value::Invalid(orim::Error("broken"))).has_value());
}

// Values built in code are normalised without going through their text;
// the result must be what the text round trip gives, member order included.
TEST(Normalize, SameAsTheTextRoundTrip) {
  json::Value deep;
  for (int i = 0; i < 50; ++i) deep = json::Value(json::List{std::move(deep)});
  const json::Value cases[] = {
      json::Value(true),
      json::Value("plain text"),
      json::Value(std::string("bad \xff byte, cut \xe2\x82, surrogate \xed\xa0\x80")),
      json::Value("controls \x01\t\n and \"quotes\" \\ and \u00e9\u2028"),
      json::Value(json::Number{"-0.50e+10"}),
      json::Value(1.5),
      json::Value(int64_t{-9007199254740993}),
      json::Obj{{"b", 1}, {"a", json::Obj{{"z", nullptr}, {"y", json::List{}}}}, {"", "empty key"}},
      json::Obj{{"k", 1}, {"j", 2}, {"k", 3}, {"k", json::Obj{{"n", 4}}}},  // a repeated key
      json::Obj{{std::string("\xff"), 1}, {std::string("\xef\xbf\xbd"), 2}},  // keys that meet
      json::List{json::Obj{{"x", 1}, {"a", 2}}, nullptr, json::List{"n"}},
      deep,
  };
  for (const json::Value& v : cases) {
    auto want = NormalizeJSON(*json::Marshal(v));
    auto got = Normalize(v);
    ASSERT_TRUE(want && got) << Text(v);
    EXPECT_EQ(Text(*got), Text(*want)) << Text(v);
    EXPECT_TRUE(*got == *want) << Text(v);
  }
  // What has no JSON form still fails, as the text path fails.
  EXPECT_FALSE(Normalize(json::Value(json::Number{"NaN"})));
  EXPECT_FALSE(Normalize(json::List{json::Value::Invalid(orim::Error("broken"))}));
}

// A value as deep as the reader allows is normalised and compared on a
// thread with a small stack, by either path; one level more is the
// reader's depth error, as the text round trip gives it.
TEST(Normalize, DeepValuesOnASmallStack) {
  using testing::DeepLeaf;
  using testing::DeepText;
  const std::string text = DeepText(json::kMaxDepth, false);
  const std::string want = DeepText(json::kMaxDepth, true);
  fakes::OnSmallStack([&] {
    auto raw = NormalizeJSON(text);
    ASSERT_TRUE(raw) << raw.error().What();
    EXPECT_EQ(Text(*raw), want);

    json::Value built = json::ParseJSON(text).value();
    auto got = Normalize(built);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(Text(*got), want);
    EXPECT_TRUE(*got == *raw);
    // Member order does not count; a difference at the very bottom does.
    EXPECT_TRUE(DeepEqual(built, *got));
    EXPECT_TRUE(DeepEqual(*got, built));
    json::Value other = *got;
    DeepLeaf(other) = "other leaf";
    EXPECT_FALSE(DeepEqual(other, *got));
    EXPECT_FALSE(DeepEqual(*got, other));

    // Text built in code is made valid at the bottom too.
    DeepLeaf(built) = std::string("\xff");
    got = Normalize(built);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(DeepLeaf(*got).Str(), "\xef\xbf\xbd");

    // What only the text path answers fails the same way at the bottom.
    DeepLeaf(built) = json::Value(json::Number{"NaN"});
    EXPECT_FALSE(Normalize(built));

    json::Value deeper(json::List{*got});
    auto too_deep = Normalize(deeper);
    ASSERT_FALSE(too_deep);
    EXPECT_TRUE(Is(too_deep.error(), json::kErrDepth)) << too_deep.error().What();
  });
}

TEST(IsInt, Rule) {
  struct IntCase {
    const char* json;
    bool is_int;
  };
  const std::vector<IntCase> cases = {
      {"3", true},       {"-4", true},  {"0", true},    {"-0", true},
      {"9223372036854775807", true},    {"-9223372036854775808", true},
      {"9223372036854775808", false},   {"3.0", false}, {"3e0", false},
      {"3E0", false},    {"true", false}, {"\"3\"", false}, {"null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsInt(*NormalizeJSON(c.json)), c.is_int) << c.json;
}

TEST(DeepEqual, Forms) {
  struct EqCase {
    const char* a;
    const char* b;
    bool equal;
  };
  const std::vector<EqCase> cases = {
      {"5", "5", true},
      {"5", "5.0", false},
      {"{\"a\":1,\"b\":[1,{\"c\":null}]}", "{\"b\":[1,{\"c\":null}],\"a\":1}", true},
      {"{\"a\":1}", "{\"a\":1,\"b\":null}", false},
      {"[1,2]", "[2,1]", false},
      {"null", "false", false},
      {"\"\"", "null", false},
  };
  for (const auto& c : cases) {
    // Parsed without normalising, so member order differs.
    auto a = json::ParseJSON(c.a).value();
    auto b = json::ParseJSON(c.b).value();
    EXPECT_EQ(DeepEqual(a, b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(DeepEqual(b, a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(SettingError, TextAndDetail) {
  orim::Error err = SettingError("bridges.telegram.owner_id", "must be int or null");
  EXPECT_EQ(err.What(), "bridges.telegram.owner_id: must be int or null");
  EXPECT_TRUE(Is(err, kErrSetting));
  const Error* se = AsError(err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(*se, (Error{"bridges.telegram.owner_id", "must be int or null"}));
  // Still found after wrapping, and absent from other errors.
  orim::Error wrapped = Wrap(err, "settings");
  ASSERT_NE(AsError(wrapped), nullptr);
  EXPECT_EQ(AsError(wrapped)->Key, "bridges.telegram.owner_id");
  EXPECT_EQ(AsError(ValueError("must be str")), nullptr);
  EXPECT_EQ(ValueError("must be str").What(), "must be str");
}

TEST(Meta, Rows) {
  auto row = [](std::string_view key) { return Text(MetaOf(*ByKey(key)).ToJSON()); };
  EXPECT_EQ(row("max_tasks"),
            "{\"key\":\"max_tasks\",\"type\":\"int\",\"secret\":false,\"secret_leaves\":false,"
            "\"apply\":\"live\",\"sensitive\":false,\"section\":\"engine\",\"label\":\"Parallel "
            "tasks\",\"help\":\"How many tasks run at once (1-15); the chat is extra.\","
            "\"internal\":false,\"choices\":null}");
  EXPECT_EQ(row("bridges.telegram.group_reply"),
            "{\"key\":\"bridges.telegram.group_reply\",\"type\":\"str\",\"secret\":false,"
            "\"secret_leaves\":false,\"apply\":\"bridge:telegram\",\"sensitive\":false,"
            "\"section\":\"bridges\",\"label\":\"Telegram group answers\",\"help\":\"Where the "
            "answer to your mention in a group goes: group (a reply to your message there) or dm "
            "(your private chat, with a short note in the group).\",\"internal\":false,"
            "\"choices\":[\"group\",\"dm\"]}");
  // A URL secret does not report itself as a secret; composites report
  // their leaves.
  Meta proxy = MetaOf(*ByKey("network.proxy"));
  EXPECT_FALSE(proxy.Secret);
  EXPECT_TRUE(proxy.Sensitive);
  EXPECT_TRUE(MetaOf(*ByKey("kelmo.refresh_token")).Secret);
  EXPECT_TRUE(MetaOf(*ByKey("mcp.servers")).SecretLeaves);
  EXPECT_TRUE(MetaOf(*ByKey("claude.extra_env")).SecretLeaves);
  EXPECT_FALSE(MetaOf(*ByKey("kelmo.account")).SecretLeaves);
}

}  // namespace
}  // namespace orim::registry
