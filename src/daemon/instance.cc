/*
 * Keeps the record by which other processes find a running server, and checks whether that server
 * is really there. WriteInstance publishes the record, ReadInstance decodes and validates it, and
 * RemoveInstance deletes it only on a matching id. The pid and address from the record can then be
 * tested with ProcessAlive and ProbeHealth, and the id in the health answer can be compared with
 * the recorded one. The functions share no memory; their common state is the file in the data
 * folder.
 */
#include "daemon/instance.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "auth/secret.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "json/json.h"
#include "outbound/outbound.h"
#include "paths/paths.h"
#include "winacl/winacl.h"

namespace orim::daemon {
namespace {

constexpr char kInstanceFile[] = "daemon.json";

Result<std::string> ReadWhole(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return base::PathErrno("open", path, errno);
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool bad = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  const int err = errno;
  std::fclose(f);
  if (bad) return base::PathErrno("read", path, err);
  return out;
}

}  // namespace

std::string InstancePath(const std::string& data_dir) { return paths::Join({data_dir, kInstanceFile}); }

Result<std::string> NewInstanceID(const RandomSource& random) {
  constexpr std::size_t kBytes = 16;
  auto raw = random ? random(kBytes) : auth::RandomBytes(kBytes);
  if (!raw) return Wrap(raw.error(), "daemon: no randomness");
  // A source that returns too few or too many bytes is refused, so an id has the same length
  // whichever source made it.
  if (raw->size() != kBytes) {
    return Errorf("daemon: no randomness: {} of {} bytes", raw->size(), kBytes);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps b >> 4 within 0 to 15 for bytes above 127; byte 0xAF gives "af".
  for (unsigned char b : *raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<void> WriteInstance(const std::string& data_dir, int64_t pid, int api_port, int mcp_port,
                           const std::string& id, const std::string& version, double started,
                           const std::string& socket, const std::string& ops_socket) {
  json::Obj rec{{"pid", pid},         {"api_port", api_port}, {"mcp_port", mcp_port},
                {"instance", id},     {"version", version},   {"started", started}};
  if (!socket.empty()) rec.Add("socket", socket);
  if (!ops_socket.empty()) rec.Add("ops_socket", ops_socket);
  const std::string text = TRY(json::Marshal(rec));
  const std::string target = InstancePath(data_dir);
  // In the same folder as the target, so the rename stays within one file system and replaces the
  // old file in one step. The unlink clears what an interrupted write left behind.
  const std::string tmp = target + ".tmp";
  ::unlink(tmp.c_str());
  TRY(winacl::WriteFile(tmp, text, 0600));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error err = base::PathErrno("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return err;
  }
  return Ok();
}

Result<void> ReadInstance(const std::string& data_dir, Instance& out) {
  const std::string text = TRY(ReadWhole(InstancePath(data_dir)));
  auto v = json::ParseJSON(text);
  if (!v) return Wrap(v.error(), kInstanceFile);
  if (!v->IsObj()) return Errorf("{}: not a JSON object", kInstanceFile);
  const json::Value& r = *v;
  // A missing or mistyped number becomes 0 here, and the check at the end decides whether the
  // record can be used.
  out.PID = r["pid"].Int().value_or(0);
  out.APIPort = static_cast<int>(r["api_port"].Int().value_or(0));
  out.MCPPort = static_cast<int>(r["mcp_port"].Int().value_or(0));
  out.ID = std::string(r["instance"].Str());
  out.Version = std::string(r["version"].Str());
  out.Started = r["started"].Double().value_or(0);
  out.Socket = std::string(r["socket"].Str());
  out.OpsSocket = std::string(r["ops_socket"].Str());
  // Port 0 passes only with a socket, while 70000 fails even with one. The MCP port is not
  // checked.
  const bool port_ok = (out.APIPort >= 1 && out.APIPort <= 65535) || (out.APIPort == 0 && !out.Socket.empty());
  if (out.PID <= 0 || out.ID.empty() || !port_ok) return Errorf("{}: incomplete", kInstanceFile);
  return Ok();
}

void RemoveInstance(const std::string& data_dir, const std::string& id) {
  auto text = ReadWhole(InstancePath(data_dir));
  if (!text) return;
  auto v = json::ParseJSON(*text);
  if (!v) return;
  const std::string_view have = (*v)["instance"].Str();
  // A record without an id stays, even when the caller's id is empty too.
  if (have.empty() || have != id) return;
  ::unlink(InstancePath(data_dir).c_str());
}

Liveness processAlive(int64_t pid) {
  // Signal 0 delivers nothing and only tests whether the process exists and may be signalled.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    // EPERM: the process exists but belongs to someone else.
    return {errno == EPERM, false};
  }
  const std::string proc = "/proc/" + std::to_string(pid);
  // A zombie has exited; only its entry waits to be reaped.
  std::ifstream stat(proc + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // last ")" is taken. In "42 (a) b) Z 1" the state is the character two places after it, Z.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X')) {
      return {false, false};
    }
  }
  struct stat st {};
  // Without a readable /proc entry the process still counts as alive, but its user is unknown and
  // so reported as different.
  if (::stat(proc.c_str(), &st) != 0) return {true, false};
  return {true, st.st_uid == ::geteuid()};
}

Liveness ProcessAlive(int64_t pid) {
  // kill gives 0 and negative pids a group meaning: 0 is the caller's own group, so the test would
  // succeed without naming one process.
  if (pid <= 0) return {false, false};
  return processAlive(pid);
}

Result<void> ProbeHealth(const base::Context& ctx, const std::string& base_url, Probe& out) {
  auto [pctx, cancel] = ctx.WithTimeout(std::chrono::seconds(2));
  outbound::Options opts;
  opts.Proxy = "";
  opts.Timeout = std::chrono::seconds(2);
  opts.MaxResponse = 65536;
  opts.FollowRedirects = false;
  auto client = outbound::New(opts);
  // Trailing slashes go, so a base ending in "/" does not give "//health".
  std::string url = base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  outbound::Request req;
  req.URL = url + "/health";
  outbound::HeaderSet(req.Header, "Connection", "close");
  // The destructor releases the timeout on every return path below, and not before the body has
  // been read.
  struct Cancel {
    base::Canceller c;
    ~Cancel() { c(); }
  } on_exit{cancel};  // the body is read under the same deadline
  auto resp = client.HTTP().Do(pctx, req);
  if (!resp) return resp.error();
  if (resp->StatusCode != 200) return Errorf("/health: HTTP {}", resp->StatusCode);
  std::string body = TRY(outbound::ReadCapped(*resp, 65536));
  auto v = json::ParseJSON(body);
  if (!v) return Wrap(v.error(), "/health");
  if (!v->IsObj()) return Errorf("/health: not a JSON object");
  // Filled before the ok test, so a caller can still see which instance answered when it reports
  // itself unhealthy. Earlier failures leave out untouched.
  out.OK = (*v)["ok"].Bool();
  out.Instance = std::string((*v)["instance"].Str());
  // Cleared so that a Probe used again does not gather bots from several answers.
  out.Bots.clear();
  if (const auto* list = (*v)["bridges"].IfList()) {
    for (const auto& b : *list) {
      out.Bots.push_back({std::string(b["name"].Str()), std::string(b["token_fingerprint"].Str())});
    }
  }
  if (!out.OK) return Errorf("/health: not ok");
  return Ok();
}

// Decides by the error's text, after ruling out time-outs. Any other failure, such as a name that
// does not resolve, gives false, so false does not prove that a server is running.
bool isUnreachable(const Error& err) {
  if (outbound::IsTimeout(err)) return false;
  // libcurl capitalises the system's wording; Windows says "actively refused".
  const std::string text = base::ToLowerASCII(err.What());
  return text.find("connection refused") != std::string::npos ||
         text.find("actively refused") != std::string::npos;
}

}  // namespace orim::daemon
