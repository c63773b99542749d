// The check record, the process runner and the shared checks.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/taskgroup.h"
#include "config/config.h"
#include "doctor/doctor.h"
#include "media/ffmpeg.h"
#include "outbound/outbound.h"
#include "paths/paths.h"
#include "winproc/groups.h"
#include "winproc/winproc.h"

namespace orim::doctor {
namespace {

// PATH of the table, or of the process when there is none.
std::string PathOf(const std::optional<EnvTable>& env) {
  // A table that lacks PATH gives an empty string and does not fall back to the process's own
  // PATH, which is read only when there is no table at all.
  if (env) {
    auto it = env->find("PATH");
    return it != env->end() ? it->second : std::string();
  }
  const char* p = std::getenv("PATH");
  return p != nullptr ? p : "";
}

std::string OrDefault(std::string path) { return path.empty() ? DefaultSearchPath() : path; }

// Without a newline, find returns npos and substr takes the whole text. The line is trimmed, so a
// "\r" before the newline does not end up in a version string.
std::string FirstLine(std::string_view s) {
  size_t nl = s.find('\n');
  return std::string(base::TrimSpace(s.substr(0, nl)));
}

// Callers trim the text first. Otherwise a closing newline would make the last line empty:
// "a\nb\n" would give "" instead of "b".
std::string LastLine(std::string_view s) {
  size_t nl = s.rfind('\n');
  return std::string(base::TrimSpace(nl == std::string_view::npos ? s : s.substr(nl + 1)));
}

std::string ReasonPhrase(int code) {
  static const std::map<int, const char*> kPhrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {204, "No Content"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Request Entity Too Large"}, {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {511, "Network Authentication Required"},
  };
  // A code outside the table gives an empty phrase, so the caller's message then ends after the
  // colon, as in "HTTP Error 599: ".
  auto it = kPhrases.find(code);
  return it != kPhrases.end() ? it->second : "";
}

}  // namespace

std::string DefaultSearchPath() {
  if (paths::RunningOS() == "windows") {
    return "C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem;C:\\Windows\\System32\\WindowsPowerShell\\"
           "v1.0\\";
  }
  return winproc::DefaultPath();
}

// ---- the record

json::Obj Check::JSON() const {
  // Keys are added in a fixed order. HasVersion decides whether "version" appears at all, and
  // Version only whether it is text or null, so a reader can tell "no version found" from "this
  // check has none".
  json::Obj o{{"name", Name}, {"status", Status}, {"detail", Detail}};
  if (HasVersion) o.Add("version", Version ? json::Value(*Version) : json::Value(nullptr));
  if (!Path.empty()) o.Add("path", Path);
  return o;
}

std::string Check::MarshalJSON() const {
  auto s = json::Marshal(JSON());
  return s ? *s : std::string("{}");
}

// Divides by 1024 until the value is below 1024 or the last unit is reached. 1536 gives "1.5 kB",
// and 2048 GB stays "2048.0 GB" because the u < 3 bound keeps the index inside kUnits. Rounding
// comes after the choice of unit, so 1048575 bytes print as "1024.0 kB".
std::string size(int64_t bytes) {
  static const char* kUnits[] = {"B", "kB", "MB", "GB"};
  double v = static_cast<double>(bytes);
  size_t u = 0;
  while (u < 3 && v >= 1024) {
    v /= 1024;
    ++u;
  }
  if (u == 0) return fmt::format("{:.0f} {}", v, kUnits[u]);
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

std::string Cut(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // A UTF-8 continuation byte has the form 10xxxxxx, so only bytes that start a code point are
    // counted. The cut falls just before start number n + 1 and never splits a character: "aéb" is
    // four bytes, and with n = 2 the start at index 3 ends it, leaving "aé".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(s.substr(0, i));
      ++count;
    }
  }
  return std::string(s);
}

