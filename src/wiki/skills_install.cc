// Catalogue installs in the workspace: each catalogue skill lives in
// Agent/Skills/<slug> with a marker .catalog.json recording what was
// installed. States are derived from the folder, the marker and the files
// on disk; installs and removals run as one commit under the save mutex.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "wiki/wiki.h"

namespace orim::wiki {

namespace fs = std::filesystem;
namespace sc = skillcatalog;

namespace {

// The last n code points of a text, untrimmed.
std::string LastRunes(std::string_view s, size_t n) {
  // Steps over the surplus from the front, one whole code point at a time, so the cut does not
  // split a UTF-8 sequence. With 5 code points and n = 3 two are skipped; a text of n or fewer
  // comes back whole.
  size_t count = base::RuneCount(s);
  size_t i = 0;
  for (size_t skip = count > n ? count - n : 0; skip > 0 && i < s.size(); --skip) i += base::DecodeRune(s, i).size;
  return std::string(s.substr(i));
}

// The marker's bytes for an entry, installed now by the clocks.
std::string marker(const sc::Entry& e, const base::Clocks& clocks) {
  // Version, hash and file list are copied from the entry, because catalogState later compares
  // them with the catalogue and with the files on disk.
  sc::Marker m{e.Slug, e.Version, e.SHA256, e.Files, clocks.UnixSecs()};
  return m.Encode();
}

// Deletes empty folders below and at dir; a linked folder is never entered.
// The folders are found with a heap stack and removed deepest first (each
// after every folder inside it), so the depth of the tree costs no call
// depth.
void pruneEmpty(const std::string& top) {
  std::vector<std::string> found;
  std::vector<std::string> todo{top};
  while (!todo.empty()) {
    std::string dir = std::move(todo.back());
    todo.pop_back();
    DIR* d = ::opendir(dir.c_str());
    // A folder that cannot be opened is not recorded either, so it stays, and so do the folders
    // above it.
    if (!d) continue;
    while (dirent* ent = ::readdir(d)) {
      std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      struct stat st{};
      std::string p = dir + "/" + name;
      // lstat reports a link as a link, so a linked folder is not pushed.
      if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) todo.push_back(std::move(p));
    }
    ::closedir(d);
    found.push_back(std::move(dir));
  }
  // A folder is recorded before the folders inside it are popped, so the reverse order reaches
  // those first: a, a/c, a/b is removed as a/b, a/c, a. rmdir fails on a folder that still holds
  // something, and that is what keeps folders with files.
  for (auto it = found.rbegin(); it != found.rend(); ++it) (void)::rmdir(it->c_str());
}

// Error with the item or list computed before the attempt as its detail.
template <class T>
Error With(Error err, T before) {
  err.SetDetail(std::move(before));
  return err;
}

// A marker that cannot be read and one that does not parse both give nullopt; catalogState then
// reports the folder as taken.
std::optional<sc::Marker> ReadMarker(const std::string& folder) {
  auto data = ReadRegular(folder + "/" + std::string(sc::kMarkerName), 1 << 20);
  if (!data) return std::nullopt;
  return sc::ParseMarker(data->bytes);
}

}  // namespace

// ---- choices

Result<std::shared_ptr<const sc::Doc>> Wiki::catalogDoc() const {
  if (Catalog) return Catalog;
  return sc::Default();
}

// The pointer stays owned by CatalogLocal or by the static fetcher, so callers must not delete it.
const sc::Fetcher* Wiki::localFetcher() const {
  if (CatalogLocal) return CatalogLocal.get();
  static const sc::EmbeddedFetcher embedded;
  return &embedded;
}

std::string Wiki::catalogOwner(const base::Context& ctx) const {
  if (Owner) return Owner(ctx);
  return OwnerName(ctx);
}

std::string Wiki::catalogDir(const base::Context& ctx, std::string_view slug) const {
  // No wiki folder, no skill folder: "" names nothing on disk.
  auto root = Root(ctx);
  // lstat fails on "", so without a wiki folder catalogState reports skills as available; an
  // install then stops at checkRepo in writeSkills.
  if (!root) return "";
  return (fs::path(*root) / "Agent" / "Skills" / std::string(slug)).string();
}

// ---- states

