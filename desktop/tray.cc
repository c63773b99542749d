/*
 * Keeps one GAction per menu entry and shows it in two places: a GMenu model for the application
 * menu and GTK widgets for the tray. Clicks in either place go through the action, which calls the
 * entry's callback, and enabled or checked changes reach both views from the action. Labels are
 * not part of the action, so SetLabel updates each view itself. A menu is made first, then filled,
 * then given to SetAppMenu or SetTray.
 */
#include "tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include "icon.h"

namespace orim::desktop {

// Turns "CmdOrCtrl+Shift+N" into "<Control><Shift>N". Modifiers are matched by exact spelling, and
// one not listed here adds nothing to the result.
std::string GtkAccel(const std::string& shortcut) {
  std::string out, rest = shortcut;
  for (;;) {
    auto plus = rest.find('+');
    // A plus in last place is the key itself: "Ctrl++" leaves "+" after the first round and gives
    // "<Control>+".
    if (plus == std::string::npos || plus + 1 == rest.size()) break;
    std::string mod = rest.substr(0, plus);
    rest = rest.substr(plus + 1);
    if (mod == "CmdOrCtrl" || mod == "Ctrl" || mod == "Control") {
      out += "<Control>";
    } else if (mod == "Shift") {
      out += "<Shift>";
    } else if (mod == "Alt") {
      out += "<Alt>";
    }
  }
  return out + rest;
}

GtkMenus::~GtkMenus() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (tray_menu_ != nullptr) {
    // Destroying the menu takes down its items, while the reference taken in SetTray still has to
    // be given back.
    gtk_widget_destroy(tray_menu_);
    g_object_unref(tray_menu_);
  }
  for (auto& [id, e] : entries_) {
    if (e->action != nullptr) g_object_unref(e->action);
  }
  for (auto& [id, m] : menus_) {
    g_object_unref(m.section);
    g_object_unref(m.root);
  }
}

// Menus and entries draw their ids from the same counter, so no id names both. The root holds its
// own reference to each section; the one kept in the Menu marks the section that new entries go
// into.
uint64_t GtkMenus::NewMenu() {
  Menu m;
  m.root = g_menu_new();
  m.section = g_menu_new();
  g_menu_append_section(m.root, nullptr, G_MENU_MODEL(m.section));
  menus_[++next_] = m;
  return next_;
}

GMenuItem* GtkMenus::Item(const Entry& e, const std::string& label) {
  std::string action = "app.entry-" + std::to_string(e.id);
  GMenuItem* item = g_menu_item_new(label.c_str(), action.c_str());
  // The attribute only shows the key in the menu; the key press itself is bound in AddEntry.
  if (!e.accel.empty()) g_menu_item_set_attribute(item, "accel", "s", e.accel.c_str());
  return item;
}

