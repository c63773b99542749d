#include "desktop/app.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/syserr.h"
#include "buildinfo/buildinfo.h"
#include "desktop/existing.h"
#include "desktop/fake_shell.h"
#include "desktop/manual_timer.h"
#include "fakes/waitfor.h"
#include "store/store.h"

namespace orim::desktop {
namespace {

namespace fs = std::filesystem;
using testing::FakeShell;
using testing::ManualTimer;

// The process id keeps parallel test processes apart. Within one process the same name gives the
// same path, and the old content is wiped first, so a name can be used again once its last user is
// done.
std::string TempDir(const char* name) {
  auto d = fs::temp_directory_path() / ("desktop-app-" + std::string(name) + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d.string();
}

// The in-process server's stand-in: answers every request with its target
// and window.
class EchoServer : public PageServer {
 public:
  // Window 7 asking for /files/1 gets "/files/1 for 7", so the body alone shows that both values
  // arrived unchanged.
  PageResponse Serve(const PageRequest& req) override { return {200, {}, req.Target + " for " + req.Window}; }
  void Stream(const base::Context&, std::string_view kind, const std::string& window, StreamConn& conn) override {
    conn.Send(std::string(kind) + " for " + window);
  }
};

// Needs no lock: EchoServer sends from within Stream, on the caller's thread, and returns at once.
class RecordingConn : public StreamConn {
 public:
  std::vector<std::string> sent;
  bool Send(std::string_view m) override {
    sent.emplace_back(m);
    return true;
  }
  std::optional<std::string> Receive(const base::Context&) override { return std::nullopt; }
};

// An app over the scripted shell, a manual timer and a log that keeps its
// lines; Serve runs a server that is ready at once and serves until its
// context ends.
struct Fixture {
  std::string dir;
  FakeShell shell;
  Log log;
  ManualTimer timer;
  std::unique_ptr<App> app;
  std::mutex mu;
  std::vector<std::string> lines;
  // -1 means that no hard exit was asked for.
  std::atomic<int> hard{-1};
  std::optional<StartError> start_error;
  Detection found;  // no service of the console program unless a test sets one
  std::vector<std::string> peers;  // the bridge peers the last run was given
  int exit_code = 0;
  // Set to false, the server stops right after it reports serving, as an agent that ends by itself
  // would.
  bool wait_for_end = true;
  std::atomic<bool> serving_seen{false};
  App* raw = nullptr;  // for the start thread: `app` is empty while the app goes

  // The state file to start with: by default the welcome question and the
  // trayless notice count as seen, so that they stay out of other tests'
  // dialogs (nullptr: no file).
  explicit Fixture(const char* name, bool smoke = false,
                   const char* state = R"({"first_run_done":true,"trayless_notice_shown":true})")
      : dir(TempDir(name)) {
    // Written before the App is made, so the state is in place whenever the App first reads it.
    // The temporary stream closes at the end of the statement, which leaves the file complete.
    if (state != nullptr) std::ofstream(dir + "/desktop-state.json") << state;
    // The App logs from several threads, so the lines share a mutex with Logged.
    log.Stderr = [this](std::string_view s) {
      std::lock_guard lock(mu);
      lines.emplace_back(s);
    };
    Options opts;
    // DataDir is the test's directory, so desktop.log, desktop-state.json, desktop-crash.json and
    // daemon.json are all found there.
    opts.LoadConfig = [this]() -> Result<config::Config> {
      config::Config c;
      c.DataDir = dir;
      return c;
    };
    opts.Smoke = smoke;
    app = std::make_unique<App>(opts, shell, log);
    raw = app.get();
    shell.app = app.get();
    // Delays pass only when a test fires them. Timers are counted from 1 in the order they were
    // asked for.
    app->After = timer.Func();
    app->Issuer = "https://auth.orim.invalid";
    // Reads found at call time, so a test may fill it in after the Fixture is made, as long as it
    // does so before the launch.
    app->DetectService = [this](const base::Context&) { return found; };
    // Stores the code instead of ending the process, which would take the whole test program with
    // it.
    app->life().HardExit = [this](int c) { hard = c; };
    app->Server = [this](const base::Context& ctx, const config::Config&, AgentHooks& hooks) -> std::pair<int, std::optional<StartError>> {
      // Copied before Ready is called, so a test that has waited for the main window can read it.
      peers = hooks.BridgePeers;
      // A start that fails returns before Ready, so no main window comes up and none of the hooks
      // run.
      if (start_error) return {1, start_error};
      hooks.Ready(std::make_shared<EchoServer>());
      hooks.Serving();
      // Goes through raw because unique_ptr::reset clears the pointer before it destroys the App,
      // and this thread may still be running then.
      serving_seen = raw->nap().Active();
      if (wait_for_end) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // Nobody notifies this local variable and the predicate is never true, so only the stop of
        // ctx ends the wait.
        cv.wait(lock, ctx.StopToken(), [] { return false; });
      }
      hooks.Stopped();
      return {exit_code, std::nullopt};
    };
  }
  // The App is destroyed here, while all fields still stand. Fields such as mu, lines and
  // serving_seen are declared after app, so without the reset they would be destroyed before it,
  // although its log and server callbacks use them.
  ~Fixture() {
    shell.app = nullptr;
    app.reset();
  }
  // Looks only at the lines logged so far and does not wait. A test should first wait for
  // something that comes after the line it expects.
  bool Logged(std::string_view what) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(what) != std::string::npos) return true;
    }
    return false;
  }
  // Launches and waits for the main window.
  uint64_t Ready() {
    app->Launch();
    shell.WaitWindow("main");
    return app->mainID();
  }
};