std::vector<std::string> Print(std::ostream& out, const std::vector<Check>& checks) {
  static const std::map<std::string, std::string> kWords = {
      {"ok", "ok  "}, {"warn", "WARN"}, {"fail", "FAIL"}, {"skip", "skip"}};
  std::vector<std::string> failed;
  for (const Check& c : checks) {
    auto w = kWords.find(c.Status);
    // The known words are all four columns wide, which keeps the names aligned. A status outside
    // the map is printed as it stands.
    const std::string word = w != kWords.end() ? w->second : c.Status;
    const std::string version = c.Version && !c.Version->empty() ? " [" + *c.Version + "]" : "";
    out << fmt::format("{}  {:<12} {}{}\n", word, c.Name, c.Detail, version);
    if (c.Status == "fail") failed.push_back(c.Name);
  }
  return failed;
}

// The five fixed names must match exactly, while the suffix is compared in lower case, so both
// "HTTPS_PROXY" and "https_proxy" stay. Names and values are copied unchanged.
EnvTable FilterEnv(const EnvTable& env) {
  static const char* kAllowed[] = {"PATH", "HOME", "LANG", "USER", "LOGNAME"};
  EnvTable out;
  for (const auto& [k, v] : env) {
    bool keep = std::find_if(std::begin(kAllowed), std::end(kAllowed), [&](const char* a) { return k == a; }) !=
                std::end(kAllowed);
    if (!keep) {
      std::string lower = k;
      // The lambda takes unsigned char because std::tolower is undefined for negative values,
      // which a plain char may hold for bytes above 127.
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      keep = lower.ends_with("_proxy");
    }
    if (keep) out.emplace(k, v);
  }
  return out;
}

std::string LookPath(const std::string& name, const std::string& search_path) {
  if (winproc::HasDir(name)) {
    winproc::Found f = winproc::Executable(name);
    return f.found ? f.path : std::string();
  }
  return winproc::LookPath(name, search_path);
}

// ---- the process runner

RunResult run(const base::Context& ctx, const std::vector<std::string>& args, std::chrono::nanoseconds timeout,
              const std::optional<EnvTable>& env, const std::string& dir) {
  // Zero and negative time-outs both become the default, so a caller can't switch the limit off by
  // passing 0.
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kVersionTimeout;
  winproc::CmdOptions o;
  o.Timeout = std::chrono::duration<double>(timeout);
  // A given table is used instead of the process environment and is not merged with it, so a
  // caller that passes one must include whatever the program needs, PATH among it.
  o.Env = env ? *env : service::ProcessEnvironment();
  o.Dir = dir;
  // The output after the leader ended is not waited for long: a check
  // reports what the program said by then.
  o.WaitDelay = std::chrono::milliseconds(200);
  winproc::CmdOutcome got = winproc::RunCmd(ctx, config::Config{}, args, o);
  if (got.Err) {
    // An error that arrives once the context has ended is reported as a time-out. Without this
    // test a cancelled check would look like a program that could not start (127).
    if (ctx.Done()) return {124, "timed out"};
    return {127, got.Err->What()};
  }
  // The code alone is not enough, since a program may itself exit with 124. Only together with the
  // "timed out" text is the output replaced by the short form; otherwise the program's own output
  // is kept.
  if (got.Res.Code == 124 && got.Res.Output.starts_with("timed out")) return {124, "timed out"};
  // A negative code becomes 1, so callers can treat 0 as success and print any other code as "exit
  // N".
  return {got.Res.Code < 0 ? 1 : got.Res.Code, got.Res.Output};
}

