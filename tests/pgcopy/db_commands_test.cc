/*
 * Runs the db commands on a throwaway data folder and checks exit codes, messages and the files
 * left behind. Most tests call the command line in this process through dbtest::RunDB; the cut-off
 * export starts the real binary, because its whole terminal output matters. The database's lock
 * plays the running daemon: a test holds it directly, or a forked child holds it until a fake
 * systemctl ends that child. The PostgreSQL tests take their databases from PgCluster and compare
 * what export and import report.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <libpq-fe.h>

#include "cli/cli.h"
#include "cli/db.h"
#include "db_run.h"
#include "fakes/proc/proc.h"
#include "pgcluster.h"
#include "pgcopy/pgcopy.h"
#include "store/errors.h"
#include "store/lock.h"
#include "store/migrations.h"

namespace orim::cli {
namespace {

namespace fs = std::filesystem;

using dbtest::Outcome;
using namespace std::chrono_literals;

const std::string kAgent = std::string(ORIM_BINARY_DIR) + "/cmd/orim-agent/orim-agent";

// Gives each test its own folder with a freshly created database, so locks, backups and
// .pre-restore files of one test cannot show up in another.
class DBCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orim-dbcmd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    data_ = dir_ + "/data";
    db_ = data_ + "/orim-agent.db";
    fs::create_directories(data_);
    ASSERT_TRUE(store::CreateSchema(ctx_, db_));
  }
  void TearDown() override {
    // With an error_code a failed removal is ignored instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // server_main = false plays a front end that does not manage the service, such as the desktop
  // app.
  Outcome Run(std::vector<std::string> args, bool server_main = true) {
    return dbtest::RunDB(ctx_, std::move(args), dir_ + "/home", data_, server_main);
  }

  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison.
  std::string Read(const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
  }

  base::Context ctx_;
  std::string dir_, data_, db_;
};

TEST_F(DBCommandsTest, BackupKeepsTheNewest) {
  std::vector<std::string> made;
  for (int i = 0; i < 5; ++i) {
    Outcome o = Run({"db", "backup", "--keep", "3"});
    ASSERT_EQ(o.code, 0) << o.err;
    // The command prints the new path and a newline; the last character is cut off to leave the
    // path.
    made.push_back(o.out.substr(0, o.out.size() - 1));
  }
  auto left = store::Backups(data_ + "/backups");
  ASSERT_TRUE(left);
  // With five backups and --keep 3 the paths made[2] to made[4] remain. The comparison also fixes
  // the order of Backups: oldest first.
  EXPECT_EQ(*left, std::vector<std::string>(made.end() - 3, made.end()));
  for (const auto& p : *left) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // A backup holds the whole database, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Run({"db", "backup", "--keep", "0"}).code, 0);
  EXPECT_EQ(store::Backups(data_ + "/backups")->size(), 8u);
}

TEST_F(DBCommandsTest, BackupOutMustNotExist) {
  std::string there = dir_ + "/there.db";
  { std::ofstream(there) << "mine"; }
  Outcome o = Run({"db", "backup", "--out", there});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("orim-agent: ")) << o.err;
  // The refusal must come before the file is opened for writing, or its content would be lost.
  EXPECT_EQ(Read(there), "mine");
  std::string fresh = dir_ + "/fresh.db";
  o = Run({"db", "backup", "--out", fresh});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, fresh + "\n");
  EXPECT_TRUE(store::CheckFile(ctx_, fresh, true));
}

TEST_F(DBCommandsTest, UsageErrors) {
  const std::string restore = "usage: orim-agent db restore [--restart=false] FILE [config flags]\n";
  const std::string import = "usage: orim-agent db import-postgres --url URL [--force] [config flags]\n";
  // Usage errors exit with 2, while a command that started and failed exits with 1. The text is
  // compared whole, so a changed flag list has to be changed here as well.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"db", "restore"}, restore},
      {{"db", "restore", "a.db", "b.db"}, restore},
      {{"db", "import-postgres"}, import},
      {{"db", "import-postgres", "--url", "postgres://h/db", "extra"}, import},
      {{"db", "export-postgres"}, "usage: orim-agent db export-postgres --url URL [config flags]\n"},
      {{"db", "backup", "extra"}, "usage: orim-agent db backup [--out FILE] [--keep N] [config flags]\n"},
  };
  for (const auto& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, 2) << c.args[1];
    EXPECT_EQ(o.err, c.err) << c.args[1];
  }
}

TEST_F(DBCommandsTest, RestoreWithFlagsAfterTheFile) {
  std::string backup = dir_ + "/b.db";
  ASSERT_EQ(Run({"db", "backup", "--out", backup}).code, 0);
  // The flag stands behind the file name, and RunDB adds --data-dir after that, so parsing must
  // not stop at the first plain argument.
  Outcome o = Run({"db", "restore", backup, "--restart=false"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "restored " + db_ + " from " + backup + " (the previous file is " + db_ + ".pre-restore)\n");
}

TEST_F(DBCommandsTest, RestoreOfACorruptFile) {
  std::string bad = dir_ + "/bad.db";
  { std::ofstream(bad) << "SQLite format 3 but not really"; }
  // With the lock held, a restore would first have to stop the service and say so on stdout. The
  // empty stdout below shows that the file is checked before that.
  auto lock = store::LockPath(db_);
  ASSERT_TRUE(lock);
  Outcome o = Run({"db", "restore", bad});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("orim-agent: ")) << o.err;
}

// The lock counts against a second holder in the same process too, which is what lets the test
// itself play the daemon.
TEST_F(DBCommandsTest, RestoreWhileTheDatabaseIsHeld) {
  std::string backup = dir_ + "/b.db";
  ASSERT_EQ(Run({"db", "backup", "--out", backup}).code, 0);
  {
    // Released at the end of the block, so that the next block can take the lock again.
    auto lock = store::LockPath(db_);
    ASSERT_TRUE(lock);
    Outcome o = Run({"db", "restore", "--restart=false", backup});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "orim-agent: the daemon has " + db_ +
                         " open: stop it first (systemctl stop orim-agent), restore, then start it again\n");
  }
  {
    auto lock = store::LockPath(db_);
    ASSERT_TRUE(lock);
    // Without --restart=false the restore would have to restart the service, which this front end
    // may not do. That is a refusal with code 2, not the failure with code 1 above.
    Outcome o = Run({"db", "restore", backup}, /*server_main=*/false);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, "orim-agent db restore: refused: " + db_ +
                         " is in use and restoring it means stopping and restarting the service; quit the agent "
                         "that holds it, then restore again, and only the orim-agent server binary manages the "
                         "service (the desktop app runs its own agent)\n");
  }
  // Neither attempt got as far as setting the current database aside.
  EXPECT_FALSE(fs::exists(db_ + ".pre-restore"));
}

