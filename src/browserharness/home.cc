// The harness folders, its environment, the owner's consent, daemon names,
// the endpoint of the modes cdp_url and own_chrome, DevToolsActivePort and
// the owner's profile folders.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "browserharness/browserharness.h"
#include "browserharness/internal.h"
#include "buildinfo/buildinfo.h"
#include "winacl/winacl.h"

namespace orim::browserharness {

// Turns a data directory into the harness's paths and environment, and decides which browser
// endpoint a call may use. Nearly all paths grow from Root through Join, and PrepareHome creates
// the main folders among them. For the owner's own Chrome, control runs from the consent flag
// through the profile folders in order, the port file in each and a port check, to the first
// websocket address that passes. Parsing is strict: text that does not fit gives an error or an
// empty result, not a repaired value. Small helpers for files, times and errors, shared with the
// other sources, are here too.
std::string RunningOS() {
  std::string os(buildinfo::OS());
  return os.empty() ? std::string("linux") : os;
}

// Lets a caller ask for the paths of another system; an empty name means the one this runs on.
std::string GOOSOr(std::string_view goos) { return goos.empty() ? RunningOS() : std::string(goos); }

// Adds a slash only where one is missing. An absolute second part is not special: "/a" and "b"
// give "/a/b", and an empty first part returns the second unchanged.
std::string Join(const std::string& a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (a.back() == '/') return a + std::string(b);
  return a + "/" + std::string(b);
}

std::string Root(const std::string& data_dir) { return Join(data_dir, "browser-harness"); }
// The version is part of the path, so another pinned version gets its own folder, venv and install
// record.
std::string VersionDir(const std::string& data_dir) { return Join(Root(data_dir), kVersion); }
std::string VenvDir(const std::string& data_dir) { return Join(VersionDir(data_dir), "venv"); }
std::string BinDir(const std::string& data_dir) { return Join(Root(data_dir), "bin"); }
std::string HomeDir(const std::string& data_dir) { return Join(Root(data_dir), "home"); }
std::string WorkspaceDir(const std::string& data_dir) { return Join(HomeDir(data_dir), "agent-workspace"); }
std::string TmpDir(const std::string& data_dir) { return Join(HomeDir(data_dir), "tmp"); }
std::string RuntimeDir(const std::string& data_dir) { return Join(Root(data_dir), "run"); }
std::string AuditPath(const std::string& data_dir) { return Join(Root(data_dir), "audit.log"); }
std::string ConsentPath(const std::string& data_dir) { return Join(Root(data_dir), "own-chrome-consent.json"); }
std::string usedDir(const std::string& data_dir) { return Join(Root(data_dir), "used"); }
std::string lastUsePath(const std::string& data_dir) { return Join(Root(data_dir), "last-call"); }
std::string startReportPath(const std::string& data_dir) { return Join(Root(data_dir), "last-start.json"); }

std::string Exe(const std::string& data_dir, std::string_view goos) {
  if (GOOSOr(goos) == "windows") return Join(VenvDir(data_dir), "Scripts/browser-harness.exe");
  return Join(VenvDir(data_dir), "bin/browser-harness");
}

// StopName, StopSession and TabOwners read BH_TMP_DIR or BH_RUNTIME_DIR back with at(), which
// throws on a missing key, so both have to stay in this map.
std::map<std::string, std::string> Env(const std::string& data_dir) {
  return {
      {"BH_TELEMETRY", "0"},
      {"BROWSER_HARNESS_TELEMETRY", "0"},
      {"ANONYMIZED_TELEMETRY", "false"},
      {"BH_UPDATE_CHECK", "0"},
      {"BH_OPEN_LIVE_URL", "0"},
      {"BROWSER_USE_API_KEY", ""},
      {"BU_BROWSER_ID", ""},
      {"BU_AUTOSPAWN", ""},
      {"BH_TMP_DIR_SHARED", "1"},
      {"BH_RUNTIME_DIR_SHARED", "1"},
      {"BH_HOME", HomeDir(data_dir)},
      {"BH_CONFIG_DIR", HomeDir(data_dir)},
      {"BH_AGENT_WORKSPACE", WorkspaceDir(data_dir)},
      {"BH_TMP_DIR", TmpDir(data_dir)},
      {"BH_RUNTIME_DIR", RuntimeDir(data_dir)},
  };
}

// Folds every failure into nullopt: callers can't tell a missing file from one they may not read,
// and treat both as absent.
std::optional<std::string> ReadSmall(const std::string& path, size_t max) {
  auto f = winacl::OpenFile(path, O_RDONLY | O_CLOEXEC, 0);
  if (!f) return std::nullopt;
  auto data = f->ReadAll(max);
  if (!data) return std::nullopt;
  return *data;
}

Result<void> PrepareHome(const std::string& data_dir) {
  for (const auto& dir : {Root(data_dir), HomeDir(data_dir), WorkspaceDir(data_dir), TmpDir(data_dir),
                          RuntimeDir(data_dir)}) {
    // Mode 0700 closes the folders to other users. The first failure ends the call.
    TRY(winacl::MkdirAll(dir, 0700));
  }
  const std::string path = Join(HomeDir(data_dir), "telemetry.json");
  // Compares the whole content, so a file that was changed is written again on the next call, and
  // an equal one is left alone.
  if (auto cur = ReadSmall(path, 4096); cur && *cur == kTelemetryJSON) return Ok();
  return winacl::WriteFile(path, kTelemetryJSON, 0600);
}

// ---- JSON and times ----------------------------------------------------------

Result<std::string> EncodeJSON(const json::Obj& o) { return json::MarshalHTMLSafe(o); }

std::string RFC3339(TimePoint t) {
  // Rounds down, not towards zero, so a time half a second before the epoch falls into second -1.
  // RFC3339Nano relies on the same rule for a fraction that is never negative.
  const std::time_t secs = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string RFC3339Nano(TimePoint t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string whole = RFC3339(t);
  // A whole second returns here; stripping its zeros below would leave a dot with nothing after
  // it.
  if (ns == 0) return whole;
  // Padding to nine digits keeps leading zeros: 50 ms is 050000000, which is cut to 05 and ends as
  // ".05Z".
  std::string frac = fmt::format("{:09d}", ns);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  whole.pop_back();  // the Z
  return whole + "." + frac + "Z";
}

std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  char tail[40] = {0};
  std::string text(s);
  // All seven fields must be read, so a time without anything after the seconds is refused. The
  // limit of 39 characters leaves room for the final NUL in tail.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%39s", &y, &mo, &d, &h, &mi, &sec, tail) < 7) {
    return std::nullopt;
  }
  std::tm tm{};
  // A struct tm counts years from 1900 and months from 0. timegm below reads the fields as UTC,
  // where mktime would apply the local zone.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  TimePoint t = Clock::from_time_t(timegm(&tm));
  std::string_view rest(tail);
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    int64_t ns = 0;
    int digits = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      // Digits after the ninth are read past but not counted, since nanoseconds can't hold them.
      if (digits < 9) {
        ns = ns * 10 + (rest.front() - '0');
        ++digits;
      }
      rest.remove_prefix(1);
    }
    // Scales a short fraction up: ".25" arrives as 25 with two digits and becomes 250000000.
    for (; digits < 9; ++digits) ns *= 10;
    t += std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns));
  }
  // Only UTC written as Z is accepted. An offset such as +00:00 is refused, and so is text after
  // the Z.
  if (rest != "Z") return std::nullopt;
  return t;
}