// A missing program and one that exits with an error get the same status, "fail" when fatal and
// "warn" otherwise; only the detail and Path differ. The label changes the reported name but not
// the name searched for.
Check Binary(const base::Context& ctx, const std::string& name, const std::string& path, bool fatal,
             const std::optional<EnvTable>& env, std::chrono::nanoseconds timeout, const std::string& label,
             const std::string& missing) {
  Check c;
  c.Name = label.empty() ? name : label;
  c.HasVersion = true;
  // A given path is taken as it is, without a search. If it can't be started, run returns 127 and
  // the start error becomes the detail below.
  const std::string found = path.empty() ? LookPath(name, PathOf(env)) : path;
  if (found.empty()) {
    c.Status = fatal ? "fail" : "warn";
    c.Detail = missing.empty() ? c.Name + " not found" : missing;
    return c;
  }
  RunResult r = run(ctx, {found, "--version"}, timeout, env, "");
  const std::string out(base::TrimSpace(r.Output));
  c.Path = found;
  if (r.Code == 0) {
    c.Status = "ok";
    c.Detail = found;
    // A program that succeeds but prints nothing stays "ok" with Version unset, which JSON shows
    // as null.
    if (!out.empty()) c.Version = Cut(FirstLine(out), 80);
    return c;
  }
  c.Status = fatal ? "fail" : "warn";
  // The program's own words are preferred. "exit 3" is used only when it printed nothing, and a
  // time-out arrives here as the output "timed out".
  c.Detail = Cut(out.empty() ? fmt::format("exit {}", r.Code) : out, 200);
  return c;
}

// ---- the shared checks

Check GitCheck(const base::Context& ctx, const std::string& os, const std::optional<EnvTable>& env) {
  // On macOS /usr/bin/git exists even without the developer tools and then only asks to install
  // them. xcode-select -p tells whether they are there without starting git. A git found elsewhere
  // on the PATH skips this test.
  if (os == "darwin" && LookPath("git", PathOf(env)) == "/usr/bin/git") {
    RunResult r = run(ctx, {"/usr/bin/xcode-select", "-p"}, kVersionTimeout, env, "");
    if (r.Code != 0) {
      Check c;
      c.Name = "git";
      c.Status = "fail";
      c.Detail = "git needs the Xcode Command Line Tools: run xcode-select --install";
      c.Path = "/usr/bin/git";
      c.HasVersion = true;
      return c;
    }
  }
  return Binary(ctx, "git", "", true, env, kVersionTimeout, "", "git not found");
}

Check EngineCheck(const base::Context& ctx, const Options& o) {
  if (o.ClaudeBin.empty()) {
    Check c;
    c.Name = "engine";
    c.Status = "fail";
    c.Detail = o.EngineMissing.empty() ? "agent engine not found: run the Orim AI installer again" : o.EngineMissing;
    c.HasVersion = true;
    return c;
  }
  // With a path given, "claude" is not searched for, and the label "engine" is the name reported,
  // the same one as in the branch above.
  return Binary(ctx, "claude", o.ClaudeBin, true, o.Env, kVersionTimeout, "engine", "");
}

// Has its own code rather than using Binary because ffmpeg takes "-version" with one dash, ffprobe
// must be present too, and the version line needs shortening. Every problem here is a "warn",
// never a "fail".
Check FFmpegCheck(const base::Context& ctx, const std::optional<EnvTable>& env) {
  Check c;
  c.Name = "ffmpeg";
  c.HasVersion = true;
  const std::string search = OrDefault(PathOf(env));
  const std::string ffmpeg = media::Find("ffmpeg", search);
  if (ffmpeg.empty()) {
    c.Status = "warn";
    c.Detail =
        "ffmpeg not found: voice and video messages are only partly transcribed and voice replies are off; install "
        "ffmpeg (apt/dnf install ffmpeg, or brew install ffmpeg)";
    return c;
  }
  // ffprobe is only looked up, not run. This comes before ffmpeg is started, so a missing ffprobe
  // is reported without a version or path.
  if (media::Find("ffprobe", search).empty()) {
    c.Status = "warn";
    c.Detail = "ffprobe not found (it ships with ffmpeg); reinstall ffmpeg";
    return c;
  }
  RunResult r = run(ctx, {ffmpeg, "-version"}, kVersionTimeout, env, "");
  c.Path = ffmpeg;
  const std::string out(base::TrimSpace(r.Output));
  if (r.Code == 0) {
    c.Status = "ok";
    c.Detail = ffmpeg;
    if (!out.empty()) {
      std::vector<std::string> words;
      std::string line = FirstLine(out), word;
      for (char ch : line) {
        if (std::isspace(static_cast<unsigned char>(ch))) {
          if (!word.empty()) words.push_back(std::move(word));
          // A moved-from string has an unspecified value, so it is cleared before the next word is
          // collected.
          word.clear();
        } else {
          word += ch;
        }
      }
      // The line is trimmed, so its last word has no space after it to push it and must be added
      // here.
      if (!word.empty()) words.push_back(word);
      if (words.size() > 3) words.resize(3);
      c.Version = Cut(base::Join(words, " "), 80);
    }
    return c;
  }
  c.Status = "warn";
  c.Detail = "ffmpeg doesn't run: " + Cut(out.empty() ? fmt::format("exit {}", r.Code) : out, 160);
  return c;
}

