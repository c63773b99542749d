// The live-view stream: one page tab's screencast, navigation, loading and
// cursor shape pushed to the UI, and the UI's commands applied to the page.
//
// Threads of one stream: the reader (the caller's thread), the command
// reader (with a command channel), the fallback poller and the probe timer.
// All of them write to the page connection, whose writes are queued whole.
// The stream lock guards the shared state and is never held across a
// write, a Send or a browser-level call.
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>

#include "base/strings.h"
#include "base/taskgroup.h"
#include "base/wait.h"
#include "browser/browser.h"
#include "browser/internal.h"

namespace orim::browser {

// Accepts 1 to 128 ASCII letters, digits, "_" and "-". handleCommand applies it to a tab id given
// by the UI.
bool ValidTabID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Each side is limited on its own: 0 or less gives 1280, 100 gives 320 and 4000 gives 1920.
json::Obj screencastParams(int64_t width, int64_t height) {
  auto size = [](int64_t v) -> int64_t {
    if (v <= 0) return 1280;
    if (v < 320) return 320;
    if (v > 1920) return 1920;
    return v;
  };
  return json::Obj{{"format", "jpeg"}, {"quality", 60}, {"maxWidth", size(width)}, {"maxHeight", size(height)},
                   {"everyNthFrame", 1}};
}

// A CSS cursor value lists its fallbacks after commas and ends with a keyword, so the last part is
// used: "url(a.png) 2 2, pointer" gives "pointer". Names outside the table, "auto" among them,
// give "default".
std::string Cursor(std::string_view value) {
  static constexpr std::string_view kNames[] = {
      "default",   "pointer",     "text",        "vertical-text", "move",        "grab",        "grabbing",
      "not-allowed", "no-drop",   "crosshair",   "wait",          "progress",    "help",        "cell",
      "copy",      "alias",       "context-menu", "all-scroll",   "col-resize",  "row-resize",  "ew-resize",
      "ns-resize", "nesw-resize", "nwse-resize", "n-resize",      "s-resize",    "e-resize",    "w-resize",
      "ne-resize", "nw-resize",   "se-resize",   "sw-resize",     "zoom-in",     "zoom-out",    "none"};
  auto comma = value.rfind(',');
  std::string last = base::ToLowerASCII(base::TrimSpace(comma == std::string_view::npos ? value : value.substr(comma + 1)));
  for (std::string_view n : kNames) {
    if (last == n) return last;
  }
  return "default";
}

// The script returns the computed cursor unless it is "auto"; then it climbs from the element
// under the point through its parents and picks "text", "pointer" or "default" by the first
// editable element, link or form control it meets. Coordinates are printed with two decimals, and
// doubled braces are fmt's escape for one.
std::string cursorExpr(double x, double y) {
  return fmt::format(
      "(()=>{{const e=document.elementFromPoint({:.2f},{:.2f});if(!e)return'default';"
      "const c=getComputedStyle(e).cursor;if(c&&c!=='auto')return c;"
      "for(let n=e;n&&n.nodeType===1;n=n.parentElement){{if(n.isContentEditable)return'text';"
      "const t=n.tagName;if(t==='A'&&n.hasAttribute('href'))return'pointer';if(t==='TEXTAREA')return'text';"
      "if(t==='INPUT'){{const y=(n.getAttribute('type')||'').toLowerCase();"
      "return['button','submit','reset','checkbox','radio','range','color','file','image'].includes(y)?'default':'text';}}"
      "if(t==='BUTTON'||t==='SELECT')return'default';}}return'default';}})()",
      x, y);
}

namespace {

// When the context has ended, its error replaces err: a send that failed because of a cancellation
// is reported as the cancellation.
Error CtxErr(const base::Context& ctx, Error err) {
  if (auto e = ctx.Err(); !e) return e.error();
  return err;
}

// Tells the two ends of a stream apart. An ended context returns its error; otherwise the page has
// gone, the UI is told so and the stream ends normally. The result of that last send does not
// matter, since nothing follows it.
Result<void> closed(const base::Context& ctx, const Send& send) {
  if (auto e = ctx.Err(); !e) return Fail(e.error());
  (void)send(ctx, json::Obj{{"type", "closed"}});
  return Ok();
}


// One timer thread per stream for the delayed probes, started on first use
// and ended with the stream's context.
class TimerThread {
 public:
  void After(const base::Context& ctx, base::Clock::duration d, std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      q_.emplace(base::Clock::now() + d, std::move(fn));
      changed_ = true;
      // started_ takes the result of Go, so if no thread could be started the next call tries
      // again; the queued entry stays for it.
      if (!started_) started_ = threads_.Go("live view timer", [this, ctx](const base::Context&) { Loop(ctx); });
    }
    cv_.notify_all();
  }
  // The context must be cancelled first, since Loop ends on nothing else. The lock is let go
  // before the join because Loop needs it to return from its wait.
  void Join() {
    {
      std::lock_guard lock(mu_);
      started_ = false;
    }
    cv_.notify_all();
    threads_.Join();
  }

