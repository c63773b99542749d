// The signed skill catalogue: one JSON document with a detached Ed25519
// signature, both built into the program together with the files of the few
// skills that ship inside it. Every other skill is downloaded as a gzip tar
// archive whose SHA-256 the catalogue pins. This module reads and checks the
// document (once per process), proves file sets against it (from the
// built-in tree or a download), and holds the records the workspace's
// catalogue installs answer with. Nothing here writes a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "outbound/outbound.h"

namespace orim::skillcatalog {

// ---- error identities (the kind's name is the error's message)

inline constexpr ErrorKind kErrUnknownSkill{"unknown catalog skill"};
inline constexpr ErrorKind kErrNotFromCatalog{"a skill with this name already exists and is not from the catalog"};
inline constexpr ErrorKind kErrBadSignature{"catalog signature is not valid"};
inline constexpr ErrorKind kErrHashMismatch{"a file does not match its pinned sha256"};
inline constexpr ErrorKind kErrHostNotAllowed{"archive host is not allowed"};
inline constexpr ErrorKind kErrUnsafeArchive{"archive is not safe"};
inline constexpr ErrorKind kErrDownloadFailed{"the archive could not be downloaded"};
// Of the workspace's installs.
inline constexpr ErrorKind kErrSkillEdited{"the installed skill was edited; update with force to replace it"};
inline constexpr ErrorKind kErrConsentNeeded{"installing a skill needs the owner's consent to its permissions"};
inline constexpr ErrorKind kErrUnknownBundle{"unknown bundle"};

// The error value of an identity: its kind with the kind's message.
Error Sentinel(const ErrorKind& kind);
// "<identity's message>: <detail>", keeping the identity as the cause.
Error Wrapf(const ErrorKind& kind, std::string_view detail);

// ---- fixed vocabularies

inline constexpr std::string_view kCategories[] = {"productivity", "research", "content", "files", "business",
                                                   "language",     "dev",      "seo",     "marketing", "design"};
inline constexpr std::string_view kPermissions[] = {"web", "files", "browser", "shell", "kelmo-media", "accounts",
                                                    "schedule"};
inline constexpr std::string_view kScriptCaps[] = {"network", "git", "gh", "node", "python", "exec", "env", "ai-cli"};
inline constexpr std::string_view kPackGroups[] = {"popular", "kelmo"};

inline constexpr int64_t kMaxFileSize = 1 << 20;      // one file
inline constexpr int64_t kMaxSkillSize = 8 << 20;     // one skill, all files
inline constexpr size_t kMaxFiles = 300;              // files of one skill
inline constexpr int64_t kMaxArchive = 8 << 20;       // a downloaded archive
inline constexpr int64_t kMaxStream = 16 << 20;       // its inflated tar stream
inline constexpr int kMaxRedirects = 3;
inline constexpr std::chrono::seconds kDownloadTimeout{60};
inline constexpr std::string_view kDefaultPrefix = "/kelmo-public/skills/";

// The slug pattern ^[a-z][a-z0-9-]{1,40}$.
bool ValidSlug(std::string_view slug);

// ---- the document

struct Source {
  std::string Repo;
  std::string Commit;
  json::Obj ToJSON() const;
};

struct File {
  std::string Path;
  int64_t Size = 0;
  std::string SHA256;
  json::Obj ToJSON() const;
};

struct Archive {
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
  json::Obj ToJSON() const;
};

struct Script {
  std::string Path;
  std::vector<std::string> Caps;
  json::Obj ToJSON() const;
};

struct Entry {
  std::string Slug;
  std::string Name;
  std::string TitleFA;
  std::string Description;
  std::string DescriptionFA;
  std::string Category;
  std::string Version;
  std::optional<std::vector<std::string>> Permissions;  // none: null in JSON
  std::string License;
  std::string Attribution;
  skillcatalog::Source Source;
  std::vector<File> Files;
  std::string SHA256;
  int64_t Size = 0;
  std::optional<skillcatalog::Archive> Archive;
  std::string Pack;
  std::vector<Script> Scripts;
  std::vector<std::string> Requires;
  // The keys in the document's order; `files` null when without_files.
  json::Obj ToJSON(bool without_files = false, bool without_archive = false) const;
};

struct Pack {
  std::string Slug;
  std::string Group;
  std::string TitleFA;
  std::string DescriptionFA;
  std::string Category;
  std::string Version;
  std::string License;
  std::string Attribution;
  skillcatalog::Source Source;
  std::vector<std::string> Requires;
  std::vector<std::string> RemovedFA;
  bool Recommended = false;
  std::vector<std::string> Members;
  json::Obj ToJSON() const;
};

struct Doc {
  int64_t Schema = 0;
  std::vector<skillcatalog::Pack> Packs;
  std::vector<skillcatalog::Entry> Entries;
  std::map<std::string, std::vector<std::string>> Bundles;