sc::CatalogItem Wiki::catalogState(const base::Context& ctx, const sc::Entry& entry,
                                   const std::set<std::string>* in_default) const {
  sc::CatalogItem item;
  item.Entry = entry;
  // The item describes the skill for display and goes without its contents; installs take the
  // files from the full entry instead.
  item.Entry.Files.clear();
  item.Entry.Archive.reset();
  item.InDefault = in_default && in_default->count(entry.Slug);
  const std::string dir = catalogDir(ctx, entry.Slug);
  struct stat st{};
  // lstat sees a dangling link as something that occupies the name, so it ends as taken and not as
  // available.
  if (::lstat(dir.c_str(), &st) != 0) {
    item.Status = std::string(sc::kAvailable);
    return item;
  }
  std::optional<sc::Marker> m;
  if (S_ISDIR(st.st_mode)) m = ReadMarker(dir);
  // Taken covers whatever the catalogue did not put there: a plain file, a link, a folder without
  // a readable marker, or one whose marker names another skill.
  if (!m || m->Slug != entry.Slug) {
    item.Status = std::string(sc::kTaken);
    return item;
  }
  bool intact = true;
  for (const auto& f : m->Files) {
    // A listed path that is not valid is passed over, so that no file outside the folder is read
    // for it.
    if (!sc::ValidPath(f.Path)) continue;
    auto data = ReadRegular(dir + "/" + f.Path, static_cast<size_t>(sc::kMaxFileSize) + 1);
    // A listed file that is missing or unreadable counts as changed. Files the marker does not
    // list are not looked at, so adding one leaves the skill intact.
    if (!data || sc::SHA(data->bytes) != f.SHA256) intact = false;
  }
  // Edits come first: an edited skill with a new catalogue version reads as modified, so that an
  // unforced install does not overwrite it. Versions are compared for equality alone, so a marker
  // with 1.3 against a catalogue with 1.2 reads as update too.
  if (!intact) {
    item.Status = std::string(sc::kModified);
  } else if (m->SHA256 == entry.SHA256 && m->Version == entry.Version) {
    item.Status = std::string(sc::kInstalled);
  } else {
    item.Status = std::string(sc::kUpdate);
  }
  item.InstalledVersion = m->Version;
  item.InstalledAt = m->InstalledAt;
  return item;
}

Result<sc::CatalogView> Wiki::CatalogList(const base::Context& ctx) const {
  auto doc = TRY(catalogDoc());
  std::set<std::string> in_default;
  sc::CatalogView view;
  // Without a default bundle the view's list stays empty and no item is marked as part of it.
  if (auto it = doc->Bundles.find("default"); it != doc->Bundles.end()) {
    in_default.insert(it->second.begin(), it->second.end());
    view.Default = it->second;
  }
  std::map<std::string, sc::CatalogItem> by_slug;
  for (const auto& e : doc->Entries) {
    sc::CatalogItem item = catalogState(ctx, e, &in_default);
    // Copied here before the item is moved into the view on the next line.
    by_slug.emplace(e.Slug, item);
    view.Items.push_back(std::move(item));
  }
  std::stable_sort(view.Items.begin(), view.Items.end(),
                   [](const sc::CatalogItem& a, const sc::CatalogItem& b) { return a.Entry.Slug < b.Entry.Slug; });
  // Packs are built last because packView gets the states from by_slug, which must hold all
  // entries by then.
  for (const auto& p : doc->Packs) view.Packs.push_back(sc::packView(by_slug, p));
  return view;
}

// ---- installs and removals

Result<sc::CatalogItem> Wiki::CatalogInstall(const base::Context& ctx, std::string_view slug, bool force,
                                             bool consent) {
  auto doc = TRY(catalogDoc());
  sc::Entry entry = TRY(doc->Entry(slug));
  sc::CatalogItem item = catalogState(ctx, entry, nullptr);
  // The order of these tests decides the answer. Consent is asked for first, even when the skill
  // is already installed; a taken folder is refused even with force, which overrides local edits
  // alone.
  if (!consent) return With(sc::Sentinel(sc::kErrConsentNeeded), item);
  if (item.Status == sc::kTaken) return With(sc::Sentinel(sc::kErrNotFromCatalog), item);
  if (item.Status == sc::kModified && !force) return With(sc::Sentinel(sc::kErrSkillEdited), item);
  if (item.Status == sc::kInstalled) return item;
  // The files are fetched before writeSkills takes the save mutex, so a slow fetch does not hold
  // up page saves.
  auto files = sc::Resolve(ctx, localFetcher(), CatalogRemote.get(), entry);
  if (!files) return With(files.error(), item);
  std::string message = fmt::format("{} via UI: install skill {} {}", catalogOwner(ctx), entry.Slug, entry.Version);
  if (auto w = writeSkills(ctx, {skillWrite{entry.Slug, std::move(*files), marker(entry, *Clocks), std::nullopt, entry}}, message);
      !w) {
    return With(w.error(), item);
  }
  // The state is derived from the disk again, so the answer shows what the pull and the write
  // really left there.
  return catalogState(ctx, entry, nullptr);
}

