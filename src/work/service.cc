// The work service: folder checks, the parse cache of open.md, the folder
// walk and the changes, each saved as a commit through the workspace's
// checked save and re-applied to the fresh text when somebody else changed
// the file in between.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/strings.h"
#include "base/utf8.h"
#include "store/store.h"
#include "wiki/wiki.h"
#include "work/work.h"

namespace orim::work {

namespace fs = std::filesystem;

json::Obj OpenFile::ToJSON() const {
  json::List items;
  items.reserve(Items.size());
  for (const Item& it : Items) items.emplace_back(it.ToJSON());
  return json::Obj{{"path", Path}, {"status", Status}, {"items", std::move(items)}, {"sha", SHA}};
}

namespace {

// An unset sha means that there was no file to read. edit hands the sha to the save as the version
// its change was based on.
struct FileText {
  std::string text;
  std::optional<std::string> sha;
};

// The file's text (invalid bytes as U+FFFD) and version; a missing file,
// a missing folder on the way or a folder reads as empty text, no version.
Result<FileText> read(const std::string& abs) {
  struct stat st{};
  if (::stat(abs.c_str(), &st) != 0) {
    // Other stat errors don't count as a missing file: they fall through to ReadRegular, whose
    // result decides.
    if (errno == ENOENT || errno == ENOTDIR) return FileText{};
  } else if (S_ISDIR(st.st_mode)) {
    return FileText{};
  }
  wiki::FileData fd = TRY(wiki::ReadRegular(abs));
  // The version is taken from the raw bytes, not from the decoded text, so it still names the file
  // on disk when invalid bytes were replaced.
  return FileText{wiki::Decode(fd.bytes), wiki::BlobSHA(fd.bytes)};
}

bool Skipped(std::string_view name) {
  for (const char* s : kSkipped) {
    if (name == s) return true;
  }
  return false;
}

// The first n code points of a text.
std::string Head(std::string_view s, size_t n) {
  // The index moves by whole code points, so a cut never falls inside a UTF-8 sequence. A text
  // shorter than n comes back whole.
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += base::DecodeRune(s, i).size;
  return std::string(s.substr(0, i));
}

}  // namespace

double Work::now() const {
  return clocks_->UnixSeconds();
}

void Work::logf(const std::string& line) const {
  // The line is passed as an argument and not as the format, so braces in a folder name or an
  // error text are printed as they are.
  if (Wiki != nullptr) Wiki->Printf("{}", line);
}

// ZoneFunc, when set, has the last word: if it yields no zone the answer is UTC, and the lookup
// through the wiki's Reg is not tried.
Zone_t Work::Zone(const base::Context& ctx) const {
  if (ZoneFunc) {
    if (Zone_t z = ZoneFunc(ctx)) return z;
    return UTC();
  }
  return work::Zone(ctx, Wiki != nullptr ? Wiki->Reg : nullptr);
}

std::string Work::owner(const base::Context& ctx) const {
  if (OwnerName) return OwnerName(ctx);
  if (Wiki != nullptr) return Wiki->OwnerName(ctx);
  return "the owner";
}

std::string Work::who(const base::Context& ctx, std::string_view author) const {
  if (!author.empty()) return std::string(author);
  return owner(ctx);
}

// This goes through the same checks as cleanOpen, including the resolving of open.md, and drops
// the path. A folder accepted here has therefore passed everything a later read of it checks
// first.
Result<std::string> Work::CleanDir(const base::Context& ctx, std::string_view folder) const {
  auto r = TRY(cleanOpen(ctx, folder));
  return std::move(r.first);
}

Result<std::pair<std::string, std::string>> Work::cleanOpen(const base::Context& ctx, std::string_view folder) const {
  // Without a wiki there is no resolver, and cleanOpenWith then refuses every folder name.
  if (Wiki == nullptr) return cleanOpenWith(folder, nullptr);
  return cleanOpenWith(folder, [&](std::string_view rel) { return Wiki->ResolvePage(ctx, rel); });
}

// Returns the trimmed folder name and the resolved path of its open.md. For example " /Agent/Jobs/
// " becomes "Agent/Jobs", and "Agent/Jobs/open.md" is what gets resolved. White space goes first,
// since the slashes are only looked for at the very ends.
Result<std::pair<std::string, std::string>> Work::cleanOpenWith(std::string_view folder, const Resolver& resolve) const {
  std::string_view t = base::TrimPySpace(folder);
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return Invalid({{"path", "a wiki folder is required"}});
  auto refuse = []() { return Invalid({{"path", "not a folder under Agent/"}}); };
  if (!resolve) return refuse();
  for (const std::string& part : base::Split(t, "/")) {
    // Every part is checked, not just the last one. The leading dot covers "." and ".." as well as
    // hidden folders. WalkFolders passes over the same names, so the two have to change together.
    if (Skipped(part) || part.starts_with('.')) return refuse();
  }
  auto abs = resolve(std::string(t) + "/open.md");
  // The resolver's own error is replaced, so the caller gets the same field message whatever the
  // cause of the refusal.
  if (!abs) return refuse();
  return std::pair<std::string, std::string>(std::string(t), std::move(*abs));
}

Result<std::string> Work::file(const base::Context& ctx, std::string_view folder, std::string_view name) const {
  auto [clean, open] = TRY(cleanOpen(ctx, folder));
  if (name == "open.md") return open;
  // Wiki is not null here, because cleanOpen fails without one.
  return Wiki->ResolvePage(ctx, clean + "/" + std::string(name));
}

Result<OpenFile> Work::ReadOpen(const base::Context& ctx, std::string_view folder) {
  auto [clean, abs] = TRY(cleanOpen(ctx, folder));
  // The zone is passed as a function so that it is looked up only once the file is known to exist.
  return readOpen(clean, abs, [&] { return Zone(ctx); });
}

// One resolver and at most one zone lookup serve the whole batch. The results keep the order of
// folders, one for each, so result i belongs to folder i.
std::vector<Result<OpenFile>> Work::ReadOpens(const base::Context& ctx, const std::vector<std::string>& folders) {
  Resolver resolve;
  if (Wiki != nullptr) resolve = Wiki->PageResolver(ctx);
  std::optional<Zone_t> zone;
  auto zone_once = [&] {
    if (!zone) zone = Zone(ctx);
    return *zone;
  };
  std::vector<Result<OpenFile>> out;
  out.reserve(folders.size());
  for (const std::string& folder : folders) {
    auto where = cleanOpenWith(folder, resolve);
    if (!where) {
      // A refused folder puts its error in its own slot and the rest are still read.
      out.emplace_back(std::unexpected(where.error()));
      continue;
    }
    out.push_back(readOpen(where->first, where->second, zone_once));
  }
  return out;
}

// The cache is keyed by absolute path. An entry counts only while the modification time to the
// nanosecond, the size and the zone all match; the zone matters because the due timestamps in the
// view were computed with it.
Result<OpenFile> Work::readOpen(const std::string& clean, const std::string& abs,
                                const std::function<Zone_t()>& zone_of) {
  OpenFile view;
  view.Path = clean;
  struct stat st{};
  // A file that can't be examined gives an empty view without a version rather than an error.
  if (::stat(abs.c_str(), &st) != 0) return view;
  Zone_t zone = zone_of();
  {
    // The lock covers only the lookup and is released before the file is read and parsed. Two
    // callers may therefore parse the same file at once, and the later one to finish replaces the
    // entry.
    std::lock_guard lock(mu_);
    auto it = cache_.find(abs);
    if (it != cache_.end() && it->second.mtime.tv_sec == st.st_mtim.tv_sec &&
        it->second.mtime.tv_nsec == st.st_mtim.tv_nsec && it->second.size == st.st_size &&
        it->second.zone == zone) {
      OpenFile copy = it->second.open;
      // The entry may have been stored under another name that resolves to the same file, so the
      // copy gets the name this caller used.
      copy.Path = clean;
      return copy;
    }
  }
  FileText ft = TRY(read(abs));
  Parsed p = ParseOpen(ft.text, zone);
  view.Status = std::move(p.Status);
  view.Items = std::move(p.Items);
  view.SHA = std::move(ft.sha);
  std::lock_guard lock(mu_);
  // The stamp comes from the stat made before the read. If the file changed in between, newer text
  // is stored under the older stamp, and the next call sees a difference and parses again.
  cache_[abs] = cached{st.st_mtim, static_cast<int64_t>(st.st_size), zone, view};
  return view;
}

Result<std::vector<Entry>> Work::ReadLog(const base::Context& ctx, std::string_view folder, int64_t limit,
                                         std::optional<double> since) {
  std::string abs = TRY(file(ctx, folder, "log.md"));
  FileText ft = TRY(read(abs));
  // The 200 newest entries are taken first, then filtered by since, and only then cut to limit. A
  // limit of 5 thus means five entries after since, not the entries after since among the newest
  // five.
  std::vector<Entry> entries = ParseLog(ft.text, 200, Zone(ctx));
  if (since) {
    // Strictly later: an entry whose TS equals since is dropped. The negated form also drops
    // everything when since is NaN.
    std::erase_if(entries, [&](const Entry& e) { return !(static_cast<double>(e.TS) > *since); });
  }
  // A limit of 0 or less still returns one entry if there is one.
  limit = std::clamp<int64_t>(limit, 1, 200);
  if (entries.size() > static_cast<size_t>(limit)) entries.resize(static_cast<size_t>(limit));
  return entries;
}

int64_t Work::OpenCount(const base::Context& ctx, std::string_view folder) {
  auto view = ReadOpen(ctx, folder);
  // A folder that is refused or can't be read counts as having no open items, so the caller can't
  // tell the two apart.
  if (!view) return 0;
  return std::count_if(view->Items.begin(), view->Items.end(), [](const Item& it) { return it.State != "done"; });
}

namespace {

// The folders below top (named from rel) that hold an open.md, a folder
// before the ones inside it. The folders still to walk sit on a heap
// stack, so the depth of the tree costs no call depth.
void WalkFolders(const std::string& top, const std::string& top_rel, std::vector<std::string>& out) {
  std::vector<std::pair<std::string, std::string>> todo{{top, top_rel}};
  while (!todo.empty()) {
    // The pair is moved into variables of its own before pop_back destroys the element and the
    // pushes below can reallocate the stack.
    const auto [dir, rel] = std::move(todo.back());
    todo.pop_back();
    std::vector<std::string> subdirs;
    for (const std::string& name : wiki::SortedDirs(dir)) {
      std::string p = dir + "/" + name;
      wiki::DirKind kind = wiki::DirKindOf(p);
      if (kind != wiki::DirKind::kNone) {
        // An entry that is some kind of directory but not kDir is neither entered nor considered
        // as a file, and a directory named open.md doesn't make its parent a work folder.
        if (!Skipped(name) && !name.starts_with('.') && kind == wiki::DirKind::kDir) subdirs.push_back(name);
        continue;
      }
      if (name == "open.md") out.push_back(rel);
    }
    // Pushed in reverse, so that the first name in sorted order is popped first and its whole
    // subtree is walked before its next sibling.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) todo.emplace_back(dir + "/" + *it, rel + "/" + *it);
  }
}

}  // namespace

std::vector<std::string> Work::Folders(const base::Context& ctx) const {
  std::vector<std::string> out;
  if (Wiki == nullptr) return out;
  auto found = Wiki->Root(ctx);
  if (!found) return out;
  const std::string& root = *found;
  WalkFolders(root + "/Agent", "Agent", out);
  // "Agent" itself comes first, the rest follow without regard to case. The stable sort leaves
  // names that differ only in case in the order of the walk.
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    if ((a == "Agent") != (b == "Agent")) return a == "Agent";
    return Lower(a) < Lower(b);
  });
  return out;
}

