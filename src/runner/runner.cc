// The runner's small shared operations: the accessors over the table of
// live runs, secrets, the task folder, the model choice, the clock, log and
// environment indirections.
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <date/tz.h>

#include "base/base64.h"
#include "base/strings.h"
#include "base/wait.h"
#include "runner/runner.h"

namespace orim::runner {

Error MakeValueError(std::string msg) {
  Error e(kErrValue, msg);
  return std::move(e).WithDetail(ValueError{std::move(msg)});
}

// ---- indirections

std::string Runner::getenv(const std::string& name) const {
  if (Getenv) return Getenv(name);
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

Time Runner::now() const { return Clocks->Wall(); }

double Runner::epoch() const {
  return std::chrono::duration<double>(now().time_since_epoch()).count();
}

void Runner::retrySleep(std::chrono::duration<double> d) {
  std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(d));
}

base::Context WithoutCancel(const base::Context&) {
  // The runner's writes at the start and end of a run never join an open
  // transaction, so the one value a context carries that matters here is
  // absent anyway: the background context is the uncancelled form.
  return base::Context();
}

// ---- accessors

std::shared_ptr<Proc> Runner::proc(int64_t task) const {
  std::lock_guard lock(mu_);
  auto it = procs_.find(task);
  return it == procs_.end() ? nullptr : it->second;
}

bool Runner::Live(int64_t task) const {
  std::lock_guard lock(mu_);
  return procs_.count(task) > 0;
}

std::vector<int64_t> Runner::LiveIDs() const {
  std::lock_guard lock(mu_);
  std::vector<int64_t> ids;
  for (const auto& [id, p] : procs_) ids.push_back(id);
  return ids;
}

bool Runner::StdinOpen(int64_t task) const {
  std::lock_guard lock(mu_);
  auto it = procs_.find(task);
  return it != procs_.end() && it->second->stdinOpen;
}

std::pair<std::optional<int64_t>, bool> Runner::RunAgent(int64_t task) const {
  std::lock_guard lock(mu_);
  auto it = procs_.find(task);
  if (it == procs_.end()) return {std::nullopt, false};
  return {it->second->AgentID, true};
}

std::optional<int64_t> Runner::TaskForSecret(const std::string& secret) const {
  std::lock_guard lock(mu_);
  auto it = secrets_.find(secret);
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

std::function<void()> Runner::AddSecret(const std::string& secret, int64_t task) {
  {
    std::lock_guard lock(mu_);
    secrets_[secret] = task;
  }
  return [this, secret, task] {
    std::lock_guard lock(mu_);
    auto it = secrets_.find(secret);
    if (it != secrets_.end() && it->second == task) secrets_.erase(it);
  };
}

std::vector<int64_t> Runner::Waiting() const {
  std::lock_guard lock(mu_);
  std::vector<int64_t> ids;
  for (const auto& [id, w] : waiters_) ids.push_back(id);
  return ids;
}

std::optional<int64_t> Runner::Blocking(int64_t task) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, w] : waiters_) {  // ids ascend: the first is the smallest
    if (w.taskID == task && !w.settled) return id;
  }
  return std::nullopt;
}

double Runner::PausedUntil() const {
  std::lock_guard lock(mu_);
  return pausedUntil_;
}

void Runner::SetPausedUntil(double secs) {
  std::lock_guard lock(mu_);
  pausedUntil_ = secs;
  if (secs == 0) limit_.reset();
}

std::string Runner::Blocked() const {
  std::lock_guard lock(mu_);
  return blocked_;
}

std::string OwnerName(const base::Context& ctx, const registry::Registry* reg) {
  if (reg != nullptr) {
    if (auto name = reg->Value(ctx, "owner.name"); name && name->IsString()) {
      auto t = std::string(base::TrimSpace(name->Str()));
      if (!t.empty()) return t;
    }
  }
  return "the owner";
}

std::string Runner::Owner(const base::Context& ctx) const { return OwnerName(ctx, Reg); }

Result<bool> Runner::Held(const base::Context& ctx, std::optional<int64_t> agent) const {
  if (!agent || *agent == 0) return false;
  auto a = TRY(Store->Agent(ctx, *agent));
  if (!a) return false;
  return a->Status == "paused" || a->Status == "archived";
}

