// The agent's own Chrome: finding a browser, starting it on the agent's
// profile or reusing the one that runs there, waiting for its DevTools
// endpoint, and the report of the last failed start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/context.h"
#include "base/utf8.h"
#include "browserharness/browserharness.h"
#include "browserharness/internal.h"
#include "bundle/bundle.h"
#include "winacl/winacl.h"
#include "winproc/child.h"
#include "winproc/winproc.h"

namespace orim::browserharness {

// One process-wide set of timings, built on the first call and handed out by reference, so a
// change made through it reaches the later waits in this code that read it.
ChromeTimes& Times() {
  static ChromeTimes t;
  return t;
}

// Windows gets a fixed 60 s, whatever Times().StartTimeout holds; the other systems use the
// adjustable value.
std::chrono::milliseconds startTimeout(std::string_view goos) {
  if (GOOSOr(goos) == "windows") return std::chrono::milliseconds(60000);
  return Times().StartTimeout;
}

std::string AgentProfileDir(const std::string& data_dir) { return Join(Root(data_dir), "chrome-profile"); }

// Zero and negative ids share the common profile of AgentProfileDir. Id 7 gets
// agents/7/chrome-profile under the root, so browsers of different agents do not meet in one
// profile.
std::string AgentProfileDirFor(const std::string& data_dir, int64_t agent_id) {
  if (agent_id <= 0) return AgentProfileDir(data_dir);
  return Join(Root(data_dir), fmt::format("agents/{}/chrome-profile", agent_id));
}

// Port 0 lets Chrome choose a free port, which it writes to DevToolsActivePort inside the profile.
// That is why the code here learns the port from that file and never from the command line.
std::vector<std::string> ChromeArgs(const std::string& profile) {
  return {"--user-data-dir=" + profile,
          "--remote-debugging-port=0",
          "--remote-allow-origins=http://127.0.0.1",
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-features=ChromeWhatsNewUI",
          "about:blank"};
}

// ---- candidates ------------------------------------------------------------------

namespace {

// SearchPath: the first executable regular file of that name on PATH.
std::string SearchPath(const std::string& name, const std::string& path_list) {
  for (const auto& dir : base::Split(path_list, ":")) {
    if (dir.empty() || dir.front() != '/') continue;  // relative entries are never searched
    const std::string p = Join(dir, name);
    struct stat st{};
    // stat follows symlinks, so a link to a browser counts. The regular-file test is needed as
    // well as X_OK, because a searchable directory passes X_OK too.
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

}  // namespace

// The order of the list is the order of preference, since FindChrome takes the first hit. The
// Windows and macOS entries are plain guesses that may not exist, while the PATH branch adds only
// files that SearchPath has found.
std::vector<std::string> ChromeCandidates(std::string_view goos, const std::string& home,
                                          const base::LookupEnv& lookup) {
  std::vector<std::string> out;
  const std::string os = GOOSOr(goos);
  // An empty lookup function and an unset variable both read as "", which leads to no candidates
  // from that variable.
  auto get = [&](const char* name) { return lookup ? lookup(name).value_or("") : std::string(); };
  if (os == "windows") {
    for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
      std::string dir = get(var);
      // Without this skip an unset variable would give a path such as
      // \Google\Chrome\Application\chrome.exe, rooted at the current drive.
      if (dir.empty()) continue;
      while (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
      for (const char* rel : {"Google\\Chrome\\Application\\chrome.exe", "Chromium\\Application\\chrome.exe",
                              "Microsoft\\Edge\\Application\\msedge.exe",
                              "BraveSoftware\\Brave-Browser\\Application\\brave.exe"}) {
        out.push_back(dir + "\\" + rel);
      }
    }
    return out;
  }
  if (os == "darwin") {
    for (const std::string& dir : {std::string("/Applications"), Join(home, "Applications")}) {
      for (const char* rel : {"Google Chrome.app/Contents/MacOS/Google Chrome", "Chromium.app/Contents/MacOS/Chromium",
                              "Brave Browser.app/Contents/MacOS/Brave Browser",
                              "Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
                              "Google Chrome Beta.app/Contents/MacOS/Google Chrome Beta"}) {
        out.push_back(Join(dir, rel));
      }
    }
    return out;
  }
  const std::string path = get("PATH");
  for (const char* name :
       {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser", "brave-browser", "microsoft-edge"}) {
    if (std::string p = SearchPath(name, path); !p.empty()) out.push_back(p);
  }
  return out;
}

// Checks again that the candidate exists, as the guessed Windows and macOS paths need it. Gives ""
// when none is there.
std::string FindChrome(std::string_view goos, const std::string& home, const base::LookupEnv& lookup) {
  for (const auto& c : ChromeCandidates(goos, home, lookup)) {
    struct stat st{};
    if (::stat(c.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return c;
  }
  return "";
}

// A browser already installed on the machine wins over the bundled chromium, which is used only
// when FindChrome comes back empty. For the bundle, the first element of Exec is taken as the
// program.
std::string FindAgentChrome(const std::string& data_dir, std::string_view goos, const std::string& home) {
  if (std::string c = FindChrome(goos, home); !c.empty()) return c;
  auto [status, ok] = bundle::Installed(data_dir, bundle::BuiltIn(), "chromium");
  if (ok && !status.Exec.empty()) return status.Exec.front();
  return "";
}

// ---- the endpoint --------------------------------------------------------------------

namespace {

// BrowserPathAt asks 127.0.0.1:port for /json/version and gives the path of
// its webSocketDebuggerUrl ("" when nothing answers as a browser).
std::string BrowserPathAt(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // Closes the socket on every return below, of which there are many.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // One second for each blocking socket call, not for the whole exchange, so a silent program on
  // the port cannot hold up the start for long.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  const std::string req =
      fmt::format("GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
  // A short send counts as a failure; the request is small enough to go out in one call.
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
  // process.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return "";
  std::string resp;
  char buf[4096];
  size_t body = std::string::npos;
  std::optional<size_t> length;
  // Reading stops at 64 KiB, at end of stream, on an error or timeout, or as soon as the announced
  // body is complete. The last case avoids waiting for the timeout when the server keeps the
  // connection open despite Connection: close.
  while (resp.size() < (64 << 10)) {
    if (body != std::string::npos && length && resp.size() >= body + 4 + *length) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
    // Runs once, when the blank line first shows up. It searches the whole of resp, so a separator
    // split over two reads is still found.
    if (body == std::string::npos && (body = resp.find("\r\n\r\n")) != std::string::npos) {
      const std::string head = base::ToLowerASCII(resp.substr(0, body));
      if (const size_t cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
        // 17 is the length of "\r\ncontent-length:". When this is the last header, find gives npos
        // and the count becomes huge, which substr cuts to the end of head.
        if (auto v = base::ParseInt(base::TrimSpace(head.substr(cl + 17, head.find("\r\n", cl + 2) - cl - 17)))) {
          length = static_cast<size_t>(*v);
        }
      }
    }
  }
  if (!base::HasPrefix(resp, "HTTP/1.1 200") && !base::HasPrefix(resp, "HTTP/1.0 200")) return "";
  if (body == std::string::npos) return "";
  auto v = json::ParseJSON(std::string_view(resp).substr(body + 4));
  if (!v || !v->IfObj()) return "";
  const json::Value* ws = v->IfObj()->Get("webSocketDebuggerUrl");
  if (!ws || !ws->IfString()) return "";
  const std::string& url = *ws->IfString();
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  const size_t slash = url.find('/', scheme + 3);
  return slash == std::string::npos ? "" : url.substr(slash);
}

// agentEndpoint reads the profile's DevToolsActivePort. With a port check,
// the port must answer and the browser there must report the same browser
// path: a port that a crashed browser left behind may be another
// program's by now.
Result<Endpoint> agentEndpoint(const std::string& profile, const PortCheck& port_check) {
  auto p = TRY(ReadDevToolsActivePort(Join(profile, "DevToolsActivePort")));
  if (port_check) {
    if (!port_check(p.Port)) return Sentinel(errNoChrome);
    // An empty answer from BrowserPathAt is refused here too, unless the recorded path is itself
    // empty. The cheap port check comes first so that a dead port costs no HTTP request.
    if (BrowserPathAt(p.Port) != p.Path) return Sentinel(errNoChrome);
  }
  return Endpoint{.CDPURL = "", .WS = fmt::format("ws://127.0.0.1:{}{}", p.Port, p.Path)};
}

int portOf(const std::string& profile) {
  auto p = ReadDevToolsActivePort(Join(profile, "DevToolsActivePort"));
  return p ? p->Port : 0;
}

// Deals with a browser that already holds the profile. It gives that browser's endpoint if one
// appears within Handover; otherwise it stops the browser and returns nullopt, which tells the
// caller to start its own. With no live holder it returns nullopt at once.
std::optional<Endpoint> freeProfile(const std::string& profile, const PortCheck& port_check) {
  if (chromePIDOf(profile) == 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + Times().Handover;
  for (;;) {
    // Looked at before the deadline, so even a zero Handover gets one try.
    if (auto ep = agentEndpoint(profile, port_check)) return *ep;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(Times().Poll);
  }
  // The lock is read again because the holder may have exited or been replaced during the wait;
  // the pid from the first look could be out of date.
  if (int pid = chromePIDOf(profile); pid > 0) stopChrome(pid);
  return std::nullopt;
}

// The exit code of a started browser, delivered once.
std::string Base(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

// Always checks the port and the browser path, so a stale file gives "". The port is read from the
// file a second time to build the http form of the address.
std::string LiveEndpoint(const std::string& profile) {
  auto ep = agentEndpoint(profile, PortLive);
  if (!ep) return "";
  return fmt::format("http://127.0.0.1:{}", portOf(profile));
}

// ---- processes holding a profile ---------------------------------------------------

namespace {

// Ownership comes from the owner of the /proc entry. A process that has gone, or a system without
// /proc, counts as not owned, and so is not signalled.
bool OwnedByMe(int pid) {
  struct stat st{};
  return ::stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0 && st.st_uid == ::getuid();
}

}  // namespace

// Chrome's SingletonLock is a symlink whose target is not a file but the text host-pid. Gives 0
// when there is no lock, when it names another host, or when its process is gone.
int chromePIDOf(const std::string& profile) {
  char target[256];
  // readlink adds no terminating zero, so the string below is built from the returned length.
  const ssize_t n = ::readlink(Join(profile, "SingletonLock").c_str(), target, sizeof target - 1);
  if (n <= 0) return 0;
  std::string lock(target, static_cast<size_t>(n));
  // The last dash is the separator because host names may contain dashes: my-host-4242 splits into
  // my-host and 4242.
  const size_t dash = lock.rfind('-');
  if (dash == std::string::npos) return 0;
  char host[256] = {0};
  // A pid means something only on the machine that made it. With a profile on a shared disk, the
  // same number here could be an unrelated process.
  if (::gethostname(host, sizeof host - 1) != 0 || lock.substr(0, dash) != host) return 0;
  auto pid = base::ParseInt(lock.substr(dash + 1));
  // Pids 0 and 1, negative numbers and this process itself must never reach stopChrome; kill gives
  // 0 and negative values a meaning for whole groups.
  if (!pid || *pid <= 1 || *pid > INT32_MAX || *pid == ::getpid()) return 0;
  // Signal 0 only probes. EPERM means that the process exists but belongs to another user, so it
  // still counts as holding the profile.
  if (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno != EPERM) return 0;
  return static_cast<int>(*pid);
}

void stopChrome(int pid) {
  // Only one of this user's is ended: SIGTERM, then SIGKILL once the wait
  // has passed.
  (void)winproc::EndPid(pid, [pid] { return OwnedByMe(pid); }, SIGTERM, Times().StopWait, SIGKILL);
}

// ---- the start --------------------------------------------------------------------------

Result<Endpoint> StartAgentChrome(const std::string& data_dir, std::string_view goos, const std::string& home,
                                  const PortCheck& port_check, const std::vector<std::string>& profiles) {
  const std::string profile = !profiles.empty() && !profiles.front().empty() ? profiles.front() : AgentProfileDir(data_dir);
  // Reuse comes first: a running agent browser needs neither a search for a program nor a new
  // process. A success also removes the report of an earlier failure.
  if (auto ep = agentEndpoint(profile, port_check)) {
    ClearStartReport(data_dir);
    return *ep;
  }
  const std::string browser = FindAgentChrome(data_dir, goos, home);
  if (browser.empty()) {
    WriteStartReport(data_dir, StartReport{.Phase = "find",
                                           .Error = errAgentBrowser.name,
                                           .Tried = ChromeCandidates(goos, home),
                                           .Profile = profile});
    return Sentinel(errAgentBrowser);
  }
  auto made = winacl::MkdirAll(profile, 0700);
  if (made) made = winacl::Protect(profile);  // an older profile folder is made owner-only too
  if (!made) {
    Error err(kErrGeneric, "preparing the profile folder: " + made.error().What(), made.error());
    WriteStartReport(data_dir, StartReport{.Phase = "start", .Error = err.What(), .Chrome = browser, .Profile = profile});
    return err;
  }
  // Must come before the start, since a second Chrome on a held profile passes its request to the
  // first one and exits instead of opening its own endpoint.
  if (auto ep = freeProfile(profile, port_check)) {
    ClearStartReport(data_dir);
    return *ep;
  }

  winproc::Cmd cmd = winproc::Command(browser, ChromeArgs(profile));
  winproc::Prepare(cmd);
  auto job = winproc::Start(cmd);
  if (!job) {
    Error err(kErrGeneric, fmt::format("starting {}: {}", Base(browser), job.error().What()), job.error());
    WriteStartReport(data_dir, StartReport{.Phase = "start", .Error = err.What(), .Chrome = browser, .Profile = profile});
    return err;
  }
  // The browser lives on after the start, whatever its outcome: let go of
  // it without ending it (winproc reaps it when it ends).
  struct LetGo {
    std::shared_ptr<winproc::Job> j;
    ~LetGo() { (void)j->Detach(); }
  } let_go{*job};
  // Set once the wait has given its result. From then on pause only sleeps; the loop would
  // otherwise spin, since waiting on an ended browser returns at once.
  bool exited = false;
  // Waits out one poll interval, or less when the browser exits; its exit
  // code, once.
  auto pause = [&]() -> std::optional<int> {
    if (exited) {
      std::this_thread::sleep_for(Times().Poll);
      return std::nullopt;
    }
    auto [wctx, wcancel] = base::Context::Background().WithTimeout(
        std::chrono::duration_cast<base::Clock::duration>(Times().Poll));
    auto st = let_go.j->Wait(wctx);
    // Taken before wcancel, so that the cancel cannot be mistaken for a timeout. A wait that fails
    // for another reason counts as an exit with code -1.
    const bool timed_out = !st && wctx.Done();
    wcancel();
    if (timed_out) return std::nullopt;
    exited = true;
    return st ? st->code : -1;
  };
  std::optional<int> code;

  const auto timeout = startTimeout(goos);
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + timeout;
  auto waited = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  for (;;) {
    // The endpoint is looked at before the exit code, so a started process that ends after handing
    // over to a running browser still leads to success.
    if (auto ep = agentEndpoint(profile, port_check)) {
      ClearStartReport(data_dir);
      return *ep;
    }
    // Exit code 0 is not a failure: a launcher may end while the real browser comes up, so the
    // loop goes on until the deadline. Any other code ends the wait at once.
    if (code && *code != 0) {
      Error err = Wrapped(errNoChrome, fmt::format(": {} exited with code {} before opening its DevTools endpoint",
                                                   Base(browser), *code));
      WriteStartReport(data_dir, StartReport{.Phase = "exited",
                                             .Error = err.What(),
                                             .Chrome = browser,
                                             .Profile = profile,
                                             .Port = portOf(profile),
                                             .ExitCode = *code,
                                             .WaitedMS = waited(),
                                             .TimeoutMS = timeout.count()});
      return err;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // A code is returned by one call only, then checked on the next round after one more look at
    // the endpoint. Later calls give nullopt and clear it.
    code = pause();
  }
  StartReport r{.Phase = "wait", .Chrome = browser, .Profile = profile, .WaitedMS = waited(), .TimeoutMS = timeout.count()};
  // A port in the file with no usable endpoint is worth recording: PortLive then tells whether
  // anything answered there. Without a recorded port both fields stay unset.
  if (int port = portOf(profile); port > 0) {
    r.Port = port;
    r.PortLive = port_check ? port_check(port) : false;
  }
  Error err = Wrapped(errNoChrome, fmt::format(": the agent's Chrome did not open its DevTools endpoint in {} s",
                                               std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  r.Error = err.What();
  WriteStartReport(data_dir, std::move(r));
  return err;
}

// ---- the start report -------------------------------------------------------------------

json::Obj StartReport::ToJSON() const {
  json::Obj o{{"at", RFC3339Nano(At)}, {"phase", Phase}, {"error", Error}};
  if (!Chrome.empty()) o.Add("chrome", Chrome);
  if (!Tried.empty()) o.Add("tried", Tried);
  if (!Profile.empty()) o.Add("profile", Profile);
  if (Port > 0) o.Add("port", Port);
  if (PortLive) o.Add("port_live", *PortLive);
  if (ExitCode) o.Add("exit_code", *ExitCode);
  if (WaitedMS > 0) o.Add("waited_ms", WaitedMS);
  if (Phase == "wait" || Phase == "exited") o.Add("timeout_ms", TimeoutMS);
  return o;
}

// Best effort: each failure returns silently, so trouble with the report never hides the start
// error the caller returns. Any At set by the caller is overwritten, and an empty data_dir means
// no report.
void WriteStartReport(const std::string& data_dir, StartReport r) {
  if (data_dir.empty()) return;
  r.At = Clock::now();
  std::string err(base::TrimSpace(r.Error));
  if (err.size() > 600) {
    // The limit is in bytes. If a three-byte character fills bytes 599 to 601, byte 600 is a
    // continuation byte, cut moves back to 599 and the whole character is dropped before the
    // ellipsis is added.
    size_t cut = 600;
    // Never split a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(err[cut]) & 0xC0) == 0x80) --cut;
    err = err.substr(0, cut) + "…";
  }
  r.Error = err;
  auto text = EncodeJSON(r.ToJSON());
  if (!text) return;
  if (!winacl::MkdirAll(Root(data_dir), 0700)) return;
  const std::string path = startReportPath(data_dir);
  // Written beside the final file and then renamed over it, so a reader sees the old report or the
  // new one, never half of one. The temporary file is removed if the rename fails.
  const std::string tmp = path + ".tmp";
  if (!winacl::WriteFile(tmp, *text, 0600)) return;
  if (::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

void ClearStartReport(const std::string& data_dir) {
  if (data_dir.empty()) return;
  ::unlink(startReportPath(data_dir).c_str());
}

// Tolerant reading: a missing or wrongly typed field falls back to its default, and only an
// unreadable file, non-object JSON or an empty error gives nullopt.
std::optional<StartReport> ReadStartReport(const std::string& data_dir) {
  auto data = ReadSmall(startReportPath(data_dir), 1 << 20);
  if (!data) return std::nullopt;
  auto v = json::ParseJSON(*data);
  if (!v || !v->IfObj()) return std::nullopt;
  const json::Obj& o = *v->IfObj();
  auto str = [&](std::string_view k) {
    const json::Value* x = o.Get(k);
    return x && x->IfString() ? *x->IfString() : std::string();
  };
  auto num = [&](std::string_view k) -> std::optional<int64_t> {
    const json::Value* x = o.Get(k);
    if (!x || !x->IfNumber()) return std::nullopt;
    // Parsed from the number's own text as an integer, so a value such as 1.5 counts as absent
    // rather than being rounded.
    auto n = base::ParseInt(x->IfNumber()->Text);
    return n ? std::optional<int64_t>(*n) : std::nullopt;
  };
  StartReport r;
  r.Error = str("error");
  // Every report of a failed start carries an error text, so one without it is treated as no
  // report.
  if (r.Error.empty()) return std::nullopt;
  r.At = ParseRFC3339(str("at")).value_or(TimePoint{});
  r.Phase = str("phase");
  r.Chrome = str("chrome");
  r.Profile = str("profile");
  if (const json::Value* t = o.Get("tried"); t && t->IfList()) {
    for (const auto& e : *t->IfList()) {
      if (e.IfString()) r.Tried.push_back(*e.IfString());
    }
  }
  r.Port = static_cast<int>(num("port").value_or(0));
  if (const json::Value* pl = o.Get("port_live"); pl && pl->IfBool()) r.PortLive = *pl->IfBool();
  if (auto c = num("exit_code")) r.ExitCode = static_cast<int>(*c);
  r.WaitedMS = num("waited_ms").value_or(0);
  r.TimeoutMS = num("timeout_ms").value_or(0);
  return r;
}

// ---- Windows command lines -----------------------------------------------------------------

std::string quoteWinArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      out.push_back(c);
      ++slashes;
    } else if (c == '"') {
      // The run of backslashes is already in out once; this doubles it and adds one to escape the
      // quote. One backslash before a quote becomes three.
      out.append(slashes + 1, '\\');
      out.push_back('"');
      slashes = 0;
    } else {
      out.push_back(c);
      slashes = 0;
    }
  }
  out.append(slashes, '\\');
  out.push_back('"');
  return out;
}

// Quoting each part on its own keeps the argument borders: program a b.exe with argument x gives
// "a b.exe" x.
std::string winCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string out = quoteWinArg(program);
  for (const auto& a : args) out += " " + quoteWinArg(a);
  return out;
}

}  // namespace orim::browserharness
