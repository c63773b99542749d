/*
 * Starts the engine as a child process, feeds its standard input and turns its standard output
 * into JSON lines that tests can query. RunEngine does this in one blocking pass, while LiveEngine
 * leaves the reading to a thread and lets the caller send, wait and signal meanwhile. Both go
 * through Start for the process and AddLines for the parsing. In LiveEngine, lines_ and eof_ are
 * shared with the reader thread under mu_, and cv_ announces changes; the process id, input
 * descriptor and status are used without that lock.
 */
#include "realengine/engine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "fakes/poll.h"

namespace orim::testing {
namespace {

// Text that doesn't parse is dropped silently, and the end of the text also ends a line:
// "{}\nx\n{}" adds two values. A caller reading in pieces must therefore hold back an unfinished
// line, or both halves are lost.
void AddLines(EngineLines& out, std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    if (auto v = json::ParseJSON(text.substr(start, nl - start))) out.lines.push_back(*v);
    start = nl + 1;
  }
}

// An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Starts argv in its own process group with stdin/stdout pipes and stderr
// in a file; gives the pid (or -1) and the parent's pipe ends.
pid_t Start(std::vector<std::string> argv, const std::vector<std::string>& env, const std::string& dir,
            const std::string& err_path, int* in_w, int* out_r) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
  // own input open and never see it end. The dup2 copies on 0 and 1 don't inherit the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in order, so a relative err_path is still resolved against the parent's
  // directory, where ReadAll looks for it.
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's pid, which is what lets SignalGroup
  // address it as -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  // The pointer arrays borrow from these strings, so argv and envc must stay unchanged until the
  // spawn returns.
  std::vector<std::string> envc = env;
  for (auto& s : envc) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, a[0], &fa, &attr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  // The parent's copies of the child's ends are closed by now; a kept out[1] would stop reads of
  // out[0] from ever reaching end of file.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return -1;
  }
  *in_w = in[1];
  *out_r = out[0];
  return pid;
}

std::string ReadAll(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace

std::vector<json::Value> EngineLines::Of(std::string_view type, std::string_view subtype) const {
  std::vector<json::Value> out;
  for (const auto& l : lines) {
    if (l["type"].Str() != type) continue;
    // An empty subtype matches every line of the type, with or without a subtype of its own.
    if (!subtype.empty() && l["subtype"].Str() != subtype) continue;
    out.push_back(l);
  }
  return out;
}

std::vector<std::string> EngineLines::Kinds() const {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string k(l["type"].Str());
    if (l["subtype"].IsString()) k += "/" + std::string(l["subtype"].Str());
    out.push_back(k);
  }
  return out;
}

std::vector<std::string> EngineLines::AssistantTexts() const {
  std::vector<std::string> out;
  for (const auto& l : Of("assistant")) {
    const json::List* blocks = l["message"]["content"].IfList();
    if (blocks == nullptr) continue;
    for (const auto& b : *blocks) {
      if (b["type"].Str() == "text") out.emplace_back(b["text"].Str());
    }
  }
  return out;
}

EngineRun RunEngine(const std::string& bin, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::string& dir,
                    const std::vector<std::string>& input) {
  EngineRun run;
  const std::string err_path = dir + "/engine-stderr.txt";
  // The pid belongs to timeout, which passes on the engine's exit code, or gives 124 when it had
  // to end the engine.
  std::vector<std::string> argv = {"/usr/bin/timeout", "120", bin};
  argv.insert(argv.end(), args.begin(), args.end());
  int in = -1, out = -1;
  pid_t pid = Start(argv, env, dir, err_path, &in, &out);
  if (pid <= 0) {
    ADD_FAILURE() << "spawn failed";
    return run;
  }
  std::string all;
  for (const auto& l : input) all += l + "\n";
  EXPECT_EQ(::write(in, all.data(), all.size()), static_cast<ssize_t>(all.size()));
  ::close(in);
  std::string text;
  char buf[65536];
  // Output is drained before waitpid, since a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = ExitCode(status);
  AddLines(run, text);
  run.stderr_text = ReadAll(err_path);
  return run;
}

