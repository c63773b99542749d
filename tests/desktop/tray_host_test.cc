// The real GTK shell in a session with a tray: a StatusNotifier watcher of
// the test's own on the session bus (Xvfb and a bus of its own) takes the
// tray item's registration, and the test reads the item as a panel would:
// its icon must be a file the panel finds, its menu's check boxes only the
// two switches; the windows carry the program icon too.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/gtk_fixture.h"
#include "gtk_shell.h"
#include "icon.h"

namespace orim::desktop {
namespace {

namespace fs = std::filesystem;
using testing::BlankServer;
using testing::Eventually;

// GDBus checks incoming calls against this description before a handler runs: an unlisted method
// is refused, and Call can rely on the argument types given here. The signals are declared but not
// emitted by the watcher.
constexpr const char* kWatcherXML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// The watcher, on a connection and a main loop of its own: the item that
// registers is kept as its bus name and object path.
class Watcher {
 public:
  // Returns only after run has reported success or failure. loop_ and conn_ are written before
  // that report, so other threads see them once the constructor is done. A failed start does not
  // throw; the test has to ask ok().
  Watcher() {
    std::promise<bool> up;
    auto owned = up.get_future();
    thread_ = std::thread([this, &up] { run(up); });
    ok_ = owned.get();
  }
  ~Watcher() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    // The thread uses the connection, the mutex and the item, so it must have ended before the
    // members are destroyed. Destroying a std::thread that is still joinable would also end the
    // program.
    thread_.join();
  }
  bool ok() const { return ok_; }
  // Owned by the watcher and released when its loop ends, so it is usable only while the Watcher
  // lives. The scenario thread makes its blocking calls on it while the watcher's own thread
  // dispatches.
  GDBusConnection* conn() const { return conn_; }
  // Waits for the registration: (bus name, object path).
  std::pair<std::string, std::string> Item() {
    // Blocks until Call has stored a non-empty bus name, without a time limit. The pair is copied
    // under the lock, so a later registration cannot change it under the reader.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !item_.first.empty(); });
    return item_;
  }

 private:
  // The whole life of the watcher's thread: a private context, the connection, the object, the bus
  // name, then the loop and the release of it all. The context is pushed first because GDBus
  // delivers an object's calls to the context that was the thread's default when the object was
  // registered.
  void run(std::promise<bool>& up) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A private connection, not the one g_bus_get_sync shares within the process, so closing it
    // below does not cut off the shell, which runs in the same process. Without a bus address it
    // stays null and the start is reported as failed.
    conn_ = addr == nullptr ? nullptr
                            : g_dbus_connection_new_for_address_sync(
                                  addr,
                                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                  nullptr, nullptr, nullptr);
    g_free(addr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXML, nullptr);
    static const GDBusInterfaceVTable vtable = {Call, Property, nullptr, {}};
    // The object is registered before the name is requested, so a client that sees the name appear
    // already finds the object behind it.
    bool ok = conn_ != nullptr && info != nullptr &&
              g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                                nullptr, nullptr) != 0;
    if (ok) {
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      guint32 reply = 0;
      if (r != nullptr) {
        g_variant_get(r, "(u)", &reply);
        g_variant_unref(r);
      }
      // Any other reply, and the 0 left by a failed call, counts as failure. If another watcher
      // held the name, the item would register there and Item would wait in vain.
      ok = reply == 1;  // the primary owner
    }
    // Reported before the loop runs; calls that arrive in between stay queued in the context and
    // are handled as soon as it does.
    up.set_value(ok);
    if (ok) g_main_loop_run(loop_);
    if (info != nullptr) g_dbus_node_info_unref(info);
    if (conn_ != nullptr) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    g_main_context_pop_thread_default(ctx);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx);
  }

  // Runs on the watcher's thread, with the Watcher as its user data. Both methods get an empty
  // reply, since a caller left without one would wait until its call times out, but only an item's
  // registration is stored.
  static void Call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer p) {
    auto* w = static_cast<Watcher*>(p);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* arg = nullptr;
      // The format borrows the string from params, which belongs to the invocation. It is copied
      // at once, because replying gives the invocation away.
      g_variant_get(params, "(&s)", &arg);
      std::string a = arg != nullptr ? arg : "";
      {
        std::lock_guard lock(w->mu_);
        // The argument is the object path (with the caller's name) or a bus name.
        w->item_ = a.starts_with("/") ? std::make_pair(std::string(sender), a)
                                      : std::make_pair(a, std::string("/StatusNotifierItem"));
      }
      w->cv_.notify_all();
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* Property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer p) {
    auto* w = static_cast<Watcher*>(p);
    // Says yes from the start, although no host ever registers: this answer plays the part of the
    // panel for the shell, which is expected to show a tray because of it.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    std::lock_guard lock(w->mu_);
    const char* items[] = {w->item_.first.c_str(), nullptr};
    // The length is given explicitly, so before any registration the list is empty and does not
    // hold one empty name.
    return g_variant_new_strv(items, w->item_.first.empty() ? 0 : 1);
  }

  // Started in the constructor's body, not in an initialiser, so the mutex, the condition and the
  // item below exist before run can reach them.
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  bool ok_ = false;
  // Guards item_, which the handlers use on the watcher's thread and the scenario reads from its
  // own.
  std::mutex mu_;
  std::condition_variable cv_;
  std::pair<std::string, std::string> item_;
};

