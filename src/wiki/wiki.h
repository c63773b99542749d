// The workspace ("wiki"): the owner's folder of markdown pages, normally a
// git checkout. The service reads its location from the setting wiki.path
// on every call, decides which files are pages, lists and reads them with a
// version token (the git blob id of their bytes), saves them through one
// serialised pull-check-write-commit-push path, draws the link graph and
// lists the skills the agent engine can see.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "bus/bus.h"
#include "config/config.h"
#include "json/json.h"
#include "registry/registry.h"
#include "skillcatalog/skillcatalog.h"

namespace orim::rules {
struct Service;
struct Fired;
}  // namespace orim::rules

namespace orim::wiki {

// A refused page path; its text is the message itself (HTTP 400).
inline constexpr ErrorKind kErrBadPath{"bad path"};
// A save based on an outdated version of the file (HTTP 409).
inline constexpr ErrorKind kErrConflict{"conflict"};

struct BadPathError {
  std::string Msg;
};
Error BadPath(std::string msg);
// The BadPathError of an error, or null.
const BadPathError* AsBadPath(const Error& err);

// The state of the file a refused save found.
struct ConflictError {
  std::string Path;                    // wiki-relative
  std::optional<std::string> Content;  // none: the file does not exist
  std::optional<std::string> SHA;
  // {"error": "conflict", "path", "content", "sha"}
  json::Obj Body() const;
};
const ConflictError* AsConflict(const Error& err);

// The texts of the page path policy.
inline constexpr const char* kMsgBadPath = "bad path";
inline constexpr const char* kMsgOnlyPages = "only Agent/**/*.md, Brain/*.md and Autopilot.md are allowed";
inline constexpr const char* kMsgLeavesAgent = "path leaves Agent/";
inline constexpr const char* kMsgLeavesWiki = "path leaves the wiki";
inline constexpr const char* kMsgNotCheckout = "wiki.path is not a git checkout";
inline constexpr const char* kMsgNoRoot = "wiki.path is not set";
inline constexpr const char* kMsgRelativeRoot = "wiki.path is not an absolute folder";

struct Page {
  std::string path;
  std::string content;
  std::string sha;
  double mtime = 0;
  json::Obj ToJSON() const;
};

struct Entry {
  std::string path;
  int64_t size = 0;
  double mtime = 0;
  json::Obj ToJSON() const;
};

// A git step of a save that did not go through: "pull", "commit" or
// "push", with git's own text (trimmed, its last 500 characters).
struct SaveProblem {
  std::string step;
  std::string output;
  // The problem as the save's error text tells it.
  std::string Text() const;
  json::Obj ToJSON() const;
};

struct SaveResult {
  bool saved = false;
  bool committed = false;
  bool pushed = false;
  std::string sha;
  std::optional<std::string> commit;
  std::optional<std::string> error;
  // The steps behind error, in order, for a reader that names them in its
  // own words; written only when there is one.
  std::vector<SaveProblem> problems;
  json::Obj ToJSON() const;
};

struct GraphNode {
  std::string path;
  std::string title;
  std::string group;
  int64_t size = 0;
  double mtime = 0;
  int64_t out = 0;
  int64_t in = 0;
  json::Obj ToJSON() const;
};

struct GraphEdge {
  std::string from;
  std::string to;
  json::Obj ToJSON() const;
};

struct Graph {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  json::Obj ToJSON() const;
};

struct Skill {
  std::string Name;
  std::string Dir;
  std::string Description;
  std::string Source;  // "wiki", "plugin" or "account"
  std::optional<std::string> Plugin;
  std::string Path;
  std::string File;
  // {name, dir, description, source, plugin, path}
  json::Obj Obj() const;
};

// The result of one git command: a start failure is 127 with its text.
struct GitResult {
  int Code = 0;
  std::string Output;
};

// One planned change of a skill folder: an install carries files and the
// marker's bytes, a removal the old marker only. An install of a catalogue
// entry names it: when the skill already stands installed at that entry
// (another install finished first), nothing is written.
struct skillWrite {
  std::string slug;
  std::optional<skillcatalog::Files> files;
  std::optional<std::string> marker;
  std::optional<skillcatalog::Marker> old;
  std::optional<skillcatalog::Entry> entry;
};

inline constexpr std::chrono::seconds kGitTimeout{120};
inline constexpr std::chrono::seconds kPushTimeout{60};

// The workspace service. The wiring fills the public fields; the mutex
// serialises saves (and the catalogue's multi-file commits).
struct Wiki {
  config::Config Cfg;
  const registry::Registry* Reg = nullptr;
  base::LogFunc Logf;
  rules::Service* Rules = nullptr;  // none: no rule service (rules_file.h)
  // Where the changes of the workspace's files are told ("wiki" events);
  // none: they are not.
  bus::Bus* Bus = nullptr;
  // The skill catalogue (null: the built-in one) and its file sources
  // (local null: the built-in tree; the wiring sets the remote one).
  std::shared_ptr<const skillcatalog::Doc> Catalog;
  std::shared_ptr<const skillcatalog::Fetcher> CatalogLocal;
  std::shared_ptr<const skillcatalog::Fetcher> CatalogRemote;
  // The clocks that date a catalogue skill's install.
  base::Clocks* Clocks = &base::RealClocks();
  // The owner's display name for commit messages; unset: OwnerName.
  std::function<std::string(const base::Context&)> Owner;
  // Writes a file's new bytes into the open file that will replace it;
  // unset: all of them at once. A test puts a writer here that fails part
  // way, as a full disk does.
  std::function<Result<void>(int fd, std::string_view data)> WriteBytes;

