/*
 * Runs the store's question, decision and file-record calls against a fixture store and checks
 * what they return, what the raw columns hold and which events they publish. Ask puts an open
 * question on a task; Decide goes one step further and closes it at a chosen clock time, so that
 * tests can fix the order of a history. Reading events also drains them: a test calls Events()
 * after its setup, and what it reads next comes from the calls made since. The clock stays where
 * SetClock last put it.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "store/store.h"
#include "table_fixture.h"

namespace orim::store {
namespace {

using json::List;
using json::Obj;
using json::Value;

class QuestionsTest : public testing::TableTest {
 protected:
  // The default Value() for options and payload ends up as SQL NULL in the row, which is not the
  // same as an empty list or object. gtest's ASSERT macros need a function returning void, so a
  // failed add is reported with EXPECT and the test goes on with a blank Question.
  Question Ask(int64_t task, const std::string& kind, const std::string& text,
               const Value& options = Value(), const Value& payload = Value()) {
    auto q = st_->AddQuestion(ctx_, task, kind, text, options, payload);
    EXPECT_TRUE(q) << q.error().What();
    return q ? *q : Question{};
  }
  // A decision settled with the answer at the given time.
  Question Decide(int64_t task, const std::string& text, const std::string& answer, double at,
                  const std::string& status = "answered") {
    // The question is added at whatever time the clock already shows. Moving the clock before the
    // close makes `at` the update time, which DecisionHistory sorts by. `at` may be earlier than
    // in the previous call.
    Question q = Ask(task, "decision", text);
    SetClock(at);
    auto closed = st_->CloseOpenQuestion(ctx_, q.ID, answer, status);
    // Two levels to check: the Result fails on an error, and the optional inside it is empty when
    // no open question was there to close.
    EXPECT_TRUE(closed && *closed);
    return closed && *closed ? **closed : q;
  }
  // Returns 0 when the add fails, after reporting the failure.
  int64_t AddAgentRow(const std::string& slug) {
    auto a = st_->AddAgent(ctx_, NewAgent{.Slug = slug, .Name = slug});
    EXPECT_TRUE(a) << a.error().What();
    return a ? a->ID : 0;
  }
  // Keeps the order of the rows, so comparing with a wanted list checks the sorting as well as the
  // selection.
  static std::vector<int64_t> IDs(const std::vector<Question>& qs) {
    std::vector<int64_t> out;
    for (const auto& q : qs) out.push_back(q.ID);
    return out;
  }
};

TEST_F(QuestionsTest, AddQuestionStoresJSONColumnsAndPublishes) {
  int64_t task = AddTaskRow();
  SetClock(50);
  // Drops what the setup published, so that the three adds below account for the three events
  // counted later.
  Events();
  Question none = Ask(task, "question", "Which one?");
  Question empty = Ask(task, "approval", "Go ahead?", List{}, Obj{});
  // The NUL is appended on its own because a string built from the literal "a\0" would end before
  // it.
  std::string nul_text = "a";
  nul_text += '\0';
  Question rich = Ask(task, "question", "Pick", List{"yes", "no"}, Obj{{"k", nul_text}});

  // coalesce turns SQL NULL into the word NULL, which keeps a missing value apart from the stored
  // texts [] and {}. A column name cannot be bound as a parameter, so it is joined into the
  // statement; the callers pass literals.
  auto raw = [&](int64_t id, const std::string& col) {
    return testing::QueryText(*testing::ReaderPool(*st_), "SELECT coalesce(" + col + ", 'NULL') FROM "
                                              "questions WHERE id = " + std::to_string(id));
  };
  EXPECT_EQ(raw(none.ID, "options"), "NULL");
  EXPECT_EQ(raw(none.ID, "payload"), "NULL");
  EXPECT_EQ(raw(empty.ID, "options"), "[]");
  EXPECT_EQ(raw(empty.ID, "payload"), "{}");
  EXPECT_EQ(raw(rich.ID, "options"), R"(["yes","no"])");
  // The NUL byte comes back as U+FFFD, which is EF BF BD in UTF-8, so the one byte that went in is
  // three in the column.
  EXPECT_EQ(raw(rich.ID, "payload"), "{\"k\":\"a\xEF\xBF\xBD\"}");

  EXPECT_EQ(rich.Status, "open");
  EXPECT_EQ(rich.Created, 50);
  EXPECT_EQ(rich.Updated, 50);
  EXPECT_FALSE(rich.Answer);

  auto events = EventsOf("question");
  ASSERT_EQ(events.size(), 3u);
  // Events arrive in the order of the adds, so index 2 belongs to `rich`. It carries the same JSON
  // as the returned row, with no second format to keep in step.
  EXPECT_EQ(testing::Compact(events[2].Val("question")), testing::Compact(rich.ToJSON()));
  EXPECT_EQ(testing::Compact(rich.ToJSON()),
            R"({"id":)" + std::to_string(rich.ID) + R"(,"task_id":)" + std::to_string(task) +
                "," + R"("kind":"question","text":"Pick","options":["yes","no"],)" +
                "\"payload\":{\"k\":\"a\xEF\xBF\xBD\"}," +
                R"("answer":null,"status":"open","created":50,"updated":50})");

  // A task that does not exist: refused, nothing published.
  EXPECT_FALSE(st_->AddQuestion(ctx_, task + 9, "question", "x", Value(), Value()));
  // EventsOf emptied the queue above, so an event found here could come just from the refused add.
  EXPECT_TRUE(Events().empty());
}

TEST_F(QuestionsTest, CloseOpenQuestionClosesOnce) {
  int64_t task = AddTaskRow();
  Question q = Ask(task, "question", "Ship it?");
  SetClock(60);
  Events();
  // An empty status stands for "answered".
  auto first = st_->CloseOpenQuestion(ctx_, q.ID, std::string("yes"), "");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->Status, "answered");
  EXPECT_EQ((*first)->Answer, "yes");
  EXPECT_EQ((*first)->Updated, 60);
  EXPECT_EQ(EventsOf("question").size(), 1u);

  auto late = st_->CloseOpenQuestion(ctx_, q.ID, std::string("no"), "");
  // Losing the race is not an error: the Result is good and the optional empty. The first answer
  // stays and no event goes out, so subscribers never hear of the late one.
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ((*st_->Question(ctx_, q.ID))->Answer, "yes");

  // An unknown id looks the same to the caller as a question that is already closed.
  auto missing = st_->CloseOpenQuestion(ctx_, q.ID + 100, std::nullopt, "");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  Question r = Ask(task, "question", "Withdrawn?");
  Events();
  auto closed = st_->CloseOpenQuestion(ctx_, r.ID, std::nullopt, "closed");
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ((*closed)->Status, "closed");
  EXPECT_FALSE((*closed)->Answer);
  // Asks the database itself, since the answer must be SQL NULL and not an empty text.
  EXPECT_EQ(testing::QueryInt(*testing::ReaderPool(*st_), "SELECT answer IS NULL FROM questions WHERE id = " +
                                                  std::to_string(r.ID)),
            1);
}

TEST_F(QuestionsTest, CloseQuestionOverwritesWhateverTheStatus) {
  int64_t task = AddTaskRow();
  Question q = Ask(task, "approval", "Deploy?");
  ASSERT_TRUE(st_->CloseOpenQuestion(ctx_, q.ID, std::string("yes"), ""));
  Events();
  // No check for an open status here: "yes"/"answered" becomes "no"/"closed", and the change is
  // published like a first close.
  auto again = st_->CloseQuestion(ctx_, q.ID, std::string("no"), "closed");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->Answer, "no");
  EXPECT_EQ((*again)->Status, "closed");
  EXPECT_EQ(EventsOf("question").size(), 1u);

  // With an unknown id nothing is updated and the optional is empty, yet an event still goes out,
  // with null in place of the question.
  auto missing = st_->CloseQuestion(ctx_, q.ID + 100, std::nullopt, "");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto events = EventsOf("question");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].Val("question").IsNull());
}

TEST_F(QuestionsTest, TwoAnswersAtOnceCloseEachQuestionOnce) {
  // Each of the 4 threads tries all 40 questions: 160 calls, of which 40 may win and 120 must come
  // back empty without an error.
  constexpr int kQuestions = 40, kThreads = 4;
  int64_t task = AddTaskRow();
  std::vector<int64_t> ids;
  for (int i = 0; i < kQuestions; ++i) ids.push_back(Ask(task, "question", "q").ID);
  Events();
  std::atomic<int> wins{0}, errors{0};
  // Atomics can be neither copied nor moved, so the vector gets its full size at once and must not
  // grow.
  std::vector<std::atomic<int>> won(kQuestions);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kQuestions; ++i) {
        auto r = st_->CloseOpenQuestion(base::Context(), ids[i], "answer " + std::to_string(t), "");
        if (!r) {
          errors++;
        } else if (*r) {
          wins++;
          won[i]++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(wins.load(), kQuestions);
  // The total alone could hide one question closed twice and another not at all, so each is
  // checked by itself.
  for (int i = 0; i < kQuestions; ++i) EXPECT_EQ(won[i].load(), 1) << "question " << i;
  EXPECT_EQ(EventsOf("question").size(), static_cast<size_t>(kQuestions));
}

TEST_F(QuestionsTest, QuestionsFilters) {
  int64_t t1 = AddTaskRow();
  int64_t t2 = AddTaskRow();
  Question a = Ask(t1, "question", "a");
  Question b = Ask(t2, "question", "b");
  Question c = Ask(t1, "question", "c");
  ASSERT_TRUE(st_->CloseOpenQuestion(ctx_, c.ID, std::nullopt, "closed"));
  struct Row {
    std::optional<int64_t> task;
    std::string status;
    std::vector<int64_t> want;
  };
  // No task means all tasks and an empty status means all statuses; given together, both must
  // match. Rows come in id order, and a filter that matches nothing yields an empty list, not an
  // error.
  for (const Row& r : std::vector<Row>{{std::nullopt, "", {a.ID, b.ID, c.ID}},
                                       {t1, "", {a.ID, c.ID}},
                                       {t1, "open", {a.ID}},
                                       {std::nullopt, "closed", {c.ID}},
                                       {t2, "closed", {}}}) {
    auto got = st_->Questions(ctx_, r.task, r.status);
    ASSERT_TRUE(got);
    EXPECT_EQ(IDs(*got), r.want) << r.status;
  }
  EXPECT_FALSE(*st_->Question(ctx_, c.ID + 10));
}

TEST_F(QuestionsTest, OwnedQuestionsByAgent) {
  int64_t writer = AddAgentRow("writer");
  int64_t main_task = AddTaskRow();
  int64_t writer_task = AddTaskRow(writer);
  Question m = Ask(main_task, "question", "main's");
  Question w = Ask(writer_task, "question", "writer's");
  struct Row {
    AgentRef ref;
    std::vector<int64_t> want;
  };
  // An empty reference selects all owners and "main" the tasks without an agent. An agent is found
  // by its id, as a number or as digits in text. Its slug "writer" is not looked up and matches
  // nothing, without an error.
  for (const Row& r : std::vector<Row>{{AgentRef(), {m.ID, w.ID}},
                                       {AgentRef("main"), {m.ID}},
                                       {AgentRef(writer), {w.ID}},
                                       {AgentRef(std::to_string(writer)), {w.ID}},
                                       {AgentRef("writer"), {}}}) {
    auto got = st_->OwnedQuestions(ctx_, r.ref, "");
    ASSERT_TRUE(got) << got.error().What();
    std::vector<int64_t> ids;
    for (const auto& o : *got) ids.push_back(o.Q.ID);
    EXPECT_EQ(ids, r.want);
  }
  auto mains = st_->OwnedQuestions(ctx_, AgentRef("main"), "open");
  ASSERT_TRUE(mains && mains->size() == 1);
  EXPECT_FALSE((*mains)[0].AgentID);
  // The question's members at the top level, then agent_id.
  std::string q = testing::Compact((*mains)[0].Q.ToJSON());
  // Cuts the closing brace off the question's JSON and appends agent_id, which proves that the
  // members are not nested.
  EXPECT_EQ(testing::Compact((*mains)[0].ToJSON()), q.substr(0, q.size() - 1) + R"(,"agent_id":null})");
  auto writers = st_->OwnedQuestions(ctx_, AgentRef(writer), "open");
  ASSERT_TRUE(writers && writers->size() == 1);
  EXPECT_EQ((*writers)[0].AgentID, writer);
}

TEST_F(QuestionsTest, DecisionHistory) {
  int64_t writer = AddAgentRow("writer");
  int64_t main_task = AddTaskRow();
  int64_t writer_task = AddTaskRow(writer);
  // The times 10, 5, 20, 30 differ from the order of adding. Newest first must give other, pct,
  // budget, older; sorting by id would swap the last two.
  Question budget = Decide(main_task, "Raise the spend?", "Keep the budget as it is", 10);
  Question older = Decide(main_task, "BUDGET for May", "", 5);
  Question pct = Decide(main_task, "Cut 50% of the runs?", "no", 20, "closed");
  Question other = Decide(writer_task, "Writer's budget", "ok", 30);
  // This decision is still open and the next row is of another kind. Both contain "budget" and
  // must stay out of the history.
  Ask(main_task, "decision", "open budget decision");
  Question q = Ask(main_task, "question", "budget question");
  ASSERT_TRUE(st_->CloseOpenQuestion(ctx_, q.ID, std::string("budget"), ""));

  struct Row {
    AgentRef ref;
    std::string search;
    std::vector<int64_t> want;
  };
  // The search is trimmed, ignores case and looks in text and answer: " Budget " finds one row by
  // its answer and one by its text. % and _ are plain characters: as LIKE wildcards, "5_%" would
  // match "50% of", but it must find nothing.
  for (const Row& r : std::vector<Row>{
           {AgentRef(), "", {other.ID, pct.ID, budget.ID, older.ID}},
           {AgentRef(), "   ", {other.ID, pct.ID, budget.ID, older.ID}},
           {AgentRef("main"), " Budget ", {budget.ID, older.ID}},
           {AgentRef(writer), "budget", {other.ID}},
           {AgentRef(), "50%", {pct.ID}},
           {AgentRef(), "5_%", {}},
       }) {
    auto got = st_->DecisionHistory(ctx_, r.ref, r.search);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(IDs(*got), r.want) << "search '" << r.search << "'";
  }
}

TEST_F(QuestionsTest, DecisionHistoryKeepsTheNewestThirty) {
  int64_t task = AddTaskRow();
  std::vector<int64_t> ids;
  for (int i = 0; i < 35; ++i) ids.push_back(Decide(task, "d", "a", 100).ID);
  auto got = st_->DecisionHistory(ctx_, AgentRef(), "");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 30u);
  // Equal update times: the higher id first.
  EXPECT_EQ(got->front().ID, ids.back());
  // Of the 35 ids, indexes 34 down to 5 make up the 30 kept; the five lowest fall out.
  EXPECT_EQ(got->back().ID, ids[5]);
}

TEST_F(QuestionsTest, Files) {
  int64_t t1 = AddTaskRow();
  int64_t t2 = AddTaskRow();
  SetClock(100);
  auto b = st_->AddFile(ctx_, "bbbb", t1, "b.png", "image/png", 20);
  ASSERT_TRUE(b) << b.error().What();
  EXPECT_EQ(testing::Compact(b->ToJSON()),
            R"({"id":"bbbb","task_id":)" + std::to_string(t1) +
                R"(,"name":"b.png","mime":"image/png","size":20,"ts":100})");
  // Same time as "bbbb" but added after it. The list further down still puts "aaaa" first, so
  // equal times are ordered by id, after the newer "cccc".
  ASSERT_TRUE(st_->AddFile(ctx_, "aaaa", t1, "a.txt", "text/plain", 3));
  SetClock(200);
  ASSERT_TRUE(st_->AddFile(ctx_, "cccc", t2, "c.pdf", "application/pdf", 9));
  Events();

  EXPECT_FALSE(st_->AddFile(ctx_, "aaaa", t2, "dup", "x", 1)) << "duplicate id";
  EXPECT_FALSE(st_->AddFile(ctx_, "dddd", t2 + 10, "x", "x", 1)) << "no such task";

  auto one = st_->File(ctx_, "aaaa");
  ASSERT_TRUE(one && *one);
  // The refused duplicate did not overwrite the first record.
  EXPECT_EQ((*one)->Name, "a.txt");
  EXPECT_FALSE(*st_->File(ctx_, "zzzz"));

  auto files = st_->FilesOfTasks(ctx_, {t1, t2});
  ASSERT_TRUE(files);
  std::vector<std::string> ids;
  for (const auto& f : *files) ids.push_back(f.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"cccc", "aaaa", "bbbb"}));
  // No tasks means no files, rather than no filter.
  auto none = st_->FilesOfTasks(ctx_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // True when a record was removed, false when there was none; a repeated delete is not an error.
  EXPECT_TRUE(*st_->DeleteFile(ctx_, "aaaa"));
  EXPECT_FALSE(*st_->DeleteFile(ctx_, "aaaa"));
  EXPECT_FALSE(*st_->DeleteFile(ctx_, "nope"));
  EXPECT_TRUE(Events().empty()) << "file records publish nothing";
}

}  // namespace
}  // namespace orim::store
