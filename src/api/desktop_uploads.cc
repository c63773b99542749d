// The desktop window's chunked uploads and its remote-access switch: the
// upload store over a folder per upload, the four upload routes and the two
// switch routes, each answering only requests the window bridge forwarded.
#include "api/desktop_uploads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "api/body.h"
#include "api/files.h"
#include "api/middleware.h"
#include "api/routes.h"
#include "api/server.h"
#include "auth/secret.h"
#include "store/store.h"
#include "winacl/winacl.h"

namespace orim::api {

namespace {

namespace fs = std::filesystem;

orim::Error sysErr(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

bool idForm(std::string_view id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The names in a folder, without "." and "..".
Result<std::vector<std::string>> listNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return sysErr("open", dir, errno);
  std::vector<std::string> out;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return sysErr("read", dir, err);
  return out;
}

void removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

const Error& errChunkTooLarge() {
  static const Error e = errDetail(413, fmt::format("chunk too large (max {} bytes)", kChunkSize));
  return e;
}

const Model& commitBody() {
  static const Model m = [] {
    Field id = requiredText("upload_id");
    id.max = 64;
    Field name = optionalText("name", nullptr, true);
    name.max = 1024;
    Field kind = optionalText("kind", nullptr, true);
    kind.max = 32;
    return Model{{id, name, kind}};
  }();
  return m;
}

const Model& remoteBody() {
  static const Model m = [] {
    Field on;
    on.name = "on";
    on.kind = Kind::kBool;
    on.required = true;
    Field bind = optionalText("bind", nullptr, true);
    bind.max = 64;
    return Model{{on, bind}};
  }();
  return m;
}

std::string textOr(const json::Value& v) { return v.IsString() ? std::string(v.Str()) : std::string(); }

}  // namespace

std::optional<int> chunkIndex(std::string_view text) {
  int n = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || p != end || n < 0 || n >= kMaxChunks) return std::nullopt;
  // Written back it must be the same text: no sign, no leading zeros.
  if (std::to_string(n) != text) return std::nullopt;
  return n;
}

// ---- the upload store

DesktopUploads::DesktopUploads(std::string dir, base::Clocks* clocks) : clocks_(clocks), dir_(std::move(dir)) {}

std::string DesktopUploads::path(std::string_view id) {
  if (!idForm(id)) return "";
  return dir_ + "/" + std::string(id);
}

bool DesktopUploads::live(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (clocks_->Wall() - mtime <= kUploadLife) return true;
  removeAll(folder);
  return false;
}

void DesktopUploads::remove(const std::string& folder) { removeAll(folder); }

int DesktopUploads::sweep() {
  auto names = listNames(dir_);
  if (!names) return 0;
  int count = 0;
  for (const std::string& name : *names) {
    const std::string p = dir_ + "/" + name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) && idForm(name)) {
      if (live(p)) ++count;
    } else {
      removeAll(p);
    }
  }
  return count;
}

Result<std::map<int, int64_t>> DesktopUploads::chunks(const std::string& folder) {
  auto names = TRY(listNames(folder));
  std::map<int, int64_t> out;
  for (const std::string& name : names) {
    std::string_view n = name;
    if (!n.ends_with(".part")) continue;
    auto index = chunkIndex(n.substr(0, n.size() - 5));
    if (!index) continue;
    const std::string p = folder + "/" + name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return sysErr("stat", p, errno);
    if (!S_ISREG(st.st_mode)) continue;
    out[*index] = static_cast<int64_t>(st.st_size);
  }
  return out;
}

Result<std::string> DesktopUploads::create() {
  std::lock_guard lock(mu_);
  if (sweep() >= kMaxLiveUploads) return Fail(errDetail(429, "too many uploads in progress"));
  const std::string raw = TRY(auth::RandomBytes(16));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char c : raw) {
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  const std::string folder = dir_ + "/" + id;
  if (::mkdir(folder.c_str(), 0700) != 0) return sysErr("mkdir", folder, errno);
  return id;
}

Result<int64_t> DesktopUploads::put(std::string_view id, int index, std::string_view data) {
  std::lock_guard lock(mu_);
  const std::string folder = path(id);
  if (folder.empty() || !live(folder)) return Fail(ErrUploadNotFound());
  const std::map<int, int64_t> have = TRY(chunks(folder));
  int64_t total = static_cast<int64_t>(data.size());
  for (const auto& [i, size] : have) {
    if (i != index) total += size;
  }
  if (total > kMaxUpload) return Fail(ErrFileTooLarge());
  const std::string part = folder + "/" + std::to_string(index) + ".part";
  const std::string tmp = part + ".tmp";
  TRY(winacl::WriteFile(tmp, data, 0600));
  if (::rename(tmp.c_str(), part.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return sysErr("rename", tmp, err);
  }
  // Touched: the upload lives another hour (a failure here only shortens it).
  const auto since = clocks_->Wall().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const timespec at{static_cast<time_t>(secs.count()),
                    static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count())};
  const timespec times[2] = {at, at};
  (void)::utimensat(AT_FDCWD, folder.c_str(), times, 0);
  return total;
}