 private:
  void Loop(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    while (!ctx.Done()) {
      // Cleared under the lock just before the deadline is read from the queue, so an entry added
      // while callbacks ran is already counted in until.
      changed_ = false;
      // With nothing queued, wake now and then anyway; a new entry wakes
      // the loop at once.
      const base::Clock::time_point until = q_.empty() ? base::Clock::now() + std::chrono::hours(1) : q_.begin()->first;
      // changed_ is part of the condition because a new entry may be due before the deadline this
      // wait was given.
      base::Wait(cv_, lock, ctx, [&] { return changed_ || (!q_.empty() && q_.begin()->first <= base::Clock::now()); },
                 until);
      if (ctx.Done()) return;
      std::vector<std::function<void()>> due;
      while (!q_.empty() && q_.begin()->first <= base::Clock::now()) {
        due.push_back(std::move(q_.begin()->second));
        q_.erase(q_.begin());
      }
      // Callbacks must run without mu_. scheduleProbe holds the stream's mu while After takes mu_,
      // and ProbeTimer takes the stream's mu, so holding mu_ here would reverse the lock order and
      // could deadlock.
      lock.unlock();
      for (auto& f : due) f();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  // Ordered by due time; a multimap, because two entries may fall on the same time.
  std::multimap<base::Clock::time_point, std::function<void()>> q_;
  bool changed_ = false;
  bool started_ = false;
  // Members are destroyed in reverse order, so this one goes before the mutex, the condition and
  // the queue that the thread uses.
  base::TaskGroup threads_;  // the timer thread; last
};

// The id stays a JSON value because it is handed back unchanged as entryId when the UI goes back
// or forward.
struct HistEntry {
  json::Value id;
  std::string url, title;
};

// Calls are written by several threads, but answers come back through Reader alone, which passes
// them to Answer. The members from pending to entries are shared and need mu; those after them
// belong to the reader thread and need no lock.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  base::Context ctx;
  base::Canceller cancel;
  std::shared_ptr<Conn> conn;
  Send send;
  std::string base, tab;
  StreamClocks clocks;
  std::unique_ptr<MoveLimiter> limiter = NewMoveLimiter();
  TimerThread timer;

  // Raised before use, so the first call has id 1 and none collides with the 0 that DecodeCDP
  // gives to events.
  std::atomic<int64_t> counter{0};
  std::atomic<int64_t> last_frame{0};  // Now() in nanoseconds since its epoch; 0: none yet

  std::mutex mu;
  // Maps the id of a call to the tag that tells Answer what to do with its result. Calls without a
  // tag are not entered, and their answers are dropped.
  std::map<int64_t, std::string> pending;
  std::string main_frame;
  // The execution context for cursor probes; 0 means there is none. world_pending is set while one
  // has been asked for, so that a second is not requested.
  int64_t world = 0;
  bool world_pending = false;
  bool focus_sent = false;
  double px = 0, py = 0;
  std::optional<base::Clock::time_point> last_probe;
  bool probe_scheduled = false;
  std::optional<int64_t> hist_index;
  std::vector<HistEntry> entries;

  // The reader's own values.
  bool loading = false;
  std::string last_cursor = "default";
  // Metadata for frames made from screenshots, which bring none of their own. The "metrics" answer
  // fills in the size.
  json::Obj meta{{"deviceWidth", 0}, {"deviceHeight", 0}, {"pageScaleFactor", 1}, {"offsetTop", 0}};

  base::Clock::time_point Now() const { return clocks.Clocks->Mono(); }

  // Success means the call was written, not that the browser carried it out; a result arrives
  // later in Answer.
  Result<void> pageCall(std::string_view method, const json::Value& params, std::string_view tag) {
    const int64_t id = ++counter;
    if (!tag.empty()) {
      std::lock_guard lock(mu);
      // Recorded before the write, because the reader thread may receive the answer before Write
      // returns and would then find no tag. The lock ends with this block and is not held during
      // the write.
      pending[id] = std::string(tag);
    }
    return conn->Write(ctx, CallText(id, method, params));
  }

  Result<void> Emit(const json::Obj& ev) {
    if (auto r = send(ctx, ev); !r) return Fail(CtxErr(ctx, r.error()));
    return Ok();
  }

  void AskHistory() { (void)pageCall("Page.getNavigationHistory", json::Obj{}, "history"); }

  // Works in up to two rounds. With a world it evaluates the cursor script there; without one it
  // asks for a world, and Answer calls this method again when that arrives.
  Result<void> probeCursor() {
    double x, y;
    int64_t context;
    std::string frame;
    {
      std::lock_guard lock(mu);
      x = px;
      y = py;
      context = world;
      frame = main_frame;
      if (context == 0) {
        // Nothing to do yet. The main frame is still unknown, or a world is on its way and its
        // answer will probe at the latest position.
        if (frame.empty() || world_pending) return Ok();
        world_pending = true;
      }
    }
    if (context != 0) {
      return pageCall("Runtime.evaluate",
                      json::Obj{{"expression", cursorExpr(x, y)}, {"contextId", context}, {"returnByValue", true},
                                {"silent", true}},
                      "cursor");
    }
    return pageCall("Page.createIsolatedWorld", json::Obj{{"frameId", frame}, {"worldName", "kelmo-live-view"}},
                    "world");
  }

  // Limits probes to one per Times().Probe without losing the last position. If that were 100 ms,
  // moves at 0, 30 and 60 ms would give one probe at 0 and one at 100, the second using the
  // position from 60.
  Result<void> scheduleProbe(double x, double y) {
    base::Clock::duration wait{};
    {
      std::lock_guard lock(mu);
      px = x;
      py = y;
      const auto now = Now();
      if (last_probe) wait = std::chrono::duration_cast<base::Clock::duration>(Times().Probe) - (now - *last_probe);
      if (wait > base::Clock::duration::zero()) {
        // One timer is enough: later moves update px and py, which probeCursor reads when it runs.
        if (!probe_scheduled) {
          probe_scheduled = true;
          After(wait, [self = shared_from_this()] { self->ProbeTimer(); });
        }
        return Ok();
      }
      last_probe = now;
    }
    // Outside the block above, because probeCursor takes mu itself and the mutex is not recursive.
    return probeCursor();
  }

  void ProbeTimer() {
    {
      std::lock_guard lock(mu);
      probe_scheduled = false;
      // The interval to the next probe counts from this run and not from the move that scheduled
      // it.
      last_probe = Now();
    }
    if (ctx.Done()) return;
    (void)probeCursor();
  }

  void After(base::Clock::duration d, std::function<void()> fn) {
    if (clocks.After) {
      clocks.After(ctx, d, std::move(fn));
    } else {
      timer.After(ctx, d, std::move(fn));
    }
  }

  // ---- the reader ----

  Result<void> Reader() {
    for (;;) {
      auto text = conn->Read(ctx);
      // A failed read means the connection or the context has ended; closed finds out which.
      if (!text) return closed(ctx, send);
      auto m = DecodeCDP(*text);
      if (!m) continue;
      text->clear();
      // A message without a method is the answer to a call; the rest are events.
      if (m->method.empty()) {
        TRY(Answer(*m));
        continue;
      }
      const std::string& method = m->method;
      json::Value& p = m->params;
      if (method == "Page.screencastFrame") {
        json::Obj* po = m->params.IfObj();
        if (po == nullptr) continue;
        const int64_t at = Now().time_since_epoch().count();
        // 0 is the mark for "no frame yet", so a clock reading of exactly 0 is stored as 1.
        last_frame.store(at == 0 ? 1 : at);
        // The image text is moved, not copied, into the event.
        json::Value data, meta_v = json::Obj{}, session;
        for (json::Member& mem : po->Members()) {
          if (mem.Key == "data" && data.IsNull()) data = std::move(mem.Val);
          else if (mem.Key == "metadata" && !mem.Val.IsNull()) meta_v = std::move(mem.Val);
          else if (mem.Key == "sessionId" && session.IsNull()) session = std::move(mem.Val);
        }
        json::Obj frame;
        frame.reserve(3);
        frame.Add("type", "frame");
        frame.Add("data", std::move(data));
        frame.Add("metadata", std::move(meta_v));
        TRY(Emit(frame));
        // Acknowledged after the UI send has returned. The browser paces the screencast by these
        // answers, so a slow UI slows the frames and does not let them pile up.
        if (!pageCall("Page.screencastFrameAck", json::Obj{{"sessionId", std::move(session)}}, "")) {
          return closed(ctx, send);
        }
      } else if (method == "Page.frameNavigated") {
        const json::Value* frame = p.Get("frame");
        // A frame with a parent is embedded in the page; its navigation changes neither the
        // address shown nor the main frame.
        if (frame == nullptr || !frame->IfObj() || !(*frame)["parentId"].Str().empty()) continue;
        {
          std::lock_guard lock(mu);
          if (!(*frame)["id"].Str().empty()) main_frame = std::string((*frame)["id"].Str());
          // The old document's execution contexts are gone after a navigation, so the next probe
          // has to ask for a new world. Clearing world_pending too keeps a request made for the
          // old document from blocking that.
          world = 0;
          world_pending = false;
        }
        TRY(Emit(json::Obj{{"type", "page"}, {"url", (*frame)["url"]}}));
        // The event above shows the address at once; title and back/forward state follow with the
        // history answer.
        AskHistory();
      } else if (method == "Page.navigatedWithinDocument") {
        TRY(Emit(json::Obj{{"type", "page"}, {"url", p["url"]}}));
        AskHistory();
      } else if (method == "Page.loadEventFired" || method == "Page.domContentEventFired") {
        // The title may have been set since the navigation, so the history is asked for again.
        AskHistory();
      } else if (method == "Page.frameStartedLoading" || method == "Page.frameStoppedLoading") {
        const bool state = method == "Page.frameStartedLoading";
        const std::string frame(p["frameId"].Str());
        // Repeated states are dropped, and so are those of embedded frames. Until the main frame's
        // id is known, any frame counts.
        bool counts = state != loading;
        if (counts) {
          std::lock_guard lock(mu);
          if (!main_frame.empty() && frame != main_frame) counts = false;
        }
        if (counts) {
          loading = state;
          TRY(Emit(json::Obj{{"type", "loading"}, {"loading", state}}));
        }
      } else if (method == "Inspector.detached" || method == "Inspector.targetCrashed") {
        return closed(ctx, send);
      }
    }
  }

  Result<void> Answer(const CDPMsg& m) {
    std::string tag;
    bool known = false;
    {
      std::lock_guard lock(mu);
      if (auto it = pending.find(m.id); it != pending.end()) {
        tag = std::move(it->second);
        // Removed on first use, so the map holds just the calls still waiting for an answer.
        pending.erase(it);
        known = true;
      }
      // The world may have vanished with its document. Forgetting it lets the next probe create a
      // new one; keeping it would make each later probe fail the same way.
      if (m.has_error && (tag == "world" || tag == "cursor")) {
        world = 0;
        world_pending = false;
      }
    }
    if (!known || m.has_error || m.result.IsNull()) return Ok();
    const json::Value& r = m.result;
    if (tag == "metrics") {
      const json::Value* vp = r.Get("cssLayoutViewport");
      // The viewport in CSS pixels is preferred, with the other one as a fallback. A missing size
      // becomes 0.
      if (vp == nullptr) vp = r.Get("layoutViewport");
      auto dim = [&](std::string_view key) -> int64_t {
        if (vp == nullptr) return 0;
        auto d = (*vp)[key].Double();
        return d ? static_cast<int64_t>(*d) : 0;
      };
      meta.Set("deviceWidth", dim("clientWidth"));
      meta.Set("deviceHeight", dim("clientHeight"));
    } else if (tag == "shot") {
      const std::string_view data = r["data"].Str();
      if (data.empty()) return Ok();
      // The opening calls and the poller both ask for the metrics just before the shot, so meta
      // has the matching size when the answers come in that order.
      TRY(Emit(json::Obj{{"type", "frame"}, {"data", data}, {"metadata", meta}}));
    } else if (tag == "history") {
      std::optional<int64_t> index = r["currentIndex"].Int();
      std::vector<HistEntry> list;
      if (const json::List* l = r["entries"].IfList()) {
        for (const json::Value& e : *l) {
          list.push_back(HistEntry{e["id"], std::string(e["url"].Str()), std::string(e["title"].Str())});
        }
      }
      const auto n = static_cast<int64_t>(list.size());
      std::optional<json::Obj> ev;
      // An index outside the list sends no event. With three entries, index 1 can go both ways,
      // while index 2 can go back but not forward.
      if (index && *index >= 0 && *index < n) {
        const HistEntry& cur = list[static_cast<size_t>(*index)];
        ev = json::Obj{{"type", "page"}, {"url", cur.url}, {"title", cur.title}, {"canBack", *index > 0},
                       {"canForward", *index < n - 1}};
      }
      {
        // The command reader uses both values for back and forward, so they change together under
        // one lock. Emit follows after it is released.
        std::lock_guard lock(mu);
        hist_index = index;
        entries = std::move(list);
      }
      if (ev) TRY(Emit(*ev));
    } else if (tag == "tree") {
      const std::string id(r["frameTree"]["frame"]["id"].Str());
      std::lock_guard lock(mu);
      // Fills in the id only while it is unknown; one set by a navigation event in the meantime is
      // newer and stays.
      if (!id.empty() && main_frame.empty()) main_frame = id;
    } else if (tag == "world") {
      int64_t id = 0;
      {
        std::lock_guard lock(mu);
        world_pending = false;
        if (auto c = r["executionContextId"].Int()) world = *c;
        id = world;
      }
      // The probe that asked for the world could not evaluate anything, so it is made up for now.
      // The copy in id lets the test run after the lock is released.
      if (id != 0) (void)probeCursor();
    } else if (tag == "cursor") {
      const json::Value& v = r["result"]["value"];
      const std::string c = Cursor(v.IsString() ? v.Str() : "");
      // Probes often return the same shape, so the UI is told only when it differs from the last
      // one.
      const bool changed = c != last_cursor;
      last_cursor = c;
      if (changed) TRY(Emit(json::Obj{{"type", "cursor"}, {"cursor", c}}));
    }
    return Ok();
  }

  // ---- the poller and the command reader ----

  void Poller() {
    std::unique_ptr<base::Ticker> tick;
    if (clocks.Ticker) {
      tick = clocks.Ticker(Times().Poll);
    } else {
      tick = std::make_unique<base::PeriodTicker>(Times().Poll);
    }
    while (tick->Wait(ctx)) {
      const int64_t last = last_frame.load();
      const int64_t now = Now().time_since_epoch().count();
      const int64_t poll = std::chrono::duration_cast<base::Clock::duration>(Times().Poll).count();
      // Skips the tick while the screencast delivers: with a poll interval of 1 s, a frame 0.4 s
      // old is recent enough. Before the first frame last is 0 and the shot is taken.
      if (last != 0 && now - last < poll) continue;
      if (!pageCall("Page.getLayoutMetrics", json::Obj{}, "metrics")) return;
      if (!pageCall("Page.captureScreenshot", json::Obj{{"format", "jpeg"}, {"quality", 60}}, "shot")) return;
    }
  }

  // Runs on its own thread. Leaving it ends the handling of commands, while the reader goes on
  // with the page's events.
  void CommandReader(Commands* commands) {
    for (;;) {
      // (A bounded wait: GCC 12 warns about the unbounded form inlined here.)
      auto cmd = commands->RecvFor(ctx, std::chrono::hours(1));
      if (!cmd) {
        // RecvFor also comes back empty when its hour is over, so the loop ends only if the
        // context is done or the channel closed.
        if (ctx.Done() || commands->Closed()) return;
        continue;
      }
      auto r = handleCommand(*cmd);
      if (r) continue;
      // A browser-level call that failed is reported to the UI and the loop goes on, since the
      // page connection may still work. Other errors end the loop.
      if (IsDown(r.error())) {
        (void)send(ctx, json::Obj{{"type", "error"}, {"error", "browser: " + r.error().What()}});
        continue;
      }
      return;
    }
  }

  // Commands that are malformed or cannot be applied return Ok and are ignored, so an error means
  // that a call or a send failed.
  Result<void> handleCommand(const json::Value& cmd) {
    if (!cmd.IfObj()) return Ok();
    const std::string_view type = cmd["type"].IsString() ? cmd["type"].Str() : std::string_view();
    if (type == "back" || type == "forward") {
      json::Value entry_id;
      {
        std::lock_guard lock(mu);
        const int64_t i = hist_index.value_or(-1) + (type == "back" ? -1 : 1);
        // Before the first history answer the list is empty, so both directions stop here. Later,
        // from index 1 of three entries, back picks 0 and forward picks 2.
        if (i < 0 || i >= static_cast<int64_t>(entries.size())) return Ok();
        entry_id = entries[static_cast<size_t>(i)].id;
      }
      return pageCall("Page.navigateToHistoryEntry", json::Obj{{"entryId", entry_id}}, "");
    }
    if (type == "newtab") {
      const json::Value& u = cmd["url"];
      std::string url = "about:blank";
      // Null, false, the number 0 and an empty text all stand for "no address" and open
      // about:blank. Any other value must pass NavURL, or no tab is opened.
      const bool blank = u.IsNull() || (u.IsBool() && !u.Bool()) || (u.IsNumber() && u.IfNumber()->Text == "0") ||
                         (u.IsString() && u.Str().empty());
      if (!blank) {
        auto ok = NavURL(u);
        if (!ok) return Ok();
        url = *ok;
      }
      auto res = TRY(BrowserCall(ctx, base, "Target.createTarget", json::Obj{{"url", url}}));
      auto v = json::ParseJSON(res);
      // If the result cannot be parsed, the event is still sent, with an empty id.
      const std::string id = v ? std::string((*v)["targetId"].Str()) : std::string();
      return send(ctx, json::Obj{{"type", "newtab"}, {"id", id}});
    }
    if (type == "closetab") {
      // Without an id the command closes the tab this stream shows. An id that is present but
      // invalid closes nothing and does not fall back to that tab.
      std::string id = tab;
      if (const json::Value* v = cmd.Get("id")) {
        if (!v->IsString() || !ValidTabID(v->Str())) return Ok();
        id = std::string(v->Str());
      }
      (void)TRY(BrowserCall(ctx, base, "Target.closeTarget", json::Obj{{"targetId", id}}));
      return Ok();
    }
    if (type == "viewport") {
      auto w = num(cmd.Get("width"), 0, 100000);
      auto h = num(cmd.Get("height"), 0, 100000);
      // num has already raised negative sizes to 0, so this drops them together with 0 and
      // fractions below 1.
      if (!w || !h || *w < 1 || *h < 1) return Ok();
      // The running screencast is stopped first so that the new one starts with the new size
      // limits.
      TRY(pageCall("Page.stopScreencast", json::Obj{}, ""));
      return pageCall("Page.startScreencast",
                      screencastParams(static_cast<int64_t>(std::trunc(*w)), static_cast<int64_t>(std::trunc(*h))), "");
    }
    auto call = PageCommand(cmd);
    if (!call) return Ok();
    const bool move = call->Method == "Input.dispatchMouseEvent" && call->Params.Val("type").Str() == "mouseMoved";
    // Moves beyond the limit are dropped and not queued, so the pointer does not lag behind.
    // Presses, releases, the wheel and keys are not limited.
    if (move && !limiter->Allow()) return Ok();
    if (base::HasPrefix(call->Method, "Input.")) {
      bool first = false;
      {
        std::lock_guard lock(mu);
        // The flag is read and set in one locked step, so focus emulation is requested once, ahead
        // of the stream's first input.
        first = !focus_sent;
        focus_sent = true;
      }
      if (first) TRY(pageCall("Emulation.setFocusEmulationEnabled", json::Obj{{"enabled", true}}, ""));
    }
    TRY(pageCall(call->Method, json::Value(call->Params), ""));
    if (move) {
      // The position comes from the checked call and not from the raw command, so the probe looks
      // where the browser was told the pointer is.
      return scheduleProbe(call->Params.Val("x").Double().value_or(0), call->Params.Val("y").Double().value_or(0));
    }
    return Ok();
  }
};

}  // namespace

// Blocks until the stream ends, with Reader on the calling thread. commands may be null, and then
// the stream is only watched. If the dial fails, nothing has been started and the error is
// returned as it is.
Result<void> StreamWith(const base::Context& ctx, std::string_view base, std::string_view tab, Opts opts,
                        const Send& send, Commands* commands, const StreamClocks& clocks) {
  auto conn = TRY(dial(ctx, wsBase(base) + "/devtools/page/" + std::string(tab)));
  auto s = std::make_shared<Stream>();
  std::tie(s->ctx, s->cancel) = ctx.WithCancel();
  s->conn = conn;
  s->send = send;
  s->base = std::string(base);
  s->tab = std::string(tab);
  s->clocks = clocks;
  // Must be set before the command thread starts, because Allow reads the clock through it.
  s->limiter->Clocks = clocks.Clocks;

  base::TaskGroup threads;  // the command reader and the poller
  bool started = true;
  if (commands != nullptr) {
    started = threads.Go("live view commands", [&s, commands](const base::Context&) { s->CommandReader(commands); });
  }
  struct Opening {
    std::string_view method;
    json::Value params;
    std::string_view tag;
  };
  // Written in this order without waiting for answers. Page.enable comes first because the page's
  // events are delivered only once it is on. The tagged calls give the UI a first picture, address
  // and title without waiting for the screencast.
  const Opening opening[] = {
      {"Page.enable", json::Obj{}, ""},
      {"Page.bringToFront", json::Obj{}, ""},
      {"Page.getLayoutMetrics", json::Obj{}, "metrics"},
      {"Page.captureScreenshot", json::Obj{{"format", "jpeg"}, {"quality", 60}}, "shot"},
      {"Page.getNavigationHistory", json::Obj{}, "history"},
      {"Page.getFrameTree", json::Obj{}, "tree"},
      {"Page.startScreencast", screencastParams(opts.Width, opts.Height), ""},
  };
  bool opened = started;
  for (const Opening& o : opening) {
    if (!opened || !s->pageCall(o.method, o.params, o.tag)) {
      opened = false;
      break;
    }
  }
  Result<void> result = Ok();
  if (!started) {
    result = Errorf("live view: cannot start a thread");
  } else if (!opened) {
    // A failed opening write is treated like a page that has gone: the UI gets "closed", unless
    // the context has ended.
    result = closed(s->ctx, send);
  } else {
    // Refused a thread (logged), the stream goes on without the poller.
    (void)threads.Go("live view poller", [&s](const base::Context&) { s->Poller(); });
    result = s->Reader();
    // The stop step: on a context of its own, so that a cancelled caller
    // still stops the screencast.
    const int64_t id = ++s->counter;
    // The time limit keeps a dead connection from holding up the end of the stream.
    auto [sctx, scancel] = base::Context().WithTimeout(Times().StopWrite);
    (void)conn->Write(sctx, CallText(id, "Page.stopScreencast", json::Obj{}));
    scancel();
  }
  // The order matters. Cancelling ends the waits of the threads, which could not be joined
  // otherwise. The command reader is joined before the timer because it may still queue a probe
  // and start the timer thread. The connection is closed last, when none of them can write to it
  // any more.
  s->cancel();
  threads.Join();
  s->timer.Join();
  conn->Close();
  return result;
}

}  // namespace orim::browser
