// The persona file "CLAUDE.md" of the engine home: rendered from the
// owner's settings, the tools and the server's features, written only when
// its text changed.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/strings.h"
#include "registry/texts.h"
#include "runner/persona_texts.h"
#include "runner/features.h"
#include "runner/runenv.h"
#include "winacl/winacl.h"

namespace orim::runner {

namespace {

std::string Replaced(std::string s, std::string_view from, std::string_view to) {
  base::ReplaceAll(s, from, to);
  return s;
}

// Only line breaks at the two ends go; blanks and inner empty lines stay.
std::string TrimNewlines(std::string s) {
  size_t b = 0;
  while (b < s.size() && (s[b] == '\n' || s[b] == '\r')) ++b;
  size_t e = s.size();
  while (e > b && (s[e - 1] == '\n' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// Drops a first line "# <title>" and the line breaks after it.
void DropHeading(std::string& s, std::string_view title) {
  // The line must match exactly: "# Orim AI" is dropped, "# Orim AI notes" stays. A text that is
  // nothing but the heading becomes empty.
  const std::string head = "# " + std::string(title);
  const size_t nl = s.find('\n');
  const std::string first = s.substr(0, nl);
  if (first != head) return;
  if (nl == std::string::npos) {
    s.clear();
    return;
  }
  size_t i = nl;
  while (i < s.size() && (s[i] == '\n' || s[i] == '\r')) ++i;
  s.erase(0, i);
}


std::mutex persona_mu;

}  // namespace

std::string MachineRulesText() {
  // sysconf gives -1 for a value it cannot tell; the text then says 1 core or "?" for the memory.
  long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  std::string ram = "?";
  if (pages > 0 && page > 0) {
    // Converted to double before multiplying, so the byte count cannot overflow a long. 4,063,232
    // pages of 4,096 bytes are 15.5 GiB and round to 16.
    double gib = static_cast<double>(pages) * static_cast<double>(page) / static_cast<double>(1ULL << 30);
    ram = fmt::format("{}", static_cast<long long>(std::llround(gib)));
  }
  std::string s = kMachineRules;
  base::ReplaceAll(s, "{cores}", fmt::format("{}", cores > 0 ? cores : 1));
  base::ReplaceAll(s, "{ram}", ram);
  return s;
}

// Builds the text from the settings, this machine's size and the wiki files present, and writes
// nothing itself. Empty settings get defaults here, so WritePersona can pass them on as they are.
std::string renderPersona(const PersonaSettings& st, const Tools& tools, bool server_rules) {
  const std::string owner = base::TrimSpace(st.Owner).empty() ? "your owner" : std::string(base::TrimSpace(st.Owner));
  const std::string language = st.Language.empty() ? "fa" : st.Language;
  const std::string tz = st.Timezone.empty() ? "UTC" : st.Timezone;
  std::string wiki = st.Wiki;
  while (!wiki.empty() && wiki.back() == '/') wiki.pop_back();
  const std::string rules_text(base::TrimSpace(st.Rules));
  const std::string rules = rules_text.empty() ? "" : "\n## Rules from " + owner + "\n" + rules_text + "\n";

  std::string text = base::TrimSpace(st.Persona).empty() ? std::string(registry::DefaultPersona()) : st.Persona;
  text = TrimNewlines(text);
  // A persona without the placeholder gets one at its end, so the owner's rules are never lost.
  // With no rules it is replaced by nothing.
  if (text.find("{rules}") == std::string::npos) text += "\n{rules}";
  DropHeading(text, "Orim AI");
  DropHeading(text, "Orim Agent");
  text = std::string(kIdentityHeader) + text;
  base::ReplaceAll(text, "{owner}", owner);
  base::ReplaceAll(text, "{language}", language);
  base::ReplaceAll(text, "{timezone}", tz);
  base::ReplaceAll(text, "{wiki}", wiki);
  // Filled in last, so that a placeholder typed inside the owner's rules, such as {wiki}, stays as
  // written.
  base::ReplaceAll(text, "{rules}", rules);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  text += "\n\n" + MachineRulesText();

  if (tools.RTK || tools.CodeGraph) {
    text += "\n## Token-saving tools\n";
    if (tools.RTK) text += kRTKLine;
    if (tools.CodeGraph) {
      text += kCodeGraphLine;
      if (!wiki.empty()) text += "the wiki vault (" + wiki + ") or ";
      text += "your home folder.\n";
    }
  }

  // A persona that already holds the workflows block gets only the other three, whatever the
  // server announces. Otherwise the marker or all four blocks are added, so the workflows block is
  // not added a second time.
  if (text.find(kWorkflows) != std::string::npos) {
    text += "\n" + Replaced(kInboxHygiene, "{owner}", owner) + "\n" + Replaced(kDecisionLayer, "{owner}", owner) +
            "\n" + Replaced(kLearnDecide, "{owner}", owner);
  } else if (server_rules) {
    text += "\n" + RulesMarker(owner) + "\n";
  } else {
    std::string blocks = base::Join({kInboxHygiene, kDecisionLayer, kLearnDecide, kWorkflows}, "\n");
    // One line break is taken off because one is added back below.
    if (!blocks.empty() && blocks.back() == '\n') blocks.pop_back();
    base::ReplaceAll(blocks, "{owner}", owner);
    text += "\n" + blocks + "\n";
  }

  if (std::string b = BrowserRules(tools.Browser, wiki); !b.empty()) {
    text += "\n" + Replaced(b, "{owner}", owner);
  }

  if (!wiki.empty()) {
    std::vector<std::string> lines;
    // Only regular files that exist are listed, in this order: with the wiki "/w" and just its
    // memory file, the one line is "@/w/Brain/Memory.md". stat follows links, so a link to a
    // regular file counts.
    for (const char* name : {"Agent/knowledge/index.md", "Brain/Memory.md", "Brain/Autopilot.md", "Autopilot.md"}) {
      struct stat sb{};
      const std::string p = wiki + "/" + name;
      if (::stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) lines.push_back("@" + p);
    }
    if (!lines.empty()) text += "\n" + base::Join(lines, "\n") + "\n";
  }
  return text;
}

// Without a registry the persona is rendered from defaults alone. A failed read of the settings
// returns before the file is touched, so the earlier persona stays in place.
Result<std::string> WritePersona(const base::Context& ctx, const config::Config& cfg, const registry::Registry* reg,
                                 const base::LogFunc& logf, const ToolDeps& deps) {
  PersonaSettings st;
  if (reg != nullptr) {
    json::Obj v = TRY(reg->Values(ctx, {"owner.name", "owner.language", "owner.timezone", "guardrails.persona",
                                        "guardrails.persona_rules", "wiki.path"}));
    auto str = [&](std::string_view k) {
      const json::Value* x = v.Get(k);
      return x != nullptr && x->IsString() ? std::string(x->Str()) : std::string();
    };
    // Filled by position: the order must follow the fields of PersonaSettings, and two texts
    // swapped by mistake would still compile.
    st = {str("owner.name"), str("owner.language"), str("owner.timezone"), str("guardrails.persona"),
          str("guardrails.persona_rules"), str("wiki.path")};
  }
  Tools tools = BundledTools(ctx, &cfg, reg, deps);
  // The gateway announces the owner's rules itself when its features
  // list rule 1; the persona then carries the marker instead of the rules.
  const bool server_rules = LoadServerFeatures(&cfg).HasRules(1);
  const std::string text = renderPersona(st, tools, server_rules);
  const std::string dir = cfg.HomeDir + "/.claude";
  const std::string path = dir + "/CLAUDE.md";

  // One writer at a time: renders from several threads share the ".tmp"
  // name and must not interleave.
  std::lock_guard lock(persona_mu);
  {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    // An unchanged text returns the path without a write or a log line. A missing or unreadable
    // file falls through and is written.
    if (in && (buf << in.rdbuf()) && buf.str() == text) return path;
  }
  // The folder also holds the engine's credentials: owner-only.
  TRY(winacl::MkdirAll(dir, 0700));
  struct stat dst{};
  // Narrows a folder that has another mode. lstat does not follow a link, so the mode of a linked
  // folder is left alone.
  if (::lstat(dir.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode) && (dst.st_mode & 07777) != 0700) {
    if (::chmod(dir.c_str(), 0700) != 0) return Errorf("chmod {}: {}", dir, std::strerror(errno));
  }
  // Clears what an interrupted write may have left under this fixed name.
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  TRY(winacl::WriteFile(tmp, text, 0644));
  // The engine finds either the old persona or the complete new one, never a half-written file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Errorf("rename {} {}: {}", tmp, path, std::strerror(e));
  }
  if (logf) logf(fmt::format("persona written to {}", path));
  return path;
}

}  // namespace orim::runner
