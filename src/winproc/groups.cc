/*
 * Keeps the groups that startGroup starts in one mutex-guarded table and, where a record folder is
 * set, as small files on disk, until endGroup removes both. The signal functions look a job up and
 * signal it under the table's lock, so a release cannot slip in between. EndStaleGroups reads the
 * files back and kills a group only if boot and start times still fit; it removes every record, so
 * it has to run before this process records groups in the same folder. RunCmd builds on all this:
 * it prepares an environment, finds the program, runs it as a grouped Child and turns its end into
 * an outcome.
 */
#include "winproc/groups.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "base/wait.h"
#include "winproc/child.h"

namespace orim::winproc {

namespace detail {
void SignalJobGroup(Job& job, int sig);
}

std::string winSignal::String() const {
  switch (v) {
    case 0: return "interrupt";
    case 1: return "terminate";
    default: return "killed";
  }
}

void IgnoreSIGPIPE() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

int PosixSignal(winSignal s) {
  switch (s.v) {
    case 0: return SIGINT;
    case 1: return SIGTERM;
    // Any value other than 0 and 1 counts as a kill, the same fallback as in String.
    default: return SIGKILL;
  }
}

// ---- live-group records

namespace {

// A process id can be reused; only together with the start time, within one boot, does it identify
// a process.
struct ProcStat {
  char state = 0;
  long pgrp = 0;
  unsigned long long start = 0;  // clock ticks after boot
};

std::optional<ProcStat> ReadStat(long pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(f, line)) return std::nullopt;
  // The name in parentheses may itself hold spaces and parentheses, so the fields are counted from
  // the last one: "12 (a) b) S 1 12" leaves "S 1 12".
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(line.substr(close + 2));
  std::vector<std::string> fields;
  std::string w;
  while (in >> w) fields.push_back(w);
  // Fields after the name: state(3) ppid(4) pgrp(5) ... starttime(22).
  if (fields.size() < 20) return std::nullopt;
  ProcStat st;
  // Field n of the stat line sits at index n - 3: the group, field 5, at 2 and the start time,
  // field 22, at 19.
  st.state = fields[0].empty() ? 0 : fields[0][0];
  st.pgrp = std::atol(fields[2].c_str());
  st.start = std::strtoull(fields[19].c_str(), nullptr, 10);
  return st;
}

std::string BootID() {
  std::ifstream f("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(f, id);
  return std::string(base::TrimSpace(id));
}

// Guards record_dir. RecordDir returns a copy, so the file work happens without the lock.
std::mutex record_mu;
std::string record_dir;

std::string RecordDir() {
  std::lock_guard lock(record_mu);
  return record_dir;
}

void WriteRecord(int pid) {
  const std::string dir = RecordDir();
  if (dir.empty()) return;
  auto st = ReadStat(pid);
  if (!st) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  const std::string path = fmt::format("{}/{}", dir, pid);
  // The record is written under a second name and then renamed, so its final name never shows a
  // half-written line.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // The line has the order in which EndStaleGroups parses it: group id, leader's start time, boot
  // id. Start ticks count from boot, so they mean nothing without the last.
  const std::string text = fmt::format("{} {} {}\n", pid, st->start, BootID());
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
  ::rename(tmp.c_str(), path.c_str());
}

void DropRecord(int pid) {
  const std::string dir = RecordDir();
  if (!dir.empty()) ::unlink(fmt::format("{}/{}", dir, pid).c_str());
}

// ---- the process-wide table

struct Table {
  std::mutex mu;
  std::map<int, std::shared_ptr<Job>> jobs;
};

Table& Groups() {
  // Allocated once and never destroyed, so calls made while the process exits still find a valid
  // table.
  static Table* t = new Table();
  return *t;
}

}  // namespace

std::vector<int> GroupMembers(int pgid) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int id = std::atoi(e->d_name);
    // A process that ends between the directory read and this one yields no stat and is skipped.
    auto st = ReadStat(id);
    if (st && st->pgrp == pgid && st->state != 'Z' && st->state != 'X') out.push_back(id);
  }
  ::closedir(d);
  return out;
}