uint64_t GtkMenus::AddEntry(uint64_t menu, const EntrySpec& desc, std::function<void(bool)> chosen) {
  auto mit = menus_.find(menu);
  const uint64_t id = ++next_;
  // An unknown menu still uses up an id. No entry is stored under it, so the setters ignore it.
  if (mit == menus_.end()) return id;
  Menu& m = mit->second;
  // GTK draws the line between sections, so a separator just opens a new one. For A, separator, B,
  // both A and B have index 0, each in its own section. The closed section lives on through the
  // root, which keeps the section pointers of earlier entries valid.
  if (desc.Kind == EntryKind::kSeparator) {
    g_object_unref(m.section);
    m.section = g_menu_new();
    g_menu_append_section(m.root, nullptr, G_MENU_MODEL(m.section));
    auto sep = std::make_unique<Entry>();
    sep->id = id;
    sep->kind = EntryKind::kSeparator;
    entries_[id] = std::move(sep);
    m.entries.push_back(id);
    return id;
  }
  auto e = std::make_unique<Entry>();
  e->id = id;
  e->kind = desc.Kind;
  e->label = desc.Label;
  e->section = m.section;
  // The position within the section, not the menu. It stays right because entries are only
  // appended and SetLabel puts its item back in the same place.
  e->index = g_menu_model_get_n_items(G_MENU_MODEL(m.section));
  e->chosen = std::move(chosen);
  const std::string name = "entry-" + std::to_string(id);
  // The handlers keep this pointer. Moving the unique_ptr into the map does not move the Entry it
  // points to.
  Entry* raw = e.get();
  if (desc.Kind == EntryKind::kCheck) {
    e->action = g_simple_action_new_stateful(name.c_str(), nullptr, g_variant_new_boolean(desc.Checked));
    g_signal_connect(e->action, "change-state", G_CALLBACK(+[](GSimpleAction* a, GVariant* v, gpointer p) {
                       // Connecting to change-state replaces the default handling, so the state
                       // must be set here or the check mark would not move. Setting it does not
                       // raise change-state again.
                       g_simple_action_set_state(a, v);
                       auto* en = static_cast<Entry*>(p);
                       if (en->chosen) en->chosen(g_variant_get_boolean(v));
                     }),
                     raw);
  } else {
    e->action = g_simple_action_new(name.c_str(), nullptr);
    g_signal_connect(e->action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer p) {
                       auto* en = static_cast<Entry*>(p);
                       if (en->chosen) en->chosen(false);
                     }),
                     raw);
  }
  g_simple_action_set_enabled(e->action, desc.Enabled);
  // The application takes its own reference; the entry keeps the first one for the setters and the
  // tray item.
  g_action_map_add_action(G_ACTION_MAP(gapp_), G_ACTION(e->action));
  if (!desc.Shortcut.empty()) {
    e->accel = GtkAccel(desc.Shortcut);
    const std::string full = "app." + name;
    const char* accels[] = {e->accel.c_str(), nullptr};
    gtk_application_set_accels_for_action(gapp_, full.c_str(), accels);
  }
  // Comes after the shortcut step because Item reads the entry's accel.
  GMenuItem* item = Item(*e, desc.Label);
  g_menu_append_item(m.section, item);
  g_object_unref(item);
  entries_[id] = std::move(e);
  m.entries.push_back(id);
  return id;
}

GtkWidget* GtkMenus::TrayItem(const Entry& e) {
  if (e.kind == EntryKind::kSeparator) return gtk_separator_menu_item_new();
  GtkWidget* w = e.kind == EntryKind::kCheck ? gtk_check_menu_item_new_with_label(e.label.c_str())
                                             : gtk_menu_item_new_with_label(e.label.c_str());
  GAction* a = G_ACTION(e.action);
  // Copies the enabled state now and on each later change, which is how SetEnabled reaches the
  // tray.
  g_object_bind_property(a, "enabled", w, "sensitive", G_BINDING_SYNC_CREATE);
  if (e.kind != EntryKind::kCheck) {
    g_signal_connect_object(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer act) {
                              g_action_activate(G_ACTION(act), nullptr);
                            }),
                            a, GConnectFlags(0));
    return w;
  }
  // The box follows the action's state; a click changes the state, which
  // runs the entry's action as a click in the application menu does.
  auto follow = +[](GAction* act, GParamSpec*, gpointer item) {
    GVariant* st = g_action_get_state(act);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), st != nullptr && g_variant_get_boolean(st));
    if (st != nullptr) g_variant_unref(st);
  };
  // Sets the box before "toggled" is connected, so building the item triggers nothing.
  follow(a, nullptr, w);
  g_signal_connect_object(a, "notify::state", G_CALLBACK(follow), w, GConnectFlags(0));
  g_signal_connect_object(w, "toggled", G_CALLBACK(+[](GtkCheckMenuItem* item, gpointer act) {
                            const bool on = gtk_check_menu_item_get_active(item);
                            GVariant* st = g_action_get_state(G_ACTION(act));
                            const bool was = st != nullptr && g_variant_get_boolean(st);
                            if (st != nullptr) g_variant_unref(st);
                            // Breaks the loop between box and action. A click gives on = true, was
                            // = false and changes the state. SetChecked(true) moves the state
                            // first, so the box follows with on = was = true and the callback is
                            // not run.
                            if (on != was) g_action_change_state(G_ACTION(act), g_variant_new_boolean(on));
                          }),
                          a, GConnectFlags(0));
  return w;
}

