/*
 * Checks how a database file is brought to the current schema: migrations are put in numeric
 * order, their scripts run version by version, and user_version records how far a file has come.
 * The MigrateTest cases prepare files in a temporary directory, run CreateSchema, migrate,
 * migrateWith or Store::Open on them, and read the outcome back with SQL. Where a run must write
 * nothing, they compare the file's bytes or SQLite's change counter instead. Byte comparisons need
 * the connection closed first, so writers there live in inner blocks.
 */
#include "store/migrations.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "base/strings.h"
#include "store/connections.h"
#include "store/errors.h"
#include "store_fixture.h"

namespace orim::store {
namespace {

using testing::QueryInt;
using testing::QueryText;
using testing::TempDir;

// Binary mode keeps every byte as it is on disk. A file that cannot be opened reads as an empty
// string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Where two file contents part, for a readable failure.
std::string FirstDiff(const std::string& a, const std::string& b) {
  // When one content is a prefix of the other, the loop ends at the shorter size. For "abc" and
  // "abd" the report is sizes 3 and 3, first difference at byte 2.
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return fmt::format("sizes {} and {}, first difference at byte {}", a.size(), b.size(), i);
}

// The caller owns the connection, and it closes when the pointer leaves its scope. Tests that read
// the file's bytes depend on that moment.
std::unique_ptr<Conn> Writer(const std::string& path) {
  auto c = OpenConn(path, ConnKind::kWriter);
  EXPECT_TRUE(c) << c.error().What();
  return std::move(*c);
}

// Turns each result row into texts, with SQL NULL shown as the word NULL, so that expectations can
// be plain strings.
std::vector<std::vector<std::string>> Rows(Queryer& q, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  auto r = q.Query(base::Context(), sql, {}, [&](const Row& row) -> Result<bool> {
    std::vector<std::string> cols;
    for (int i = 0; i < row.Columns(); ++i) cols.push_back(row.IsNull(i) ? "NULL" : row.Text(i));
    out.push_back(std::move(cols));
    return true;
  });
  EXPECT_TRUE(r) << sql << ": " << r.error().What();
  return out;
}

TEST(MigrationListTest, RefusesBadNamesAndGaps) {
  struct Case {
    std::vector<EmbeddedFile> files;
    std::string error;  // empty: the list builds
  };
  // Files may come in any order and leading zeros do not matter: 0002 and 0001 are sorted into
  // versions 1 and 2. After sorting, each version must equal its position counted from 1, so 1 and
  // 3 fail with "found 3 at 2", and a list that starts at 0 fails at position 1.
  std::vector<Case> cases = {
      {{{"0002.sql", "b"}, {"0001.sql", "a"}}, ""},
      {{{"0001.sql", "a"}, {"x.sql", "b"}}, "store: bad migration name x.sql"},
      {{{".sql", ""}}, "store: bad migration name .sql"},
      {{{"sql", ""}}, "store: bad migration name sql"},
      {{{"1.sql", ""}, {"3.sql", ""}}, "store: migrations must be numbered 1..n, found 3 at 2"},
      {{{"0.sql", ""}}, "store: migrations must be numbered 1..n, found 0 at 1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    if (tc.error.empty()) {
      auto list = BuildMigrations(tc.files);
      ASSERT_EQ(list.size(), 2u);
      EXPECT_EQ(list[0].version, 1);
      EXPECT_EQ(list[0].sql, "a");
      continue;
    }
    // A bad list is reported by an exception, not by a Result, so the failing cases need a try
    // block.
    try {
      (void)BuildMigrations(tc.files);
      ADD_FAILURE() << "no failure";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), tc.error);
    }
  }
  // Adding a migration changes this number. The other tests here that spell out version 3, the
  // refused version 4 and the loop over three scripts have to move with it.
  EXPECT_EQ(SchemaVersion(), 3);
}

TEST(FirstLineTest, TrimsAndCutsAtTheFirstLineFeed) {
  EXPECT_EQ(firstLine("  near \"x\": syntax error\nmore\n"), "near \"x\": syntax error");
  // Trimming has to come before the cut. Cutting this text at its first line feed would leave
  // nothing, while trimming first leaves "one".
  EXPECT_EQ(firstLine("\n\n  one  "), "one");
  EXPECT_EQ(firstLine(""), "");
}

class MigrateTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Members are initialized in the order they are declared, so dir_ must stay above path_, which
  // asks it for a file name.
  std::string path_ = dir_.File("m.db");
  base::Context ctx_;
};

