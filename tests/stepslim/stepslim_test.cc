#include "stepslim/stepslim.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/small_stack.h"
#include "json/json.h"
#include "stepslim/golden.h"

namespace orim::stepslim {
namespace {

using json::Obj;
using json::Value;
using testing::GoldenCase;

Value Parse(const std::string& text) {
  auto v = json::ParseJSON(text);
  if (!v) ADD_FAILURE() << "fixture JSON does not parse: " << v.error().What();
  return v ? *v : Value();
}

std::string Compact(const Value& v) {
  auto t = json::Marshal(v);
  if (!t) ADD_FAILURE() << "cannot write value: " << t.error().What();
  return t ? *t : std::string();
}

// Equality of two long texts with a short report: the first differing
// position and some context around it.
::testing::AssertionResult SameText(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  size_t from = i > 60 ? i - 60 : 0;
  return ::testing::AssertionFailure()
         << "texts differ at byte " << i << " (lengths " << got.size() << " and " << want.size()
         << ")\n  got:  ..." << got.substr(from, 160) << "\n  want: ..." << want.substr(from, 160);
}

class GoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenTest, StoredAndPreview) {
  const GoldenCase& c = GetParam();
  const Value in = Parse(c.In);
  const Value in_copy = in;

  std::optional<Value> slim = SlimStep(c.Kind, in);
  EXPECT_EQ(in, in_copy) << "SlimStep changed its argument";
  const bool want_stored = c.Stored != "-";
  ASSERT_EQ(slim.has_value(), want_stored);

  Value base = in;
  if (want_stored) {
    auto stored = StepText(*slim);
    ASSERT_TRUE(stored) << stored.error().What();
    EXPECT_TRUE(SameText(stored->Text, Compact(Parse(c.Stored))));
    EXPECT_TRUE(SameText(Compact(stored->Value), stored->Text));
    base = Parse(stored->Text);

    // Slimming a stored payload again keeps it, except for summaries whose
    // text is then capped to the tool-text cap.
    if (!base.IfObj() || !base.IfObj()->Has("truncated")) {
      std::optional<Value> again = SlimStep(c.Kind, base);
      ASSERT_TRUE(again.has_value());
      EXPECT_TRUE(SameText(Compact(*again), stored->Text)) << "slimming is not stable";
    }
  }