TEST(StartError, KindsAndMessages) {
  const std::string dir = TempDir("inuse");
  auto first = store::Store::Open(base::Context(), dir + "/orim-agent.db");
  ASSERT_TRUE(first) << first.error().What();
  // Opening the same database twice gives a genuine "in use" error, not one made up for the test.
  auto second = store::Store::Open(base::Context(), dir + "/orim-agent.db");
  ASSERT_FALSE(second);
  // The added context checks that classify finds the cause beneath a wrapper.
  Error in_use = Wrap(second.error(), "build");

  int a = ::socket(AF_INET, SOCK_STREAM, 0), b = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  // The port stays 0, so the kernel picks a free one. getsockname then writes it back into sa, and
  // the second bind collides with exactly that port.
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(a, reinterpret_cast<sockaddr*>(&sa), &len);
  ::listen(a, 1);
  ASSERT_NE(::bind(b, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // errno is read here, ahead of the two close calls, which could overwrite it.
  Error taken = Wrap(base::PathErrno("listen", "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), errno), "listen");
  ::close(a);
  ::close(b);

  struct Case {
    const char* name;
    Error err;
    StartKind kind;
    std::string prefix;
  } cases[] = {
      {"data in use", in_use, StartKind::kInUse,
       "Another Orim AI is already running with this data (for example the background service set up by "
       "`orim-agent install`, or a terminal `serve`). Quit it (on Windows: close the `orim-agent.exe serve` window, "
       "or end it in Task Manager), then open Orim AI again.\n\n"},
      {"address in use", taken, StartKind::kAddressInUse,
       "Another program is using Orim AI's port. Quit it or set a different api_port in the config, then open Orim "
       "AI again.\n\n"},
      {"address in use as the listener's text", Error("listen tcp 127.0.0.1:8790: Address already in use"),
       StartKind::kAddressInUse, "Another program is using Orim AI's port."},
      {"anything else", Error("no config"), StartKind::kOther, "Orim AI couldn't start:\n\n"},
  };
  // Message() is a fixed introduction followed by the original error text, so each case checks the
  // start and the end apart. The listener case gives only the first sentence of its introduction,
  // which is enough for a prefix.
  for (const auto& c : cases) {
    StartError e = classify(c.err);
    EXPECT_EQ(e.Kind, c.kind) << c.name;
    EXPECT_EQ(e.What(), c.err.What()) << c.name;
    EXPECT_EQ(e.Message().substr(0, c.prefix.size()), c.prefix) << c.name;
    EXPECT_EQ(e.Message().substr(e.Message().size() - c.err.What().size()), c.err.What()) << c.name;
  }
}

TEST(App, ConfirmationHooks) {
  const std::string remote_msg =
      "Orim AI will listen at https://192.168.1.5:8790/ so a browser or your phone can reach it.\n\nAnyone who can "
      "reach that address and knows your password can control this computer through Orim AI. Each browser signs "
      "in with your password; turning this off signs them all out.";
  const std::string chrome_msg =
      "Orim AI will use your own Chrome, signed in to your accounts, through Chrome's remote debugging.\n\nIt opens "
      "its own tabs and leaves yours alone, asks you before payments, sending messages, security changes or "
      "deleting data, and never reads your saved passwords or cookies. Chrome asks you to Allow each new "
      "connection. You can disconnect it in Settings with one click.";
  struct Case {
    const char* name;
    std::optional<int> press;  // none: the 5 minutes pass
    bool want;
  } cases[] = {{"first button", 0, true}, {"cancel", 1, false}, {"no press within 5 minutes", std::nullopt, false}};
  for (const auto& c : cases) {
    // Hook 0 is the remote access question and hook 1 the Chrome question; each runs through all
    // three cases with a fresh Fixture.
    for (int hook = 0; hook < 2; ++hook) {
      Fixture f("confirm");
      if (c.press) f.shell.answers.push_back(*c.press);
      // -1 means no answer yet; the hook's bool then turns it into 0 or 1.
      std::atomic<int> got{-1};
      // The hooks block until a button is pressed or the time runs out, so they run on a thread
      // while the test looks at the dialog.
      std::thread t([&] {
        got = hook == 0 ? f.app->confirmRemote("https://192.168.1.5:8790/") : f.app->confirmOwnChrome();
      });
      auto d = f.shell.WaitDialog(1);
      if (!c.press) {
        // The first timer asked for must be the 5 minute limit. Firing it stands for the time
        // passing, and the hook then answers false, just as for Cancel.
        EXPECT_EQ(f.timer.WaitFor(1), std::chrono::minutes(5));
        f.timer.Fire(1);
      }
      t.join();
      EXPECT_EQ(got == 1, c.want) << c.name;
      EXPECT_EQ(d.kind, DialogKind::kQuestion);
      EXPECT_EQ(d.cancel, 1);
      if (hook == 0) {
        EXPECT_EQ(d.title, "Turn on remote access?");
        EXPECT_EQ(d.message, remote_msg);
        EXPECT_EQ(d.buttons, (std::vector<std::string>{"Turn On", "Cancel"}));
      } else {
        EXPECT_EQ(d.title, "Let the agent use your Chrome?");
        EXPECT_EQ(d.message, chrome_msg);
        EXPECT_EQ(d.buttons, (std::vector<std::string>{"Allow", "Cancel"}));
      }
    }
  }
  // Not running: false at once, nothing asked.
  Fixture f("confirm-stopping");
  f.app->life().Attach(nullptr, std::make_shared<base::Signal>());
  EXPECT_FALSE(f.app->RequestQuit());
  // This answer would turn any dialog into a yes, so the two false results show that the hooks did
  // not use it.
  f.shell.answers.push_back(0);
  EXPECT_FALSE(f.app->confirmRemote("x"));
  EXPECT_FALSE(f.app->confirmOwnChrome());
  for (const auto& d : f.shell.Dialogs()) EXPECT_NE(d.kind, DialogKind::kQuestion);
}

// The window application's version (the one its update checks compare
// releases with) is the build's unless a test gives one.
TEST(App, TheVersionIsTheBuilds) {
  Fixture f("version");
  EXPECT_EQ(f.app->options().Version, buildinfo::Version());
  Options opts;
  opts.Version = "1.2.3";
  // Shares the Fixture's shell and log, but only its options are read; the shell still points to
  // the Fixture's own App.
  App given(opts, f.shell, f.log);
  EXPECT_EQ(given.options().Version, "1.2.3");
}

TEST(App, ConfigurationErrorShowsItsDialogAndNoLog) {
  Fixture f("config");
  Options opts;
  // A separate App is needed because the Fixture's LoadConfig does not fail. It has no data
  // directory to go by, so no log file can be opened; the checks at the end confirm that Path
  // stays empty and f.dir gets no desktop.log.
  opts.LoadConfig = []() -> Result<config::Config> { return Error("bad line 3"); };
  App app(opts, f.shell, f.log);
  app.After = f.timer.Func();
  app.start(base::Context());
  auto d = f.shell.WaitDialog(1);
  EXPECT_EQ(d.kind, DialogKind::kError);
  EXPECT_EQ(d.title, "Orim AI couldn't start");
  EXPECT_EQ(d.message, "The configuration could not be loaded:\n\nbad line 3");
  EXPECT_EQ(f.log.Path(), "");
  EXPECT_FALSE(fs::exists(f.dir + "/desktop.log"));
}

TEST(App, CrashNoticeOnceThenTheLogAndState) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 1772874300 is 2026-03-07 09:05:00 UTC. The time is shown in the local zone, so TZ is pinned to
  // UTC first; otherwise the expected text would depend on the machine.
  EXPECT_EQ(CrashTime(base::Stamp{1772874300, 0}), "7 Mar 09:05");
  Fixture f("crash");
  // Left behind as if by an earlier run. start reads the marker, shows it and removes it, which is
  // why the second start below has no notice.
  std::ofstream(f.dir + "/desktop-crash.json")
      << R"({"time":"2026-03-07T09:05:00.25Z","reason":"the agent did not stop within 50s after Quit"})";
  // Makes the start end in an error dialog, so that the order can be checked: first the crash
  // notice, then the error.
  f.start_error = classify(Error("boom"));
  f.app->start(base::Context());
  auto d = f.shell.WaitDialog(1);
  EXPECT_EQ(d.kind, DialogKind::kInfo);
  EXPECT_EQ(d.title, "Orim AI stopped unexpectedly");
  EXPECT_EQ(d.message,
            "Last time, Orim AI did not stop cleanly (the agent did not stop within 50s after Quit, 7 Mar 09:05). "
            "Interrupted runs resume automatically.");
  EXPECT_FALSE(fs::exists(f.dir + "/desktop-crash.json"));
  auto e = f.shell.WaitDialog(2);
  EXPECT_EQ(e.kind, DialogKind::kError);
  EXPECT_EQ(e.title, "Orim AI couldn't start");
  EXPECT_EQ(e.message, "Orim AI couldn't start:\n\nboom");
  EXPECT_TRUE(f.Logged("desktop: the agent did not start: boom"));
  EXPECT_TRUE(f.Logged("desktop: start: failed"));
  EXPECT_EQ(f.log.Path(), f.dir + "/desktop.log");
  // The next start shows no notice.
  f.app->start(base::Context());
  auto ds = f.shell.Dialogs();
  // Two dialogs from the first start and one from the second. Had the notice come back, there
  // would be four.
  ASSERT_EQ(ds.size(), 3u);
  EXPECT_EQ(ds[2].title, "Orim AI couldn't start");
}

TEST(App, AgentThatStopsByItselfDies) {
  Fixture f("died");
  f.wait_for_end = false;
  f.exit_code = 3;
  f.app->Launch();
  f.shell.WaitQuits(1);  // Finish asks the shell to quit, and the guard lets it
  auto ds = f.shell.Dialogs();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].title, "Orim AI stopped");
  EXPECT_EQ(ds[0].message, "The agent stopped unexpectedly. Open Orim AI again to restart it.");
  // The process ends with 1, not with the agent's own code; the 3 goes into the log and the crash
  // marker.
  EXPECT_EQ(f.app->AfterShutdown(), 1);
  EXPECT_TRUE(f.app->life().Stopped());
  EXPECT_TRUE(f.Logged("desktop: the agent stopped (exit 3)"));
  // The marker stays on disk for the next start to report, so an agent that dies is told of once
  // more then.
  EXPECT_EQ(TakeCrashMarker(f.dir + "/desktop-crash.json").Reason, "the agent stopped with exit code 3");
}

TEST(App, QuitStopsTheServerAndShowsTheStoppingWindow) {
  Fixture f("quit");
  // Set before buildMenus, which decides there whether a tray is used.
  f.shell.tray = true;
  f.app->buildMenus();
  const uint64_t main = f.Ready();
  // The page reports the owner's language: English here.
  f.app->onMessage(main, "orim-agent:" + f.app->token() + ":lang:{\"lang\":\"en\"}", "orim-app://localhost/", true);
  f.shell.Quit();
  const uint64_t stop = f.shell.WaitWindow("stopping");
  f.shell.WaitQuits(1);
  auto w = f.shell.Win(stop);
  EXPECT_EQ(w.desc.Title, "Orim AI");
  EXPECT_EQ(w.desc.Width, 340);
  EXPECT_EQ(w.desc.Height, 120);
  EXPECT_FALSE(w.desc.Resizable);
  EXPECT_TRUE(w.desc.HideButtons);
  EXPECT_NE(w.desc.HTML.find(">Stopping Orim AI\xE2\x80\xA6<"), std::string::npos);
  EXPECT_NE(w.desc.HTML.find("14px"), std::string::npos);
  EXPECT_EQ(f.shell.Tooltips(), std::vector<std::string>{"Orim AI: stopping\xE2\x80\xA6"});
  // The main window is hidden while the small one stands in for it.
  EXPECT_FALSE(f.shell.Win(main).visible);
  EXPECT_EQ(f.app->AfterShutdown(), 0);
  EXPECT_EQ(StateName(f.app->life().state()), "exit");
  EXPECT_TRUE(f.serving_seen);
  // The counterpart of serving_seen: the nap guard is held while the server serves and let go once
  // it has stopped.
  EXPECT_FALSE(f.app->nap().Active());
  // Stopped: the windows see the "starting" answer again.
  EXPECT_EQ(f.app->slot().Serve({}).Status, 503);
}

// The stopping window stands while the server stops: closing it is
// refused until the process may end. Its page says, in the language the
// owner's page last reported, what the stop waits for.
TEST(App, TheStoppingWindowStandsAndSaysWhatItWaitsFor) {
  const std::string fa_wait =
      "\xD9\x85\xD9\x86\xD8\xAA\xD8\xB8\xD8\xB1 \xD8\xAA\xD9\x88\xD9\x82\xD9\x81 \xDA\xA9\xD8\xA7\xD8\xB1\xD9\x87\xD8\xA7\xDB\x8C";
  const std::string en_wait = "Waiting for the running tasks to stop and the server to close.";
  struct Case {
    const char* name;
    // Only the last accepted report counts. After "en" and "de" the page stays English, because
    // "de" is not one of the app's languages and is passed over.
    std::vector<std::string> reports;  // the page's lang messages, in order
    bool right_token;
    std::string want, lang;
  } cases[] = {
      {"no report: Persian, the app's first language", {}, true, fa_wait, "fa"},
      {"English", {"en"}, true, en_wait, "en"},
      {"English, then back to Persian", {"en", "fa"}, true, fa_wait, "fa"},
      {"a language the app has not: the last one stays", {"en", "de"}, true, en_wait, "en"},
      {"a stale token changes nothing", {"en"}, false, fa_wait, "fa"},
  };
  for (const auto& c : cases) {
    Fixture f("stopping-stands");
    base::Signal release;
    // Replaces the Fixture's server with one whose stop can be held open. The first wait is on a
    // signal nobody fires, so it ends with ctx; the second ends with release, or after 30 s so
    // that a failing test cannot hang.
    f.app->Server = [&release](const base::Context& ctx, const config::Config&,
                               AgentHooks& hooks) -> std::pair<int, std::optional<StartError>> {
      hooks.Ready(std::make_shared<EchoServer>());
      hooks.Serving();
      (void)base::Signal().Wait(ctx);
      // Stopping: held until the test lets it end.
      EXPECT_TRUE(release.Wait(base::Context(), base::Clock::now() + std::chrono::seconds(30)));
      hooks.Stopped();
      return {0, std::nullopt};
    };
    const uint64_t main = f.Ready();
    const std::string tok = c.right_token ? f.app->token() : std::string("stale");
    for (const auto& l : c.reports) {
      f.app->onMessage(main, "orim-agent:" + tok + ":lang:{\"lang\":\"" + l + "\"}", "orim-app://localhost/", true);
    }
    // All reports are in before this point, as the text checked below is the HTML the stopping
    // window was created with.
    f.shell.Quit();
    const uint64_t stop = f.shell.WaitWindow("stopping");
    const std::string html = f.shell.Win(stop).desc.HTML;
    EXPECT_NE(html.find(c.want), std::string::npos) << c.name << ": " << html;
    EXPECT_NE(html.find("lang=\"" + c.lang + "\""), std::string::npos) << c.name;
    EXPECT_TRUE(f.shell.Win(stop).desc.HideButtons) << c.name;
    // The owner's close (the title bar's button, Alt+F4) is refused while
    // the stop goes on.
    EXPECT_FALSE(f.app->Closing(stop)) << c.name;
    EXPECT_EQ(StateName(f.app->life().state()), "stopping") << c.name;
    // Lets the server finish. The quit that follows marks the end of the stop, and from then on
    // the same close request is granted.
    release.Fire();
    f.shell.WaitQuits(1);
    EXPECT_TRUE(f.app->Closing(stop)) << c.name << ": the window goes with the rest once the stop is over";
    EXPECT_EQ(f.app->AfterShutdown(), 0) << c.name;
  }
}

TEST(App, OpenInBrowser) {
  Fixture f("browser");
  f.app->OpenInBrowser();
  auto d = f.shell.WaitDialog(1);
  EXPECT_EQ(d.kind, DialogKind::kInfo);
  EXPECT_EQ(d.title, "Remote access is off");
  EXPECT_EQ(d.message,
            "Orim AI runs inside this app and opens no port, so there is nothing for a browser to open.\n\nTo use "
            "Orim AI from a browser or your phone, turn on Remote access in Settings, Security.");
  // RemoteURL is asked on each call, so the change takes effect at once. The single browser entry
  // below also shows that the first call opened nothing.
  f.app->RemoteURL = [] { return std::string("https://agent.example.net/"); };
  f.app->OpenInBrowser();
  EXPECT_EQ(f.shell.Browsed(), (std::vector<std::string>{"https://agent.example.net/"}));
}

TEST(App, MainWindowAndFilter) {
  Fixture f("filter");
  EXPECT_EQ(f.app->slot().Serve({}).Status, 503);  // before the server is ready
  const uint64_t main = f.Ready();
  auto w = f.shell.Win(main);
  EXPECT_EQ(w.desc.URL, "orim-app://localhost/api/desktop/handoff");
  EXPECT_EQ(w.desc.Width, 1200);
  EXPECT_EQ(w.desc.Height, 820);
  EXPECT_EQ(w.desc.MinWidth, 380);
  EXPECT_EQ(w.desc.MinHeight, 480);
  EXPECT_TRUE(w.desc.Black);
  EXPECT_EQ(f.app->origin(), "orim-app://localhost");
  EXPECT_EQ(f.app->token().size(), 32u);
  EXPECT_EQ(f.app->winToken().size(), 43u);

  const uint64_t viewer = f.app->openChild("orim-app://localhost/files/1", ChildKind::kViewer);
  const uint64_t signin = f.app->openChild("https://dash.cloudflare.com/oauth", ChildKind::kSignin);
  EXPECT_EQ(f.shell.Win(viewer).desc.Title, "Orim AI");
  EXPECT_EQ(f.shell.Win(viewer).desc.Width, 900);
  EXPECT_EQ(f.shell.Win(signin).desc.Title, "Orim AI \xE2\x80\x94 Sign in");
  EXPECT_EQ(f.shell.Win(signin).desc.Height, 720);
  // Viewers and sign-in windows share one counter: the viewer took child-1, so this one is
  // child-2.
  EXPECT_EQ(f.shell.Win(signin).desc.Name, "child-2");
  // Page requests name their window as text, while the shell's ids are numbers.
  const std::string m = std::to_string(main), v = std::to_string(viewer), s = std::to_string(signin);
  // A page is served only if the window is the main one or a viewer and the path is not a runtime
  // path. Every other case gets the same plain 404, whatever the reason. "1x" must be refused as a
  // whole and not read as window 1.
  struct Case {
    const char* name;
    std::string window;
    std::string target;
    int status;
  } cases[] = {
      {"main window", m, "/api/status", 200},
      {"viewer child", v, "/files/1", 200},
      {"sign-in child asking for an app page", s, "/api/status", 404},
      {"no window", "", "/", 404},
      {"window 0", "0", "/", 404},
      {"not a number", "1x", "/", 404},
      {"unknown window", "999", "/", 404},
      {"runtime path, main window", m, "/_orim/stream/live", 404},
      {"runtime path, viewer", v, "/_orim", 404},
  };
  for (const auto& c : cases) {
    PageRequest req;
    req.Target = c.target;
    req.Window = c.window;
    auto r = f.app->HandlePage(req);
    EXPECT_EQ(r.Status, c.status) << c.name;
    // A served request is answered by EchoServer, so its body proves that it reached the server; a
    // refused one carries the App's own text.
    const std::string want = c.status == 200 ? c.target + " for " + c.window : "404 page not found\n";
    EXPECT_EQ(r.Body, want) << c.name;
  }
  EXPECT_EQ(f.app->windowKindOf(m), WindowKind::kMain);
  EXPECT_EQ(f.app->windowKindOf(v), WindowKind::kViewer);
  // A sign-in window shows outside pages, so for the server it counts as no app window at all.
  EXPECT_EQ(f.app->windowKindOf(s), WindowKind::kNone);
  EXPECT_TRUE(f.app->IsMainWindow(m));
  EXPECT_EQ(f.app->WindowToken(m), f.app->winToken());
  EXPECT_EQ(f.app->WindowToken(v), "");
  RecordingConn conn;
  EXPECT_TRUE(f.app->HandleStream(base::Context(), "live", main, conn));
  EXPECT_EQ(conn.sent, (std::vector<std::string>{"live for " + m}));
  // Streams are for the main window alone: a viewer may load pages but gets no stream, and window
  // 0 gets none either.
  EXPECT_FALSE(f.app->HandleStream(base::Context(), "live", viewer, conn));
  EXPECT_FALSE(f.app->HandleStream(base::Context(), "browser", 0, conn));
  // A closed viewer is no viewer any more.
  f.app->Closed(viewer);
  EXPECT_EQ(f.app->windowKindOf(v), WindowKind::kNone);
  // Closing the main window only hides it.
  EXPECT_FALSE(f.app->Closing(main));
  EXPECT_FALSE(f.shell.Win(main).visible);
  f.app->ShowWindow();
  EXPECT_TRUE(f.shell.Win(main).visible);
}

TEST(App, MessageRouter) {
  Fixture f("router");
  const uint64_t main = f.Ready();
  const std::string tok = f.app->token();
  // Builds "orim-agent:<token>:<verb>", followed by a JSON object with the address when url is not
  // empty. "loaded" passes no url, as the page's address comes with the call itself.
  auto msg = [&](const std::string& verb, const std::string& url, const std::string& token) {
    std::string t = "orim-agent:" + token + ":" + verb;
    if (!url.empty()) t += ":{\"url\":\"" + url + "\"}";
    return t;
  };
  const std::string page = "orim-app://localhost/";
  // The host matches the Issuer that the Fixture pins.
  const std::string signin = "https://auth.orim.invalid/oauth/authorize?client_id=x";

  // open of an outside link: the system browser, the main window stays.
  f.app->onMessage(main, msg("open", "https://example.com/a", tok), page, true);
  EXPECT_EQ(f.shell.Browsed(), (std::vector<std::string>{"https://example.com/a"}));
  // Ignored: a stale token, a frame that is not top-level, a foreign page.
  f.app->onMessage(main, msg("open", "https://example.com/b", "stale"), page, true);
  f.app->onMessage(main, msg("open", "https://example.com/c", tok), page, false);
  f.app->onMessage(main, msg("open", "https://example.com/d", tok), "https://example.com/", true);
  f.app->onMessage(main, "garbage", page, true);
  // Still only the first link: all four messages above were dropped.
  EXPECT_EQ(f.shell.Browsed().size(), 1u);
  // link: only the pinned issuer's authorize page.
  f.app->onMessage(main, msg("link", signin, tok), page, true);
  f.app->onMessage(main, msg("link", signin + "#x", tok), page, true);
  f.app->onMessage(main, msg("link", "https://evil.example/oauth/authorize", tok), page, true);
  // One of the three got through. The same address with a fragment and the same path on another
  // host are both refused, so the count goes from 1 to 2.
  EXPECT_EQ(f.shell.Browsed().back(), signin);
  EXPECT_EQ(f.shell.Browsed().size(), 2u);
  EXPECT_TRUE(f.Logged("desktop: refused a sign-in URL off the pinned Orim issuer"));
  // external: anything the policy does not block.
  f.app->onMessage(main, msg("external", "mailto:a@example.com", tok), page, true);
  f.app->onMessage(main, msg("external", "file:///etc/passwd", tok), page, true);
  // The file address came after the mail one but left no entry, so the mail address is still the
  // last.
  EXPECT_EQ(f.shell.Browsed().back(), "mailto:a@example.com");
  // open of a blocked scheme is logged.
  f.app->onMessage(main, msg("open", "javascript:alert(1)", tok), page, true);
  EXPECT_TRUE(f.Logged("desktop: blocked a javascript URL"));
  // open of the app's start page navigates the main window.
  f.app->onMessage(main, msg("open", "orim-app://localhost/index.html", tok), page, true);
  EXPECT_EQ(f.shell.Win(main).navigations.back(), "orim-app://localhost/index.html");
  // A page that navigated the main window away is sent back and routed.
  f.app->onMessage(main, msg("loaded", "", tok), "https://example.com/away", true);
  // Two things happen: the main window goes back to the app's root, and the page it had moved to
  // opens in the system browser.
  EXPECT_EQ(f.shell.Win(main).navigations.back(), "orim-app://localhost/");
  EXPECT_EQ(f.shell.Browsed().back(), "https://example.com/away");
  EXPECT_TRUE(f.Logged("desktop: the main window left the daemon origin; going back"));
  // The baseline for the counts further down. about:blank must not add to it, as there is no
  // outside page to open.
  const size_t browsed = f.shell.Browsed().size();
  f.app->onMessage(main, msg("loaded", "", tok), "about:blank", true);
  EXPECT_EQ(f.shell.Browsed().size(), browsed);

  // window.open of an OAuth connector's page: a sign-in child.
  f.app->onMessage(main, msg("open", "https://dash.cloudflare.com/authorize", tok), page, true);
  const uint64_t child = f.shell.WaitWindow("child-1");
  EXPECT_EQ(f.shell.Win(child).desc.URL, "https://dash.cloudflare.com/authorize");
  EXPECT_EQ(f.shell.Win(child).desc.StartScript, App::ChildScript());
  // Child windows send an empty token. They are judged by their window id and the address of the
  // page they show.
  f.app->onMessage(child, "orim-agent::loaded", "https://dash.cloudflare.com/consent", true);
  f.app->onMessage(child, "orim-agent::done", "https://dash.cloudflare.com/consent", true);  // not the callback
  EXPECT_FALSE(f.shell.Win(child).closed);
  // Taken before the callback is reached, so the closing delay is the next timer, number timers +
  // 1, however many were asked for earlier.
  const size_t timers = f.timer.Count();
  f.app->onMessage(child, "orim-agent::loaded", "orim-app://localhost/api/connectors/oauth/callback?code=1", true);
  f.app->onMessage(child, "orim-agent::done", "orim-app://localhost/api/connectors/oauth/callback?code=1", true);
  EXPECT_TRUE(f.Logged("desktop: sign-in window reached the callback; closing it"));
  EXPECT_EQ(f.timer.WaitFor(timers + 1), std::chrono::milliseconds(1500));
  EXPECT_FALSE(f.shell.Win(child).closed);  // not before the 1.5 s
  f.timer.Fire(timers + 1);
  EXPECT_TRUE(f.shell.Win(child).closed);
  // The closed window is also dropped from the App's own list, not just from the shell.
  EXPECT_EQ(f.app->children(), 0u);

  // A sign-in child that moves on to a system domain: closed, its start
  // address goes to the system browser.
  f.app->onMessage(main, msg("open", "https://mcp.supabase.com/authorize?x=1", tok), page, true);
  const uint64_t child2 = f.shell.WaitWindow("child-2");
  f.app->onMessage(child2, "orim-agent::loaded", "https://accounts.google.com/signin", true);
  // Closing the window and opening the browser happen on the App's own threads, so both are waited
  // for before the results are read.
  f.shell.WaitClosed(child2);
  f.shell.WaitBrowsed(browsed + 1);
  EXPECT_EQ(f.shell.Browsed().back(), "https://mcp.supabase.com/authorize?x=1");
  EXPECT_TRUE(f.Logged("desktop: a sign-in window left its allowed hosts; closing it"));
  f.app->onMessage(child2, "orim-agent::loaded", "https://accounts.google.com/again", true);  // gone: nothing
  // A late message from a closed window is ignored, so the address is not opened a second time.
  EXPECT_EQ(f.shell.Browsed().size(), browsed + 1);

  // A viewer that leaves the app: closed, the outside page opens outside.
  f.app->onMessage(main, msg("open", "orim-app://localhost/files/7", tok), page, true);
  // Numbers are not used again: both earlier children are closed, yet this one is child-3.
  const uint64_t viewer = f.shell.WaitWindow("child-3");
  f.app->onMessage(viewer, "orim-agent::loaded", "orim-app://localhost/files/7", true);
  EXPECT_FALSE(f.shell.Win(viewer).closed);
  f.app->onMessage(viewer, "orim-agent::loaded", "https://example.org/doc", true);
  f.shell.WaitClosed(viewer);
  EXPECT_EQ(f.shell.Browsed().back(), "https://example.org/doc");
  EXPECT_TRUE(f.Logged("desktop: a viewer window left its allowed hosts; closing it"));
}

TEST(App, SelfCheck) {
  Fixture f("smoke", true);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<int, std::string>> end;
  // A denied probe is only reported. The run still ends with "ok" and code 0.
  f.app->UsernsProbe = [] { return std::pair<bool, std::string>{false, "exit status 1 unshare: write failed"}; };
  f.app->SmokeEnd = [&](int code, const std::string& lines) {
    std::lock_guard lock(mu);
    // Keeps the first result, so a later call could not hide it.
    if (!end) end = {code, lines};
    cv.notify_all();
  };
  const uint64_t main = f.Ready();
  // The time limit for the whole check. It is never fired in this test, so the end must come from
  // the two page messages below.
  EXPECT_EQ(f.timer.WaitFor(1), std::chrono::seconds(60));
  f.app->onMessage(main, "orim-agent:" + f.app->token() + ":loaded", "orim-app://localhost/", true);
  // The loaded message from the main page makes the App open a child on its own callback address,
  // and the done message from that child completes the check.
  const uint64_t child = f.shell.WaitWindow("child-1");
  EXPECT_EQ(f.shell.Win(child).desc.URL, "orim-app://localhost/api/connectors/oauth/callback");
  f.app->onMessage(child, "orim-agent::done", "orim-app://localhost/api/connectors/oauth/callback", true);
  std::unique_lock lock(mu);
  fakes::AwaitOrEnd(cv, lock, [&] { return end.has_value(); }, "the smoke run's end");
  EXPECT_EQ(end->first, 0);
  EXPECT_EQ(end->second, "smoke: userns-child=denied: exit status 1 unshare: write failed\nsmoke: ok\n");
}

TEST(App, SelfCheckTimesOut) {
  Fixture f("smoke-late", true);
  std::optional<std::pair<int, std::string>> end;
  f.app->SmokeEnd = [&](int code, const std::string& lines) { end = {code, lines}; };
  f.Ready();
  // Fires the time limit without any loaded message. SmokeEnd runs within this call, so end can be
  // read on the next line without a lock.
  f.timer.Fire(1);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->first, 1);
  // The text names the step that was being waited for, and the 60 s limit is written as "1m0s".
  EXPECT_EQ(end->second, "smoke: fail: waited 1m0s for the main window's page to load\n");
}


