/*
 * Runs a child process with its streams on pipes, reads and feeds them on background threads, and
 * ends the child with its owner. Start keeps the parent's pipe ends in a Child; Read, ReadLines,
 * Collect and Feed then work on threads that a context can stop. Callers start their readers, then
 * use FinishReading and FinishFeeding to wait for them. The destructor stops and joins the threads
 * before it closes what they use. EndPid stands apart and signals a process that is not a Child.
 */
#include "winproc/child.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>
#include <utility>

#include "base/syserr.h"
#include "winproc/groups.h"
#include "winproc/pidfd.h"

namespace orim::winproc {

// ---- LineReader

LineReader::LineReader(int fd, size_t max) : fd_(fd), max_(max) { buf_.reserve(64 * 1024); }

// buf_ from start_ on is not yet handed out, and up to scanned_ it is known to hold no newline, so
// bytes are searched once. "ab\r\ncd" gives "ab" and moves both marks to 4; at end of file "cd"
// follows, then kEOF.
LineReader::Status LineReader::Next(const base::Context& ctx, std::string& line, std::string& err) {
  while (true) {
    if (size_t nl = buf_.find('\n', scanned_); nl != std::string::npos) {
      // start_ stays put, so further calls report kTooLong again. The limit counts a trailing '\r'
      // but not the newline.
      if (nl - start_ > max_) return Status::kTooLong;
      size_t end = nl;
      if (end > start_ && buf_[end - 1] == '\r') --end;
      line.assign(buf_, start_, end - start_);
      start_ = scanned_ = nl + 1;
      return Status::kLine;
    }
    scanned_ = buf_.size();
    // Checked before reading on, so a line without end cannot grow the buffer without limit.
    if (buf_.size() - start_ > max_) return Status::kTooLong;
    if (eof_) {
      if (start_ == buf_.size()) return Status::kEOF;
      line.assign(buf_, start_, std::string::npos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      start_ = scanned_ = buf_.size();
      return Status::kLine;
    }
    // Moves the rest to the front only once at least half is used up, so the copying stays in
    // proportion to the data. With start_ 60 of 100, 40 bytes move.
    if (start_ > 0 && start_ * 2 >= buf_.size()) {
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    auto ready = base::WaitFD(ctx, fd_, POLLIN);
    if (!ready) {
      err = ready.error().What();
      return Status::kError;
    }
    char chunk[64 * 1024];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      err = std::strerror(errno);
      return Status::kError;
    }
    if (n == 0) {
      // Goes round once more to hand out a last line that has no newline.
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

// ---- StdinWriter

StdinWriter::StdinWriter(int fd) : fd_(fd) {
  // Writes wait for room themselves, so that a context can end them.
  if (const int fl = ::fcntl(fd_, F_GETFL); fl >= 0) (void)::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
}

StdinWriter::~StdinWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// The lock is held to register and to sign off, not while writing, so Close does not wait for a
// full pipe. Concurrent writes may therefore interleave. False can come after part of the data
// went out.
bool StdinWriter::Write(std::string_view data, const base::Context& ctx) {
  int fd;
  {
    std::lock_guard lock(mu_);
    if (closed_ || fd_ < 0) return false;
    ++inflight_;
    fd = fd_;
  }
  bool ok = true;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Close does not wake this wait; only room in the pipe, an error or the end of ctx does.
      if (!base::WaitFD(ctx, fd, POLLOUT)) {
        ok = false;
        break;
      }
      continue;
    }
    if (n <= 0) {
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  std::lock_guard lock(mu_);
  // If Close came during the write, the last writer closes the descriptor. Closing it earlier
  // could let its number be reused under a running write.
  if (--inflight_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return ok;
}

void StdinWriter::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (inflight_ == 0 && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Hands the descriptor to the caller, or gives -1 if it is closed or a write is running. Later
// writes return false. O_NONBLOCK, set by the constructor, is not reset.
int StdinWriter::Release() {
  std::lock_guard lock(mu_);
  if (closed_ || inflight_ > 0) return -1;
  closed_ = true;
  return std::exchange(fd_, -1);
}

// ---- Child

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns both ends until they are taken, so an early return from Start leaks none.
struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    CloseFd(r);
    CloseFd(w);
  }
  Result<void> Open() {
    int p[2];
    // Close-on-exec keeps the ends out of other programs started meanwhile; a stray copy of a
    // write end would hold off end of file.
    if (::pipe2(p, O_CLOEXEC) < 0) return Errorf("pipe: {}", base::ErrnoText(errno));
    r = p[0];
    w = p[1];
    return Ok();
  }
  int TakeRead() { return std::exchange(r, -1); }
  int TakeWrite() { return std::exchange(w, -1); }
};

}  // namespace

Result<std::unique_ptr<Child>> Child::Start(Cmd cmd, const ChildOptions& opt) {
  Pipe in, out, err;
  if (opt.Stdin) TRY(in.Open());
  if (opt.Stdout) TRY(out.Open());
  if (opt.Stderr == ChildOptions::Err::kPipe) TRY(err.Open());
  cmd.Stdin = opt.Stdin ? in.r : opt.StdinFile;
  cmd.Stdout = out.w;
  // With kStdout both streams share one pipe, and the output arrives through out_ alone.
  cmd.Stderr = opt.Stderr == ChildOptions::Err::kPipe ? err.w : opt.Stderr == ChildOptions::Err::kStdout ? out.w : -1;
  Prepare(cmd);
  auto job = opt.Group ? startGroup(cmd, opt.Argv0) : winproc::Start(cmd);
  // The child's ends are its own now.
  CloseFd(in.r);
  // Must happen even when the start failed. While the parent holds a write end, its own reads
  // cannot reach end of file.
  CloseFd(out.w);
  CloseFd(err.w);
  if (!job) return Fail(job.error());
  std::unique_ptr<Child> c(new Child());
  c->job_ = *job;
  c->pid_ = (*job)->Pid();
  c->group_ = opt.Group;
  if (opt.Stdin) c->stdin_ = std::make_shared<StdinWriter>(in.TakeWrite());
  c->out_ = out.TakeRead();
  c->err_ = err.TakeRead();
  // Derived from a fresh context, so reading ends through stop_read_ and not with some caller's
  // context.
  std::tie(c->read_ctx_, c->stop_read_) = base::Context().WithCancel();
  return c;
}

// The order matters: cancel, join, and only then close, since the threads use these descriptors. A
// detached child is left running; a group is killed before it is given up.
Child::~Child() {
  stop_read_();
  stop_feed_();
  threads_.Stop();
  threads_.Join();
  CloseFd(out_);
  CloseFd(err_);
  if (stdin_) stdin_->Close();
  if (detached_) return;
  if (group_) {
    Kill();
    endGroup(pid_);
  } else {
    (void)job_->Close();
  }
}

void Child::Detach() {
  if (detached_) return;
  detached_ = true;
  if (group_) {
    endGroup(pid_);
  } else {
    (void)job_->Detach();
  }
}

void Child::Kill() const { (void)job_->Terminate(); }

void Child::KillLeader() const { (void)job_->TerminateLeader(); }

// Call this before any Read of the same stream, whose thread works on its own copy of the number.
int Child::Take(Out s) { return std::exchange(s == Out::kStdout ? out_ : err_, -1); }

void Child::Go(std::string_view what, std::function<void(const base::Context&)> body) {
  // Counted before the thread starts, or FinishReading could find zero readers and return too
  // early.
  readers_.Add(1);
  const bool started = threads_.Go(read_ctx_, what, [this, body = std::move(body)](const base::Context& ctx) {
    body(ctx);
    readers_.Done();
  });
  if (!started) readers_.Done();  // logged by the group; the stream is not read
}

// chunk runs on the reader thread, and its view is valid just for the call.
void Child::Read(Out s, std::function<void(std::string_view)> chunk) {
  const int fd = Fd(s);
  if (fd < 0) return;
  Go("child output", [fd, chunk = std::move(chunk)](const base::Context& ctx) {
    char buf[16384];
    while (base::WaitFD(ctx, fd, POLLIN)) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      chunk(std::string_view(buf, static_cast<size_t>(n)));
    }
  });
}

void Child::ReadLines(Out s, size_t max, std::function<void(std::string& line)> on_line) {
  const int fd = Fd(s);
  if (fd < 0) return;
  Go("child output lines", [fd, max, on_line = std::move(on_line)](const base::Context& ctx) {
    LineReader r(fd, max);
    std::string line, err;
    LineReader::Status st;
    while ((st = r.Next(ctx, line, err)) == LineReader::Status::kLine) on_line(line);
    // After a line that is too long the rest is read and dropped, so the child does not block on a
    // full pipe.
    if (st != LineReader::Status::kTooLong) return;
    char buf[16384];
    while (base::WaitFD(ctx, fd, POLLIN)) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
    }
  });
}

void Child::Collect(Out s, size_t cap) {
  const size_t i = s == Out::kStdout ? 0 : 1;
  Read(s, [this, i, cap](std::string_view b) {
    std::lock_guard lock(mu_);
    std::string& kept = kept_[i];
    // Output beyond cap is still read but dropped: with cap 10 and 8 bytes kept, a chunk of 5 adds
    // 2.
    if (kept.size() < cap) kept.append(b.substr(0, cap - kept.size()));
  });
}

std::string Child::Collected(Out s) {
  std::lock_guard lock(mu_);
  return kept_[s == Out::kStdout ? 0 : 1];
}

// True means the streams ended by themselves within ctx. Otherwise the readers are cancelled, and
// the second wait makes sure no callback runs after the return. The cancel is final, so start
// reads before this.
bool Child::FinishReading(const base::Context& ctx) {
  const bool ended = readers_.Wait(ctx);
  stop_read_();
  (void)readers_.Wait();
  return ended;
}

bool Child::FinishReading(std::optional<base::Clock::duration> grace) {
  if (!grace) return FinishReading(base::Context());
  auto [ctx, cancel] = base::Context().WithTimeout(*grace);
  const bool ended = FinishReading(ctx);
  cancel();
  return ended;
}

void Child::Feed(const base::Context& ctx, std::function<void(const base::Context&, StdinWriter&)> body) {
  if (!stdin_) return;
  // A cancel of its own lets FinishFeeding and the destructor stop the feed while the caller's
  // context lives on. stop_feed_ holds one cancel and a feed closes stdin when done, so feed a
  // child once.
  auto [feed_ctx, stop] = ctx.WithCancel();
  stop_feed_ = stop;
  feeders_.Add(1);
  const bool started = threads_.Go(feed_ctx, "child input", [this, body = std::move(body)](const base::Context& c) {
    // A child that stops reading gives EPIPE here rather than a signal.
    sigset_t pipe_sig;
    // SIGPIPE goes to the thread that writes, so blocking it here is enough and leaves other
    // threads alone.
    sigemptyset(&pipe_sig);
    sigaddset(&pipe_sig, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_sig, nullptr);
    body(c, *stdin_);
    stdin_->Close();
    feeders_.Done();
  });
  if (!started) {
    // Without this the child would wait for input that does not come.
    stdin_->Close();
    feeders_.Done();
  }
}

void Child::Feed(std::string data) {
  Feed(base::Context(), [data = std::move(data)](const base::Context& c, StdinWriter& w) { (void)w.Write(data, c); });
}

// Gives the feed the grace time, then cancels it and waits until its thread is done with stdin_.
void Child::FinishFeeding(base::Clock::duration grace) {
  auto [ctx, cancel] = base::Context().WithTimeout(grace);
  (void)feeders_.Wait(ctx);
  cancel();
  stop_feed_();
  (void)feeders_.Wait();
}

// ---- processes of others

bool EndPid(int pid, const std::function<bool()>& check, int first, std::chrono::milliseconds wait, int then) {
  // Refuses init and the ids from 0 down, which do not name a single process.
  if (pid <= 1) return false;
  const int fd = PidfdOpen(pid);
  if (fd < 0) return false;
  // The pidfd holds this very process: the check and the signals reach it
  // and no other that got its id since.
  bool sent = false;
  // check runs after the pidfd is open; run before, it could approve a process whose id then
  // passes to another.
  if (check() && PidfdSignal(fd, first) == 0) {
    sent = true;
    pollfd p{fd, POLLIN, 0};
    // A pidfd turns readable when its process exits, so 0 means it outlived the wait and gets the
    // second signal, unless then is 0.
    const int ended = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ended == 0 && then != 0) (void)PidfdSignal(fd, then);
  }
  ::close(fd);
  // Tells whether the first signal was sent, not whether the process has ended.
  return sent;
}

}  // namespace orim::winproc
