/*
 * Decides whether an agent may stop, by comparing a digest of the working tree with one taken when
 * the prompt arrived. BaselineRun and Run each decode one event and print one line; between those
 * processes the only link is a JSON state file named after workspace and session. Capture must
 * come first: Check skips the project's commands unless it finds a usable, recent baseline there.
 * A changed tree leads through loadContract and RunCommands to a second fingerprint, and the
 * outcome is saved before it is reported. Errors that Check or Capture return end up as the "did
 * not complete" message.
 */
#include "verification/verification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/syserr.h"
#include "json/json.h"
#include "paths/paths.h"
#include "winproc/winproc.h"

// POSIX leaves the declaration of environ to the program; CheckEnv walks it.
extern char** environ;

namespace orim::verification {
namespace {

constexpr size_t kInputCap = 4194304;
constexpr size_t kStateCap = 1048576;
constexpr size_t kContractCap = 1048576;
constexpr size_t kStatusCap = 4194304;
// Signed, unlike the other caps, because fingerprint compares it with an int64_t sum of st_size
// values. It bounds all changed files together, not each one.
constexpr int64_t kChangedCap = 20000000;
constexpr size_t kTailBytes = 3000;
constexpr int kMaxCommands = 20;

int64_t NowOf(const Options& opts) { return opts.Clocks->UnixSecs(); }

// TempIn creates a new owner-only file "<prefix><random>" in dir, open
// for reading and writing; the path is written to path.
int TempIn(const std::string& dir, std::string_view prefix, std::string& path) {
  // mkostemp overwrites the six X characters in place, so the buffer must be writable and may be
  // moved into path only after the call. path is set on failure too, which lets callers name it in
  // their error.
  std::string tmpl = paths::Join({dir, std::string(prefix) + "XXXXXX"});
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  path = std::move(tmpl);
  return fd;
}

// The SHA-256 digest, fed piece by piece.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    // A failing digest call aborts instead of returning an error, so no caller can go on with a
    // partial or empty digest.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) std::abort();
  }
  void Add(std::string_view b) {
    if (EVP_DigestUpdate(ctx_.get(), b.data(), b.size()) != 1) std::abort();
  }
  // Finalizes the context, so call it once and after the last Add. SHA-256 yields 32 bytes,
  // written as two lowercase digits each: 64 characters, the length validFingerprint demands.
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), md, &n) != 1) std::abort();
    std::string out;
    for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// ReadCapped reads a file; more than cap bytes fails with over_cap. A file
// that does not exist gives nullopt.
Result<std::optional<std::string>> ReadCapped(const std::string& path, size_t cap, std::string_view over_cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Absence is a normal answer here: loadContract then derives a command and Check reports
    // skipped checks. Other open errors stay errors.
    if (errno == ENOENT) return std::optional<std::string>();
    return base::PathErrno("open", path, errno);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // close may overwrite errno, so the read error is kept first.
      const int err = errno;
      ::close(fd);
      return base::PathErrno("read", path, err);
    }
    if (r == 0) break;
    data.append(buf, static_cast<size_t>(r));
    // Tested after each append, so a file of exactly cap bytes passes and at most one 65536-byte
    // buffer beyond the cap is held before giving up.
    if (data.size() > cap) {
      ::close(fd);
      return Errorf("{}", over_cap);
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

// The environment the checks run in: this hook's, without the run's
// secret and socket.
std::vector<std::string> CheckEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    // Only the part before "=" is compared, so a variable whose name merely starts with a withheld
    // one is kept. An entry without "=" counts as all name, since substr accepts npos as a length.
    const std::string_view name = kv.substr(0, eq);
    bool withheld = false;
    for (const auto& w : WithheldEnv()) withheld = withheld || name == w;
    if (!withheld) out.emplace_back(kv);
  }
  return out;
}

