/*
 * Ties the window shell to the in-process server. Launch starts a task that loads the
 * configuration and runs the agent; once that is ready, onReady installs the page server and opens
 * the main window. Messages from pages come in through onMessage, which checks their window,
 * origin and token before acting on the shell or the system browser. The lifecycle object decides
 * when to stop, and its hooks, set in the constructor, show the stopping window and quit the
 * shell. Shell callbacks and tasks share the window ids, child records and origin, which mu_
 * guards.
 */
#include "desktop/app.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "buildinfo/buildinfo.h"
#include "service/service.h"
#include "store/errors.h"
#include "winproc/groups.h"

namespace orim::desktop {

namespace {

// The stopping window's page, in the owner's language: what it waits for.
struct StoppingText {
  const char* lang;
  const char* dir;
  const char* title;
  const char* detail;
};
// The first row is the fallback of StoppingHTML, so the order matters. The texts go into the page
// unescaped and may hold markup, as the <bdi> here.
constexpr StoppingText kStoppingTexts[] = {
    {"fa", "rtl", "\xD8\xAF\xD8\xB1 \xD8\xAD\xD8\xA7\xD9\x84 \xD8\xAA\xD9\x88\xD9\x82\xD9\x81 <bdi>Orim AI</bdi>\xE2\x80\xA6",
     "\xD9\x85\xD9\x86\xD8\xAA\xD8\xB8\xD8\xB1 \xD8\xAA\xD9\x88\xD9\x82\xD9\x81 \xDA\xA9\xD8\xA7\xD8\xB1\xD9\x87\xD8\xA7\xDB\x8C "
     "\xD8\xAF\xD8\xB1 \xD8\xAD\xD8\xA7\xD9\x84 \xD8\xA7\xD8\xAC\xD8\xB1\xD8\xA7 \xD9\x88 \xD8\xA8\xD8\xB3\xD8\xAA\xD9\x87 "
     "\xD8\xB4\xD8\xAF\xD9\x86 \xD8\xB3\xD8\xB1\xD9\x88\xD8\xB1."},
    {"en", "ltr", "Stopping Orim AI\xE2\x80\xA6", "Waiting for the running tasks to stop and the server to close."},
};

}  // namespace

// A language without a row, such as "de" or an empty one, gets the first row. The doubled braces
// in the template are fmt's escape for the single braces of the CSS.
std::string StoppingHTML(std::string_view lang) {
  const StoppingText* t = &kStoppingTexts[0];
  for (const StoppingText& c : kStoppingTexts) {
    if (lang == c.lang) t = &c;
  }
  return fmt::format(
      "<!doctype html><html lang=\"{}\" dir=\"{}\"><head><meta charset=\"utf-8\"><style>html,body{{height:100%;"
      "margin:0}}body{{display:flex;flex-direction:column;align-items:center;justify-content:center;gap:6px;"
      "font:14px system-ui,sans-serif;cursor:default;user-select:none}}p{{margin:0 12px;text-align:center}}"
      ".d{{font-size:12px;opacity:.75}}</style></head><body><p class=\"t\">{}</p><p class=\"d\">{}</p></body></html>",
      t->lang, t->dir, t->title, t->detail);
}

namespace {

std::string Join(const std::string& dir, const char* name) { return (std::filesystem::path(dir) / name).string(); }

// Turns each run of white space into one blank and drops it at both ends: " a \n b " becomes "a
// b". A blank is only noted when seen and written when a further character follows, so none is
// left at the end.
std::string Collapse(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Started like every other child (winproc), so it gets none of this
// process's descriptors.
std::pair<bool, std::string> Unshare(const base::Context& ctx) {
  winproc::CmdOptions o;
  o.Env = service::ProcessEnvironment();
  o.Timeout = std::chrono::seconds(30);
  const winproc::CmdOutcome got = winproc::RunCmd(ctx, config::Config{}, {"unshare", "-Ur", "true"}, o);
  if (got.Err) return {false, Collapse(got.Err->What())};
  if (got.Res.Code == 0) return {true, ""};
  // A code of 0 or more is an exit status, as in "exit status 1"; a negative one is reported as a
  // signal.
  std::string why = got.Res.Code >= 0 ? fmt::format("exit status {}", got.Res.Code) : "signal";
  return {false, Collapse(why + " " + got.Res.Output)};
}

}  // namespace

// Gives n random bytes as unpadded base64url text, so the result is longer than n: 24 bytes make
// 32 characters and 32 bytes make 43.
Result<std::string> RandomToken(size_t n) {
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what it has until the buffer is full.
    ssize_t r = ::getrandom(buf.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(base::ErrnoText(errno));
    }
    got += static_cast<size_t>(r);
  }
  std::string t = base::Base64URLEncode(buf);
  while (!t.empty() && t.back() == '=') t.pop_back();
  return t;
}

std::string StartError::Message() const {
  switch (Kind) {
    case StartKind::kInUse:
      return "Another Orim AI is already running with this data (for example the background service set up by "
             "`orim-agent install`, or a terminal `serve`). Quit it (on Windows: close the `orim-agent.exe serve` "
             "window, or end it in Task Manager), then open Orim AI again.\n\n" +
             What();
    case StartKind::kAddressInUse:
      return "Another program is using Orim AI's port. Quit it or set a different api_port in the config, then open "
             "Orim AI again.\n\n" +
             What();
    default: return "Orim AI couldn't start:\n\n" + What();
  }
}

// Sorts a start failure for the owner's message. The store's in-use error is tested first and
// wins; otherwise the chain of causes is walked until one shows a taken address, by code or by
// text.
StartError classify(const Error& err) {
  StartError e{StartKind::kOther, err};
  if (Is(err, store::kErrInUse)) {
    e.Kind = StartKind::kInUse;
    return e;
  }
  // The listeners report a taken address as the system's text (no code).
  for (const Error* c = &err; c != nullptr; c = c->Cause()) {
    if (base::PathErrorCode(*c) == EADDRINUSE ||
        base::ToLowerASCII(c->What()).find("address already in use") != std::string::npos) {
      e.Kind = StartKind::kAddressInUse;
      break;
    }
  }
  return e;
}

// Formats the stamp in the computer's local time, with day and month but no year or seconds, for
// example "5 Mar 09:07".
std::string CrashTime(base::Stamp t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt = static_cast<std::time_t>(t.secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{} {} {:02}:{:02}", tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_hour, tm.tm_min);
}

App::App(Options opts, Shell& shell, Log& log) : opts_(std::move(opts)), shell_(shell), log_(log) {
  auto t = RandomToken(24);
  auto w = RandomToken(32);
  // Without both tokens the page checks would have nothing to compare with, so the process ends at
  // once, without running destructors.
  if (!t || !w) {
    log_.Print("desktop: no randomness: " + (!t ? t.error() : w.error()).What());
    ::_exit(1);
  }
  token_ = *t;
  win_token_ = *w;
  smoke_ = opts_.Smoke;
  if (opts_.Version.empty()) opts_.Version = std::string(buildinfo::Version());
  life_.Clocks = opts_.Clocks;
  life_.HardExit = [](int code) { ::_exit(code); };
  life_.After = [this](std::chrono::nanoseconds d) { return after(d); };
  life_.Finish = [this] { shell_.Quit(); };
  // The stopping window is shown from a task of its own, so the hook returns without waiting for
  // the shell to create it.
  life_.OnStopping = [this] {
    setReady(false);
    tasks_.Go("stopping window", [this](const base::Context&) { showStopping(); });
  };
}

// The tasks capture this, so the agent's context is cancelled and the tasks are stopped before the
// members are destroyed.
App::~App() {
  cancel_.Cancel();
  tasks_.Stop();
}

// Gives a signal that fires after d. When the task's context ends during the sleep the signal does
// not fire, so what hangs on it is not run. The After hook, when set, replaces the timer.
std::shared_ptr<base::Signal> App::after(std::chrono::nanoseconds d) {
  if (After) return After(d);
  auto s = std::make_shared<base::Signal>();
  tasks_.Go("timer", [s, d](const base::Context& ctx) {
    if (base::Sleep(ctx, d)) s->Fire();
  });
  return s;
}

void App::Launch() {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel_ = cancel;
  done_ = std::make_shared<base::Signal>();
  // Attached before the start task exists, so a stop asked for early already has something to
  // cancel and a signal to wait on.
  life_.Attach([cancel] { cancel.Cancel(); }, done_);
  if (smoke_) {
    // Limits the whole self-check to 60 seconds. Whether the main page has loaded by then tells
    // which of the two waits is named in the failure line.
    after(std::chrono::seconds(60))->OnFire([this] {
      std::string what = main_loaded_.Fired() ? "the sign-in window to report" : "the main window's page to load";
      std::string line = "smoke: fail: waited 1m0s for " + what + "\n";
      if (SmokeEnd) {
        SmokeEnd(1, line);
      } else {
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        ::_exit(1);
      }
    });
  }
  auto done = done_;
  tasks_.Go(ctx, "start", [this, done](const base::Context& c) {
    start(c);
    // Fires on every return of start, also the early ones for a missing or failed configuration,
    // so that a stop does not wait for an agent that never ran.
    done->Fire();
  });
}

void App::start(const base::Context& ctx) {
  if (!opts_.LoadConfig) return;
  auto cfg = opts_.LoadConfig();
  if (!cfg) {
    ShowError("Orim AI couldn't start", "The configuration could not be loaded:\n\n" + cfg.error().What());
    return;
  }
  log_.Open(cfg->LogDir, cfg->DataDir);
  life_.SetMarker(Join(cfg->DataDir, "desktop-crash.json"));
  state_.setPath(Join(cfg->DataDir, "desktop-state.json"));
  if (Started) Started(ctx);
  // Reads the marker a former run left at the same path that SetMarker was given above.
  CrashMarker m = TakeCrashMarker(Join(cfg->DataDir, "desktop-crash.json"));
  if (m.Found) {
    ShowInfo("Orim AI stopped unexpectedly", fmt::format("Last time, Orim AI did not stop cleanly ({}, {}). "
                                                         "Interrupted runs resume automatically.",
                                                         m.Reason, CrashTime(m.Time)));
  }
  auto [code, ran] = runAgent(ctx, *cfg);
  // A stop that was asked for has already moved the state away from kRunning. Only an agent that
  // ran and ended while the state is still kRunning is reported as an unexpected death.
  if (!ran || life_.state() != State::kRunning) return;
  logf(fmt::format("desktop: the agent stopped (exit {})", code));
  ShowError("Orim AI stopped", "The agent stopped unexpectedly. Open Orim AI again to restart it.");
  life_.Died(fmt::format("the agent stopped with exit code {}", code));
}

void App::onReady(std::shared_ptr<PageServer> srv) {
  // The path is read before srv is moved into the slot. Without a page server the window opens at
  // the fixed handoff path.
  const std::string start = srv ? srv->StartPath() : std::string("/api/desktop/handoff");
  // The slot and the origin are filled before createWindow, since the new window's first request
  // and messages depend on both.
  slot_.Set(std::move(srv));
  {
    std::lock_guard lock(mu_);
    origin_ = std::string(kPageOrigin);
    ready_ = true;
  }
  createWindow(start);
  setReady(true);
  syncAutostart();
  if (!smoke_) tasks_.Go("first run", [this](const base::Context& c) { firstRun(c); });
  if (smoke_) tasks_.Go("self-check", [this](const base::Context& c) { smokeRun(c); });
}

void App::stopped() {
  // Empties the slot, so page requests no longer reach a server that is about to close.
  slot_.Set(nullptr);
  std::lock_guard lock(mu_);
  ready_ = false;
}

// Checks the page path end to end: it waits for the main page, opens the callback address in a
// sign-in window and waits until that window reports "done" through onMessage.
void App::smokeRun(const base::Context& ctx) {
  if (!main_loaded_.Wait(ctx)) return;
  openChild(origin() + std::string(kCallbackPath), ChildKind::kSignin);
  if (!signin_reported_.Wait(ctx)) return;
  auto [ok, why] = UsernsProbe ? UsernsProbe() : Unshare(ctx);
  // The probe's result is printed but does not decide the outcome: a denied one still ends in
  // "smoke: ok" and exit code 0.
  std::string lines = "smoke: userns-child=" + (ok ? std::string("ok") : "denied: " + why) + "\nsmoke: ok\n";
  if (SmokeEnd) {
    SmokeEnd(0, lines);
    return;
  }
  std::fputs(lines.c_str(), stdout);
  std::fflush(stdout);
  ::_exit(0);
}

std::string App::origin() const {
  std::lock_guard lock(mu_);
  return origin_;
}

size_t App::children() const {
  std::lock_guard lock(mu_);
  return children_.size();
}

void App::ShowWindow() {
  uint64_t w;
  {
    std::lock_guard lock(mu_);
    w = win_;
    // Cleared even when no window exists yet, so that the show loop of createWindow may bring it
    // up later.
    hidden_ = false;
  }
  if (w == 0 || life_.state() != State::kRunning) return;
  shell_.Show(w);
}

void App::OpenInBrowser() {
  std::string url = RemoteURL ? RemoteURL() : "";
  if (!url.empty()) {
    openSystem(url);
    return;
  }
  ShowInfo("Remote access is off",
           "Orim AI runs inside this app and opens no port, so there is nothing for a browser to open.\n\nTo use "
           "Orim AI from a browser or your phone, turn on Remote access in Settings, Security.");
}

void App::ShowError(const std::string& title, const std::string& message) {
  // No callback is passed, so the caller does not learn when the owner dismisses the message.
  shell_.Dialog(DialogKind::kError, title, message, {"OK"}, 0, 0, nullptr);
}

void App::ShowInfo(const std::string& title, const std::string& message) {
  shell_.Dialog(DialogKind::kInfo, title, message, {"OK"}, 0, 0, nullptr);
}

// Shows a question and blocks the calling thread until a button, the limit or the end of ctx.
// Gives the index of the pressed button, or -1 for no answer.
int App::ask(const base::Context& ctx, const std::string& title, const std::string& message, int cancel,
             const std::vector<std::string>& buttons, std::chrono::nanoseconds limit) {
  struct Answer {
    std::mutex mu;
    std::condition_variable_any cv;
    int pressed = -2;  // -2: waiting
  };
  // Shared, because the dialog's or the timer's callback may still come after ask has returned.
  auto ans = std::make_shared<Answer>();
  auto set = [ans](int i) {
    {
      std::lock_guard lock(ans->mu);
      // The first answer stands: a button pressed after the limit has passed, or the limit after a
      // button, changes nothing.
      if (ans->pressed != -2) return;
      ans->pressed = i;
    }
    ans->cv.notify_all();
  };
  uint64_t parent;
  {
    std::lock_guard lock(mu_);
    parent = win_;
  }
  // A hidden main window is not used as the parent; the dialog then stands alone.
  if (parent != 0 && !shell_.Visible(parent)) parent = 0;
  if (limit.count() > 0) after(limit)->OnFire([set] { set(-1); });
  shell_.Dialog(DialogKind::kQuestion, title, message, buttons, cancel, parent, set);
  std::unique_lock lock(ans->mu);
  ans->cv.wait(lock, ctx.StopToken(), [&] { return ans->pressed != -2; });
  // When ctx ends the wait, pressed is still -2, which becomes -1 here like the time limit.
  return ans->pressed < 0 ? -1 : ans->pressed;
}

// Only button 0, "Turn On", counts as consent. Cancel, five minutes without an answer and an app
// that is no longer running all give false.
bool App::confirmRemote(const std::string& addr) {
  if (life_.state() != State::kRunning) return false;
  return ask(base::Context::Background(), "Turn on remote access?",
             "Orim AI will listen at " + addr +
                 " so a browser or your phone can reach it.\n\nAnyone who can reach that address and knows your "
                 "password can control this computer through Orim AI. Each browser signs in with your password; "
                 "turning this off signs them all out.",
             1, {"Turn On", "Cancel"}, std::chrono::minutes(5)) == 0;
}

// Works as confirmRemote does: "Allow" is button 0, and anything else, silence included, is a
// refusal.
bool App::confirmOwnChrome() {
  if (life_.state() != State::kRunning) return false;
  return ask(base::Context::Background(), "Let the agent use your Chrome?",
             "Orim AI will use your own Chrome, signed in to your accounts, through Chrome's remote debugging.\n\nIt "
             "opens its own tabs and leaves yours alone, asks you before payments, sending messages, security "
             "changes or deleting data, and never reads your saved passwords or cookies. Chrome asks you to Allow "
             "each new connection. You can disconnect it in Settings with one click.",
             1, {"Allow", "Cancel"}, std::chrono::minutes(5)) == 0;
}

void App::WindowCreated(const std::string& name, uint64_t id) {
  if (name == "main") {
    uint64_t zero = 0;
    // The first window named "main" keeps the role; the exchange fails for a later one, whose id
    // is ignored.
    if (main_id_.compare_exchange_strong(zero, id)) {
      std::lock_guard lock(mu_);
      win_ = id;
    }
    return;
  }
  std::lock_guard lock(mu_);
  auto it = pending_.find(name);
  // Names that openChild did not register, or has already taken off the list, are skipped; in the
  // second case openChild makes the record itself.
  if (it == pending_.end()) return;
  auto c = std::make_shared<Child>();
  c->id = id;
  c->kind = it->second;
  pending_.erase(it);
  children_[id] = c;
}

// Tells the shell whether the window may really close. The main window is hidden instead, so the
// agent goes on running, until the state is kExit.
bool App::Closing(uint64_t id) {
  {
    // The stopping window stands until the process may end: closing it
    // would hide a stop that goes on.
    std::lock_guard lock(mu_);
    if (id != 0 && id == stopping_ && life_.state() != State::kExit) return false;
  }
  if (id == 0 || id != main_id_.load()) return true;
  if (life_.state() == State::kExit) return true;
  {
    // Hidden under the lock the start's show takes (below), so that a show
    // decided before the close cannot reach the shell after its hide.
    std::lock_guard lock(mu_);
    hidden_ = true;
    shell_.Hide(id);
  }
  tasks_.Go("closed notice", [this](const base::Context&) { closedNotice(); });
  return false;
}

void App::Closed(uint64_t id) {
  ChildPtr c;
  {
    std::lock_guard lock(mu_);
    auto it = children_.find(id);
    if (it == children_.end()) return;
    c = it->second;
  }
  // forget takes mu_ itself, so the lock above must be released first.
  forget(c);
}

// Accepts a positive decimal id without a plus sign: "12" is looked up, while "+12", "0" and "-3"
// give kNone. Sign-in windows also give kNone, and so does a viewer already marked gone.
WindowKind App::windowKindOf(const std::string& id) const {
  auto n = base::ParseInt(id, 10);
  if (!n || *n <= 0 || id.empty() || id[0] == '+') return WindowKind::kNone;
  const uint64_t v = static_cast<uint64_t>(*n);
  if (v == main_id_.load()) return WindowKind::kMain;
  std::lock_guard lock(mu_);
  auto it = children_.find(v);
  if (it != children_.end() && it->second->kind == ChildKind::kViewer && !it->second->gone.load())
    return WindowKind::kViewer;
  return WindowKind::kNone;
}

std::string App::WindowToken(const std::string& id) const {
  // Viewer windows may load pages, but they get an empty token here.
  return windowKindOf(id) == WindowKind::kMain ? win_token_ : "";
}

PageResponse App::HandlePage(const PageRequest& req) {
  const WindowKind kind = windowKindOf(req.Window);
  std::string_view path = req.Target;
  // Drops the query: "/a?b=1" becomes "/a". Without a "?" find gives npos, and substr keeps the
  // whole target.
  path = path.substr(0, path.find('?'));
  // The runtime path serves only the main window's streams (HandleStream).
  if (RuntimePath(path)) return NotFound();
  if (kind == WindowKind::kMain || kind == WindowKind::kViewer) return slot_.Serve(req);
  return NotFound();
}

bool App::HandleStream(const base::Context& ctx, std::string_view kind, uint64_t window, StreamConn& conn) {
  // main_id_ is 0 until the main window exists, so the test for 0 keeps an unset window from
  // matching it.
  if (window == 0 || window != main_id_.load()) return false;
  slot_.Stream(ctx, kind, std::to_string(window), conn);
  return true;
}

// The policy is built on first use and again when the origin changes. Callers get a copy, which
// they can use without the lock.
Policy App::policy() {
  std::lock_guard lock(mu_);
  if (!pol_built_ || pol_.Origin != origin_) {
    pol_ = PolicyFor(origin_);
    pol_built_ = true;
  }
  return pol_;
}

void App::openSystem(const std::string& addr) {
  auto r = browse ? browse(addr) : shell_.Browse(addr);
  if (!r) logf("desktop: open in the system browser: " + r.error().What());
}

// Sends an address where the policy puts it: the main window, a child window or the system
// browser. For a blocked one the log gets only what LoggedScheme makes of it.
void App::route(const std::string& addr) {
  switch (policy().Open(addr)) {
    case Action::kInApp: {
      uint64_t w;
      {
        std::lock_guard lock(mu_);
        w = win_;
      }
      if (w != 0) shell_.Navigate(w, addr);
      break;
    }
    case Action::kViewer: openChild(addr, ChildKind::kViewer); break;
    case Action::kChild: openChild(addr, ChildKind::kSignin); break;
    case Action::kSystemBrowser: openSystem(addr); break;
    default: logf("desktop: blocked a " + LoggedScheme(addr) + " URL"); break;
  }
}

uint64_t App::openChild(const std::string& addr, ChildKind kind) {
  std::string name;
  {
    std::lock_guard lock(mu_);
    name = fmt::format("child-{}", ++child_seq_);
    // Registered before Create, because the shell may report the window through WindowCreated
    // before Create returns, and that callback needs the kind.
    pending_[name] = kind;
  }
  WindowSpec desc;
  desc.Name = name;
  if (kind == ChildKind::kViewer) {
    desc.Title = "Orim AI";
    desc.Width = 900;
    desc.Height = 700;
  } else {
    desc.Title = "Orim AI \xE2\x80\x94 Sign in";
    desc.Width = 520;
    desc.Height = 720;
  }
  desc.URL = addr;
  desc.StartScript = ChildScript();
  const uint64_t id = shell_.Create(desc);
  {
    std::lock_guard lock(mu_);
    pending_.erase(name);
    // WindowCreated may have made the record already; otherwise the lookup inserts an empty entry,
    // which is filled here. Either way there is one record for each id.
    auto& c = children_[id];
    if (!c) {
      c = std::make_shared<Child>();
      c->id = id;
      c->kind = kind;
    }
    // Kept so that leaveChild can start the sign-in over in the system browser.
    c->start = addr;
  }
  shell_.Show(id);
  return id;
}

void App::forget(const ChildPtr& c) {
  c->gone.store(true);
  std::lock_guard lock(mu_);
  auto it = children_.find(c->id);
  // The record is compared as well as the id, so a newer window under the same id is not removed.
  if (it != children_.end() && it->second == c) children_.erase(it);
}

void App::closeChild(const ChildPtr& c) {
  // The exchange lets one caller through, so a window that is already closing is not closed twice.
  if (c->gone.exchange(true)) return;
  forget(c);
  shell_.Close(c->id);
}

void App::leaveChild(const ChildPtr& c, const std::string& page) {
  // Marked gone here, before the close on its own thread, so that a second
  // page load meanwhile opens nothing twice.
  if (c->gone.exchange(true)) return;
  logf(fmt::format("desktop: a {} window left its allowed hosts; closing it", ChildKindName(c->kind)));
  tasks_.Go("close child", [this, c](const base::Context&) {
    forget(c);
    shell_.Close(c->id);
  });
  // A viewer's new page goes out only if the policy would send it to the system browser. A sign-in
  // window hands over its start address, not the page it had reached.
  if (c->kind == ChildKind::kViewer) {
    if (policy().Open(page) == Action::kSystemBrowser) openSystem(page);
  } else {
    openSystem(c->start);
  }
}

// Handles one message from a window's page. Child windows can report only "loaded" and "done"; the
// verbs that act for the owner are left to the main window.
void App::onMessage(uint64_t window, const std::string& text, const std::string& page, bool top) {
  Message m = ParseMessage(text);
  if (!m.ok || window == 0) return;
  uint64_t main_win;
  std::string origin;
  ChildPtr child;
  {
    std::lock_guard lock(mu_);
    main_win = win_;
    origin = origin_;
    auto it = children_.find(window);
    if (it != children_.end()) child = it->second;
  }
  // win_ can still be 0 for a moment after main_id_ is set, so an early message is matched against
  // that.
  if (main_win == 0) main_win = main_id_.load();
  Policy pol = policy();
  // A frame inside the page must not pass for the page itself when its address decides about the
  // window.
  if ((m.verb == "loaded" || m.verb == "done") && !top) return;
  if (child) {
    if (m.verb == "done") {
      if (child->kind == ChildKind::kSignin && pol.IsCallback(page)) {
        logf("desktop: sign-in window reached the callback; closing it");
        signin_reported_.Fire();
        // The window stays for another 1.5 seconds. If the owner closes it meanwhile, closeChild
        // finds it gone and does nothing.
        after(std::chrono::milliseconds(1500))->OnFire([this, child] { closeChild(child); });
      }
      return;
    }
    if (m.verb == "loaded") {
      bool stay = child->kind == ChildKind::kSignin ? pol.ChildNavigation(page) : pol.ViewerNavigation(page);
      if (!stay) leaveChild(child, page);
    }
    return;
  }
  if (window != main_win) return;
  const bool same = pol.SameOrigin(page);
  if (m.verb == "loaded") {
    // Needs no token, since a foreign page could not show one. Blank pages are let through, and
    // without a known origin there is nothing to go back to.
    if (!page.empty() && !origin.empty() && !same && !BlankPage(page)) {
      logf("desktop: the main window left the daemon origin; going back");
      shell_.Navigate(window, origin + "/");
      // The page the window tried to reach is not lost: it goes through the policy like a link.
      route(page);
    } else if (m.token == token_ && same) {
      main_loaded_.Fire();
    }
    return;
  }
  // From here on the verbs act for the owner, so they need the main window's token, its top frame
  // and a page of the daemon's origin.
  if (m.token != token_ || !top || !same) return;
  if (m.verb == "lang") {
    // The page's language, the owner's: the texts the shell shows itself
    // (the stopping window) follow it.
    if (m.lang == "fa" || m.lang == "en") {
      std::lock_guard lock(mu_);
      lang_ = m.lang;
    }
  } else if (m.verb == "link") {
    if (SigninURL(m.url, Issuer)) {
      openSystem(m.url);
    } else {
      logf("desktop: refused a sign-in URL off the pinned Orim issuer");
    }
  } else if (m.verb == "open") {
    route(m.url);
  } else if (m.verb == "browser") {
    OpenInBrowser();
  } else if (m.verb == "external") {
    // Whatever the policy does not block goes to the system browser, even an address that "open"
    // would show inside the app.
    if (pol.Open(m.url) != Action::kBlock) openSystem(m.url);
  }
}

uint64_t App::createWindow(const std::string& path) {
  WindowSpec desc;
  desc.Name = "main";
  desc.Title = "Orim AI";
  desc.Width = 1200;
  desc.Height = 820;
  desc.MinWidth = 380;
  desc.MinHeight = 480;
  desc.Black = true;
  desc.URL = std::string(kPageOrigin) + path;
  desc.StartScript = MainScript();
  const uint64_t id = shell_.Create(desc);
  {
    std::lock_guard lock(mu_);
    // WindowCreated may have stored the id already during Create; the first value stands.
    if (win_ == 0) win_ = id;
  }
  tasks_.Go("show main window", [this, id](const base::Context& ctx) {
    // Asks again up to 20 times, 250 ms apart, so for about 5 seconds, until the shell reports the
    // window visible, the app is stopping or the owner has hidden it.
    for (int i = 0; i < 20; ++i) {
      if (shell_.Visible(id) || life_.state() != State::kRunning) return;
      {
        // The check and the show under one lock: a close between them would
        // otherwise be undone (the shell runs both in the order given).
        std::lock_guard lock(mu_);
        if (hidden_) return;
        shell_.Show(id);
      }
      if (!base::Sleep(ctx, std::chrono::milliseconds(250))) return;
    }
  });
  return id;
}

void App::showStopping() {
  uint64_t w;
  {
    std::lock_guard lock(mu_);
    w = win_;
    // Also ends the show loop of createWindow, which would otherwise bring the main window back
    // during the stop.
    hidden_ = true;
    if (w != 0) shell_.Hide(w);
  }
  if (hasTray()) shell_.SetTooltip("Orim AI: stopping\xE2\x80\xA6");
  WindowSpec desc;
  desc.Name = "stopping";
  desc.Title = "Orim AI";
  desc.Width = 340;
  desc.Height = 120;
  desc.Resizable = false;
  desc.HideButtons = true;
  // The page is given as text, not as an address, so it does not depend on the server that is
  // shutting down.
  desc.HTML = StoppingHTML(lang());
  const uint64_t id = shell_.Create(desc);
  {
    std::lock_guard lock(mu_);
    // Stored before the window is shown, so that Closing can already refuse to close it.
    stopping_ = id;
  }
  shell_.Show(id);
}

std::string App::lang() const {
  std::lock_guard lock(mu_);
  return lang_;
}

}  // namespace orim::desktop
