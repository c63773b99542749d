#include "pgcopy/pgcopy.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pgcluster.h"
#include "pgcopy/pg.h"
#include "pgcopy/pqlib.h"
#include "store/backup.h"
#include "store/errors.h"
#include "store/lock.h"
#include "store/migrations.h"
#include "store/sqlite.h"

namespace orim::pgcopy {
namespace {

namespace fs = std::filesystem;
using testing::PgCluster;

TEST(Redact, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"postgres://orim:s3cret@db.example:5432/orim", "postgres://orim:***@db.example:5432/orim"},
      {"host=/tmp user=orim password=s3cret dbname=orim", "host=/tmp user=orim password=*** dbname=orim"},
      {"postgres://h/db?user=u&password=pw&sslmode=off", "postgres://h/db?user=u&password=***&sslmode=off"},
      {"postgres://orim@db.example/orim", "postgres://orim@db.example/orim"},
      {"postgres://db.example/orim", "postgres://db.example/orim"},
      {"postgres://host/db:x@y", "postgres://host/db:x@y"},
      {"postgres://host?a=b:c@d", "postgres://host?a=b:c@d"},
      {"host=/tmp dbname=orim", "host=/tmp dbname=orim"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

TEST(CompactJSON, DropsSpaceOutsideStrings) {
  EXPECT_EQ(*CompactJSON(R"({"a": 1, "b": [1, 2]})"), R"({"a":1,"b":[1,2]})");
  EXPECT_EQ(*CompactJSON(R"({"k": "a b\" c"})"), R"({"k":"a b\" c"})");
  EXPECT_FALSE(CompactJSON("not json"));
  EXPECT_FALSE(CompactJSON(R"({"a": )"));
  // White space between tokens is significant to the check: these are no JSON.
  for (const char* bad : {"1 2", "tr ue", R"({"a": 1 0})", R"(["a" "b"])", "- 1", "1. 5", R"({"a" : n ull})"}) {
    EXPECT_FALSE(CompactJSON(bad)) << bad;
  }
  EXPECT_EQ(*CompactJSON(" \t\r\n[ true ,\nnull ] \n"), "[true,null]");
}

TEST(Tables, ColumnLists) {
  const auto& t = Tables();
  ASSERT_EQ(t.size(), 16u);
  EXPECT_EQ(t[0].Name, "tasks");
  EXPECT_EQ(t[1].Name, "agents");
  const Column& avatar = t[1].Cols.back();
  EXPECT_EQ(avatar.Name, "avatar");
  EXPECT_EQ(avatar.Since, 4);
  EXPECT_EQ(t[13].Key, (std::vector<std::string>{"issuer", "redirect_uri"}));
}

// libpq is opened on the first connection; a missing library or function
// is named in that connection's error.
TEST(PqLib, OpensOnceAndNamesWhatIsMissing) {
  auto pq = Pq();
  ASSERT_TRUE(pq) << pq.error().What();
  EXPECT_EQ(*pq, *Pq());
  struct Case {
    const char* soname;
    const char* want;
  } cases[] = {
      {"liborim-no-pq.so.5", "the PostgreSQL client (libpq) library liborim-no-pq.so.5 cannot be loaded"},
      {"libc.so.6", "the library libc.so.6 has no function PQcancel"},
  };
  for (const auto& c : cases) {
    auto r = OpenPq(c.soname);
    ASSERT_FALSE(r) << c.soname;
    EXPECT_NE(r.error().What().find(c.want), std::string::npos) << r.error().What();
  }
}

// ---- fixtures

class PgCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORIM_NEED_PG();
    char tmpl[] = "/tmp/orim-pgcopy-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::unique_ptr<PgConn> Connect(const std::string& conninfo) {
    auto c = PgConn::Connect(conninfo);
    EXPECT_TRUE(c) << (c ? "" : c.error().What());
    return c ? std::move(*c) : nullptr;
  }