// Only folders below Agent/Agents have an owner, named by the third part:
// "Agent/Agents/helper/notes" asks the store for "helper", as does any deeper folder. An unknown
// agent gives an empty value, while a failure of the store is passed on as an error.
Result<std::optional<json::Obj>> Work::OwnerOf(const base::Context& ctx, std::string_view folder) const {
  std::vector<std::string> parts = base::Split(folder, "/");
  if (parts.size() <= 2 || parts[0] != "Agent" || parts[1] != "Agents" || Store == nullptr) {
    return std::optional<json::Obj>();
  }
  std::optional<store::Agent> a = TRY(Store->Agent(ctx, std::string_view(parts[2])));
  if (!a) return std::optional<json::Obj>();
  return std::optional<json::Obj>(json::Obj{{"id", a->ID}, {"slug", a->Slug}, {"name", a->Name}, {"status", a->Status}});
}

Result<std::vector<json::Obj>> Work::Overview(const base::Context& ctx) {
  std::vector<json::Obj> out;
  for (const std::string& folder : Folders(ctx)) {
    // One folder that fails to read, or one failed owner lookup, fails the whole overview.
    OpenFile view = TRY(ReadOpen(ctx, folder));
    std::optional<json::Obj> agent = TRY(OwnerOf(ctx, folder));
    json::List items;
    for (const Item& it : view.Items) {
      if (it.State != "done") items.emplace_back(it.ToJSON());
    }
    json::Value agent_v = agent ? json::Value(std::move(*agent)) : json::Value(nullptr);
    out.push_back(json::Obj{{"path", folder},
                            {"status", view.Status},
                            {"items", std::move(items)},
                            {"sha", view.SHA},
                            {"agent", std::move(agent_v)}});
  }
  return out;
}

