/*
 * Copies the built-in starter pages into a workspace, filling in the owner's name, and records
 * which paths have been dealt with. Seed drives the work: it loads the handled set with
 * ReadMarker, walks Files in order, renders each remaining path through Content and creates it
 * with writeNew. Paths that were created or found in place join the set, which writeMarker saves
 * at the end. A path that failed stays out of the set, so the next run tries it again.
 */
#include "starter/starter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "base/strings.h"
#include "base/syserr.h"
#include "json/json.h"
#include "starter/embedded.h"
#include "winacl/winacl.h"

namespace orim::starter {

namespace fs = std::filesystem;

namespace {

const EmbeddedFile* Find(std::string_view path) {
  for (size_t i = 0; i < kEmbeddedCount; ++i) {
    if (kEmbedded[i].path == path) return &kEmbedded[i];
  }
  return nullptr;
}

// Creates the file exclusively (EEXIST when it is there), 0644.
Result<void> writeNew(const std::string& path, std::string_view data) {
  // O_EXCL makes the existence check and the creation one step, so a file that appears after
  // Seed's lstat is not overwritten.
  winacl::File f = TRY(winacl::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, 0644));
  TRY(f.WriteAll(data));
  return f.Close();
}

// The marker JSON written beside the marker, then renamed over it.
Result<void> writeMarker(const std::string& workspace, int version, const std::vector<std::string>& paths) {
  TRY(winacl::MkdirAll((fs::path(workspace) / "Agent").string(), 0755));
  json::List seeded;
  for (const std::string& p : paths) seeded.emplace_back(p);
  json::Obj o{{"version", version}, {"seeded", std::move(seeded)}};
  std::string text = TRY(json::PyDumpsIndent(o, 2, false));
  text.push_back('\n');
  std::string target = (fs::path(workspace) / kMarker).string();
  // The temporary file sits in the marker's own directory, so the rename stays on one file system
  // and a reader sees either the old marker or the new one, not half of one.
  std::string tmp = target + ".tmp";
  ::unlink(tmp.c_str());
  Result<void> w = winacl::WriteFile(tmp, text, 0644);
  if (!w) {
    ::unlink(tmp.c_str());
    return w;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // The unlink below may change errno, so the rename's code is kept first.
    int e = errno;
    ::unlink(tmp.c_str());
    return base::PathErrno("rename", tmp, e);
  }
  return Ok();
}

}  // namespace

std::vector<std::string> Files() {
  std::vector<std::string> out;
  for (size_t i = 0; i < kEmbeddedCount; ++i) out.emplace_back(kEmbedded[i].path);
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::string> Content(std::string_view path, std::string_view owner) {
  const EmbeddedFile* f = Find(path);
  if (f == nullptr) return base::PathErr("open", fmt::format("files/{}", path), ENOENT, "file does not exist");
  std::string name(base::TrimUnicodeSpace(owner));
  if (name.empty()) name = "the owner";
  std::string out;
  std::string_view src = f->data;
  const std::string_view ph = "{owner}";
  size_t pos = 0;
  // With the source "Hi {owner}!" and the name Ann, find gives k = 3, "Hi " and "Ann" are
  // appended, and pos becomes 3 + 7 = 10; the append after the loop adds "!". Only the source is
  // searched, so a name that itself contains the placeholder is not expanded again.
  while (true) {
    size_t k = src.find(ph, pos);
    if (k == std::string_view::npos) break;
    out.append(src.substr(pos, k - pos));
    out.append(name);
    pos = k + ph.size();
  }
  out.append(src.substr(pos));
  return out;
}

Marker ReadMarker(const std::string& workspace) {
  Marker m;
  std::string path = (fs::path(workspace) / kMarker).string();
  // O_NONBLOCK keeps the open from hanging on a FIFO at this path; the fstat below then lets only
  // a regular file be read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return m;
  std::string text;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto v = json::ParseJSON(text);
  if (!v || !v->IsObj()) return m;
  if (const json::Value* ver = v->Get("version"); ver != nullptr) {
    if (auto i = ver->Int()) m.version = static_cast<int>(*i);
  }
  if (const json::Value* s = v->Get("seeded"); s != nullptr && s->IsList()) {
    for (const json::Value& p : *s->IfList()) {
      if (p.IsString()) m.seeded.emplace_back(p.Str());
    }
  }
  return m;
}

SeedResult Seed(const std::string& workspace, std::string_view owner) {
  SeedResult res;
  if (base::TrimUnicodeSpace(workspace).empty()) return res;
  Marker m = ReadMarker(workspace);
  std::set<std::string> done(m.seeded.begin(), m.seeded.end());
  // A different version alone is enough to rewrite the marker, even when no file needs creating.
  bool changed = m.version != kVersion;
  std::vector<std::string> errors;
  for (const std::string& path : Files()) {
    if (done.count(path)) continue;
    std::string target = (fs::path(workspace) / path).string();
    struct stat st{};
    // lstat does not follow links, so even a dangling symlink counts as present and is left alone.
    if (::lstat(target.c_str(), &st) == 0) {
      done.insert(path);
      changed = true;
      continue;
    }
    if (errno != ENOENT) {
      errors.push_back(base::PathErrno("lstat", target, errno).What());
      continue;
    }
    auto data = Content(path, owner);
    if (!data) {
      errors.push_back(data.error().What());
      continue;
    }
    if (auto mk = winacl::MkdirAll(fs::path(target).parent_path().string(), 0755); !mk) {
      errors.push_back(mk.error().What());
      continue;
    }
    auto w = writeNew(target, *data);
    if (!w) {
      // The file appeared between the lstat and the create, so it is treated like one that was
      // there from the start.
      if (base::PathErrorCode(w.error()) == EEXIST) {
        done.insert(path);
        changed = true;
      } else {
        errors.push_back(w.error().What());
      }
      continue;
    }
    res.created.push_back(path);
    done.insert(path);
    changed = true;
  }
  if (changed) {
    // The set still holds paths from the old marker that are no longer in the starter tree, so
    // they stay remembered.
    if (auto w = writeMarker(workspace, kVersion, std::vector<std::string>(done.begin(), done.end())); !w) {
      errors.push_back(w.error().What());
    }
  }
  if (!errors.empty()) res.err = Error(base::Join(errors, "\n"));
  return res;
}

bool Skip(const std::string& workspace, std::string_view remote) {
  if (base::TrimUnicodeSpace(remote).empty()) return false;
  struct stat st{};
  // A .git of any kind will do, including the plain file that a linked worktree has.
  return ::lstat((fs::path(workspace) / ".git").c_str(), &st) != 0;
}

}  // namespace orim::starter
