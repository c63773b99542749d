// The window application: the server inside the process, shown in web-view
// windows of a desktop shell. App holds the logic; Shell is what it needs of
// the platform's window shell (the GTK binding in desktop/, a scripted
// shell in the tests).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "config/config.h"
#include "desktop/channel.h"
#include "desktop/files.h"
#include "desktop/lifecycle.h"
#include "desktop/policy.h"

namespace orim::daemon {
class Daemon;
}

namespace orim::desktop {

struct Detection;
struct Target;

enum class DialogKind { kInfo, kQuestion, kError };

struct WindowSpec {
  std::string Name;
  std::string Title;
  int Width = 0, Height = 0;
  int MinWidth = 0, MinHeight = 0;
  bool Resizable = true;
  bool HideButtons = false;  // minimise, maximise and close
  bool Black = false;        // an opaque black background
  std::string URL;           // the page to open, or
  std::string HTML;          // static content
  std::string StartScript;   // run in every document at its start and after each load
};

// A menu entry: an item, a check box or a separator. `shortcut` uses the
// cross-platform form "CmdOrCtrl+q".
enum class EntryKind { kItem, kCheck, kSeparator };
struct EntrySpec {
  EntryKind Kind = EntryKind::kItem;
  std::string Label;
  bool Enabled = true;
  bool Checked = false;
  std::string Shortcut;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Creates a window; the shell calls App::WindowCreated before returning
  // its id (never 0).
  virtual uint64_t Create(const WindowSpec& desc) = 0;
  virtual void Navigate(uint64_t id, const std::string& url) = 0;
  // Show, restore when minimised, focus. Show and Hide take effect in the
  // order they are called, and are called under the app's lock: they must
  // not call back into the app.
  virtual void Show(uint64_t id) = 0;
  virtual void Hide(uint64_t id) = 0;
  virtual void Close(uint64_t id) = 0;
  virtual bool Visible(uint64_t id) = 0;
  // A message dialog: the first button is the default one, `cancel` the
  // cancel one; `pressed` gets the index of the pressed button (or is never
  // called). Returns at once.
  virtual void Dialog(DialogKind kind, const std::string& title, const std::string& message,
                      const std::vector<std::string>& buttons, int cancel, uint64_t parent,
                      std::function<void(int)> pressed) = 0;
  // Opens an address in the system browser.
  virtual Result<void> Browse(const std::string& url) = 0;
  // Asks the shell to quit; it consults App::RequestQuit first.
  virtual void Quit() = 0;

  // Menus. A menu and its entries are ids (never 0); `chosen` runs on the
  // shell's thread with a check box's new checked state (false for items).
  // Changing an entry from the app does not call `chosen`.
  virtual uint64_t NewMenu() = 0;
  virtual uint64_t AddEntry(uint64_t menu, const EntrySpec& desc, std::function<void(bool)> chosen) = 0;
  virtual void SetEnabled(uint64_t entry, bool on) = 0;
  virtual void SetChecked(uint64_t entry, bool on) = 0;
  virtual void SetLabel(uint64_t entry, const std::string& label) = 0;
  // The application menu: one submenu with this title, shown by the main window.
  virtual void SetAppMenu(const std::string& title, uint64_t menu) = 0;
  // Whether the session shows tray icons; a tray icon with the program
  // icon, a tooltip and a menu, and its tooltip later.
  virtual bool HasTray() = 0;
  virtual void SetTray(const std::string& tooltip, uint64_t menu) = 0;
  virtual void SetTooltip(const std::string& tooltip) = 0;