  // The first rule broken, or Ok.
  Result<void> Check() const;
  // A copy of the first entry with the slug; kErrUnknownSkill for a slug
  // off the pattern or absent.
  Result<skillcatalog::Entry> Entry(std::string_view slug) const;
  // The first pack with the slug; kErrUnknownSkill when none.
  Result<skillcatalog::Pack> Pack(std::string_view slug) const;
};

// Decodes the document and checks it.
Result<Doc> Parse(std::string_view data);

// ---- read-only file trees

class FS {
 public:
  virtual ~FS() = default;
  // The bytes of the file at the "/"-separated path; the system's "does
  // not exist" error for a missing one.
  virtual Result<std::string> ReadFile(std::string_view path) const = 0;
};

// A tree held in memory (tests, and the built-in tree's form).
class MapFS : public FS {
 public:
  MapFS() = default;
  explicit MapFS(std::map<std::string, std::string, std::less<>> files) : files_(std::move(files)) {}
  Result<std::string> ReadFile(std::string_view path) const override;
  std::map<std::string, std::string, std::less<>>& Files() { return files_; }

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

// The tree built into the program: data/catalog.json, data/catalog.sig
// and data/skills/<slug>/... .
const FS& EmbeddedFS();
// The built-in publisher key, 64 hex digits.
std::string_view PublicKey();

// ---- hashing, paths, signature

// SHA-256 as 64 lower-case hex digits.
std::string SHA(std::string_view data);
// The tree hash: SHA of "path\0sha256\n" of every file in path order.
std::string TreeSHA(const std::vector<File>& files);
// Whether a relative path may be a file of a skill.
bool ValidPath(std::string_view path);
// Ok when sig_hex (surrounding white space ignored) is the Ed25519
// signature of data under key_hex; else kErrBadSignature.
Result<void> VerifyWith(std::string_view key_hex, std::string_view data, std::string_view sig_hex);

// Reads, verifies, parses and proves the embedded skills of a tree.
Result<Doc> load(const FS& tree, std::string_view key_hex);
// Runs a load at the first Get (concurrent first callers wait for it) and
// gives its document or error at every call.
class OnceLoader {
 public:
  explicit OnceLoader(std::function<Result<Doc>()> fn);
  Result<std::shared_ptr<const Doc>> Get();

 private:
  std::function<Result<Doc>()> fn_;
  std::once_flag once_;
  std::optional<Result<std::shared_ptr<const Doc>>> result_;
};
// The built-in catalogue, loaded once; the same document or error ever
// after.
Result<std::shared_ptr<const Doc>> Default();

// ---- fetching file sets

// One skill's files: catalogue path to bytes.
using Files = std::map<std::string, std::string>;

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual Result<Files> Fetch(const base::Context& ctx, const Entry& entry) const = 0;
};

// Reads the declared files from data/skills/<slug>/ of a tree.
class EmbeddedFetcher : public Fetcher {
 public:
  const skillcatalog::FS* FS = nullptr;  // null: the built-in tree
  Result<Files> Fetch(const base::Context& ctx, const Entry& entry) const override;
};

// Downloads an entry's archive over https from an allowed host. The zero
// value is ready: a client of its own (no proxy, 60 s), the built-in host
// list and prefix.
class HTTPFetcher : public Fetcher {
 public:
  std::optional<outbound::Client> Client;
  std::optional<std::vector<std::string>> Hosts;  // "host" (port 443) or "host:port"; set but empty: no host
  std::string Prefix;                             // empty: kDefaultPrefix

  Result<Files> Fetch(const base::Context& ctx, const Entry& entry) const override;
  // Ok when the URL may be contacted, else kErrHostNotAllowed.
  Result<void> CheckURL(std::string_view url) const;
  // CheckURL plus the rules of a first archive URL.
  Result<void> checkArchiveURL(std::string_view url) const;
  std::vector<std::string> hosts() const;
};

// The built-in archive host list.
const std::vector<std::string>& DefaultHosts();

// Counts of one Unpack, for tests and benchmarks.
struct UnpackStats {
  int64_t Inflated = 0;  // bytes of the tar stream read
};
// Reads a gzip tar archive within the caps: regular files only, each path
// valid, at most 300 files of at most 1 MiB, 8 MiB in all.
Result<Files> Unpack(std::string_view data, UnpackStats* stats = nullptr);
// Ok when the set holds exactly the entry's pinned files.
Result<void> CheckFiles(const Files& files, const Entry& entry);
// The local fetcher's set when it succeeds, else the remote fetcher's for
// an entry with an archive, else "<slug>: no verified source".
Result<Files> Resolve(const base::Context& ctx, const Fetcher* local, const Fetcher* remote, const Entry& entry);

// ---- installed-skill records (the workspace's catalogue installs)

inline constexpr std::string_view kMarkerName = ".catalog.json";

struct Marker {
  std::string Slug;
  std::string Version;
  std::string SHA256;
  std::vector<File> Files;
  int64_t InstalledAt = 0;
  // Two-space indented JSON with a final line feed.
  std::string Encode() const;
};
// The marker in the bytes; none when they do not decode or name no slug.
std::optional<Marker> ParseMarker(std::string_view data);

// Install states.
inline constexpr std::string_view kAvailable = "available";
inline constexpr std::string_view kTaken = "taken";
inline constexpr std::string_view kModified = "modified";
inline constexpr std::string_view kUpdate = "update";
inline constexpr std::string_view kInstalled = "installed";
inline constexpr std::string_view kPartial = "partial";

struct CatalogItem {
  skillcatalog::Entry Entry;  // files and archive cleared
  std::string Status;
  std::string InstalledVersion;
  int64_t InstalledAt = 0;
  bool InDefault = false;
  json::Obj ToJSON() const;
};

struct PackView {
  skillcatalog::Pack Pack;
  std::string Status;
  int64_t Installed = 0;
  int64_t Total = 0;
  int64_t Size = 0;
  int64_t Scripts = 0;
  std::vector<std::string> Permissions;
  std::vector<std::string> Caps;
  json::Obj ToJSON() const;
};

struct CatalogView {
  std::vector<PackView> Packs;
  std::vector<CatalogItem> Items;
  std::vector<std::string> Default;
  json::Obj ToJSON() const;
};

struct BundleResult {
  std::string Slug;
  std::string Status;
  std::string Error;
  json::Obj ToJSON() const;
};

// The pack's view over the items by slug.
PackView packView(const std::map<std::string, CatalogItem>& items, const skillcatalog::Pack& pack);

}  // namespace orim::skillcatalog