  // What a wiki is made over, each as the field of the same name.
  struct Deps {
    config::Config Cfg;
    const registry::Registry* Reg = nullptr;
    base::LogFunc Logf;
    rules::Service* Rules = nullptr;
    bus::Bus* Bus = nullptr;
    std::shared_ptr<const skillcatalog::Fetcher> CatalogRemote;
    base::Clocks* Clocks = &base::RealClocks();
  };

  Wiki() = default;
  explicit Wiki(Deps d)
      : Cfg(std::move(d.Cfg)), Reg(d.Reg), Logf(std::move(d.Logf)), Rules(d.Rules), Bus(d.Bus),
        CatalogRemote(std::move(d.CatalogRemote)), Clocks(d.Clocks) {}
  Wiki(const Wiki&) = delete;
  Wiki& operator=(const Wiki&) = delete;

  // ---- settings and logging
  // The wiki's folder (the setting wiki.path). An unset or relative setting
  // is refused: a page path must never be resolved against the process's
  // working folder.
  Result<std::string> Root(const base::Context& ctx) const;
  std::string OwnerName(const base::Context& ctx) const;
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const {
    base::Logf(Logf, f, std::forward<Args>(args)...);
  }

  // ---- pages
  Result<std::string> ResolvePage(const base::Context& ctx, std::string_view rel) const;
  // ResolvePage for the many paths of one request: the folder setting is
  // read once, the Agent folder's real path found once.
  std::function<Result<std::string>(std::string_view)> PageResolver(const base::Context& ctx) const;
  std::string Rel(const base::Context& ctx, const std::string& abs) const;
  std::vector<Entry> Tree(const base::Context& ctx) const;
  Result<Page> Read(const base::Context& ctx, const std::string& abs) const;
  Result<Page> GetPage(const base::Context& ctx, std::string_view rel) const;

  // ---- saves
  GitResult Git(const base::Context& ctx, std::chrono::seconds timeout,
                const std::vector<std::string>& args) const;
  // Empty on success, else a one-line description of the failure.
  std::string Pull(const base::Context& ctx) const;
  // Whether the checkout names a remote to pull from and push to; a
  // checkout of its own only commits.
  bool HasRemote(const base::Context& ctx) const;
  Result<SaveResult> Save(const base::Context& ctx, const std::string& abs, std::string_view data,
                          const std::optional<std::string>& base, const std::string& message,
                          bool check);
  Result<SaveResult> SavePage(const base::Context& ctx, std::string_view rel,
                              std::string_view content, const std::optional<std::string>& base);
  std::mutex& Mu() { return mu_; }

  // ---- link graph and skills
  wiki::Graph Graph(const base::Context& ctx) const;
  std::vector<Skill> Skills(const base::Context& ctx) const;
  Result<json::Obj> SkillPage(const base::Context& ctx, std::string_view name) const;

  // ---- the rules file (rules_file.cc)
  std::string RulesFile(const base::Context& ctx) const;
  json::Obj GetRules(const base::Context& ctx) const;
  Result<SaveResult> SaveRules(const base::Context& ctx, const json::Value& rules,
                               const std::optional<std::string>& base);
  Result<bool> CleanLegacyRules(const base::Context& ctx);
  Result<rules::Fired> RunRule(const base::Context& ctx, const std::string& id);

  // ---- skill catalogue installs (skills_install.cc). A failure carries
  // the item or list computed before the attempt as its detail.
  Result<skillcatalog::CatalogView> CatalogList(const base::Context& ctx) const;
  Result<skillcatalog::CatalogItem> CatalogInstall(const base::Context& ctx, std::string_view slug, bool force,
                                                   bool consent);
  Result<std::vector<skillcatalog::BundleResult>> CatalogInstallBundle(const base::Context& ctx,
                                                                       std::string_view name, bool consent);
  Result<std::vector<skillcatalog::BundleResult>> CatalogInstallPack(const base::Context& ctx,
                                                                     std::string_view slug, bool consent);
  Result<std::vector<skillcatalog::BundleResult>> CatalogRemovePack(const base::Context& ctx,
                                                                    std::string_view slug);
  Result<skillcatalog::CatalogItem> CatalogRemove(const base::Context& ctx, std::string_view slug);

