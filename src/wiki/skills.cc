// The skill listing: workspace skills, the engine's plug-in skills and the
// skills the engine's account synchronises into the home folder.
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "base/strings.h"
#include "base/syserr.h"
#include "wiki/wiki.h"

namespace orim::wiki {

namespace fs = std::filesystem;

namespace {

// Builds the list of skills from three places and serves one of them as a page. Skills walks the
// wiki's own folder, then the installed plug-ins, then the synchronised accounts, and ReadSkill
// turns each SKILL.md into a Skill with the help of Frontmatter. ValidSkillName checks the folder
// names of all three sources. SkillPage builds the list again on each call and takes the first
// match, so the order of the sources decides between equal names, and the requested name is
// compared with found skills but not made into a path.
const RE2& SkillNameRE() {
  static const RE2 re(R"(^[A-Za-z0-9][A-Za-z0-9_.-]{0,63}$)");
  return re;
}
// An indented line does not match, which leaves it to the continuation branch of Frontmatter. The
// key ends at the first colon: "description: a: b" gives description and "a: b".
const RE2& FrontLineRE() {
  static const RE2 re(R"(^([A-Za-z_][\w-]*):\s*(.*)$)");
  return re;
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// strings.Trim(v, "'\"")
std::string TrimQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '\'' || v.front() == '"')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\'' || v.back() == '"')) v.remove_suffix(1);
  return std::string(v);
}

// An unreadable file is no error: the text stays empty, so the skill gets its folder's name and an
// empty description. Path is left to the caller, as its form depends on the source.
Skill ReadSkill(const std::string& file, const std::string& folder, std::string source, std::string dir,
                std::optional<std::string> plugin) {
  std::string text;
  if (auto fd = ReadRegular(file)) text = Decode(fd->bytes);
  std::map<std::string, std::string> fm = Frontmatter(text);
  Skill s;
  auto name = fm.find("name");
  s.Name = (name != fm.end() && !name->second.empty()) ? name->second : folder;
  auto desc = fm.find("description");
  s.Description = desc != fm.end() ? desc->second : "";
  s.Source = std::move(source);
  s.Dir = std::move(dir);
  s.Plugin = std::move(plugin);
  s.File = file;
  return s;
}

}  // namespace

// One to 64 ASCII characters (one, then up to 63), the first a letter or digit. That refuses "",
// ".." and names with a slash, which matters because names become parts of paths.
bool ValidSkillName(std::string_view name) {
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), SkillNameRE());
}

// Reads flat key and value lines, not full YAML. Without an opening --- the map is empty; without
// a closing one the lines are read to the end of the text. A repeated key keeps its last value.
std::map<std::string, std::string> Frontmatter(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      t.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      t.push_back(text[i]);
    }
  }
  std::vector<std::string> lines = base::Split(t, "\n");
  if (!t.empty() && t.back() == '\n') lines.pop_back();
  std::map<std::string, std::string> out;
  if (t.empty() || lines.empty() || Trimmed(lines[0]) != "---") return out;
  std::string key;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (Trimmed(line) == "---") break;
    std::string k, v;
    if (RE2::FullMatch(line, FrontLineRE(), &k, &v)) {
      key = k;
      std::string val = Trimmed(v);
      // Both block styles start empty and are filled by the indented lines below, so | does not
      // keep its line breaks here.
      if (val == ">" || val == "|" || val == ">-" || val == "|-") {
        val.clear();
      } else {
        val = TrimQuotes(val);
      }
      out[key] = val;
    } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !key.empty()) {
      // "description: >" followed by "  Reads" and "  files" grows from "" to "Reads" to "Reads
      // files"; the outer trim removes the space put before the first piece.
      out[key] = Trimmed(out[key] + " " + Trimmed(line));
    }
  }
  return out;
}

// File, the path on disk that SkillPage reads, is left out; Path is the form meant for display.
json::Obj Skill::Obj() const {
  return json::Obj{{"name", Name},
                   {"dir", Dir},
                   {"description", Description},
                   {"source", Source},
                   {"plugin", Plugin ? json::Value(*Plugin) : json::Value(nullptr)},
                   {"path", Path}};
}

