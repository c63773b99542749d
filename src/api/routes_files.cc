// The file routes: an upload into a task's folder, a stored attachment by
// its id, and the viewer's JSON view and raw bytes of a file the viewer
// may show. The core does every disk, store and media step; these read
// the request, hold the upload limits and map the errors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/body.h"
#include "api/files.h"
#include "api/routes.h"
#include "api/server.h"
#include "core/attach.h"
#include "core/files.h"
#include "core/ingest.h"
#include "store/store.h"

namespace orim::api {

namespace {

// The answer while no core is wired.
Error noCore(const Server& s) {
  // The missing store is named first, since it is the deeper cause: with Store null the answer
  // says so even if the core is absent too.
  return errDetail(503, s.Store == nullptr ? "the store is not open" : "the core is not running yet");
}

}  // namespace

// A null Core and a core whose Files() is null end the same way, as a 503, so a handler that gets
// a value here can use the pointer without a further check.
Result<core::FileService*> Server::files() const {
  core::FileService* f = Core ? Core->Files() : nullptr;
  if (f == nullptr) return Fail(noCore(*this));
  return f;
}

Result<core::VoiceService*> Server::voice() const {
  core::VoiceService* v = Core ? Core->Voice() : nullptr;
  if (v == nullptr) return Fail(noCore(*this));
  return v;
}

namespace {

// The file routes.
class FilesRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    httpd::RouteOptions upload;
    // content_length is optional, so a request that announces no length passes the handler's own
    // size check; the same limit is therefore set on the route as well.
    upload.max_body = kUploadBody;
    s_.Register(
        "POST /api/tasks/{task_id}/files", Access::kSession,
        s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
          const int64_t task = TRY(pathInt(r, "task_id"));
          // A body announced too large is refused before any of it is read.
          if (r.content_length && *r.content_length > kUploadBody) return Fail(ErrFileTooLarge());
          core::FileService* f = TRY(s_.files());
          core::VoiceService* v = TRY(s_.voice());
          if (s_.Store == nullptr) return Fail(errDetail(503, "the store is not open"));
          // TRY passes a store error on, while an empty result means there is no such task and
          // gives a 404. This runs before readUpload, so a body for an unknown task is not parsed.
          if (!TRY(s_.Store->Task(r.Ctx(), task))) return Fail(ErrNotFound());
          Upload up = TRY(readUpload(r));
          if (!up.found) return Fail(errDetail(422, "multipart field 'file' required"));
          return saveUpload(*f, *v, r.Ctx(), task, up.name, up.content, up.kind);
        }),
        upload);

    s_.Register("GET /api/files/{file_id}", Access::kSession, [this](httpd::Request& r, httpd::ResponseWriter& w) {
      // This handler writes to w itself instead of returning a Result through s_.route, so each
      // early exit has to write its own answer. The lambda holds w and r by reference and must not
      // outlive the call.
      auto fail = [&](const orim::Error& e) { writeError(w, r, e, [this](std::string_view l) { s_.logLine(l); }); };
      auto f = s_.files();
      if (!f) return fail(f.error());
      auto rec = (*f)->File(r.Ctx(), r.PathValue("file_id"));
      if (!rec) return fail(rec.error());
      if (!*rec) return fail(ErrNotFound());
      const auto& [file, path] = **rec;
      // O_NOFOLLOW makes the open fail when the last part of the stored path is a symbolic link.
      // This and every other open failure, such as a file gone from the disk, is answered as 404.
      core::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!fd) return fail(ErrNotFound());
      serveFile(w, r, fd.get(), file.Mime, file.Name, "private, max-age=86400",
                [this](std::string_view l) { s_.logLine(l); });
    });

    s_.Register("GET /api/fs/file", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  Params p(r);
                  const std::string path = p.required("path");
                  // Params keeps the problem of a missing path until Err() is asked, so path must
                  // not be used before this line.
                  TRY(p.Err());
                  core::FileService* f = TRY(s_.files());
                  core::View v = TRY(viewErr(f->ViewFile(r.Ctx(), path)));
                  return json::Value(v.ToJSON());
                }));

    s_.Register("GET /api/fs/raw", Access::kSession, [this](httpd::Request& r, httpd::ResponseWriter& w) {
      const LogFunc log = [this](std::string_view l) { s_.logLine(l); };
      auto fail = [&](const orim::Error& e) { writeError(w, r, e, log); };
      Params p(r);
      const std::string path = p.required("path");
      if (auto bad = p.Err(); !bad) return fail(bad.error());
      auto f = s_.files();
      if (!f) return fail(f.error());
      auto held = viewErr((*f)->ViewPath(r.Ctx(), path));
      if (!held) return fail(held.error());
      struct stat sb {};
      // lstat does not follow a link, so a link, folder, pipe or device at the resolved path gives
      // a 404 before OpenView is called.
      if (::lstat(held->real.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return fail(ErrNotFound());
      auto fd = viewErr((*f)->OpenView(*held));
      if (!fd) return fail(fd.error());
      char head[16];
      ssize_t n = 0;
      do {
        // pread reads at offset 0 without moving the descriptor's position, so serveFile gets it
        // as it was opened. A read broken off by a signal is repeated; an empty file gives n = 0
        // and an empty head.
        n = ::pread(fd->get(), head, sizeof head, 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return fail(orim::Error("api: reading " + held->real + ": " + std::to_string(errno)));
      const std::string mime = core::Sniff(held->real, std::string_view(head, static_cast<size_t>(n)));
      const size_t slash = held->real.find_last_of('/');
      // Only the last path part is given as the name: "/a/b.png" has its last slash at 2, so the
      // name is "b.png".
      const std::string name = slash == std::string::npos ? held->real : held->real.substr(slash + 1);
      // The path may hold other content at the next request, so this answer must not be cached,
      // unlike a stored attachment, which a browser may keep for 86400 seconds, one day.
      serveFile(w, r, fd->get(), mime, name, "no-store", log);
    });
  }
};

}  // namespace

std::unique_ptr<GroupHandlers> filesRoutes(Server& s) { return std::make_unique<FilesRoutes>(s); }

}  // namespace orim::api
