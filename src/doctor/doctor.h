// Diagnoses the outside programs, settings and local files the agent
// depends on: one Check per finding, printed as lines or JSON.
//
// Two callers: the server's cached doctor (daemon: RunAll over CoreOptions of its core, cached for 60 s)
// and the doctor command (cli), which adds the local checks. No check fails as an operation: every problem
// is a check with "warn" or "fail" and a detail that says what to do. Every outside program runs under a
// time-out and is killed when it expires.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "bundle/bundle.h"
#include "json/json.h"
#include "netproxy/netproxy.h"
#include "service/service.h"

namespace orim::store {
class Store;
}
namespace orim::core {
class Env;
}

namespace orim::doctor {

using EnvTable = std::map<std::string, std::string>;

struct Check {
  std::string Name;
  std::string Status;  // "ok", "warn", "fail" or "skip"
  std::string Detail;
  std::optional<std::string> Version;
  bool HasVersion = false;  // this kind of check reports a version at all
  std::string Path;

  // {"name","status","detail"[,"version"][,"path"]}: "version" only with
  // HasVersion (null when none was found), "path" only when not empty.
  json::Obj JSON() const;
  // The compact text of JSON(), without HTML escaping.
  std::string MarshalJSON() const;
};

struct Account {
  bool SignedIn = false;
  std::string Display;
};

struct Options {
  std::string OS;  // empty: the running system
  std::string ClaudeBin;
  std::string CDPURL;
  std::string WikiPath;
  std::string WikiRemote;
  std::optional<EnvTable> Env;  // none: the process environment
  std::string EngineMissing;
  std::optional<netproxy::Settings> Proxy;  // present: the proxy check runs
  std::optional<doctor::Account> Account;   // present: the account check runs
};

inline constexpr auto kVersionTimeout = std::chrono::seconds(5);
inline constexpr auto kCDPTimeout = std::chrono::milliseconds(1500);
inline constexpr auto kRemoteTimeout = std::chrono::seconds(6);
inline constexpr auto kDatabaseTimeout = std::chrono::seconds(5);

// The search path used when the one at hand is empty.
std::string DefaultSearchPath();

// The shared checks, in order; each bounded by its own time-out.
std::vector<Check> RunAll(const base::Context& ctx, const Options& o);

// One line per check; returns the names of the "fail" checks in order.
std::vector<std::string> Print(std::ostream& out, const std::vector<Check>& checks);

// Only PATH, HOME, LANG, USER, LOGNAME and the *_proxy variables (any case).
EnvTable FilterEnv(const EnvTable& env);

// A name with "/", "\" or ":" is a path (returned when it is an executable
// file); any other name is searched along the path list. "" when not found.
std::string LookPath(const std::string& name, const std::string& search_path);

// The options of RunAll from a core: what was gathered, and the first
// failure (the options gathered before it come with it).
struct Gathered {
  Options Opts;
  std::optional<Error> Err;
};
Gathered CoreOptions(const base::Context& ctx, const core::Env& env);

// The process runner of every check: (exit code, output). 124 "timed out"
// when the time-out or the context ends first (the program is killed), 127
// with the start error when it cannot start. A zero time-out is 5 s.
struct RunResult {
  int Code = 0;
  std::string Output;
};
RunResult run(const base::Context& ctx, const std::vector<std::string>& args, std::chrono::nanoseconds timeout,
              const std::optional<EnvTable>& env, const std::string& dir);

// The generic check of a program: found (on the environment's PATH unless
// a path is given) and asked for --version.
Check Binary(const base::Context& ctx, const std::string& name, const std::string& path, bool fatal,
             const std::optional<EnvTable>& env, std::chrono::nanoseconds timeout, const std::string& label,
             const std::string& missing);

// A size for people: "512 B", "1.5 kB", "3.0 GB".
std::string size(int64_t bytes);
// The first n code points of a text.
std::string Cut(std::string_view s, size_t n);

// ---- the single shared checks (RunAll's parts)
Check GitCheck(const base::Context& ctx, const std::string& os, const std::optional<EnvTable>& env);
Check EngineCheck(const base::Context& ctx, const Options& o);
Check FFmpegCheck(const base::Context& ctx, const std::optional<EnvTable>& env);
Check CDPCheck(const base::Context& ctx, const std::string& url);
Check WikiRemoteCheck(const base::Context& ctx, const std::string& wiki, const std::string& remote,
                      const std::optional<EnvTable>& env);
Check ProxyCheck(const netproxy::Settings& s);
Check AccountCheck(const doctor::Account& a);

// ---- the local checks of the doctor command

inline constexpr int64_t kDiskWarn = 1073741824;  // below: "warn"
inline constexpr int64_t kDiskFail = 104857600;   // below: "fail"

Check Database(const base::Context& ctx, const std::string& path);
// The free bytes available to this user in a folder.
using FreeSpaceFunc = std::function<Result<int64_t>(const std::string& folder)>;
Result<int64_t> freeSpace(const std::string& folder);
Check Disk(const std::string& folder, const FreeSpaceFunc& free = {});
// os: the system whose repair hint the permissions warning gets (empty:
// the running one).
Check KeyFile(const base::Context& ctx, const std::string& path, store::Store* st, const std::string& os = "");
Check Port(const std::string& name, const std::string& host, int64_t port);
Check RootGuard(const std::string& os, int euid, const std::optional<EnvTable>& env);
Check Service(const base::Context& ctx, service::Manager& m);
// One check per tool of the manifest (none: the built-in one); an empty
// platform is this host's; enabled holds the tools switched on or off.
std::vector<Check> Bundle(const std::string& data_dir, std::shared_ptr<const bundle::Manifest> manifest,
                          std::string platform, const std::optional<std::map<std::string, bool>>& enabled);
// The checks of this system's platform; none on Linux and macOS.
std::vector<Check> PlatformChecks(const base::Context& ctx, const std::optional<EnvTable>& env,
                                  const std::vector<std::string>& private_paths);

// ---- the Windows checks, over what they read of the system

// Reads a string value: hive ("HKLM" or "HKCU"), key, value name; "" when
// absent. This build has no registry: its stand-in finds nothing.
using RegistryReader =
    std::function<std::string(const std::string& hive, const std::string& key, const std::string& name)>;
struct Platform {
  RegistryReader Registry;                                    // none: the stand-in
  std::function<Result<void>(const std::string& path)> ACL;  // none: winacl::Check
  std::string Executable;                                     // the running program
  std::string InstallDir;                                     // DesktopInstallDir
};
// "Programs\Orim Agent" under LOCALAPPDATA; "" when that is not set.
std::string DesktopInstallDir(const base::LookupEnv& lookup = {});
std::string WebView2Version(const RegistryReader& reg);
Check GitBash(const std::optional<EnvTable>& env);
Check WebView2(const std::string& version);
Check ACL(const std::vector<std::string>& private_paths, const std::function<Result<void>(const std::string&)>& check);
Check DesktopHelper(const std::string& executable, const std::string& install_dir);
// git_bash, webview2, acl and token_helper for "windows"; none elsewhere.
std::vector<Check> PlatformChecksFor(const std::string& os, const std::optional<EnvTable>& env,
                                     const std::vector<std::string>& private_paths, const Platform& p);

}  // namespace orim::doctor
