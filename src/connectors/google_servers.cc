// The Google MCP servers of one engine run: the entries and the credential
// files they read, in a private folder of the run folder, and the removal
// of those files once the run is over.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "base/syserr.h"
#include "base/strings.h"
#include "connectors/google.h"

namespace orim::connectors {

namespace fs = std::filesystem;

namespace {

// Builds the launch entries for the Google MCP servers of a run and writes the credential files
// those servers read. MCPServers first clears the run's Google folder, then stops with no entries
// unless settings, stored token and granted scopes allow at least one service. Each server group
// that remains gets its files through mkdirPrivate and writeCreds, and an environment from envWith
// that points at them. The files hold the refresh token and client secret, so CleanGoogleFolders
// later deletes the folders of tasks that are no longer live.
std::string text(const json::Obj& o, std::string_view key) { return TextOf(o, key); }

// "2025-01-31T09:05:00Z" of the whole second at or below t.
std::string expiryText(double t) {
  // Rounding down before the cast matters below zero, where a plain cast would round up: 100.9
  // gives 100 and "1970-01-01T00:01:40Z", while -0.5 gives -1.
  std::time_t secs = static_cast<std::time_t>(std::floor(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The base environment is copied except for names that the server sets itself, so the server's own
// value wins and an inherited one can't redirect it to other credentials.
json::Obj envWith(const std::map<std::string, std::string>& base_env,
                  const std::vector<std::pair<std::string, std::string>>& own) {
  json::Obj out;
  for (const auto& [k, v] : base_env) {
    bool replaced = false;
    for (const auto& [ok, ov] : own) replaced = replaced || ok == k;
    if (!replaced) out.Add(k, v);
  }
  for (const auto& [k, v] : own) out.Add(k, v);
  return out;
}

// The error number is passed in rather than read from errno here, so a caller can save it before a
// clean-up call overwrites it.
Error ioError(std::string_view what, const std::string& path, int err) {
  return Errorf("{} {}: {}", what, path, base::ErrnoText(err));
}

}  // namespace

std::string WorkspaceSlug(std::string_view email) {
  std::string out;
  for (char c : email) {
    if (c == '/' || c == '\\') continue;
    if (c == '@') {
      out += "_at_";
    } else if (c == '.') {
      out += "_dot_";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<void> mkdirPrivate(const std::vector<std::string>& dirs) {
  for (const auto& d : dirs) {
    std::error_code ec;
    fs::path p(d);
    // Parents first, each made 0700.
    std::vector<fs::path> chain;
    // Collects the path from the leaf upwards, so "/run/7/g" gives "/run/7/g", "/run/7", "/run",
    // and the next loop walks it backwards. The root test is what ends an absolute path, because
    // the parent of "/" is "/" again.
    for (fs::path cur = p; !cur.empty() && cur != cur.root_path(); cur = cur.parent_path()) chain.push_back(cur);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return ioError("mkdir", it->string(), errno);
    }
    struct stat st {};
    // mkdir also reports EEXIST for a file or a link. lstat looks at the last component itself, so
    // a link to a folder is refused here, before chmod, which would follow it.
    if (::lstat(d.c_str(), &st) != 0) return ioError("stat", d, errno);
    if (!S_ISDIR(st.st_mode)) return Errorf("mkdir {}: not a folder", d);
    // A folder that already existed kept its old mode, so the requested one is set again. This
    // covers the listed folder only; parents that were already there keep their mode.
    if (::chmod(d.c_str(), 0700) != 0) return ioError("chmod", d, errno);
  }
  return Ok();
}

Result<void> writeCreds(const std::string& path, const json::Obj& members) {
  // The text is built before the file is opened, so a serialization failure leaves an existing
  // file as it was.
  std::string body = TRY(json::PyDumpsIndent(members, 2, true));
  // O_NOFOLLOW: a link planted in the run folder is not written through.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ioError("write", path, errno);
  // The mode given to open counts only when the file is created. An existing file is truncated but
  // keeps its permissions, so they are narrowed before any secret is written.
  if (::fchmod(fd, 0600) != 0) {
    // Saved first because close may change errno.
    int e = errno;
    ::close(fd);
    return ioError("chmod", path, e);
  }
  size_t off = 0;
  // write may take only part of the data, so the offset advances by what was accepted: with 500
  // bytes and a first write of 300, the next starts at 300. An interrupted call is repeated from
  // the same offset.
  while (off < body.size()) {
    ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return ioError("write", path, e);
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return ioError("write", path, errno);
  return Ok();
}

Result<json::Obj> Google::MCPServers(const base::Context& ctx, const std::string& run_dir,
                                     const std::map<std::string, std::string>& base_env) const {
  GoogleSettings s = TRY(Settings(ctx));
  std::optional<GoogleRow> row = TRY(tokenRow(ctx));
  // The files of an earlier run hold the refresh token and the client
  // secret: they go before anything is decided for this run.
  const std::string gdir = (fs::path(run_dir) / kGoogleDir).string();
  {
    std::error_code ec;
    fs::remove_all(gdir, ec);
    if (ec) return Errorf("remove {}: {}", gdir, ec.message());
  }
  json::Obj out;
  // From here on an empty object means that no Google server is to run; it is not an error, and
  // the old folder is already gone.
  if (!s.Enabled || !row || !row->Tokens) return out;
  const json::Obj& tok = *row->Tokens;
  const std::string refresh = text(tok, "refresh_token");
  const std::string email = text(tok, "email");
  // A refresh token works only with the client it was issued to, so a token stored under another
  // client ID is treated like no sign-in.
  if (refresh.empty() || email.empty() || row->Row.ClientID != s.ClientID || s.ClientSecret.empty()) return out;
  const std::vector<std::string> granted = ScopeWords(text(tok, "scope"));
  auto has = [&](const std::string& sc) { return std::find(granted.begin(), granted.end(), sc) != granted.end(); };
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& id : s.Services) {
    for (const auto& svc : GoogleServiceTable()) {
      if (svc.ID != id) continue;
      bool all = true;
      // A service counts only if each of its scopes was granted. With two scopes needed and one
      // granted it is left out silently, and its server starts only if another service of the same
      // group qualifies.
      for (auto suffix : svc.Scopes) all = all && has(std::string(kGoogleScopeBase) + std::string(suffix));
      if (all) groups[std::string(svc.Server)].push_back(id);
    }
  }
  if (groups.empty()) return out;
  TRY(mkdirPrivate({gdir}));
  // An unknown group yields the table's first entry instead of an error, so the group names used
  // below must match the table.
  auto server = [](std::string_view group) -> const GoogleServer& {
    for (const auto& g : GoogleServerTable()) {
      if (g.Group == group) return g;
    }
    return GoogleServerTable().front();
  };
  json::Obj entries;
  if (auto it = groups.find("workspace"); it != groups.end()) {
    // These two roots go to the server as XDG_CONFIG_HOME and XDG_DATA_HOME, while the files lie
    // in a subfolder of each. Change the paths and the environment together.
    const std::string config = gdir + "/workspace/config";
    const std::string data = gdir + "/workspace/data";
    const std::string cfgdir = config + "/google-workspace-mcp";
    const std::string creds = data + "/google-workspace-mcp/credentials";
    TRY(mkdirPrivate({cfgdir, creds}));
    TRY(writeCreds(cfgdir + "/accounts.json",
                   json::Obj{{"accounts", json::List{json::Obj{{"email", email}, {"category", "personal"}}}}}));
    // Only the scopes of the services that passed the check above are listed, not everything the
    // token was granted.
    std::vector<std::string> scopes = ScopesFor(it->second);
    TRY(writeCreds(creds + "/" + WorkspaceSlug(email) + ".json",
                   json::Obj{{"type", "authorized_user"},
                             {"client_id", s.ClientID},
                             {"client_secret", s.ClientSecret},
                             {"refresh_token", refresh},
                             {"scopes", json::List(scopes.begin(), scopes.end())},
                             {"access", "readwrite"}}));
    const GoogleServer& g = server("workspace");
    entries.Add(std::string(g.Name), json::Obj{{"command", g.Launcher},
                                               {"args", json::List{"-y", g.Package}},
                                               {"env", envWith(base_env, {{"GOOGLE_CLIENT_ID", s.ClientID},
                                                                          {"GOOGLE_CLIENT_SECRET", s.ClientSecret},
                                                                          {"XDG_CONFIG_HOME", config},
                                                                          {"XDG_DATA_HOME", data},
                                                                          {"WORKSPACE_DIR", run_dir}})}});
  }
  if (groups.contains("analytics")) {
    std::string project = s.Project;
    // Without a configured project, the part of the client ID before the first dash is used:
    // "123-abc" gives "123". An ID with no dash is taken whole, since find then returns npos.
    if (project.empty()) project = s.ClientID.substr(0, s.ClientID.find('-'));
    const std::string adc = gdir + "/analytics-adc.json";
    TRY(writeCreds(adc, json::Obj{{"type", "authorized_user"},
                                  {"client_id", s.ClientID},
                                  {"client_secret", s.ClientSecret},
                                  {"refresh_token", refresh},
                                  {"quota_project_id", project}}));
    const GoogleServer& g = server("analytics");
    entries.Add(std::string(g.Name),
                json::Obj{{"command", g.Launcher},
                          {"args", json::List{g.Package}},
                          {"env", envWith(base_env, {{"GOOGLE_APPLICATION_CREDENTIALS", adc},
                                                     {"GOOGLE_CLOUD_PROJECT", project}})}});
  }
  if (groups.contains("search_console")) {
    const std::string dir = gdir + "/search-console";
    TRY(mkdirPrivate({dir}));
    const std::string access = text(tok, "access_token");
    // Without a stored access token the expiry is set to 1970, which marks the empty token as long
    // expired and leaves the refresh token as the way to get a new one.
    TRY(writeCreds(dir + "/token.json",
                   json::Obj{{"token", access},
                             {"refresh_token", refresh},
                             {"token_uri", TokenURL},
                             {"client_id", s.ClientID},
                             {"client_secret", s.ClientSecret},
                             {"scopes", json::List{std::string(kGoogleScopeBase) + "webmasters"}},
                             {"expiry", access.empty() ? std::string("1970-01-01T00:00:00Z")
                                                       : expiryText(row->Row.ExpiresAt)}}));
    const GoogleServer& g = server("search_console");
    entries.Add(std::string(g.Name), json::Obj{{"command", g.Launcher},
                                               {"args", json::List{g.Package}},
                                               {"env", envWith(base_env, {{"GSC_CONFIG_DIR", dir}})}});
  }
  return entries;
}

// Returns how many folders were removed. The first removal that fails ends the pass with an error,
// and folders removed before it stay removed.
Result<int> CleanGoogleFolders(const std::string& tasks_root, const std::function<bool(int64_t task)>& live) {
  int removed = 0;
  std::error_code ec;
  fs::directory_iterator it(tasks_root, ec);
  if (ec) {
    // No tasks folder yet means there is nothing to clean.
    if (ec == std::errc::no_such_file_or_directory) return 0;
    return Errorf("read {}: {}", tasks_root, ec.message());
  }
  const auto now = std::chrono::system_clock::now();
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // Only names made of digits are taken for task folders. The empty test is needed because
    // all_of is true for an empty name.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    auto id = base::ParseInt(name);
    // With no live callback no task counts as live, and the age test below is then the only thing
    // that spares a folder.
    if (!id || (live && live(*id))) continue;
    const std::string gdir = (entry.path() / kGoogleDir).string();
    struct stat st {};
    if (::lstat(gdir.c_str(), &st) != 0) continue;
    // A folder's modification time moves when entries directly inside it are added or removed, not
    // when a file deeper down is written.
    const auto written = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    // At 59 seconds the folder stays, at 60 it goes. A time in the future gives a negative age and
    // also keeps it.
    if (now - written < std::chrono::seconds(60)) continue;  // a run being prepared
    std::error_code rec;
    fs::remove_all(gdir, rec);
    if (rec) return Errorf("remove {}: {}", gdir, rec.message());
    ++removed;
  }
  return removed;
}

}  // namespace orim::connectors