// A stand-in for the running service: a child process that holds the
// database's lock until the fake systemctl's "stop" ends it.
class ServiceRestoreTest : public DBCommandsTest {
 protected:
  void SetUp() override {
    DBCommandsTest::SetUp();
    bin_ = dir_ + "/bin";
    fs::create_directories(bin_);
    log_ = dir_ + "/systemctl.log";
    unit_ = dir_ + "/orim-agent.service";
    std::ofstream(unit_) << "[Unit]\n";
    // Kept for TearDown: the fake's folder goes in front of PATH for the whole process, so a later
    // test would otherwise find it too.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
    // A local copy, so the function stored below holds its own string and no pointer to the
    // fixture.
    std::string unit = unit_;
    SetRestoreService([unit](const config::Config&) {
      return service::For("linux", service::NewOps(service::ModeReal, nullptr), "/", 0, unit);
    });
    // The path is assigned inside the argument list, so backup_ is set for the tests. This happens
    // before a child holds the database.
    ASSERT_EQ(Run({"db", "backup", "--out", backup_ = dir_ + "/b.db"}).code, 0);
  }
  // Undoes the process-wide changes first, then ends the child, and removes the folder last, when
  // nothing uses the database any more.
  void TearDown() override {
    SetRestoreService({});
    ::setenv("PATH", old_path_.c_str(), 1);
    // kill with -1 would signal every process this user may signal, hence the check. If the fake
    // already ended the child, it stays a zombie until waitpid, so its pid cannot have passed to
    // another process.
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    DBCommandsTest::TearDown();
  }
  // The fake systemctl: logs its words; stop ends the holder, start exits
  // with start_code.
  void FakeSystemctl(int start_code) {
    std::string path = bin_ + "/systemctl";
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> " << log_ << "\n"
                        << "if [ \"$1\" = stop ]; then kill " << child_ << "; exit 0; fi\n"
                        << "if [ \"$1\" = start ]; then echo nope >&2; exit " << start_code << "; fi\n";
    ::chmod(path.c_str(), 0755);
  }
  // The pipe makes the parent wait until the child has tried for the lock and reported 'y' or 'n'.
  // Without it the restore could run before the database is held and would not need the service at
  // all.
  void HoldInChild() {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    child_ = ::fork();
    if (child_ == 0) {
      auto lock = store::LockPath(db_);
      char c = lock ? 'y' : 'n';
      (void)!::write(p[1], &c, 1);
      // The child must not return from here: it is a copy of the test program and would go on
      // running the tests.
      for (;;) ::pause();
    }
    char c = 0;
    ASSERT_EQ(::read(p[0], &c, 1), 1);
    ::close(p[0]);
    ::close(p[1]);
    ASSERT_EQ(c, 'y');
  }
  std::string bin_, log_, unit_, old_path_, backup_;
  pid_t child_ = -1;
};