TEST_F(MigrateTest, FreshFileGetsTheWholeSchema) {
  ASSERT_TRUE(CreateSchema(ctx_, path_));
  auto c = Writer(path_);
  EXPECT_EQ(QueryInt(*c, "PRAGMA user_version"), 3);
  // SQLite cannot switch this on for a file that already has tables, short of a VACUUM, so it has
  // to be set before the first script creates one.
  EXPECT_EQ(QueryInt(*c, "PRAGMA auto_vacuum"), 2);  // incremental
  EXPECT_EQ(QueryText(*c, "PRAGMA journal_mode"), "wal");

  // The columns of every table, in the order the import and export rely on.
  std::map<std::string, std::string> want = {
      {"tasks",
       "id,kind,title,prompt,status,batch,session_id,result,created,updated,retry_of,agent_id,"
       "model"},
      {"steps", "id,task_id,ts,type,payload,compact"},
      {"questions", "id,task_id,kind,text,options,payload,answer,status,created,updated"},
      {"messages", "id,task_id,role,text,ts,pending,files,notify,event"},
      {"settings", "key,value"},
      {"files", "id,task_id,name,mime,size,ts"},
      {"secrets", "key,value,updated"},
      {"owner", "id,password,created,updated"},
      {"sessions", "id,token_hash,created,last_seen,reauth_until,ip,user_agent"},
      {"bridge_state", "name,state,fingerprint,updated"},
      {"connector_state", "name,state,updated"},
      {"oauth_clients", "issuer,redirect_uri,client_id,auth_method,secret,secret_expires,created"},
      {"oauth_pending",
       "state_hash,name,session_id,issuer,redirect_uri,flow,status,created,expires"},
      {"oauth_tokens",
       "name,tokens,url,resource,issuer,redirect_uri,client_id,token_endpoint,expires_at,created,"
       "updated"},
      {"agents",
       "id,slug,name,goal,responsibilities,ask_first,status,chat_task_id,status_note,last_seen,"
       "created,updated,avatar,handle"},
      {"inbox_items",
       "id,agent_id,kind,title,body,ref,files,status,snooze_until,outcome,response,created,"
       "updated"},
      {"meta", "key,value"},
  };
  std::map<std::string, std::string> got;
  // The name filter drops SQLite's own tables, such as sqlite_sequence, which are not part of the
  // wanted list.
  for (const auto& row : Rows(*c, "SELECT name, strict FROM pragma_table_list "
                                  "WHERE schema = 'main' AND name NOT LIKE 'sqlite_%'")) {
    // STRICT makes SQLite refuse a value of the wrong type instead of storing it as given. The
    // last case of ConstraintsHoldOnTheWriter depends on it.
    EXPECT_EQ(row[1], "1") << row[0] << " is not STRICT";
    std::vector<std::string> cols;
    for (const auto& col : Rows(*c, "SELECT name FROM pragma_table_info('" + row[0] + "')")) {
      cols.push_back(col[0]);
    }
    got[row[0]] = base::Join(cols, ",");
  }
  // Comparing whole maps catches a table too many as well as one missing, and a column that is
  // added, dropped or moved.
  EXPECT_EQ(got, want);

  // The named indexes: table, unique, partial, indexed columns.
  std::map<std::string, std::string> want_idx = {
      {"tasks_status", "tasks 0 0 status"},
      {"tasks_agent", "tasks 0 0 agent_id"},
      {"steps_task", "steps 0 0 task_id"},
      {"steps_compact_todo", "steps 0 1 task_id"},
      {"questions_status", "questions 0 0 status"},
      {"messages_task", "messages 0 0 task_id"},
      {"messages_assistant", "messages 0 1 task_id,ts,event"},
      {"oauth_pending_name", "oauth_pending 0 0 name"},
      {"agents_handle", "agents 1 0 <expr>"},
      {"inbox_items_status", "inbox_items 0 0 status"},
      {"inbox_items_agent", "inbox_items 0 0 agent_id"},
  };
  std::map<std::string, std::string> got_idx;
  for (const auto& t : want) {
    // Origin c keeps the indexes made by CREATE INDEX and leaves out those SQLite builds itself
    // for UNIQUE and PRIMARY KEY constraints.
    for (const auto& idx : Rows(*c, "SELECT name, \"unique\", partial FROM pragma_index_list('" +
                                        t.first + "') WHERE origin = 'c'")) {
      std::vector<std::string> cols;
      // An index on an expression has no column name, so SQLite reports NULL there. The coalesce
      // makes agents_handle read as <expr>.
      for (const auto& col : Rows(*c, "SELECT coalesce(name, '<expr>') FROM pragma_index_info('" +
                                          idx[0] + "') ORDER BY seqno")) {
        cols.push_back(col[0]);
      }
      // The two digits are the unique and partial flags: "messages 0 1 task_id,ts,event" is a
      // partial index that allows duplicates.
      got_idx[idx[0]] = t.first + " " + idx[1] + " " + idx[2] + " " + base::Join(cols, ",");
    }
  }
  EXPECT_EQ(got_idx, want_idx);
  // The partial indexes cover what the retention pass and the unread
  // counts ask for.
  EXPECT_EQ(QueryText(*c, "SELECT sql FROM sqlite_schema WHERE name = 'steps_compact_todo'"),
            "CREATE INDEX steps_compact_todo ON steps(task_id)\n"
            "  WHERE compact = 0 AND type IN ('assistant', 'user', 'system/init')");
  EXPECT_EQ(QueryText(*c, "SELECT sql FROM sqlite_schema WHERE name = 'messages_assistant'"),
            "CREATE INDEX messages_assistant ON messages(task_id, ts, event) WHERE role = "
            "'assistant'");
}