// The start flow's questions through the app's dialogs: the data held by
// another agent asks "Open in Browser" or "Quit" ("Quit" the cancel one);
// either answer ends in a quit here, "Open in Browser" after refusing the
// agent it cannot verify. Data held by another desktop app ends the start
// with the "already open" dialog, no question. A start that ends in an
// error dialog quits only once the owner has closed it.
TEST(App, StartFlowAsksThroughTheDialogs) {
  struct Case {
    const char* name;
    // The index of the button pressed. The third case never uses it, as it ends in a plain dialog
    // without a question.
    int answer;
    bool other_app;                   // daemon.json names another desktop app
    std::vector<std::string> titles;  // every dialog, in order
  };
  const Case cases[] = {
      {"quit", 1, false, {"Orim AI is already running"}},
      {"open", 0, false, {"Orim AI is already running", "Orim AI couldn't open the running agent"}},
      {"another app", 0, true, {"Orim AI is already open"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f((std::string("flow-") + c.name).c_str());
    if (c.other_app) {
      // A live process of this user (the test's parent) with no port and a socket.
      std::ofstream(f.dir + "/daemon.json") << R"({"pid":)" << ::getppid()
                                            << R"(,"api_port":0,"mcp_port":0,"instance":"abc","socket":"/x/agent.sock"})";
    }
    // The "in use" kind is what starts this flow; another kind of error would show only the
    // "couldn't start" dialog.
    f.start_error = StartError{StartKind::kInUse, Error("the data is in use")};
    f.shell.answers = {c.answer};
    f.app->Launch();
    for (size_t i = 0; i < c.titles.size(); ++i) {
      // Questions take their answer from the script, but other dialogs stay open until pressed.
      // Without this press the quit below would not come. Dialogs are counted from 1.
      if (f.shell.WaitDialog(i + 1).kind != DialogKind::kQuestion) f.shell.Press(i + 1, 0);
    }
    f.shell.WaitQuits(1);
    // No dialog was still open at the moment of the quit, so the App did wait for the owner.
    EXPECT_EQ(f.shell.OpenAtQuit(), 0);
    auto ds = f.shell.Dialogs();
    ASSERT_EQ(ds.size(), c.titles.size());
    for (size_t i = 0; i < c.titles.size(); ++i) EXPECT_EQ(ds[i].title, c.titles[i]);
    if (!c.other_app) {
      EXPECT_EQ(ds[0].kind, DialogKind::kQuestion);
      EXPECT_EQ(ds[0].buttons, (std::vector<std::string>{"Open in Browser", "Quit"}));
      EXPECT_EQ(ds[0].cancel, 1);
    }
    // Holds for "open" as well: that case has no daemon.json, so the running agent cannot be
    // verified and its address is not opened.
    EXPECT_TRUE(f.shell.Browsed().empty());
    EXPECT_TRUE(f.Logged("desktop: start: quit"));
    EXPECT_TRUE(f.peers.empty());
  }
}

// A system service of the console program: the server runs with it as a
// bridge peer, and the notice asks once the main window shows; shown once.
TEST(App, ServiceNoticeOnce) {
  Fixture f("notice");
  // Set before Ready, because detection runs during the launch.
  f.found.SystemService = true;
  f.found.Port = 8771;
  f.found.DataDir = f.dir + "/service";  // no daemon.json: not verified
  f.shell.answers = {0};
  f.Ready();
  auto d = f.shell.WaitDialog(1);
  EXPECT_EQ(d.kind, DialogKind::kQuestion);
  EXPECT_EQ(d.title, "An Orim AI service also runs here");
  EXPECT_EQ(d.message,
            "This computer also runs Orim AI as a system service (http://127.0.0.1:8771/). This app runs its own "
            "agent next to it, with its own data and port; a bot the service already uses stays with the "
            "service.\n\nThe service belongs to the system, so the app can't show it in its window. Open it in "
            "your browser and sign in there.");
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"Open in Browser", "Not Now"}));
  EXPECT_EQ(d.cancel, 1);
  EXPECT_EQ(d.parent, f.app->mainID());
  // Answer 0 is "Open in Browser". It works for a service that is not verified, since the address
  // is built from the detected port.
  f.shell.WaitBrowsed(1);
  EXPECT_EQ(f.shell.Browsed()[0], "http://127.0.0.1:8771/");
  EXPECT_EQ(f.peers, (std::vector<std::string>{"http://127.0.0.1:8771"}));
  // The flag is saved in the state file, and it is what keeps the second call below silent.
  EXPECT_TRUE(f.app->state().load().ServiceNoticeShown);
  EXPECT_TRUE(f.Logged("desktop: an Orim AI system service runs on this computer (http://127.0.0.1:8771/); running a "
                       "separate agent (not verified: its daemon.json can't be read"));
  // Shown once: a later notice asks nothing.
  Target again;
  again.URL = "http://127.0.0.1:8771/";
  f.app->serviceNotice(again);
  EXPECT_EQ(f.shell.Dialogs().size(), 1u);
}