// Gives one result per slug in the order given. A skill that is unknown, taken, edited or not
// fetched gets its error in its own result and does not stop the others; those that remain are
// written as one commit.
std::vector<sc::BundleResult> Wiki::installMany(const base::Context& ctx, const sc::Doc& doc,
                                                const std::vector<std::string>& slugs, const std::string& message) {
  std::vector<sc::BundleResult> out;
  std::vector<skillWrite> writes;
  std::vector<size_t> planned;
  for (const auto& slug : slugs) {
    sc::BundleResult r{slug, std::string(sc::kAvailable), ""};
    auto entry = doc.Entry(slug);
    if (!entry) {
      r.Error = sc::kErrUnknownSkill.name;
      out.push_back(std::move(r));
      continue;
    }
    r.Status = catalogState(ctx, *entry, nullptr).Status;
    if (r.Status == sc::kTaken) {
      r.Error = sc::kErrNotFromCatalog.name;
    } else if (r.Status == sc::kModified) {
      r.Error = sc::kErrSkillEdited.name;
    } else if (r.Status == sc::kAvailable || r.Status == sc::kUpdate) {
      auto files = sc::Resolve(ctx, localFetcher(), CatalogRemote.get(), *entry);
      if (!files) {
        r.Error = files.error().What();
      } else {
        writes.push_back(skillWrite{slug, std::move(*files), marker(*entry, *Clocks), std::nullopt, *entry});
        // out.size() is the index this result gets when it is pushed below. With a taken skill
        // first and an available one second, planned holds 1.
        planned.push_back(out.size());
      }
    }
    out.push_back(std::move(r));
  }
  if (!writes.empty()) {
    if (auto w = writeSkills(ctx, writes, message); !w) {
      // The writes share one commit, so its failure is put on each planned result; their statuses
      // stay as they were before the attempt.
      for (size_t i : planned) out[i].Error = w.error().What();
      return out;
    }
  }
  for (auto& r : out) {
    // Refreshes the status but keeps errors found while planning. An unknown slug has no entry and
    // keeps its first status.
    if (auto entry = doc.Entry(r.Slug)) r.Status = catalogState(ctx, *entry, nullptr).Status;
  }
  return out;
}

Result<std::vector<sc::BundleResult>> Wiki::CatalogInstallBundle(const base::Context& ctx, std::string_view name,
                                                                 bool consent) {
  auto doc = TRY(catalogDoc());
  auto it = doc->Bundles.find("default");
  // The bundle name is checked before consent, so an unknown bundle is reported as such in either
  // case.
  if (name != "default" || it == doc->Bundles.end()) return sc::Sentinel(sc::kErrUnknownBundle);
  if (!consent) return sc::Sentinel(sc::kErrConsentNeeded);
  return installMany(ctx, *doc, it->second, fmt::format("{} via UI: install recommended skills", catalogOwner(ctx)));
}

Result<std::vector<sc::BundleResult>> Wiki::CatalogInstallPack(const base::Context& ctx, std::string_view slug,
                                                               bool consent) {
  auto doc = TRY(catalogDoc());
  sc::Pack pack = TRY(doc->Pack(slug));
  // installMany does not ask for consent itself, so its callers must test it first.
  if (!consent) return sc::Sentinel(sc::kErrConsentNeeded);
  return installMany(ctx, *doc, pack.Members,
                     fmt::format("{} via UI: install skill pack {} {}", catalogOwner(ctx), pack.Slug, pack.Version));
}

