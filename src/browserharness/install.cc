// Installing the pinned harness with uv from the hash-pinned lock, the
// reviewed replacement of its daemon IPC module, and the command shims.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"
#include "browserharness/browserharness.h"
#include "browserharness/data.h"
#include "browserharness/internal.h"
#include "browserharness/proc.h"
#include "bundle/bundle.h"
#include "engine/engine.h"
#include "outbound/outbound.h"
#include "winacl/winacl.h"

namespace orim::browserharness {


namespace {

// Brings the pinned harness into its venv and proves on later calls that it is still the expected
// one. Ensure is the way in: under one lock it prepares the home, tries to repair the IPC module,
// installs if the record or the module's hash does not fit, and then writes the command shims. An
// install removes the old record first and writes the new one last, so a record stands for an
// install that ran to its end. The IPC module is judged by its SHA-256 on each check, apart from
// the record.
constexpr std::string_view kRecordName = ".kelmo-browser-harness.json";

// Held for the whole of Ensure, so that two calls in this process can't build the same venv at
// once.
std::mutex& InstallMutex() {
  static std::mutex m;
  return m;
}

std::mutex& AcceptedMutex() {
  static std::mutex m;
  return m;
}

std::vector<std::string> HashLines(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : base::Split(text, "\n")) {
    std::string_view t = base::TrimSpace(line);
    // Blank lines and lines starting with # are skipped, so the hash texts can carry notes.
    if (t.empty() || t.front() == '#') continue;
    out.emplace_back(t);
  }
  return out;
}

// Returns the shared list itself, so hold AcceptedMutex while using it. The first call fills it
// from the embedded text.
std::vector<std::string>& Accepted() {
  static std::vector<std::string> v = HashLines(kReleaseIPCSHAText);
  return v;
}

bool RegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void Log(const base::LogFunc& logf, const std::string& line) {
  if (logf) logf(line);
}

}  // namespace

std::string ReviewedIPCSHA() {
  auto lines = HashLines(kReviewedIPCSHAText);
  return lines.empty() ? std::string() : lines.front();
}

// Returns a copy made under the lock, so PatchIPC can search it without holding the mutex.
std::vector<std::string> AcceptedReleaseIPCSHA() {
  std::lock_guard l(AcceptedMutex());
  return Accepted();
}

void SetAcceptedReleaseIPCSHA(std::vector<std::string> hashes) {
  std::lock_guard l(AcceptedMutex());
  Accepted() = std::move(hashes);
}

// Part of the install record: when the embedded lock changes, the stored hash no longer fits and
// Ensure installs again.
std::string LockSHA() { return engine::SHA256Hex(kLock); }

Result<std::string> fileSHA(const std::string& path) { return engine::SHA256File(path); }

std::string IPCPath(const std::string& data_dir, std::string_view goos) {
  if (GOOSOr(goos) == "windows") return Join(VenvDir(data_dir), "Lib/site-packages/browser_harness/_ipc.py");
  // The python3.12 in this path has to agree with the version that install passes to uv venv.
  return Join(VenvDir(data_dir), "lib/python3.12/site-packages/browser_harness/_ipc.py");
}

// ---- the record -----------------------------------------------------------------

bool recorded(const std::string& data_dir) {
  auto data = ReadSmall(Join(VersionDir(data_dir), kRecordName), 1 << 16);
  if (!data) return false;
  auto v = json::ParseJSON(*data);
  if (!v || !v->IfObj()) return false;
  const json::Obj& o = *v->IfObj();
  const json::Value* version = o.Get("version");
  const json::Value* lock = o.Get("lock_sha256");
  // The record must name the pinned version and the current lock. A record that can't be read, or
  // with a field of another type, counts as not installed.
  if (!version || !version->IfString() || *version->IfString() != kVersion) return false;
  if (!lock || !lock->IfString() || *lock->IfString() != LockSHA()) return false;
  // The record can outlive the venv, so the program itself must be there too.
  return RegularFile(Exe(data_dir));
}

bool ipcOK(const std::string& data_dir) { return VerifyIPC(IPCPath(data_dir)).has_value(); }

// The module is hashed only when the record fits.
bool Installed(const std::string& data_dir) { return recorded(data_dir) && ipcOK(data_dir); }

// ---- the IPC module -----------------------------------------------------------

Result<void> VerifyIPC(const std::string& path) {
  auto sum = fileSHA(path);
  if (!sum) return Wrapped(errIPC, ": " + sum.error().What());
  if (*sum == ReviewedIPCSHA()) return Ok();
  return Wrapped(errIPC, fmt::format(" (sha256 {})", *sum));
}

