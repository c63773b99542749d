/*
 * Runs the desktop window program on GTK and WebKitGTK. RunWindow takes a single-instance lock,
 * wires App, Updates and GtkShell together, runs the main loop and then winds everything down in a
 * fixed order. Windows and menus belong to the main loop's thread: calls from elsewhere are queued
 * with Post, or with OnMain when the caller needs a value. Pages load through a custom URI scheme
 * whose ordinary requests go to a thread pool and are answered back on the GTK thread. Stream
 * requests get a pipe as their response body instead, and what the page sends back arrives as
 * script messages that streamInput queues for the stream.
 */
#include "gtk_shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "base/env.h"
#include "base/strings.h"
#include "base/pool.h"
#include "base/taskgroup.h"
#include "desktop/autostart.h"
#include "desktop/updates.h"
#include "icon.h"
#include "tray.h"
#include "update/update.h"

namespace orim::desktop {

namespace {

// kLockID names the application object whose registration decides which copy is the running one.
// kAppID goes to the GtkApplication that owns the windows; it is made non-unique because the lock
// has already settled the matter.
constexpr const char* kLockID = "ai.orim.agent.desktop";
constexpr const char* kAppID = "ai.orim.agent";
// Marks a script message as stream input. The rest is the stream's sid, a colon and the message,
// as in "orim-agent-stream:s1:hello".
constexpr std::string_view kStreamPrefix = "orim-agent-stream:";

// Set once the main loop has ended: calls that would wait for it give up.
std::atomic<bool> g_loop_done{false};

// True while this thread owns the default main context, which it does while the loop runs. Before
// the loop starts the answer is false even on the main thread, so an OnMain call made there would
// wait for a loop that has not begun.
bool OnMainThread() { return g_main_context_is_owner(g_main_context_default()); }

gboolean RunQueued(gpointer p) {
  // Takes over the heap copy made by Post, so it is freed on every way out. The source then
  // removes itself, and each queued function runs once.
  std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
  (*f)();
  return G_SOURCE_REMOVE;
}

// Runs f on the GTK thread, later (also when called there).
void Post(std::function<void()> f) {
  // Queued at default priority rather than idle priority, so a busy interface does not starve it.
  // Sources of equal priority are dispatched in the order they were added, so posted calls keep
  // their order.
  g_idle_add_full(G_PRIORITY_DEFAULT, RunQueued, new std::function<void()>(std::move(f)), nullptr);
}

// Runs f on the GTK thread and waits for its value (at once when already there).
template <class T>
T OnMain(std::function<T()> f) {
  // Queuing and waiting here would deadlock, as the thread that must run f would be the one
  // waiting.
  if (OnMainThread()) return f();
  // Shared with the queued function, because a caller that gives up below may return while that
  // function is still in the queue.
  auto p = std::make_shared<std::promise<T>>();
  auto fut = p->get_future();
  Post([p, f] { p->set_value(f()); });
  // The wait wakes every 50 ms to see whether the loop has ended, since a function queued after
  // that would not run. The caller then gets a default value, such as 0 or false, and must be able
  // to live with it.
  while (fut.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (g_loop_done.load()) return T{};
  }
  return fut.get();
}

}  // namespace

// One stream of the runtime path: what the server sends goes down a pipe
// the page reads as the response body; what the page posts is queued.
class PipeConn : public StreamConn {
 public:
  // Takes ownership of the pipe's write end and makes it non-blocking. wake_ lets Close interrupt
  // a writer that is waiting for room in the pipe.
  explicit PipeConn(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~PipeConn() override {
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }
  bool Send(std::string_view m) override { return write(m, true); }
  bool TrySend(std::string_view m) override { return write(m, false); }
  void Close() override {
    // The flag is set before the wake-up, so a writer roused from poll sees it on its next turn.
    // The event is not read back, so it stays readable and later polls return at once too.
    closing_.store(true);
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    CloseInput();
  }
  std::optional<std::string> Receive(const base::Context& ctx) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, ctx.StopToken(), [&] { return !q_.empty() || closed_; });
    // Messages queued before the close are still handed out. An empty result means the queue is
    // empty and the input is closed or the context was stopped.
    if (q_.empty()) return std::nullopt;
    std::string m = std::move(q_.front());
    q_.pop_front();
    return m;
  }
  void Put(std::string m) {
    {
      std::lock_guard lock(mu_);
      q_.push_back(std::move(m));
    }
    cv_.notify_all();
  }
  void CloseInput() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  // One message at a time; without `wait` only when the pipe takes its
  // start at once (a message once started is always finished, unless the
  // stream closes).
  bool write(std::string_view m, bool wait) {
    // Held for the whole message, so lines from two senders do not mix in the pipe. TrySend gives
    // up at once when another send is in progress, even if the pipe has room.
    std::unique_lock lock(wmu_, std::defer_lock);
    if (wait) {
      lock.lock();
    } else if (!lock.try_lock()) {
      return false;
    }
    // The newline is what separates messages for the page, so a message with a newline inside
    // would arrive as two.
    std::string line(m);
    line += '\n';
    std::string_view s = line;
    bool started = false;
    while (!s.empty()) {
      if (closing_.load()) return false;
      ssize_t n = ::write(fd_, s.data(), s.size());
      if (n >= 0) {
        s.remove_prefix(static_cast<size_t>(n));
        started = true;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return false;
      // Giving up is allowed while no byte has gone out. After a partial write, stopping would
      // leave half a line in the pipe and the next message would be joined to it, so even TrySend
      // then waits for room.
      if (!wait && !started) return false;
      // Waits for room or for Close; in both cases the loop goes back to the closing_ test before
      // it writes again.
      pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
    }
    return true;
  }

  int fd_;
  int wake_;
  std::atomic<bool> closing_{false};
  std::mutex wmu_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> q_;
  bool closed_ = false;
};

base::PoolOptions PagePool() {
  base::PoolOptions o;
  o.name = "page requests";
  o.max = 64;
  return o;
}

class GtkShell : public Shell {
 public:
  // One window's record. GTK signal handlers keep its raw pointer, so the map holds it through a
  // unique_ptr, which leaves its address unchanged as other windows come and go. window and view
  // become null when the widget is destroyed.
  struct Win {
    uint64_t id = 0;
    std::string name;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string script;
    GtkShell* shell = nullptr;
  };

