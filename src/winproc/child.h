// A started child and the pipes to its standard streams: the one way this
// server talks to a program it starts. The child owns the pipes' ends on
// this side, the threads that read them or feed its input (joined before it
// goes), and its job; waits and kills go through the job's pidfd. Not built
// on Windows.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "base/wait.h"
#include "winproc/winproc.h"

namespace orim::winproc {

// Lines of at most max bytes from a descriptor it does not own, honouring a
// context.
class LineReader {
 public:
  LineReader(int fd, size_t max);
  enum class Status { kLine, kEOF, kTooLong, kError };
  // The next line without its line feed (and the carriage return before
  // it); a last line without a line feed counts. kError puts the reason in
  // err (the context's end among them).
  Status Next(const base::Context& ctx, std::string& line, std::string& err);

 private:
  int fd_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;
  size_t scanned_ = 0;
  bool eof_ = false;
};

// The write end of a child's standard input, shared by the threads that
// write to it. A write blocks until all of it is written, the reader has
// gone or ctx ends; Close closes the pipe once no write is in flight.
class StdinWriter {
 public:
  explicit StdinWriter(int fd);
  ~StdinWriter();
  StdinWriter(const StdinWriter&) = delete;
  StdinWriter& operator=(const StdinWriter&) = delete;
  // False when closed, when the write failed, or when ctx ended first.
  bool Write(std::string_view data, const base::Context& ctx = base::Context());
  void Close();
  // Release hands the descriptor (non-blocking) to a caller that writes on
  // its own and closes it; -1 once closed or while a write is in flight.
  int Release();

 private:
  std::mutex mu_;
  int fd_;
  int inflight_ = 0;
  bool closed_ = false;
};

// How a child is started and where its streams go.
struct ChildOptions {
  bool Stdin = false;   // a pipe to its standard input; else StdinFile
  // Without a pipe: an open file of the caller's (which it keeps) as the
  // child's standard input; -1: /dev/null.
  int StdinFile = -1;
  bool Stdout = true;   // a pipe from its standard output; else /dev/null
  enum class Err { kNull, kPipe, kStdout };
  // /dev/null, a pipe of its own, or the output's pipe (/dev/null without one)
  Err Stderr = Err::kPipe;
  // Started by startGroup (forked from the spawner thread, recorded in the
  // group table, argv0 the name it sees); else by Start.
  bool Group = false;
  std::string Argv0 = {};
};

class Child {
 public:
  enum class Out { kStdout, kStderr };

  // Start prepares the command (Prepare), connects its streams as asked and
  // starts it. The command's own Stdin, Stdout and Stderr are not used.
  static Result<std::unique_ptr<Child>> Start(Cmd cmd, const ChildOptions& opt);

  // Stops and joins the readers and the feeder, closes the pipes and, unless
  // Detach was called, ends the whole tree; a group leaves the table.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int Pid() const { return pid_; }
  const std::shared_ptr<Job>& job() const { return job_; }

  // The child's input; none without a pipe.
  const std::shared_ptr<StdinWriter>& Stdin() const { return stdin_; }
  // Feed runs body on a thread of the child's own, with the child's input,
  // then closes that input. Its context ends when ctx ends or FinishFeeding
  // gives up on it.
  void Feed(const base::Context& ctx, std::function<void(const base::Context&, StdinWriter&)> body);
  // Feed with a text of its own.
  void Feed(std::string data);
  // Waits until the feeder has ended, at most `grace`; then stops it and
  // waits for it.
  void FinishFeeding(base::Clock::duration grace);

  // The read end of a stream (-1 when it has none or it was taken); Take
  // hands it over to the caller, who closes it.
  int Fd(Out s) const { return s == Out::kStdout ? out_ : err_; }
  int Take(Out s);

  // Read calls chunk with what arrives on the stream, on a thread of the
  // child's own, until the stream's end or StopReading. ReadLines does the
  // same line by line (LineReader, at most max bytes each); after a longer
  // line the rest of the stream is read and dropped. Collect keeps the
  // first `cap` bytes and reads the rest to its end (Collected).
  void Read(Out s, std::function<void(std::string_view)> chunk);
  void ReadLines(Out s, size_t max, std::function<void(std::string& line)> line);
  void Collect(Out s, size_t cap = std::string::npos);
  // What Collect kept; complete once FinishReading returned.
  std::string Collected(Out s);
  // Waits until every reader has reached its stream's end or ctx ends, then
  // stops them and waits for them; true when they all reached the end. The
  // second form waits at most `grace` (none: for as long as it takes).
  bool FinishReading(const base::Context& ctx);
  bool FinishReading(std::optional<base::Clock::duration> grace = std::nullopt);

  // Wait blocks until the leader has ended (the job's pidfd) or ctx ends.
  Result<ExitStatus> Wait(const base::Context& ctx) const { return job_->Wait(ctx); }
  // Kill ends the whole tree; KillLeader the leader alone, through its pidfd.
  void Kill() const;
  void KillLeader() const;
  // Detach lets go of the tree without ending it (a group leaves the table).
  void Detach();

 private:
  Child() = default;
  void Go(std::string_view what, std::function<void(const base::Context&)> body);

  std::shared_ptr<Job> job_;
  int pid_ = 0;
  bool group_ = false;
  bool detached_ = false;
  std::shared_ptr<StdinWriter> stdin_;
  int out_ = -1;
  int err_ = -1;

  std::mutex mu_;
  std::string kept_[2];
  base::WaitGroup readers_;
  base::WaitGroup feeders_;
  base::Context read_ctx_;
  base::Canceller stop_read_;
  base::Canceller stop_feed_;
  base::TaskGroup threads_;  // last: joined first
};

// EndPid ends a process this one did not start, through a pidfd so that a
// reused id is never signalled: check runs once the pidfd holds the
// process; then `first` is sent and, `then` set, the process gets `wait` to
// end before `then` is sent too (else `wait` is how long it is waited for).
// True once `first` was sent.
bool EndPid(int pid, const std::function<bool()>& check, int first, std::chrono::milliseconds wait, int then = 0);

}  // namespace orim::winproc