Result<void> PatchIPC(const std::string& path) {
  auto sum = fileSHA(path);
  if (!sum) return Wrapped(errIPC, ": " + sum.error().What());
  const std::string reviewed = ReviewedIPCSHA();
  // Already replaced, so repeated calls change nothing.
  if (*sum == reviewed) return Ok();
  const auto accepted = AcceptedReleaseIPCSHA();
  // Only a module known from a release is overwritten. One with any other content is refused, and
  // Ensure then reinstalls.
  if (std::find(accepted.begin(), accepted.end(), *sum) == accepted.end()) {
    return Wrapped(errIPC, fmt::format(" (sha256 {}); refusing to patch it", *sum));
  }
  // Checked before the disk is touched, so a replacement and a hash that have drifted apart leave
  // the installed file as it was.
  if (engine::SHA256Hex(kIPCReplacement) != reviewed) {
    return Wrapped(errIPC, ": the embedded replacement does not match its reviewed hash");
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return ErrnoError("stat", path);
  // Drops the file type and keeps the permission bits: 0100644 becomes 0644.
  const mode_t mode = st.st_mode & 07777;
  // In the same folder as the target, so the rename stays within one file system and swaps the
  // file in one step. A reader sees the old module or the new one, not half of it.
  const std::string tmp = path + ".kelmo.tmp";
  ::unlink(tmp.c_str());
  if (auto w = winacl::WriteFile(tmp, kIPCReplacement, mode); !w) {
    ::unlink(tmp.c_str());
    return Fail(w.error());
  }
  // The umask may have narrowed the bits; the file keeps the old ones.
  (void)::chmod(tmp.c_str(), mode);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Built before the unlink, which could change errno.
    Error err = ErrnoError("rename", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  // Python may load compiled code in place of the source, so the cached files of the old module,
  // such as _ipc.cpython-312.pyc, are removed.
  const std::string cache = Join(std::filesystem::path(path).parent_path().string(), "__pycache__");
  if (DIR* d = ::opendir(cache.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n(e->d_name);
      if (base::HasPrefix(n, "_ipc.") && base::HasSuffix(n, ".pyc")) ::unlink(Join(cache, n).c_str());
    }
    ::closedir(d);
  }
  // Hashes the file on disk once more, so success rests on what was really written.
  return VerifyIPC(path);
}

// ---- shims ------------------------------------------------------------------------

namespace {

// A batch file reads a percent sign as the start of a variable, and two of them as one plain sign:
// "50%" becomes "50%%".
std::string DoublePercent(std::string_view s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

Result<void> replace(const std::string& path, std::string_view content) {
  // An equal shim is not written again. Otherwise the new text goes to a temporary file and is
  // renamed, so a command started meanwhile does not read a partial script.
  if (auto cur = ReadSmall(path, 1 << 16); cur && *cur == content) return Ok();
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  TRY(winacl::WriteFile(tmp, content, 0755));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return ErrnoError("rename", tmp);
  return Ok();
}

}  // namespace

std::string ShShim(const std::string& helper, const std::string& data_dir) {
  // exec puts the helper in place of the shell, so its exit status and signals reach the caller
  // directly. The quoted $@ keeps arguments with spaces whole, and the -- ends the shim's own
  // options.
  return fmt::format("#!/bin/sh\n# written by orim-agent (browser-harness {})\nexec {} browser-harness --dir {} -- \"$@\"\n",
                     kVersion, base::ShQuote(helper), base::ShQuote(data_dir));
}

std::string CmdShim(const std::string& helper, const std::string& data_dir) {
  // The @ keeps cmd from echoing the line, and the quotes hold paths with spaces together.
  return fmt::format("@\"{}\" browser-harness --dir \"{}\" -- %*\r\n", DoublePercent(helper), DoublePercent(data_dir));
}

Result<void> WriteShims(const std::string& data_dir, const std::string& helper, std::string_view goos) {
  const bool windows = GOOSOr(goos) == "windows";
  TRY(winacl::MkdirAll(BinDir(data_dir), 0755));
  // Both command names lead to the same helper call.
  for (std::string_view name : {"browser-harness", "browser-use"}) {
    const std::string base = Join(BinDir(data_dir), name);
    std::string sh_helper = helper;
    if (windows) {
      TRY(replace(base + ".cmd", CmdShim(helper, data_dir)));
      // On Windows each name gets a .cmd file and a sh script. The script's helper path uses
      // forward slashes: C:\a\b becomes C:/a/b.
      std::replace(sh_helper.begin(), sh_helper.end(), '\\', '/');
    }
    TRY(replace(base, ShShim(sh_helper, data_dir)));
  }
  return Ok();
}

// ---- uv ------------------------------------------------------------------------------

std::vector<std::string> uvEnv(const std::string& data_dir, const std::optional<std::map<std::string, std::string>>& extra,
                               const base::LookupEnv& lookup) {
  // Starts from a fixed list, not from the inherited environment, and keeps uv's cache and Python
  // below the harness root.
  std::vector<std::string> env = {
      "UV_CACHE_DIR=" + Join(Root(data_dir), "uv-cache"),
      "UV_PYTHON_INSTALL_DIR=" + Join(Root(data_dir), "python"),
      "UV_NO_CONFIG=1",
      "UV_NO_PROGRESS=1",
      "UV_PYTHON_PREFERENCE=only-managed",
  };
  // Just these variables are taken over, and one that is not set is left out rather than passed
  // empty.
  for (const char* name : {"PATH", "HOME", "USERPROFILE", "SYSTEMROOT", "TEMP", "TMP", "TMPDIR", "LOCALAPPDATA", "APPDATA"}) {
    if (auto v = lookup ? lookup(name) : std::nullopt) env.push_back(std::string(name) + "=" + *v);
  }
  if (extra) {
    for (const auto& [k, v] : *extra) env.push_back(k + "=" + v);  // std::map: sorted by name
  }
  return env;
}

namespace {

Result<void> run(const base::Context& ctx, const Options& opts, const std::vector<std::string>& env,
                 const std::string& program, const std::vector<std::string>& args) {
  // A supplied runner takes over completely: the time limit and the shortened error text below
  // apply only to the built-in one.
  if (opts.Run) return opts.Run(ctx, env, program, args);
  auto [c, cancel] = ctx.WithTimeout(std::chrono::minutes(15));
  Collected got = Collect(c, program, args, env);
  cancel();
  if (got.status) return Ok();
  std::string out(base::TrimSpace(got.output));
  // Keeps the end of the output: of 1000 characters the last 600 remain, with dots in front.
  if (out.size() > 600) out = "..." + out.substr(out.size() - 600);
  out = outbound::Redact(out);
  return Errorf("{} {}: {}: {}", std::filesystem::path(program).filename().string(), args.empty() ? "" : args[0],
                got.status.error().What(), out);
}

Result<void> install(const base::Context& ctx, const Options& opts) {
  const std::string& dd = opts.DataDir;
  const std::string goos = GOOSOr(opts.GOOS);
  TRY(winacl::MkdirAll(VersionDir(dd), 0700));
  ::unlink(Join(VersionDir(dd), kRecordName).c_str());
  std::error_code ec;
  // The old venv goes before uv builds a new one, so no package of an earlier install is mixed in.
  std::filesystem::remove_all(VenvDir(dd), ec);
  const std::string lock = Join(VersionDir(dd), "requirements.lock");
  TRY(winacl::WriteFile(lock, kLock, 0600));
  Log(opts.Logf, fmt::format("browser-harness: installing {} (hash-pinned) into {}", kVersion, VenvDir(dd)));
  const auto env = uvEnv(dd, opts.Env);
  TRY(run(ctx, opts, env, opts.UV, {"venv", "--no-config", "--python", "3.12", VenvDir(dd)}));
  const std::string python =
      goos == "windows" ? Join(VenvDir(dd), "Scripts/python.exe") : Join(VenvDir(dd), "bin/python");
  // With --require-hashes a package whose hash is not in the lock stops the install, and
  // --no-build rules out building from source.
  TRY(run(ctx, opts, env, opts.UV,
          {"pip", "install", "--no-config", "--require-hashes", "--no-build", "--python", python, "-r", lock}));
  // Skipped with a supplied runner, which need not create real files.
  if (!opts.Run && !RegularFile(Exe(dd, goos))) {
    return Errorf("browser-harness is missing after the install ({})", Exe(dd, goos));
  }
  // Must come before the record: if the module can't be replaced, no record is written and the
  // next Ensure installs again.
  TRY(PatchIPC(IPCPath(dd, goos)));
  const std::string record = TRY(EncodeJSON(
      json::Obj{{"version", kVersion}, {"lock_sha256", LockSHA()}, {"at", RFC3339(Clock::now())}}));
  TRY(winacl::WriteFile(Join(VersionDir(dd), kRecordName), record, 0600));
  Log(opts.Logf, fmt::format("browser-harness: installed {}", kVersion));
  return Ok();
}

}  // namespace

Result<bool> Ensure(const base::Context& ctx, const Options& opts) {
  std::lock_guard l(InstallMutex());
  const std::string& dd = opts.DataDir;
  TRY(PrepareHome(dd));
  // A fitting record with a wrong module needs only the patch, which spares a full install. A
  // failure is just logged, because the Installed test below decides.
  if (recorded(dd) && !ipcOK(dd)) {
    if (auto p = PatchIPC(IPCPath(dd)); !p) Log(opts.Logf, fmt::format("browser-harness: {}; reinstalling", p.error().What()));
  }
  bool installed = false;
  if (!Installed(dd)) {
    // Reached only when something has to be fetched; a complete install passes in offline mode
    // too.
    if (opts.Offline) return Errorf("not installed; downloads are off (safe mode)");
    if (opts.UV.empty()) return Sentinel(ErrNoUV);
    TRY(install(ctx, opts));
    installed = true;
  }
  // Done on each call, not only after an install, so a changed helper path reaches the shims.
  if (!opts.Helper.empty()) {
    if (auto w = WriteShims(dd, opts.Helper, opts.GOOS); !w) {
      // The detail tells whether this call installed the harness before the
      // shims failed.
      return Error(kErrGeneric, "writing the browser-harness commands: " + w.error().What(), w.error())
          .WithDetail(installed);
    }
  }
  // True only if this call ran the install; a repaired module alone gives false.
  return installed;
}

}  // namespace orim::browserharness