void GtkMenus::SetEnabled(uint64_t entry, bool on) {
  auto it = entries_.find(entry);
  if (it != entries_.end() && it->second->action != nullptr) g_simple_action_set_enabled(it->second->action, on);
}

// Sets the state directly, past the change-state handler, so a change made by the program does not
// call the entry's callback.
void GtkMenus::SetChecked(uint64_t entry, bool on) {
  auto it = entries_.find(entry);
  if (it == entries_.end() || it->second->action == nullptr) return;
  GSimpleAction* a = it->second->action;
  const GVariantType* t = g_action_get_state_type(G_ACTION(a));
  // Plain entries have no state type, and a state may only be set on a stateful action.
  if (t == nullptr) return;
  g_simple_action_set_state(a, g_variant_new_boolean(on));
}

void GtkMenus::SetLabel(uint64_t entry, const std::string& label) {
  auto it = entries_.find(entry);
  if (it == entries_.end() || it->second->section == nullptr) return;
  Entry& e = *it->second;
  e.label = label;
  if (e.tray_item != nullptr) gtk_menu_item_set_label(GTK_MENU_ITEM(e.tray_item), label.c_str());
  GMenuItem* item = Item(e, label);
  // A GMenu copies an item's attributes when it is added, so a new label needs a new item at the
  // same index.
  g_menu_remove(e.section, e.index);
  g_menu_insert_item(e.section, e.index, item);
  g_object_unref(item);
}

void GtkMenus::SetAppMenu(const std::string& title, uint64_t menu) {
  auto it = menus_.find(menu);
  if (it == menus_.end()) return;
  GMenu* bar = g_menu_new();
  g_menu_append_submenu(bar, title.c_str(), G_MENU_MODEL(it->second.root));
  gtk_application_set_menubar(gapp_, G_MENU_MODEL(bar));
  g_object_unref(bar);
}

// Works once; later calls return early. The tray widgets are built from the entries present now,
// so fill the menu before this call.
void GtkMenus::SetTray(const std::string& tooltip, uint64_t menu) {
  auto it = menus_.find(menu);
  if (it == menus_.end() || indicator_ != nullptr) return;
  tray_menu_ = gtk_menu_new();
  // A new widget has a floating reference; sinking it makes this object an owner until the
  // destructor.
  g_object_ref_sink(tray_menu_);
  for (uint64_t id : it->second.entries) {
    Entry& e = *entries_[id];
    e.tray_item = TrayItem(e);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), e.tray_item);
  }
  gtk_widget_show_all(tray_menu_);
  AppIndicator* ind = app_indicator_new("ai.orim.agent", kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // The panel finds the program icon by its name in the program's own icon
  // folder.
  const std::string icons = WriteIconFolder();
  if (!icons.empty()) app_indicator_set_icon_theme_path(ind, icons.c_str());
  app_indicator_set_title(ind, tooltip.c_str());
  app_indicator_set_menu(ind, GTK_MENU(tray_menu_));
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = ind;
}

// The tooltip text is carried as the indicator's title. Before SetTray has made an indicator this
// does nothing.
void GtkMenus::SetTooltip(const std::string& tooltip) {
  if (indicator_ != nullptr) app_indicator_set_title(static_cast<AppIndicator*>(indicator_), tooltip.c_str());
}

// Asks the session bus whether a panel is there to show tray icons. An error, a missing watcher or
// an unexpected reply type all count as no. The call blocks its thread for up to 2000 ms and does
// not start a watcher that is not running.
bool GtkMenus::StatusNotifierHost() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    if (err != nullptr) g_error_free(err);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &err);
  g_object_unref(bus);
  if (r == nullptr) {
    if (err != nullptr) g_error_free(err);
    return false;
  }
  GVariant* v = nullptr;
  // The property arrives wrapped in a variant, so its inner type is checked before it is read as a
  // boolean.
  g_variant_get(r, "(v)", &v);
  bool on = v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
  if (v != nullptr) g_variant_unref(v);
  g_variant_unref(r);
  return on;
}

}  // namespace orim::desktop
