// background submit|get|check|models: the economy's deferred text jobs,
// done by the running server (it holds the account's sign-in) through its
// operator socket. check prints only what is new since the last check and
// keeps what it reported in a private cursor file, so that a watcher can
// run it as often as it likes without model turns.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "cli/input.h"
#include "cli/ops_client.h"
#include "cli/owner.h"
#include "connectors/oauth.h"
#include "daemon/ops.h"
#include "economy/economy.h"
#include "paths/paths.h"
#include "store/errors.h"
#include "store/lock.h"

namespace orim::cli {
namespace {

constexpr size_t kInputCap = 65536;
// Bounds the answer taken from the server, 262144 bytes; the result file's bound below is derived
// from the same size.
constexpr size_t kAnswerCap = 256 << 10;
constexpr off_t kCursorCap = 4096;
constexpr off_t kResultFileCap = 262146;
constexpr size_t kPreview = 200;
constexpr auto kExchange = std::chrono::seconds(25);

const char* const kUsage = "[--id UUID] [--key KEY --can-wait < input.json] [--state FILE] [config flags]";

// Used both to register the command and again inside RunBackground, so the flag parser and the
// usage line show the registered name and synopsis.
Command BackgroundCommand(const std::string& op) {
  Command c;
  c.Name = "background " + op;
  c.Usage = kUsage;
  c.Summary = "Kelmo 1.2 Economy deferred text jobs; check emits only new results, without model turns";
  return c;
}

std::string Compact(const json::Obj& o) { return json::MarshalHTMLSafe(o).value_or("{}"); }

// The folder part of a path: "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
std::string Dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The first n characters of a text, and whether there was more.
std::pair<std::string, bool> Head(const std::string& s, size_t n) {
  // Steps by whole decoded characters, so the cut does not fall inside a multi-byte sequence; n
  // counts characters while i counts bytes.
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += base::DecodeRune(s, i).size;
  return {s.substr(0, i), i < s.size()};
}

// Writes data to a new temporary file (prefix + random part) in dir and
// renames it over target; the temporary file is gone on every way out.
Result<void> Replace(const std::string& dir, const std::string& prefix, const std::string& target,
                     const std::string& data) {
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  // Only a name that is already taken is worth another try with new random digits; any other open
  // error returns at once.
  for (int tries = 0; tries < 16 && fd < 0; ++tries) {
    tmp = paths::Join({dir, prefix + fmt::format("{:08x}{:08x}", rd(), rd())});
    // The file is made in the target's own folder because rename replaces atomically only within
    // one file system. O_EXCL guarantees that it is new, and 0600 keeps it private to the owner.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return Error(fmt::format("open {}: {}", tmp, base::ErrnoText(errno)));
  }
  if (fd < 0) return Error(fmt::format("open {}: {}", tmp, base::ErrnoText(EEXIST)));
  auto fail = [&](std::string what) -> Result<void> {
    // close and unlink may overwrite errno, so the cause is saved before the clean-up.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Error(fmt::format("{} {}: {}", what, tmp, base::ErrnoText(err)));
  };
  size_t off = 0;
  while (off < data.size()) {
    // write may take fewer bytes than asked; the loop goes on from off until all are written.
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that after a crash the target name does not stand for data that
  // never reached the disk.
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    // After a failed close the descriptor must not be closed again, since its number may already
    // be reused; -1 makes fail skip it.
    fd = -1;
    return fail("close");
  }
  fd = -1;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename");
  return Ok();
}

// MakeFolders creates the folder and its missing parents, each 0700.
Result<void> MakeFolders(const std::string& dir) {
  // Ends the recursion, as Dir shortens any path to "/" or "." in the end.
  if (dir.empty() || dir == "/" || dir == ".") return Ok();
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return Ok();
  if (errno != ENOENT) return Error(fmt::format("mkdir {}: {}", dir, base::ErrnoText(errno)));
  // Only a missing parent leads here. For "/a/b/c" with just "/a" present, the call makes "/a/b"
  // first and then "c" below.
  TRY(MakeFolders(Dir(dir)));
  // EEXIST is accepted again because another process may have made the folder in the meantime.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error(fmt::format("mkdir {}: {}", dir, base::ErrnoText(errno)));
  }
  return Ok();
}

// What a check remembers about its job: the SHA-256 of the last answer seen, as 64 hex digits, and
// whether the job has ended.
struct Cursor {
  std::string job_id, digest;
  bool done = false;
};

// ReadSmall reads a regular file (not a link) of at most cap bytes; none
// when it does not exist. bad is set for any other kind or a larger size.
Result<std::optional<std::string>> ReadSmall(const std::string& path, off_t cap, bool& bad) {
  bad = false;
  // O_NOFOLLOW makes a link in the last place fail with ELOOP, and O_NONBLOCK keeps the open of a
  // FIFO from waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) {
      bad = true;
      return std::optional<std::string>();
    }
    return Error(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
  }
  struct stat st {};
  // Tests the opened descriptor, not the path, so the kind and size are those of the file that is
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > cap) {
    ::close(fd);
    bad = true;
    return std::optional<std::string>();
  }
  std::string data;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Error(fmt::format("read {}: {}", path, base::ErrnoText(err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The file may grow after fstat, so the limit is enforced on the bytes read as well.
    if (static_cast<off_t>(data.size()) > cap) {
      ::close(fd);
      bad = true;
      return std::optional<std::string>();
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

// The cursor of the job: none when there is no file; the errors of a file
// that must be left alone.
Result<std::optional<Cursor>> ReadCursor(const std::string& path, const std::string& job_id) {
  bool bad = false;
  auto text = TRY(ReadSmall(path, kCursorCap, bad));
  if (bad) return Error("cursor must be a regular file");
  if (!text) return std::optional<Cursor>();
  const Error invalid("cursor is invalid or belongs to another job; existing file preserved");
  auto v = json::ParseJSON(*text);
  if (!v || !v->IsObj()) return invalid;
  const json::Value& id = (*v)["job_id"];
  const json::Value& digest = (*v)["digest"];
  const json::Value& done = (*v)["done"];
  // A null or absent member passes this test, since done is written only once it is true; job_id
  // and digest must still satisfy the check below.
  if ((!id.IsNull() && !id.IsString()) || (!digest.IsNull() && !digest.IsString()) ||
      (!done.IsNull() && !done.IsBool())) {
    return invalid;
  }
  Cursor c{std::string(id.Str()), std::string(digest.Str()), done.Bool()};
  if (c.job_id != job_id || c.digest.size() != 64) return invalid;
  return std::optional<Cursor>(c);
}

}  // namespace

// A cursor that is missing, unreadable or invalid counts as not finished, so the caller goes on to
// backgroundCheck, which reads it again under the lock and reports the error. No lock is needed
// here, as Replace swaps in whole files.
bool backgroundFinished(const std::string& cursor, const std::string& job_id) {
  auto c = ReadCursor(cursor, job_id);
  return c && *c && (*c)->done;
}

// Compares the answer with the cursor and decides whether it is news. The steps run under a lock
// on the cursor: read it, save the result file of a succeeded job, then save the cursor. An error
// leaves the check unreported, so a later one can try again.
Result<CheckReport> backgroundCheck(const std::string& cursor, const std::string& job_id, const json::Value& answer) {
  const std::string dir = Dir(cursor);
  TRY(MakeFolders(dir));
  auto lock = store::LockLocalFile(cursor);
  if (!lock) {
    if (Is(lock.error(), store::kErrInUse)) return CheckReport{};  // the other check reports
    return lock.error();
  }
  // Read after the lock is taken, so overlapping checks cannot both start from the same old digest
  // and report twice.
  std::optional<Cursor> cur = TRY(ReadCursor(cursor, job_id));
  if (cur && cur->done) return CheckReport{};

  // The digest is taken over the decoded result encoded afresh, not the received bytes, so a
  // difference in spacing alone is not a change.
  auto res = economy::DecodeResult(answer);
  auto text = res ? json::MarshalHTMLSafe(res->ToJSON()) : Result<std::string>(Error("invalid"));
  if (!text) return Error("invalid background result");
  const std::string digest = connectors::SHA256Hex(*text);
  bool changed = !cur || cur->digest != digest;
  // text can hold a value only when res does, so res may be dereferenced from here on.
  const bool ok = res->status == "ok" && res->job;
  const std::string state = ok ? res->job->status : "";
  // A failed job ends the watch just as a succeeded one does, but leaves no result file.
  const bool finished = ok && (state == "succeeded" || state == "failed");

  CheckReport out;
  out.Output = *text;
  if (ok && state == "succeeded") {
    const std::string file = cursor + ".result.json";
    bool bad = false;
    // The limit passed is 262145 bytes, which is kAnswerCap plus the line feed written after the
    // text.
    auto old = TRY(ReadSmall(file, kResultFileCap - 1, bad));
    if (bad) return Error("result file must be a bounded regular file; preserved");
    if (old) {
      auto v = json::ParseJSON(*old);
      std::optional<economy::Result> prev = v ? economy::DecodeResult(*v) : std::nullopt;
      // An existing file is replaced only if it holds a result of this same job; anything else at
      // that path is left untouched.
      if (!prev || !prev->job || prev->job->id != job_id) {
        return Error("result file belongs to unrelated data; preserved");
      }
    }
    // Written before the cursor. If the process stops in between, the next check finds the job not
    // done and repeats both; the other order could mark the job done with its result never saved.
    TRY(Replace(dir, ".background-result-", file, *text + "\n"));
    const economy::Job& job = *res->job;
    auto [preview, more] = Head(job.result ? job.result->text : std::string(), kPreview);
    if (more) preview += "…";
    json::Obj summary{{"charged_credits", job.charged_credits},
                      {"job_id", job.id},
                      {"job_status", job.status},
                      {"model", economy::kModel},
                      {"name", economy::kModelName},
                      {"preview", preview},
                      {"result_file", file},
                      {"status", res->status}};
    // The full text stays in the file; the output shrinks to a summary with its path and a preview
    // of at most 200 characters plus the ellipsis.
    out.Output = Compact(summary);
  }
  // Waiting is not news, yet the digest is still saved below. So the answers unavailable, queued,
  // unavailable print, stay silent and print again, whereas two equal failures in a row print
  // once.
  if (ok && (state == "queued" || state == "processing")) changed = false;
  Cursor next{job_id, digest, finished};
  json::Obj saved{{"job_id", next.job_id}, {"digest", next.digest}};
  if (next.done) saved.Add("done", true);
  // When this fails the caller prints the error in place of the output, and the old cursor makes
  // the next check report the result again.
  if (auto w = Replace(dir, ".background-cursor-", cursor, Compact(saved) + "\n"); !w) {
    return Wrap(w.error(), "cannot save background cursor");
  }
  out.Changed = changed;
  return out;
}

namespace {

// The submit input: text messages, max_tokens and max_credits only, one
// object and nothing after it.
Result<economy::Input> DecodeInput(std::string_view text) {
  using K = json::Value::Kind;
  const Error refused("input must contain text messages, max_tokens and a positive max_credits budget only");
  std::string_view rest;
  auto obj = daemon::decodeStrict(text, "Input",
                                  {{"messages", K::kList}, {"max_tokens", K::kNumber, true}, {"max_credits", K::kNumber}},
                                  &rest);
  if (!obj) return refused;
  // The decoder hands back what follows the object; only white space may stand there.
  if (!base::TrimSpace(rest).empty()) return Error("give one JSON input object");
  economy::Input in;
  in.max_tokens = obj->Val("max_tokens").Int().value_or(0);
  if (const json::Value* c = obj->Get("max_credits")) in.max_credits = c->Double();
  // Without the member in.messages keeps its initial state, while an empty list assigns an empty
  // vector.
  if (const json::Value* msgs = obj->Get("messages")) {
    std::vector<economy::Message> list;
    for (const json::Value& m : *msgs->IfList()) {
      // decodeStrict takes text, so each message is encoded again to go through the same strict
      // check as the outer object.
      const std::string mtext = json::Marshal(m).value_or("");
      auto mo = daemon::decodeStrict(mtext, "Message", {{"role", K::kString}, {"content", K::kString}});
      if (!mo) return refused;
      list.push_back({std::string(mo->Val("role").Str()), std::string(mo->Val("content").Str())});
    }
    in.messages = std::move(list);
  }
  return in;
}

// Runs one operation. Flag errors return 2; missing options, a refused or failed configuration and
// bad input return 1 before the server is contacted. get, submit and models print the server's
// result, while check passes it to backgroundCheck and prints only news.
int RunBackground(const base::Context& ctx, Env& env, const std::vector<std::string>& args, const std::string& word) {
  const Command cmd = BackgroundCommand(word);
  auto fs = MakeFlagSet(env, cmd);
  std::string* id = fs->String("id", "", "background job id");
  std::string* key = fs->String("key", "", "stable request key; keep it when retrying a submit");
  bool* can_wait = fs->Bool("can-wait", false, "this independent text step can wait for deferred processing");
  std::string* state = fs->String("state", "", "private cursor file for a change-only check; one per job");
  ConfigLoader load = ConfigFlags(*fs, env);
  if (!fs->Parse(args)) return 2;
  if (!fs->Args().empty()) {
    UsageLine(env, cmd);
    return 2;
  }
  if (word == "submit" && (!*can_wait || key->empty())) {
    ErrorLine(env, "submit requires --can-wait and a stable --key");
    return 1;
  }
  if ((word == "get" || word == "check") && id->empty()) {
    ErrorLine(env, "give --id");
    return 1;
  }
  if (word == "check" && state->empty()) {
    ErrorLine(env, "check requires --state, one private cursor per job");
    return 1;
  }
  auto cfg = LoadRefusing(env, load, "background operations must run as the service owner (root)");
  if (!cfg) return 1;
  // A finished job is answered from the cursor alone, with no call to the server and no output,
  // which makes repeated checks cheap.
  if (word == "check" && backgroundFinished(*state, *id)) return 0;

  economy::Operation op;
  // The server is asked for a plain get; the comparison that makes it a check happens on this
  // side.
  op.operation = word == "check" ? "get" : word;
  op.id = *id;
  op.key = *key;
  op.can_wait = *can_wait;
  if (word == "submit") {
    auto input = ReadCapped(env, kInputCap);
    if (!input || input->TooLarge) {
      ErrorLine(env, "input is too large or unreadable");
      return 1;
    }
    auto in = DecodeInput(input->Data);
    if (!in) {
      ErrorLine(env, in.error().What());
      return 1;
    }
    op.input = std::move(*in);
  }
  auto socket = opsSocket(cfg->DataDir);
  if (!socket) {
    ErrorLine(env, socket.error().What());
    return 1;
  }
  outbound::Request req;
  req.Method = "POST";
  req.URL = "http://127.0.0.1/background";
  outbound::HeaderSet(req.Header, "Content-Type", "application/json");
  req.Body = json::Marshal(op.ToJSON()).value_or("{}");

  // Stands as the answer unless a valid one replaces it: a timeout, a status other than 200, an
  // oversized body and undecodable JSON all end as "unavailable".
  json::Value result(economy::Fail("unavailable").ToJSON());
  {
    auto [bctx, cancel] = ctx.WithTimeout(kExchange);
    auto client = opsClient(*socket);
    // One byte more than the cap is allowed in, so that a body of exactly 262144 bytes is accepted
    // and a longer one shows itself by its size.
    auto resp = opsCall(bctx, *client, req, kAnswerCap + 1);
    cancel();
    if (resp && resp->Status == 200 && resp->Body.size() <= kAnswerCap) {
      auto v = json::ParseJSON(resp->Body);
      if (v) {
        if (auto r = economy::DecodeResult(*v)) result = json::Value(r->ToJSON());
      }
    }
  }
  if (word != "check") {
    // result holds the ToJSON form of either Fail or a decoded result, and the dereference of r
    // relies on DecodeResult accepting that form.
    auto r = economy::DecodeResult(result);
    env.Out() << Compact(r->ToJSON()) << "\n";
    return r->status == "ok" ? 0 : 1;
  }
  // An unavailable server is an ordinary result here: it goes through the digest comparison and
  // the exit code stays 0. Only an error from backgroundCheck gives 1.
  auto report = backgroundCheck(*state, *id, result);
  if (!report) {
    ErrorLine(env, report.error().What());
    return 1;
  }
  if (report->Changed) env.Out() << report->Output << "\n";
  return 0;
}

}  // namespace

void RegisterBackground(Registry& r) {
  for (const char* word : {"submit", "get", "check", "models"}) {
    Command c = BackgroundCommand(word);
    // Each command keeps its own copy of the word, which RunBackground uses to tell the four
    // operations apart.
    c.Run = [w = std::string(word)](const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
      return RunBackground(ctx, env, args, w);
    };
    r.Register(std::move(c));
  }
}

}  // namespace orim::cli
