/*
 * Lists, totals and deletes the files that belong to the main conversation or to an agent. FilesOf
 * joins two sources: attachments recorded in the store, and regular files found by walking the
 * task folders. A file on disk counts as an upload when a task prompt or a user's chat message
 * names its path in an attachment line, and otherwise as made by the task. Storage adds up these
 * results over the owners, and ClearFiles deletes from them. Deleting a task file first checks its
 * path and then reaches the folder anew from the tasks root, so that both steps must agree.
 */
#include "core/storage.h"

#include <dirent.h>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <re2/re2.h>

#include "base/strings.h"
#include "base/syserr.h"
#include "core/attach.h"
#include "core/files.h"
#include "core/errors.h"
#include "media/media.h"
#include "paths/paths.h"

namespace orim::core {

namespace {

// Applies to folders only and keeps hidden folders and installed packages out of the lists and
// totals.
bool neverEntered(std::string_view name) {
  return name.starts_with('.') || name == "node_modules" || name == "__pycache__" || name == "venv" ||
         name == "site-packages";
}

// Trailing slashes go, so "/srv/tasks//" becomes "/srv/tasks", while "/" stays. Paths built from
// the root are compared as text with cleaned attachment paths, and a doubled slash would never
// match.
std::string tasksRoot(const config::Config& cfg) {
  std::string root = cfg.TasksRoot;
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  return root;
}

// The names of a folder's entries in lexical order.
std::vector<std::string> entries(int dfd) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so the listing works on a duplicate and the
  // caller's stays open. The duplicate shares the read position, hence the rewind. If either step
  // fails, the folder counts as empty.
  const int fd = ::dup(dfd);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return names;
  }
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Adds the files of one task folder to out. The set of uploads must be complete before the walk,
// as each file is classified when it is met.
struct Walker {
  const std::set<std::string>& uploads;
  int64_t task;
  OwnerFiles& out;

