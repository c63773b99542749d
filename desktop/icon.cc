/*
 * Hands out the built-in PNG bytes as a view, as a decoded pixbuf and as files on disk. The view
 * from IconPNG feeds both the decoder and the file writer, so each form shows the same image.
 * Nothing is cached: each call decodes or writes afresh.
 */
#include "icon.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace orim::desktop {

extern const unsigned char kIconPNGData[];
extern const unsigned long kIconPNGSize;

namespace {

namespace fs = std::filesystem;

// Replaces path with the bytes: a new file beside it, renamed over it.
bool Replace(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return false;
  const std::string tmp = path.string() + ".tmp";
  // O_TRUNC clears what an interrupted run left behind; O_NOFOLLOW makes the open fail when the
  // temporary name is a symlink.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (std::string_view rest = bytes; ok && !rest.empty();) {
    // One write may take fewer bytes than asked, so the loop goes on with the rest; a result of 0
    // counts as failure.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<size_t>(n));
  }
  ok = ::close(fd) == 0 && ok;
  // Both names are in one folder, so a reader finds either the old file or the complete new one.
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

std::string_view IconPNG() { return {reinterpret_cast<const char*>(kIconPNGData), kIconPNGSize}; }

GdkPixbuf* IconPixbuf() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  const std::string_view png = IconPNG();
  GdkPixbuf* pb = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pb = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf; without this reference the unref below would free it.
    if (pb != nullptr) g_object_ref(pb);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pb;
}

std::string WriteIconFolder() {
  // The runtime folder is the user's own (0700); the icon folder in it too.
  const fs::path dir = fs::path(g_get_user_runtime_dir()) / "orim-agent-desktop" / "icons";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return "";
  fs::permissions(dir.parent_path(), fs::perms::owner_all, ec);
  const std::string file = std::string(kIconName) + ".png";
  if (!Replace(dir / file, IconPNG()) || !Replace(dir / "hicolor" / "64x64" / "apps" / file, IconPNG())) return "";
  return dir.string();
}

}  // namespace orim::desktop