// Members that are edited or not from the catalogue are kept and reported in their own result.
// Those not installed, or no longer in the catalogue, pass without an error.
Result<std::vector<sc::BundleResult>> Wiki::CatalogRemovePack(const base::Context& ctx, std::string_view slug) {
  auto doc = TRY(catalogDoc());
  sc::Pack pack = TRY(doc->Pack(slug));
  std::vector<sc::BundleResult> out;
  std::vector<skillWrite> writes;
  for (const auto& m : pack.Members) {
    sc::BundleResult r{m, std::string(sc::kAvailable), ""};
    if (auto entry = doc->Entry(m)) {
      r.Status = catalogState(ctx, *entry, nullptr).Status;
      if (r.Status == sc::kModified) {
        r.Error = sc::kErrSkillEdited.name;
      } else if (r.Status == sc::kTaken) {
        r.Error = sc::kErrNotFromCatalog.name;
      } else if (r.Status == sc::kInstalled || r.Status == sc::kUpdate) {
        // The marker travels with the write because it lists the files to delete. If it can no
        // longer be read, the member is left alone.
        if (auto old = ReadMarker(catalogDir(ctx, m))) {
          writes.push_back(skillWrite{m, std::nullopt, std::nullopt, std::move(*old), std::nullopt});
        }
      }
    }
    out.push_back(std::move(r));
  }
  if (!writes.empty()) {
    auto w = writeSkills(ctx, writes, fmt::format("{} via UI: remove skill pack {}", catalogOwner(ctx), pack.Slug));
    // Unlike installMany, a failed commit fails the whole call, with the results so far as the
    // error's detail.
    if (!w) return With(w.error(), out);
  }
  for (auto& r : out) {
    if (auto entry = doc->Entry(r.Slug)) r.Status = catalogState(ctx, *entry, nullptr).Status;
  }
  return out;
}

Result<sc::CatalogItem> Wiki::CatalogRemove(const base::Context& ctx, std::string_view slug) {
  auto doc = TRY(catalogDoc());
  sc::Entry entry = TRY(doc->Entry(slug));
  sc::CatalogItem item = catalogState(ctx, entry, nullptr);
  if (item.Status == sc::kTaken) return With(sc::Sentinel(sc::kErrNotFromCatalog), item);
  // A modified skill goes on from here and is removed together with the edits in its listed files,
  // whereas CatalogRemovePack keeps it.
  if (item.Status == sc::kAvailable) return item;
  const std::string dir = catalogDir(ctx, entry.Slug);
  // Read and parsed in two steps, as ReadMarker would hide which of them failed: a read error is
  // passed on, a marker that does not parse means the folder is not the catalogue's.
  auto data = ReadRegular(dir + "/" + std::string(sc::kMarkerName), 1 << 20);
  if (!data) return With(data.error(), item);
  auto old = sc::ParseMarker(data->bytes);
  if (!old) return With(sc::Sentinel(sc::kErrNotFromCatalog), item);
  auto w = writeSkills(ctx, {skillWrite{entry.Slug, std::nullopt, std::nullopt, std::move(*old), std::nullopt}},
                       fmt::format("{} via UI: remove skill {}", catalogOwner(ctx), entry.Slug));
  if (!w) return With(w.error(), item);
  // Files the marker did not list stay behind. The folder then exists without a marker and reads
  // as taken, not as available.
  return catalogState(ctx, entry, nullptr);
}

// ---- writing

Result<void> Wiki::writeSkills(const base::Context& ctx, const std::vector<skillWrite>& writes,
                               const std::string& message) {
  // Save holds the same mutex, so a page save cannot come between the pull and the commit. For
  // that reason too the files below go through writeFile and not through Save.
  std::lock_guard lock(mu_);
  TRY(checkRepo(ctx));
  const bool remote = HasRemote(ctx);
  // A failed pull is logged and the work goes on with the local checkout, so installs also work
  // offline when the files can be had locally.
  if (std::string p = pullLocked(ctx, remote); !p.empty()) Printf("wiki: pull before the skill commit failed: {}", p);
  std::vector<std::string> folders;
  for (const auto& w : writes) {
    // The state is derived again after the pull, which may have brought in the same install from
    // elsewhere. Removals carry no entry and are not skipped.
    if (w.entry && catalogState(ctx, *w.entry, nullptr).Status == sc::kInstalled) continue;
    std::string folder = catalogDir(ctx, w.slug);
    TRY(writeSkillLocked(ctx, folder, w));
    folders.push_back(std::move(folder));
  }
  if (folders.empty()) return Ok();
  auto with_folders = [&](std::vector<std::string> args) {
    args.push_back("--");
    args.insert(args.end(), folders.begin(), folders.end());
    return args;
  };
  // -A stages deletions as well, which removals and files dropped by a new version need. The
  // folder list keeps other changes of the workspace out of the index.
  GitResult add = Git(ctx, kGitTimeout, with_folders({"add", "-A"}));
  if (add.Code != 0) return Errorf("git add failed: {}", LastRunes(add.Output, 300));
  GitResult diff = Git(ctx, kGitTimeout, with_folders({"diff", "--cached", "--quiet"}));
  // Exit code 0 means nothing staged in these folders differs from HEAD. git commit would fail on
  // that, so the call ends here as a success.
  if (diff.Code == 0) return Ok();
  // With paths given, git commits just these folders; changes staged elsewhere stay staged.
  GitResult commit = Git(ctx, kGitTimeout, with_folders({"commit", "--quiet", "-m", message}));
  if (commit.Code != 0) return Errorf("git commit failed: {}", LastRunes(commit.Output, 300));
  for (const std::string& folder : folders) publish(ctx, folder, "skill", nullptr, nullptr);
  if (!remote) return Ok();
  GitResult push = Git(ctx, kPushTimeout, {"push", "--quiet"});
  // The local commit is the result that counts: a failed push is logged and the call still
  // succeeds.
  if (push.Code != 0) Printf("wiki: push after the skill commit failed: {}", Tail(push.Output));
  return Ok();
}