TEST_F(MigrateTest, CurrentFileIsNotTouched) {
  // Closing the last connection folds the log back into the file, so the
  // file alone shows every write.
  ASSERT_TRUE(CreateSchema(ctx_, path_));
  std::string before = ReadFile(path_);
  {
    auto c = Writer(path_);
    ASSERT_TRUE(migrate(ctx_, *c));
    // This counter covers rows inserted, updated or deleted since the connection was opened, but
    // not schema changes. The byte comparison below covers those.
    EXPECT_EQ(sqlite3_total_changes64(c->Handle()), 0);
  }
  // Comparing inside EXPECT_TRUE keeps the raw database bytes out of the failure message, where
  // EXPECT_EQ would print both contents.
  EXPECT_TRUE(ReadFile(path_) == before) << FirstDiff(ReadFile(path_), before);
}

TEST_F(MigrateTest, RefusesANewerOrForeignVersionWithoutWriting) {
  struct Case {
    int version;
    std::string error;
  };
  // One version just above the current one and one below zero, each with its own message.
  std::vector<Case> cases = {
      {4,
       "the database schema is at version 4, newer than this build (3): run the matching Orim "
       "AI release"},
      {-1, "the database schema is at version -1, which no Orim AI release writes"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.version);
    // Each case gets its own file, v4.db and v-1.db, so the version and table left by one cannot
    // affect the other.
    std::string path = dir_.File("v" + std::to_string(tc.version) + ".db");
    {
      auto c = Writer(path);
      ASSERT_TRUE(c->ExecScript(ctx_, "CREATE TABLE keep (x INTEGER); PRAGMA user_version = " +
                                          std::to_string(tc.version) + ";"));
    }
    // Read only after the block above has closed its writer; until then the new table could still
    // sit in the log beside the file.
    std::string before = ReadFile(path);
    {
      auto c = Writer(path);
      auto r = migrate(ctx_, *c);
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), kErrUnavailable));
      EXPECT_EQ(r.error().What(), tc.error);
    }
    EXPECT_TRUE(ReadFile(path) == before) << FirstDiff(ReadFile(path), before);
  }
}

TEST_F(MigrateTest, FailedScriptRollsBackOnlyItsOwnVersion) {
  // A file that holds an unrelated table of the same name.
  {
    auto c = Writer(path_);
    // The file keeps user_version 0, so migrate starts with the first script and meets the table
    // name already in use.
    ASSERT_TRUE(c->ExecScript(ctx_, "CREATE TABLE tasks (x INTEGER)"));
  }
  auto c = Writer(path_);
  auto r = migrate(ctx_, *c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrUnavailable));
  EXPECT_EQ(r.error().What(), "cannot migrate the database to version 1: table tasks already exists");
  // The version still at 0 and no steps table show that the failed script left nothing behind, so
  // the same file can be migrated again once the cause is gone.
  EXPECT_EQ(QueryInt(*c, "PRAGMA user_version"), 0);
  EXPECT_EQ(QueryInt(*c, "SELECT count(*) FROM sqlite_schema WHERE name = 'steps'"), 0);
  // A failure must also end the transaction it opened, or the next statements on this connection
  // would run inside it.
  EXPECT_FALSE(c->InTransaction());

  // Migrations committed before a failure stay; the next run goes on.
  std::string path2 = dir_.File("m2.db");
  auto w = Writer(path2);
  // The second script creates b before its SELECT fails on an unknown column, so b exists for a
  // moment and has to be rolled back with it.
  std::vector<Migration> list = {{1, "CREATE TABLE a (x INTEGER);"},
                                 {2, "CREATE TABLE b (x INTEGER);\nSELECT nope FROM a;"}};
  auto r2 = migrateWith(ctx_, *w, list);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().What(), "cannot migrate the database to version 2: no such column: nope");
  EXPECT_EQ(QueryInt(*w, "PRAGMA user_version"), 1);
  // Only a is left: version 1 was committed on its own before version 2 began, and user_version
  // agrees with that.
  EXPECT_EQ(QueryInt(*w, "SELECT count(*) FROM sqlite_schema WHERE name IN ('a', 'b')"), 1);
}