// ---- consent -----------------------------------------------------------------

bool HasConsent(const std::string& data_dir) {
  // Whatever goes wrong on the way, from a missing file to broken JSON, counts as no consent.
  auto data = ReadSmall(ConsentPath(data_dir), 1 << 16);
  if (!data) return false;
  auto v = json::ParseJSON(*data);
  if (!v) return false;
  const json::Obj* o = v->IfObj();
  if (o == nullptr) return false;
  const json::Value* at = o->Get("at");
  // A non-empty string is enough; it is not parsed as a time.
  return at != nullptr && at->IfString() != nullptr && !at->IfString()->empty();
}

Result<void> SetConsent(const std::string& data_dir, bool on, TimePoint now) {
  if (!on) {
    // Withdrawing consent deletes the file. One that is already gone is fine, so the call can be
    // repeated.
    if (::unlink(ConsentPath(data_dir).c_str()) != 0 && errno != ENOENT) {
      return Errorf("remove {}: {}", ConsentPath(data_dir), std::strerror(errno));
    }
    return Ok();
  }
  TRY(winacl::MkdirAll(Root(data_dir), 0700));
  const std::string text = TRY(EncodeJSON(json::Obj{{"at", RFC3339(now)}}));
  return winacl::WriteFile(ConsentPath(data_dir), text, 0600);
}