// The program of a check: a name with "/" as it stands, any other found on
// PATH the way the shell finds it (the path as found, not made absolute).
Result<std::string> CheckProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  // The lookup uses this process's own PATH. An unset PATH is searched as an empty string, because
  // a null pointer must not reach a string parameter.
  if (std::string found = winproc::SearchPath(name, path ? path : ""); !found.empty()) return found;
  return Errorf("exec: {}: executable file not found in $PATH", base::Quote(name));
}

std::string QuoteCommand(const std::vector<std::string>& command) {
  std::vector<std::string> q;
  for (const auto& a : command) q.push_back(base::Quote(a));
  return "[" + base::Join(q, " ") + "]";
}

// Tail gives the last n bytes of an open file.
std::string Tail(int fd, size_t n) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return "";
  const auto size = static_cast<size_t>(st.st_size);
  // For example, a 10000-byte file with n = 3000 is read from offset 7000, while a 200-byte file
  // is read from 0.
  const size_t from = size > n ? size - n : 0;
  std::string out(size - from, '\0');
  size_t got = 0;
  while (got < out.size()) {
    // pread takes its own offset and leaves the file position alone, which matters because the
    // descriptor was also given to the command as its output.
    const ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  // If the file shrank after fstat, the loop ends early and the unread zero bytes are cut off
  // here.
  out.resize(got);
  return out;
}

Result<Event> DecodeEvent(std::istream& in) {
  std::string data(kInputCap, '\0');
  // Reads to the end of input or to the cap, whichever comes first. A short read sets the stream's
  // fail state, so the length is taken from gcount rather than from the stream's status.
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  auto v = TRY(json::ParseJSON(data));
  if (!v.IsObj()) return Errorf("hook event: not an object");
  Event ev;
  const std::pair<const char*, std::string*> fields[] = {
      {"cwd", &ev.CWD}, {"session_id", &ev.Session}, {"prompt_id", &ev.Prompt}};
  for (const auto& [key, dst] : fields) {
    const json::Value& m = v.Val(key);
    // A null member leaves its field empty. That is no error yet, but workspace later refuses an
    // empty cwd or session.
    if (m.IsNull()) continue;
    if (!m.IsString()) return Errorf("hook event: {} is not a string", key);
    *dst = std::string(m.Str());
  }
  return ev;
}

// Reads what saveState wrote. A known member of the wrong type rejects the whole state, unknown
// members are ignored, and null keeps the default for all but baseline. A file without "version"
// therefore counts as version 1. Range checks are left to Check.
std::optional<State> DecodeState(std::string_view text) {
  auto v = json::ParseJSON(text);
  if (!v || !v->IsObj()) return std::nullopt;
  State st;
  for (const auto& m : *v->IfObj()) {
    const json::Value& x = m.Val;
    if (m.Key == "verified") {
      if (x.IsNull()) continue;
      if (!x.IsBool()) return std::nullopt;
      st.Verified = x.Bool();
    } else if (m.Key == "version" || m.Key == "captured" || m.Key == "failures") {
      if (x.IsNull()) continue;
      auto n = x.Int();
      if (!n) return std::nullopt;
      (m.Key == "version" ? st.Version : m.Key == "captured" ? st.Captured : st.Failures) = *n;
    } else if (m.Key == "cwd" || m.Key == "session_id" || m.Key == "passed") {
      if (x.IsNull()) continue;
      if (!x.IsString()) return std::nullopt;
      (m.Key == "cwd" ? st.CWD : m.Key == "session_id" ? st.Session : st.Passed) = std::string(x.Str());
    } else if (m.Key == "baseline") {
      if (x.IsNull()) {
        // Resetting matters when the key occurs twice: the last one wins, even if it is null.
        st.Baseline.reset();
        continue;
      }
      if (!x.IsString()) return std::nullopt;
      st.Baseline = std::string(x.Str());
    }
  }
  return st;
}

HookResult Incomplete() { return HookResult{"", "", std::string(kIncompleteMessage)}; }
HookResult Message(std::string_view m) { return HookResult{"", "", std::string(m)}; }

