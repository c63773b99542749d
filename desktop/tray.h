// The GTK shell's menus and tray: every menu is a GMenu whose entries are
// actions of the GTK application ("app.entry-<id>", check boxes as boolean
// states), so the application menu (the main window's menu bar) and the
// tray's GtkMenu are built from the same model. The tray icon goes through
// libayatana-appindicator and only when a StatusNotifier host is on the
// session bus. All calls on the GTK thread.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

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
  };
  struct Entry {
    uint64_t id = 0;
    GSimpleAction* action = nullptr;
    GMenu* section = nullptr;
    int index = 0;
    std::string accel;
    std::function<void(bool)> chosen;
  };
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