// Runs change on the current text and saves the result against the version just read. change may
// run up to three times, each time on newly read text, so it must derive everything from its
// argument and keep nothing from an earlier run.
Result<void> Work::edit(const base::Context& ctx, std::string_view folder, std::string_view name,
                        const Change& change, const std::string& message) {
  std::string abs = TRY(file(ctx, folder, name));
  std::optional<wiki::SaveResult> saved;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    FileText ft = TRY(read(abs));
    std::string next = TRY(change(ft.text));
    // A change that alters nothing ends here, with no save and no commit.
    if (next == ft.text) return Ok();
    if (beforeSave) beforeSave(abs);
    auto res = Wiki->Save(ctx, abs, next, ft.sha, message, true);
    if (!res) {
      // Conflicts on the first and second attempt go back to reading; one on the third is returned
      // to the caller, as is any other error at once.
      if (Is(res.error(), wiki::kErrConflict) && attempt < 3) continue;
      return Fail(std::move(res.error()));
    }
    saved = std::move(*res);
    break;
  }
  // A save can go through and still carry an error. That is only logged, and the edit counts as
  // done.
  if (saved && saved->error) logf(fmt::format("{}/{}: {}", folder, name, *saved->error));
  std::lock_guard lock(mu_);
  // The entry is dropped rather than left to the stamp check, so the next read parses the file
  // even if its time and size happen to be the same.
  cache_.erase(abs);
  return Ok();
}