// GitOutput runs git in the workspace under the limit; a status of
// exit_ok_code (when not 0) gives empty output instead of an error.
Result<std::string> Git(const base::Context& ctx, const std::string& ws, std::vector<std::string> args,
                        const Options& opts, int also_ok = 0) {
  auto [gctx, cancel] = ctx.WithTimeout(opts.GitLimit);
  winproc::Cmd cmd = winproc::CommandContext(gctx, "git", std::move(args));
  cmd.Dir = ws;
  auto out = winproc::Output(cmd);
  // The timeout context is cancelled before the result is looked at, so each return path below has
  // already released it.
  cancel();
  if (!out) {
    const auto* st = As<winproc::ExitStatus>(out.error());
    // Only a normal exit with exactly this code is accepted. The signal test keeps a git that was
    // killed from passing for one that answered.
    if (also_ok != 0 && st && st->signal == 0 && st->code == also_ok) return std::string();
    return Fail(out.error());
  }
  return out;
}

// Collects one text per failed step. An empty list is what Check takes as a pass.
struct Failures {
  std::vector<std::string> items;
  void Add(std::string s) { items.push_back(std::move(s)); }
};

// RunCommands runs the contract's commands in order under one budget.
Result<Failures> RunCommands(const base::Context& ctx, const std::string& state_dir, const std::string& ws,
                             const Contract& c, const Options& opts) {
  // A failing command does not end the loop, so one repair round gets to see the failures of the
  // later commands too. An error result is kept for trouble with the output file; everything else
  // becomes an entry in the list.
  Failures f;
  auto [budget, cancel_budget] = ctx.WithTimeout(opts.Budget);
  const auto env = CheckEnv();
  for (const auto& command : c.Commands) {
    std::string out_path;
    const int fd = TempIn(state_dir, "check-", out_path);
    if (fd < 0) {
      cancel_budget();
      return base::PathErrno("open", out_path, errno);
    }
    // Each path that leaves this iteration after the file is open must call done, and only after
    // Tail has read the file.
    auto done = [&] {
      ::close(fd);
      ::unlink(out_path.c_str());
    };
    auto args = commandArgs(command);
    if (!args) {
      done();
      f.Add(args.error().What());
      continue;
    }
    std::string err_text;
    auto program = CheckProgram((*args)[0]);
    if (!program) {
      err_text = program.error().What();
    } else {
      // Built on the budget context and not on ctx, so a command is tied to the shared budget as
      // well as to its own c.Timeout seconds.
      auto [cctx, cancel_cmd] = budget.WithTimeout(std::chrono::seconds(c.Timeout));
      // The first argument served to find the program, so only the rest is passed on: "npm run
      // test" becomes the npm found on PATH with "run" and "test".
      winproc::Cmd cmd = winproc::Command(*program, std::vector<std::string>(args->begin() + 1, args->end()));
      cmd.Dir = ws;
      cmd.Stdin = -1;
      // Both streams share one descriptor, so the tail shows errors and normal output in the order
      // they were written.
      cmd.Stdout = fd;
      cmd.Stderr = fd;
      cmd.Env = env;
      winproc::Prepare(cmd);
      auto job = winproc::Start(cmd);
      if (!job) {
        err_text = job.error().What();
      } else {
        // A failed Wait includes the time limit running out. The job is then terminated and waited
        // for again under a fresh context, since cctx has already ended and would fail the second
        // wait as well.
        auto st = (*job)->Wait(cctx);
        if (!st) {
          (void)(*job)->Terminate();
          st = (*job)->Wait(base::Context());
        }
        (void)(*job)->Close();
        if (!st) {
          err_text = st.error().What();
        } else if (!st->Success()) {
          err_text = st->String();
        }
      }
      cancel_cmd();
    }
    // The tail is added only for a failure; the output of a passing command is dropped with its
    // file.
    if (!err_text.empty()) f.Add(fmt::format("{}: {}\n{}", QuoteCommand(command), err_text, Tail(fd, kTailBytes)));
    done();
    // Looked at after each command. Once the deadline has passed, the run counts as failed even if
    // this command succeeded, and the remaining commands are not started.
    if (budget.Deadline() && base::Clock::now() >= *budget.Deadline()) {
      f.Add(std::string(kBudgetFailure));
      break;
    }
  }
  cancel_budget();
  return f;
}

}  // namespace

