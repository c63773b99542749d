// What the tool bodies share: the per-call record, the tool error, the
// blocking worker and the result texts.
#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/taskgroup.h"
#include "base/wait.h"
#include "mcpserver/server.h"

namespace orim::mcpserver {

// The failure the agent reads (its message unchanged).
inline constexpr ErrorKind kErrTool{"tool error"};
struct ToolError {
  std::string Msg;
};
Error MakeToolError(std::string msg);
Error NotAvailable(std::string_view what);
// A plain error the agent does not read.
inline constexpr ErrorKind kErrUnknownTask{"unknown task"};

// The per-call record of a tool body.
class Call {
 public:
  Call(Server* s, base::Context ctx, mcp::ToolCall* req, Args args, std::string name)
      : s(s), ctx(std::move(ctx)), req(req), args(std::move(args)), name(std::move(name)) {}
  Server* s;
  base::Context ctx;
  mcp::ToolCall* req;  // null when called without a request (tests)
  Args args;
  std::string name;

  CoreAPI& core() const { return *s->core(); }
  // The run's task id ("unknown task" when its run ended).
  Result<int64_t> task();
  // The run's task and its sub-agent (none for the main agent).
  Result<std::pair<store::Task, std::optional<store::Agent>>> caller();
  // The caller checks of the agent tools.
  Result<std::pair<store::Task, store::Agent>> sub();
  Result<store::Task> main();
  Result<mcpserver::Agents*> agents();
  // An agent named by id, slug or @handle.
  Result<store::Agent> targetAgent(const std::string& ref);
  // Sends one progress notification (when the call has a progress token).
  void progress(const std::string& text);

 private:
  int64_t progress_n_ = 0;
};

// The two Python-compatible dumps of results.
std::string PyDumps(const json::Value& v);  // non-ASCII escaped
std::string DumpU(const json::Value& v);    // non-ASCII kept

// Wait runs fn on a worker thread and waits for it, sending a progress
// notification every interval (an empty text becomes "waiting for " and the
// owner's name, looked up once). When the call's context ends first the
// worker's context is cancelled and its result still awaited; a worker that
// succeeded then gives the call's context error.
template <class T, class Fn>
Result<T> Wait(Call& c, std::string text, std::chrono::milliseconds every, Fn fn) {
  auto [child, cancel] = c.ctx.WithCancel();
  struct Slot {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Result<T>> r;
  };
  auto slot = std::make_shared<Slot>();
  base::TaskGroup worker;
  const bool started = worker.Go("tool worker", [slot, fn = std::move(fn), child = child](const base::Context&) mutable {
    std::optional<Result<T>> r;
    try {
      r.emplace(fn(child));
    } catch (const std::exception& e) {
      r.emplace(Fail(Errorf("panic: {}", e.what())));
    } catch (...) {
      r.emplace(Fail(Error("panic: unknown fault")));
    }
    std::lock_guard g(slot->mu);
    slot->r = std::move(r);
    slot->cv.notify_all();
  });
  if (!started) return Fail(Errorf("{}: cannot start a worker thread", c.name));
  std::optional<Result<T>> out;
  {
    std::unique_lock lk(slot->mu);
    auto next = base::Clock::now() + every;
    while (true) {
      if (base::Wait(slot->cv, lk, c.ctx, [&] { return slot->r.has_value(); }, next)) break;
      if (c.ctx.Done()) break;
      if (base::Clock::now() >= next) {
        lk.unlock();
        if (text.empty()) text = "waiting for " + c.core().OwnerName(c.ctx);
        c.progress(text);
        lk.lock();
        next += every;
      }
    }
  }
  cancel.Cancel();
  {
    std::unique_lock lk(slot->mu);
    slot->cv.wait(lk, [&] { return slot->r.has_value(); });
    out = std::move(slot->r);
  }
  worker.Join();
  if (*out && c.ctx.Done()) {
    if (auto e = c.ctx.Err(); !e) return Fail(e.error());
  }
  return std::move(*out);
}

// The tool bodies, by the part of the catalogue they serve.
Result<std::string> AskOwner(Call& c);
Result<std::string> FileDecisionTool(Call& c);
Result<std::string> NotifyOwner(Call& c);
Result<std::string> SendToGroup(Call& c);
Result<std::string> ListGroups(Call& c);
Result<std::string> TranscribeMedia(Call& c);
Result<std::string> Speak(Call& c);
Result<std::string> AddConnector(Call& c);
Result<std::string> CreateTaskTool(Call& c);
Result<std::string> ListTasks(Call& c);
Result<std::string> RequestReview(Call& c);
Result<std::string> ListMyInbox(Call& c);
Result<std::string> WithdrawInboxItem(Call& c);
Result<std::string> ListAgents(Call& c);
Result<std::string> AgentStatus(Call& c);
Result<std::string> TellAgent(Call& c);
Result<std::string> DraftAgent(Call& c);
Result<std::string> InboxSummary(Call& c);
Result<std::string> DecideTool(Call& c);

// The first n characters of the trimmed text.
std::string Clip(std::string_view text, size_t n);

}  // namespace orim::mcpserver
