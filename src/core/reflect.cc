// Idle reflection: a conversation quiet for the configured minutes after
// real activity gets two automatic turns (the reflection prompt and a
// compaction). The time of each conversation's last reflection is kept in
// <DataDir>/idle-reflect.json so a restart neither repeats nor forgets one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/syserr.h"
#include "base/ticker.h"
#include "core/core.h"

namespace orim::core {

namespace {

std::string reflectPath(const config::Config& cfg) { return cfg.DataDir + "/" + std::string(kReflectFile); }

// Creates or truncates the file and writes all of data, or returns the first error with the path.
// O_NOFOLLOW makes the open fail if the last component is a symbolic link. The mode is set again
// after the open because 0600 in open applies only to a file it creates.
Result<void> writeFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::PathErrno("open", path, errno);
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < data.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from off until all are out.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return base::PathErrno("write", path, e);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::PathErrno("close", path, errno);
  return Ok();
}

}  // namespace

// A missing registry and a setting that cannot be read both give 0, which IdleReflect takes as
// switched off because it needs at least 1.
int64_t ChatService::IdleReflectMinutes(const base::Context& ctx) const {
  if (env_.Reg() == nullptr) return 0;
  auto v = env_.Reg()->Int(ctx, "chat.idle_reflect_minutes");
  if (!v) {
    env_.logf("idle reflect: {}", v.error().What());
    return 0;
  }
  return *v;
}

std::string ChatService::ReflectPrompt(const base::Context& ctx) const {
  return ReflectPromptFor(env_.OwnerName(ctx), env_.WikiPath(ctx));
}

// Gives the time of the first message in the store's order that is not automatic, so the
// reflection turns do not count as activity. If none of the up to 50 messages qualifies the result
// is 0, and reflectOne leaves the conversation alone.
Result<double> ChatService::LastActivity(const base::Context& ctx, int64_t task) {
  auto msgs = TRY(env_.Store()->RecentMessages(ctx, task, 50));
  for (const store::Message& m : msgs) {
    if (!automatic(m)) return m.TS;
  }
  return 0.0;
}

double ChatService::LastReflect(int64_t task) {
  std::lock_guard lock(reflect.mu);
  if (!reflect.last) return 0;
  auto it = reflect.last->find(std::to_string(task));
  return it == reflect.last->end() ? 0 : it->second;
}

// Fills the map once per process; the caller holds reflect.mu. A missing, unreadable or malformed
// file is not an error to the caller: the map is then empty, and it counts as loaded, so the file
// is not read again.
Result<void> ChatService::loadReflect() {
  if (reflect.last) return Ok();
  reflect.last.emplace();
  const std::string path = reflectPath(env_.Cfg());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) env_.logf("idle reflect: {}", base::PathErrno("open", path, errno).What());
    return Ok();
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      env_.logf("idle reflect: {}", base::PathErrno("read", path, errno).What());
      ::close(fd);
      return Ok();
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto v = json::ParseJSON(data);
  std::string why;
  if (!v) {
    why = v.error().What();
  } else if (!v->IsObj()) {
    why = "not an object";
  } else {
    for (const auto& [k, val] : *v->IfObj()) {
      auto d = val.Double();
      if (!val.IsNumber() || !d) {
        why = fmt::format("the value of {} is not a number", json::PyRepr(json::Value(k)));
        break;
      }
      (*reflect.last)[k] = *d;
    }
  }
  if (!why.empty()) {
    env_.logf("idle reflect: {} unreadable, starting over: {}", path, why);
    // Drops the entries copied before the bad value too, so the map holds either the whole file or
    // nothing.
    reflect.last->clear();
  }
  return Ok();
}

