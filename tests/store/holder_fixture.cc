/*
 * Forks a child process that holds a database or its lock, and builds database files at a chosen
 * schema version. Two pipes join the processes: the child reports "ok" or an error text on one,
 * and waits on the other until the parent closes its end. The constructor returns once the report
 * is in; Release closes the pipe first and then waits for the child.
 */
#include "holder_fixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "store/connections.h"
#include "store/lock.h"
#include "store/migrations.h"
#include "store/store.h"

namespace orim::store::testing {

namespace {

// A pipe may accept only part of the data, hence the loop.
void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// The child's side: report "ok" or the error, then wait for the parent.
[[noreturn]] void RunChild(Holder::Mode mode, const std::string& path, int report_fd,
                           int release_fd) {
  base::Context ctx;
  std::unique_ptr<Store> st;
  std::optional<LockFile> lock;
  if (mode == Holder::Mode::kLock) {
    auto l = LockPath(path);
    if (!l) {
      WriteAll(report_fd, l.error().What());
      ::_exit(1);
    }
    lock.emplace(std::move(*l));
  } else {
    auto s = Store::Open(ctx, path);
    if (!s) {
      WriteAll(report_fd, s.error().What());
      ::_exit(1);
    }
    st = std::move(*s);
  }
  // The insert is committed, then the process ends with the store still open, so the next opener
  // finds what it left behind.
  if (mode == Holder::Mode::kCrash) {
    auto r = st->Tx(ctx, [&](Transaction& tx) -> Result<void> {
      Args a{std::string("left in the log"), std::string("p"), 1.0, 1.0};
      TRY(tx.Exec(ctx, "INSERT INTO tasks (title, prompt, created, updated) VALUES (?, ?, ?, ?)",
                  a));
      return Ok();
    });
    WriteAll(report_fd, r ? "ok" : r.error().What());
    // Ends like a killed server: no close, no checkpoint.
    ::_exit(0);
  }
  WriteAll(report_fd, "ok");
  ::close(report_fd);
  char buf[16];
  // Nothing is ever sent on this pipe; the read returns 0 once the parent closes its end.
  while (::read(release_fd, buf, sizeof buf) > 0) {
  }
  // _exit runs no destructors, so the store has to be closed by hand. In lock mode there is none.
  if (st) (void)st->Close();
  ::_exit(0);
}

}  // namespace

Holder::Holder(Mode mode, const std::string& path) {
  int report[2], release[2];
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  // The child must drop its copy of the release pipe's write end, or it would never see end of
  // file.
  if (pid_ == 0) {
    ::close(report[0]);
    ::close(release[1]);
    RunChild(mode, path, report[1], release[0]);
  }
  ::close(report[1]);
  ::close(release[0]);
  release_fd_ = release[1];
  std::string got;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(report[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got == "ok") break;
  }
  ::close(report[0]);
  ready_ = got == "ok";
  if (!ready_) error_ = got.empty() ? "the child ended without a report" : got;
  // In both cases the child exits by itself, so it is reaped at once.
  if (mode == Mode::kCrash || !ready_) Release();
}

void Holder::Release() {
  if (release_fd_ >= 0) {
    ::close(release_fd_);
    // Resetting both fields makes a second call, such as the destructor's, do nothing.
    release_fd_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

Holder::~Holder() { Release(); }

void MakeDatabaseAt(const std::string& path, int version) {
  auto all = BuildMigrations(EmbeddedMigrations());
  auto conn = OpenConn(path, ConnKind::kWriter);
  ASSERT_TRUE(conn) << conn.error().What();
  base::Context ctx;
  if (version == 0) {
    // A database of some other program.
    ASSERT_TRUE((*conn)->ExecScript(ctx, "CREATE TABLE notes (x TEXT); INSERT INTO notes VALUES ('n')"));
  }
  // The scripts alone: the handle filling of a full migration needs the
  // newest schema.
  for (const auto& m : all) {
    // Stopping here relies on the migrations being sorted by version.
    if (m.version > version) break;
    auto r = (*conn)->ExecScript(ctx, m.sql);
    ASSERT_TRUE(r) << r.error().What();
  }
  ASSERT_TRUE((*conn)->ExecScript(ctx, fmt::format("PRAGMA user_version = {}", version)));
  ASSERT_TRUE((*conn)->Close());
}

}  // namespace orim::store::testing