  // Start at login under an identifier, with no extra arguments.
  virtual Result<void> RegisterAutostart(const std::string& id) = 0;
  virtual Result<void> RemoveAutostart(const std::string& id) = 0;
  virtual Result<bool> AutostartOn(const std::string& id) = 0;
};

// The identifier start at login is registered under (the single-instance one).
inline constexpr const char* kAutostartID = "ai.orim.agent.desktop";

enum class StartKind { kOther = 0, kInUse = 1, kAddressInUse = 2 };
struct StartError {
  StartKind Kind = StartKind::kOther;
  Error Err;
  std::string What() const { return Err.What(); }
  // The text shown when the start fails.
  std::string Message() const;
};
StartError classify(const Error& err);

// What the server run reports back to the window application.
struct AgentHooks {
  std::function<void(std::shared_ptr<PageServer>)> Ready;  // bound, before serving
  std::function<void()> Serving;
  std::function<void()> Stopped;
  // Other agents' base URLs the server's bridges leave their bots to.
  std::vector<std::string> BridgePeers;
};
// Runs the in-process server over the loaded configuration until ctx ends;
// the exit code and the start error when it did not start.
using RunServer = std::function<std::pair<int, std::optional<StartError>>(const base::Context&,
                                                                          const config::Config&, AgentHooks&)>;

struct Options {
  std::function<Result<config::Config>()> LoadConfig;
  std::string Version;  // empty: the build's (buildinfo), the one both programs and their updaters use
  std::string HelperPath;
  bool Smoke = false;  // ORIM_AGENT_DESKTOP_SMOKE is exactly "1"
  // The program's one clocks object: the log, the crash marker, the
  // update flow and the in-process server read it.
  base::Clocks* Clocks = &base::RealClocks();
};

// Whether the agent is serving; on macOS the system's App Nap would be
// held off meanwhile, elsewhere it is only the flag.
class AppNap {
 public:
  void Begin() { on_.store(true); }
  void End() { on_.store(false); }
  bool Active() const { return on_.load(); }

