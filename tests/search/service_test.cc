/*
 * Runs the search service over a real store, a wiki folder and an index file in a temporary
 * directory. The fixture fills the store first, and StartService then waits until the index is
 * ready. Changes made after that are indexed in the background, so tests poll for them with
 * WaitFor. Several tests delete, damage or edit the index file to see when it is kept and when it
 * is built again from the store.
 */
#include "search/search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fakes/waitfor.h"
#include "store/store.h"
#include "store/store_fixture.h"

namespace orim::search {
namespace {

using fakes::WaitFor;

// A store with a few rows of every kind, a wiki folder, and the service
// over them.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(ctx_, dir_.File("orim-agent.db"));
    ASSERT_TRUE(st) << st.error().What();
    st_ = std::move(*st);
    // Made before Page is called, since an ofstream does not create missing folders and would
    // write nothing.
    std::filesystem::create_directories(dir_.File("wiki/Notes"));
    // A task's prompt is stored as a message too, so the chat's prompt takes the message id just
    // before reply_. A later test finds it as reply_ - 1, so nothing may add a message between
    // these two calls.
    chat_ = AddTask("سلام، كتاب را می‌خواهم", "گفتگو", "chat");
    reply_ = Say("The BOOK is on the shelf");
    task_ = AddTask("do it", "گزارش سالانهٔ ۱۴۰۳", "");
    auto item = st_->AddInboxItem(ctx_, {.Kind = "followup", .Title = "Invoice due", .Body = "pay the مدرسة fee"});
    ASSERT_TRUE(item);
    item_ = item->ID;
    // "Shiraz" stands on the fourth line, after the heading, an empty line and "first line"; the
    // test of where a result opens expects that 4.
    Page("Notes/trip.md", "# Trip\n\nfirst line\nwe visit Shiraz in spring\n");
  }
  void TearDown() override {
    // The service goes first: it was given a pointer to the store's Bus, and the store is closed
    // next.
    svc_.reset();
    // SetUp may have stopped before the store was opened, and TearDown still runs then.
    if (st_) (void)st_->Close();
  }

  // Uses EXPECT because gtest's fatal assertions need a function that returns void. A failed
  // insert is recorded and gives id 0.
  int64_t AddTask(const std::string& prompt, const std::string& title, const std::string& kind) {
    store::NewTask t;
    t.Prompt = prompt;
    t.Title = title;
    t.Kind = kind;
    auto added = st_->AddTask(ctx_, t);
    EXPECT_TRUE(added);
    return added ? added->ID : 0;
  }
  // Posts into chat_, so the chat must have been added before.
  int64_t Say(const std::string& text) {
    store::NewMessage m;
    m.TaskID = chat_;
    m.Role = "assistant";
    m.Text = text;
    auto added = st_->AddMessage(ctx_, m);
    EXPECT_TRUE(added);
    return added ? added->ID : 0;
  }
  // The i-th result of an answer.
  static const json::Value& Nth(const json::Obj& answer, size_t i) { return answer.Val("results").IfList()->at(i); }

  // The path is relative to the wiki folder. The stream is a temporary, closed at the end of the
  // statement, so the text is in the file by the time a test announces the change.
  void Page(const std::string& rel, const std::string& text) {
    std::ofstream(dir_.File("wiki/" + rel)) << text;
  }