Result<void> limitedBuffer::Write(std::string_view b) {
  // Filling up to exactly Max is allowed: with Max 10 and 8 bytes held, 2 more fit and 3 fail.
  if (Data.size() + b.size() > Max) return Errorf("output limit");
  Data.append(b);
  return Ok();
}

// Empty members are left out, so a default HookResult becomes "{}". That is how Check lets the
// agent stop without a message.
std::string EncodeLine(const HookResult& r) {
  json::Obj o;
  if (!r.Decision.empty()) o.Add("decision", r.Decision);
  if (!r.Reason.empty()) o.Add("reason", r.Reason);
  if (!r.Message.empty()) o.Add("systemMessage", r.Message);
  auto text = json::MarshalHTMLSafe(o);
  // Strings always encode; an invalid UTF-8 byte is repaired by the writer.
  return (text ? *text : std::string("{}")) + "\n";
}

bool validFingerprint(std::string_view fp) {
  // Empty is valid because State.Passed stays empty until a run has passed. It cannot match a real
  // tree, as fingerprint returns 64 digits.
  if (fp.empty()) return true;
  if (fp.size() != 64) return false;
  for (char c : fp) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<std::string> workspace(const std::string& cwd, const std::string& session, const std::string&) {
  if (cwd.empty() || session.empty()) return Errorf("missing workspace or session");
  char buf[PATH_MAX];
  // Resolving links and ".." gives one directory one name, so both hooks arrive at the same state
  // file however cwd was spelled. It fails when the directory does not exist.
  if (::realpath(cwd.c_str(), buf) == nullptr) return base::PathErrno("realpath", cwd, errno);
  return std::string(buf);
}

Result<std::string> statePath(const std::string& state_dir, const std::string& ws, const std::string& session) {
  // Create the folder and its parents owner-only.
  std::string cur;
  const std::string dir = paths::Clean(state_dir);
  for (const auto& part : base::Split(dir, "/")) {
    if (part.empty()) {
      // An empty first part means an absolute path. For "/a/b" the loop leaves "/" as the start,
      // then creates "/a" and "/a/b"; a relative path starts from its first part.
      if (cur.empty()) cur = "/";
      continue;
    }
    cur = (cur.empty() || cur == "/") ? cur + part : cur + "/" + part;
    // EEXIST is also what mkdir says for a plain file or a link, so the type of the final folder
    // is checked below.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return base::PathErrno("mkdir", cur, errno);
  }
  struct stat st{};
  // lstat does not follow links, so a state folder that is itself a symbolic link is refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Errorf("invalid state directory");
  // The mode given to mkdir does not touch a folder that already existed; this narrows that one to
  // its owner too.
  if (::chmod(dir.c_str(), 0700) != 0) return base::PathErrno("chmod", dir, errno);
  Digest d;
  d.Add(ws);
  // The zero byte separates the two names, so "/a" with "bc" and "/ab" with "c" give different
  // files. Hashing also keeps slashes in the session id out of the file name.
  d.Add(std::string_view("\0", 1));
  d.Add(session);
  const std::string path = paths::Join({dir, d.Hex() + ".json"});
  // No file yet is fine, as Capture creates it. Anything other than a regular file under this name
  // is refused.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Errorf("invalid state file");
  } else if (errno != ENOENT) {
    return base::PathErrno("lstat", path, errno);
  }
  return path;
}