// Waits until f holds (the app's threads get there on their own).
template <class F>
void Until(F f, std::source_location at = std::source_location::current()) {
  (void)fakes::WaitFor(f, std::chrono::seconds(30), "the app's threads", at);
}

TEST(Menus, EntriesOrderAndReady) {
  struct Case {
    bool tray;
  };
  for (Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.tray ? "tray" : "no tray");
    Fixture f(c.tray ? "menus-tray" : "menus-none");
    f.shell.tray = c.tray;
    f.app->buildMenus();
    EXPECT_EQ(f.app->hasTray(), c.tray);
    EXPECT_EQ(f.shell.AppMenuTitle(), "Orim AI");
    EXPECT_EQ(f.shell.Tooltip(), c.tray ? "Orim AI" : "");
    // The menu before the server is ready: the two entries that need a running agent are off,
    // while the rest can be used at once.
    struct Want {
      EntryKind kind;
      const char* label;
      bool enabled;
      const char* shortcut;
    };
    const std::vector<Want> want = {
        {EntryKind::kItem, "Open Orim AI", false, ""},
        {EntryKind::kItem, "Open in Browser", false, ""},
        {EntryKind::kSeparator, "", true, ""},
        {EntryKind::kCheck, "Start at Login", true, ""},
        {EntryKind::kItem, "Check for Updates\xE2\x80\xA6", true, ""},
        {EntryKind::kCheck, "Install Updates Automatically", true, ""},
        {EntryKind::kSeparator, "", true, ""},
        {EntryKind::kItem, "Quit Orim AI", true, "CmdOrCtrl+q"},
    };
    // Menu 0 is the application menu and -1 the tray's. Both must hold the same entries; without a
    // tray only the first exists.
    for (int which : c.tray ? std::vector<int>{0, -1} : std::vector<int>{0}) {
      auto got = f.shell.Menu(which);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].desc.Kind, want[i].kind) << i;
        EXPECT_EQ(got[i].desc.Label, want[i].label) << i;
        EXPECT_EQ(got[i].desc.Enabled, want[i].enabled) << i;
        EXPECT_FALSE(got[i].desc.Checked) << i;
        EXPECT_EQ(got[i].desc.Shortcut, want[i].shortcut) << i;
      }
    }
    f.Ready();
    // The entries are switched on by the App's thread some time after the window appears, so the
    // first is polled and the others are read after it.
    Until([&] { return f.shell.Find(0, "Open Orim AI").desc.Enabled; });
    EXPECT_TRUE(f.shell.Find(0, "Open in Browser").desc.Enabled);
    if (c.tray) {
      EXPECT_TRUE(f.shell.Find(-1, "Open Orim AI").desc.Enabled);
    }
    f.shell.Click(c.tray ? -1 : 0, "Quit Orim AI");
    // Quitting switches both entries off again within the click, before the server has stopped.
    EXPECT_FALSE(f.shell.Find(0, "Open Orim AI").desc.Enabled);
    EXPECT_FALSE(f.shell.Find(0, "Open in Browser").desc.Enabled);
    // Waits for the shutdown to finish, so the Fixture is not taken apart while it still runs.
    f.app->life().Join();
  }
}

