// The GTK shell's menus and tray: every entry is an action of the GTK
// application ("app.entry-<id>", check boxes as boolean states). The
// application menu (the main window's menu bar) is a GMenu over them; the
// tray's GtkMenu is made of plain items and check items bound to the same
// actions (a menu made from the model would be all check items to the
// panel, which reads the widgets' types). The tray icon goes through
// libayatana-appindicator, only when a StatusNotifier host is on the session
// bus, with the program icon from its own icon folder. All calls on the GTK
// thread.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app.h"

namespace orim::desktop {

class GtkMenus {
 public:
  explicit GtkMenus(GtkApplication* gapp) : gapp_(gapp) {}
  ~GtkMenus();
  GtkMenus(const GtkMenus&) = delete;
  GtkMenus& operator=(const GtkMenus&) = delete;

  uint64_t NewMenu();
  uint64_t AddEntry(uint64_t menu, const EntrySpec& desc, std::function<void(bool)> chosen);
  void SetEnabled(uint64_t entry, bool on);
  void SetChecked(uint64_t entry, bool on);
  void SetLabel(uint64_t entry, const std::string& label);
  void SetAppMenu(const std::string& title, uint64_t menu);
  void SetTray(const std::string& tooltip, uint64_t menu);
  void SetTooltip(const std::string& tooltip);

  // Whether org.kde.StatusNotifierWatcher is on the session bus with a
  // registered host (a panel that shows tray icons).
  static bool StatusNotifierHost();

 private:
  struct Menu {
    GMenu* root = nullptr;
    GMenu* section = nullptr;  // the entries after the last separator
    std::vector<uint64_t> entries;  // in order, separators too
  };
  struct Entry {
    uint64_t id = 0;
    EntryKind kind = EntryKind::kItem;
    std::string label;
    GSimpleAction* action = nullptr;
    GMenu* section = nullptr;
    int index = 0;
    std::string accel;
    std::function<void(bool)> chosen;
    GtkWidget* tray_item = nullptr;  // its item in the tray menu, if any
  };
  static GtkWidget* TrayItem(const Entry& e);
  static GMenuItem* Item(const Entry& e, const std::string& label);

  GtkApplication* gapp_;
  uint64_t next_ = 0;
  std::map<uint64_t, Menu> menus_;
  std::map<uint64_t, std::unique_ptr<Entry>> entries_;
  void* indicator_ = nullptr;  // the AppIndicator
  GtkWidget* tray_menu_ = nullptr;
};

// "CmdOrCtrl+q" and the like in GTK's accelerator form ("<Control>q").
std::string GtkAccel(const std::string& shortcut);

}  // namespace orim::desktop