  GtkApplication* gapp = nullptr;
  App* app = nullptr;
  bool js_value_messages = false;  // the message signal carries a JSCValue
  std::unique_ptr<GtkMenus> menus;  // the GTK thread's
  GdkPixbuf* icon = nullptr;        // the program icon, every window's

  uint64_t NewMenu() override {
    return OnMain<uint64_t>([this] { return menus->NewMenu(); });
  }
  uint64_t AddEntry(uint64_t menu, const EntrySpec& desc, std::function<void(bool)> chosen) override {
    // The arguments are copied into the function rather than referenced, because the caller may
    // give up waiting and return before it runs.
    return OnMain<uint64_t>([=, this] { return menus->AddEntry(menu, desc, chosen); });
  }
  void SetEnabled(uint64_t entry, bool on) override {
    // The comma expression supplies the value OnMain has to return. The caller still waits, so the
    // change is in place when this method returns, unless the loop has ended.
    OnMain<bool>([=, this] { return menus->SetEnabled(entry, on), true; });
  }
  void SetChecked(uint64_t entry, bool on) override {
    OnMain<bool>([=, this] { return menus->SetChecked(entry, on), true; });
  }
  void SetLabel(uint64_t entry, const std::string& label) override {
    OnMain<bool>([=, this] { return menus->SetLabel(entry, label), true; });
  }
  void SetAppMenu(const std::string& title, uint64_t menu) override {
    OnMain<bool>([=, this] { return menus->SetAppMenu(title, menu), true; });
  }
  bool HasTray() override { return GtkMenus::StatusNotifierHost(); }
  void SetTray(const std::string& tooltip, uint64_t menu) override {
    OnMain<bool>([=, this] { return menus->SetTray(tooltip, menu), true; });
  }
  void SetTooltip(const std::string& tooltip) override {
    OnMain<bool>([=, this] { return menus->SetTooltip(tooltip), true; });
  }
  // Start at login: the XDG autostart entry running this program.
  Result<void> RegisterAutostart(const std::string& id) override {
    std::string path = TRY(AutostartPath(id, base::ProcessEnv));
    std::error_code ec;
    // The link names the binary that is running, so the autostart entry does not depend on the
    // working directory or on how the program was called.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error("find the program: " + ec.message());
    return WriteAutostart(path, exe.string());
  }
  Result<void> RemoveAutostart(const std::string& id) override {
    std::string path = TRY(AutostartPath(id, base::ProcessEnv));
    return desktop::RemoveAutostart(path);
  }
  Result<bool> AutostartOn(const std::string& id) override {
    std::string path = TRY(AutostartPath(id, base::ProcessEnv));
    return AutostartExists(path);
  }