Result<void> saveState(const std::string& path, const State& st) {
  json::Obj o{{"verified", st.Verified},
              {"version", st.Version},
              {"cwd", st.CWD},
              {"session_id", st.Session},
              {"baseline", st.Baseline ? json::Value(*st.Baseline) : json::Value(nullptr)},
              {"captured", st.Captured},
              {"failures", st.Failures},
              {"passed", st.Passed}};
  const std::string text = TRY(json::Marshal(o));
  std::string tmp;
  // The temporary file is made in the state file's own folder because rename replaces a file
  // atomically only within one filesystem. A reader sees the old state or the new one, not a
  // half-written mix.
  const int fd = TempIn(paths::Dir(path), "state-", tmp);
  if (fd < 0) return base::PathErrno("open", tmp, errno);
  size_t done = 0;
  while (done < text.size()) {
    // write may accept fewer bytes than asked, so the loop continues from the count done so far.
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::PathErrno("write", tmp, err);
    }
    done += static_cast<size_t>(w);
  }
  // Some filesystems report a failed write only at close, so its result is checked before the file
  // replaces the good one.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::PathErrno("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::PathErrno("rename", tmp, err);
  }
  return Ok();
}

Result<std::vector<std::string>> commandArgs(const std::vector<std::string>& command) {
  if (command.empty()) return Errorf("empty command");
  return command;
}

Result<std::string> fingerprint(const base::Context& ctx, const std::string& ws, const Options& opts) {
  // -z ends each entry with a zero byte and leaves names unquoted, so spaces and non-ASCII names
  // arrive as they are. Listing all untracked files names the files inside a new folder instead of
  // just the folder.
  const std::string status =
      TRY(Git(ctx, ws, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}, opts));
  limitedBuffer buf{kStatusCap, {}};
  TRY(buf.Write(status));
  // The commit the tree sits on; git answers 1 for an unborn branch.
  std::string head = TRY(Git(ctx, ws, {"rev-parse", "--verify", "-q", "HEAD"}, opts, 1));
  head = std::string(base::TrimSpace(head));
  Digest d;
  d.Add(head);
  d.Add(std::string_view("\0", 1));
  d.Add(buf.Data);
  int64_t total = 0;
  for (const auto& entry : base::Split(buf.Data, std::string_view("\0", 1))) {
    if (entry.empty()) continue;
    // An entry is two status letters, a space and the path: " M src/a.cc" gives "src/a.cc". The
    // source name that follows a rename entry has no such prefix and is taken whole.
    const std::string rel = (entry.size() >= 3 && entry[2] == ' ') ? entry.substr(3) : entry;
    const std::string full = paths::Clean(ws + "/" + rel);
    // The slash after ws matters: for "/w" it rejects "/w2/x" as well as "../x", which cleans to
    // "/x".
    if (full != ws && !base::HasPrefix(full, ws == "/" ? "/" : ws + "/")) return Errorf("invalid changed path");
    struct stat st{};
    if (::lstat(full.c_str(), &st) != 0) {
      // A deleted file has no bytes to add, but its status entry is already in the digest, so the
      // deletion still counts.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return base::PathErrno("lstat", full, errno);
    }
    if (S_ISLNK(st.st_mode)) {
      // For a link the target's text is hashed and not the file behind it, so nothing outside the
      // workspace is read through it.
      char target[PATH_MAX];
      const ssize_t n = ::readlink(full.c_str(), target, sizeof target);
      if (n < 0) return base::PathErrno("readlink", full, errno);
      d.Add(std::string_view(target, static_cast<size_t>(n)));
    } else if (S_ISREG(st.st_mode)) {
      total += st.st_size;
      // The sum is tested before the file is read. Two files of 12000000 bytes each fail at the
      // second, with 24000000 over 20000000.
      if (total > kChangedCap) return Errorf("changed-file limit");
      // This second limit covers a file that grows between lstat and the read.
      auto data = TRY(ReadCapped(full, static_cast<size_t>(kChangedCap) + 1, "changed-file limit"));
      if (!data) return base::PathErrno("open", full, ENOENT);
      d.Add(*data);
    }
  }
  return d.Hex();
}