TEST(Menus, StartAtLoginBoxesMoveTogether) {
  Fixture f("menus-login");
  f.shell.tray = true;
  f.app->buildMenus();
  // Clicked in the tray, then below in the application menu: either one changes the system
  // setting, and both boxes follow it.
  f.shell.Click(-1, "Start at Login");
  EXPECT_TRUE(f.shell.Autostart());
  EXPECT_TRUE(f.shell.Find(-1, "Start at Login").desc.Checked);
  EXPECT_TRUE(f.shell.Find(0, "Start at Login").desc.Checked);
  f.shell.Click(0, "Start at Login");
  EXPECT_FALSE(f.shell.Autostart());
  EXPECT_FALSE(f.shell.Find(-1, "Start at Login").desc.Checked);
  EXPECT_FALSE(f.shell.Find(0, "Start at Login").desc.Checked);

  // A refused change: the error dialog, and the boxes show the real state.
  f.shell.autostart_fails = "open /ro/autostart/ai.orim.agent.desktop.desktop.tmp: Permission denied";
  f.shell.Click(0, "Start at Login");
  auto d = f.shell.WaitDialog(1);
  EXPECT_EQ(d.kind, DialogKind::kError);
  EXPECT_EQ(d.title, "Start at Login");
  EXPECT_EQ(d.message, "Orim AI couldn't change start at login:\n\nopen /ro/autostart/ai.orim.agent.desktop.desktop.tmp: "
                       "Permission denied");
  // The click alone must not leave the box ticked; it is set back from the system's real state,
  // which is still off.
  EXPECT_FALSE(f.shell.Find(0, "Start at Login").desc.Checked);
  EXPECT_FALSE(f.shell.Find(-1, "Start at Login").desc.Checked);
  EXPECT_TRUE(f.Logged("desktop: start at login: open /ro/"));

  // A failed query counts as off.
  f.shell.autostart_fails.clear();
  // Turns the setting on behind the menu's back, so the empty box below comes from the failed
  // query and not from a setting that is really off.
  f.shell.PresetAutostart();
  f.shell.autostart_query_fails = "no session";
  f.app->syncAutostart();
  EXPECT_FALSE(f.shell.Find(0, "Start at Login").desc.Checked);
  EXPECT_TRUE(f.Logged("desktop: start at login status: no session"));
}