  uint64_t Create(const WindowSpec& desc) override {
    return OnMain<uint64_t>([this, desc] { return create(desc); });
  }
  void Navigate(uint64_t id, const std::string& url) override {
    // The window is looked up when the function runs, not when it is queued: it may be destroyed
    // in between, and the call then does nothing.
    Post([this, id, url] {
      if (Win* w = find(id)) webkit_web_view_load_uri(w->view, url.c_str());
    });
  }
  void Show(uint64_t id) override {
    Post([this, id] {
      if (Win* w = find(id)) {
        gtk_widget_show_all(w->window);
        gtk_window_deiconify(GTK_WINDOW(w->window));
        gtk_window_present(GTK_WINDOW(w->window));
      }
    });
  }
  void Hide(uint64_t id) override {
    Post([this, id] {
      if (Win* w = find(id)) gtk_widget_hide(w->window);
    });
  }
  void Close(uint64_t id) override {
    Post([this, id] {
      // Destroying the widget does not raise delete-event, so App is not asked through Closing.
      // OnDestroy still runs and reports the window as closed.
      if (Win* w = find(id)) gtk_widget_destroy(w->window);
    });
  }
  bool Visible(uint64_t id) override {
    return OnMain<bool>([this, id] {
      Win* w = find(id);
      return w != nullptr && gtk_widget_get_visible(w->window);
    });
  }
  void Dialog(DialogKind kind, const std::string& title, const std::string& message,
              const std::vector<std::string>& buttons, int cancel, uint64_t parent,
              std::function<void(int)> pressed) override {
    Post([=, this] { dialog(kind, title, message, buttons, cancel, parent, pressed); });
  }
  Result<void> Browse(const std::string& url) override {
    GError* err = nullptr;
    // Unlike the window calls, this runs on the caller's own thread and returns the launch error
    // directly.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
      std::string text = err != nullptr ? err->message : "failed";
      if (err != nullptr) g_error_free(err);
      return Error(text);
    }
    return Ok();
  }
  void Quit() override {
    Post([this] {
      if (app->RequestQuit()) {
        // The widgets are collected first because each destroy runs OnDestroy, which calls into
        // App. The walk over wins_ is finished by then, so nothing those calls do can disturb it.
        std::vector<GtkWidget*> all;
        for (auto& [id, w] : wins_) {
          if (w->window != nullptr) all.push_back(w->window);
        }
        for (GtkWidget* w : all) gtk_widget_destroy(w);
        g_application_quit(G_APPLICATION(gapp));
      }
    });
  }

