// The start scripts and the router in a real web view (WebKitGTK under
// Xvfb): the pages of a scripted server report what they see through
// requests of their own, the system browser is a recorder.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "api/desktop.h"
#include "fakes/waitfor.h"
#include "gtk_shell.h"

namespace orim::desktop {
namespace {

namespace fs = std::filesystem;

const char* kMain = R"HTML(<!doctype html><html><body>
<a id="out" href="https://example.com/out">out</a> <a id="same" href="/second">same</a>
<script>
function report(k, v) { fetch("/report?" + k + "=" + encodeURIComponent(String(v))); }
window.addEventListener("load", function () { setTimeout(function () {
  fetch("/origin", {method: "POST", body: "x"});
  fetch("/_orim/stream/live?sid=s1").then(function (r) {
    var rd = r.body.getReader(), dec = new TextDecoder(), buf = "", posted = false;
    function pump() {
      return rd.read().then(function (x) {
        if (x.done) { report("stream", buf.trim().split("\n").join(",")); return; }
        buf += dec.decode(x.value);
        if (!posted && buf.indexOf("one\n") >= 0) {
          posted = true;
          window.webkit.messageHandlers.external.postMessage("orim-agent-stream:s1:ping");
        }
        return pump();
      });
    }
    return pump();
  });
  // A stream whose server waits for the page's first message: the page
  // gets the answer before the server has sent anything.
  fetch("/_orim/stream/browser?sid=s2").then(function (r) {
    window.webkit.messageHandlers.external.postMessage("orim-agent-stream:s2:hello");
    return r.text();
  }).then(function (t) { report("hello-first", t.trim()); });
  var d = Object.getOwnPropertyDescriptor(window, "__kelmoAgentWindowToken");
  report("token", !!d && !d.writable && !d.enumerable && !d.configurable && typeof d.value === "string" &&
                  d.value.length === 43 && Object.keys(window).indexOf("__kelmoAgentWindowToken") < 0);
  try { window.__kelmoAgentWindowToken = "x"; } catch (e) {}
  report("token-kept", window.__kelmoAgentWindowToken !== "x");
  report("attr", document.documentElement.hasAttribute("data-kelmo-desktop"));
  var w = window.open("https://example.com/popup");
  report("substitute", !!w && w.closed === false);
  document.getElementById("out").click();
  report("stayed", location.pathname);
  setTimeout(function () { document.getElementById("same").click(); }, 200);
}, 50); });
</script></body></html>)HTML";

const char* kSecond = R"HTML(<!doctype html><html><body><script>
window.addEventListener("load", function () {
  fetch("/report?second=" + document.documentElement.hasAttribute("data-kelmo-desktop")).then(function () {
    location.href = "orim-test://other/away";
  });
});
</script></body></html>)HTML";

const char* kBack = R"HTML(<!doctype html><html><body><script>
window.addEventListener("load", function () { fetch("/report?back=1"); });
</script></body></html>)HTML";

const char* kCallback = R"HTML(<!doctype html><html><body><h1 id="title">Connecting</h1><script>
setTimeout(function () { document.getElementById("title").textContent = "Connected"; }, 300);
</script></body></html>)HTML";

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> reports;
  std::vector<std::string> browsed;

  // Waits for cond (at most 30 s, so that a broken page fails instead of
  // hanging the suite).
  // Looks again every 50 ms too: the window bookkeeping notifies nobody.
  bool Wait(const std::function<bool()>& cond) {
    std::unique_lock lock(mu);
    const auto end = std::chrono::steady_clock::now() + fakes::Scaled(std::chrono::seconds(30));
    while (!cond()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
  }
  bool Browsed(const std::string& url) {
    return std::find(browsed.begin(), browsed.end(), url) != browsed.end();
  }
};

