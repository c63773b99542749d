// The browser-harness command: every harness call of the agent's shell
// comes through here (the shims run `orim-agent browser-harness --dir D --
// ...`), picks the browser mode and endpoint, builds the harness's
// environment, records the audit line and the use marks, puts the preludes
// in front of scripts on standard input and passes the exit code back.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/wait.h"
#include "browserharness/browserharness.h"
#include "browserharness/internal.h"
#include "winacl/winacl.h"
#include "winproc/child.h"
#include "winproc/winproc.h"

namespace orim::browserharness {

namespace {

constexpr std::string_view kRefused[] = {"--update", "update", "auth", "mac-approve", "telemetry", "video"};

struct Parsed {
  std::string data_dir;
  std::vector<std::string> args;
};

bool Absolute(std::string_view p) {
  if (!p.empty() && p.front() == '/') return true;
  // A Windows drive path (C:\ or C:/) or a UNC path.
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) {
    return true;
  }
  return base::HasPrefix(p, "\\\\");
}

Result<Parsed> parseArgs(const std::vector<std::string>& args) {
  if (args.size() < 3 || args[0] != "--dir" || args[2] != "--" || !Absolute(args[1])) {
    return Error(std::string(kUsage));
  }
  return Parsed{args[1], std::vector<std::string>(args.begin() + 3, args.end())};
}

std::string Get(const base::LookupEnv& lookup, const char* name) {
  return lookup ? lookup(name).value_or("") : std::string();
}

}  // namespace

// ---- sticky mode ---------------------------------------------------------------

std::string stickyMode(const std::string& run_dir, const std::string& name) {
  if (run_dir.empty()) return "";
  auto data = ReadSmall(Join(run_dir, "bu-" + name + ".mode"), 32);
  if (!data) return "";
  std::string m(base::TrimSpace(*data));
  return (m == "own_chrome" || m == "agent_chrome") ? m : "";
}

void saveStickyMode(const std::string& run_dir, const std::string& name, std::string_view mode) {
  if (run_dir.empty() || (mode != "own_chrome" && mode != "agent_chrome")) return;
  if (!winacl::MkdirAll(run_dir, 0700)) return;
  (void)winacl::WriteFile(Join(run_dir, "bu-" + name + ".mode"), mode, 0600);
}

bool daemonRunning(const std::string& run_dir, const std::string& name) {
  return Exists(Join(run_dir, "bu-" + name + ".sock")) || Exists(Join(run_dir, "bu-" + name + ".port"));
}

void addNoProxy(std::map<std::string, std::string>& env, const Endpoint& ep) {
  bool proxied = false;
  for (const char* k : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    auto it = env.find(k);
    if (it != env.end() && !it->second.empty()) proxied = true;
  }
  if (!proxied) return;
  std::string host = ep.HostPort();
  if (const size_t colon = host.rfind(':'); colon != std::string::npos && colon > 0) host = host.substr(0, colon);
  while (!host.empty() && host.front() == '[') host.erase(0, 1);
  while (!host.empty() && host.back() == ']') host.pop_back();
  for (const char* k : {"NO_PROXY", "no_proxy"}) {
    std::vector<std::string> items;
    if (auto it = env.find(k); it != env.end()) items = base::Split(it->second, ",");
    for (const std::string& add : {host, std::string("127.0.0.1"), std::string("localhost")}) {
      if (!add.empty() && std::find(items.begin(), items.end(), add) == items.end()) items.push_back(add);
    }
    env[k] = base::Join(items, ",");
  }
}

// ---- Prepare --------------------------------------------------------------------