// ---- names -------------------------------------------------------------------

bool ValidName(std::string_view name) {
  // Names become parts of file names. With no slash allowed they stay in their folder, and with no
  // dot allowed the last dot of a runtime file always starts its suffix, which Daemons relies on.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An invalid BU_NAME is treated like an unset one and gives "default", without an error.
std::string daemonName(const base::LookupEnv& lookup) {
  auto v = lookup ? lookup("BU_NAME") : std::nullopt;
  if (v && ValidName(*v)) return *v;
  return "default";
}

// ---- errors and endpoints ----------------------------------------------------

Error Sentinel(const ErrorKind& kind) { return Error(kind, kind.name); }

// Keeps the bare kind as the cause, so code can still recognise it although the message carries
// more detail.
Error Wrapped(const ErrorKind& kind, std::string_view rest) {
  return Error(kErrGeneric, std::string(kind.name) + std::string(rest), Sentinel(kind));
}

std::string Endpoint::HostPort() const {
  // Resolve fills one of the two fields; if both were set, CDPURL would win.
  const std::string& text = !CDPURL.empty() ? CDPURL : WS;
  if (text.empty()) return "";
  auto u = boost::urls::parse_uri_reference(text);
  if (!u || !u->has_authority()) return "";
  std::string host(u->encoded_host_and_port());
  return host;
}

Result<Endpoint> Resolve(std::string_view mode, std::string_view cdp_url, bool consent,
                         const std::vector<std::string>& profile_dirs, const PortCheck& port_check) {
  // Every mode except own_chrome takes this way, where consent and profile folders play no part.
  if (mode != "own_chrome") {
    std::string addr(base::TrimSpace(cdp_url));
    if (addr.empty()) return Sentinel(errNoEndpoint);
    return Endpoint{.CDPURL = addr, .WS = ""};
  }
  // Tested before the loop, so no profile folder is looked at without consent.
  if (!consent) return Sentinel(errNoConsent);
  // The first folder that passes wins, which makes the order of the list a preference.
  for (const auto& dir : profile_dirs) {
    auto p = ReadDevToolsActivePort(Join(dir, "DevToolsActivePort"));
    if (!p) continue;
    // The port file can outlive its browser, so a port that does not answer moves on to the next
    // folder. Without a check function the file alone is believed.
    if (port_check && !port_check(p->Port)) continue;
    return Endpoint{.CDPURL = "", .WS = fmt::format("ws://127.0.0.1:{}{}", p->Port, p->Path)};
  }
  return Sentinel(errNoChrome);
}

bool PortLive(int port) {
  if (port < 1 || port > 65535) return false;
  // Non-blocking, so that connect returns at once and the wait is bounded by the poll below.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 500) == 1) {
      // Writable only means that the attempt is over. SO_ERROR tells success, which is 0, from a
      // refusal.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
    }
  }
  ::close(fd);
  return ok;
}

// ---- DevToolsActivePort --------------------------------------------------------

