// The checks of the machine the doctor command runs on: database, disk,
// key file, ports, root guard, service, tool bundle and the platform's own.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/syserr.h"
#include "doctor/doctor.h"
#include "engine/engine.h"
#include "install/install.h"
#include "paths/paths.h"
#include "secrets/keyfile.h"
#include "secrets/secrets.h"
#include "store/migrations.h"
#include "store/shared.h"
#include "store/store.h"

namespace orim::doctor {
namespace {

// lstat does not follow links, so a link whose target is gone still counts as present. Exists
// below uses stat and reports such a link as missing.
bool Lexists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

bool Exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

Check Database(const base::Context& ctx, const std::string& path) {
  Check c;
  c.Name = "database";
  if (!store::Exists(path)) {
    // Nothing at the path is normal before the first start and gives "warn". Something there that
    // store::Exists rejects, such as a dangling link, gives "fail".
    if (!Lexists(path)) {
      c.Status = "warn";
      c.Detail = "no database yet at " + path + " (the daemon creates it on its first start)";
      c.HasVersion = true;
      return c;
    }
    c.Status = "fail";
    c.Detail = path + " is not a regular file";
    return c;
  }
  c.HasVersion = true;
  auto [ictx, cancel] = ctx.WithTimeout(kDatabaseTimeout);
  store::Inspection in = store::Inspect(ictx, path);
  cancel();
  // err is a result, not a flag: false means that the inspection failed. The same holds for err in
  // Bundle.
  if (!in.err) {
    c.Status = "fail";
    c.Detail = Cut("quick_check failed: " + in.err.error().What(), 300);
    return c;
  }
  const store::Info& i = in.info;
  if (!i.SQLite.empty()) c.Version = "SQLite " + i.SQLite;
  std::string sizes = size(i.Size);
  if (i.WALSize > 0) sizes += ", wal " + size(i.WALSize);
  const int64_t ours = store::SchemaVersion();
  c.Detail = fmt::format("{}, schema {}/{}, {}, journal {}", path, i.Schema, ours, sizes, i.JournalMode);
  // The schema is tested first, so schema 7 of 9 gives "warn" even in WAL mode. The journal mode
  // decides only once the schema is no longer behind.
  if (i.Schema < ours) {
    c.Status = "warn";
    c.Detail += ": not migrated yet (the daemon migrates on start)";
  } else if (i.JournalMode == "wal") {
    c.Status = "ok";
  } else {
    c.Status = "warn";
    c.Detail += ": not in WAL mode (the daemon sets it on start)";
  }
  return c;
}

Result<int64_t> freeSpace(const std::string& folder) {
  struct statvfs st{};
  if (::statvfs(folder.c_str(), &st) != 0) return base::PathErrno("statfs", folder, errno);
  // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
  // of f_frsize. Both are widened first so that the product is computed in 64 bits: 25600 blocks
  // of 4096 bytes are 104857600.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

Check Disk(const std::string& folder, const FreeSpaceFunc& free) {
  Check c;
  c.Name = "disk";
  std::string p = paths::Clean(folder);
  // The folder may not have been created yet and statvfs needs an existing path, so this climbs to
  // the nearest existing parent: "/a/b/c" becomes "/a" if only that exists. The root is its own
  // parent, which ends the loop.
  while (!Exists(p)) {
    const std::string parent = paths::Dir(p);
    if (parent == p) break;
    p = parent;
  }
  auto bytes = free ? free(p) : freeSpace(p);
  if (!bytes) {
    c.Status = "warn";
    c.Detail = "cannot read the free space of " + p + ": " + bytes.error().What();
    return c;
  }
  c.Detail = fmt::format("{} free on {}", size(*bytes), p);
  // The lower limit must be tested first, as anything below it is also below kDiskWarn. Exactly
  // 104857600 bytes is already "warn", not "fail".
  if (*bytes < kDiskFail) {
    c.Status = "fail";
    c.Detail += ": the database and its backups need room";
  } else if (*bytes < kDiskWarn) {
    c.Status = "warn";
    c.Detail += ": running low";
  } else {
    c.Status = "ok";
  }
  return c;
}

Check KeyFile(const base::Context& ctx, const std::string& path, store::Store* st, const std::string& os) {
  Check c;
  c.Name = "secret_key";
  secrets::KeyFileRead got = secrets::ReadKeyFile(path);
  // Only a file that doesn't exist takes this branch. Any other read error goes on to the "fail"
  // below.
  if (!got.key && base::IsNotExist(got.key.error())) {
    if (st != nullptr) {
      // With a store at hand, CheckStartup can object to the missing key, and its message becomes
      // the detail. Without a store that can't be asked, and the result is "warn".
      if (auto r = secrets::CheckStartup(ctx, path, *st, nullptr); !r) {
        c.Status = "fail";
        c.Detail = r.error().What();
        return c;
      }
    }
    c.Status = "warn";
    c.Detail = "no secret key at " + path +
               " yet (created when the first secret is saved); back it up separately from the database once it "
               "exists";
    return c;
  }
  if (!got.key) {
    c.Status = "fail";
    c.Detail = Cut(path + ": " + got.key.error().What(), 300);
    return c;
  }
  // The key was read, but with a warning about the file. The os argument only chooses which repair
  // command is shown.
  if (!got.warning.empty()) {
    c.Status = "warn";
    const std::string system = os.empty() ? paths::RunningOS() : os;
    if (system == "windows") {
      c.Detail = got.warning + " (icacls \"" + path + "\" /inheritance:r /grant:r \"%USERNAME%\":F SYSTEM:F)";
    } else {
      c.Detail = got.warning + " (chmod 600 \"" + path + "\")";
    }
    return c;
  }
  c.Status = "ok";
  c.Detail = path + " (only you and SYSTEM)";
  return c;
}

Check Port(const std::string& name, const std::string& host, int64_t port) {
  Check c;
  c.Name = name;
  // The port is tested by really listening on it. A failure is only a "warn", since the running
  // daemon may be what holds it.
  auto l = install::Listen(host, port);
  if (l) {
    c.Status = "ok";
    c.Detail = fmt::format("{}:{} free", host, port);
    return c;
  }
  c.Status = "warn";
  c.Detail = fmt::format("{}:{} in use ({}); fine if Orim AI is running", host, port, l.error().What());
  return c;
}

Check RootGuard(const std::string& os, int euid, const std::optional<EnvTable>& env) {
  Check c;
  c.Name = "root_guard";
  if (os != "linux" || euid != 0) {
    c.Status = "skip";
    c.Detail = fmt::format("uid {}: not root, so IS_SANDBOX=1 (set only for a root daemon on Linux) is not needed",
                           euid);
    return c;
  }
  std::string value;
  // Only the given table is consulted, not the process environment. Without one the value stays
  // empty and the result is "fail".
  if (env) {
    auto it = env->find("IS_SANDBOX");
    if (it != env->end()) value = it->second;
  }
  c.Status = value == "1" ? "ok" : "fail";
  c.Detail = fmt::format(
      "uid 0 (root); IS_SANDBOX={} is set on every spawn so the agent may skip permission prompts as root (an "
      "undocumented engine switch: recheck it after engine upgrades)",
      value);
  return c;
}

Check Service(const base::Context& ctx, service::Manager& m) {
  Check c;
  c.Name = "service";
  const std::string file = m.File();
  // Lexists is used so that a service file that is a dangling link still counts as installed and
  // its state is asked for.
  if (file.empty() || !Lexists(file)) {
    c.Status = "skip";
    c.Detail = "no service installed (" + file + "); orim-agent install sets it up";
    return c;
  }
  auto st = m.State(ctx);
  if (!st) {
    c.Status = "warn";
    c.Detail = m.Name() + ": " + st.error().What();
    return c;
  }
  c.Status = st->Running ? "ok" : "warn";
  c.Detail = m.Name() + " is " + st->Word;
  return c;
}

std::vector<Check> Bundle(const std::string& data_dir, std::shared_ptr<const bundle::Manifest> manifest,
                          std::string platform, const std::optional<std::map<std::string, bool>>& enabled) {
  // The shared pointer is held for the whole call, which keeps the tools referenced in the loop
  // alive.
  if (!manifest) manifest = bundle::BuiltIn();
  if (platform.empty()) {
    auto p = engine::DetectHost().Platform();
    if (p) platform = *p;
  }
  std::vector<Check> out;
  for (const bundle::Tool& t : manifest->Tools) {
    Check c;
    c.Name = "bundle_" + t.ID;
    std::string note;
    // A tool that is not in the table gets no note; the note never changes the status.
    if (enabled) {
      auto it = enabled->find(t.ID);
      if (it != enabled->end()) note = it->second ? "; on for new runs" : "; switched off in Settings";
    }
    // Tested before Verify, so a tool without a release for this platform is a "skip" and not a
    // missing install.
    if (!t.Asset(platform)) {
      c.Status = "skip";
      c.Detail = fmt::format("{} {} has no release for {}", t.ID, t.Version, platform);
      out.push_back(std::move(c));
      continue;
    }
    c.HasVersion = true;
    auto [v, err] = bundle::Verify(data_dir, manifest, t.ID);
    if (err) {
      c.Status = "ok";
      // The first 12 digits are enough to recognise the hash in one line.
      const std::string sha = v.SHA256.substr(0, 12);
      c.Detail = fmt::format("{}, sha256 {} matches the pinned release, {} files{}{}", v.Status.Dir, sha, v.Files,
                             v.Linked ? ", command linked" : ", command not linked yet", note);
      c.Version = t.Version;
      if (!v.Status.Exec.empty()) c.Path = v.Status.Exec.front();
    } else if (v.Status.State == "missing" && v.Status.Detail == "not installed") {
      c.Status = "warn";
      c.Detail = "not installed (the daemon downloads it at start, unless safe mode or ORIM_AGENT_SKIP_BUNDLE=1)" +
                 note;
    } else {
      c.Status = "fail";
      c.Detail = Cut(err.error().What(), 300) + note;
      c.Version = t.Version;
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace orim::doctor