Result<Call> Prepare(const std::vector<std::string>& args, const base::LookupEnv& lookup,
                     const std::vector<std::string>& environ, const PortCheck& port_check) {
  Parsed p = TRY(parseArgs(args));
  if (!p.args.empty() && std::find(std::begin(kRefused), std::end(kRefused), p.args.front()) != std::end(kRefused)) {
    return Errorf(
        "`browser-harness {}` is turned off by Orim AI (the install is pinned, Browser Use Cloud is not used, telemetry "
        "stays off, and Chrome's Allow prompt is the owner's to click)",
        p.args.front());
  }
  const std::string& dd = p.data_dir;
  if (!Installed(dd)) {
    return Errorf("browser-harness is not installed yet: Orim AI installs it in the background (Settings shows its state)");
  }
  std::string requested = Get(lookup, "ORIM_AGENT_BROWSER_MODE");
  if (!requested.empty() && requested != "cdp_url" && requested != "own_chrome" && requested != "agent_chrome") {
    return Errorf("unknown browser mode {}", base::Quote(requested));
  }
  const std::string cdp_url = Get(lookup, "ORIM_AGENT_BROWSER_CDP_URL");
  if (requested.empty() || (requested == "cdp_url" && base::TrimSpace(cdp_url).empty())) requested = "agent_chrome";
  std::string home = Get(lookup, "ORIM_AGENT_BROWSER_HOME");
  if (home.empty()) home = Get(lookup, "HOME");
  const auto harness_env = Env(dd);
  const std::string run_dir = harness_env.at("BH_RUNTIME_DIR");
  const std::string name = daemonName(lookup);

  std::string mode = requested;
  const bool running = daemonRunning(run_dir, name);
  if (std::string sticky = stickyMode(run_dir, name); !sticky.empty() && running) mode = sticky;

  const std::string profile = Get(lookup, "ORIM_AGENT_BROWSER_PROFILE");
  const std::string os = RunningOS();
  Result<Endpoint> ep = Endpoint{};
  if (mode == "agent_chrome") {
    ep = StartAgentChrome(dd, os, home, port_check, {profile});
  } else {
    ep = Resolve(mode, cdp_url, HasConsent(dd), ProfileDirs(os, home, Get(lookup, "LOCALAPPDATA")), port_check);
    if (mode == "own_chrome" && !ep && Is(ep.error(), errNoChrome)) {
      if (auto agent = StartAgentChrome(dd, os, home, port_check, {profile})) {
        ep = *agent;
        mode = "agent_chrome";
      }
    }
  }
  if (ep && !running) saveStickyMode(run_dir, name, mode);
  if (!ep) {
    const Error& e = ep.error();
    if (mode == "own_chrome" && Is(e, errNoChrome)) {
      return Error(kErrGeneric,
                   fmt::format("{}: ask the owner to open {} in their Chrome and tick \"Allow remote debugging for this "
                               "browser instance\" (Chrome 144+), then try again",
                               e.What(), kInspectURL),
                   e);
    }
    if (Is(e, errNoConsent)) return Error(kErrGeneric, e.What() + ": they connect it in Orim AI's Settings", e);
    return e;
  }

  std::map<std::string, std::string> env;
  for (const auto& entry : environ) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : harness_env) env[k] = v;
  std::erase_if(env, [](const auto& kv) { return base::EqualFold(kv.first, "PYTHONIOENCODING"); });
  env["PYTHONIOENCODING"] = "utf-8";
  env.erase("BU_CDP_URL");
  env.erase("BU_CDP_WS");
  if (!ep->WS.empty()) {
    env["BU_CDP_WS"] = ep->WS;
  } else {
    env["BU_CDP_URL"] = ep->CDPURL;
  }
  addNoProxy(env, *ep);

  Call call;
  call.Program = Exe(dd);
  call.Args = p.args;
  for (const auto& [k, v] : env) call.Env.push_back(k + "=" + v);  // std::map: sorted
  call.Endpoint = *ep;
  call.Mode = mode;
  call.FellBack = requested == "own_chrome" && mode == "agent_chrome";
  call.DataDir = dd;
  return call;
}

// ---- audit and marks --------------------------------------------------------------