Result<LoadedContract> loadContract(const std::string& ws) {
  LoadedContract lc;
  Contract& c = lc.contract;
  auto raw = TRY(ReadCapped(paths::Join({ws, ".kelmo-checks.json"}), kContractCap, "oversized contract"));
  // A contract file replaces derivation entirely: if it lists no commands, the result is the
  // "invalid commands" error below and not a fallback to package.json.
  if (raw) {
    auto v = TRY(json::ParseJSON(*raw));
    if (!v.IsObj()) return Errorf("contract: not an object");
    if (const json::Value* cmds = v.Get("commands"); cmds && !cmds->IsNull()) {
      if (!cmds->IsList()) return Errorf("contract: commands is not a list");
      for (const auto& cmd : *cmds->IfList()) {
        if (!cmd.IsList()) return Errorf("contract: a command is not a list");
        std::vector<std::string> args;
        for (const auto& a : *cmd.IfList()) {
          if (!a.IsString()) return Errorf("contract: an argument is not a string");
          args.emplace_back(a.Str());
        }
        c.Commands.push_back(std::move(args));
      }
    }
    const std::pair<const char*, int64_t*> ints[] = {{"timeout_seconds", &c.Timeout}, {"max_repairs", &c.Repairs}};
    for (const auto& [key, dst] : ints) {
      const json::Value* m = v.Get(key);
      if (!m || m->IsNull()) continue;
      auto n = m->Int();
      if (!n) return Errorf("contract: {} is not an integer", key);
      *dst = *n;
    }
  } else {
    std::vector<std::string> derived;
    auto pkg = ReadCapped(paths::Join({ws, "package.json"}), SIZE_MAX, "");
    if (pkg && *pkg) {
      auto v = json::ParseJSON(**pkg);
      if (!v) return Errorf("invalid package");
      const json::Value& scripts = v->Val("scripts");
      if (!v->IsObj() || !(scripts.IsNull() || scripts.IsObj())) return Errorf("invalid package");
      // The first usable script wins, in this order. A text with "--watch" or "vitest" is passed
      // over, as a watching runner would not exit by itself, and the next name is tried.
      for (const char* name : {"check", "typecheck", "test:unit", "test"}) {
        const json::Value& s = scripts.Val(name);
        if (!s.IsNull() && !s.IsString()) return Errorf("invalid package");
        const std::string_view text = s.Str();
        if (text.empty() || text.find("--watch") != text.npos || text.find("vitest") != text.npos) continue;
        derived = {"npm", "run", name};
        break;
      }
    }
    auto exists = [&](const char* name) {
      struct stat st{};
      return ::stat(paths::Join({ws, name}).c_str(), &st) == 0;
    };
    // Reached also when package.json has no usable script. go.mod goes before Cargo.toml, and at
    // most one command is derived.
    if (derived.empty() && exists("go.mod")) derived = {"go", "test", "./..."};
    if (derived.empty() && exists("Cargo.toml")) derived = {"cargo", "test"};
    // found stays false, which Check reports as "no automatic project check" rather than as an
    // error.
    if (derived.empty()) return lc;
    c.Commands.push_back(std::move(derived));
  }
  // Out-of-range numbers are pulled in, not refused: a timeout of 300 becomes 90 and 0 becomes 1.
  // The upper limit for repairs must agree with the range Check accepts for State.Failures.
  c.Timeout = std::clamp<int64_t>(c.Timeout, 1, 90);
  c.Repairs = std::clamp<int64_t>(c.Repairs, 1, 5);
  if (c.Commands.empty() || c.Commands.size() > kMaxCommands) return Errorf("invalid commands");
  for (const auto& cmd : c.Commands) {
    if (cmd.empty()) return Errorf("empty command");
    for (const auto& a : cmd) {
      if (a.empty()) return Errorf("empty argument");
    }
  }
  lc.found = true;
  return lc;
}

Result<void> Capture(const base::Context& ctx, const std::string& state_dir, const std::string& cwd,
                     const std::string& session, const std::string& prompt, const Options& opts) {
  const std::string ws = TRY(workspace(cwd, session, prompt));
  const std::string path = TRY(statePath(state_dir, ws, session));
  State st;
  st.CWD = ws;
  st.Session = session;
  st.Captured = NowOf(opts);
  // Saved first without a baseline: if the fingerprint then fails or the process is killed, the
  // previous prompt's baseline is gone and Check skips instead of comparing with it. The new State
  // also sets the failure count back to 0.
  TRY(saveState(path, st));
  st.Baseline = TRY(fingerprint(ctx, ws, opts));
  return saveState(path, st);
}

