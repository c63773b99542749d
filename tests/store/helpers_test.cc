/*
 * Pins down how C++ values turn into SQL arguments, how lists and filters turn into SQL fragments,
 * and how query results and errors come back. The BindTest, CheckTest and LikeQueryTest cases call
 * the helpers directly and need no database. The StoreTest cases open a store and query it through
 * its pools. Most tests walk a table of cases, and Describe renders an argument as text so that
 * one comparison covers both its type and its value.
 */
#include "store/helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "store/connections.h"
#include "store/fold_sql.h"
#include "store_fixture.h"

namespace orim::store {
namespace {

using testing::QueryInt;
using testing::QueryText;
using testing::StoreTest;

// The type prefix separates values that print alike: the integer 12 gives "int 12" and the text
// "12" gives "text 12". A blob's content is left out, so any two blobs compare equal here.
std::string Describe(const Arg& a) {
  switch (a.Kind()) {
    case Arg::Type::kNull: return "NULL";
    case Arg::Type::kInt: return "int " + std::to_string(a.Int());
    case Arg::Type::kDouble: return "double " + fmt::format("{}", a.Double());
    case Arg::Type::kText: return "text " + a.Text();
    case Arg::Type::kBlob: return "blob";
  }
  // The switch has no default, so a compiler can warn when a new kind is added and left out above.
  return "?";
}

TEST(BindTest, ArgsApplyTheBindingRule) {
  // The explicit length 3 keeps the NUL byte, which would otherwise end the string after "a". An
  // empty optional binds as NULL, but an optional holding "" stays an empty text.
  Args a = args(std::string("a\0b", 3), std::optional<std::string>(), std::optional<std::string>(""),
                true, false, int64_t{7}, 2.5, std::optional<int64_t>(), nullptr, "\xff");
  std::vector<std::string> got;
  for (const auto& x : a) got.push_back(Describe(x));
  // The NUL and the invalid byte FF both arrive as U+FFFD, written here as EF BF BD. The literal
  // is split before "b" because a hex escape swallows every hex digit that follows it.
  std::vector<std::string> want = {"text a\xEF\xBF\xBD" "b", "NULL", "text ", "int 1", "int 0",
                                   "int 7", "double 2.5", "NULL", "NULL", "text \xEF\xBF\xBD"};
  EXPECT_EQ(got, want);
}

TEST(BindTest, JsonArgWritesCleanedCompactText) {
  struct Case {
    const char* name;
    json::Value value;
    std::string want;  // "NULL" for a NULL argument
  };
  // A JSON null becomes an SQL NULL, not the text "null". Members keep the order they were given
  // in (b, k, a), and 2.0 keeps its fraction, so a double does not turn into an integer.
  std::vector<Case> cases = {
      {"null", json::Value(), "NULL"},
      {"empty list stays", json::List{}, "[]"},
      {"object in order, cleaned keys and texts",
       json::Obj{{"b", 1}, {std::string("k\0", 2), std::string("v\0", 2)}, {"a", 2.0}},
       "{\"b\":1,\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\",\"a\":2.0}"},
      {"html not escaped", json::Obj{{"t", "<b> & </b>"}}, "{\"t\":\"<b> & </b>\"}"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = jsonArg(tc.value);
    ASSERT_TRUE(a) << a.error().What();
    EXPECT_EQ(a->IsNull() ? "NULL" : a->Text(), tc.want);
  }
  // JSON has no way to write NaN, so the helper must return an error and no argument.
  auto bad = jsonArg(json::Value(std::nan("")));
  EXPECT_FALSE(bad);
}

TEST(CheckTest, ValueErrorsQuoteTheValueInReprForm) {
  auto r = check("bogus", {"draft", "active", "paused", "archived"}, "status");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrValue));
  EXPECT_EQ(r.error().What(), "status must be one of draft, active, paused, archived, not 'bogus'");
  // A value that itself contains a single quote is shown in double quotes.
  EXPECT_EQ(check("it's", {"a"}, "kind").error().What(), "kind must be one of a, not \"it's\"");
  EXPECT_TRUE(check("active", {"draft", "active"}, "status"));

  std::vector<std::string_view> allowed = {"a", "b"};
  // Empty entries are dropped before the check, so "" is no error although it is not allowed.
  // Order and duplicates stay: a, "", b, a gives a, b, a.
  auto ok = splitIn({"a", "", "b", "a"}, allowed, "x");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"a", "b", "a"}));
  auto bad = splitIn({"a", "c"}, allowed, "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "x must be one of a, b, not 'c'");
  // Without an allowed list any value passes, and empty entries are still dropped.
  auto any = splitIn({"", "z"}, std::nullopt, "x");
  ASSERT_TRUE(any);
  EXPECT_EQ(*any, std::vector<std::string>{"z"});
}

TEST(CheckTest, CsvAndInClause) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // Empty pieces vanish but spaces are not trimmed, so " queued" would later fail a check against
  // "queued".
  std::vector<Case> cases = {
      {"", {}},
      {",,,", {}},
      {"queued,,running", {"queued", "running"}},
      {" queued, running ", {" queued", " running "}},
  };
  for (const auto& tc : cases) EXPECT_EQ(CSV(tc.in), tc.want) << tc.in;

  // An empty list adds no condition at all, so the query stays unfiltered.
  auto [none_sql, none_args] = inClause("status", {});
  EXPECT_EQ(none_sql, "");
  EXPECT_TRUE(none_args.empty());
  auto [sql, a] = inClause("tasks.status", {"done", std::string("x\0", 2)});
  EXPECT_EQ(sql, " AND tasks.status IN (?,?)");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].Text(), "x\xEF\xBF\xBD");
}

