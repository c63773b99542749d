#include <set>

#include "base/strings.h"
#include "json/json.h"
#include "release/release.h"

namespace orim::release {
namespace {

const char* KindName(const json::Value& v) {
  if (v.IsBool()) return "bool";
  if (v.IsNumber()) return "number";
  if (v.IsString()) return "string";
  if (v.IsList()) return "array";
  return "object";
}

Error TypeError(const json::Value& v, std::string_view field, std::string_view type) {
  return Errorf("release: manifest: json: cannot unmarshal {} into Go struct field Manifest.{} of type {}",
                KindName(v), field, type);
}

// A string member; null leaves the field as it is, as does an absent key.
Result<void> ReadString(const json::Value& v, std::string_view field, std::string& out) {
  if (v.IsNull()) return Ok();
  if (!v.IsString()) return TypeError(v, field, "string");
  out = std::string(v.Str());
  return Ok();
}

// Member names match without regard to case; a later member overwrites an
// earlier one, as the maker's encoder and its decoders agree.
template <class F>
Result<void> EachMember(const json::Obj& o, F&& f) {
  for (const json::Member& m : o) TRY(f(m.Key, m.Val));
  return Ok();
}

Result<Artifact> ReadArtifact(const json::Value& v) {
  Artifact a;
  if (v.IsNull()) return a;
  if (!v.IsObj()) return TypeError(v, "artifacts", "release.Artifact");
  struct Field {
    std::string_view key;
    std::string* out;
  };
  const Field fields[] = {{"name", &a.Name}, {"sha256", &a.SHA256}, {"os", &a.OS}, {"arch", &a.Arch}, {"kind", &a.Kind}};
  TRY(EachMember(*v.IfObj(), [&](const std::string& key, const json::Value& val) -> Result<void> {
    for (const Field& f : fields) {
      if (base::EqualFold(key, f.key)) return ReadString(val, fmt::format("artifacts.{}", f.key), *f.out);
    }
    return Ok();
  }));
  return a;
}

bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<Manifest> Parse(std::string_view data) {
  auto parsed = json::ParseJSON(data);
  if (!parsed) {
    if (Is(parsed.error(), json::kErrTrailing)) return Error("release: manifest: trailing data");
    return Wrap(parsed.error(), "release: manifest");
  }
  const json::Value& root = *parsed;
  Manifest m;
  if (!root.IsNull()) {
    if (!root.IsObj()) {
      return Errorf("release: manifest: json: cannot unmarshal {} into Go value of type release.Manifest",
                    KindName(root));
    }
    TRY(EachMember(*root.IfObj(), [&](const std::string& key, const json::Value& val) -> Result<void> {
      if (base::EqualFold(key, "version")) return ReadString(val, "version", m.Version);
      if (base::EqualFold(key, "artifacts")) {
        if (val.IsNull()) {
          m.Artifacts.clear();
          return Ok();
        }
        if (!val.IsList()) return TypeError(val, "artifacts", "[]release.Artifact");
        std::vector<Artifact> list;
        for (const json::Value& item : *val.IfList()) list.push_back(TRY(ReadArtifact(item)));
        m.Artifacts = std::move(list);
      }
      return Ok();
    }));
  }
  TRY(m.Validate());
  return m;
}

Result<void> Manifest::Validate() const {
  if (Version.empty() || Version[0] == 'v' || Version.find_first_of(" /\\") != std::string::npos) {
    return Errorf("release: manifest: bad version {}", base::Quote(Version));
  }
  if (Artifacts.empty()) return Error("release: manifest: no artifacts");
  std::set<std::string> seen;
  for (size_t i = 0; i < Artifacts.size(); ++i) {
    const Artifact& a = Artifacts[i];
    if (a.Name.empty() || a.Name == "." || a.Name == ".." ||
        a.Name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return Errorf("release: manifest: artifact {}: bad name {}", i, base::Quote(a.Name));
    }
    if (!seen.insert(a.Name).second) {
      return Errorf("release: manifest: duplicate artifact {}", base::Quote(a.Name));
    }
    if (!IsLowerHex64(a.SHA256)) {
      return Errorf("release: manifest: {}: bad sha256 {}", a.Name, base::Quote(a.SHA256));
    }
    if (a.Kind != "server" && a.Kind != "desktop" && a.Kind != "installer") {
      return Errorf("release: manifest: {}: unknown kind {}", a.Name, base::Quote(a.Kind));
    }
    if (a.OS.empty() || a.Arch.empty()) return Errorf("release: manifest: {}: missing os or arch", a.Name);
  }
  return Ok();
}

std::optional<Artifact> Manifest::Find(std::string_view kind, std::string_view os, std::string_view arch) const {
  const Artifact* legacy = nullptr;
  const Artifact* universal = nullptr;
  for (const Artifact& a : Artifacts) {
    if (a.Kind != kind || a.OS != os) continue;
    if (a.Arch == arch) {
      if (!a.Name.starts_with("kelmo-agent_")) return a;
      legacy = &a;
    } else if (os == "darwin" && a.Arch == "universal" && universal == nullptr) {
      universal = &a;
    }
  }
  if (legacy) return *legacy;
  if (universal) return *universal;
  return std::nullopt;
}

Result<void> Artifact::CheckSHA256(const std::array<uint8_t, 32>& digest) const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string got;
  got.reserve(64);
  for (uint8_t b : digest) {
    got += kHex[b >> 4];
    got += kHex[b & 15];
  }
  if (got != SHA256) return Errorf("release: {}: sha256 mismatch (got {}, signed {})", Name, got, SHA256);
  return Ok();
}

}  // namespace orim::release