Result<HookResult> Check(const base::Context& ctx, const std::string& state_dir, const std::string& cwd,
                         const std::string& session, const std::string& prompt, const Options& opts) {
  auto ws = workspace(cwd, session, prompt);
  if (!ws) return Message(kSkippedMessage);
  auto path = statePath(state_dir, *ws, session);
  if (!path) return Message(kSkippedMessage);
  auto raw = ReadCapped(*path, kStateCap, "oversized state");
  if (!raw || !*raw) return Message(kSkippedMessage);
  auto decoded = DecodeState(**raw);
  if (!decoded) return Message(kSkippedMessage);
  State st = *decoded;
  const int64_t now = NowOf(opts);
  // Stale or foreign state is treated like none. The capture time may lie at most 60 seconds ahead
  // and 86400 behind: at now = 1000000, 913600 to 1000060 is accepted.
  const bool usable = st.Version == 1 && st.CWD == *ws && st.Session == session && st.Baseline &&
                      validFingerprint(*st.Baseline) && validFingerprint(st.Passed) && st.Failures >= 0 &&
                      st.Failures <= 5 && st.Captured > 0 && st.Captured <= now + 60 && st.Captured >= now - 86400;
  if (!usable) return Message(kSkippedMessage);
  const std::string current = TRY(fingerprint(ctx, *ws, opts));
  if (current == *st.Baseline) return HookResult{};
  // The tree differs from the baseline but is the very one that last passed, so the commands are
  // not run again.
  if (st.Verified && current == st.Passed) return HookResult{};
  const LoadedContract lc = TRY(loadContract(*ws));
  if (!lc.found) return Message(kNoChecksMessage);
  // With the default of 2, two failed runs raise the count to 2 and the next stop gets the limit
  // message without running anything.
  if (st.Failures >= lc.contract.Repairs) return Message(kLimitMessage);
  Failures f = TRY(RunCommands(ctx, state_dir, *ws, lc.contract, opts));
  const std::string after = TRY(fingerprint(ctx, *ws, opts));
  // Commands that alter the tree fail the run even if each succeeded, because they tested bytes
  // other than the ones now there.
  if (after != current) f.Add(std::string(kChangedFailure));
  if (!f.items.empty()) {
    st.Failures += 1;
    st.Passed.clear();
    st.Verified = false;
  } else {
    st.Failures = 0;
    st.Passed = after;
    st.Verified = true;
  }
  // Saved before answering, so a block is given only once its failure is on disk; otherwise the
  // repair limit could be passed unnoticed.
  TRY(saveState(*path, st));
  if (!f.items.empty()) return HookResult{"block", std::string(kFailureReason) + base::Join(f.items, "\n"), ""};
  return Message(kPassedMessage);
}

void BaselineRun(const base::Context& ctx, const std::string& state_dir, std::istream& in, std::ostream& out,
                 const Options& opts) {
  HookResult r;
  auto ev = DecodeEvent(in);
  // Capture runs only if the event decoded, since || stops at the first true operand. Success
  // prints the empty object.
  if (!ev || !Capture(ctx, state_dir, ev->CWD, ev->Session, ev->Prompt, opts)) r = Incomplete();
  out << EncodeLine(r) << std::flush;
}

void Run(const base::Context& ctx, const std::string& state_dir, std::istream& in, std::ostream& out,
         const Options& opts) {
  HookResult r;
  auto ev = DecodeEvent(in);
  if (!ev) {
    r = Incomplete();
  } else {
    // An error from Check becomes a plain message without a decision, so it does not send the
    // agent back to repair.
    auto checked = Check(ctx, state_dir, ev->CWD, ev->Session, ev->Prompt, opts);
    r = checked ? *checked : Incomplete();
  }
  out << EncodeLine(r) << std::flush;
}

}  // namespace orim::verification