void Audit(const std::string& data_dir, AuditEvent ev) {
  if (ev.At.empty()) ev.At = RFC3339(Clock::now());
  json::Obj o{{"at", ev.At}, {"event", ev.Event}};
  if (!ev.Mode.empty()) o.Add("mode", ev.Mode);
  if (!ev.Endpoint.empty()) o.Add("endpoint", ev.Endpoint);
  if (!ev.Command.empty()) o.Add("command", ev.Command);
  if (!ev.Detail.empty()) o.Add("detail", ev.Detail);
  auto text = EncodeJSON(o);
  if (!text) return;
  *text += "\n";
  const std::string path = AuditPath(data_dir);
  // Wrapper processes run side by side: one lock file orders the size
  // check, the rotation and the append, so no line lands in a file that is
  // being moved away.
  auto lock = winacl::OpenFile(Join(Root(data_dir), "audit.lock"), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock) {
    while (::flock(lock->Fd(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kAuditMax) (void)::rename(path.c_str(), (path + ".1").c_str());
  if (auto f = winacl::OpenFile(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {
    (void)::write(f->Fd(), text->data(), text->size());  // one write per line
  }
}

namespace {

void Touch(const std::string& path, TimePoint t) {
  if (!Exists(path)) {
    if (!winacl::OpenFile(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) return;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(ns / 1000000000);
  ts[0].tv_nsec = static_cast<long>(ns % 1000000000);
  ts[1] = ts[0];
  (void)::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

void MarkUse(const std::string& data_dir, TimePoint t) { Touch(lastUsePath(data_dir), t); }

void MarkNameUse(const std::string& data_dir, std::string_view name, TimePoint t) {
  if (!ValidName(name)) return;
  if (!winacl::MkdirAll(usedDir(data_dir), 0700)) return;
  Touch(Join(usedDir(data_dir), name), t);
}

bool InUse(const std::string& data_dir, TimePoint now) {
  struct stat st{};
  if (::stat(lastUsePath(data_dir).c_str(), &st) != 0) return false;
  const TimePoint mark = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return now - mark < std::chrono::seconds(120);
}

// ---- Main ---------------------------------------------------------------------------

namespace {

// Copies the preludes (when wanted) and the caller's input into the
// harness's standard input. Standard input is read from its descriptor, so
// the end of ctx stops the copy wherever it waits; another stream (a
// string, a file) is read as it stands.
void FeedInput(const base::Context& ctx, winproc::StdinWriter& to, bool preludes, std::istream* in) {
  auto put = [&](std::string_view s) { return to.Write(s, ctx); };
  bool ok = true;
  if (preludes) {
    ok = put(domPrelude) && put("\n") && put(screenshotPrelude) && put("\n");
  }
  char buf[16384];
  if (in == &std::cin) {
    while (ok && base::WaitFD(ctx, STDIN_FILENO, POLLIN)) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) break;
      ok = put(std::string_view(buf, static_cast<size_t>(n)));
    }
  } else {
    while (ok && in && *in && !ctx.Done()) {
      in->read(buf, sizeof buf);
      const std::streamsize n = in->gcount();
      if (n <= 0) break;
      ok = put(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
}

}  // namespace

int Main(const base::Context& ctx, const std::vector<std::string>& args, const base::LookupEnv& lookup,
         const std::vector<std::string>& environ, std::istream& in, std::ostream& out, std::ostream& err) {
  auto call = Prepare(args, lookup, environ, PortLive);
  if (!call) {
    err << "browser-harness: " << call.error().What() << "\n";
    return 2;
  }
  const std::string& dd = call->DataDir;
  const std::string run_dir = RuntimeDir(dd);
  const std::string name = daemonName(lookup);
  const bool running = daemonRunning(run_dir, name);
  if (!running && call->FellBack) {
    err << "browser-harness: the owner's Chrome is not open with remote debugging, so this run uses the agent's own "
           "separate browser window (the owner's logged-in sessions are not in it).\n";
  }
  const std::string endpoint = call->Endpoint.HostPort();
  if (!running) Audit(dd, AuditEvent{.Event = "session_start", .Mode = call->Mode, .Endpoint = endpoint});
  std::string command = "script";
  if (!call->Args.empty() && call->Args.front() != "-c") command = call->Args.front();
  Audit(dd, AuditEvent{.Event = "call", .Mode = call->Mode, .Endpoint = endpoint, .Command = command});
  const TimePoint now = Clock::now();
  MarkUse(dd, now);
  MarkNameUse(dd, name, now);

  const bool preludes = call->Args.empty() || (call->Args.size() == 1 && call->Args.front() == "--debug-clicks");
  winproc::Cmd cmd = winproc::Command(call->Program, call->Args);
  cmd.Env = call->Env;
  auto started = winproc::Child::Start(std::move(cmd), {.Stdin = true});
  if (!started) {
    err << "browser-harness: " << started.error().What() << "\n";
    return 1;
  }
  winproc::Child& child = **started;
  child.Feed(ctx, [preludes, &in](const base::Context& c, winproc::StdinWriter& to) { FeedInput(c, to, preludes, &in); });

  // Copy the harness's output until both pipes end; once the harness has
  // ended, a process it left holding them gets a short grace.
  std::mutex write_mu;
  auto copy_to = [&write_mu](std::ostream& to) {
    return [&write_mu, &to](std::string_view b) {
      std::lock_guard l(write_mu);
      to.write(b.data(), static_cast<std::streamsize>(b.size()));
      to.flush();
    };
  };
  child.Read(winproc::Child::Out::kStdout, copy_to(out));
  child.Read(winproc::Child::Out::kStderr, copy_to(err));

  auto st = child.Wait(ctx);
  if (!st) {
    child.Kill();
    st = child.Wait(base::Context());
  }
  (void)child.FinishReading(winproc::kOutputGrace);
  child.Detach();  // the daemon the harness started lives on
  // The feeder ends once the caller's input ends or the harness's input
  // closes (its writes then fail); an input that never ends, such as a
  // terminal, is let go of after a short grace.
  child.FinishFeeding(winproc::kOutputGrace);
  if (!st) return -1;
  if (st->Success()) return 0;
  if (st->signal != 0) return -1;
  return st->code;
}

}  // namespace orim::browserharness