Check CDPCheck(const base::Context& ctx, const std::string& url) {
  Check c;
  c.Name = "cdp";
  if (url.empty()) {
    c.Status = "skip";
    c.Detail = "no browser DevTools URL set";
    return c;
  }
  // Trailing slashes go so that the joined address has exactly one before "json". The messages
  // still show the URL as it was set.
  std::string base_url = url;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  outbound::Options oo;
  oo.Timeout = kCDPTimeout;
  oo.MaxResponse = 64 << 10;
  outbound::Client client = outbound::New(oo);
  auto [probe_ctx, cancel] = ctx.WithTimeout(kCDPTimeout);
  outbound::Request req;
  req.URL = base_url + "/json/version";
  auto resp = client.HTTP().Do(probe_ctx, req);
  cancel();
  auto unreachable = [&](const std::string& why) {
    c.Status = "warn";
    c.Detail = Cut(fmt::format("browser not reachable at {}: {}", url, why), 200);
    return c;
  };
  if (!resp) {
    const Error& e = resp.error();
    // The cause, when there is one, is shown instead of the outer error.
    return unreachable(e.Cause() != nullptr ? e.Cause()->What() : e.What());
  }
  (void)outbound::ReadCapped(*resp, 64 << 10);
  // The status code alone decides; the body is not examined.
  if (resp->StatusCode < 400) {
    c.Status = "ok";
    c.Detail = url;
    return c;
  }
  return unreachable(fmt::format("HTTP Error {}: {}", resp->StatusCode, ReasonPhrase(resp->StatusCode)));
}

Check WikiRemoteCheck(const base::Context& ctx, const std::string& wiki, const std::string& remote,
                      const std::optional<EnvTable>& env) {
  Check c;
  c.Name = "wiki_remote";
  auto is_dir = [](const std::string& p) {
    // The error_code overload keeps is_directory from throwing, so a folder that can't be read
    // counts as no folder.
    std::error_code ec;
    return !p.empty() && std::filesystem::is_directory(p, ec);
  };
  // An explicit remote wins. Without one the wiki must have a .git folder, and the target is the
  // name "origin", which git resolves because it runs inside the wiki folder.
  std::string target = remote;
  if (target.empty()) {
    if (wiki.empty() || !is_dir(paths::Join({wiki, ".git"}))) {
      c.Status = "skip";
      c.Detail = "no wiki remote configured";
      return c;
    }
    target = "origin";
  }
  const std::string git = LookPath("git", PathOf(env));
  if (git.empty()) {
    c.Status = "warn";
    c.Detail = "git not found";
    return c;
  }
  // Without a table the one built here starts with PATH alone, filled with the default search path
  // when the process has none.
  EnvTable genv = env ? *env : EnvTable{{"PATH", OrDefault(PathOf(std::nullopt))}};
  // Nobody can answer a prompt here. This setting makes git fail instead of asking for
  // credentials, and BatchMode does the same for ssh. The 5 s connect limit lies under the 6 s of
  // kRemoteTimeout, so ssh can report its own error before the run is killed.
  genv["GIT_TERMINAL_PROMPT"] = "0";
  genv["GIT_SSH_COMMAND"] = "ssh -o BatchMode=yes -o ConnectTimeout=5";
  // "--" ends the options: a remote that begins with "-" is never read as one.
  RunResult r = run(ctx, {git, "ls-remote", "--quiet", "--", target, "HEAD"}, kRemoteTimeout, genv,
                    is_dir(wiki) ? wiki : "");
  // ls-remote exits with 0 once it has talked to the remote, so a repository that has no HEAD yet
  // also counts as reachable.
  if (r.Code == 0) {
    c.Status = "ok";
    c.Detail = target;
    return c;
  }
  const std::string out(base::TrimSpace(r.Output));
  c.Status = "warn";
  c.Detail = Cut(out.empty() ? fmt::format("exit {}", r.Code) : LastLine(out), 200);
  return c;
}

