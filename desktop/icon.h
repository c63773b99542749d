// The program icon: a 64x64 PNG built into the program (desktop/icon.png,
// drawn by scripts/draw-icon). The windows show it, and the tray shows it
// from a private icon folder the program writes it into.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>
#include <string_view>

namespace orim::desktop {

// The icon's name in the icon folder (and the tray item's icon name).
inline constexpr const char* kIconName = "ai.orim.agent";

// The PNG's bytes.
std::string_view IconPNG();
// The icon as a pixbuf (a new reference; nullptr when it does not decode).
GdkPixbuf* IconPixbuf();
// Writes the icon into the private icon folder (in the user's runtime
// folder) as <folder>/<name>.png and, in the theme layout,
// <folder>/hicolor/64x64/apps/<name>.png; the folder, or empty when it
// cannot be written.
std::string WriteIconFolder();

}  // namespace orim::desktop