  // A PostgreSQL database at the earlier schema `version` (scripts up to
  // 4 applied; the recorded version may go beyond).
  std::string Source(int version, int scripts) {
    std::string ci = PgCluster::Get().NewDatabase();
    auto pg = Connect(ci);
    EXPECT_TRUE(pg->Exec("CREATE TABLE schema_migrations (version integer PRIMARY KEY, applied double precision NOT NULL)"));
    for (int k = 1; k <= scripts; ++k) EXPECT_TRUE(pg->ExecScript(SchemaScripts()[k - 1].Text));
    for (int k = 1; k <= version; ++k) {
      EXPECT_TRUE(pg->Exec("INSERT INTO schema_migrations VALUES($1, 1)", {std::to_string(k)}));
    }
    return ci;
  }

  std::unique_ptr<store::Conn> OpenSQLite(const std::string& path) {
    auto c = store::Conn::Open(path, SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  void Exec(store::Conn& db, const std::string& sql) {
    auto r = db.ExecScript(ctx_, sql);
    ASSERT_TRUE(r) << r.error().What() << "\n" << sql;
  }

  // An SQLite database of the store with rows in every table.
  std::string FilledSQLite() {
    std::string path = dir_ + "/src.db";
    EXPECT_TRUE(store::CreateSchema(ctx_, path));
    auto db = OpenSQLite(path);
    Exec(*db, R"(
PRAGMA foreign_keys=OFF;
INSERT INTO tasks(id, kind, title, prompt, status, batch, session_id, result, created, updated, retry_of, agent_id, model)
  VALUES (1, 'task', 'first', 'p1', 'done', 0, NULL, NULL, 1.5, 2.25, 3, NULL, ''),
         (2, 'chat', 'chat', 'p2	tab
line', 'queued', 7, 'sess', 'res\n', 3.0, 4.0, NULL, 1, 'm'),
         (3, 'task', 'retry', 'p3', 'failed', 0, NULL, NULL, 1700000000.123456, 1700000001.5, NULL, NULL, '');
INSERT INTO agents(id, slug, name, goal, responsibilities, ask_first, status, chat_task_id, status_note, last_seen, created, updated, avatar)
  VALUES (1, 'helper', 'Helper', 'g', 'r', 'a', 'active', 2, '', NULL, 1, 2, 'av'),
         (2, 'second', 'دوم', '', '', '', 'archived', NULL, 'note', 5.5, 1, 2, '');
INSERT INTO steps(id, task_id, ts, type, payload, compact) VALUES
  (1, 1, 1.0, 'assistant', '{"a":1,"b":[1,2]}', 0),
  (2, 1, 2.0, 'user', '"text \\ back"', 1),
  (5, 2, 3.0, 'system/init', '[]', 0);
INSERT INTO questions(id, task_id, kind, text, options, payload, answer, status, created, updated) VALUES
  (1, 1, 'choice', 'q?', '["a","b"]', NULL, NULL, 'open', 1, 1),
  (2, 2, 'text', 'q2', NULL, '{"x":null}', 'yes', 'answered', 1, 2);
INSERT INTO messages(id, task_id, role, text, ts, pending, files, notify, event) VALUES
  (1, 1, 'user', 'hi', 1, 0, NULL, 0, NULL),
  (2, 2, 'user', 'live', 2, 2, '[{"id":"f1"}]', 1, '{"k":"v"}'),
  (3, 2, 'assistant', 'pending', 3, 1, NULL, 0, NULL);
INSERT INTO files(id, task_id, name, mime, size, ts) VALUES ('f1', 2, 'a.txt', 'text/plain', 12, 1.0);
INSERT INTO inbox_items(id, agent_id, kind, title, body, ref, files, status, snooze_until, outcome, response, created, updated) VALUES
  (1, 1, 'ask', 't', 'b', '{"task":1}', NULL, 'open', NULL, NULL, NULL, 1, 2),
  (2, NULL, 'note', 't2', '', NULL, '[]', 'done', 9.0, 'ok', 'resp', 1, 2);
INSERT INTO settings(key, value) VALUES ('model', '"opus"'), ('limits', '{"a":[1,2,3]}');
INSERT INTO secrets(key, value, updated) VALUES ('k', 'sealed', 1.0);
INSERT INTO owner(id, password, created, updated) VALUES (1, 'hash', 1, 2);
INSERT INTO sessions(id, token_hash, created, last_seen, reauth_until, ip, user_agent) VALUES (1, 'th', 1, 2, 0, '127.0.0.1', 'ua');
INSERT INTO bridge_state(name, state, fingerprint, updated) VALUES ('telegram', '{"offset":5}', NULL, 1);
INSERT INTO connector_state(name, state, updated) VALUES ('gmail', '{}', 1);
INSERT INTO oauth_clients(issuer, redirect_uri, client_id, auth_method, secret, secret_expires, created) VALUES
  ('https://i', 'http://127.0.0.1/cb', 'cid', 'none', NULL, NULL, 1);
INSERT INTO oauth_pending(state_hash, name, session_id, issuer, redirect_uri, flow, status, created, expires) VALUES
  ('sh', 'n', NULL, 'https://i', 'http://127.0.0.1/cb', 'code', 'pending', 1, 2);
INSERT INTO oauth_tokens(name, tokens, url, resource, issuer, redirect_uri, client_id, token_endpoint, expires_at, created, updated) VALUES
  ('n', 'tok', 'u', 'r', 'i', 'ru', 'c', 'te', 3, 1, 2);
UPDATE sqlite_sequence SET seq = 9 WHERE name = 'steps';
)");
    EXPECT_TRUE(db->Close());
    return path;
  }

  // Every row of every table, as text, in key order.
  std::string Dump(const std::string& path) {
    auto db = OpenSQLite(path);
    std::string out;
    for (const Table& t : Tables()) {
      out += "== " + t.Name + "\n";
      std::string cols;
      for (const auto& c : t.Cols) cols += (cols.empty() ? "quote(\"" : ", quote(\"") + c.Name + "\")";
      std::string key;
      for (const auto& k : t.Key) key += (key.empty() ? "" : ", ") + k;
      auto r = db->Query(ctx_, "SELECT " + cols + " FROM " + t.Name + " ORDER BY " + key, {},
                         [&](const store::Row& row) -> Result<bool> {
                           for (int i = 0; i < row.Columns(); ++i) out += row.Text(i) + "|";
                           out += "\n";
                           return true;
                         });
      EXPECT_TRUE(r) << r.error().What();
    }
    return out;
  }

  std::string QueryOne(store::Conn& db, const std::string& sql) {
    std::string v = "<none>";
    auto r = db.Query(ctx_, sql, {}, [&](const store::Row& row) -> Result<bool> {
      v = row.IsNull(0) ? "NULL" : row.Text(0);
      return false;
    });
    EXPECT_TRUE(r) << r.error().What();
    return v;
  }

  std::string PgOne(PgConn& pg, const std::string& sql) {
    auto v = pg.QueryValue(sql);
    EXPECT_TRUE(v) << (v ? "" : v.error().What());
    return v && *v ? **v : "NULL";
  }

  std::string Read(const std::string& path) {
    std::stringstream got;
    got << std::ifstream(path).rdbuf();
    return got.str();
  }

  bool Leftovers(const std::string& target) {
    for (const char* s : {".importing", ".importing-wal", ".importing-shm", ".importing-journal"}) {
      if (fs::exists(target + s)) return true;
    }
    return false;
  }

  base::Context ctx_;
  std::string dir_;
};

TEST_F(PgCopyTest, ExportThenImportKeepsEveryRow) {
  std::string src = FilledSQLite();
  std::string before = Dump(src);
  std::string ci = PgCluster::Get().NewDatabase();
  std::vector<std::string> lines;
  auto rep = Export(ctx_, src, ci, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(rep) << rep.error().What();
  EXPECT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0], "tasks                   3 rows");
  EXPECT_EQ(rep->Tables["steps"].Rows, 3);
  EXPECT_EQ(rep->Tables["steps"].MaxID, 5);
  EXPECT_EQ(rep->Tables["steps"].Seq, 9);

  auto pg = Connect(ci);
  EXPECT_EQ(PgOne(*pg, "SELECT string_agg(version::text, ',' ORDER BY version) FROM schema_migrations"), "1,2,3,4");
  EXPECT_EQ(PgOne(*pg, "SELECT count(DISTINCT applied) FROM schema_migrations"), "1");
  EXPECT_EQ(PgOne(*pg, "SELECT retry_of FROM tasks WHERE id = 1"), "3");
  EXPECT_EQ(PgOne(*pg, "SELECT agent_id FROM tasks WHERE id = 2"), "1");
  EXPECT_EQ(PgOne(*pg, "SELECT last_value || ',' || is_called FROM steps_id_seq"), "9,true");
  EXPECT_EQ(PgOne(*pg, "SELECT last_value || ',' || is_called FROM tasks_id_seq"), "3,true");
  EXPECT_EQ(PgOne(*pg, "SELECT pending FROM messages WHERE id = 2"), "2");
  EXPECT_EQ(PgOne(*pg, "SELECT count(*) FROM pg_class WHERE relname = 'work_items'"), "0");
  pg.reset();

  std::string target = dir_ + "/sub/imported.db";
  auto imp = Import(ctx_, ci, target, false, nullptr);
  ASSERT_TRUE(imp) << imp.error().What();
  EXPECT_EQ(Dump(target), before);
  EXPECT_FALSE(Leftovers(target));
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const Table& t : Tables()) {
    EXPECT_EQ(imp->Tables[t.Name].Rows, rep->Tables[t.Name].Rows) << t.Name;
    EXPECT_EQ(imp->Tables[t.Name].MaxID, rep->Tables[t.Name].MaxID) << t.Name;
  }
  auto db = OpenSQLite(target);
  EXPECT_EQ(QueryOne(*db, "SELECT seq FROM sqlite_sequence WHERE name='steps'"), "9");
  EXPECT_EQ(QueryOne(*db, "SELECT value FROM meta WHERE key='python_schema_version'"), "4");
  std::string at = QueryOne(*db, "SELECT value FROM meta WHERE key='imported_at'");
  EXPECT_EQ(at.find_first_of("eE"), std::string::npos) << at;
  EXPECT_NE(at.find('.'), std::string::npos) << at;
  EXPECT_EQ(QueryOne(*db, "SELECT value FROM meta WHERE key='imported_from'"), Redact(ci));
  // The source is read, never written.
  EXPECT_EQ(Dump(src), before);
}

TEST_F(PgCopyTest, EmptyExportStartsEveryIdAtOne) {
  std::string src = dir_ + "/empty.db";
  ASSERT_TRUE(store::CreateSchema(ctx_, src));
  std::string ci = PgCluster::Get().NewDatabase();
  auto rep = Export(ctx_, src, ci, nullptr);
  ASSERT_TRUE(rep) << rep.error().What();
  auto pg = Connect(ci);
  for (const Table& t : Tables()) {
    if (!t.Serial) continue;
    EXPECT_EQ(PgOne(*pg, "SELECT last_value || ',' || is_called FROM " + t.Name + "_id_seq"), "1,false") << t.Name;
  }
  // An empty import keeps no counters.
  std::string target = dir_ + "/back.db";
  ASSERT_TRUE(Import(ctx_, ci, target, false, nullptr));
  auto db = OpenSQLite(target);
  EXPECT_EQ(QueryOne(*db, "SELECT count(*) FROM sqlite_sequence"), "0");
}

TEST_F(PgCopyTest, ExportRefusesATargetThatIsNotEmpty) {
  std::string src = dir_ + "/empty.db";
  ASSERT_TRUE(store::CreateSchema(ctx_, src));
  for (const char* ddl : {"CREATE TABLE x (a int)", "CREATE SEQUENCE s", "CREATE VIEW v AS SELECT 1 AS one"}) {
    std::string ci = PgCluster::Get().NewDatabase();
    ASSERT_TRUE(Connect(ci)->Exec(ddl));
    auto rep = Export(ctx_, src, ci, nullptr);
    ASSERT_FALSE(rep) << ddl;
    EXPECT_EQ(rep.error().What(), "the target database " + Redact(ci) +
                                      " is not empty (1 relations in its schema): export needs a fresh database");
  }
}

TEST_F(PgCopyTest, ExportOfBadJSONLeavesTheTargetEmpty) {
  std::string src = dir_ + "/bad.db";
  ASSERT_TRUE(store::CreateSchema(ctx_, src));
  {
    auto db = OpenSQLite(src);
    Exec(*db, "INSERT INTO settings(key, value) VALUES ('k', 'not json')");
    ASSERT_TRUE(db->Close());
  }
  std::string ci = PgCluster::Get().NewDatabase();
  auto rep = Export(ctx_, src, ci, nullptr);
  ASSERT_FALSE(rep);
  EXPECT_EQ(rep.error().What(), "settings: column value: not JSON");
  auto pg = Connect(ci);
  EXPECT_EQ(PgOne(*pg, "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                       "WHERE n.nspname = 'public'"),
            "0");
}

TEST_F(PgCopyTest, ImportRefusesOtherVersions) {
  struct Case {
    int version, scripts;
  } cases[] = {{2, 2}, {5, 4}, {0, 4}};
  for (const auto& c : cases) {
    std::string ci = Source(c.version, c.scripts);
    std::string target = dir_ + "/v.db";
    auto r = Import(ctx_, ci, target, false, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), fmt::format("the source schema is at version {}; this build imports versions 3 to 4",
                                            c.version));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(Leftovers(target));
  }
  std::string none = PgCluster::Get().NewDatabase();
  auto r = Import(ctx_, none, dir_ + "/n.db", false, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("no Orim AI schema in the source database (schema_migrations): "))
      << r.error().What();
}

TEST_F(PgCopyTest, ImportOfVersionThreeAndItsValues) {
  std::string ci = Source(3, 3);
  {
    auto pg = Connect(ci);
    ASSERT_TRUE(pg->ExecScript(R"(
INSERT INTO tasks(id, title, prompt, created, updated) VALUES (1, 't', 'p', 1, 2), (2, 't', 'p', 1, 2);
INSERT INTO agents(id, slug, name, created, updated) VALUES (1, 'a', 'A', 1, 2);
INSERT INTO settings(key, value) VALUES ('s', '{"a": 1, "b": [1, 2]}');
INSERT INTO steps(id, task_id, ts, type, payload) VALUES (1, 1, 1, 'user', '{}'), (2, 1, 1, 'user', '{}');
SELECT setval('steps_id_seq', 40, true);
DELETE FROM steps WHERE id = 2;
)"));
  }
  std::string target = dir_ + "/v3.db";
  auto r = Import(ctx_, ci, target, false, nullptr);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Tables["steps"].Seq, 40);
  auto db = OpenSQLite(target);
  EXPECT_EQ(QueryOne(*db, "SELECT avatar FROM agents WHERE id = 1"), "");
  EXPECT_EQ(QueryOne(*db, "SELECT value FROM settings WHERE key = 's'"), R"({"a":1,"b":[1,2]})");
  EXPECT_EQ(QueryOne(*db, "SELECT seq FROM sqlite_sequence WHERE name = 'steps'"), "40");
  EXPECT_EQ(QueryOne(*db, "SELECT count(*) FROM sqlite_sequence WHERE name = 'questions'"), "0");
  EXPECT_EQ(QueryOne(*db, "SELECT value FROM meta WHERE key='python_schema_version'"), "3");
}

TEST_F(PgCopyTest, ImportReportsOrphansAndLeavesNothing) {
  std::string ci = Source(4, 4);
  {
    auto pg = Connect(ci);
    ASSERT_TRUE(pg->ExecScript(R"(
SET session_replication_role = replica;
INSERT INTO steps(task_id, ts, type, payload) SELECT 100 + g, 1, 'user', '{}' FROM generate_series(1, 12) g;
)"));
  }
  std::string target = dir_ + "/o.db";
  auto r = Import(ctx_, ci, target, false, nullptr);
  ASSERT_FALSE(r);
  std::string want = "foreign key check failed: ";
  for (int i = 1; i <= 10; ++i) want += fmt::format("{}steps row {} -> tasks", i > 1 ? "; " : "", i);
  EXPECT_EQ(r.error().What(), want);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(Leftovers(target));
}

TEST_F(PgCopyTest, ImportOverAnExistingFile) {
  std::string ci = Source(4, 4);
  std::string target = dir_ + "/there.db";
  { std::ofstream(target) << "keep me"; }
  auto r = Import(ctx_, ci, target, false, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), target + " already exists (pass --force to replace it)");
  EXPECT_EQ(Read(target), "keep me");
  EXPECT_FALSE(Leftovers(target));
  {
    // A server holding the file keeps it, also with force.
    auto lock = store::LockPath(target);
    ASSERT_TRUE(lock);
    auto held = Import(ctx_, ci, target, true, nullptr);
    ASSERT_FALSE(held);
    EXPECT_TRUE(Is(held.error(), store::kErrInUse)) << held.error().What();
    EXPECT_EQ(Read(target), "keep me");
    EXPECT_FALSE(Leftovers(target));
  }
  auto f = Import(ctx_, ci, target, true, nullptr);
  ASSERT_TRUE(f) << f.error().What();
  EXPECT_TRUE(store::CheckFile(ctx_, target, true));
}

TEST_F(PgCopyTest, ImportCommitsInBatches) {
  std::string ci = Source(4, 4);
  {
    auto pg = Connect(ci);
    ASSERT_TRUE(pg->ExecScript(R"(
INSERT INTO tasks(id, title, prompt, created, updated) VALUES (1, 't', 'p', 1, 2);
INSERT INTO steps(task_id, ts, type, payload) SELECT 1, g, 'user', ('{"n": ' || g || '}')::jsonb FROM generate_series(1, 12001) g;
)"));
  }
  std::string target = dir_ + "/big.db";
  auto r = Import(ctx_, ci, target, false, nullptr);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Tables["steps"].Rows, 12001);
  EXPECT_EQ(r->Tables["steps"].MaxID, 12001);
  auto db = OpenSQLite(target);
  EXPECT_EQ(QueryOne(*db, "SELECT payload FROM steps WHERE id = 12001"), R"({"n":12001})");
}

TEST_F(PgCopyTest, ImportReadsOneSnapshot) {
  std::string ci = Source(4, 4);
  auto writer = Connect(ci);
  ASSERT_TRUE(writer->ExecScript("INSERT INTO tasks(id, title, prompt, created, updated) VALUES (1, 't', 'p', 1, 2)"));
  int writes = 0;
  // After the first table is copied, the earlier server goes on writing.
  auto r = Import(ctx_, ci, dir_ + "/snap.db", false, [&](std::string_view line) {
    if (!line.starts_with("tasks ")) return;
    ++writes;
    EXPECT_TRUE(writer->ExecScript(
        "INSERT INTO tasks(id, title, prompt, created, updated) VALUES (2, 't', 'p', 1, 2);"
        "INSERT INTO steps(task_id, ts, type, payload) VALUES (1, 1, 'user', '{}');"
        "INSERT INTO settings(key, value) VALUES ('late', '1')"));
  });
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(r->Tables["tasks"].Rows, 1);
  EXPECT_EQ(r->Tables["steps"].Rows, 0);
  EXPECT_EQ(r->Tables["settings"].Rows, 0);
}

TEST_F(PgCopyTest, ExportedSchemaIsTheScriptsSchema) {
  std::string src = dir_ + "/empty.db";
  ASSERT_TRUE(store::CreateSchema(ctx_, src));
  std::string exported = PgCluster::Get().NewDatabase();
  ASSERT_TRUE(Export(ctx_, src, exported, nullptr));
  std::string by_hand = Source(4, 4);
  auto dump = [&](const std::string& ci) {
    std::string path = dir_ + "/dump.sql";
    std::string cmd = PgCluster::Get().Bin() + "/pg_dump --schema-only --no-owner -d '" + ci + "' > " + path;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // Newer pg_dump releases fence the dump with a random key per run.
    std::istringstream in(Read(path));
    std::string out, line;
    while (std::getline(in, line)) {
      if (!line.starts_with("\\restrict ") && !line.starts_with("\\unrestrict ")) out += line + "\n";
    }
    return out;
  };
  std::string a = dump(exported);
  EXPECT_NE(a.find("CREATE TABLE public.steps"), std::string::npos);
  EXPECT_NE(a.find("COMPRESSION lz4"), std::string::npos);
  EXPECT_TRUE(a == dump(by_hand)) << "the dumps differ";
}

TEST_F(PgCopyTest, PasswordsComeFromTheEnvironmentAndNeverShow) {
  std::string ci = Source(4, 4);
  std::string db = ci.substr(ci.rfind('=') + 1);
  std::string pw = PgCluster::Get().PasswordConninfo(db);
  ::unsetenv("PGPASSWORD");
  auto denied = Import(ctx_, pw, dir_ + "/a.db", false, nullptr);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().What().starts_with("cannot connect to the database " + pw + ": ")) << denied.error().What();