// A blocking call with a limit of 5000 ms. The caller owns the reply and must unref it. An error,
// which includes a reply of another type than asked for, is recorded as a test failure and gives
// null, so callers check for null and go on.
GVariant* Call(GDBusConnection* c, const std::string& name, const std::string& path, const char* iface,
               const char* method, GVariant* args, const char* type) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, name.c_str(), path.c_str(), iface, method, args, G_VARIANT_TYPE(type),
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (err != nullptr) {
    ADD_FAILURE() << iface << "." << method << ": " << err->message;
    g_error_free(err);
  }
  return r;
}

// A null dictionary, a missing key and a value that is not a string all give "". The text is
// copied, since the lookup only borrows it from the dictionary.
std::string Str(GVariant* dict, const char* key) {
  const gchar* s = nullptr;
  if (dict == nullptr || !g_variant_lookup(dict, key, "&s", &s) || s == nullptr) return "";
  return s;
}

struct TrayEntry {
  std::string label;  // "-" for a separator
  std::string toggle;  // the toggle type
  // The entry's number in the menu, which a click has to be addressed to.
  int id = 0;
  int state = -1;  // the toggle state, -1 when there is none
};

// The menu's entries in order.
std::vector<TrayEntry> Entries(GVariant* layout) {
  std::vector<TrayEntry> out;
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // A node is its id, its properties and its children, and each child is a variant around a node
  // of the same form. Only direct children are read, so the contents of a submenu would not
  // appear. The "@" parts come as new references, released at the end.
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    GVariant* cp = g_variant_get_child_value(child, 1);
    TrayEntry e;
    e.label = Str(cp, "type") == "separator" ? "-" : Str(cp, "label");
    e.toggle = Str(cp, "toggle-type");
    g_variant_get_child(child, 0, "i", &e.id);
    gint32 state = 0;
    // Without the key the lookup leaves the entry's -1 in place, so a plain entry differs from a
    // box that is off, which has 0.
    if (g_variant_lookup(cp, "toggle-state", "i", &state)) e.state = state;
    out.push_back(e);
    g_variant_unref(cp);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return out;
}