// Writes the whole map; the caller holds reflect.mu and has loaded it. The text goes to a
// temporary file in the same folder and is then renamed over the old one, so a failed write leaves
// the previous record in place.
Result<void> ChatService::saveReflect() {
  json::Obj obj;  // keys in byte order: the map's own order
  for (const auto& [k, v] : *reflect.last) obj.Add(k, json::Value(v));
  const std::string text = TRY(json::PyDumpsIndent(obj, 2, false));
  if (::mkdir(env_.Cfg().DataDir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::PathErrno("mkdir", env_.Cfg().DataDir, errno);
  }
  const std::string path = reflectPath(env_.Cfg());
  const std::string tmp = path + ".tmp";
  TRY(writeFile(tmp, text));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::PathErrno("rename", tmp, errno);
  return Ok();
}

Result<std::vector<int64_t>> ChatService::idleConversations(const base::Context& ctx) {
  std::vector<int64_t> out;
  if (auto main = TRY(env_.Store()->FirstChatID(ctx))) out.push_back(*main);
  auto agents = TRY(env_.Store()->Agents(ctx, {"active"}, false));
  for (const store::Agent& a : agents) {
    if (a.Status == "active" && a.ChatTaskID) out.push_back(*a.ChatTaskID);
  }
  return out;
}

// Queues the two turns for one conversation if it is at rest and due; false means there was
// nothing to do. With quiet 1800, last activity at 10000 and no record, a pass at 11800 is due and
// records 11800. The next pass finds 10000 <= 11800 and stops until someone writes again.
Result<bool> ChatService::reflectOne(const base::Context& ctx, int64_t task, double now_s, double quiet) {
  auto t = TRY(env_.Store()->Task(ctx, task));
  if (!t) return false;
  if (env_.Runner()->Live(task) || t->Status == "queued" || t->Status == "running" || t->Status == "waiting" ||
      !t->SessionID || t->SessionID->empty()) {
    return false;
  }
  if (TRY(env_.Store()->HasPending(ctx, task))) return false;
  const double last = TRY(LastActivity(ctx, task));
  if (last == 0) return false;
  {
    // One lock covers the check and the new record, so two passes at once cannot both find the
    // same conversation due. It is released before anything is sent.
    std::unique_lock lock(reflect.mu);
    TRY(loadReflect());
    const std::string key = std::to_string(task);
    auto it = reflect.last->find(key);
    // A conversation without a record whose last activity is over a day old only gets the present
    // time as its record. Activity 90000 seconds back, for example, leads to no reflection, and
    // only newer activity can make it due.
    if (it == reflect.last->end() && now_s - last > 86400) {
      (*reflect.last)[key] = now_s;
      TRY(saveReflect());
      return false;
    }
    const double recorded = it == reflect.last->end() ? 0 : it->second;
    if (last <= recorded || now_s - last < quiet) return false;
    (*reflect.last)[key] = now_s;
    // The time is on disk before the turns are sent, so a restart in between does not repeat them.
    // If saving fails, the earlier value (0 for none) goes back, nothing is sent and a later pass
    // can try again.
    if (auto saved = saveReflect(); !saved) {
      (*reflect.last)[key] = recorded;
      return saved.error();
    }
  }
  TRY(env_.Runner()->Send(ctx, task, ReflectPrompt(ctx), "system", json::Obj{{"action", "reflect"}, {"auto", true}}));
  auto compact = env_.Runner()->Send(ctx, task, std::string("/compact ") + kReflectFocus, "system",
                              json::Obj{{"action", "compact"}, {"focus", kReflectFocus}, {"auto", true}});
  if (!compact) return compact.error();
  env_.logf("idle reflect: queued for task {}", task);
  return true;
}

Result<std::vector<int64_t>> ChatService::IdleReflect(const base::Context& ctx, Time at) {
  std::vector<int64_t> queued;
  const int64_t minutes = IdleReflectMinutes(ctx);
  if (minutes < 1 || env_.Runner() == nullptr) return queued;
  if (env_.Reg() != nullptr) {
    auto killed = env_.Reg()->Bool(ctx, "killed");
    if (killed && *killed) return queued;
  }
  auto ids = TRY(idleConversations(ctx));
  const double now_s = std::chrono::duration<double>(at.time_since_epoch()).count();
  std::vector<std::string> errs;
  std::optional<Error> first;
  for (int64_t id : ids) {
    // The conversion to double comes before the multiplication, so a huge setting cannot overflow
    // an integer.
    auto r = reflectOne(ctx, id, now_s, static_cast<double>(minutes) * 60);
    if (!r) {
      errs.push_back(r.error().What());
      if (!first) first = r.error();
      // One failing conversation does not keep the others from their turn.
      continue;
    }
    if (*r) queued.push_back(id);
  }
  if (!errs.empty()) {
    // The ids queued before or after the failures travel with the error.
    std::string text;
    for (const auto& e : errs) text += (text.empty() ? "" : "\n") + e;
    // A single failure is passed on as it is; several are joined, one per line, into a generic
    // error built with the first.
    Error err = errs.size() == 1 ? *first : Error(kErrGeneric, text, *first);
    err.SetDetail(queued);
    return err;
  }
  return queued;
}

void ChatService::runIdleReflect(const base::Context& ctx) {
  auto ticker = base::NewPeriodTicker(std::chrono::seconds(60));
  if (!ticker) {
    env_.logf("idle reflect failed: {}", ticker.error().What());
    return;
  }
  while ((*ticker)->Wait(ctx)) {
    try {
      auto r = IdleReflect(ctx, env_.Now());
      // Once ctx has ended, errors are not logged, as stopping can itself make the calls fail.
      if (!r && !ctx.Done()) env_.logf("idle reflect failed: {}", r.error().What());
    } catch (const std::exception& e) {
      env_.logf("idle reflect failed: {}", e.what());
    }
  }
}

}  // namespace orim::core
