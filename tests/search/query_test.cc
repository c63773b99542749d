/*
 * Checks how a raw search request is turned into a plan for the index. Parse refuses bad text,
 * kinds, limits and cursors with exact messages, rewrites the text as quoted words, and takes back
 * a cursor that Cursor made from the last hit of a page. Its second argument is the clock used for
 * ranking, given as a plain number so that results do not hang on the real time.
 */
#include "search/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orim::search {
namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(QueryTest, RefusedRequests) {
  struct Case {
    const char* name;
    Request r;
    std::string text;
  };
  // The repeated letter takes two bytes in UTF-8, so these lengths show that characters are
  // counted and not bytes: 501 are refused, while 500 of them, 1000 bytes, pass below.
  const std::vector<Case> cases = {
      {"empty", {.q = ""}, "the search text is empty"},
      {"only spaces", {.q = "  \t "}, "the search text is empty"},
      {"501 characters", {.q = Repeat("ک", 501)}, "the search text is longer than 500 characters"},
      {"unknown kind", {.q = "x", .kind = "steps"}, "unknown kind: use message, task, inbox or wiki"},
      {"limit zero", {.q = "x", .limit = "0"}, "limit must be a whole number from 1 to 50"},
      {"limit too big", {.q = "x", .limit = "51"}, "limit must be a whole number from 1 to 50"},
      {"limit not a number", {.q = "x", .limit = "5x"}, "limit must be a whole number from 1 to 50"},
      {"cursor not base64", {.q = "x", .cursor = "%%%"}, "the cursor does not belong to this search"},
      {"cursor of nothing", {.q = "x", .cursor = "YWJj"}, "the cursor does not belong to this search"},
  };
  for (const Case& c : cases) {
    auto p = Parse(c.r, 1000);
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(Is(p.error(), kErrBadRequest)) << c.name;
    EXPECT_EQ(p.error().Message(), c.text) << c.name;
  }
  EXPECT_TRUE(Parse({.q = Repeat("ک", 500)}, 1000)) << "500 characters are allowed";
}

TEST(QueryTest, EveryWordIsAQuotedString) {
  struct Case {
    std::string q;
    std::string match;
  };
  // The last word gets a trailing * (prefix match) when the text ends right in it: "same same"
  // gives "same"*, while "Hello " and "NEAR(a b, 3)" end in a space and a bracket and get none.
  // Repeated words become one, and a text without words gives an empty match, not an error.
  const std::vector<Case> cases = {
      {"كتاب می‌خواهم", R"("کتاب" "میخواهم"*)"},
      {"Hello ", R"("hello")"},
      {"a AND b OR NOT c", R"("a" "and" "b" "or" "not" "c"*)"},
      {"NEAR(a b, 3)", R"("near" "a" "b" "3")"},
      {"\"quoted\" ^start col:val -neg (x) *", R"("quoted" "start" "col" "val" "neg" "x")"},
      {"***", ""},
      {"same same", R"("same"*)"},
  };
  for (const Case& c : cases) {
    auto p = Parse({.q = c.q}, 0);
    ASSERT_TRUE(p) << c.q;
    EXPECT_EQ(p->match, c.match) << c.q;
  }
}

TEST(QueryTest, ACursorGoesOnWhereItsPageEnded) {
  auto first = Parse({.q = "کتاب", .kind = "message"}, 1234.5);
  ASSERT_TRUE(first);
  // -3.25 and 1234.5 are exact in binary, so plain equality is a fair test after the trip through
  // the cursor's text.
  const Hit last{.doc = 42, .score = -3.25};
  const std::string cursor = Cursor(*first, last);
  auto next = Parse({.q = "کتاب", .kind = "message", .cursor = cursor}, 9999);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->plan.after);
  EXPECT_EQ(next->plan.after->doc, 42);
  EXPECT_EQ(next->plan.after->score, -3.25);
  EXPECT_EQ(next->plan.now, 1234.5) << "later pages rank under the first page's clock";
  // Another search, or another kind, does not take it.
  EXPECT_FALSE(Parse({.q = "کتب", .kind = "message", .cursor = cursor}, 0));
  EXPECT_FALSE(Parse({.q = "کتاب", .cursor = cursor}, 0));
}

}  // namespace
}  // namespace orim::search
