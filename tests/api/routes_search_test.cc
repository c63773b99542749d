// GET /api/search over a real listener: the answer's shape, the refusals
// with their own texts, and texts that would be FTS5 syntax elsewhere.
#include "api/routes_fixture.h"
#include "fakes/waitfor.h"
#include "search/search.h"
#include "store/store.h"

namespace orim::api::testing {
namespace {

class SearchRoutesTest : public RoutesTest {
 public:
  void SetUp() override {
    RoutesTest::SetUp();
    store::NewMessage m;
    m.TaskID = AddTask("chat", "سلام");
    m.Role = "assistant";
    m.Text = "کتاب روی میز است";
    ASSERT_TRUE(st_->AddMessage(ctx_, m));
    search_ = std::make_shared<search::Service>(search::Options{
        .DBPath = st_->Path(), .IndexPath = dir_.File("search.db"), .Bus = &st_->Bus});
    (void)search_->Start(ctx_);
    fakes::WaitFor([&] { return search_->State().ready; }, std::chrono::seconds(30), "the index");
    api_->EnableSearch(search_);
  }
  void TearDown() override {
    RoutesTest::TearDown();
    search_.reset();
  }
  std::string Q(const std::string& raw) {
    std::string out;
    for (unsigned char c : raw) {
      if (std::isalnum(c)) {
        out.push_back(static_cast<char>(c));
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  }

  std::shared_ptr<search::Service> search_;
};

TEST_F(SearchRoutesTest, AnswersWithResultsCursorAndProgress) {
  auto a = Do("GET", "/api/search?q=" + Q("كتاب"));
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value v = JSON(a);
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"results", "cursor", "indexing"}));
  ASSERT_EQ(v["results"].IfList()->size(), 1u);
  const json::Value& r = v["results"].IfList()->at(0);
  EXPECT_EQ(r["kind"].Str(), "message");
  EXPECT_EQ(r["snippet"].Str(), "کتاب روی میز است");
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"kind", "id", "open", "title", "snippet", "marks", "ts"}));
  EXPECT_TRUE(v["cursor"].IsNull());
  EXPECT_TRUE(v["indexing"].IsNull());
}

TEST_F(SearchRoutesTest, RefusesBadInputWithItsOwnText) {
  struct Case {
    std::string query;
    std::string detail;
  };
  std::string long_text;
  for (int i = 0; i < 501; ++i) long_text += "ک";
  const std::vector<Case> cases = {
      {"", "the search text is empty"},
      {"q=", "the search text is empty"},
      {"q=%20%20", "the search text is empty"},
      {"q=" + Q(long_text), "the search text is longer than 500 characters"},
      {"q=x&kind=step", "unknown kind: use message, task, inbox or wiki"},
      {"q=x&limit=0", "limit must be a whole number from 1 to 50"},
      {"q=x&limit=many", "limit must be a whole number from 1 to 50"},
      {"q=x&cursor=zzzz", "the cursor does not belong to this search"},
  };
  for (const Case& c : cases) {
    auto a = Do("GET", "/api/search?" + c.query);
    EXPECT_EQ(a.status, 400) << c.query << " " << a.body;
    EXPECT_EQ(JSON(a)["detail"].Str(), c.detail) << c.query;
  }
}

TEST_F(SearchRoutesTest, OperatorsQuotesNulAndSurrogatesAreSearchedAsText) {
  const std::vector<std::string> texts = {
      "AND", "OR کتاب", "NOT کتاب", "NEAR(کتاب میز)", "کتاب*", "^کتاب", "title:کتاب", "(کتاب", "-کتاب",
      "\"کتاب", "\"\"", std::string("کتاب\0میز", 13), "\xED\xA0\x80", "کتاب \xED\xBF\xBF", "*", ")(",
  };
  for (const std::string& t : texts) {
    auto a = Do("GET", "/api/search?q=" + Q(t));
    EXPECT_EQ(a.status, 200) << t << " " << a.body;
    EXPECT_TRUE(JSON(a)["indexing"].IsNull()) << t << ": the index took it for a failure";
  }
  // A JSON-escaped lone surrogate as a browser might send it in the URL.
  EXPECT_EQ(Do("GET", "/api/search?q=%5Cud800").status, 200);
  EXPECT_EQ(JSON(Do("GET", "/api/search?q=" + Q("NOT کتاب")))["results"].IfList()->size(), 0u)
      << "NOT is a word here";
  EXPECT_EQ(JSON(Do("GET", "/api/search?q=" + Q("کتاب*")))["results"].IfList()->size(), 1u);
}

TEST_F(SearchRoutesTest, IsTheOwnersAlone) {
  same_user_ = false;
  EXPECT_EQ(Do("GET", "/api/search?q=x").status, 401);
}

}  // namespace
}  // namespace orim::api::testing