LiveEngine::LiveEngine(const std::string& bin, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& dir) {
  std::vector<std::string> argv = {bin};
  argv.insert(argv.end(), args.begin(), args.end());
  int out = -1;
  pid_ = Start(argv, env, dir, dir + "/live-stderr.txt", &in_, &out);
  // After a failed start in_ is still -1 and no thread exists, so Send returns false and the
  // destructor has nothing to join.
  if (pid_ <= 0) return;
  reader_ = std::thread([this, out] {
    std::string pending;
    char buf[65536];
    for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) {
      pending.append(buf, static_cast<size_t>(n));
      // Only whole lines are parsed: from "{}\n{\"a" the first three characters go to AddLines and
      // the rest waits for the next read.
      size_t nl = pending.rfind('\n');
      if (nl == std::string::npos) continue;
      std::lock_guard lock(mu_);
      AddLines(lines_, std::string_view(pending).substr(0, nl + 1));
      pending.erase(0, nl + 1);
      cv_.notify_all();
    }
    ::close(out);
    // The unterminated tail is added under the same lock that sets eof_, so a waiter that sees
    // eof_ has every line.
    std::lock_guard lock(mu_);
    AddLines(lines_, pending);
    eof_ = true;
    cv_.notify_all();
  });
}

LiveEngine::~LiveEngine() {
  // A zero limit only asks whether the engine ended, and reaps it if so.
  if (pid_ > 0 && Wait(std::chrono::milliseconds(0)) < 0) {
    SignalGroup(SIGKILL);
    (void)Wait(std::chrono::seconds(10));
  }
  CloseInput();
  // The thread uses members of this object, so it must finish before they are destroyed.
  if (reader_.joinable()) reader_.join();
}

bool LiveEngine::Send(const std::string& line) {
  if (in_ < 0) return false;
  const std::string l = line + "\n";
  return ::write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

void LiveEngine::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

bool LiveEngine::WaitFor(const std::function<bool(const EngineLines&)>& pred, std::chrono::milliseconds limit) {
  // A new line wakes the wait; the predicate may also look at things
  // outside the engine's output (the gateway's log), so it is checked
  // again every few milliseconds too.
  const auto until = std::chrono::steady_clock::now() + fakes::Scaled(limit);
  std::unique_lock lock(mu_);
  // The predicate runs with mu_ held, so it must not call Lines or WaitFor on the same engine.
  while (!pred(lines_)) {
    if (eof_ || std::chrono::steady_clock::now() >= until) return pred(lines_);
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

bool LiveEngine::WaitResults(size_t n, std::chrono::milliseconds limit) {
  return WaitFor([n](const EngineLines& l) { return l.Of("result").size() >= n; }, limit);
}

EngineLines LiveEngine::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

void LiveEngine::SignalGroup(int sig) {
  // Once Wait has reaped the child its number may be reused, so nothing is sent after that.
  if (pid_ > 0 && status_ < 0) ::kill(-pid_, sig);
}

int LiveEngine::Wait(std::chrono::milliseconds limit) {
  // A child can be reaped only once; later calls answer from the stored status.
  if (status_ >= 0) return ExitCode(status_);
  // A pidfd becomes readable when the process ends, which gives the wait a time limit that waitpid
  // lacks.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (fd >= 0) {
    struct pollfd p {fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(limit.count()));
    ::close(fd);
    if (rc <= 0) return -1;
  }
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return -1;
  status_ = status;
  return ExitCode(status_);
}

// JSON escapes line breaks inside the text, so the result stays one line; Send and RunEngine add
// the closing newline.
std::string UserLine(const std::string& text) {
  json::Value v = json::Obj{{"type", "user"}, {"message", json::Obj{{"role", "user"}, {"content", text}}}};
  return *v.MarshalJSON();
}

}  // namespace orim::testing