void SetGroupRecordDir(std::string dir) {
  std::lock_guard lock(record_mu);
  record_dir = std::move(dir);
}

std::string GroupRecordDir(const config::Config& cfg) {
  // An empty result turns recording off: WriteRecord, DropRecord and EndStaleGroups all return at
  // once for an empty folder.
  if (cfg.DataDir.empty()) return "";
  return cfg.DataDir + "/run/groups";
}

int EndStaleGroups(const std::string& dir, const base::LogFunc& logf) {
  if (dir.empty()) return 0;
  std::error_code ec;
  std::vector<std::string> files;
  // The paths are gathered first because the loop below unlinks the files it visits.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) files.push_back(e.path().string());
  const std::string boot = BootID();
  int ended = 0;
  for (const auto& path : files) {
    std::ifstream f(path);
    long pgid = 0;
    unsigned long long start = 0;
    std::string rec_boot;
    const bool parsed = static_cast<bool>(f >> pgid >> start >> rec_boot);
    f.close();
    ::unlink(path.c_str());
    // Ids of 1 and below must not reach killpg, where 0 would mean the caller's own group. A
    // record from another boot says nothing about the processes running now.
    if (!parsed || pgid <= 1 || rec_boot != boot) continue;
    // The group's members and, when alive, its leader.
    bool ours = true;
    const std::vector<int> group = GroupMembers(static_cast<int>(pgid));
    for (int id : group) {
      auto st = ReadStat(id);
      if (!st) continue;
      // The leader must match exactly, while another member only must not be older. With a
      // recorded start of 500, a leader at 900 is a reused id and a member at 480 belongs to a
      // different group; either one spares the whole group.
      if (id == pgid ? st->start != start : st->start < start) ours = false;
    }
    const int members = static_cast<int>(group.size());
    if (!ours || members == 0) continue;
    ::killpg(static_cast<pid_t>(pgid), SIGKILL);
    ++ended;
    base::Logf(logf, "ended process group {} left by an earlier run ({} processes)", pgid, members);
  }
  return ended;
}

Result<std::shared_ptr<Job>> startGroup(const Cmd& cmd, const std::string& argv0) {
  // CREATE_SUSPENDED serves as the mark that Prepare has run.
  if (!cmd.SysProcAttr || (cmd.SysProcAttr->CreationFlags & CREATE_SUSPENDED) == 0) {
    return Errorf("winproc.Start: cmd was not prepared (winproc.Prepare)");
  }
  // Writes to a child's pipe must fail with EPIPE, not end the server.
  IgnoreSIGPIPE();
  auto job = TRY(ForkGroup(cmd, argv0));
  {
    auto& t = Groups();
    std::lock_guard lock(t.mu);
    t.jobs[job->Pid()] = job;
  }
  WriteRecord(job->Pid());
  return job;
}

void endGroup(int pid) {
  // Declared outside the locked block, so if this is the last reference, the job is destroyed
  // after the table's lock is released.
  std::shared_ptr<Job> job;
  {
    auto& t = Groups();
    std::lock_guard lock(t.mu);
    auto it = t.jobs.find(pid);
    // A second call for the same id ends here and leaves the record folder alone.
    if (it == t.jobs.end()) return;
    job = std::move(it->second);
    t.jobs.erase(it);
    // Released under the table's lock: a signal sent by id never reaches a
    // reaped (and so reusable) id.
    (void)job->Detach();
  }
  DropRecord(pid);
}

void signalPid(int pid, winSignal sig) {
  auto& t = Groups();
  // Held through the signal itself: endGroup needs the same lock to release the job, so the id
  // stays this group's until the signal is sent.
  std::lock_guard lock(t.mu);
  auto it = t.jobs.find(pid);
  if (it == t.jobs.end()) return;
  if (sig == kKill) {
    (void)it->second->TerminateLeader();
  } else {
    detail::SignalJobGroup(*it->second, PosixSignal(sig));
  }
}