class TestServer : public PageServer {
 public:
  explicit TestServer(Recorder& r) : r_(r) {}
  PageResponse Serve(const PageRequest& req) override {
    std::string_view t = req.Target;
    std::string_view path = t.substr(0, t.find('?'));
    if (path == "/report") {
      std::string q(t.substr(t.find('?') + 1));
      auto eq = q.find('=');
      {
        std::lock_guard lock(r_.mu);
        r_.reports[q.substr(0, eq)] = eq == std::string::npos ? "" : q.substr(eq + 1);
      }
      r_.cv.notify_all();
      return {204, {}, ""};
    }
    if (path == "/origin") {
      std::string origin = "(none)";
      for (const auto& [k, v] : req.Headers) {
        if (g_ascii_strcasecmp(k.c_str(), "Origin") == 0) origin = v;
      }
      {
        std::lock_guard lock(r_.mu);
        r_.reports["origin"] = req.Method + " " + origin;
      }
      r_.cv.notify_all();
      return {204, {}, ""};
    }
    if (path == "/api/desktop/handoff") return html(kMain);
    if (path == "/second") return html(kSecond);
    if (path == "/") return html(kBack);
    if (path == kCallbackPath) return html(kCallback);
    return NotFound();
  }
  // "live": one message, the page's answer back, then the end. "browser":
  // nothing before the page's first message, then that message back.
  void Stream(const base::Context& ctx, std::string_view kind, const std::string&, StreamConn& conn) override {
    if (kind == "browser") {
      if (auto m = conn.Receive(ctx)) conn.Send("got " + *m);
      return;
    }
    if (kind != "live" || !conn.Send("one")) return;
    auto m = conn.Receive(ctx);
    conn.TrySend("got " + m.value_or("nothing"));
  }

 private:
  static PageResponse html(const char* body) { return {200, {{"Content-Type", "text/html; charset=utf-8"}}, body}; }
  Recorder& r_;
};

void OtherScheme(WebKitURISchemeRequest* req, gpointer) {
  const char* body = "<!doctype html><p>another origin</p>";
  GInputStream* in = g_memory_input_stream_new_from_data(body, -1, nullptr);
  webkit_uri_scheme_request_finish(req, in, -1, "text/html");
  g_object_unref(in);
}

// Runs f on the GTK thread at a priority and gives its value.
bool OnGtk(std::function<bool()> f, int priority = G_PRIORITY_DEFAULT) {
  struct Job {
    std::function<bool()> f;
    std::promise<bool> p;
  };
  auto* job = new Job{std::move(f), {}};
  auto fut = job->p.get_future();
  g_idle_add_full(
      priority,
      +[](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        j->p.set_value(j->f());
        delete j;
        return G_SOURCE_REMOVE;
      },
      job, nullptr);
  return fut.get();
}

// The stopping window (asked on the GTK thread), or none.
GtkWindow* StoppingWindow() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    int width = 0, height = 0;
    gtk_window_get_default_size(w, &width, &height);
    if (width == 340 && height == 120 && gtk_widget_get_visible(GTK_WIDGET(w))) found = w;
  }
  g_list_free(all);
  return found;
}

// Whether a visible, fixed 340 by 120 window titled "Orim AI" without a
// close button stands.
bool StoppingWindowShown() {
  return OnGtk([] {
    GtkWindow* w = StoppingWindow();
    const char* title = w != nullptr ? gtk_window_get_title(w) : nullptr;
    return title != nullptr && std::string(title) == "Orim AI" && !gtk_window_get_resizable(w) &&
           !gtk_window_get_deletable(w);
  });
}

// The owner's close of the stopping window (as the title bar's button or
// Alt+F4 sends it) is refused, and its title bar holds no button.
bool StoppingWindowStandsAClose() {
  const bool asked = OnGtk([] {
    GtkWindow* w = StoppingWindow();
    if (w == nullptr) return false;
    GtkWidget* bar = gtk_window_get_titlebar(w);
    if (bar == nullptr || !GTK_IS_HEADER_BAR(bar) || gtk_header_bar_get_show_close_button(GTK_HEADER_BAR(bar)))
      return false;
    gtk_window_close(w);
    return true;
  });
  // The close is delivered at an idle moment; this look comes after it.
  return asked && OnGtk([] { return StoppingWindow() != nullptr; }, G_PRIORITY_LOW);
}