TEST_F(ServiceRestoreTest, StopsRestoresAndStartsAgain) {
  HoldInChild();
  FakeSystemctl(0);
  Outcome o = Run({"db", "restore", backup_});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "stopping orim-agent.service for the restore\nrestored " + db_ + " from " + backup_ +
                       " (the previous file is " + db_ + ".pre-restore)\nthe service was started again\n");
  // The restore can go ahead only because "stop" really ended the lock's holder. The log shows one
  // stop and one start, in that order.
  EXPECT_EQ(Read(log_), "stop orim-agent.service\nstart orim-agent.service\n");
}

TEST_F(ServiceRestoreTest, AFailedStartIsReported) {
  HoldInChild();
  FakeSystemctl(3);
  Outcome o = Run({"db", "restore", backup_});
  // The database was restored, so the command still succeeds; the failed start is reported on
  // stderr and the closing line on stdout is left out.
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(o.err.starts_with("orim-agent: could not start orim-agent.service again: ")) << o.err;
  EXPECT_EQ(o.out.find("started again"), std::string::npos);
}

TEST_F(ServiceRestoreTest, ACorruptFileStopsNothing) {
  HoldInChild();
  FakeSystemctl(0);
  std::string bad = dir_ + "/bad.db";
  std::ofstream(bad) << "garbage";
  Outcome o = Run({"db", "restore", bad});
  EXPECT_EQ(o.code, 1);
  // The log is created by the fake's first call, so its absence means that systemctl was not run.
  EXPECT_FALSE(fs::exists(log_));
}

TEST(DBStopHint, PerSystem) {
  // An empty name gets the same hint as Windows, and freebsd the same as Linux.
  struct Case {
    std::string os, want;
  } cases[] = {{"darwin", "launchctl bootout gui/$(id -u)/ai.orim.agent"},
               {"windows", "quit Orim AI from its tray icon"},
               {"", "quit Orim AI from its tray icon"},
               {"linux", "systemctl stop orim-agent"},
               {"freebsd", "systemctl stop orim-agent"}};
  for (const auto& c : cases) EXPECT_EQ(DBStopHint(c.os), c.want) << c.os;
}

TEST_F(DBCommandsTest, WaitUnlockedGivesUpAfterTheLimit) {
  {
    auto lock = store::LockPath(db_);
    ASSERT_TRUE(lock);
    // The lock is held throughout, so the wait runs into its 300 ms limit and returns the in-use
    // error. Once the block has released the lock, the same call succeeds.
    auto r = WaitUnlocked(ctx_, db_, std::chrono::milliseconds(300));
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), store::kErrInUse));
  }
  EXPECT_TRUE(WaitUnlocked(ctx_, db_, std::chrono::milliseconds(300)));
}