  std::string want_preview = c.Preview;
  if (want_preview.empty()) {
    if (!want_stored) return;
    ASSERT_FALSE(IsCompactType(c.Kind)) << "a compacted kind needs a preview block";
    want_preview = c.Stored;
  }
  const Value base_copy = base;
  Value preview = CompactStep(c.Kind, base);
  EXPECT_EQ(base, base_copy) << "CompactStep changed its argument";
  EXPECT_TRUE(SameText(Compact(preview), Compact(Parse(want_preview))));
  EXPECT_TRUE(SameText(Compact(CompactStep(c.Kind, preview)), Compact(preview)))
      << "the preview of a preview differs";
}

std::string CaseName(const ::testing::TestParamInfo<GoldenCase>& info) {
  std::string name = info.param.File.substr(0, info.param.File.find('.')) + "_" +
                     std::to_string(info.index);
  return name;
}

INSTANTIATE_TEST_SUITE_P(Steps, GoldenTest,
                         ::testing::ValuesIn(testing::LoadGoldenCases(ORIM_TEST_DATA "/steps")),
                         CaseName);

TEST(StepSlimTest, FixtureStreamIsBase64) {
  // The fixtures' data stream is the base64 of the bytes (i*131+7) mod 256.
  EXPECT_EQ(testing::Base64Stream(8), "B4oNkBOW");
  EXPECT_EQ(testing::ExpandMarkers("a<<rep:ab:3>>b<<b64:4>>"), "aabababbB4oN");
}

TEST(StepSlimTest, StoredAndCompactedKinds) {
  struct Row {
    std::string kind;
    bool kept;
    bool compacted;
  };
  const std::vector<Row> rows = {
      {"user", true, true},           {"assistant", true, true},
      {"system/init", true, true},    {"start", true, false},
      {"reaped", true, false},        {"rate_limit", true, false},
      {"retry_nudge", true, false},   {"result", true, false},
      {"result/success", true, false}, {"resultant", true, false},
      {"Result/success", false, false}, {"system", false, false},
      {"system/status", false, false}, {"tool_progress", false, false},
      {"", false, false},             {"assistant/x", false, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(KeptType(r.kind), r.kept) << r.kind;
    EXPECT_EQ(IsCompactType(r.kind), r.compacted) << r.kind;
  }
}

TEST(StepSlimTest, StepTextFailsOnValueWithoutJSONForm) {
  // A NaN placed by code: the Python text writes null for it, the compact
  // writer refuses it, so nothing can be stored.
  Value step = Obj{{"type", "result"}, {"total_cost_usd", std::nan("")}};
  std::optional<Value> slim = SlimStep("result/success", step);
  ASSERT_TRUE(slim.has_value());
  auto stored = StepText(*slim);
  EXPECT_FALSE(stored);
}

TEST(StepSlimTest, StepNestedToTheReaderCapIsStoredAndPreviewed) {
  // Whatever the reader accepts must pass slimming, cleaning, capping and
  // the preview, which walk the value level by level on the thread's stack.
  const size_t levels = json::kMaxDepth - 4;  // step, message, content, block
  const std::string line = R"({"type":"assistant","message":{"role":"assistant","content":[)"
                           R"({"type":"tool_use","input":)" +
                           std::string(levels, '[') + R"("deep")" + std::string(levels, ']') + "}]}}";
  const Value in = Parse(line);
  std::optional<Value> slim = SlimStep("assistant", in);
  ASSERT_TRUE(slim.has_value());
  auto stored = StepText(*slim);
  ASSERT_TRUE(stored) << stored.error().What();
  EXPECT_EQ(stored->Text, line);
  EXPECT_EQ(Compact(CompactStep("assistant", Parse(stored->Text))), line);
}

// Objects and lists in turn, n levels, a credential at the bottom and a
// key that cleaning changes at every object.
std::string Nested(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i % 2 == 0 ? R"({"k\u0000":)" : "[";
  out += R"("token=abcdefghijkl")";
  for (size_t i = n; i-- > 0;) out += i % 2 == 0 ? "}" : "]";
  return out;
}

// A step at the reader's nesting cap goes through every stage on a thread
// with a small stack. Nested objects make its text longer than a stored
// step may be, so the image-less copy and the summary are made too.
TEST(StepSlimTest, StepAtTheNestingCapOnASmallStack) {
  struct Case {
    const char* kind;
    std::string line;
  };
  // step, message, content and block are four levels; a tool result's
  // content list is a fifth.
  const Case cases[] = {
      {"assistant", R"({"type":"assistant","message":{"role":"assistant","content":[)"
                    R"({"type":"tool_use","input":)" + Nested(json::kMaxDepth - 4) + "}]}}"},
      {"user", R"({"type":"user","message":{"role":"user","content":[)"
               R"({"type":"tool_result","tool_use_id":"t","content":[)" + Nested(json::kMaxDepth - 5) + "]}]}}"},
      {"user", R"({"type":"user","message":{"role":"user","content":[)"
               R"({"type":"tool_result","tool_use_id":"t","content":)" + Nested(json::kMaxDepth - 4) + "}]}}"},
  };
  fakes::OnSmallStack([&] {
    for (const Case& c : cases) {
      auto in = json::ParseJSON(c.line);
      ASSERT_TRUE(in.has_value()) << c.kind << ": " << in.error().What();
      std::optional<Value> slim = SlimStep(c.kind, *in);
      ASSERT_TRUE(slim.has_value()) << c.kind;
      const std::string text = Compact(*slim);
      // Keys were cleaned and the credential masked at the bottom.
      EXPECT_EQ(text.find("\\u0000"), std::string::npos) << c.kind;
      EXPECT_NE(text.find("token=***"), std::string::npos) << c.kind;
      auto stored = StepText(*slim);
      ASSERT_TRUE(stored) << stored.error().What();
      EXPECT_TRUE(stored->Value.IfObj()->Has("truncated")) << c.kind;
      Value preview = CompactStep(c.kind, *slim);
      EXPECT_TRUE(preview.IsObj()) << c.kind;
      EXPECT_TRUE(CompactStep(c.kind, Value(preview)) == preview) << c.kind;
      std::optional<Value> moved = SlimStep(c.kind, Value(*in));
      ASSERT_TRUE(moved.has_value());
      EXPECT_TRUE(*moved == *slim) << c.kind;
    }
  });
}

TEST(StepSlimTest, RvalueOverloadsGiveTheSameResult) {
  for (const GoldenCase& c : testing::LoadGoldenCases(ORIM_TEST_DATA "/steps")) {
    if (c.Stored == "-") continue;
    SCOPED_TRACE(c.File + ": " + c.Name);
    Value in = Parse(c.In);
    std::optional<Value> by_ref = SlimStep(c.Kind, in);
    std::optional<Value> by_move = SlimStep(c.Kind, Value(in));
    ASSERT_TRUE(by_ref && by_move);
    EXPECT_EQ(*by_ref, *by_move);
    auto a = StepText(*by_ref);
    auto b = StepText(std::move(*by_move));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Text, b->Text);
    Value stored = Parse(a->Text);
    EXPECT_EQ(CompactStep(c.Kind, stored), CompactStep(c.Kind, Value(stored)));
  }
}

}  // namespace
}  // namespace orim::stepslim
