// Install folders, the install record, the tree hash, and the read-only
// status checks.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/syserr.h"
#include "bundle/bundle.h"
#include "bundle/fsutil.h"
#include "engine/jsonread.h"
#include "paths/paths.h"
#include "winacl/winacl.h"

namespace orim::bundle {

// Lays out the install folders and decides whether a tool in them is usable. An install is
// described by a small JSON record inside its own folder, and Installed compares that record with
// the manifest without hashing any file. Verify starts from Installed, then hashes the whole
// folder and compares the result with the tree hash and file count in the record. The hash is
// repeatable only while Walk keeps its order and line format, so a change to either makes existing
// installs fail Verify.
std::string Root(const std::string& data_dir) { return paths::Join({data_dir, "bundle"}); }
std::string BinDir(const std::string& data_dir) { return paths::Join({Root(data_dir), "bin"}); }
std::string ToolDir(const std::string& data_dir, const Tool& t) { return paths::Join({Root(data_dir), t.ID, t.Version}); }

json::Obj Status::ToJSON() const {
  json::Obj o{{"id", ID}, {"version", Version}, {"platform", Platform}, {"state", State}};
  // Empty optional members are left out, but platform is written even when empty, as for a tool
  // that has no record.
  if (!Detail.empty()) o.Add("detail", Detail);
  if (!Dir.empty()) o.Add("dir", Dir);
  if (!Exec.empty()) o.Add("exec", Exec);
  return o;
}

std::string RecordBytes(const Record& r) {
  std::string out = "{\n";
  auto field = [&](std::string_view key, std::string_view value) {
    out += "  ";
    json::AppendQuoted(out, key, false);
    out += ": ";
    json::AppendQuoted(out, value, false);
    out += ",\n";
  };
  field("id", r.ID);
  field("version", r.Version);
  field("platform", r.Platform);
  field("sha256", r.SHA256);
  field("tree", r.Tree);
  // The count comes last and unquoted, so each field before it can end in a comma and the object
  // still closes as valid JSON.
  out += fmt::format("  \"files\": {}\n}}", r.Files);
  return out;
}

// Each failure, from an absent file to a member of the wrong type, gives nullopt, so Installed
// reports a damaged record as not installed.
std::optional<Record> readRecord(const std::string& dir) {
  auto f = winacl::OpenFile(paths::Join({dir, kRecordName}), O_RDONLY | O_CLOEXEC, 0);
  if (!f) return std::nullopt;
  auto text = f->ReadAll(1 << 20);
  if (!text) return std::nullopt;
  auto v = json::ParseJSON(*text);
  if (!v) return std::nullopt;
  const json::Obj* o = v->IfObj();
  // A null document gives an empty record, which Installed then refuses because no valid asset has
  // an empty platform.
  if (!o) return v->IsNull() ? std::optional<Record>(Record{}) : std::nullopt;
  Record r;
  using engine::jsonread::Str;
  auto id = Str(*o, "id", "Record");
  auto version = Str(*o, "version", "Record");
  auto platform = Str(*o, "platform", "Record");
  auto sha = Str(*o, "sha256", "Record");
  auto tree = Str(*o, "tree", "Record");
  auto files = engine::jsonread::Int(*o, "files", "Record");
  if (!id || !version || !platform || !sha || !tree || !files) return std::nullopt;
  r.ID = *id;
  r.Version = *version;
  r.Platform = *platform;
  r.SHA256 = *sha;
  r.Tree = *tree;
  r.Files = *files;
  return r;
}

// Truncates and writes in place, so a reader could see partial content; replaceFile therefore
// passes a temporary path. The file is closed even after a failed write, and the write or sync
// error wins over the close error.
orim::Result<void> writeSynced(const std::string& path, std::string_view content, mode_t mode) {
  auto f = TRY(winacl::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  auto w = f.WriteAll(content);
  if (w) w = f.Sync();
  auto c = f.Close();
  if (!w) return w;
  return c;
}

// Ties an install to the pinned release only. Tree and Files describe the unpacked content and are
// left to Verify.
bool recordMatches(const Record& r, const Tool& t, std::string_view platform, const bundle::Asset& a) {
  return r.ID == t.ID && r.Version == t.Version && r.Platform == platform && r.SHA256 == a.SHA256;
}

orim::Result<std::string> fileSHA(const std::string& path) { return engine::SHA256File(path); }

namespace {

// Walk adds one line per file and link below dir (rel is the "/" path of
// dir inside the root; empty at the top), entries in byte order of names.
orim::Result<void> Walk(const std::string& dir, const std::string& rel, engine::Hasher& h, int64_t& files) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::PathErrno("open", dir, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared first and saved before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return base::PathErrno("readdirent", dir, read_err);
  // readdir gives no fixed order; without the sort, equal trees could hash differently.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string full = dir + "/" + n;
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st{};
    // lstat does not follow links, so a link to a folder is hashed as a link and the walk cannot
    // leave the tree or loop.
    if (::lstat(full.c_str(), &st) != 0) return base::PathErrno("lstat", full, errno);
    if (S_ISDIR(st.st_mode)) {
      // A folder adds no line of its own, so an empty one changes neither the hash nor the count.
      TRY(Walk(full, r, h, files));
      continue;
    }
    std::string kind, sum;
    if (S_ISREG(st.st_mode)) {
      // The record holds the tree hash and so cannot be part of it. The test uses the path from
      // the root, so a file of the same name in a subfolder is still hashed.
      if (r == kRecordName) continue;
      kind = "-";
      sum = TRY(fileSHA(full));
    } else if (S_ISLNK(st.st_mode)) {
      // Some file systems report size 0 for a link, hence the fallback of 256; a size of 5 gives a
      // buffer of 6.
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
      ssize_t k = ::readlink(full.c_str(), target.data(), target.size());
      if (k < 0) return base::PathErrno("readlink", full, errno);
      target.resize(static_cast<size_t>(k));
      kind = "l";
      sum = engine::SHA256Hex(target);
    } else {
      return Errorf("{} is not a regular file", r);
    }
    // A name may hold spaces or newlines but never NUL, so NUL keeps the parts distinct. The kind
    // separates a link from a file whose content equals the link's target.
    std::string line = r;
    line += '\0';
    line += kind;
    line += '\0';
    line += sum;
    line += '\n';
    h.Update(line);
    ++files;
  }
  return Ok();
}

std::string Short(const std::string& s) { return s.size() > 12 ? s.substr(0, 12) : s; }

}  // namespace

orim::Result<TreeSum> TreeHash(const std::string& dir) {
  engine::Hasher h;
  TreeSum t;
  TRY(Walk(dir, "", h, t.Files));
  t.Hash = h.Hex();
  return t;
}

std::pair<Status, bool> Installed(const std::string& data_dir, std::shared_ptr<const Manifest> m,
                                  std::string_view id) {
  // A null manifest means the built-in one.
  if (!m) m = BuiltIn();
  auto t = m->Tool(id);
  Status s;
  if (!t) {
    s.ID = std::string(id);
    s.State = "missing";
    s.Detail = "unknown tool";
    return {s, false};
  }
  s.ID = t->ID;
  s.Version = t->Version;
  s.State = "missing";
  const std::string dir = ToolDir(data_dir, *t);
  auto rec = readRecord(dir);
  if (!rec) {
    s.Detail = "not installed";
    return {s, false};
  }
  s.Platform = rec->Platform;
  // The platform comes from the record, not from the running machine, so the install is judged
  // against the asset it says it was made from.
  auto a = t->Asset(rec->Platform);
  if (!a || !recordMatches(*rec, *t, rec->Platform, *a)) {
    s.Detail = "install record does not match the pinned release";
    return {s, false};
  }
  auto exec = a->ExecIn(dir);
  // Only the program itself is looked for; other missing or changed files show up in Verify.
  if (!fsutil::IsRegularFile(exec[0])) {
    s.Detail = exec[0] + " is missing";
    return {s, false};
  }
  s.State = "present";
  s.Dir = dir;
  s.Exec = std::move(exec);
  return {s, true};
}

std::pair<Verification, orim::Result<void>> Verify(const std::string& data_dir, std::shared_ptr<const Manifest> m,
                                                   std::string_view id) {
  if (!m) m = BuiltIn();
  Verification v;
  auto [status, usable] = Installed(data_dir, m, id);
  v.Status = status;
  if (!usable) return {v, Errorf("{}", status.Detail)};
  // Status does not carry the record, so it is read again, and it may have gone since Installed
  // looked.
  auto rec = readRecord(status.Dir);
  if (!rec) return {v, Errorf("read install record in {}", status.Dir)};
  v.SHA256 = rec->SHA256;
  v.Files = rec->Files;
  auto tree = TreeHash(status.Dir);
  if (!tree) return {v, Fail(tree.error())};
  if (tree->Hash != rec->Tree || tree->Files != rec->Files) {
    return {v, Errorf("the unpacked files changed since install ({} files, {} recorded; tree {}, recorded {}): "
                      "remove {} and restart to reinstall",
                      tree->Files, rec->Files, Short(tree->Hash), Short(rec->Tree), status.Dir)};
  }
  if (auto t = m->Tool(id)) {
    for (const std::string& name : {t->Command, t->Command + ".exe", t->Command + ".cmd"}) {
      struct stat st{};
      // lstat also counts a link whose target is gone. Any one of the three names that link can
      // write is enough, and having none is not an error.
      if (::lstat(paths::Join({BinDir(data_dir), name}).c_str(), &st) == 0) v.Linked = true;
    }
  }
  return {v, Ok()};
}

}  // namespace orim::bundle
