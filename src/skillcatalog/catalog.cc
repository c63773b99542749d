// The catalogue document: decoding, the structural rules, lookups, the
// hashes and path rule shared by the catalogue feature, the signature test
// and the once-per-process load of the built-in tree.
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/syserr.h"
#include "engine/engine.h"
#include "engine/jsonread.h"
#include "paths/paths.h"
#include "skillcatalog/decode.h"
#include "skillcatalog/skillcatalog.h"

namespace orim::skillcatalog {

namespace jr = engine::jsonread;

Error Sentinel(const ErrorKind& kind) { return Error(kind, kind.name); }

// The outer error is generic and only its cause carries the kind, so callers have to look along
// the cause chain to recognise it. The text reads as the kind's name, a colon and the detail.
Error Wrapf(const ErrorKind& kind, std::string_view detail) {
  return Error(kErrGeneric, fmt::format("{}: {}", kind.name, detail), Sentinel(kind));
}

// Lengths 2 to 41, a lower-case letter first, then lower-case letters, digits or hyphens: a1
// passes, while a, 1a and A1 fail. Comparing byte ranges keeps the result independent of the
// locale.
bool ValidSlug(std::string_view s) {
  if (s.size() < 2 || s.size() > 41) return false;
  if (s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// ---- JSON forms


json::Obj Source::ToJSON() const { return {{"repo", Repo}, {"commit", Commit}}; }
json::Obj File::ToJSON() const { return {{"path", Path}, {"size", Size}, {"sha256", SHA256}}; }
json::Obj Archive::ToJSON() const { return {{"url", URL}, {"sha256", SHA256}, {"size", Size}}; }

json::Obj Script::ToJSON() const {
  json::Obj o{{"path", Path}};
  if (!Caps.empty()) o.Add("caps", Caps);
  return o;
}

json::Obj Entry::ToJSON(bool without_files, bool without_archive) const {
  json::Obj o{{"slug", Slug},
              {"name", Name},
              {"title_fa", TitleFA},
              {"description", Description},
              {"description_fa", DescriptionFA},
              {"category", Category},
              {"version", Version}};
  // Unset permissions are written as null and an empty list as a list, which keeps the two states
  // apart; DecodeEntry makes the same distinction when reading.
  o.Add("permissions", Permissions ? json::Value(*Permissions) : json::Value());
  o.Add("license", License);
  if (!Attribution.empty()) o.Add("attribution", Attribution);
  o.Add("source", Source.ToJSON());
  // The files key stays present with null, whereas the archive key is dropped altogether when not
  // wanted.
  o.Add("files", without_files ? json::Value() : json::Value(Files));
  o.Add("sha256", SHA256);
  o.Add("size", Size);
  if (Archive && !without_archive) o.Add("archive", Archive->ToJSON());
  if (!Pack.empty()) o.Add("pack", Pack);
  if (!Scripts.empty()) o.Add("scripts", Scripts);
  if (!Requires.empty()) o.Add("requires", Requires);
  return o;
}

json::Obj Pack::ToJSON() const {
  json::Obj o{{"slug", Slug},       {"group", Group},     {"title_fa", TitleFA}, {"description_fa", DescriptionFA},
              {"category", Category}, {"version", Version}, {"license", License}};
  if (!Attribution.empty()) o.Add("attribution", Attribution);
  o.Add("source", Source.ToJSON());
  if (!Requires.empty()) o.Add("requires", Requires);
  if (!RemovedFA.empty()) o.Add("removed_fa", RemovedFA);
  if (Recommended) o.Add("recommended", true);
  o.Add("members", Members);
  return o;
}

// ---- decoding (a typed decoder's rules: keys matched exactly or without
// regard to ASCII case, null and absent members left empty, a member of the
// wrong type refused)

namespace {

// Three outcomes: a null pointer for an absent or null member, a pointer for an object, an error
// for another type. The pointer refers into v, so the parsed document must outlive it. ListOf
// follows the same scheme.
Result<const json::Obj*> ObjOf(const json::Value* v, std::string_view record, std::string_view field,
                               std::string_view type) {
  if (!v || v->IsNull()) return nullptr;
  if (const json::Obj* o = v->IfObj()) return o;
  return jr::FieldError(*v, record, field, type);
}

Result<const json::List*> ListOf(const json::Value* v, std::string_view record, std::string_view field,
                                 std::string_view type) {
  if (!v || v->IsNull()) return nullptr;
  if (const json::List* l = v->IfList()) return l;
  return jr::FieldError(*v, record, field, type);
}

Result<bool> BoolOf(const json::Obj& o, std::string_view key, std::string_view record) {
  const json::Value* v = jr::Field(o, key);
  if (!v || v->IsNull()) return false;
  if (const bool* b = v->IfBool()) return *b;
  return jr::FieldError(*v, record, key, "bool");
}

Result<Source> DecodeSource(const json::Obj& parent, std::string_view record) {
  Source s;
  const json::Obj* o = TRY(ObjOf(jr::Field(parent, "source"), record, "source", "skillcatalog.Source"));
  if (!o) return s;
  s.Repo = TRY(jr::Str(*o, "repo", "Source"));
  s.Commit = TRY(jr::Str(*o, "commit", "Source"));
  return s;
}

Result<Entry> DecodeEntry(const json::Value& v) {
  Entry e;
  // A null element gives an empty entry instead of a decoding error; Check then refuses it for its
  // empty slug.
  if (v.IsNull()) return e;
  const json::Obj* o = v.IfObj();
  if (!o) return jr::TypeError(v, "skillcatalog.Entry");
  e.Slug = TRY(jr::Str(*o, "slug", "Entry"));
  e.Name = TRY(jr::Str(*o, "name", "Entry"));
  e.TitleFA = TRY(jr::Str(*o, "title_fa", "Entry"));
  e.Description = TRY(jr::Str(*o, "description", "Entry"));
  e.DescriptionFA = TRY(jr::Str(*o, "description_fa", "Entry"));
  e.Category = TRY(jr::Str(*o, "category", "Entry"));
  e.Version = TRY(jr::Str(*o, "version", "Entry"));
  // Presence is tested first so that an absent or null member leaves Permissions unset, distinct
  // from an empty list.
  if (const json::Value* p = jr::Field(*o, "permissions"); p && !p->IsNull()) {
    e.Permissions = TRY(jr::StrList(*o, "permissions", "Entry"));
  }
  e.License = TRY(jr::Str(*o, "license", "Entry"));
  e.Attribution = TRY(jr::Str(*o, "attribution", "Entry"));
  e.Source = TRY(DecodeSource(*o, "Entry"));
  e.Files = TRY(detail::DecodeFiles(*o, "Entry"));
  e.SHA256 = TRY(jr::Str(*o, "sha256", "Entry"));
  e.Size = TRY(jr::Int(*o, "size", "Entry"));
  // Archive is set only when the object is present. Check and load both branch on that, so an
  // empty object counts as an archive and is then refused for its missing url.
  if (const json::Obj* a = TRY(ObjOf(jr::Field(*o, "archive"), "Entry", "archive", "skillcatalog.Archive"))) {
    Archive ar;
    ar.URL = TRY(jr::Str(*a, "url", "Archive"));
    ar.SHA256 = TRY(jr::Str(*a, "sha256", "Archive"));
    ar.Size = TRY(jr::Int(*a, "size", "Archive"));
    e.Archive = std::move(ar);
  }
  e.Pack = TRY(jr::Str(*o, "pack", "Entry"));
  if (const json::List* l = TRY(ListOf(jr::Field(*o, "scripts"), "Entry", "scripts", "[]skillcatalog.Script"))) {
    for (const auto& sv : *l) {
      Script s;
      // A null script keeps an empty path, which Check refuses because no pinned file has one.
      if (!sv.IsNull()) {
        const json::Obj* so = sv.IfObj();
        if (!so) return jr::TypeError(sv, "skillcatalog.Script");
        s.Path = TRY(jr::Str(*so, "path", "Script"));
        s.Caps = TRY(jr::StrList(*so, "caps", "Script"));
      }
      e.Scripts.push_back(std::move(s));
    }
  }
  e.Requires = TRY(jr::StrList(*o, "requires", "Entry"));
  return e;
}

Result<Pack> DecodePack(const json::Value& v) {
  Pack p;
  if (v.IsNull()) return p;
  const json::Obj* o = v.IfObj();
  if (!o) return jr::TypeError(v, "skillcatalog.Pack");
  p.Slug = TRY(jr::Str(*o, "slug", "Pack"));
  p.Group = TRY(jr::Str(*o, "group", "Pack"));
  p.TitleFA = TRY(jr::Str(*o, "title_fa", "Pack"));
  p.DescriptionFA = TRY(jr::Str(*o, "description_fa", "Pack"));
  p.Category = TRY(jr::Str(*o, "category", "Pack"));
  p.Version = TRY(jr::Str(*o, "version", "Pack"));
  p.License = TRY(jr::Str(*o, "license", "Pack"));
  p.Attribution = TRY(jr::Str(*o, "attribution", "Pack"));
  p.Source = TRY(DecodeSource(*o, "Pack"));
  p.Requires = TRY(jr::StrList(*o, "requires", "Pack"));
  p.RemovedFA = TRY(jr::StrList(*o, "removed_fa", "Pack"));
  p.Recommended = TRY(BoolOf(*o, "recommended", "Pack"));
  p.Members = TRY(jr::StrList(*o, "members", "Pack"));
  return p;
}

Result<Doc> DecodeDoc(std::string_view data) {
  json::Value v = TRY(json::ParseJSON(data));
  Doc d;
  if (v.IsNull()) return d;
  const json::Obj* o = v.IfObj();
  if (!o) return jr::TypeError(v, "skillcatalog.Doc");
  d.Schema = TRY(jr::Int(*o, "schema", "Doc"));
  if (const json::List* l = TRY(ListOf(jr::Field(*o, "packs"), "Doc", "packs", "[]skillcatalog.Pack"))) {
    for (const auto& pv : *l) d.Packs.push_back(TRY(DecodePack(pv)));
  }
  if (const json::List* l = TRY(ListOf(jr::Field(*o, "entries"), "Doc", "entries", "[]skillcatalog.Entry"))) {
    for (const auto& ev : *l) d.Entries.push_back(TRY(DecodeEntry(ev)));
  }
  if (const json::Obj* b = TRY(ObjOf(jr::Field(*o, "bundles"), "Doc", "bundles", "map[string][]string"))) {
    for (const auto& m : *b) d.Bundles[m.Key] = TRY(jr::StrList(*b, m.Key, "Doc.bundles"));
  }
  return d;
}

template <size_t N>
bool OneOf(const std::string_view (&set)[N], std::string_view v) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

}  // namespace

namespace detail {

Result<File> DecodeFile(const json::Value& v) {
  File f;
  if (v.IsNull()) return f;
  const json::Obj* o = v.IfObj();
  if (!o) return jr::TypeError(v, "skillcatalog.File");
  f.Path = TRY(jr::Str(*o, "path", "File"));
  f.Size = TRY(jr::Int(*o, "size", "File"));
  f.SHA256 = TRY(jr::Str(*o, "sha256", "File"));
  return f;
}

Result<std::vector<File>> DecodeFiles(const json::Obj& parent, std::string_view record) {
  std::vector<File> out;
  const json::List* l = TRY(ListOf(jr::Field(parent, "files"), record, "files", "[]skillcatalog.File"));
  if (!l) return out;
  for (const auto& v : *l) out.push_back(TRY(DecodeFile(v)));
  return out;
}

}  // namespace detail

// Decoding settles only the types; the call to Check is what makes a returned Doc satisfy the
// structural rules that lookups and load build on.
Result<Doc> Parse(std::string_view data) {
  Doc d = TRY(DecodeDoc(data));
  TRY(d.Check());
  return d;
}

// ---- the rules

Result<void> Doc::Check() const {
  using base::Quote;
  if (Schema != 1) return Errorf("catalog schema {}", Schema);
  // Filled while the entries are walked, then used to resolve pack members and bundle items.
  // Entries must therefore be checked before packs and bundles.
  std::set<std::string, std::less<>> slugs;
  for (const auto& e : Entries) {
    if (!ValidSlug(e.Slug) || slugs.count(e.Slug)) return Errorf("bad or duplicate slug {}", Quote(e.Slug));
    slugs.insert(e.Slug);
    if (e.TitleFA.empty() || e.DescriptionFA.empty() || e.Version.empty() || e.License.empty()) {
      return Errorf("{}: title_fa, description_fa, version and license are required", e.Slug);
    }
    if (!OneOf(kCategories, e.Category)) return Errorf("{}: category {}", e.Slug, Quote(e.Category));
    if (e.Permissions) {
      for (const auto& p : *e.Permissions) {
        if (!OneOf(kPermissions, p)) return Errorf("{}: permission {}", e.Slug, Quote(p));
      }
    }
    if (e.Source.Repo.empty() || e.Source.Commit.empty()) {
      return Errorf("{}: source repo and commit are required", e.Slug);
    }
    if (e.Files.empty() || e.Files.size() > kMaxFiles) return Errorf("{}: {} files", e.Slug, e.Files.size());
    std::set<std::string, std::less<>> file_paths;
    int64_t sum = 0;
    bool has_skill_md = false;
    for (const auto& f : e.Files) {
      // The lower size limit matters to the sum below: no negative size can offset another file. A
      // duplicate path is refused so that each path has one hash; 64 is the length of a SHA-256 in
      // hex.
      if (!ValidPath(f.Path) || file_paths.count(f.Path) || f.SHA256.size() != 64 || f.Size < 1 ||
          f.Size > kMaxFileSize) {
        return Errorf("{}: bad file {}", e.Slug, Quote(f.Path));
      }
      file_paths.insert(f.Path);
      sum += f.Size;
      if (f.Path == "SKILL.md") has_skill_md = true;
    }
    // The declared size has to equal the sum exactly: files of 300 and 200 bytes need a size of
    // 500.
    if (!has_skill_md || sum > kMaxSkillSize || sum != e.Size) {
      return Errorf("{}: needs SKILL.md and a consistent size ({})", e.Slug, sum);
    }
    // Ties the entry's hash to its file list, so a changed hash or a renamed, added or dropped
    // file is noticed here. This compares declared hashes; no file content is read.
    if (TreeSHA(e.Files) != e.SHA256) return Errorf("{}: tree sha256 does not match its files", e.Slug);
    if (e.Archive && (e.Archive->URL.empty() || e.Archive->SHA256.empty())) {
      return Errorf("{}: archive needs url and sha256", e.Slug);
    }
    for (const auto& s : e.Scripts) {
      // A script has to be one of the entry's own files, so its content is covered by a declared
      // hash.
      if (!file_paths.count(s.Path)) return Errorf("{}: script {} is not a pinned file", e.Slug, Quote(s.Path));
      for (const auto& c : s.Caps) {
        if (!OneOf(kScriptCaps, c)) return Errorf("{}: script cap {}", e.Slug, Quote(c));
      }
    }
  }
  std::set<std::string, std::less<>> packs;
  for (const auto& p : Packs) {
    if (!ValidSlug(p.Slug) || packs.count(p.Slug)) return Errorf("bad or duplicate pack {}", Quote(p.Slug));
    packs.insert(p.Slug);
    if (!OneOf(kPackGroups, p.Group) || p.TitleFA.empty() || p.DescriptionFA.empty() || p.Version.empty() ||
        p.License.empty() || p.Source.Repo.empty() || p.Source.Commit.empty() || !OneOf(kCategories, p.Category) ||
        p.Members.empty()) {
      return Errorf("pack {} is incomplete", p.Slug);
    }
    for (const auto& m : p.Members) {
      if (!slugs.count(m)) return Errorf("pack {}: unknown skill {}", p.Slug, m);
    }
  }
  // This needs a second pass over the entries, because the set of pack slugs is complete only now.
  for (const auto& e : Entries) {
    if (!e.Pack.empty() && !packs.count(e.Pack)) return Errorf("{}: unknown pack {}", e.Slug, Quote(e.Pack));
  }
  for (const auto& [name, list] : Bundles) {
    for (const auto& s : list) {
      if (!slugs.count(s)) return Errorf("bundle {}: unknown skill {}", name, s);
    }
  }
  return Ok();
}

Result<Entry> Doc::Entry(std::string_view slug) const {
  // A malformed slug skips the search and gives the same error as an unknown one. A match is
  // returned as a copy.
  if (ValidSlug(slug)) {
    for (const auto& e : Entries) {
      if (e.Slug == slug) return e;
    }
  }
  return Sentinel(kErrUnknownSkill);
}

Result<Pack> Doc::Pack(std::string_view slug) const {
  for (const auto& p : Packs) {
    if (p.Slug == slug) return p;
  }
  return Sentinel(kErrUnknownSkill);
}

// ---- hashes and paths

std::string SHA(std::string_view data) { return engine::SHA256Hex(data); }

// Hashes one record per file: path, NUL, file hash, newline. Sorting by path makes the result
// independent of the list's order, and sorting pointers leaves the caller's vector as it is. For
// files b and a, the record of a comes first, then that of b.
std::string TreeSHA(const std::vector<File>& files) {
  std::vector<const File*> sorted;
  sorted.reserve(files.size());
  for (const auto& f : files) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const File* a, const File* b) { return a->Path < b->Path; });
  std::string text;
  for (const File* f : sorted) {
    text += f->Path;
    // Added as a char, because appending a string literal that holds just a NUL would add nothing.
    // ValidPath refuses NUL in a path, so the field boundary stays clear.
    text += '\0';
    text += f->SHA256;
    text += '\n';
  }
  return SHA(text);
}

bool ValidPath(std::string_view p) {
  if (p.empty() || p.size() > 200 || p.front() == '/') return false;
  // The length 3 is given because the literal holds a NUL in the middle. Backslash and colon are
  // refused since Windows reads them as a separator and as a drive or stream mark.
  if (p.find_first_of(std::string_view("\\\0:", 3)) != std::string_view::npos) return false;
  // Comparing with the cleaned form refuses other spellings of the same path, which the duplicate
  // test in Check relies on.
  if (paths::Clean(p) != p) return false;
  for (const auto& seg : base::Split(p, "/")) {
    // The leading-dot rule covers . and .. as well as hidden names: docs/a.md passes, while
    // docs/../a.md and .git/config fail.
    if (seg.empty() || seg.front() == '.') return false;
  }
  return true;
}

// ---- signature

namespace {

// Either letter case is accepted, and 4f gives 4 * 16 + 15 = 79. An odd length or a foreign
// character gives nullopt, while an empty input gives an empty string, so callers check the length
// themselves.
std::optional<std::string> FromHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = digit(s[i]), lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

Result<void> VerifyWith(std::string_view key_hex, std::string_view data, std::string_view sig_hex) {
  auto key = FromHex(key_hex);
  auto sig = FromHex(base::TrimSpace(sig_hex));
  // Only the signature text was trimmed, since load reads it from a file that may end with a
  // newline; white space around the key makes it invalid. The key must decode to 32 bytes, the
  // size of an Ed25519 public key.
  if (!key || key->size() != 32 || !sig) return Sentinel(kErrBadSignature);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key->data()), key->size());
  if (!pkey) return Sentinel(kErrBadSignature);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so no digest is named and the data is passed in one call.
  // Results are compared with 1 because OpenSSL may return negative values for errors, which would
  // count as true.
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  // Both are freed before the result is tested, so success and failure alike release them;
  // EVP_MD_CTX_free accepts null.
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  if (!ok) return Sentinel(kErrBadSignature);
  return Ok();
}

