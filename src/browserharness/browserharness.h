// The agent's browser harness: the pinned browser-harness program in a
// private virtual environment under the data directory, the wrapper command
// that every harness call of the agent's shell goes through, the agent's own
// Chrome, the harness daemons and the browser status of the settings page.
//
// Layout (below <data>/browser-harness):
//   0.1.13/            the pinned release: requirements.lock, the install
//                      record, venv/
//   bin/               the shims browser-harness and browser-use
//   home/              the harness home (telemetry.json, agent-workspace, tmp)
//   run/               daemon runtime files bu-<name>.{pid,sock,port,spawnlock,mode}
//   used/<name>, last-call, audit.log, own-chrome-consent.json,
//   last-start.json, chrome-profile/, agents/<id>/chrome-profile/
//
// Folders are owner-only (0700), private files 0600. JSON files of the
// harness are compact, keys in record order, with <, > and & written as
// \u003c, \u003e and \u0026.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clocks.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "json/json.h"

namespace orim::browserharness {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
// Answers whether something accepts connections on 127.0.0.1 at a port.
using PortCheck = std::function<bool(int port)>;

// The pinned release.
inline constexpr std::string_view kVersion = "0.1.13";
inline constexpr std::string_view kInspectURL = "chrome://inspect/#remote-debugging";

// RunningOS is the system this program runs on ("linux", "darwin",
// "windows"); every goos parameter below takes it when empty.
std::string RunningOS();

// ---- home, environment and endpoints ---------------------------------------

std::string Root(const std::string& data_dir);
std::string VersionDir(const std::string& data_dir);
std::string VenvDir(const std::string& data_dir);
std::string BinDir(const std::string& data_dir);
std::string HomeDir(const std::string& data_dir);
std::string WorkspaceDir(const std::string& data_dir);
std::string TmpDir(const std::string& data_dir);
std::string RuntimeDir(const std::string& data_dir);
std::string AuditPath(const std::string& data_dir);
std::string ConsentPath(const std::string& data_dir);
std::string usedDir(const std::string& data_dir);
std::string lastUsePath(const std::string& data_dir);
std::string startReportPath(const std::string& data_dir);
// Exe: the harness program in the venv: Scripts\browser-harness.exe on
// Windows, bin/browser-harness elsewhere.
std::string Exe(const std::string& data_dir, std::string_view goos = "");

// Env: the 15 variables every harness process gets (an empty value is set
// empty so that an inherited one does not reach the harness).
std::map<std::string, std::string> Env(const std::string& data_dir);

// The exact bytes of home/telemetry.json.
inline constexpr std::string_view kTelemetryJSON = "{\n  \"disabled\": true\n}\n";
// PrepareHome creates the root, home, home/agent-workspace, home/tmp and run
// and writes telemetry.json unless it already holds exactly its bytes.
Result<void> PrepareHome(const std::string& data_dir);

bool HasConsent(const std::string& data_dir);
Result<void> SetConsent(const std::string& data_dir, bool on, TimePoint now);

// ValidName: ^[A-Za-z0-9_-]{1,64}$.
bool ValidName(std::string_view name);
// daemonName: BU_NAME when it is a valid name, else "default".
std::string daemonName(const base::LookupEnv& lookup);

struct Endpoint {
  std::string CDPURL;  // the configured DevTools address (mode cdp_url)
  std::string WS;      // a browser WebSocket address from DevToolsActivePort
  // HostPort: host and port of CDPURL when set, else of WS; "" when it does
  // not parse.
  std::string HostPort() const;
  bool operator==(const Endpoint&) const = default;
};

inline constexpr ErrorKind errNoEndpoint{"no browser endpoint is configured (browser.cdp_url)"};
inline constexpr ErrorKind errNoConsent{"the owner has not allowed the agent to use their own Chrome"};
inline constexpr ErrorKind errNoChrome{"Chrome with remote debugging isn't running"};
inline constexpr ErrorKind errDevToolsPort{"DevToolsActivePort"};
// Sentinel: the error of a kind with its own name as the message.
Error Sentinel(const ErrorKind& kind);
// Wrapped: "<kind's message><rest>" keeping the kind in the cause chain.
Error Wrapped(const ErrorKind& kind, std::string_view rest);

// Resolve finds the endpoint of mode cdp_url (any mode but own_chrome) or
// own_chrome.
Result<Endpoint> Resolve(std::string_view mode, std::string_view cdp_url, bool consent,
                         const std::vector<std::string>& profile_dirs, const PortCheck& port_check);
// PortLive: a TCP connection to 127.0.0.1:port opens within 500 ms.
bool PortLive(int port);

struct DevToolsPort {
  int Port = 0;
  std::string Path;
};
Result<DevToolsPort> ParseDevToolsActivePort(std::string_view content);
Result<DevToolsPort> ReadDevToolsActivePort(const std::string& path);

// ProfileDirs: where the owner's Chrome-family browsers keep their user
// data on that system, in search order.
std::vector<std::string> ProfileDirs(std::string_view goos, const std::string& home,
                                     const std::string& local_app_data);

// The harness's JSON form of a record (see the top of this file).
Result<std::string> EncodeJSON(const json::Obj& o);
// RFC 3339 in UTC with whole seconds.
std::string RFC3339(TimePoint t);
// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string RFC3339Nano(TimePoint t);
// Parses either form; nullopt when it does not.
std::optional<TimePoint> ParseRFC3339(std::string_view s);

// ---- installer and IPC patch ---------------------------------------------

inline constexpr ErrorKind ErrNoUV{"uv is not installed yet"};
inline constexpr ErrorKind errIPC{"browser-harness's daemon IPC file is not the reviewed version"};

using RunFunc = std::function<Result<void>(const base::Context& ctx, const std::vector<std::string>& env,
                                           const std::string& program, const std::vector<std::string>& args)>;

struct Options {
  std::string DataDir;
  std::string UV;      // empty: uv is not installed yet
  std::string Helper;  // the program the shims start; empty: no shims
  std::optional<std::map<std::string, std::string>> Env;  // extra variables for uv (proxy)
  bool Offline = false;                                   // safe mode: no downloads
  base::LogFunc Logf;                                     // absent: nothing is logged
  RunFunc Run;                                            // replaces every uv process
  std::string GOOS;  // system of the shims and the venv layout; empty: the running one
};

// The pinned requirements lock, written unchanged into the version folder.
extern const std::string_view kLock;
// The reviewed replacement of the harness's _ipc.py.
extern const std::string_view kIPCReplacement;
// The reviewed SHA-256 of kIPCReplacement.
std::string ReviewedIPCSHA();
// The hashes of the release's own _ipc.py that PatchIPC agrees to replace.
std::vector<std::string> AcceptedReleaseIPCSHA();
// Replaces the accepted release hashes (tests, with the fake release file).
void SetAcceptedReleaseIPCSHA(std::vector<std::string> hashes);

std::string LockSHA();
// Installed: recorded and ipcOK.
bool Installed(const std::string& data_dir);
bool recorded(const std::string& data_dir);
bool ipcOK(const std::string& data_dir);
// Ensure makes the harness usable; true when this call installed it.
Result<bool> Ensure(const base::Context& ctx, const Options& opts);

std::string IPCPath(const std::string& data_dir, std::string_view goos = "");
Result<void> VerifyIPC(const std::string& path);
Result<void> PatchIPC(const std::string& path);
Result<std::string> fileSHA(const std::string& path);

Result<void> WriteShims(const std::string& data_dir, const std::string& helper, std::string_view goos = "");
std::string ShShim(const std::string& helper, const std::string& data_dir);
std::string CmdShim(const std::string& helper, const std::string& data_dir);

// uvEnv: the complete environment of the uv processes.
std::vector<std::string> uvEnv(const std::string& data_dir, const std::optional<std::map<std::string, std::string>>& extra,
                               const base::LookupEnv& lookup = base::ProcessEnv);

// ---- the agent's Chrome ---------------------------------------------------

inline constexpr ErrorKind errAgentBrowser{"the agent browser is still being prepared or no compatible browser was found"};

std::string AgentProfileDir(const std::string& data_dir);
std::string AgentProfileDirFor(const std::string& data_dir, int64_t agent_id);

std::vector<std::string> ChromeCandidates(std::string_view goos, const std::string& home,
                                          const base::LookupEnv& lookup = base::ProcessEnv);
std::string FindChrome(std::string_view goos, const std::string& home, const base::LookupEnv& lookup = base::ProcessEnv);
std::string FindAgentChrome(const std::string& data_dir, std::string_view goos, const std::string& home);
// ChromeArgs: the seven arguments after the browser path.
std::vector<std::string> ChromeArgs(const std::string& profile);

// StartAgentChrome gives the WebSocket endpoint of the agent's Chrome on a
// profile (the first of profiles when given and non-empty, else the main
// agent's), reusing a running one or starting it.
Result<Endpoint> StartAgentChrome(const std::string& data_dir, std::string_view goos, const std::string& home,
                                  const PortCheck& port_check, const std::vector<std::string>& profiles = {});
// LiveEndpoint: "http://127.0.0.1:<port>" of the browser on the profile, or "".
std::string LiveEndpoint(const std::string& profile);

// The fixed waits; tests shorten them.
struct ChromeTimes {
  std::chrono::milliseconds StartTimeout{20000};  // 60 s on Windows
  std::chrono::milliseconds Poll{200};
  std::chrono::milliseconds Handover{5000};
  std::chrono::milliseconds StopWait{10000};
};
ChromeTimes& Times();
std::chrono::milliseconds startTimeout(std::string_view goos);

struct StartReport {
  TimePoint At{};
  std::string Phase;  // find, start, wait, exited
  std::string Error;
  std::string Chrome;
  std::vector<std::string> Tried;
  std::string Profile;
  int Port = 0;
  std::optional<bool> PortLive;
  std::optional<int> ExitCode;
  int64_t WaitedMS = 0;
  int64_t TimeoutMS = 0;
  json::Obj ToJSON() const;
};
void WriteStartReport(const std::string& data_dir, StartReport r);
void ClearStartReport(const std::string& data_dir);
std::optional<StartReport> ReadStartReport(const std::string& data_dir);

// How the rules of the Windows C runtime split a command line, inverted.
std::string quoteWinArg(std::string_view arg);
std::string winCommandLine(const std::string& program, const std::vector<std::string>& args);
// chromePIDOf: the process that holds the profile (here: from the profile's
// SingletonLock, "<host>-<pid>" on this host), 0 for none.
int chromePIDOf(const std::string& profile);
// stopChrome ends that browser process and waits for it at most StopWait.
void stopChrome(int pid);

// ---- the run wrapper -------------------------------------------------------

struct Call {
  std::string Program;
  std::vector<std::string> Args;
  std::vector<std::string> Env;  // sorted NAME=value entries
  browserharness::Endpoint Endpoint;
  std::string Mode;
  bool FellBack = false;
  std::string DataDir;  // the --dir of the call
};

// The preludes put in front of scripts on standard input.
extern const std::string_view domPrelude;
extern const std::string_view screenshotPrelude;

inline constexpr std::string_view kUsage = "usage: orim-agent browser-harness --dir <data dir> -- [browser-harness arguments]";

Result<Call> Prepare(const std::vector<std::string>& args, const base::LookupEnv& lookup,
                     const std::vector<std::string>& environ, const PortCheck& port_check);
int Main(const base::Context& ctx, const std::vector<std::string>& args, const base::LookupEnv& lookup,
         const std::vector<std::string>& environ, std::istream& in, std::ostream& out, std::ostream& err);

struct AuditEvent {
  std::string At;  // empty: now
  std::string Event, Mode, Endpoint, Command, Detail;
};
void Audit(const std::string& data_dir, AuditEvent ev);
inline constexpr int64_t kAuditMax = 1 << 20;
void MarkUse(const std::string& data_dir, TimePoint t);
void MarkNameUse(const std::string& data_dir, std::string_view name, TimePoint t);
bool InUse(const std::string& data_dir, TimePoint now);

std::string stickyMode(const std::string& run_dir, const std::string& name);
void saveStickyMode(const std::string& run_dir, const std::string& name, std::string_view mode);
bool daemonRunning(const std::string& run_dir, const std::string& name);
// addNoProxy works on a name → value map of the environment being built.
void addNoProxy(std::map<std::string, std::string>& env, const Endpoint& ep);

// ---- daemons and tab owners ------------------------------------------------

std::optional<int64_t> RunTask(std::string_view name);
std::vector<std::string> Daemons(const std::string& data_dir);
TimePoint LastUse(const std::string& data_dir, std::string_view name);
Result<void> StopName(const base::Context& ctx, const std::string& data_dir, std::string_view name);
int StopSession(const std::string& data_dir);
using TabMap = std::map<std::string, int64_t>;
// TabOwners: the dedicated tabs of the data directory's daemons and the
// task each belongs to, cached for 2 s on the clocks' monotonic clock.
std::shared_ptr<const TabMap> TabOwners(const std::string& data_dir,
                                        const base::Clocks& clocks = base::RealClocks());
std::vector<std::string> dedicatedTabs(const std::string& log_path);

// The replaceable operations of the daemon stop.
struct DaemonOps {
  std::function<Result<void>(const base::Context&, const std::string& data_dir, const std::string& name)> stopDaemon;
  std::function<bool(const std::string& base)> daemonAlive;
  std::function<bool(int pid)> pidAlive;
  // killDaemon ends the process of a daemon of this data directory; false
  // when it is not one (another user's, not from the harness venv) or ended.
  std::function<bool(const std::string& data_dir, int pid)> killDaemon;
};
DaemonOps& Ops();
// The default operations.
DaemonOps DefaultOps();

// ---- browser status --------------------------------------------------------

inline constexpr ErrorKind errRoot{
    "the agent's own Chrome never runs as root (it would need --no-sandbox): set browser.cdp_url to a browser running as another user"};

struct StateInput {
  std::string DataDir;
  bool Enabled = false;
  std::string Mode;
  std::string CDPURL;
  bool Desktop = false;
  std::vector<std::string> ProfileDirs;
  std::string InstallState;
  std::string InstallDetail;
  bool ChromeInstalled = false;
  std::string Browser;
  std::optional<StartReport> Report;
  bool Root = false;
  PortCheck PortLive;
  std::function<Result<void>(const std::string& addr)> Check;
  TimePoint Now{};  // the zero time skips the in-use test
};

struct Status {
  bool Enabled = false;
  std::string Version{kVersion};
  std::string Mode;
  bool Desktop = false;
  bool Consent = false;
  std::string State;
  std::string Detail;
  std::string CDPURL;
  bool ChromeInstalled = false;
  bool InUse = false;
  std::string InspectURL{kInspectURL};
  std::string LastError;
  std::string LastErrorAt;
  std::string Diagnostic;
  json::Obj ToJSON() const;
};

Status State(const StateInput& in);
std::string Diagnostic(std::string_view goos, std::string_view arch, std::string_view mode,
                       std::string_view browser, const std::optional<StartReport>& report);

}  // namespace orim::browserharness