 private:
  std::string setting(const base::Context& ctx, std::string_view key) const;
  GitResult run(const base::Context& ctx, const std::vector<std::string>& args,
                std::chrono::seconds timeout) const;
  Result<void> checkRepo(const base::Context& ctx) const;
  Result<void> writeFile(const base::Context& ctx, const std::string& abs, std::string_view data) const;
  // Tells the live views that a file of the workspace changed.
  void publish(const base::Context& ctx, const std::string& abs, std::string_view change, const json::Value& sha,
               const json::Value& commit) const;

  // Skill catalogue internals (skills_install.cc).
  Result<std::shared_ptr<const skillcatalog::Doc>> catalogDoc() const;
  const skillcatalog::Fetcher* localFetcher() const;
  std::string catalogOwner(const base::Context& ctx) const;
  std::string catalogDir(const base::Context& ctx, std::string_view slug) const;
  skillcatalog::CatalogItem catalogState(const base::Context& ctx, const skillcatalog::Entry& entry,
                                         const std::set<std::string>* in_default) const;
  std::vector<skillcatalog::BundleResult> installMany(const base::Context& ctx, const skillcatalog::Doc& doc,
                                                      const std::vector<std::string>& slugs,
                                                      const std::string& message);
  Result<void> writeSkills(const base::Context& ctx, const std::vector<skillWrite>& writes,
                           const std::string& message);
  Result<void> writeSkillLocked(const base::Context& ctx, const std::string& folder, const skillWrite& w);

  // Pull under the save mutex when there is a remote, noting whether it
  // was clean (cleanPull_); with none there is nothing to pull.
  std::string pullLocked(const base::Context& ctx, bool remote);
  std::optional<SaveResult> unchangedSave(const base::Context& ctx, const std::string& abs, std::string_view data,
                                          const std::optional<std::string>& base, bool check) const;

  std::mutex mu_;
  // The workspace folder whose last pull under mu_ was clean; empty after
  // a pull that failed or warned, and before the first one.
  std::string cleanPull_;
};

// ---- helpers shared by the workspace operations

// The git blob id of the bytes (40 lower-case hex digits).
std::string BlobSHA(std::string_view data);
// The bytes when valid UTF-8, else each invalid byte as one U+FFFD.
std::string Decode(std::string_view data);
// Whether the error is or wraps "does not exist", "not a directory" (a
// path through a file), "file name too long" or "too many levels of
// symbolic links": each names no file there.
bool IsNotFound(const Error& err);
// The real path of a path that may not exist yet: the longest existing
// prefix resolved, the missing tail appended as written.
std::string Resolve(const std::string& path);
// Whether path lies at or below base.
bool Within(const std::string& path, const std::string& base);
// The "/"-separated segments without empty and "." ones.
std::vector<std::string> Parts(std::string_view rel);
// The last n code points of a trimmed text.
std::string Tail(std::string_view s, size_t n = 500);

// Opens a file for reading without blocking on a pipe or a device: only a
// regular file (links followed) is read; at most `limit` bytes. With
// `keep_partial`, a read error after the open keeps what was read.
struct FileData {
  std::string bytes;
  double mtime = 0;
  int64_t size = 0;
};
Result<FileData> ReadRegular(const std::string& path, size_t limit = SIZE_MAX, bool keep_partial = false);
// Whether the path (links followed) is a regular file.
bool IsFile(const std::string& path);
// What a tree walk finds at a path: no directory (links followed), a
// directory, or a link to a directory (which the walks do not enter).
enum class DirKind { kNone, kDir, kDirLink };
DirKind DirKindOf(const std::string& path);

// Link graph helpers.
std::vector<std::string> PageLinks(std::string_view text, std::string_view page);
std::string PageTitle(std::string_view text, std::string_view page);
std::string GraphGroup(std::string_view page);
std::string StemOf(std::string_view name);
int Closeness(std::string_view a, std::string_view b);
// The page a link names among the paths (tree order), nearest to `from`;
// "" when none matches.
std::string ResolveTarget(std::string_view target, const std::vector<std::string>& paths,
                          std::string_view from);

// Skill helpers.
std::map<std::string, std::string> Frontmatter(std::string_view text);
std::vector<std::string> SortedDirs(const std::string& dir);
std::vector<std::string> PluginSkillDirs(const std::string& plugin_dir);
bool ValidSkillName(std::string_view name);

}  // namespace orim::wiki