// The skills folder is the default. A manifest replaces it with its own list or single string, and
// an empty list leaves no folder at all.
std::vector<std::string> PluginSkillDirs(const std::string& plugin_dir) {
  std::vector<std::string> entries{"skills"};
  if (auto fd = ReadRegular(plugin_dir + "/.claude-plugin/plugin.json")) {
    if (auto v = json::ParseJSON(fd->bytes); v && v->IsObj()) {
      const json::Value* sk = v->Get("skills");
      if (sk != nullptr && sk->IsList()) {
        entries.clear();
        for (const json::Value& e : *sk->IfList()) {
          if (e.IsString()) {
            entries.emplace_back(e.Str());
          } else if (auto m = json::Marshal(e)) {
            entries.push_back(*m);
          }
        }
      } else if (sk != nullptr && sk->IsString()) {
        entries = {std::string(sk->Str())};
      }
    }
  }
  std::string base_real = Resolve(plugin_dir);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& e : entries) {
    // relative_path drops a leading slash, so "/x" is looked up below the plug-in. An entry such
    // as "../x" resolves outside base_real and is dropped by Within, as is a link that leads out.
    std::string folder = Resolve((fs::path(plugin_dir) / fs::path(e).relative_path()).lexically_normal().string());
    if (e.empty()) folder = base_real;
    if (Within(folder, base_real) && seen.insert(folder).second) out.push_back(folder);
  }
  return out;
}

std::vector<Skill> Wiki::Skills(const base::Context& ctx) const {
  std::vector<Skill> out;
  if (auto root = Root(ctx)) {
    std::string dir = *root + "/Agent/Skills";
    for (const std::string& name : SortedDirs(dir)) {
      std::string file = dir + "/" + name + "/SKILL.md";
      if (!ValidSkillName(name) || !IsFile(file)) continue;
      Skill s = ReadSkill(file, name, "wiki", name, std::nullopt);
      s.Path = Rel(ctx, file);
      out.push_back(std::move(s));
    }
  }
  if (Cfg.HomeDir.empty()) return out;
  std::string claude = Cfg.HomeDir + "/.claude";
  if (auto fd = ReadRegular(claude + "/plugins/installed_plugins.json")) {
    auto v = json::ParseJSON(fd->bytes);
    const json::Value* plugins = (v && v->IsObj()) ? v->Get("plugins") : nullptr;
    if (plugins != nullptr && plugins->IsObj()) {
      std::vector<std::pair<std::string, const json::Value*>> keys;
      // Holds pointers into the parsed document v, which must stay unchanged until the loop below
      // ends.
      for (const json::Member& m : *plugins->IfObj()) keys.emplace_back(m.Key, &m.Val);
      std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [key, installs] : keys) {
        // "tools@market" gives "tools", and a key without @ is kept whole. A skill pdf of that
        // plug-in then has the Dir "tools.pdf" and the Path "tools/pdf".
        std::string plugin = key.substr(0, key.find('@'));
        if (!installs->IsList() || installs->IfList()->empty()) continue;
        const json::Value* ip = installs->IfList()->front().Get("installPath");
        if (ip == nullptr || !ip->IsString()) continue;
        for (const std::string& folder : PluginSkillDirs(std::string(ip->Str()))) {
          for (const std::string& name : SortedDirs(folder)) {
            std::string file = folder + "/" + name + "/SKILL.md";
            if (!IsFile(file) || !ValidSkillName(name)) continue;
            Skill s = ReadSkill(file, name, "plugin", plugin + "." + name, plugin);
            s.Path = plugin + "/" + name;
            out.push_back(std::move(s));
          }
        }
      }
    }
  }
  std::string synced = claude + "/skills/synced";
  std::vector<std::pair<std::string, std::string>> files;  // (whole path, skill folder)
  for (const std::string& account : SortedDirs(synced)) {
    for (const std::string& name : SortedDirs(synced + "/" + account)) {
      std::string file = synced + "/" + account + "/" + name + "/SKILL.md";
      struct stat st{};
      if (::lstat(file.c_str(), &st) == 0) files.emplace_back(file, name);
    }
  }
  // Two accounts with the same skill both stay in the list under one Dir; this order decides which
  // of them SkillPage finds.
  std::sort(files.begin(), files.end());
  for (const auto& [file, name] : files) {
    if (!ValidSkillName(name) || !IsFile(file)) continue;
    Skill s = ReadSkill(file, name, "account", "account." + name, std::nullopt);
    s.Path = "account/" + name;
    out.push_back(std::move(s));
  }
  return out;
}

Result<json::Obj> Wiki::SkillPage(const base::Context& ctx, std::string_view name) const {
  if (!ValidSkillName(name)) return BadPath("bad skill name");
  for (const Skill& s : Skills(ctx)) {
    // Dir counts for every source, the name from the front matter only for wiki skills.
    if (s.Dir != name && !(s.Source == "wiki" && s.Name == name)) continue;
    // Read anew, so that content, sha and mtime come from the same read.
    FileData fd = TRY(ReadRegular(s.File));
    json::Obj o = s.Obj();
    o.Add("content", Decode(fd.bytes));
    o.Add("sha", BlobSHA(fd.bytes));
    o.Add("mtime", fd.mtime);
    return o;
  }
  return base::PathErrno("open", fmt::format("skill {}", name), ENOENT);
}

}  // namespace orim::wiki