  // Walks a task folder depth first, each folder's entries in lexical
  // order. The open folders sit on a heap stack, so the depth of the tree
  // costs no call depth; a folder whose path would not fit in a path name
  // is not entered, as nothing below it could be named, shown or deleted
  // by its path (and so a tree of any depth holds a bounded number of
  // folders open).
  void walk(int dfd, const std::string& dir) {
    struct Level {
      UniqueFD owned;  // none for the task folder, which the caller holds
      int fd;
      std::string dir;
      std::vector<std::string> names;
      size_t next = 0;
    };
    std::vector<Level> stack;
    stack.push_back(Level{UniqueFD(), dfd, dir, entries(dfd)});
    while (!stack.empty()) {
      // This refers into the stack, and the push_back below may move the elements, so neither
      // level nor name may be used after it.
      Level& level = stack.back();
      if (level.next == level.names.size()) {
        stack.pop_back();
        continue;
      }
      const std::string& name = level.names[level.next++];
      // Links are not followed. A link is neither a folder nor a regular file, so it is skipped
      // below, and so is an entry that vanished since the listing.
      struct stat sb {};
      if (::fstatat(level.fd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string path = level.dir + "/" + name;
      if (S_ISDIR(sb.st_mode)) {
        // PATH_MAX includes the terminating null byte, so a path of exactly that length is already
        // too long.
        if (neverEntered(name) || path.size() >= PATH_MAX) continue;
        UniqueFD sub(::openat(level.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) continue;
        // Read before the move, which leaves sub empty.
        const int fd = sub.get();
        stack.push_back(Level{std::move(sub), fd, std::move(path), entries(fd)});
        continue;
      }
      if (name.starts_with('.') || !S_ISREG(sb.st_mode)) continue;
      StoredFile f;
      f.Path = path;
      f.Name = name;
      f.Mime = extMime(name);
      f.Size = static_cast<int64_t>(sb.st_size);
      // Seconds with a fraction: 1700000000 s and 500000000 ns give 1700000000.5.
      f.TS = static_cast<double>(sb.st_mtim.tv_sec) + static_cast<double>(sb.st_mtim.tv_nsec) / 1e9;
      f.TaskID = task;
      if (uploads.contains(path)) {
        f.Kind = "upload";
        out.MediaBytes += f.Size;
        ++out.MediaCount;
        out.Media.push_back(std::move(f));
      } else {
        f.Kind = "made";
        out.ArtifactBytes += f.Size;
        ++out.ArtifactCount;
        out.Artifacts.push_back(std::move(f));
      }
    }
  }
};

// Files of equal time keep the order in which they were found. Only the list is cut; the byte and
// file totals were added up before and still cover what is dropped.
void newestFirst(std::vector<StoredFile>& list, bool& truncated) {
  std::stable_sort(list.begin(), list.end(), [](const StoredFile& a, const StoredFile& b) { return a.TS > b.TS; });
  if (list.size() > kStorageList) {
    list.resize(kStorageList);
    truncated = true;
  }
}

json::List listJSON(const std::vector<StoredFile>& l) {
  json::List out;
  out.reserve(l.size());
  for (const auto& f : l) out.emplace_back(f.ToJSON());
  return out;
}

}  // namespace

// Carries "id" only for an attachment from the store and "path" only for a file on disk, which is
// how the two are told apart for deletion.
json::Obj StoredFile::ToJSON() const {
  json::Obj o{{"kind", Kind}};
  if (!ID.empty()) o = o.With("id", ID);
  if (!Path.empty()) o = o.With("path", Path);
  return o.With("name", Name)
      .With("mime", Mime)
      .With("size", Size)
      .With("ts", json::Value(TS))
      .With("task_id", TaskID);
}

json::Obj OwnerFiles::ToJSON() const {
  return json::Obj{{"media", listJSON(Media)},        {"artifacts", listJSON(Artifacts)},
                   {"media_bytes", MediaBytes},       {"artifact_bytes", ArtifactBytes},
                   {"media_count", MediaCount},       {"artifact_count", ArtifactCount},
                   {"truncated", Truncated}};
}

json::Obj StorageOwner::ToJSON() const {
  return json::Obj{{"slug", Slug},
                   {"name", Name},
                   {"agent_id", AgentID ? json::Value(*AgentID) : json::Value()},
                   {"media_bytes", MediaBytes},
                   {"artifact_bytes", ArtifactBytes},
                   {"media_count", MediaCount},
                   {"artifact_count", ArtifactCount}};
}

json::Obj StorageSummary::ToJSON() const {
  json::List owners;
  for (const auto& o : Owners) owners.emplace_back(o.ToJSON());
  return json::Obj{{"owners", std::move(owners)}, {"bytes", Bytes}, {"count", Count}};
}

// The extension is looked up in lower case, so "photo.PNG" is asked for as ".png", and parameters
// are cut: "text/html; charset=utf-8" becomes "text/html". A dot before the last separator, as in
// "a.d/file", belongs to a folder and gives the general binary type.
std::string extMime(std::string_view name) {
  const size_t dot = name.find_last_of('.');
  const size_t sep = name.find_last_of("/\\");
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) {
    return "application/octet-stream";
  }
  std::string type = media::systemType(base::ToLowerASCII(name.substr(dot)));
  if (const size_t semi = type.find(';'); semi != std::string::npos) {
    type = std::string(base::TrimSpace(type.substr(0, semi)));
  }
  return type.empty() ? "application/octet-stream" : type;
}

// Takes the text between backticks from list lines: "- `/srv/tasks/12//a.png`" gives
// "/srv/tasks/12/a.png". The cleaning brings it to the form in which the walk builds its paths.
std::vector<std::string> AttachmentLines(std::string_view text) {
  static const RE2 re(R"((?m)^\s*- `([^`\n]+)`)");
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  std::string path;
  while (RE2::FindAndConsume(&input, re, &path)) out.push_back(paths::Clean(path));
  return out;
}

Result<OwnerFiles> FileService::FilesOf(const base::Context& ctx, const store::AgentRef& owner,
                                 std::optional<int64_t> task) {
  store::TaskFilter f;
  f.Agent = owner;
  f.Limit = kStorageTasks;
  auto tasks = env_.Store()->Tasks(ctx, f);
  if (!tasks) return std::unexpected(tasks.error());
  // Newest task first; through the stable sort later on, this also decides the order of files with
  // equal times.
  std::sort(tasks->begin(), tasks->end(), [](const auto& a, const auto& b) { return a.ID > b.ID; });
  std::vector<int64_t> ids;
  std::set<int64_t> chats;
  std::set<std::string> uploads;
  for (const auto& t : *tasks) {
    ids.push_back(t.ID);
    if (t.Kind == "chat") chats.insert(t.ID);
    for (auto& p : AttachmentLines(t.Prompt)) uploads.insert(std::move(p));
  }
  // The given conversation is included even if the store's limited list left it out, and its
  // messages are searched like those of a chat.
  if (task) {
    chats.insert(*task);
    if (std::find(ids.begin(), ids.end(), *task) == ids.end()) ids.push_back(*task);
  }
  OwnerFiles out;
  if (!ids.empty()) {
    auto files = env_.Store()->FilesOfTasks(ctx, ids);
    if (!files) return std::unexpected(files.error());
    for (const auto& r : *files) {
      out.Media.push_back(StoredFile{"sent", r.ID, "", r.Name, r.Mime, r.Size, r.TS, r.TaskID});
      out.MediaBytes += r.Size;
      ++out.MediaCount;
    }
  }
  for (int64_t c : chats) {
    auto msgs = env_.Store()->Messages(ctx, c);
    if (!msgs) return std::unexpected(msgs.error());
    for (const auto& m : *msgs) {
      // A path named in a reply does not turn a made file into an upload.
      if (m.Role != "user") continue;
      for (auto& p : AttachmentLines(m.Text)) uploads.insert(std::move(p));
    }
  }
  const std::string root = tasksRoot(env_.Cfg());
  for (int64_t id : ids) {
    const std::string dir = root + "/" + std::to_string(id);
    UniqueFD dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A task whose folder is missing or cannot be opened adds no files and is not an error.
    if (!dfd) continue;
    Walker{uploads, id, out}.walk(dfd.get(), dir);
  }
  // Both lists share one flag, so it tells that at least one of them was cut.
  newestFirst(out.Media, out.Truncated);
  newestFirst(out.Artifacts, out.Truncated);
  return out;
}

Result<StorageSummary> FileService::Storage(const base::Context& ctx) {
  StorageSummary s;
  // Uses the totals and not the lengths of the lists, so files cut from a list still count.
  auto add = [&](StorageOwner o, const OwnerFiles& f) {
    o.MediaBytes = f.MediaBytes;
    o.ArtifactBytes = f.ArtifactBytes;
    o.MediaCount = f.MediaCount;
    o.ArtifactCount = f.ArtifactCount;
    s.Bytes += f.MediaBytes + f.ArtifactBytes;
    s.Count += f.MediaCount + f.ArtifactCount;
    s.Owners.push_back(std::move(o));
  };
  auto main = FilesOf(ctx, store::AgentRef("main"), std::nullopt);
  if (!main) return std::unexpected(main.error());
  add(StorageOwner{"main", "", std::nullopt}, *main);
  auto agents = env_.Store()->Agents(ctx, {}, true);
  if (!agents) return std::unexpected(agents.error());
  for (const auto& a : *agents) {
    auto f = FilesOf(ctx, store::AgentRef(a.ID), a.ChatTaskID);
    // One failing owner fails the whole summary, so no partial sum is returned.
    if (!f) return std::unexpected(f.error());
    add(StorageOwner{a.Slug, a.Name, a.ID}, *f);
  }
  return s;
}

Deleted FileService::DeleteAttachment(const base::Context& ctx, std::string_view id) {
  // The id becomes a file name further down, so its form is checked before anything else.
  if (!AttachID(id)) return {};
  auto gone = env_.Store()->DeleteFile(ctx, id);
  if (!gone) return {false, gone.error()};
  if (!*gone) return {};
  const std::string dir = filesDir();
  const std::string path = paths::Join({dir, std::string(id)});
  // The store's record is gone by now, so a failed unlink reports deleted together with the error.
  // A file that is already missing is fine.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return {true, base::PathErrno("remove", path, errno)};
  return {true, std::nullopt};
}

// Checks that path names a regular file inside a numbered task folder and returns its resolved
// path with the resolved root. Under /srv/tasks, "/srv/tasks/12/out/a.txt" gives rel "12/out" and
// first "12" and passes. A file directly in the root gives "." and one under "tmp" has no digits,
// so both are refused.
Result<Held> FileService::taskFilePath(std::string_view path) const {
  if (path.empty() || !paths::IsAbs(path)) return MakeValueError("path must be absolute");
  char buf[PATH_MAX];
  const std::string rootIn = tasksRoot(env_.Cfg());
  if (::realpath(rootIn.c_str(), buf) == nullptr) {
    return std::unexpected(base::PathErrno("realpath", rootIn, errno));
  }
  // Copied out because buf is used again for the folder.
  const std::string root = buf;
  const std::string p(path);
  struct stat sb {};
  // lstat looks at the entry itself, so a symbolic link is refused even when it points to a
  // regular file.
  if (::lstat(p.c_str(), &sb) != 0) return std::unexpected(base::PathErrno("lstat", p, errno));
  if (!S_ISREG(sb.st_mode)) return MakeValueError("not a file");
  const std::string dirIn = paths::Dir(paths::Clean(p));
  if (::realpath(dirIn.c_str(), buf) == nullptr) return std::unexpected(base::PathErrno("realpath", dirIn, errno));
  const std::string dir = buf;
  std::string rel;
  if (dir == root) {
    rel = ".";
  } else if (holds(dir, root)) {
    // The root "/" already ends in the slash that has to be skipped for any other root.
    rel = dir.substr(root == "/" ? 1 : root.size() + 1);
  } else {
    rel = "..";
  }
  const std::string first = rel.substr(0, rel.find('/'));
  const bool digits = !first.empty() && std::all_of(first.begin(), first.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (rel == "." || rel == ".." || rel.starts_with("../") || !digits) {
    return MakePermissionError("only files in a task folder can be deleted");
  }
  const std::string clean = paths::Clean(p);
  return Held{paths::Join({dir, clean.substr(clean.find_last_of('/') + 1)}), root};
}

Result<void> FileService::DeleteTaskFile(const base::Context&, std::string_view path) {
  auto h = taskFilePath(path);
  if (!h) return std::unexpected(h.error());
  // If set, the hook runs between the check and the opening of the folder.
  if (beforeOpen_) beforeOpen_(h->real);
  // Unlink relative to the checked folder, reached beneath the tasks root
  // without links: a link swapped in after the check leads nowhere.
  const size_t slash = h->real.find_last_of('/');
  const std::string dir = h->real.substr(0, slash);
  const std::string name = h->real.substr(slash + 1);
  UniqueFD root(::open(h->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(base::PathErrno("open", h->root, errno));
  const std::string rel = dir.substr(h->root == "/" ? 1 : h->root.size() + 1);
  UniqueFD dfd(openat2Beneath(root.get(), rel, O_PATH | O_DIRECTORY, true));
  if (!dfd) return std::unexpected(base::PathErrno("open", dir, errno));
  struct stat sb {};
  // Checked again through the opened folder, as the entry may have changed since the first look.
  if (::fstatat(dfd.get(), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(base::PathErrno("lstat", h->real, errno));
  }
  if (!S_ISREG(sb.st_mode)) return MakeValueError("not a file");
  if (::unlinkat(dfd.get(), name.c_str(), 0) != 0) return std::unexpected(base::PathErrno("remove", h->real, errno));
  return {};
}

// Returns how many files were deleted and their bytes. An unknown group picks nothing and gives 0
// and 0.
Result<std::pair<int64_t, int64_t>> FileService::ClearFiles(const base::Context& ctx, const store::AgentRef& owner,
                                                     std::optional<int64_t> task, std::string_view group) {
  auto f = FilesOf(ctx, owner, task);
  if (!f) return std::unexpected(f.error());
  // Points into the lists of f, which must stay unchanged until the loop ends.
  std::vector<const StoredFile*> pick;
  if (group == "media" || group == "all") {
    for (const auto& x : f->Media) pick.push_back(&x);
  }
  if (group == "artifacts" || group == "all") {
    for (const auto& x : f->Artifacts) pick.push_back(&x);
  }
  int64_t count = 0, bytes = 0;
  for (const StoredFile* x : pick) {
    bool ok = false;
    if (x->Kind == "sent") {
      const Deleted d = DeleteAttachment(ctx, x->ID);
      // An attachment whose record went but whose file could not be removed is not counted.
      // Failures are passed over: of three files of 100 bytes with one failing, the result is 2
      // and 200.
      ok = d.deleted && !d.err;
    } else {
      ok = DeleteTaskFile(ctx, x->Path).has_value();
    }
    if (ok) {
      ++count;
      bytes += x->Size;
    }
  }
  return std::pair{count, bytes};
}

}  // namespace orim::core