Result<std::string> DesktopUploads::assemble(const std::string& folder) {
  const std::map<int, int64_t> have = TRY(chunks(folder));
  if (have.empty()) return Fail(errDetail(422, "no chunks uploaded"));
  int expect = 0;
  int64_t sum = 0;
  const int last = have.rbegin()->first;
  for (const auto& [index, size] : have) {
    if (index != expect) return Fail(errDetail(422, fmt::format("chunk {} is missing", expect)));
    if (index != last && size != kChunkSize) return Fail(errDetail(422, fmt::format("chunk {} is short", index)));
    sum += size;
    ++expect;
  }
  if (sum > kMaxUpload) return Fail(ErrFileTooLarge());
  std::string out;
  out.reserve(static_cast<size_t>(sum));
  for (const auto& [index, size] : have) {
    const std::string p = folder + "/" + std::to_string(index) + ".part";
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return sysErr("open", p, errno);
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        return sysErr("read", p, err);
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (static_cast<int64_t>(out.size()) > kMaxUpload) {
        ::close(fd);
        return Fail(ErrFileTooLarge());
      }
    }
    ::close(fd);
  }
  return out;
}

// ---- the remote-access state

json::Value RemoteState::JSON() const {
  json::List addrs;
  for (const std::string& a : Addresses) addrs.emplace_back(a);
  return json::Obj{{"on", On},  {"bind", Bind}, {"port", Port},
                   {"url", URL}, {"error", Err}, {"addresses", std::move(addrs)}};
}

// ---- the routes

Result<void> Server::EnableDesktopUploads(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return Errorf("uploads: {}", ec.message());
  if (auto made = winacl::MkdirAll(dir, 0700); !made) return Errorf("uploads: {}", made.error().What());
  uploads_ = std::make_shared<DesktopUploads>(dir, Clocks);
  DesktopUploads* u = uploads_.get();

  Register("POST /api/uploads", Access::kSession,
           desktopOnly(route([u](httpd::ResponseWriter&, httpd::Request&) -> Result<json::Value> {
             const std::string id = TRY(u->create());
             return json::Value(json::Obj{{"id", id}, {"chunk_size", kChunkSize}, {"max_size", kMaxUpload}});
           })));

  Register("PUT /api/uploads/{upload_id}/{index}", Access::kSession,
           desktopOnly(route([u](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
             auto index = chunkIndex(r.PathValue("index"));
             if (!index) return Fail(errDetail(422, fmt::format("index must be 0..{}", kMaxChunks - 1)));
             if (r.content_length && *r.content_length > static_cast<uint64_t>(kChunkSize)) {
               return Fail(errChunkTooLarge());
             }
             // The body is read before the store's lock is taken.
             auto body = r.ReadBody(kChunkSize);
             if (!body) {
               if (Is(body.error(), httpd::kErrBodyTooLarge)) return Fail(errChunkTooLarge());
               return Fail(errDetail(400, "could not read the chunk"));
             }
             const int64_t total = TRY(u->put(r.PathValue("upload_id"), *index, *body));
             return json::Value(json::Obj{
                 {"index", static_cast<int64_t>(*index)}, {"size", static_cast<int64_t>(body->size())}, {"total", total}});
           })));

  Register("POST /api/tasks/{task_id}/files/commit", Access::kSession,
           desktopOnly(route([this, u](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
             const int64_t task = TRY(pathInt(r, "task_id"));
             json::Obj body = TRY(commitBody().decode(r));
             if (Store == nullptr) return Fail(errDetail(503, "the store is not open"));
             if (!TRY(Store->Task(r.Ctx(), task))) return Fail(ErrNotFound());
             // The file and voice services are found before the upload is
             // taken, so that a missing core never costs the upload.
             core::FileService* f = TRY(files());
             core::VoiceService* v = TRY(voice());
             Result<std::string> data = [&]() -> Result<std::string> {
               std::lock_guard lock(u->Mu());
               const std::string folder = u->path(body.Val("upload_id").Str());
               if (folder.empty() || !u->live(folder)) return Fail(ErrUploadNotFound());
               std::string joined = TRY(u->assemble(folder));
               u->remove(folder);
               return joined;
             }();
             if (!data) return Fail(data.error());
             return saveUpload(*f, *v, r.Ctx(), task, textOr(body.Val("name")), *data, textOr(body.Val("kind")));
           })));

  Register("POST /api/agents/{slug}/avatar/commit", Access::kSession,
           desktopOnly(route([this, u](httpd::ResponseWriter& w, httpd::Request& r) {
             return commitAvatar(*this, *u, w, r);
           })));
  return Ok();
}

void Server::EnableDesktopRemote(std::shared_ptr<RemoteAccess> remote) {
  remote_ = std::move(remote);
  RemoteAccess* ra = remote_.get();
  Register("GET /api/desktop/remote-access", Access::kSession,
           desktopOnly(route([ra](httpd::ResponseWriter&, httpd::Request&) -> Result<json::Value> {
             return ra->RemoteState().JSON();
           })));
  Register("PUT /api/desktop/remote-access", Access::kSession,
           desktopOnly(route([ra](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
             json::Obj body = TRY(remoteBody().decode(r));
             const bool on = body.Val("on").IfBool() != nullptr && *body.Val("on").IfBool();
             auto state = ra->SetRemote(r.Ctx(), on, textOr(body.Val("bind")));
             if (!state) {
               if (Is(state.error(), kErrRemoteNotConfirmed)) return Fail(errDetail(409, "not confirmed"));
               if (Is(state.error(), kErrRemoteBadBind)) return Fail(errDetail(422, state.error().What()));
               return Fail(state.error());
             }
             return state->JSON();
           })));
}

}  // namespace orim::api