  // Must run before a window loads a page of this scheme; the activate handler calls it ahead of
  // Launch. Marking the scheme secure lets its pages count as a secure context, and marking it
  // CORS-enabled lets pages make cross-origin requests to it.
  void RegisterScheme() {
    WebKitWebContext* ctx = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(ctx, std::string(kPageScheme).c_str(), OnScheme, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kPageScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kPageScheme).c_str());
  }

  // Runs a script in the main window and must be called on the GTK thread. done receives "" when
  // there is no window or the script failed, "null" when the result is undefined, and otherwise
  // the result as JSON, so the string a comes back with its quotes.
  void Evaluate(const std::string& script, std::function<void(std::string)> done) {
    Win* w = find(app->mainID());
    if (w == nullptr) return done("");
    // The script finishes after this method has returned, so the callback lives on the heap until
    // the completion handler takes it over and frees it.
    auto* cb = new std::function<void(std::string)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::function<void(std::string)>> f(static_cast<std::function<void(std::string)>*>(data));
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
          std::string out;
          if (v != nullptr) {
            char* j = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
            out = j != nullptr ? j : "null";
            g_free(j);
            g_object_unref(v);
          }
          (*f)(std::move(out));
        },
        cb);
  }

  // Page requests and streams end before the app they serve goes.
  void StopWork() {
    // The pool gets up to five seconds from now to finish its page requests. Streams can stay open
    // without limit, so their tasks are told to stop and are then joined; they use this shell and
    // its app.
    pool_.Shutdown(base::Clock::now() + std::chrono::seconds(5));
    tasks_.Stop();
    tasks_.Join();
  }

 private:
  // A live window (none once it was destroyed).
  Win* find(uint64_t id) {
    auto it = wins_.find(id);
    return it == wins_.end() || it->second->window == nullptr ? nullptr : it->second.get();
  }
  uint64_t idOf(WebKitWebView* view) {
    // A linear search by view. A destroyed window has a null view, and the null test keeps it from
    // matching a null argument.
    for (auto& [id, w] : wins_) {
      if (w->view == view && view != nullptr) return id;
    }
    return 0;
  }

  uint64_t create(const WindowSpec& desc) {
    auto w = std::make_unique<Win>();
    // Ids start at 1, which leaves 0 free to mean no window in the lookups and as a dialog's
    // parent.
    w->id = ++next_;
    w->name = desc.Name;
    w->shell = this;
    w->script = desc.StartScript;
    w->window = gtk_application_window_new(gapp);
    // The application menu is the main window's.
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(w->window), desc.Name == "main");
    GtkWindow* gw = GTK_WINDOW(w->window);
    gtk_window_set_title(gw, desc.Title.c_str());
    if (icon != nullptr) gtk_window_set_icon(gw, icon);
    if (desc.Width > 0 && desc.Height > 0) gtk_window_set_default_size(gw, desc.Width, desc.Height);
    // Either minimum is enough to set the hint; the one left at 0 then puts no limit on its side.
    if (desc.MinWidth > 0 || desc.MinHeight > 0) {
      GdkGeometry g{};
      g.min_width = desc.MinWidth;
      g.min_height = desc.MinHeight;
      gtk_window_set_geometry_hints(gw, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(gw, desc.Resizable);
    if (desc.HideButtons) {
      // A title bar of the window's own with the title alone: the window
      // manager draws no frame (so no minimise, maximise or close button),
      // and is told that the window may only be moved.
      GtkWidget* bar = gtk_header_bar_new();
      gtk_header_bar_set_title(GTK_HEADER_BAR(bar), desc.Title.c_str());
      gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), FALSE);
      gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), "");
      gtk_widget_show(bar);
      gtk_window_set_titlebar(gw, bar);
      gtk_window_set_deletable(gw, FALSE);
      gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_DIALOG);
      gtk_window_set_skip_taskbar_hint(gw, TRUE);
      // The GdkWindow exists only once the widget is realized, so the allowed functions are set
      // from that signal and not here.
      g_signal_connect(w->window, "realize", G_CALLBACK(+[](GtkWidget* win, gpointer) {
                         gdk_window_set_functions(gtk_widget_get_window(win), GDK_FUNC_MOVE);
                       }),
                       nullptr);
      // GTK sizes a non-resizable window by what its content asks for and not by the default size,
      // so the wanted size is requested outright.
      if (!desc.Resizable) gtk_widget_set_size_request(w->window, desc.Width, desc.Height);
    }
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(ucm, "external");
    // The handlers here and below get the record's raw pointer. That is why the record stays in
    // wins_ until after the widget's destruction has finished.
    g_signal_connect(ucm, "script-message-received::external", G_CALLBACK(OnScriptMessage), w.get());
    if (!desc.StartScript.empty()) {
      WebKitUserScript* s =
          webkit_user_script_new(desc.StartScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, s);
      webkit_user_script_unref(s);
    }
    w->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
    // The view holds its own reference to the manager, so the one from its creation is given up
    // here.
    g_object_unref(ucm);
    if (desc.Black) {
      GdkRGBA black{0, 0, 0, 1};
      webkit_web_view_set_background_color(w->view, &black);
    }
    g_signal_connect(w->view, "create", G_CALLBACK(OnCreate), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(OnLoadChanged), w.get());
    g_signal_connect(w->window, "delete-event", G_CALLBACK(OnDelete), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(OnDestroy), w.get());
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    // The id and the raw pointer are taken before the record moves into the map, as w is empty
    // afterwards.
    const uint64_t id = w->id;
    Win* raw = w.get();
    wins_[id] = std::move(w);
    // App learns the window's id before the first load starts, so no request from the page can
    // arrive ahead of it. HTML takes precedence over a URL, and with neither the view stays empty.
    app->WindowCreated(desc.Name, id);
    if (!desc.HTML.empty()) {
      webkit_web_view_load_html(raw->view, desc.HTML.c_str(), "about:blank");
    } else if (!desc.URL.empty()) {
      webkit_web_view_load_uri(raw->view, desc.URL.c_str());
    }
    return id;
  }

  void dialog(DialogKind kind, const std::string& title, const std::string& message,
              const std::vector<std::string>& buttons, int cancel, uint64_t parent,
              std::function<void(int)> pressed) {
    GtkMessageType type = kind == DialogKind::kError      ? GTK_MESSAGE_ERROR
                          : kind == DialogKind::kQuestion ? GTK_MESSAGE_QUESTION
                                                          : GTK_MESSAGE_INFO;
    Win* p = parent != 0 ? find(parent) : nullptr;
    // Title and message are passed through "%s" because these GTK functions take a format string;
    // a percent sign in the text would otherwise be read as a directive.
    GtkWidget* d = gtk_message_dialog_new(p ? GTK_WINDOW(p->window) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                          GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    // The response id of a button is its index, so a pressed button reports its position in the
    // list directly.
    for (size_t i = 0; i < buttons.size(); ++i) gtk_dialog_add_button(GTK_DIALOG(d), buttons[i].c_str(), int(i));
    gtk_dialog_set_default_response(GTK_DIALOG(d), 0);
    struct Ctx {
      std::function<void(int)> pressed;
      int cancel;
    };
    auto* c = new Ctx{std::move(pressed), cancel};
    g_signal_connect_data(
        d, "response", G_CALLBACK(+[](GtkDialog* dlg, int response, gpointer data) {
          auto* c = static_cast<Ctx*>(data);
          // GTK's own responses, such as closing the dialog, are negative and count as the cancel
          // button. With the buttons Yes and No and cancel = 1, pressing No gives 1, and closing
          // the dialog gives -4, which also becomes 1.
          int index = response >= 0 ? response : c->cancel;
          if (c->pressed) c->pressed(index);
          // Cleared after the call so that a further response from the same dialog does not report
          // twice. The record itself is freed by the closure's destroy function once the signal is
          // disconnected.
          c->pressed = nullptr;
          gtk_widget_destroy(GTK_WIDGET(dlg));
        }),
        c, +[](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, GConnectFlags(0));
    gtk_widget_show_all(d);
  }

  static void OnScriptMessage(WebKitUserContentManager*, gpointer result, gpointer data) {
    auto* w = static_cast<Win*>(data);
    // A message can still be delivered after the window was destroyed, when the record is there
    // but its view is null.
    if (w->view == nullptr) return;
    // The signal's argument type depends on the WebKitGTK API in use; RunWindow finds out which
    // one applies before the first window is made.
    JSCValue* v = w->shell->js_value_messages
                      ? static_cast<JSCValue*>(result)
                      : webkit_javascript_result_get_js_value(static_cast<WebKitJavascriptResult*>(result));
    if (v == nullptr || !jsc_value_is_string(v)) return;
    char* s = jsc_value_to_string(v);
    std::string text = s != nullptr ? s : "";
    g_free(s);
    const char* uri = webkit_web_view_get_uri(w->view);
    std::string page = uri != nullptr ? uri : "";
    // Stream input goes straight to its stream and does not pass through App's message handling.
    if (base::HasPrefix(text, kStreamPrefix)) {
      w->shell->streamInput(w->id, text.substr(kStreamPrefix.size()));
      return;
    }
    // WebKitGTK does not say which frame posted; a sender counts as the
    // top-level document.
    w->shell->app->onMessage(w->id, text, page, true);
  }

  // Called when a page asks for a new window. The address is handed to App's route, and the null
  // result tells WebKit that no view was made for it.
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* w = static_cast<Win*>(data);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = req != nullptr ? webkit_uri_request_get_uri(req) : nullptr;
    if (uri != nullptr) w->shell->app->route(uri);
    return nullptr;
  }

  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (ev != WEBKIT_LOAD_FINISHED || w->script.empty()) return;
    // The same script was also added to the content manager in create, so it can run twice for one
    // load and has to tolerate that.
    webkit_web_view_evaluate_javascript(view, w->script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    // GTK reads TRUE as handled and keeps the window, so the answer from Closing is inverted:
    // permission to close gives FALSE, and GTK goes on to destroy the window.
    return w->shell->app->Closing(w->id) ? FALSE : TRUE;
  }

  static void OnDestroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    GtkShell* sh = w->shell;
    const uint64_t id = w->id;
    // The pointers are cleared before App is told, so a lookup made during Closed already finds no
    // such window.
    w->window = nullptr;
    w->view = nullptr;
    sh->app->Closed(id);
    // Released later: the signal handlers still hold the record.
    Post([sh, id] { sh->wins_.erase(id); });
  }

  static void OnScheme(WebKitURISchemeRequest* req, gpointer data) {
    static_cast<GtkShell*>(data)->scheme(req);
  }

  void scheme(WebKitURISchemeRequest* req) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
    const uint64_t id = view != nullptr ? idOf(view) : 0;
    const std::string uri = webkit_uri_scheme_request_get_uri(req);
    PageRequest pr;
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    pr.Method = method != nullptr ? method : "GET";
    // The target: everything after "orim-app://localhost".
    std::string_view rest = uri;
    rest.remove_prefix(std::min(rest.size(), kPageOrigin.size()));
    pr.Target = rest.empty() || rest[0] != '/' ? "/" + std::string(rest) : std::string(rest);
    pr.Window = id != 0 ? std::to_string(id) : "";
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
      soup_message_headers_foreach(
          h,
          +[](const char* name, const char* value, gpointer p) {
            auto* hs = static_cast<std::vector<std::pair<std::string, std::string>>*>(p);
            hs->emplace_back(name, value);
          },
          &pr.Headers);
    }
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(req)) {
      // The body is read here on the GTK thread, until its end or the first error; after an error
      // the bytes read so far are kept.
      char buf[16384];
      gssize n;
      while ((n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr)) > 0) pr.Body.append(buf, size_t(n));
      g_object_unref(body);
    }
    // The path is tested without its query, while the full target is what gets passed on.
    std::string_view path = std::string_view(pr.Target).substr(0, pr.Target.find('?'));
    if (RuntimePath(path)) {
      stream(req, id, pr.Target);
      return;
    }
    // The server may block (the store, the disk): off the GTK thread, on
    // the page pool's threads, answered back on the GTK thread.
    g_object_ref(req);
    // The extra reference taken just above keeps the request alive while a worker holds it. The
    // worker does not finish the request itself: WebKit calls belong on the GTK thread, so it
    // posts the answer, and the reference is dropped there.
    auto ok = pool_.Submit([this, req, pr = std::move(pr)] {
      // The answer's body goes on to the web view without a copy.
      auto resp = std::make_shared<PageResponse>(app->HandlePage(pr));
      Post([req, resp] {
        finish(req, std::move(*resp));
        g_object_unref(req);
      });
    });
    // A refused job will not run its function, so the request is answered with 503 and its
    // reference released on the spot.
    if (!ok) {
      finish(req, PageResponse{503, {{"Content-Type", "text/plain; charset=utf-8"}}, "busy\n"});
      g_object_unref(req);
    }
  }

  // Answers a scheme request with a complete response and must run on the GTK thread. The caller
  // keeps its own reference to the request.
  static void finish(WebKitURISchemeRequest* req, PageResponse resp) {
    // The stream reads the body where it is: the bytes own the string.
    auto* body = new std::string(std::move(resp.Body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(in, gint64(body->size()));
    g_object_unref(in);
    webkit_uri_scheme_response_set_status(r, guint(resp.Status), nullptr);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string type = "application/octet-stream";
    for (const auto& [k, v] : resp.Headers) {
      // Header names are compared without regard to case. The type is needed separately because
      // WebKit takes it through its own setter; a response without one is sent as
      // application/octet-stream.
      if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) type = v;
      soup_message_headers_append(h, k.c_str(), v.c_str());
    }
    webkit_uri_scheme_response_set_content_type(r, type.c_str());
    // The response takes ownership of the header object, so it is not released here.
    webkit_uri_scheme_response_set_http_headers(r, h);
    webkit_uri_scheme_request_finish_with_response(req, r);
    g_object_unref(r);
  }

  // "/_orim/stream/<kind>?sid=<id>": only the main window; the body is
  // a blank line, then the server's messages, one a line.
  void stream(WebKitURISchemeRequest* req, uint64_t window, const std::string& target) {
    std::string_view t = target;
    std::string_view path = t.substr(0, t.find('?'));
    constexpr std::string_view kStream = "/_orim/stream/";
    std::string kind = base::HasPrefix(path, kStream) ? std::string(path.substr(kStream.size())) : "";
    std::string sid;
    // "?sid=ab&x=1" gives "ab". Without a later ampersand find returns npos, the computed length
    // becomes huge, and substr stops at the end of the text.
    if (auto q = t.find("sid="); q != std::string_view::npos) sid = std::string(t.substr(q + 4, t.find('&', q) - q - 4));
    if (window == 0 || window != app->mainID() || kind.empty()) {
      finish(req, NotFound());
      return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      finish(req, NotFound());
      return;
    }
    // Each end of the pipe has one owner from here on: the connection closes the write end, and
    // the input stream, created with TRUE, closes the read end.
    auto conn = std::make_shared<PipeConn>(fds[1]);
    // WebKit hands the page the answer only with its first bytes: a blank
    // line (which the page skips) lets the page write to a stream whose
    // server waits for the page's first message (the browser stream's
    // hello) before it sends anything.
    (void)conn->TrySend("");
    GInputStream* in = g_unix_input_stream_new(fds[0], TRUE);
    // A length of -1 tells WebKit the size is unknown, so the page reads until the write end
    // closes.
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(in, -1);
    g_object_unref(in);
    webkit_uri_scheme_response_set_status(r, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(r, "text/plain; charset=utf-8");
    webkit_uri_scheme_request_finish_with_response(req, r);
    g_object_unref(r);
    {
      std::lock_guard lock(mu_);
      // Registered before the task starts; otherwise a stream that ended at once would erase its
      // entry first and leave a dead one behind. Script messages arrive on this same thread, so
      // none can slip in between the answer and the registration.
      if (!sid.empty()) streams_[{window, sid}] = conn;
    }
    tasks_.Go("stream", [this, conn, kind, window, sid](const base::Context& ctx) {
      struct Sink : StreamConn {
        std::shared_ptr<PipeConn> c;
        bool Send(std::string_view m) override { return c->Send(m); }
        bool TrySend(std::string_view m) override { return c->TrySend(m); }
        void Close() override { c->Close(); }
        std::optional<std::string> Receive(const base::Context& x) override { return c->Receive(x); }
      } sink;
      sink.c = conn;
      // Blocks for the life of the stream. Afterwards the map entry and the task's own references
      // go, which destroys the connection; its write end closes, and the page sees the end of the
      // body.
      app->HandleStream(ctx, kind, window, sink);
      std::lock_guard lock(mu_);
      streams_.erase({window, sid});
    });
  }

  void streamInput(uint64_t window, const std::string& rest) {
    // Splits at the first colon, so a sid cannot contain one but a message can: "s1:a:b" is the
    // message "a:b" for stream s1. Input for an unknown stream is dropped.
    auto colon = rest.find(':');
    if (colon == std::string::npos || window != app->mainID()) return;
    // The shared reference keeps the connection alive after the lock is released, even if its task
    // ends just then, so Put runs without holding mu_.
    std::shared_ptr<PipeConn> c;
    {
      std::lock_guard lock(mu_);
      auto it = streams_.find({window, rest.substr(0, colon)});
      if (it != streams_.end()) c = it->second;
    }
    if (c) c->Put(rest.substr(colon + 1));
  }

  uint64_t next_ = 0;
  std::map<uint64_t, std::unique_ptr<Win>> wins_;  // the GTK thread's
  // Guards streams_, which the GTK thread fills and searches while stream tasks erase from it.
  std::mutex mu_;
  std::map<std::pair<uint64_t, std::string>, std::shared_ptr<PipeConn>> streams_;
  // The pool and the tasks are declared last, so they are destroyed before the maps and the mutex
  // their work uses.
  base::Pool pool_{PagePool()};
  base::TaskGroup tasks_;
};

// Runs the whole desktop program and returns its exit code: 0 also when another copy is already
// running, 1 when the lock cannot be registered. app, shell and updates live in this frame, which
// outlasts the loop, so handlers and hooks can hold plain pointers to them.
int RunWindow(Options opts, RunServer server, const std::function<void(App&)>& setup) {
  Log log;
  log.Clocks = opts.Clocks;
  g_set_prgname("orim-agent");
  g_set_application_name("Orim AI");
  // The single-instance lock: a second start hands over to the first
  // (which shows its window) and ends.
  GApplication* lock = g_application_new(kLockID, G_APPLICATION_DEFAULT_FLAGS);
  GError* err = nullptr;
  if (!g_application_register(lock, nullptr, &err)) {
    log.Print(std::string("desktop: ") + (err != nullptr ? err->message : "single-instance lock failed"));
    if (err != nullptr) g_error_free(err);
    g_object_unref(lock);
    return 1;
  }
  if (g_application_get_is_remote(lock)) {
    g_application_activate(lock);
    // The activation is only queued on the bus connection: sent before this
    // process ends, or the running copy never hears of this start.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_object_unref(lock);
    return 0;
  }
  GtkShell shell;
  shell.gapp = gtk_application_new(kAppID, G_APPLICATION_NON_UNIQUE);
  // Asks the installed signal for its parameter type at run time, which tells OnScriptMessage how
  // to read its argument.
  guint sig = g_signal_lookup("script-message-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
  GSignalQuery q{};
  g_signal_query(sig, &q);
  shell.js_value_messages = q.n_params == 1 && q.param_types[0] == JSC_TYPE_VALUE;
  App app(std::move(opts), shell, log);
  shell.app = &app;
  app.Server = std::move(server);
  // Desktop updates, for this build's platform.
  Updates updates(app, shell, std::string(update::BuildOS()));
  updates.Clocks = app.options().Clocks;
  {
    update::Options uo;
    uo.Current = app.options().Version;
    uo.OS = std::string(update::BuildOS());
    uo.Arch = std::string(update::BuildArch());
    uo.Logf = [&log](std::string_view line) { log.Print(line); };
    uo.Proxy = [&updates](const base::Context& ctx) { return updates.proxy(ctx); };
    updates.UseUpdater(update::New(std::move(uo)));
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // An unreadable link leaves the path empty and does not stop the start.
    updates.Executable = ec ? std::string() : exe.string();
    updates.Attach();
    app.Started = [&updates](const base::Context& ctx) { updates.startUpdateChecks(ctx); };
    // A settings change of the running server (update.auto) reaches the
    // boxes; the watch ends with the server.
    app.ServerChanged = [&updates](daemon::Daemon* d) {
      if (d != nullptr) {
        updates.watchAutoSetting(DaemonUpdates(*d));
      } else {
        updates.stopAutoWatch();
      }
    };
  }
  // Called after the hooks above are in place and before the loop starts, so a hook that setup
  // assigns replaces the one set here.
  if (setup) setup(app);
  g_signal_connect(lock, "activate", G_CALLBACK(+[](GApplication*, gpointer a) {
                     auto* app = static_cast<App*>(a);
                     app->log().Print("desktop: another start of the program handed over to this one");
                     app->ShowWindow();
                   }),
                   &app);
  struct Start {
    GtkShell* shell;
    App* app;
    bool started = false;
  } st{&shell, &app};
  g_signal_connect(shell.gapp, "activate", G_CALLBACK(+[](GApplication* ga, gpointer p) {
                     auto* s = static_cast<Start*>(p);
                     // The start-up work below must happen once; a further activation just brings
                     // the window forward.
                     if (s->started) {
                       s->app->ShowWindow();
                       return;
                     }
                     s->started = true;
                     // Keeps running when the last window closes.
                     g_application_hold(ga);
                     // The steps are ordered by need: the scheme, the icon and the menus have to
                     // exist before Launch can open a window that uses them.
                     s->shell->RegisterScheme();
                     // The program icon: the windows' and the dialogs'.
                     s->shell->icon = IconPixbuf();
                     if (s->shell->icon != nullptr) gtk_window_set_default_icon(s->shell->icon);
                     s->shell->menus = std::make_unique<GtkMenus>(s->shell->gapp);
                     s->app->buildMenus();
                     // An interrupt or terminate signal is a quit request
                     // like the menu's.
                     for (int sig : {SIGINT, SIGTERM}) {
                       // GLib runs this callback from the main loop and not inside a signal
                       // handler, so it may call Quit like any other code. The source stays
                       // installed, so a second signal is handled the same way.
                       g_unix_signal_add(sig, +[](gpointer a) -> gboolean {
                         static_cast<App*>(a)->Quit();
                         return G_SOURCE_CONTINUE;
                       }, s->app);
                     }
                     s->app->Launch();
                     StartPageProbe([shell = s->shell](const std::string& script, std::function<void(std::string)> done) {
                       shell->Evaluate(script, std::move(done));
                     });
                   }),
                   &st);
  // No arguments are passed on, so GTK does not parse the command line.
  int status = g_application_run(G_APPLICATION(shell.gapp), 0, nullptr);
  // Set before StopWork, which waits for workers: one blocked in OnMain on a loop that has ended
  // sees this flag and returns, where it would otherwise hold up the join.
  g_loop_done.store(true);
  shell.StopWork();
  updates.runAfterStop();
  // The menus were built on the application object, so they go before its last reference is
  // released below.
  shell.menus.reset();
  if (shell.icon != nullptr) g_object_unref(shell.icon);
  int code = app.AfterShutdown();
  // A failure of the loop itself becomes exit code 1, but a nonzero code from App takes
  // precedence.
  if (status != 0 && code == 0) {
    log.Print(fmt::format("desktop: the window shell ended with status {}", status));
    code = 1;
  }
  // A nonzero code ends the process at this point, without running the destructors of this frame
  // or the exit handlers.
  if (code != 0) ::_exit(code);
  g_object_unref(shell.gapp);
  g_object_unref(lock);
  return code;
}

}  // namespace orim::desktop