// Runs f on the GTK thread and waits for it.
template <class F>
void OnGtk(F f) {
  // The wait at the end keeps this frame in place while f runs, so f may capture the caller's
  // locals by reference.
  std::promise<void> done;
  auto fut = done.get_future();
  struct Job {
    F f;
    std::promise<void>* done;
  } job{f, &done};
  // Null means the default context, which GTK's running loop owns, so the job is queued for that
  // thread. Use this only while the loop runs: with the context free, GLib may run the job on the
  // calling thread.
  g_main_context_invoke(
      nullptr,
      +[](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        j->f();
        j->done->set_value();
        return G_SOURCE_REMOVE;
      },
      &job);
  fut.wait();
}

// RunWindow keeps the test's thread busy, so the panel's side runs on the scenario thread. Its
// checks record failures instead of returning early, because only the Quit at its end lets
// RunWindow return.
TEST(TrayHost, IconAndMenuAsAPanelSeesThem) {
  const fs::path dir = fs::temp_directory_path() / ("desktop-tray-host-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "run");
  std::ofstream(dir / "data/desktop-state.json") << R"({"first_run_done":true})";
  ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  // Must own its bus name before RunWindow starts the shell. The environment is set before this
  // line because changing it while another thread reads it is not allowed.
  Watcher watcher;
  ASSERT_TRUE(watcher.ok()) << "the test's StatusNotifier watcher did not start";

  // Written without a lock: OnGtk blocks the scenario while the GTK thread adds to it, so there is
  // one writer at a time, and the test reads it after the join.
  std::vector<std::string> failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  };
  std::mutex m;
  // The "any" form is needed because the plain condition variable has no wait that takes a stop
  // token.
  std::condition_variable_any ready_cv;
  bool ready = false;
  Options opts;
  opts.LoadConfig = [dir]() -> Result<config::Config> {
    config::Config c;
    c.DataDir = (dir / "data").string();
    return c;
  };
  auto server = [&](const base::Context& ctx, const config::Config&,
                    AgentHooks& hooks) -> std::pair<int, std::optional<StartError>> {
    // The page server is handed over before the flag is set, so the scenario starts looking only
    // after that.
    hooks.Ready(std::make_shared<BlankServer>());
    std::unique_lock lock(m);
    ready = true;
    ready_cv.notify_all();
    // The condition is never true, so only a stop request ends this wait. While it sleeps the
    // mutex is free for the scenario.
    ready_cv.wait(lock, ctx.StopToken(), [] { return false; });
    hooks.Stopped();
    return {0, std::nullopt};
  };
  std::thread scenario;
  int code = RunWindow(opts, server, [&](App& app) {
    scenario = std::thread([&, a = &app] {
      {
        std::unique_lock lock(m);
        ready_cv.wait(lock, [&] { return ready; });
      }
      check(a->hasTray(), "no tray although a StatusNotifier host is registered");
      auto [name, path] = watcher.Item();
      GVariant* all = Call(watcher.conn(), name, path, "org.freedesktop.DBus.Properties", "GetAll",
                           g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
      GVariant* props = all != nullptr ? g_variant_get_child_value(all, 0) : nullptr;
      const std::string icon = Str(props, "IconName");
      const std::string theme = Str(props, "IconThemePath");
      const gchar* menu = nullptr;
      std::string menu_path;
      // An object path is not a string for GVariant, so Str would find nothing here.
      if (props != nullptr && g_variant_lookup(props, "Menu", "&o", &menu)) menu_path = menu;

      // The panel looks the icon name up in the item's icon folder (flat or
      // in the theme layout), or takes an absolute file name.
      fs::path file;
      // With the icon "orim" and the folder "/run/x" the later candidates are /run/x/orim.png and
      // /run/x/hicolor/64x64/apps/orim.png. The test for an absolute path matters when the folder
      // is empty: "orim.png" could then match a file in the working directory.
      for (const fs::path& p : {fs::path(icon), fs::path(theme) / (icon + ".png"),
                                fs::path(theme) / "hicolor/64x64/apps" / (icon + ".png")}) {
        if (p.is_absolute() && fs::is_regular_file(p)) file = p;
      }
      check(!file.empty(), "the tray icon " + icon + " is not a file the panel finds (icon folder \"" + theme + "\")");
      if (!file.empty()) {
        GdkPixbuf* pb = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
        check(pb != nullptr && gdk_pixbuf_get_width(pb) == 64 && gdk_pixbuf_get_height(pb) == 64,
              "the tray icon is not a 64x64 image");
        if (pb != nullptr) g_object_unref(pb);
      }

      // The menu as the panel shows it: only the two switches are check boxes.
      auto layout = [&]() -> std::vector<TrayEntry> {
        // Asks the item again at each call, so the tick can be watched as it changes. No menu and
        // a failed call both give an empty list.
        if (menu_path.empty()) return {};
        GVariant* r = Call(watcher.conn(), name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
        if (r == nullptr) return {};
        GVariant* root = g_variant_get_child_value(r, 1);
        auto entries = Entries(root);
        g_variant_unref(root);
        g_variant_unref(r);
        return entries;
      };
      auto got = layout();
      check(!got.empty(), "the tray item has no menu");
      {
        std::vector<std::pair<std::string, std::string>> want = {
            {"Open Orim AI", ""},
            {"Open in Browser", ""},
            {"-", ""},
            {"Start at Login", "checkmark"},
            {"Check for Updates\xE2\x80\xA6", ""},
            {"Install Updates Automatically", "checkmark"},
            {"-", ""},
            {"Quit Orim AI", ""},
        };
        std::vector<std::pair<std::string, std::string>> seen;
        std::string shown;
        for (const auto& e : got) {
          seen.emplace_back(e.label, e.toggle);
          shown += e.label + (e.toggle.empty() ? "" : " [" + e.toggle + "]") + "; ";
        }
        check(seen == want, "the tray menu: " + shown);
      }
      // A click on "Start at Login" in the panel turns it on, and the box
      // shows it.
      int login = 0;
      // If the entry is missing, the id stays 0 and the click is skipped; the comparison of the
      // menu has then already recorded the failure.
      for (const auto& e : got) {
        if (e.label == "Start at Login") login = e.id;
      }
      if (login != 0) {
        GVariant* r = Call(watcher.conn(), name, menu_path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", login, "clicked", g_variant_new_int32(0), 0u), "()");
        if (r != nullptr) g_variant_unref(r);
        const fs::path entry = dir / "cfg/autostart/ai.orim.agent.desktop.desktop";
        check(Eventually([&] { return fs::exists(entry); }), "the tray's Start at Login did not turn it on");
        // The reply to the click says nothing about its effect, so the file and the box are both
        // polled, the box by fetching the layout anew each time.
        check(Eventually([&] {
                for (const auto& e : layout()) {
                  if (e.id == login) return e.state == 1;
                }
                return false;
              }),
              "the tray's Start at Login box is not ticked");
      }
      if (props != nullptr) g_variant_unref(props);
      if (all != nullptr) g_variant_unref(all);

      // Every window of the program carries the program icon.
      OnGtk([&] {
        GList* wins = gtk_window_list_toplevels();
        int windows = 0;
        for (GList* l = wins; l != nullptr; l = l->next) {
          // GTK lists all its toplevel windows, also ones it makes for itself; only application
          // windows are held to the icon.
          if (!GTK_IS_APPLICATION_WINDOW(l->data)) continue;
          ++windows;
          // Borrowed from the window and so not released, unlike the image loaded from the tray
          // icon's file above.
          GdkPixbuf* pb = gtk_window_get_icon(GTK_WINDOW(l->data));
          check(pb != nullptr && gdk_pixbuf_get_width(pb) == 64, "a window without the program icon");
        }
        g_list_free(wins);
        // Without this the loop would pass when it found nothing to look at.
        check(windows > 0, "no window");
      });
      a->Quit();
    });
  });
  // The join comes before the failures are read and the folder is deleted, as the scenario uses
  // both.
  scenario.join();
  EXPECT_EQ(code, 0);
  for (const auto& f : failures) ADD_FAILURE() << f;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orim::desktop