// writeSkillLocked changes one skill folder. Every new target is checked
// before anything is touched; the new marker is written (temp file and
// rename) before the files, so an install cut short reads "modified" and a
// forced install repairs it. Deleting what the old marker lists never
// leaves the folder: a listed path must be valid, its parent folder's real
// path must lie within the folder's, and the entry is unlinked as it is (a
// link is removed, never followed).
Result<void> Wiki::writeSkillLocked(const base::Context& ctx, const std::string& folder, const skillWrite& w) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return sc::Sentinel(sc::kErrNotFromCatalog);
  std::optional<sc::Marker> old = w.old;
  // A removal brings its marker along, an install reads it here. This must come before the new
  // marker is written, or the old list would be lost and files dropped by the new version would
  // stay.
  if (!old) old = ReadMarker(folder);

  const std::string root = Resolve(folder);
  // The skill folder itself must really lie below Agent/ (Agent/Skills may
  // not lead elsewhere).
  if (!Within(root, Resolve(TRY(Root(ctx)) + "/Agent"))) return sc::Sentinel(sc::kErrUnsafeArchive);
  std::set<std::string> listed;
  if (old) {
    for (const auto& f : old->Files) listed.insert(f.Path);
  }
  if (w.files) {
    // A target must lie in the folder; one that leads out (through a link)
    // is refused unless the old marker lists it, in which case the link
    // itself is removed below before the file is written.
    for (const auto& [path, data] : *w.files) {
      if (!sc::ValidPath(path)) return sc::Sentinel(sc::kErrUnsafeArchive);
      const fs::path p = fs::path(folder) / path;
      // The parent is checked apart from the file, because unlinking a listed entry replaces the
      // last element alone. For a/b.md with a being a link out of the folder, the install is
      // refused even if the old marker lists the path.
      if (!Within(Resolve(p.parent_path().string()), root)) return sc::Sentinel(sc::kErrUnsafeArchive);
      if (!Within(Resolve(p.string()), root) && !listed.count(path)) return sc::Sentinel(sc::kErrUnsafeArchive);
    }
  }
  if (w.marker) TRY(writeFile(ctx, Resolve(folder) + "/" + std::string(sc::kMarkerName), *w.marker));
  // With a.md and b.md in the old marker and a.md and c.md in the new files, both old files go
  // here and the loop below writes a.md and c.md, so b.md is gone.
  if (old) {
    for (const auto& f : old->Files) {
      if (!sc::ValidPath(f.Path)) continue;
      const fs::path p = fs::path(folder) / f.Path;
      const std::string parent = Resolve(p.parent_path().string());
      if (!Within(parent, root)) continue;
      (void)::unlink((fs::path(parent) / p.filename()).c_str());
    }
    // On a removal the marker goes after the listed files, so one cut short still has its list and
    // can be run again.
    if (!w.marker) (void)::unlink((fs::path(folder) / std::string(sc::kMarkerName)).c_str());
  }
  if (w.files) {
    for (const auto& [path, data] : *w.files) {  // a map: byte order of the paths
      const std::string target = folder + "/" + path;
      // Checked again after the deletions: a listed link that led out is gone by now and the path
      // lies in the folder. If the unlink failed it still leads out, and the write is refused.
      if (!Within(Resolve(target), root)) return sc::Sentinel(sc::kErrUnsafeArchive);
      TRY(writeFile(ctx, target, data));
      // writeFile creates new files with 0600, so a script that starts with #! needs its execute
      // bits set here.
      if (base::HasPrefix(data, "#!")) (void)::chmod(target.c_str(), 0755);
    }
  }
  // Removes the skill folder as well when nothing is left in it, which is what lets catalogState
  // report available after a removal.
  pruneEmpty(folder);
  return Ok();
}

}  // namespace orim::wiki