Result<OpenFile> Work::AddItem(const base::Context& ctx, std::string_view folder, std::string_view title,
                               std::string_view state, const json::Value& due, std::string_view note,
                               std::string_view author) {
  std::string st = state.empty() ? std::string("planned") : std::string(state);
  Zone_t zone = Zone(ctx);
  std::optional<double> due_at = TRY(ParseDue(due, zone));
  std::string clean = TRY(CleanDir(ctx, folder));
  // Checked here so that a bad title or note is refused before the file is touched. The cleaned
  // values are not used: AddTo runs the check again and takes them from there, and it checks the
  // state too.
  TRY(checkItem(std::string(title), std::string(note)));
  std::string message =
      fmt::format("{}: add “{}” to {}/{}", who(ctx, author), Head(base::CollapseSpace(title, base::IsPySpace), 60),
                  clean, "open.md");
  std::string t(title), n(note);
  TRY(edit(
      ctx, clean, "open.md", [&](const std::string& text) { return AddTo(text, t, st, due_at, n, zone); }, message));
  auto view = ReadOpen(ctx, clean);
  if (view && st == "done") trackDone(ctx, *view);
  return view;
}

Result<OpenFile> Work::UpdateItem(const base::Context& ctx, std::string_view folder, std::optional<int64_t> line,
                                  std::string_view key, std::string_view title, const ItemPatch& patch,
                                  std::string_view author) {
  std::string clean = TRY(CleanDir(ctx, folder));
  Zone_t zone = Zone(ctx);
  std::optional<double> due;
  // DueSet tells "leave the date alone" from "clear it": when it is set and ParseDue yields no
  // date, the item is written without a marker.
  if (patch.DueSet) due = TRY(ParseDue(patch.Due, zone));
  if (patch.State) TRY(CheckState(*patch.State));
  if (patch.Title || patch.Note) TRY(checkItem(patch.Title, patch.Note));
  std::string message = fmt::format("{}: update an item in {}/{}", who(ctx, author), clean, "open.md");
  std::string k(key), t(title);
  TRY(edit(
      ctx, clean, "open.md",
      [&](const std::string& text) -> Result<std::string> {
        // The item is looked up inside the change, because after a conflict the fresh text may
        // have it on another line. A position found earlier would then overwrite somebody else's
        // lines.
        Parsed p = ParseOpen(text, zone);
        Item it = TRY(Find(p.Items, line, k, t));
        return UpdateIn(text, it, patch.Title, patch.State, patch.Note, patch.DueSet, due, zone);
      },
      message));
  auto view = ReadOpen(ctx, clean);
  if (view) trackDone(ctx, *view);
  return view;
}

Result<OpenFile> Work::SetStatus(const base::Context& ctx, std::string_view folder, std::string_view status,
                                 std::string_view author) {
  std::string clean = TRY(CleanDir(ctx, folder));
  std::string s(status);
  // The length limit is checked in SetStatusIn, which runs before the save, so a status that is
  // too long leaves the file as it was.
  TRY(edit(
      ctx, clean, "open.md", [&](const std::string& text) { return SetStatusIn(text, s); },
      fmt::format("{}: status of {}", who(ctx, author), clean)));
  return ReadOpen(ctx, clean);
}

Result<void> Work::AddLog(const base::Context& ctx, std::string_view folder, std::string_view entry,
                          std::string_view author) {
  std::string clean = TRY(CleanDir(ctx, folder));
  if (base::TrimPySpace(entry).empty()) return Invalid({{"entry", "is required"}});
  // The time and zone are taken once, before the edit, so a retry after a conflict writes the same
  // day and minute.
  double at = now();
  Zone_t zone = Zone(ctx);
  std::string e(entry);
  return edit(
      ctx, clean, "log.md", [&](const std::string& text) -> Result<std::string> { return AppendToLog(text, e, zone, at); },
      fmt::format("{}: log in {}", who(ctx, author), clean));
}

}  // namespace orim::work