TEST(Menus, FirstRun) {
  struct Case {
    const char* name;
    bool registered;   // start at login already on (an installer did it)
    int answer;        // -1: no question expected
    bool want_on;
  };
  for (Case c : {Case{"preset", true, -1, true}, Case{"not-now", false, 1, false}, Case{"yes", false, 0, true}}) {
    SCOPED_TRACE(c.name);
    // No state file, so the first run is not marked as done and the question may come.
    Fixture f((std::string("firstrun-") + c.name).c_str(), false, nullptr);
    // Start at login is already on here, so there is nothing to ask, yet the first run still has
    // to be marked as done.
    if (c.registered) f.shell.PresetAutostart();
    if (c.answer >= 0) f.shell.answers.push_back(c.answer);
    f.app->buildMenus();
    f.Ready();
    if (c.answer >= 0) {
      auto d = f.shell.WaitDialog(1);
      EXPECT_EQ(d.kind, DialogKind::kQuestion);
      EXPECT_EQ(d.title, "Welcome to Orim AI");
      EXPECT_EQ(d.message,
                "Orim AI keeps your bridges, rules and tasks running in the background, also while its window is "
                "closed.\n\nStart Orim AI when you log in? You can change this any time in the menu.");
      EXPECT_EQ(d.buttons, (std::vector<std::string>{"Start at Login", "Not Now"}));
      EXPECT_EQ(d.cancel, 1);
      EXPECT_EQ(d.parent, f.app->mainID());
    }
    // The first run goes on in the App's own thread, so the saved flag and then the box are
    // polled.
    Until([&] { return f.app->state().load().FirstRunDone; });
    Until([&] { return f.shell.Find(0, "Start at Login").desc.Checked == c.want_on; });
    EXPECT_EQ(f.shell.Autostart(), c.want_on);
    // Never asked again.
    f.app->firstRun(base::Context::Background());
    // The direct call adds no dialog: still one where the question was asked, and none where start
    // at login was preset.
    EXPECT_EQ(f.shell.Dialogs().size(), c.answer >= 0 ? 1u : 0u);
  }
}