void signalGroup(int pid, winSignal sig) {
  auto& t = Groups();
  std::lock_guard lock(t.mu);
  auto it = t.jobs.find(pid);
  if (it == t.jobs.end()) return;
  detail::SignalJobGroup(*it->second, PosixSignal(sig));
}

bool groupLive(int pid) {
  auto& t = Groups();
  std::lock_guard lock(t.mu);
  return t.jobs.count(pid) > 0;
}

int exitCode(const Result<ExitStatus>& wait) {
  // A failed wait can still carry an exit status in its error chain; Finish in job_posix.cc
  // attaches one that way.
  const ExitStatus* st = wait ? &*wait : As<ExitStatus>(wait.error());
  if (st == nullptr || st->signal != 0) return -1;
  return st->code;
}

// ---- environment

const char* DefaultPath() {
#ifdef _WIN32
  return kDefaultWindowsPath;
#else
  return kDefaultPosixPath;
#endif
}

void windowsEnv(std::map<std::string, std::string>& env, const base::LookupEnv& lookup,
                const std::function<std::string(const std::string&)>& git_bash) {
  static const char* const names[] = {
      "SystemRoot",         "windir",       "SystemDrive",         "ComSpec",
      "PATHEXT",            "TEMP",         "TMP",                 "APPDATA",
      "LOCALAPPDATA",       "ProgramData",  "ProgramFiles",        "ProgramFiles(x86)",
      "ProgramW6432",       "CommonProgramFiles", "CommonProgramFiles(x86)", "CommonProgramW6432",
      "USERNAME",           "USERDOMAIN",   "COMPUTERNAME",        "NUMBER_OF_PROCESSORS",
      "PROCESSOR_ARCHITECTURE", "OS"};
  for (const char* n : names) {
    // Values already in env win, and a variable that is set but empty counts as missing.
    if (env.count(n) > 0 || !lookup) continue;
    if (auto v = lookup(n); v && !v->empty()) env[n] = *v;
  }
  auto get = [&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  // Unlike the names above, USERPROFILE is overwritten whenever HOME is set, which keeps the two
  // equal.
  if (std::string home = get("HOME"); !home.empty()) env["USERPROFILE"] = home;
  if (get("USER").empty()) {
    if (std::string user = get("USERNAME"); !user.empty()) {
      env["USER"] = user;
      env["LOGNAME"] = user;
    }
  }
  // The search uses the child's PATH, so env needs its PATH before this call. A null git_bash
  // skips the step.
  if (get("CLAUDE_CODE_GIT_BASH_PATH").empty() && git_bash) {
    if (std::string bash = git_bash(get("PATH")); !bash.empty()) env["CLAUDE_CODE_GIT_BASH_PATH"] = bash;
  }
}

void completeEnv(std::map<std::string, std::string>& env, const base::LookupEnv& lookup) {
#ifdef _WIN32
  windowsEnv(env, lookup, [](const std::string& p) { return GitBash(p); });
#else
  windowsEnv(env, lookup, nullptr);
#endif
}

std::map<std::string, std::string> DefaultRunEnv(const config::Config& cfg, const base::LookupEnv& lookup) {
  const base::LookupEnv look = lookup ? lookup : base::LookupEnv(base::ProcessEnv);
  std::map<std::string, std::string> env;
  std::string path = look("PATH").value_or("");
  env["PATH"] = path.empty() ? DefaultPath() : path;
  env["LANG"] = "C.UTF-8";
  env["GIT_TERMINAL_PROMPT"] = "0";
  env["HOME"] = cfg.HomeDir;
  // Comes last because it derives values from the PATH and HOME set above.
  completeEnv(env, look);
  return env;
}

std::vector<std::string> EnvList(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;  // a std::map is already in byte order
}

Error NotFoundError(const std::string& name) {
#ifdef _WIN32
  constexpr const char* where = "%PATH%";
#else
  constexpr const char* where = "$PATH";
#endif
  Error cause(fmt::format("executable file not found in {}", where));
  // The cause is both part of the text and linked in the chain: "foo: executable file not found in
  // $PATH".
  return Error(kErrGeneric, fmt::format("{}: {}", name, cause.What()), cause);
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  for (size_t i = 0; i < s.size();) {
    auto d = base::DecodeRune(s, i);
    if (!d.valid) {
      if (!in_bad) base::AppendRune(out, base::kReplacementChar);
      in_bad = true;
      // Moves on by a single byte, so a valid character right after a bad byte is kept. For 'a',
      // 0xFF, 0xFE, 'b' the first bad byte adds U+FFFD, the second adds nothing, and 'b' clears
      // in_bad.
      i += 1;
      continue;
    }
    in_bad = false;
    out.append(s.substr(i, d.size));
    i += d.size;
  }
  return out;
}

// ---- RunCmd

CmdOutcome RunCmd(const base::Context& ctx, const config::Config& cfg, const std::vector<std::string>& args,
                  const CmdOptions& opt) {
  CmdOutcome res;
  if (args.empty()) {
    res.Err = Errorf("run_cmd: no command");
    return res;
  }
  const auto env = opt.Env ? *opt.Env : DefaultRunEnv(cfg);
  auto pit = env.find("PATH");
  // Searches the PATH the child will get, which may differ from the server's when opt.Env is set.
  const std::string found = LookPath(args[0], pit != env.end() ? pit->second : DefaultPath());
  if (found.empty()) {
    res.Err = NotFoundError(args[0]);
    return res;
  }
  const auto limit = opt.Timeout.count() > 0 ? opt.Timeout : std::chrono::duration<double>(120);
  const auto delay = opt.WaitDelay.count() > 0 ? opt.WaitDelay : std::chrono::duration<double>(5);
  auto [run_ctx, cancel_run] =
      ctx.WithTimeout(std::chrono::duration_cast<base::Clock::duration>(limit));

  Cmd cmd;
  cmd.Path = found;
  cmd.Args.assign(args.begin() + 1, args.end());
  cmd.Dir = opt.Dir;
  cmd.Env = EnvList(env);
  ChildOptions streams;
  streams.Stdin = opt.Input.has_value();
  // Without StdoutOnly both streams share one pipe, so a single Collect receives them together.
  streams.Stderr = opt.StdoutOnly ? ChildOptions::Err::kNull : ChildOptions::Err::kStdout;
  streams.Group = true;
  streams.Argv0 = args[0];
  auto started = Child::Start(std::move(cmd), streams);
  if (!started) {
    res.Err = started.error();
    return res;
  }
  Child& child = **started;
  if (opt.Input) child.Feed(*opt.Input);
  child.Collect(Child::Out::kStdout);

  auto st = child.Wait(run_ctx);
  // The wait fails when the time limit or the caller's context ends. The tree is then killed, and
  // the second wait has no limit, so a status is collected before going on.
  if (!st) {
    child.Kill();
    st = child.Wait(base::Context());
  }
  // The leader is gone; the output gets the wait delay to reach its end.
  child.FinishReading(std::chrono::duration_cast<base::Clock::duration>(delay));
  // Copied out before the reset below, which destroys the Child; the reference child must not be
  // used after it.
  const std::string buf = child.Collected(Child::Out::kStdout);
  started->reset();  // the rest of the group is ended, the input let go of

  // Tells the command's own limit from the caller's context ending. It has to be read before
  // cancel_run, which ends run_ctx as well.
  const bool timed_out = run_ctx.Done() && !ctx.Done();
  cancel_run();
  if (timed_out) {
    res.Res.Code = 124;
    res.Res.Output = "timed out: " + base::Join(args, " ");
    return res;
  }
  res.Res.Code = exitCode(st);
  res.Res.Output = ValidUTF8(buf);
  // When the caller's context has ended, the error comes in addition to the code and output
  // already filled in.
  if (auto err = ctx.Err(); !err) res.Err = err.error();
  return res;
}

}  // namespace orim::winproc