namespace {

bool BrowserPath(std::string_view s) {
  constexpr std::string_view prefix = "/devtools/browser/";
  if (!base::HasPrefix(s, prefix)) return false;
  std::string_view id = s.substr(prefix.size());
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    // Without slash, question mark or percent sign in the set, the id can't add a further path
    // part or a query to the address.
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

Result<DevToolsPort> ParseDevToolsActivePort(std::string_view content) {
  if (content.size() > 4096) return Wrapped(errDevToolsPort, ": too long");
  std::string text;
  for (size_t i = 0; i < content.size(); ++i) {
    // Turns CR LF into LF; a CR elsewhere is kept.
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    text.push_back(content[i]);
  }
  auto lines = base::Split(text, "\n");
  // Lines after the second are ignored.
  if (lines.size() < 2) return Wrapped(errDevToolsPort, ": want a port and a path");
  std::string port_text(base::TrimSpace(lines[0]));
  auto port = base::ParseInt(port_text);
  // Checked apart from ParseInt, so that a sign is refused whatever that parser accepts: "+9222"
  // fails here.
  bool digits = !port_text.empty();
  for (char c : port_text) digits = digits && c >= '0' && c <= '9';
  if (!digits || !port || *port < 1 || *port > 65535) {
    return Wrapped(errDevToolsPort, ": bad port " + base::Quote(port_text));
  }
  std::string path(base::TrimSpace(lines[1]));
  if (!BrowserPath(path)) return Wrapped(errDevToolsPort, ": bad path " + base::Quote(path));
  return DevToolsPort{static_cast<int>(*port), path};
}

Result<DevToolsPort> ReadDevToolsActivePort(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return Wrapped(errDevToolsPort, fmt::format(": stat {}: {}", path, std::strerror(errno)));
  }
  // Tested before the open, because opening a named pipe for reading could wait for a writer.
  if (!S_ISREG(st.st_mode)) return Wrapped(errDevToolsPort, ": not a regular file");
  auto f = winacl::OpenFile(path, O_RDONLY | O_CLOEXEC, 0);
  if (!f) return Wrapped(errDevToolsPort, ": " + f.error().What());
  // One byte more than the limit tells a long file apart.
  auto data = f->ReadAll(1 << 20);
  if (!data) return Wrapped(errDevToolsPort, ": " + data.error().What());
  return ParseDevToolsActivePort(*data);
}

// ---- the owner's profile folders ---------------------------------------------

std::vector<std::string> ProfileDirs(std::string_view goos, const std::string& home,
                                     const std::string& local_app_data) {
  // Lists candidates without looking at the disk. Resolve tries them in this order, so moving an
  // entry changes which browser is chosen when several are running.
  std::vector<std::string> out;
  const std::string os = GOOSOr(goos);
  if (os == "windows") {
    std::string base = !local_app_data.empty() ? local_app_data : home + "\\AppData\\Local";
    while (base.size() > 1 && (base.back() == '\\' || base.back() == '/')) base.pop_back();
    // Each entry is a copy, which lets the loop below turn its slashes round: "Chromium/User Data"
    // is added as "Chromium\User Data".
    for (std::string e : {"Google/Chrome/User Data", "Google/Chrome Beta/User Data", "Google/Chrome Dev/User Data",
                          "Google/Chrome SxS/User Data", "Chromium/User Data", "BraveSoftware/Brave-Browser/User Data",
                          "Microsoft/Edge/User Data"}) {
      for (char& c : e) {
        if (c == '/') c = '\\';
      }
      out.push_back(base + "\\" + e);
    }
    return out;
  }
  std::vector<std::string> entries;
  if (os == "darwin") {
    entries = {"Library/Application Support/Google/Chrome",
               "Library/Application Support/Google/Chrome Beta",
               "Library/Application Support/Google/Chrome Dev",
               "Library/Application Support/Google/Chrome Canary",
               "Library/Application Support/Chromium",
               "Library/Application Support/BraveSoftware/Brave-Browser",
               "Library/Application Support/Microsoft Edge",
               "Library/Application Support/Arc/User Data"};
  } else {
    // Used for every system that is neither windows nor darwin, the Flatpak folders last.
    entries = {".config/google-chrome",
               ".config/google-chrome-beta",
               ".config/google-chrome-unstable",
               ".config/chromium",
               ".config/BraveSoftware/Brave-Browser",
               ".config/microsoft-edge",
               ".var/app/com.google.Chrome/config/google-chrome",
               ".var/app/org.chromium.Chromium/config/chromium"};
  }
  for (const auto& e : entries) out.push_back(Join(home, e));
  return out;
}

}  // namespace orim::browserharness

namespace orim::browserharness {

bool Exists(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a link whose target is gone still exists.
  return ::lstat(path.c_str(), &st) == 0;
}

// Reads errno, so call it right after the failed call, before a cleanup step can overwrite the
// value.
Error ErrnoError(std::string_view op, const std::string& path) {
  return Errorf("{} {}: {}", op, path, std::strerror(errno));
}

std::optional<Error> JoinErrors(const std::vector<Error>& errs) {
  std::vector<std::string> parts;
  for (const auto& e : errs) {
    if (!e.What().empty()) parts.push_back(e.What());
  }
  if (parts.empty()) return std::nullopt;
  // A single error is returned as it is and keeps its kind. Several become one generic error with
  // the texts on separate lines and the first error as the cause.
  if (errs.size() == 1) return errs.front();
  return Error(kErrGeneric, base::Join(parts, "\n"), errs.front());
}

}  // namespace orim::browserharness