TEST(WebView, ScriptsAndRouting) {
  const std::string dir = (fs::temp_directory_path() / ("desktop-webview-" + std::to_string(::getpid()))).string();
  fs::remove_all(dir);
  Recorder rec;
  std::vector<std::string> failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  };
  std::thread scenario;
  Options opts;
  opts.LoadConfig = [dir]() -> Result<config::Config> {
    config::Config c;
    c.DataDir = dir;
    return c;
  };
  bool stopping_shown = false, stopping_stands = false;
  auto server = [&](const base::Context& ctx, const config::Config&,
                    AgentHooks& hooks) -> std::pair<int, std::optional<StartError>> {
    hooks.Ready(std::make_shared<TestServer>(rec));
    {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, ctx.StopToken(), [] { return false; });
    }
    // The quit was asked for; while this server "stops", the stopping
    // window stands.
    stopping_shown = fakes::Poll([&] { return StoppingWindowShown(); }, std::chrono::seconds(30));
    stopping_stands = stopping_shown && StoppingWindowStandsAClose();
    hooks.Stopped();
    return {0, std::nullopt};
  };
  int code = RunWindow(opts, server, [&](App& app) {
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "orim-test", OtherScheme, nullptr,
                                           nullptr);
    app.browse = [&rec](const std::string& url) -> Result<void> {
      {
        std::lock_guard lock(rec.mu);
        rec.browsed.push_back(url);
      }
      rec.cv.notify_all();
      return Ok();
    };
    scenario = std::thread([&, a = &app] {
      auto report = [&](const std::string& k) {
        std::string v;
        bool got = rec.Wait([&] {
          auto it = rec.reports.find(k);
          if (it != rec.reports.end()) v = it->second;
          return it != rec.reports.end();
        });
        check(got, "no report " + k);
        return v;
      };
      // The page's own requests carry an origin the server's window check
      // accepts: none (WebKitGTK sends none to its own scheme) or the
      // shell's.
      const std::string origin = report("origin");
      check(origin == "POST (none)" || origin == "POST " + std::string(api::kShellOrigin),
            "the page's origin is not the shell's: " + origin);
      const std::string stream = report("stream");
      check(stream == "one%2Cgot%20ping",  // "one,got ping", as the report encodes it
            "the live stream through the runtime path: " + stream);
      check(report("hello-first") == "got%20hello",
            "a stream whose server waits for the page's first message: " + report("hello-first"));
      check(report("token") == "true", "the window token is not a read-only hidden property");
      check(report("token-kept") == "true", "the window token could be overwritten");
      check(report("attr") == "true", "no data-kelmo-desktop attribute");
      check(report("substitute") == "true", "window.open gave no substitute window");
      check(rec.Wait([&] { return rec.Browsed("https://example.com/popup"); }), "window.open did not post open");
      check(rec.Wait([&] { return rec.Browsed("https://example.com/out"); }), "an outside link did not post open");
      check(report("stayed") == "%2Fapi%2Fdesktop%2Fhandoff",  // as encoded by the page
            "the main window followed the outside link");
      check(report("second") == "true", "a same-origin link did not navigate");
      check(report("back") == "1", "a page that navigated away was not sent back to the start page");
      // A sign-in child on the callback page (which answers a sign-in
      // child 404, so the page has no title): closed.
      a->openChild(a->origin() + std::string(kCallbackPath), ChildKind::kSignin);
      check(rec.Wait([&] { return a->children() == 0; }), "the sign-in child on the callback page stayed open");
      // A sign-in child that leaves its hosts: closed, its start address
      // goes to the system browser.
      a->openChild("orim-test://other/signin", ChildKind::kSignin);
      check(rec.Wait([&] { return rec.Browsed("orim-test://other/signin"); }),
            "the leaving child's start address did not go to the system browser");
      check(rec.Wait([&] { return a->children() == 0; }), "the leaving child stayed open");
      a->Quit();
    });
  });
  scenario.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(stopping_shown) << "no stopping window while the server stopped";
  EXPECT_TRUE(stopping_stands) << "the stopping window has a button in its title bar or closed while stopping";
  for (const auto& f : failures) ADD_FAILURE() << f;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orim::desktop