bool Runner::busyTask(int64_t task) const {
  std::lock_guard lock(mu_);
  return procs_.count(task) > 0 || finishing_.count(task) > 0;
}

bool Runner::isClosing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

Runner::Runner(Deps d)
    : Cfg(std::move(d.Cfg)),
      Store(d.Store),
      Reg(d.Reg),
      Logf(std::move(d.Logf)),
      HelperPath(std::move(d.HelperPath)),
      EngineNote(std::move(d.EngineNote)),
      AccountNote(std::move(d.AccountNote)),
      Kelmo(std::move(d.Kelmo)),
      Limits(std::move(d.Limits)),
      Clocks(d.Clocks),
      Root(std::move(d.Root)),
      Harness(std::move(d.Harness)) {}

void Runner::Kick() { (void)wake_.TrySend(1); }

std::set<int64_t> Runner::heldTasksLocked() const {
  std::set<int64_t> held;
  const Time t = now();
  for (const auto& [id, h] : holds_) {
    if (h.until > t) held.insert(id);
  }
  return held;
}

// ---- secrets, folders, models

std::string newSecret() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("RAND_bytes failed");
  std::string s = base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

Result<std::string> TaskDir(const config::Config& cfg, int64_t task) {
  std::string root = cfg.TasksRoot;
  while (!root.empty() && root.back() == '/') root.pop_back();
  const std::string path = fmt::format("{}/{}", root, task);
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return path;
  // The folders made here (the task's and any missing parent) get 0700.
  std::vector<std::filesystem::path> made;
  for (std::filesystem::path p = path; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    made.push_back(p);
    if (p == p.parent_path()) break;
  }
  std::filesystem::create_directories(path, ec);
  if (ec) return Errorf("mkdir {}: {}", path, ec.message());
  for (const auto& p : made) ::chmod(p.c_str(), 0700);
  if (::chmod(path.c_str(), 0700) < 0) return Errorf("chmod {}: {}", path, std::strerror(errno));
  return path;
}

Result<std::string> ModelFor(const base::Context& ctx, store::Store& st, const store::Task& t) {
  if (!t.Model.empty() || t.Kind == "chat") return t.Model;
  std::optional<int64_t> chat;
  if (t.AgentID && *t.AgentID != 0) {
    auto a = TRY(st.Agent(ctx, *t.AgentID));
    if (a) chat = a->ChatTaskID;
  } else {
    chat = TRY(st.FirstChatID(ctx));
  }
  if (!chat || *chat == 0) return std::string();
  auto owner = TRY(st.Task(ctx, *chat));
  return owner ? owner->Model : std::string();
}

Result<std::string> Runner::ModelFor(const base::Context& ctx, const store::Task& t) const {
  return runner::ModelFor(ctx, *Store, t);
}

void Runner::ModelChanged(int64_t task) {
  std::shared_ptr<Proc> p;
  {
    std::lock_guard lock(mu_);
    auto it = procs_.find(task);
    if (it == procs_.end()) return;
    auto& r = *it->second;
    if (!r.afterResult || r.stopping || r.background != 0 || !r.stdinOpen) return;
    r.stdinOpen = false;
    p = it->second;
  }
  // stdinOpen was cleared above, so closeStdin would not close the pipe.
  if (p->stdin_) p->stdin_->Close();
  settleTask(p);
}

// ---- the night window

bool InWindow(const std::string& window, const std::string& zone, Time t) {
  std::string start = window, end;
  if (auto dash = window.find('-'); dash != std::string::npos) {
    start = window.substr(0, dash);
    end = window.substr(dash + 1);
  }
  const date::time_zone* tz = registry::ZoneNamed(zone);
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::string cur;
  if (tz != nullptr) {
    cur = date::format("%H:%M", date::make_zoned(tz, secs).get_local_time());
  } else {
    cur = date::format("%H:%M", secs);
  }
  if (start > end) return cur >= start || cur < end;
  return cur >= start && cur < end;
}

}  // namespace orim::runner
