// Opening the local MCP socket: its private folder, a stale socket, the
// listener and the per-connection peer check.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "base/syserr.h"
#include "mcpsock/mcpsock.h"
#include "winacl/winacl.h"

namespace orim::mcpsock {

namespace {

// Longest folder name made under the temp folder: "kla-" and ten digits.
constexpr size_t kTmpNameLen = 14;

// Uses lstat, so a symbolic link in place of the folder is refused and not followed. Check runs
// after Protect, to confirm that the protection really holds on this folder.
Result<void> PreparePrivate(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return base::PathErrno("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("MCP socket folder {} is not a plain folder", dir);
  TRY(winacl::Protect(dir));
  TRY(winacl::Check(dir));
  return Ok();
}

// Up to ten digits without padding, so a name can be shorter than kTmpNameLen but not longer: 42
// gives "kla-42".
std::string RandomDigits() {
  std::random_device rd;
  std::uniform_int_distribution<uint64_t> d(0, 9999999999ULL);
  return fmt::format("{}", d(rd));
}

}  // namespace

Listener::~Listener() { (void)Close(); }

Result<std::unique_ptr<Listener>> Listen(const std::string& dir, const base::LogFunc& logf, httpd::Server* srv) {
  return ListenName(dir, "agent.sock", logf, srv);
}

// Prefers dir/run and moves to a new short folder under the temp folder when the full path would
// be too long for a Unix socket address. Then it clears the path, fills the Listener and starts
// the server on it.
Result<std::unique_ptr<Listener>> ListenName(const std::string& dir, const std::string& name,
                                             const base::LogFunc& logf, httpd::Server* srv) {
  const std::string run = dir + "/run";
  std::string folder, tmp;
  if ((run + "/" + name).size() <= kMaxSocketPath) {
    struct stat st{};
    // Only a missing folder is created. Any other lstat error shows up again in PreparePrivate,
    // which reports it.
    if (::lstat(run.c_str(), &st) != 0 && errno == ENOENT) TRY(winacl::MkdirAll(run, 0700));
    TRY(PreparePrivate(run));
    folder = run;
  } else {
    std::vector<std::string> noted;
    std::error_code ec;
    std::string sys = std::filesystem::temp_directory_path(ec).string();
    while (sys.size() > 1 && sys.back() == '/') sys.pop_back();
    // The length test counts both slashes and the longest folder name: "/tmp" with "agent.sock"
    // needs 4 + 1 + 14 + 1 + 10 = 30.
    if (ec || sys.empty()) {
      noted.push_back("no temp folder");
    } else if (sys.size() + 1 + kTmpNameLen + 1 + name.size() > kMaxSocketPath) {
      noted.push_back(fmt::format("temp folder {} is too long", sys));
    } else {
      const std::string made = sys + "/kla-" + RandomDigits();
      // mkdir fails when the name is taken, so a folder that somebody else made is never adopted.
      if (::mkdir(made.c_str(), 0700) != 0) {
        noted.push_back(base::PathErrno("mkdir", made, errno).What());
      } else if (auto r = PreparePrivate(made); !r) {
        ::rmdir(made.c_str());
        noted.push_back(r.error().What());
      } else {
        folder = tmp = made;
      }
    }
    if (folder.empty()) {
      std::string joined;
      for (const auto& n : noted) joined += (joined.empty() ? "" : "\n") + n;
      return Errorf("no folder for the MCP socket: {} is too long and no short temp folder works: {}", run, joined);
    }
  }
  const std::string path = folder + "/" + name;
  // tmp is set only for a folder made in this call, so dir/run is never deleted here or in Close.
  auto undo = [&] {
    if (!tmp.empty()) std::filesystem::remove_all(tmp);
  };
  struct stat st{};
  // A socket file left by an earlier run would make the bind fail, so it is removed first; a
  // folder is not touched.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      undo();
      return Errorf("MCP socket: {} is a folder", path);
    }
    if (::unlink(path.c_str()) != 0) {
      Error e = base::PathErrno("remove", path, errno);
      undo();
      return e;
    }
  }
  std::unique_ptr<Listener> l(new Listener());
  l->path_ = path;
  l->tmpDir_ = tmp;
  l->uid_ = ::geteuid();
  // Never left empty, since Guard calls it without a check.
  l->logf_ = logf ? logf : base::LogFunc([](std::string_view) {});
  // Without a server the path is only prepared and nothing listens yet.
  if (srv != nullptr) {
    if (auto b = srv->ListenUnix(path, 0600); !b) {
      undo();
      // undo has cleaned up already; this keeps the destructor from doing it again.
      l->closed_ = true;
      return Errorf("cannot listen for the MCP server on {}: {}", path, b.error().What());
    }
  }
  return l;
}

// Connections that did not come in on this socket pass, so one handler can serve other listeners
// too. On this socket, missing credentials are refused just like a foreign uid.
Result<void> Listener::CheckPeer(const httpd::Peer& p) const {
  if (p.kind != httpd::Peer::Kind::kUnix || p.local_address != path_) return Ok();
  if (!p.uid) return Errorf("no peer credentials on {}", path_);
  if (*p.uid != uid_) {
    return Errorf("peer uid {} (pid {}) is not the server's uid {}", *p.uid, p.pid.value_or(0), uid_);
  }
  return Ok();
}

httpd::Handler Listener::Guard(httpd::Handler h) const {
  // Captures this, so the Listener has to outlive the handler. The check runs on each request,
  // before the wrapped handler sees it.
  return [this, h = std::move(h)](httpd::Request& req, httpd::ResponseWriter& w) {
    if (auto r = CheckPeer(req.peer); !r) {
      logf_(fmt::format("mcp socket: connection refused: {}", r.error().What()));
      w.Header().Set("Connection", "close");
      (void)httpd::ReplyStatus(w, 403);
      return;
    }
    h(req, w);
  };
}

Result<void> Listener::Close() {
  std::lock_guard l(mu_);
  // Later calls, including the one from the destructor, return the outcome of the first.
  if (closed_) return err_ ? Result<void>(Fail(*err_)) : Ok();
  closed_ = true;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) err_ = base::PathErrno("remove", path_, errno);
  if (!tmpDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tmpDir_, ec);
  }
  return err_ ? Result<void>(Fail(*err_)) : Ok();
}

}  // namespace orim::mcpsock
