// The tool manifest: records, reading and validation, lookups.
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "bundle/bundle.h"
#include "engine/jsonread.h"
#include "paths/paths.h"

namespace orim::bundle {

namespace {

// Turns manifest text into a shared, constant Manifest in two passes: decoding checks only JSON
// types, then Parse runs validate on each tool and refuses repeated ids. Failures from Parse carry
// kErrManifest, and a decoding error is kept as the cause. Lookups return copies, so a caller may
// keep a Tool or Asset after the manifest is gone. Words that start with this marker are paths
// inside the install folder: validate checks that they stay there, and ExecIn later puts the real
// folder in its place.
constexpr std::string_view kDir = "{dir}/";

// A relative path that stays inside its folder after lexical cleaning.
bool IsLocal(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  const std::string c = paths::Clean(p);
  // The slash in the prefix matters: a/../../x cleans to ../x and is refused, while a name such as
  // ..x stays allowed.
  return c != ".." && !base::HasPrefix(c, "../");
}

Error Bad(const Tool& t, const std::string& detail) {
  return Error(kErrManifest, fmt::format("bundle manifest: {}: {}", t.ID, detail));
}

orim::Result<bundle::Asset> DecodeAsset(const json::Value& v) {
  bundle::Asset a;
  if (v.IsNull()) return a;
  const json::Obj* o = v.IfObj();
  if (!o) return engine::jsonread::FieldError(v, "Tool", "assets", "bundle.Asset");
  a.URL = TRY(engine::jsonread::Str(*o, "url", "Asset"));
  a.SHA256 = TRY(engine::jsonread::Str(*o, "sha256", "Asset"));
  a.Size = TRY(engine::jsonread::Int(*o, "size", "Asset"));
  a.Format = TRY(engine::jsonread::Str(*o, "format", "Asset"));
  a.Exec = TRY(engine::jsonread::StrList(*o, "exec", "Asset"));
  return a;
}

orim::Result<bundle::Tool> DecodeTool(const json::Value& v) {
  bundle::Tool t;
  // As with assets, null is left to validate, which refuses the empty id.
  if (v.IsNull()) return t;
  const json::Obj* o = v.IfObj();
  if (!o) return engine::jsonread::FieldError(v, "Manifest", "tools", "bundle.Tool");
  using engine::jsonread::Str;
  t.ID = TRY(Str(*o, "id", "Tool"));
  t.Name = TRY(Str(*o, "name", "Tool"));
  t.Version = TRY(Str(*o, "version", "Tool"));
  t.License = TRY(Str(*o, "license", "Tool"));
  t.Homepage = TRY(Str(*o, "homepage", "Tool"));
  t.Command = TRY(Str(*o, "command", "Tool"));
  // Absent and null assets both leave the map empty. validate accepts that, and the tool then has
  // no release for any platform.
  if (const json::Value* as = engine::jsonread::Field(*o, "assets"); as && !as->IsNull()) {
    const json::Obj* ao = as->IfObj();
    if (!ao) return engine::jsonread::FieldError(*as, "Tool", "assets", "map[string]bundle.Asset");
    // A key that occurs twice keeps its later asset.
    for (const auto& m : *ao) t.Assets[m.Key] = TRY(DecodeAsset(m.Val));
  }
  return t;
}

// A null document, or one without tools, gives an empty manifest, which Parse accepts.
orim::Result<Manifest> Decode(std::string_view text) {
  auto v = TRY(json::ParseJSON(text));
  Manifest m;
  if (v.IsNull()) return m;
  const json::Obj* o = v.IfObj();
  if (!o) return engine::jsonread::TypeError(v, "bundle.Manifest");
  if (const json::Value* tools = engine::jsonread::Field(*o, "tools"); tools && !tools->IsNull()) {
    const json::List* l = tools->IfList();
    if (!l) return engine::jsonread::FieldError(*tools, "Manifest", "tools", "[]bundle.Tool");
    for (const auto& item : *l) m.Tools.push_back(TRY(DecodeTool(item)));
  }
  return m;
}

}  // namespace

std::vector<std::string> Asset::ExecIn(const std::string& dir) const {
  std::vector<std::string> out;
  out.reserve(Exec.size());
  for (const auto& w : Exec) {
    // The marker counts only at the start of a word: with dir /d/rg/1.2.3, {dir}/bin/rg becomes
    // /d/rg/1.2.3/bin/rg, while --x={dir}/y is passed on unchanged.
    out.push_back(base::HasPrefix(w, kDir) ? paths::Join({dir, std::string_view(w).substr(kDir.size())}) : w);
  }
  return out;
}

// The match is exact: a request for linux-x64-musl does not fall back to linux-x64.
std::optional<bundle::Asset> Tool::Asset(std::string_view platform) const {
  auto it = Assets.find(std::string(platform));
  if (it == Assets.end()) return std::nullopt;
  return it->second;
}

std::optional<bundle::Tool> Manifest::Tool(std::string_view id) const {
  for (const auto& t : Tools) {
    if (t.ID == id) return t;
  }
  return std::nullopt;
}

orim::Result<void> Tool::validate() const {
  static const RE2 id_re("[a-z][a-z0-9-]{0,31}");
  static const RE2 version_re(R"([0-9]+\.[0-9]+\.[0-9]+(\.[0-9]+)?)");
  static const RE2 platform_re("(darwin|linux|win32)-(x64|arm64)(-musl)?");
  static const RE2 sha_re("[0-9a-f]{64}");
  if (!RE2::FullMatch(ID, id_re)) return Bad(*this, "bad id");
  if (!RE2::FullMatch(Version, version_re)) return Bad(*this, "bad version " + base::Quote(Version));
  if (!RE2::FullMatch(Command, id_re)) return Bad(*this, "bad command " + base::Quote(Command));
  for (const auto& [p, a] : Assets) {
    if (!RE2::FullMatch(p, platform_re)) return Bad(*this, "bad platform " + base::Quote(p));
    if (!base::HasPrefix(a.URL, "https://")) return Bad(*this, p + ": url must be https");
    // Lower case only, since recordMatches compares digests as plain strings.
    if (!RE2::FullMatch(a.SHA256, sha_re)) return Bad(*this, p + ": bad sha256");
    // The upper limit is inclusive: 512 << 20 is 536870912 bytes.
    if (a.Size < 1 || a.Size > (int64_t{512} << 20)) return Bad(*this, fmt::format("{}: bad size {}", p, a.Size));
    const bool dmg_ok = a.Format == "dmg" && ID == "chromium" && base::HasPrefix(p, "darwin-");
    if (a.Format != "tar.gz" && a.Format != "zip" && !dmg_ok) {
      return Bad(*this, fmt::format("{}: bad format {}", p, base::Quote(a.Format)));
    }
    // Installed reads the first word without a length check and expects a file there, so it must
    // exist and lie in the install folder.
    if (a.Exec.empty() || !base::HasPrefix(a.Exec[0], kDir)) {
      return Bad(*this, fmt::format("{}: exec must start with a {} path", p, kDir));
    }
    for (const auto& w : a.Exec) {
      // Later words are checked too, so {dir}/../x is refused as an argument as well; words
      // without the marker pass.
      if (base::HasPrefix(w, kDir) && !IsLocal(std::string_view(w).substr(kDir.size()))) {
        return Bad(*this, fmt::format("{}: exec path {} leaves the install folder", p, base::Quote(w)));
      }
    }
  }
  return Ok();
}

orim::Result<std::shared_ptr<const Manifest>> Parse(std::string_view text) {
  auto m = Decode(text);
  if (!m) return Error(kErrManifest, fmt::format("bundle manifest: {}", m.error().What()), m.error());
  std::set<std::string> seen;
  for (const auto& t : m->Tools) {
    TRY(t.validate());
    // insert reports false in second when the id is already there. Unique ids make the first match
    // in Manifest::Tool the only one.
    if (!seen.insert(t.ID).second) {
      return Error(kErrManifest, fmt::format("bundle manifest: duplicate tool {}", t.ID));
    }
  }
  return std::make_shared<const Manifest>(std::move(*m));
}

std::shared_ptr<const Manifest> BuiltIn() {
  // Parsed once per process: the document is part of the program.
  static const std::shared_ptr<const Manifest> built_in = [] {
    auto m = Parse(ManifestJSON);
    // No caller could go on without the built-in manifest, so a bad one ends the process at first
    // use.
    if (!m) {
      std::fprintf(stderr, "%s\n", m.error().What().c_str());
      std::abort();
    }
    return *m;
  }();
  return built_in;
}

}  // namespace orim::bundle
