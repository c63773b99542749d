// The Chromium disk image of macOS: attached read-only with hdiutil at a
// fresh mount point, its Chromium.app copied with ditto, then detached.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/syserr.h"
#include "bundle/bundle.h"
#include "paths/paths.h"
#include "winproc/winproc.h"

namespace orim::bundle {

namespace {

// Runs a program with its standard output and error captured together;
// a failure gives "<program>: <error>: <output>".
orim::Result<void> RunCombined(const base::Context& ctx, const std::string& program, std::vector<std::string> args) {
  int out = ::memfd_create("orim-diskimage-output", MFD_CLOEXEC);
  if (out < 0) return base::PathErrno("memfd_create", program, errno);
  winproc::Cmd cmd = winproc::CommandContext(ctx, program, std::move(args));
  cmd.Stdin = -1;
  cmd.Stdout = out;
  cmd.Stderr = out;
  auto r = winproc::Run(cmd);
  std::string text;
  if (!r) {
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(out, buf, sizeof buf, off);
      if (n <= 0 || text.size() > (1 << 20)) break;
      text.append(buf, static_cast<size_t>(n));
      off += n;
    }
  }
  ::close(out);
  if (!r) {
    const std::string base = program.substr(program.rfind('/') + 1);
    return Error(kErrGeneric, fmt::format("{}: {}: {}", base, r.error().What(), base::TrimSpace(text)), r.error());
  }
  return Ok();
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

}  // namespace

orim::Result<void> unpackBrowserDiskImage(const base::Context& ctx, const std::string& image, const std::string& dir,
                                          const Options& o) {
  std::string tmpl = paths::Join({TempDir(), "orim-chromium-XXXXXX"});
  if (::mkdtemp(tmpl.data()) == nullptr) return base::PathErrno("mkdtemp", tmpl, errno);
  const std::string mount = tmpl;
  struct RemoveIfEmpty {
    std::string path;
    ~RemoveIfEmpty() { ::rmdir(path.c_str()); }
  } cleanup{mount};

  TRY(RunCombined(ctx, o.Hdiutil, {"attach", "-readonly", "-nobrowse", "-noautoopen", "-mountpoint", mount, image}));
  auto copied = RunCombined(ctx, o.Ditto, {paths::Join({mount, "Chromium.app"}), paths::Join({dir, "Chromium.app"})});
  // Detach whatever the copy gave, under a deadline of its own.
  auto [dctx, cancel] = base::Context().WithTimeout(std::chrono::seconds(15));
  auto detached = RunCombined(dctx, o.Hdiutil, {"detach", mount});
  cancel();
  if (!copied && !detached) {
    return Error(kErrGeneric, copied.error().What() + "\n" + detached.error().What(), copied.error());
  }
  if (!copied) return copied;
  return detached;
}

}  // namespace orim::bundle