Check ProxyCheck(const netproxy::Settings& s) {
  Check c;
  c.Name = "proxy";
  // The trimmed copy only decides whether a proxy is set at all. Validate and Redact get the
  // setting unchanged.
  const std::string proxy(base::TrimSpace(s.Proxy));
  if (proxy.empty()) {
    c.Status = "ok";
    c.Detail = "direct (no proxy set)";
    return c;
  }
  if (auto v = netproxy::Validate(s.Proxy); !v) {
    c.Status = "fail";
    c.Detail = Cut("network.proxy is invalid, so every outbound request fails: " + v.error().What(), 300);
    return c;
  }
  const std::string warning = s.BrowserWarning();
  c.Status = warning.empty() ? "ok" : "warn";
  // The address passes through Redact, because this detail is printed and sent as JSON and the raw
  // setting may hold a password.
  c.Detail = "via " + netproxy::Redact(s.Proxy);
  if (!warning.empty()) c.Detail = Cut(c.Detail + "; " + warning, 300);
  return c;
}

Check AccountCheck(const doctor::Account& a) {
  Check c;
  c.Name = "account";
  if (a.SignedIn) {
    c.Status = "ok";
    c.Detail = Cut("signed in as " + (a.Display.empty() ? std::string("an Orim account") : a.Display), 300);
    return c;
  }
  c.Status = "warn";
  c.Detail = "not signed in: sign in with your Orim account (Settings › Orim account, or orim-agent login)";
  return c;
}

// Runs the checks side by side and returns them in the order of ops, whichever ends first. Proxy
// and account are appended only when their options are present, so find a result by its name, not
// its index.
std::vector<Check> RunAll(const base::Context& ctx, const Options& o) {
  const std::string os = o.OS.empty() ? paths::RunningOS() : o.OS;
  std::vector<std::function<Check(const base::Context&)>> ops = {
      [&](const base::Context& c) { return GitCheck(c, os, o.Env); },
      [&](const base::Context& c) { return Binary(c, "node", "", false, o.Env, kVersionTimeout, "", ""); },
      [&](const base::Context& c) { return EngineCheck(c, o); },
      [&](const base::Context& c) { return FFmpegCheck(c, o.Env); },
      [&](const base::Context& c) { return CDPCheck(c, o.CDPURL); },
      [&](const base::Context& c) { return WikiRemoteCheck(c, o.WikiPath, o.WikiRemote, o.Env); },
  };
  if (o.Proxy) ops.push_back([&](const base::Context&) { return ProxyCheck(*o.Proxy); });
  if (o.Account) ops.push_back([&](const base::Context&) { return AccountCheck(*o.Account); });
  // Sized before any task starts: each task writes only its own slot, so no lock is needed and no
  // reallocation can move a slot in use.
  std::vector<Check> out(ops.size());
  {
    base::TaskGroup group;
    for (size_t i = 0; i < ops.size(); ++i) {
      // i is captured by value because the loop changes it. Everything else is by reference, which
      // is valid only because Join comes before out, ops and os go out of scope.
      const bool started = group.Go(ctx, "doctor check", [&, i](const base::Context& c) { out[i] = ops[i](c); });
      // When the group doesn't take the task, the check runs right here, so no slot is left as an
      // empty Check.
      if (!started) out[i] = ops[i](ctx);
    }
    group.Join();
  }
  return out;
}

}  // namespace orim::doctor