  std::string url = "postgresql://pwuser:wrong-Secret@/" + db + "?host=" + PgCluster::Get().Socket();
  auto wrong = Import(ctx_, url, dir_ + "/a.db", false, nullptr);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().What().find("wrong-Secret"), std::string::npos) << wrong.error().What();
  EXPECT_NE(wrong.error().What().find("pwuser:***@"), std::string::npos) << wrong.error().What();

  ::setenv("PGPASSWORD", "pw-Secret", 1);
  auto ok = Import(ctx_, pw, dir_ + "/a.db", false, nullptr);
  ::unsetenv("PGPASSWORD");
  ASSERT_TRUE(ok) << ok.error().What();
  auto conn = OpenSQLite(dir_ + "/a.db");
  EXPECT_EQ(QueryOne(*conn, "SELECT value FROM meta WHERE key='imported_from'"), pw);
}

// libpq's texts span lines (a hint on a tab-indented second line); the
// errors are one line each.
TEST(PgErrors, OneLine) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"server closed the connection unexpectedly\n\tThis probably means the server terminated abnormally\n\tbefore or "
       "while processing the request.\n",
       "server closed the connection unexpectedly This probably means the server terminated abnormally before or while "
       "processing the request."},
      {"ERROR:  duplicate key value violates unique constraint \"t_pkey\"\nDETAIL:  Key (id)=(1) already exists.\n",
       "ERROR:  duplicate key value violates unique constraint \"t_pkey\"; DETAIL:  Key (id)=(1) already exists."},
      {"plain\n", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OneLine(c.in), c.want) << c.in;

  char tmpl[] = "/tmp/orim-nopg-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  auto none = Import(base::Context(), std::string("host=") + tmpl + " dbname=x", std::string(tmpl) + "/a.db", false,
                     nullptr);
  ::rmdir(tmpl);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().What().starts_with("cannot connect to the database host=")) << none.error().What();
  EXPECT_EQ(none.error().What().find('\n'), std::string::npos) << none.error().What();
}

}  // namespace
}  // namespace orim::pgcopy