// ---- trees and loading

Result<std::string> MapFS::ReadFile(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return base::PathErrno("open", path, ENOENT);
  return it->second;
}

Result<Doc> load(const FS& tree, std::string_view key_hex) {
  std::string doc = TRY(tree.ReadFile("data/catalog.json"));
  std::string sig = TRY(tree.ReadFile("data/catalog.sig"));
  // Verified before parsing, over the exact bytes that Parse then gets; in the other order the
  // decoder would run on data whose signature had not been checked.
  TRY(VerifyWith(key_hex, doc, sig));
  Doc d = TRY(Parse(doc));
  EmbeddedFetcher local;
  local.FS = &tree;
  base::Context ctx;
  for (const auto& e : d.Entries) {
    // Only entries with no archive are looked up in the tree. The fetched files are dropped; the
    // call is there for its error, so one failed entry fails the whole load.
    if (e.Archive) continue;
    auto files = local.Fetch(ctx, e);
    if (!files) return Error(kErrGeneric, fmt::format("{}: {}", e.Slug, files.error().What()), files.error());
  }
  return d;
}

OnceLoader::OnceLoader(std::function<Result<Doc>()> fn) : fn_(std::move(fn)) {}

// The first caller runs fn_ while concurrent callers wait. A failure is stored just like a
// document, so later calls return the same error without another try. Callers share one const Doc
// through the pointer.
Result<std::shared_ptr<const Doc>> OnceLoader::Get() {
  std::call_once(once_, [this] {
    auto d = fn_();
    if (d) {
      result_.emplace(std::make_shared<const Doc>(std::move(*d)));
    } else {
      result_.emplace(d.error());
    }
  });
  return *result_;
}

Result<std::shared_ptr<const Doc>> Default() {
  // The function-local static is set up on first use, thread-safe by the language; the load itself
  // waits until Get runs.
  static OnceLoader loader([] { return load(EmbeddedFS(), PublicKey()); });
  return loader.Get();
}

}  // namespace orim::skillcatalog