  // Reads rescan_ and floor_ when called, so a test that wants other values has to set them before
  // StartService.
  Options Opts() {
    return Options{.DBPath = st_->Path(),
                   .IndexPath = dir_.File("search.db"),
                   .Bus = &st_->Bus,
                   .WikiRoot = [this](const base::Context&) -> Result<std::string> { return dir_.File("wiki"); },
                   .Rescan = rescan_,
                   .GarbageFloor = floor_};
  }
  // Can be called again in one test to act out a restart on the same index file. The assignment
  // ends any earlier service before the new one is started.
  void StartService() {
    svc_ = std::make_unique<Service>(Opts());
    (void)svc_->Start(run_ctx_);
    WaitFor([&] { return svc_->State().ready; }, std::chrono::seconds(30), "the index to be whole");
  }
  // A failed search is recorded as a test failure and gives an empty object. Found then sees no
  // result list and returns an empty vector, so a test that expects no results still fails on an
  // error.
  json::Obj Find(const std::string& q, std::optional<std::string> kind = std::nullopt,
                 std::optional<std::string> limit = std::nullopt, std::optional<std::string> cursor = std::nullopt) {
    auto r = svc_->Search(ctx_, Request{.q = q, .kind = kind, .limit = limit, .cursor = cursor});
    EXPECT_TRUE(r) << q << ": " << r.error().What();
    return r ? *r : json::Obj();
  }
  // The kinds and ids of a search's results, in order.
  std::vector<std::string> Found(const std::string& q, std::optional<std::string> kind = std::nullopt) {
    std::vector<std::string> out;
    json::Obj a = Find(q, kind);
    if (const json::List* l = a.Val("results").IfList()) {
      for (const json::Value& v : *l) out.push_back(std::string(v.Val("kind").Str()) + ":" + std::to_string(*v.Val("id").Int()));
    }
    return out;
  }
  std::string Msg(int64_t id) { return "message:" + std::to_string(id); }

  store::testing::TempDir dir_;
  base::Context ctx_;
  base::Context run_ctx_;
  // Declared before svc_, so that destruction in reverse order also ends the service before the
  // store.
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Service> svc_;
  int64_t chat_ = 0, reply_ = 0, task_ = 0, item_ = 0;
  // Far above the number of versions the other tests replace, so a rebuild on this ground happens
  // just in the test that lowers it to 3.
  int64_t floor_ = 10000;
  std::chrono::milliseconds rescan_{50};
};