TEST_F(MigrateTest, ConstraintsHoldOnTheWriter) {
  ASSERT_TRUE(CreateSchema(ctx_, path_));
  auto c = Writer(path_);
  struct Case {
    const char* sql;
    const char* error;  // empty: succeeds
  };
  // The cases run in order on one connection and build on each other. The first agent gets id 1,
  // which the task and inbox rows then refer to, so deleting it is refused. The handle 'wRITER'
  // clashes with 'Writer' because the unique index ignores case. Moving or removing a case can
  // change the outcome of later ones.
  std::vector<Case> cases = {
      {"INSERT INTO owner VALUES (1, 'h', 1, 1)", ""},
      {"INSERT INTO owner VALUES (2, 'h', 1, 1)", "CHECK constraint failed: id = 1"},
      {"INSERT INTO agents (slug, name, created, updated, handle) VALUES ('a', 'A', 1, 1, "
       "'Writer')",
       ""},
      {"INSERT INTO agents (slug, name, created, updated, handle) VALUES ('b', 'B', 1, 1, "
       "'wRITER')",
       "UNIQUE constraint failed: index 'agents_handle'"},
      {"INSERT INTO tasks (title, prompt, created, updated, agent_id) VALUES ('t', 'p', 1, 1, 1)",
       ""},
      {"INSERT INTO inbox_items (agent_id, kind, title, created, updated) VALUES (1, 'alert', "
       "'x', 1, 1)",
       ""},
      {"DELETE FROM agents WHERE id = 1", "FOREIGN KEY constraint failed"},
      {"INSERT INTO tasks (title, prompt, created, updated, agent_id) VALUES ('t', 'p', 1, 1, 99)",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO tasks (title, prompt, created, updated) VALUES ('t', 'p', 'soon', 1)",
       "cannot store TEXT value in REAL column tasks.created"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sql);
    auto r = c->Exec(ctx_, tc.sql, {});
    if (std::string(tc.error).empty()) {
      EXPECT_TRUE(r) << r.error().What();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().What(), tc.error);
    }
  }
  // Ids are never reused, also after the newest row is deleted.
  ASSERT_TRUE(c->Exec(ctx_, "INSERT INTO sessions (token_hash, created, last_seen) VALUES ('x', 1, 1)", {}));
  ASSERT_TRUE(c->Exec(ctx_, "DELETE FROM sessions", {}));
  ASSERT_TRUE(c->Exec(ctx_, "INSERT INTO sessions (token_hash, created, last_seen) VALUES ('y', 1, 1)", {}));
  // The first row had id 1. With a plain rowid key the emptied table would hand out 1 again;
  // AUTOINCREMENT remembers the highest id used and gives 2.
  EXPECT_EQ(QueryInt(*c, "SELECT id FROM sessions"), 2);
}

}  // namespace
}  // namespace orim::store

