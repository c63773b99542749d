// The service definitions: the systemd unit and the LaunchAgent plist.
#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "paths/paths.h"
#include "service/service.h"

namespace orim::service {
namespace {

constexpr std::string_view kDarwinPath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
constexpr std::string_view kLinuxPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Works in one pass over the input, so the ampersands it adds are not escaped again. Line breaks
// become character references because an XML parser would otherwise turn a bare carriage return
// into a newline.
std::string XML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
  return out;
}

// Percent is doubled because systemd expands specifiers such as %h in these values, so 50% comes
// out as "50%%".
std::string SystemdQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Command lines expand $NAME, so the dollar is doubled here and not in Environment= values, where
// it is an ordinary character. /opt/a$b becomes "/opt/a$$b".
std::string SystemdExec(std::string_view s) {
  std::string dollars(s);
  base::ReplaceAll(dollars, "$", "$$");
  return SystemdQuote(dollars);
}

std::string Unit(const Params& p) {
  std::string env;
  // Each variable ends its own line, so an empty list leaves just the blank line before [Install].
  // These lines follow the PATH line, and systemd lets a later assignment win, so a PATH in Env
  // replaces p.Path.
  for (const EnvVar& e : p.Env) env += "Environment=" + SystemdQuote(e.Key + "=" + e.Value) + "\n";
  // The text is a fmt format string: a literal brace added to it must be doubled, and the
  // arguments follow the order of the empty braces.
  return fmt::format(
      R"(# The Orim AI daemon unit, written by `orim-agent install`.
#
# The service runs as root with no systemd confinement (no ProtectSystem,
# PrivateTmp or NoNewPrivileges): the agent administers this machine. See
# the security model in the README before exposing it.
#
# The database is SQLite inside the data folder, so no database service is
# waited for.

[Unit]
Description=Orim AI: task queue and runner for your AI agent
After=network-online.target
Wants=network-online.target
StartLimitIntervalSec=60
StartLimitBurst=5

[Service]
Type=simple
User=root
ExecStart={} serve
Restart=always
RestartSec=5
KillMode=mixed
TimeoutStopSec=30
# Under memory pressure the kernel kills runs (their score is +500) long
# before the daemon, and only that process goes; systemd's default
# OOMPolicy=stop would stop the whole unit and every other run with it.
OOMScoreAdjust=-500
OOMPolicy=continue
UMask=0077
Environment={}
{}
[Install]
WantedBy=multi-user.target
)",
      SystemdExec(p.Exec), SystemdQuote("PATH=" + p.Path), env);
}

std::string Plist(const Params& p) {
  std::string env;
  for (const EnvVar& e : p.Env) {
    env += fmt::format("    <key>{}</key>\n    <string>{}</string>\n", XML(e.Key), XML(e.Value));
  }
  // launchd reads the Umask integer as decimal, so 63 is octal 077, the same mask as in the unit.
  // Both output streams go to LogFile, hence its double mention in the arguments.
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<!--
  The Orim AI daemon LaunchAgent, written by `orim-agent install`.
  It runs as you, not as root; launchd restarts it whenever it exits.
  PATH is spelled out because launchd's default lacks /opt/homebrew/bin and
  /usr/local/bin, where git and other tools live.
-->
<plist version="1.0">
<dict>
  <key>Label</key>
  <string>{}</string>
  <key>ProgramArguments</key>
  <array>
    <string>{}</string>
    <string>serve</string>
  </array>
  <key>RunAtLoad</key>
  <true/>
  <key>KeepAlive</key>
  <true/>
  <key>ThrottleInterval</key>
  <integer>5</integer>
  <key>Umask</key>
  <integer>63</integer>
  <key>WorkingDirectory</key>
  <string>{}</string>
  <key>EnvironmentVariables</key>
  <dict>
    <key>PATH</key>
    <string>{}</string>
    <key>HOME</key>
    <string>{}</string>
{}  </dict>
  <key>StandardOutPath</key>
  <string>{}</string>
  <key>StandardErrorPath</key>
  <string>{}</string>
</dict>
</plist>
)",
      XML(p.Label), XML(p.Exec), XML(p.DataDir), XML(p.Path), XML(p.Home), env, XML(p.LogFile), XML(p.LogFile));
}

}  // namespace

Result<std::string> Render(const Params& given) {
  // Defaults are filled in and Env is sorted on this copy, without touching the caller's value.
  Params p = given;
  if (!paths::IsAbs(p.Exec)) return Errorf("service: the binary path must be absolute, got {}", base::Quote(p.Exec));
  const bool darwin = p.OS == "darwin";
  if (darwin) {
    if (p.Label.empty()) p.Label = std::string(kLabel);
    if (p.Path.empty()) p.Path = std::string(kDarwinPath);
    // These three have no default here and the plist writes each of them; the unit uses none of
    // them.
    if (p.Home.empty() || p.DataDir.empty() || p.LogFile.empty()) {
      return Error("service: darwin needs Home, DataDir and LogFile");
    }
  } else if (p.Path.empty()) {
    p.Path = std::string(kLinuxPath);
  }
  std::vector<const std::string*> checked = {&p.Exec, &p.Path, &p.Home, &p.DataDir, &p.LogFile};
  for (const EnvVar& e : p.Env) {
    checked.push_back(&e.Key);
    checked.push_back(&e.Value);
  }
  for (const std::string* v : checked) {
    // A line break would end a unit directive and let the rest of the value start a new one. The
    // explicit length 3 is needed because a plain literal would stop at its leading NUL.
    if (v->find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      return Errorf("service: value {} holds a control character", base::Quote(*v));
    }
  }
  // Sorting makes the output independent of the order of Env for distinct keys; stability keeps
  // repeated keys in their given order, so the last one still wins in the unit.
  std::stable_sort(p.Env.begin(), p.Env.end(), [](const EnvVar& a, const EnvVar& b) { return a.Key < b.Key; });
  return darwin ? Plist(p) : Unit(p);
}

}  // namespace orim::service