TEST(Menus, ClosedNoticeOnceWithoutTray) {
  for (bool tray : {false, true}) {
    SCOPED_TRACE(tray ? "tray" : "no tray");
    // Only the welcome question is marked as seen here, which leaves the closed notice free to
    // show.
    Fixture f(tray ? "notice-tray" : "notice-none", false, R"({"first_run_done":true})");
    f.shell.tray = tray;
    f.app->buildMenus();
    f.Ready();
    f.app->closedNotice();
    // The second call must stay silent, because the first one has saved that the notice was shown.
    f.app->closedNotice();
    auto shown = f.shell.Dialogs();
    if (tray) {
      // With a tray the icon stays in sight after the window closes, and no notice is shown at
      // all.
      EXPECT_TRUE(shown.empty());
      continue;
    }
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, DialogKind::kInfo);
    EXPECT_EQ(shown[0].title, "Orim AI is still running");
    EXPECT_EQ(shown[0].message,
              "Closing the window keeps the agent running, so your bridges, rules and tasks carry on.\n\nOpen Orim AI "
              "again from your applications to see it, and use Quit in its Orim AI menu to stop it.");
    EXPECT_TRUE(f.app->state().load().TraylessNoticeShown);
  }
}

}  // namespace
}  // namespace orim::desktop