 private:
  std::atomic<bool> on_{false};
};

// The stopping window's page in a language ("fa", "en"; any other: Persian,
// the app's first language): the stop and what it waits for.
std::string StoppingHTML(std::string_view lang);

// The crash notice's time: "7 Mar 09:05" in local time.
std::string CrashTime(base::Stamp t);

class App {
 public:
  App(Options opts, Shell& shell, Log& log);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Seams, set before use: the server run, the timer (default the system
  // one), the system browser (default the shell's), the sign-in issuer,
  // and the self-check's end.
  RunServer Server;
  Lifecycle::AfterFunc After;
  std::function<Result<void>(const std::string&)> browse;
  std::string Issuer;
  std::function<void(int code, const std::string& lines)> SmokeEnd;
  // The server's remote-access address, empty while remote access is off.
  std::function<std::string()> RemoteURL;
  // The running server, once it serves the windows, and nullptr once it
  // has stopped (the update flow watches its settings meanwhile).
  std::function<void(orim::daemon::Daemon*)> ServerChanged;
  // The user-namespace probe of the self-check (default: unshare -Ur true).
  std::function<std::pair<bool, std::string>()> UsernsProbe;
  // Looks for a service of the console program (default: this computer's).
  std::function<Detection(const base::Context&)> DetectService;

  Lifecycle& life() { return life_; }
  StateStore& state() { return state_; }
  const std::string& token() const { return token_; }
  const std::string& winToken() const { return win_token_; }
  uint64_t mainID() const { return main_id_.load(); }
  ServerSlot& slot() { return slot_; }
  Log& log() { return log_; }
  const AppNap& nap() const { return nap_; }
  const Options& options() const { return opts_; }

  // The start thread's body (the shell started): load the configuration,
  // open the log, take the crash marker, run the server.
  void start(const base::Context& ctx);
  // Attaches a server context and its done signal to the lifecycle and
  // runs start on a thread of the app's own.
  void Launch();

  void ShowWindow();
  void Quit() { shell_.Quit(); }

  // The tray and application menus (menus.cc).
  void buildMenus();
  void addActions(uint64_t menu, bool quit);
  void setReady(bool on);
  void setAutostart(bool on);
  void syncAutostart();
  void firstRun(const base::Context& ctx);
  void closedNotice();
  bool hasTray() const { return tray_.load(); }
  // The update entries' actions (called on the GTK thread; they must not
  // block) and, per menu, its update entry and automatic-install box (the
  // update flow sets them, and clears them when it goes).
  std::function<void()> CheckUpdates;
  std::function<void(bool)> SetAutoUpdate;
  std::function<void(uint64_t entry, uint64_t box)> UpdateEntries;
  // Called on the start thread once the state file's path is known, before
  // the server starts (the update checks begin there).
  std::function<void(const base::Context&)> Started;
  // Polling seam of firstRun (default 200 ms sleeps).
  std::function<bool(const base::Context&, std::chrono::nanoseconds)> Pause;
  void OpenInBrowser();
  void ShowError(const std::string& title, const std::string& message);
  void ShowInfo(const std::string& title, const std::string& message);
  // A question: the pressed button's index, or -1 when ctx ends or the
  // time limit (when above 0) passes first.
  int ask(const base::Context& ctx, const std::string& title, const std::string& message, int cancel,
          const std::vector<std::string>& buttons, std::chrono::nanoseconds limit = {});
  bool confirmRemote(const std::string& addr);
  bool confirmOwnChrome();
  // The system service's notice, once (startflow.cc).
  void serviceNotice(const Target& t);

  // The shell's callbacks.
  void WindowCreated(const std::string& name, uint64_t id);
  // The closing hook: false cancels the close.
  bool Closing(uint64_t id);
  void Closed(uint64_t id);
  bool RequestQuit() { return life_.RequestQuit(); }
  // The hook after shutdown: the exit code to end with when not 0.
  int AfterShutdown() const { return life_.Code(); }
  // The window filter around the page handler.
  PageResponse HandlePage(const PageRequest& req);
  // A stream of the reserved runtime path; refused (false) to any window
  // but the main one.
  bool HandleStream(const base::Context& ctx, std::string_view kind, uint64_t window, StreamConn& conn);
  // The raw message handler. `page` is the sender's page address as the
  // shell reports it (empty: none), `top` whether it is the top-level
  // document.
  void onMessage(uint64_t window, const std::string& text, const std::string& page, bool top);

  WindowKind windowKindOf(const std::string& id) const;
  bool IsMainWindow(const std::string& id) const { return windowKindOf(id) == WindowKind::kMain; }
  std::string WindowToken(const std::string& id) const;

  Policy policy();
  void route(const std::string& addr);
  void openSystem(const std::string& addr);
  uint64_t openChild(const std::string& addr, ChildKind kind);
  uint64_t createWindow(const std::string& path);
  void showStopping();
  // The owner's language as the main window's page last reported it
  // ("fa" until it does).
  std::string lang() const;
  // The origin once the server is ready (empty before).
  std::string origin() const;
  size_t children() const;

  // The main window's and a child's start scripts.
  std::string MainScript() const;
  static std::string ChildScript();

 private:
  struct Child {
    uint64_t id = 0;
    ChildKind kind = ChildKind::kSignin;
    std::string start;
    std::atomic<bool> gone{false};
  };
  using ChildPtr = std::shared_ptr<Child>;

  void logf(std::string line) { log_.Print(line); }
  void onReady(std::shared_ptr<PageServer> srv);
  void stopped();
  std::pair<int, bool> runAgent(const base::Context& ctx, const config::Config& cfg);
  void forget(const ChildPtr& c);
  void closeChild(const ChildPtr& c);
  void leaveChild(const ChildPtr& c, const std::string& page);
  std::shared_ptr<base::Signal> after(std::chrono::nanoseconds d);
  void smokeRun(const base::Context& ctx);

  Options opts_;
  Shell& shell_;
  Log& log_;
  Lifecycle life_;
  AppNap nap_;
  StateStore state_;
  ServerSlot slot_;
  std::atomic<uint64_t> main_id_{0};
  std::string token_, win_token_;

  mutable std::mutex mu_;
  uint64_t win_ = 0;
  std::string origin_;
  bool ready_ = false;
  std::map<std::string, ChildKind> pending_;
  std::map<uint64_t, ChildPtr> children_;
  int child_seq_ = 0;
  Policy pol_;
  bool pol_built_ = false;
  bool hidden_ = false;
  uint64_t stopping_ = 0;  // the stopping window, once shown
  std::string lang_ = "fa";
  std::vector<uint64_t> ready_items_, autostart_items_;
  std::atomic<bool> tray_{false};

  // The self-check (ORIM_AGENT_DESKTOP_SMOKE=1).
  bool smoke_ = false;
  base::Signal main_loaded_, signin_reported_;

  base::Canceller cancel_;
  std::shared_ptr<base::Signal> done_;
  base::TaskGroup tasks_;
};

// The random tokens: n random bytes in URL-safe base64 without padding.
Result<std::string> RandomToken(size_t n);

}  // namespace orim::desktop