TEST(CheckTest, AgentFilter) {
  struct Case {
    const char* name;
    AgentRef ref;
    std::string sql;
    std::string arg;  // empty: no argument
  };
  // "main" selects rows without an agent and binds nothing. Digits with at most one sign bind as
  // an integer if they fit 64 bits; "+-3" and the twenty nines do not qualify and bind as text.
  std::vector<Case> cases = {
      {"none", AgentRef(), "", ""},
      {"main", AgentRef("main"), " AND agent_id IS NULL", ""},
      {"id", AgentRef(12), " AND agent_id=?", "int 12"},
      {"digits", AgentRef("12"), " AND agent_id=?", "int 12"},
      {"signed digits", AgentRef("-3"), " AND agent_id=?", "int -3"},
      {"plus sign", AgentRef("+3"), " AND agent_id=?", "int 3"},
      {"two signs", AgentRef("+-3"), " AND agent_id=?", "text +-3"},
      {"slug", AgentRef("writer"), " AND agent_id=?", "text writer"},
      {"too big for int64", AgentRef("99999999999999999999"), " AND agent_id=?",
       "text 99999999999999999999"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string sql;
    Args a;
    agentFilter(sql, a, tc.ref, "agent_id");
    EXPECT_EQ(sql, tc.sql);
    if (tc.arg.empty()) {
      EXPECT_TRUE(a.empty());
    } else {
      ASSERT_EQ(a.size(), 1u);
      EXPECT_EQ(Describe(a[0]), tc.arg);
    }
  }
}

TEST(CheckTest, IsUnique) {
  struct Case {
    const char* text;
    bool unique;
  };
  // The test goes by the message text, wherever the phrase stands in it. The foreign key case
  // shows that "KEY constraint failed" alone must not count.
  std::vector<Case> cases = {
      {"UNIQUE constraint failed: agents.slug", true},
      {"PRIMARY KEY constraint failed: settings.key", true},
      {"constraint failed: UNIQUE constraint failed: x (2067)", true},
      {"FOREIGN KEY constraint failed", false},
      {"CHECK constraint failed: id = 1", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(isUnique(Error(tc.text)), tc.unique) << tc.text;
}

TEST_F(StoreTest, QueryAllOfNoRowsIsAnEmptyList) {
  auto rows = queryAll<int64_t>(ctx_, *testing::ReaderPool(*st_), "SELECT id FROM tasks", scanInt);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(*json::Marshal(json::Value(*rows)), "[]");
  // Finding no row is a success: the result holds an optional, and that optional is empty.
  auto one = queryOne<int64_t>(ctx_, *testing::ReaderPool(*st_), "SELECT id FROM tasks", scanInt);
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->has_value());
}

TEST_F(StoreTest, FoldIsOnEveryConnection) {
  struct Case {
    const char* sql;
    const char* want;
  };
  // Arabic yeh and kaf fold to the Persian letters; case folds; NULL and
  // numbers pass.
  std::vector<Case> cases = {
      {"SELECT fold('ABC') = fold('abc')", "1"},
      {"SELECT fold('\xD9\x8A') = '\xDB\x8C'", "1"},
      {"SELECT fold('\xD9\x83') = fold('\xDA\xA9')", "1"},
      {"SELECT fold(NULL) IS NULL", "1"},
      {"SELECT typeof(fold(5)) || fold(5)", "integer5"},
      {"SELECT typeof(fold(2.5))", "real"},
      {"SELECT fold(CAST('XY' AS BLOB))", "xy"},
      {"SELECT typeof(fold(CAST('XY' AS BLOB)))", "text"},
  };
  // SQLite registers functions per connection, not per database file, so the readers, the writer
  // and a raw connection each have to prove they know fold.
  auto w = testing::WriterPool(*st_)->Acquire(ctx_);
  ASSERT_TRUE(w);
  auto raw = OpenRawConn(path_, RawOptions{});
  ASSERT_TRUE(raw);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sql);
    EXPECT_EQ(QueryText(*testing::ReaderPool(*st_), tc.sql), tc.want);
    EXPECT_EQ(QueryText(**w, tc.sql), tc.want);
    EXPECT_EQ(QueryText(**raw, tc.sql), tc.want);
  }
  // Only a deterministic function may index an expression.
  EXPECT_TRUE((*w)->ExecScript(ctx_, "CREATE TEMP TABLE f (x TEXT); CREATE INDEX temp.fx ON f(fold(x));"));
}

// Every column has its own placeholder, so the caller binds the search text once per column, twice
// here. The outer parentheses keep the OR together when further conditions are joined with AND.
TEST(LikeQueryTest, OneParameterPerColumn) {
  EXPECT_EQ(likeQuery({"tasks.title", "tasks.prompt"}),
            "(instr(fold(tasks.title), fold(?)) > 0 OR instr(fold(tasks.prompt), fold(?)) > 0)");
}

}  // namespace
}  // namespace orim::store