TEST_F(SearchTest, FindsEveryKindUnderAnySpelling) {
  StartService();
  const int64_t prompt = reply_ - 1;  // the chat's first message
  struct Case {
    std::string q;
    std::vector<std::string> found;
  };
  // Each hit needs the stored text and the query to be folded alike: a Persian kaf against an
  // Arabic one, a word without its non-joiner, Latin digits 1403 against Persian ones, a final heh
  // against teh marbuta, and letter case. "SHEL" finds "shelf" because the last word matches as a
  // prefix.
  const std::vector<Case> cases = {
      {"کتاب میخواهم", {Msg(prompt)}},
      {"book", {Msg(reply_)}},
      {"SHEL", {Msg(reply_)}},
      {"سالانه 1403", {"task:" + std::to_string(task_)}},
      {"مدرسه", {"inbox:" + std::to_string(item_)}},
      {"shiraz", {"wiki:1"}},
      {"nothing-like-this", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Found(c.q), c.found) << c.q;
  // The word stands in a message alone, so limiting the same search to tasks leaves nothing.
  EXPECT_EQ(Found("book", "task"), std::vector<std::string>{});
}

TEST_F(SearchTest, AResultSaysWhereItOpensWithItsWordsMarked) {
  StartService();
  json::Obj a = Find("book");
  ASSERT_EQ(a.Val("results").IfList()->size(), 1u);
  const json::Value& r = Nth(a, 0);
  ASSERT_FALSE(r.Val("kind").IsNull());
  EXPECT_EQ(*r.Val("open").Val("task_id").Int(), chat_);
  EXPECT_EQ(*r.Val("open").Val("message_id").Int(), reply_);
  EXPECT_TRUE(r.Val("open").Val("chat").Bool());
  EXPECT_EQ(r.Val("snippet").Str(), "The BOOK is on the shelf");
  ASSERT_EQ(r.Val("marks").IfList()->size(), 1u);
  // A mark is a half-open range: "The " takes places 0 to 3, so BOOK runs from 4 up to, but not
  // including, 8.
  const json::List& mark = *r.Val("marks").IfList()->at(0).IfList();
  EXPECT_EQ(*mark.at(0).Int(), 4);
  EXPECT_EQ(*mark.at(1).Int(), 8);
  EXPECT_TRUE(a.Val("indexing").IsNull());

  // Kept in a variable because Nth returns a reference into the answer, which would dangle if the
  // answer were a temporary.
  const json::Obj found = Find("shiraz");
  const json::Value& page = Nth(found, 0);
  EXPECT_EQ(page.Val("open").Val("path").Str(), "Notes/trip.md");
  EXPECT_EQ(*page.Val("open").Val("line").Int(), 4);
  EXPECT_EQ(page.Val("title").Str(), "Notes/trip");
}

// Nothing of the owner's text is read as the index's query syntax: every
// hostile text is answered, with no error.
TEST_F(SearchTest, HostileTextsAreOnlyWords) {
  StartService();
  // The explicit length 5 keeps the zero byte inside "bo\0ok"; without it the string would end at
  // "bo". The \xED sequences are surrogates encoded as bytes, which is not valid UTF-8.
  const std::vector<std::string> texts = {
      "AND", "OR", "NOT", "book AND", "NEAR(book shelf)", "book*", "^book", "body:book", "(book", "book)",
      "-book", "\"book", "book\"", "\"\"", "\"book\" OR \"shelf\"", std::string("bo\0ok", 5), "\xED\xA0\x80",
      "book \xED\xB0\x80", "*", "{title body}: book", "book NOT shelf",
  };
  for (const std::string& q : texts) {
    auto r = svc_->Search(ctx_, Request{.q = q});
    ASSERT_TRUE(r) << q << ": " << r.error().What();
    // A returned answer does not prove enough: trouble in the index can show as an answer that
    // says it is still indexing, so that member must be null as well.
    EXPECT_TRUE(r->Val("indexing").IsNull()) << q << ": the index took it for a failure";
  }
  // The words around the operators are found as words.
  for (const std::string q : {"book*", "^book", "(book", "book)", "-book", "\"book", "book\"", "\"book\" \"shelf\"",
                              "book:shelf", "{book shelf}", "(shelf) -book", "bo"}) {
    // Each text comes down to words that the reply holds, with "bo" matching as a prefix of
    // "book".
    EXPECT_EQ(Found(q), std::vector<std::string>{Msg(reply_)}) << q;
  }
  // All words of a search must be present. The reply has no "not", and below no "or" and no
  // "nothing", so one missing word empties the result.
  EXPECT_EQ(Found("book NOT shelf"), std::vector<std::string>{}) << "NOT is a word to find, not an operator";
  EXPECT_EQ(Found("book OR nothing"), std::vector<std::string>{}) << "OR is a word to find, not an operator";
}

TEST_F(SearchTest, FollowsTheStoreAndTheWiki) {
  rescan_ = std::chrono::hours(1);  // no look over the folder: only what is handed over
  StartService();
  // Nothing is called on the service for this row or for the task updates below; it has to follow
  // the store by itself.
  const int64_t m = Say("پرتقال تازه");
  WaitFor([&] { return Found("پرتقال") == std::vector<std::string>{Msg(m)}; }, std::chrono::seconds(30),
          "the new message");
  ASSERT_TRUE(st_->UpdateTask(ctx_, task_, {{"result", store::Arg("the orchard report")}}));
  WaitFor([&] { return Found("orchard") == std::vector<std::string>{"task:" + std::to_string(task_)}; },
          std::chrono::seconds(30), "the task's result");
  ASSERT_TRUE(st_->UpdateTask(ctx_, task_, {{"result", store::Arg("the vineyard report")}}));
  WaitFor([&] { return Found("vineyard").size() == 1; }, std::chrono::seconds(30), "the changed result");
  // Checked without waiting: as soon as the new text can be found, the old one must already be
  // gone.
  EXPECT_EQ(Found("orchard"), std::vector<std::string>{}) << "the old result is forgotten";

  Page("Notes/new.md", "a page on pomegranates");
  svc_->OnWikiChanged(dir_.File("wiki/Notes/new.md"));
  WaitFor([&] { return Found("pomegranates").size() == 1; }, std::chrono::seconds(30), "the new page");
  std::filesystem::remove(dir_.File("wiki/Notes/new.md"));
  // The path may be absolute, as for the new page above, or relative to the wiki root, as here.
  // Naming a file that no longer exists takes its page out of the index.
  svc_->OnWikiChanged("Notes/new.md");
  WaitFor([&] { return Found("pomegranates").empty(); }, std::chrono::seconds(30), "the removed page");

  // A save announced on the bus, with its page and without one.
  Page("Notes/bus.md", "quinces in autumn");
  ASSERT_TRUE(st_->Bus.Publish(json::Obj{{"type", "wiki"}, {"path", "Notes/bus.md"}}));
  WaitFor([&] { return Found("quinces").size() == 1; }, std::chrono::seconds(30), "the page a wiki event names");
  Page("Notes/other.md", "apricots in summer");
  // Without a path the event does not say which page changed, so the whole folder has to be looked
  // over. The periodic look is an hour away and cannot be what finds the page.
  ASSERT_TRUE(st_->Bus.Publish(json::Obj{{"type", "wiki"}}));
  WaitFor([&] { return Found("apricots").size() == 1; }, std::chrono::seconds(30), "the folder after a wiki event");
}

TEST_F(SearchTest, RowsGoneFromTheStoreAreNotAnswered) {
  StartService();
  ASSERT_TRUE(st_->DeleteMessages(ctx_, chat_, {reply_}));
  // Asked right after the delete, with no wait, so the index may still hold the reply. The answer
  // has to agree with the store, not with the index alone.
  EXPECT_EQ(Found("book"), std::vector<std::string>{});
}

TEST_F(SearchTest, PagesFollowEachOtherWithoutGapsOrRepeats) {
  std::set<int64_t> added;
  // Added before the service starts, so the index does not change while the pages are read.
  for (int i = 0; i < 23; ++i) {
    added.insert(Say("زیتون " + std::to_string(i)));
  }
  StartService();
  std::vector<int64_t> seen;
  std::optional<std::string> cursor;
  // 23 rows in pages of 5 make four full pages and one of 3, whose missing cursor ends the loop.
  // The bound of 10 keeps a cursor that does not move on from looping forever.
  for (int page = 0; page < 10; ++page) {
    json::Obj a = Find("زیتون", std::nullopt, "5", cursor);
    for (const json::Value& v : *a.Val("results").IfList()) seen.push_back(*v.Val("id").Int());
    if (a.Val("cursor").IsNull()) break;
    cursor = std::string(a.Val("cursor").Str());
  }
  // The size and the set are both needed: a repeated row makes the list too long, and a skipped
  // one leaves the set short.
  EXPECT_EQ(seen.size(), added.size());
  EXPECT_EQ(std::set<int64_t>(seen.begin(), seen.end()), added);
  // The same order as one page of all of them.
  std::vector<int64_t> whole;
  const json::Obj all = Find("زیتون", std::nullopt, "50");
  for (const json::Value& v : *all.Val("results").IfList()) whole.push_back(*v.Val("id").Int());
  EXPECT_EQ(seen, whole);
}

TEST_F(SearchTest, ADeletedIndexIsBuiltAgain) {
  StartService();
  svc_.reset();
  std::filesystem::remove(dir_.File("search.db"));
  // SQLite keeps its write-ahead log in these two files beside the database. They go too, so that
  // nothing of the old index is left; removing a file that is not there is no error.
  std::filesystem::remove(dir_.File("search.db-wal"));
  std::filesystem::remove(dir_.File("search.db-shm"));
  StartService();
  EXPECT_EQ(Found("book"), std::vector<std::string>{Msg(reply_)});
  // Deleted while the service runs: found on its next look.
  std::filesystem::remove(dir_.File("search.db"));
  // The three are asked together because none is enough alone: the file can exist before it is
  // filled, and the ready state could still be that of the deleted index.
  WaitFor([&] { return std::filesystem::exists(dir_.File("search.db")) && svc_->State().ready && Found("book").size() == 1; },
          std::chrono::seconds(30), "the index built again");
}

TEST_F(SearchTest, ADamagedIndexIsBuiltAgain) {
  // 8192 bytes of x lack the header that a SQLite file starts with, so this cannot be opened as a
  // database. It is written before the service first starts.
  std::ofstream(dir_.File("search.db")) << std::string(8192, 'x');
  StartService();
  EXPECT_EQ(Found("book"), std::vector<std::string>{Msg(reply_)});
}

// An index whose stamp does not match the main database is built again,
// never trusted: a planted document survives only under a true stamp.
TEST_F(SearchTest, AStaleStampRebuilds) {
  struct Case {
    const char* name;
    std::string key, value;  // meta row to spoil; empty: none
    bool planted_stays;
  };
  // The first case leaves the stamp as the service wrote it and is the control; each other case
  // spoils one row of it. The planted word kept by the first case is still in the file when the
  // second begins, whose rebuild clears it.
  const std::vector<Case> cases = {
      {"true stamp", "", "", true},
      {"another layout", "format", "0", false},
      {"half built", "state", "building", false},
      {"another database file", "main", "1:2", false},
      {"the newest message changed", "messages_ts", "1.5", false},
  };
  for (const Case& c : cases) {
    StartService();
    // The service is stopped so that the test can write to the index alone and the next start has
    // to judge the file afresh.
    svc_.reset();
    {
      // The block ends this handle before the service opens the same file again.
      auto idx = Index::Open(ctx_, dir_.File("search.db"));
      ASSERT_TRUE(idx);
      ASSERT_TRUE((*idx)->Batch(ctx_, [&]() -> Result<void> {
        // The word "planted" is in no row of the store, so finding it later means that the index
        // was kept, and not finding it means that it was built from the store.
        TRY((*idx)->Put(ctx_, Doc{Kind::kMessage, reply_, chat_, 1, "", "planted"}));
        if (!c.key.empty()) TRY((*idx)->SetMeta(ctx_, c.key, c.value));
        return Ok();
      }));
    }
    StartService();
    EXPECT_EQ(Found("planted").size(), c.planted_stays ? 1u : 0u) << c.name;
    EXPECT_EQ(Found("book").size(), 1u) << c.name;
  }
}

// Words of superseded versions stay in the index until it is built again,
// which happens once they are many.
TEST_F(SearchTest, ManySupersededVersionsRebuild) {
  floor_ = 3;
  StartService();
  // The count the file holds; -1 while it cannot be read (being built).
  auto garbage = [&] {
    int64_t n = -1;
    auto c = store::Conn::Open(dir_.File("search.db"), SQLITE_OPEN_READONLY);
    if (!c) return n;
    (*c)->SetBusyTimeout(std::chrono::seconds(5));
    // The coalesce around a subquery gives one row in any case, so an index without this key reads
    // as 0, while -1 is left for a file that cannot be opened or queried.
    auto r = (*c)->Query(ctx_, "SELECT coalesce((SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'garbage'), 0)", {},
                         [&](const store::Row& row) -> Result<bool> {
                           n = row.Int(0);
                           return false;
                         });
    return r ? n : -1;
  };
  for (int i = 0; i < 3; ++i) {
    const std::string word = "version" + std::string(1, static_cast<char>('a' + i));
    ASSERT_TRUE(st_->UpdateTask(ctx_, task_, {{"result", store::Arg(word)}}));
    // Each version must be indexed before the next is written; otherwise two updates could be
    // taken in as one and the count would fall short of 3.
    WaitFor([&] { return Found(word).size() == 1; }, std::chrono::seconds(30), word);
  }
  // Three updates replaced three versions: the task as first indexed, "versiona" and "versionb". A
  // count equal to the floor does not yet cause a rebuild; the fourth update passes it, and the
  // new index starts again at 0.
  EXPECT_EQ(garbage(), 3);
  ASSERT_TRUE(st_->UpdateTask(ctx_, task_, {{"result", store::Arg("versiond")}}));
  WaitFor([&] { return garbage() == 0 && svc_->State().ready && Found("versiond").size() == 1; },
          std::chrono::seconds(30), "the index built again");
}

TEST_F(SearchTest, WhileBuildingItSaysHowFar) {
  // This service is not started: Rebuild does the work within the call, so its reports are
  // complete when it returns.
  Service svc(Opts());
  std::vector<Progress> told;
  ASSERT_TRUE(svc.Rebuild(ctx_, [&](const Progress& p) { told.push_back(p); }));
  ASSERT_GE(told.size(), 2u);
  EXPECT_FALSE(told.front().ready);
  EXPECT_EQ(told.front().done, 0);
  // Three messages (the chat's two and the task's prompt), two tasks, the
  // inbox item and the page.
  EXPECT_EQ(told.front().total, 7);
  EXPECT_TRUE(told.back().ready);
  EXPECT_EQ(told.back().done, told.back().total);
}

}  // namespace
}  // namespace orim::search