TEST_F(DBCommandsTest, PostgresRoundTrip) {
  ORIM_NEED_PG();
  std::string ci = testing::PgCluster::Get().NewDatabase();
  Outcome e = Run({"db", "export-postgres", ci});
  ASSERT_EQ(e.code, 0) << e.err;
  EXPECT_TRUE(e.out.starts_with("exported " + db_ + " into " + pgcopy::Redact(ci) + " (Python schema version 4):\n"))
      << e.out;
  // The fixture's database has a schema but no tasks, so the count and the highest id are both 0.
  EXPECT_NE(e.out.find("\n  tasks                   0 rows  max(id) 0\n"), std::string::npos) << e.out;
  // The files beside the database are not part of either copy.
  const std::string left = "only the database was copied: attachments (" + data_ + "/files) and task folders (" +
                           data_ + "/tasks) stay where they are\n";
  EXPECT_TRUE(e.out.ends_with("max(id) 0\n" + left)) << e.out;

  // The database file exists, so without --force the import stops before touching it.
  Outcome refused = Run({"db", "import-postgres", ci});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "orim-agent: import refused, " + db_ + " untouched: " + db_ +
                             " already exists (pass --force to replace it)\n");

  // Nothing holds the lock here, so --force may replace the file.
  Outcome i = Run({"db", "import-postgres", ci, "--force"});
  ASSERT_EQ(i.code, 0) << i.err;
  EXPECT_TRUE(i.out.starts_with("imported " + pgcopy::Redact(ci) + " into " + db_ +
                                " (counts, max(id), foreign keys and integrity checked):\n  agents "))
      << i.out;
  EXPECT_TRUE(i.out.ends_with("max(id) 0\n" + left)) << i.out;
}

// An export cut off by the server's immediate shutdown says so in one
// error line: the server's parting notice ("WARNING:  terminating
// connection ...") and libpq's multi-line text do not reach the terminal
// as they are.
TEST_F(DBCommandsTest, ExportCutOffByAShutdownSaysOneLine) {
  ORIM_NEED_PG();
  // A server of its own, because this test kills it; the one from Get() is shared with other
  // tests.
  auto own = testing::PgCluster::Own();
  ASSERT_TRUE(own->Running()) << own->Problem();
  const std::string ci = own->NewDatabase();
  // libpq prints server notices to stderr by default. The test's own two sessions drop them.
  auto quiet = [](void*, const char*) {};
  // A second session creates the export's first table and holds it
  // uncommitted, so the export waits on it.
  PGconn* holder = PQconnectdb(ci.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQsetNoticeProcessor(holder, quiet, nullptr);
  PQclear(PQexec(holder, "BEGIN"));
  // While this transaction is open, another session creating a table of the same name waits for
  // its outcome, even with IF NOT EXISTS. That stops the export at a known point.
  PGresult* made = PQexec(holder, "CREATE TABLE schema_migrations (version integer)");
  ASSERT_EQ(PQresultStatus(made), PGRES_COMMAND_OK);
  PQclear(made);

  fakes::LineProc run({kAgent, "db", "export-postgres", "--url", ci, "--data-dir", data_},
                      {"HOME=" + dir_ + "/home", "PATH=/usr/bin:/bin"});
  // pg_stat_activity covers the whole cluster, so a session on the postgres database can see the
  // export waiting in another one.
  PGconn* watch = PQconnectdb(own->Conninfo("postgres").c_str());
  ASSERT_EQ(PQstatus(watch), CONNECTION_OK);
  PQsetNoticeProcessor(watch, quiet, nullptr);
  bool waiting = false;
  // At most 6000 rounds with 10 ms of sleep: about a minute, plus the time of the queries.
  for (int i = 0; i < 6000 && !waiting; ++i) {
    PGresult* r = PQexec(watch,
                         "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                         "AND query LIKE 'CREATE TABLE IF NOT EXISTS schema_migrations%'");
    waiting = PQresultStatus(r) == PGRES_TUPLES_OK && std::string(PQgetvalue(r, 0, 0)) != "0";
    PQclear(r);
    if (!waiting) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(waiting) << ::testing::PrintToString(run.Lines());
  // The server must go down before holder is closed. Closing it first would roll its transaction
  // back, release the export and let it run on.
  own->StopNow();
  PQfinish(watch);
  PQfinish(holder);

  EXPECT_EQ(run.Wait(), 1);
  const auto lines = run.Lines();
  // The lines are those of the real process, so a notice printed by libpq itself would be counted
  // as a second one.
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("orim-agent: ")) << lines[0];
  EXPECT_NE(lines[0].find("terminating connection due to immediate shutdown"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace orim::cli