namespace orim::store {
namespace {

TEST_F(MigrateTest, VersionOneFileIsBroughtUpAndItsAgentsGetHandles) {
  {
    auto c = Writer(path_);
    auto all = BuildMigrations(EmbeddedMigrations());
    // Running the script directly bypasses migrate, so the version has to be set by hand. Left at
    // 0, the file would make Open run the first script again on tables that exist.
    ASSERT_TRUE(c->ExecScript(ctx_, std::string(all[0].sql) + "\nPRAGMA user_version = 1;"));
    // Two slugs that map to the same handle (the lower id keeps the slug
    // form), one whose agent_ form an earlier row took, and one without a
    // handle form. Earlier rows' handles count as taken for later ones.
    ASSERT_TRUE(c->ExecScript(ctx_,
                              "INSERT INTO agents (id, slug, name, created, updated) VALUES "
                              "(1, 'my-writer', 'A', 1, 1), (2, 'agent-3', 'B', 1, 1), "
                              "(3, 'my_writer', 'C', 1, 1), (4, '9lives', 'D', 1, 1);"));
  }
  auto st = Store::Open(ctx_, path_);
  ASSERT_TRUE(st) << st.error().What();
  Pool& r = *testing::ReaderPool(**st);
  EXPECT_EQ(QueryInt(r, "PRAGMA user_version"), 3);
  // The third agent shows the fallbacks in turn: my_writer belongs to row 1 and agent_3 to row 2,
  // so it ends up with agent_3_2. The slug 9lives yields no handle, so row 4 gets agent_ and its
  // id. Nothing follows the slash because the avatars are empty.
  EXPECT_EQ(QueryText(r, "SELECT group_concat(id || '=' || handle || '/' || avatar, ' ') FROM "
                         "(SELECT * FROM agents ORDER BY id)"),
            "1=my_writer/ 2=agent_3/ 3=agent_3_2/ 4=agent_4/");
}

// A file written before runs marked their untaken input (its messages'
// pending values only 0 and 1) opens as it is, reads as before, and takes
// the marks from its next run on.
TEST_F(MigrateTest, AFileWithoutUntakenMarksOpensAndReadsAsBefore) {
  {
    auto c = Writer(path_);
    auto all = BuildMigrations(EmbeddedMigrations());
    // All three scripts run without migrate, and the version is set only after them, so Open finds
    // a current file with rows already in it.
    for (int v = 0; v < 3; ++v) ASSERT_TRUE(c->ExecScript(ctx_, std::string(all[v].sql)));
    ASSERT_TRUE(c->ExecScript(ctx_,
                              "PRAGMA user_version = 3;"
                              "INSERT INTO tasks (id, kind, title, prompt, status, created, updated) "
                              "VALUES (1, 'task', 't', 'go', 'running', 1, 1);"
                              "INSERT INTO messages (task_id, role, text, ts, pending) VALUES "
                              "(1, 'user', 'go', 1, 0), (1, 'user', 'more', 2, 1);"));
  }
  auto st = Store::Open(ctx_, path_);
  ASSERT_TRUE(st) << st.error().What();
  Pool& r = *testing::ReaderPool(**st);
  EXPECT_EQ(QueryInt(r, "PRAGMA user_version"), 3);
  EXPECT_EQ(SchemaVersion(), 3);
  auto msgs = (*st)->Messages(ctx_, 1);
  ASSERT_TRUE(msgs) << msgs.error().What();
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[0].Pending, 0);
  EXPECT_EQ((*msgs)[1].Pending, 1);
  EXPECT_TRUE((*st)->HasPending(ctx_, 1).value_or(false));
  auto untaken = (*st)->Untaken(ctx_, 1);
  ASSERT_TRUE(untaken) << untaken.error().What();
  // The stored values 0 and 1 carry no mark, so a running task in such a file has no untaken input
  // until the next claim.
  EXPECT_TRUE(untaken->empty());
  auto taken = (*st)->TakeInput(ctx_, 1);
  ASSERT_TRUE(taken) << taken.error().What();
  // Only the message stored with pending 1 is claimed. The delivered one, "go", is left out.
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_EQ((*taken)[0].Text, "more");
  EXPECT_EQ((*taken)[0].Pending, 1);  // as it was before the claim
  EXPECT_EQ((*st)->Untaken(ctx_, 1).value_or(std::vector<int64_t>{}), std::vector<int64_t>{(*taken)[0].ID});
  // The claim turned the stored 1 into the untaken mark 2 and left the delivered message at 0.
  // HasPending below is false because 2 does not count as pending.
  EXPECT_EQ(QueryText(r, "SELECT group_concat(pending, ',') FROM (SELECT pending FROM messages ORDER BY id)"),
            "0,2");
  EXPECT_FALSE((*st)->HasPending(ctx_, 1).value_or(true));
}

TEST_F(MigrateTest, OpenWithEveryHandleSetWritesNothing) {
  ASSERT_TRUE(CreateSchema(ctx_, path_));
  {
    auto c = Writer(path_);
    // The only agent already has a handle, so filling in missing handles finds no row to update.
    ASSERT_TRUE(c->ExecScript(ctx_, "INSERT INTO agents (slug, name, created, updated, handle) "
                                    "VALUES ('w', 'W', 1, 1, 'writer')"));
  }
  // A new connection starts its change counter at zero, so the insert made through the closed one
  // is not counted and any change seen below comes from migrate.
  auto c = Writer(path_);
  ASSERT_TRUE(migrate(ctx_, *c));
  EXPECT_EQ(sqlite3_total_changes64(c->Handle()), 0);
}

}  // namespace
}  // namespace orim::store
