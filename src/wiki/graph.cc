// The link graph: one node per page, one edge per distinct link between two
// pages. Wiki links name a page loosely, so each is matched to the page
// nearest to the linking one through an index of page stems.
#include <re2/re2.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "wiki/wiki.h"

namespace orim::wiki {

namespace {

const RE2& WikiLinkRE() {
  // The first alternative consumes an inline code span whole, so a link inside backticks is never
  // taken for one: group 1 is set and PageLinks drops the match. Group 2 is the bare name, without
  // heading or label: [[Brain/plan#next|the plan]] gives "Brain/plan", and [[#next]] gives an
  // empty name.
  static const RE2 re(R"((`[^`\n]*`)|!?\[\[([^\]|#\n]*)(?:#[^\]|\n]*)?(?:\\?\|[^\]\n]*)?\]\])");
  return re;
}
const RE2& MarkdownLinkRE() {
  // Group 1 shields code spans as in the wiki pattern. Group 2 is a target ending in ".md",
  // without its "#" part, angle brackets or quoted title: ](a.md#x "t") gives "a.md".
  static const RE2 re(R"((`[^`\n]*`)|\]\(\s*<?([^)\s>]+?\.md)(?:#[^)\s>]*)?>?(?:\s+"[^"]*")?\s*\))");
  return re;
}
const RE2& HeadingRE() {
  // Exactly one "#" must open the line, so "## Part" is no title; closing marks are left out: "#
  // Plan ##" gives "Plan".
  static const RE2 re(R"((?m)^#\s+(.+?)\s*#*\s*$)");
  return re;
}

// Every match of a two-group pattern in the line: (group 1, group 2).
template <class F>
void EachMatch(const RE2& re, std::string_view line, F&& f) {
  re2::StringPiece in(line.data(), line.size());
  re2::StringPiece g[3];
  size_t pos = 0;
  while (pos <= in.size() && re.Match(in, pos, in.size(), RE2::UNANCHORED, g, 3)) {
    f(std::string_view(g[1].data(), g[1].size()), std::string_view(g[2].data(), g[2].size()));
    size_t end = static_cast<size_t>(g[0].data() - in.data()) + g[0].size();
    // Each step moves at least one byte on, so even an empty match could not hold the loop in
    // place.
    pos = end > pos ? end : pos + 1;
  }
}

// Go's path.Clean for "/"-paths.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string> out;
  for (std::string& seg : base::Split(p, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." cancels the part kept before it. With nothing to cancel, a relative path keeps it
      // and a rooted one drops it: "a/../../b" becomes "../b", "/../b" becomes "/b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
      continue;
    }
    out.push_back(std::move(seg));
  }
  std::string s = base::Join(out, "/");
  if (rooted) return "/" + s;
  return s.empty() ? "." : s;
}

std::string_view DirOf(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  if (i == 0) return "/";
  return p.substr(0, i);
}

std::string_view LastSeg(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

// The stems of the pages, indexed by their last segment (as written and in
// lower case): every matcher's candidates share the target's last segment.
struct StemIndex {
  // Borrowed, not copied: the list must outlive the index and stay unchanged, since the maps and
  // both vectors below refer to pages by their position in it.
  const std::vector<std::string>* paths;
  std::vector<std::string> stems;
  std::vector<std::string> folders;
  std::unordered_map<std::string, std::vector<size_t>> by_last, by_lower;

  explicit StemIndex(const std::vector<std::string>& p) : paths(&p) {
    stems.reserve(p.size());
    for (size_t i = 0; i < p.size(); ++i) {
      stems.push_back(StemOf(p[i]));
      folders.emplace_back(DirOf(p[i]));
      std::string last(LastSeg(stems.back()));
      // The lower-case map is filled first because the next line moves the string away.
      by_lower[base::ToLowerASCII(last)].push_back(i);
      by_last[std::move(last)].push_back(i);
    }
  }

  // The index of the page the link names, or -1.
  long Find(std::string_view target, std::string_view from) const {
    std::string t = StemOf(base::TrimSpace(target));
    if (t.empty()) return -1;
    std::string tl = base::ToLowerASCII(t);
    std::string b(LastSeg(t));
    std::string bl = base::ToLowerASCII(b);
    auto list = [](const std::unordered_map<std::string, std::vector<size_t>>& m,
                   const std::string& k) -> const std::vector<size_t>* {
      auto it = m.find(k);
      return it == m.end() ? nullptr : &it->second;
    };
    auto ends = [](std::string_view s, std::string_view x) {
      // A suffix counts only on whole segments: stem "Agent/notes/plan" ends in "notes/plan" but
      // not in "es/plan".
      return s == x || (s.size() > x.size() && base::HasSuffix(s, x) && s[s.size() - x.size() - 1] == '/');
    };
    std::string from_dir(DirOf(from));
    auto pick = [&](const std::vector<size_t>* cands, auto&& match) -> std::optional<size_t> {
      if (cands == nullptr) return std::nullopt;
      std::optional<size_t> best;
      int best_close = -1;
      for (size_t i : *cands) {
        if (!match(i)) continue;
        int c = Closeness(folders[i], from_dir);
        // The page sharing more leading folders with the linking page wins, then the shorter path;
        // on a full tie the earlier page in the list stays.
        if (!best || c > best_close || (c == best_close && (*paths)[i].size() < (*paths)[*best].size())) {
          best = i;
          best_close = c;
        }
      }
      return best;
    };
    // Four passes from strict to loose, each run only when the one before found nothing: the
    // written path as a suffix, the same ignoring ASCII case, then the last segment alone, exact
    // and ignoring case. So "old/plan" can still reach "Brain/plan.md" when no page ends in
    // "old/plan".
    std::optional<size_t> r = pick(list(by_last, b), [&](size_t i) { return ends(stems[i], t); });
    if (!r) r = pick(list(by_lower, bl), [&](size_t i) { return ends(base::ToLowerASCII(stems[i]), tl); });
    if (!r) r = pick(list(by_last, b), [&](size_t) { return true; });
    if (!r) r = pick(list(by_lower, bl), [&](size_t) { return true; });
    return r ? static_cast<long>(*r) : -1;
  }
};

}  // namespace

std::string StemOf(std::string_view name) {
  // A name that is only ".md" is kept whole, so a stem is empty only for an empty name.
  if (name.size() > 3 && base::EqualFold(name.substr(name.size() - 3), ".md")) {
    return std::string(name.substr(0, name.size() - 3));
  }
  return std::string(name);
}

// Counts the leading segments two folders share: "Agent/a/x" and "Agent/a/y" give 2. Two root
// pages, both in ".", give 1.
int Closeness(std::string_view a, std::string_view b) {
  int n = 0;
  while (true) {
    size_t ia = a.find('/'), ib = b.find('/');
    std::string_view sa = a.substr(0, ia), sb = b.substr(0, ib);
    if (sa != sb) return n;
    ++n;
    if (ia == std::string_view::npos || ib == std::string_view::npos) return n;
    a.remove_prefix(ia + 1);
    b.remove_prefix(ib + 1);
  }
}

std::string ResolveTarget(std::string_view target, const std::vector<std::string>& paths,
                          std::string_view from) {
  // Indexes all the paths on each call; for many links, build one StemIndex and reuse it as
  // Wiki::Graph does.
  long i = StemIndex(paths).Find(target, from);
  return i < 0 ? "" : paths[static_cast<size_t>(i)];
}

// Returns targets as written or cleaned, not yet matched to pages. Repeats are kept, and a line's
// wiki links come before its Markdown links.
std::vector<std::string> PageLinks(std::string_view text, std::string_view page) {
  std::vector<std::string> out;
  bool fence = false;
  std::string page_dir(DirOf(page));
  for (const std::string& line : base::Split(text, "\n")) {
    std::string_view t = base::TrimSpace(line);
    if (base::HasPrefix(t, "```") || base::HasPrefix(t, "~~~")) {
      // A fence that is never closed hides the links in the rest of the page.
      fence = !fence;
      continue;
    }
    if (fence) continue;
    bool code_span = line.find('`') != std::string::npos;
    if (code_span || line.find("[[") != std::string::npos) EachMatch(WikiLinkRE(), line, [&](std::string_view code, std::string_view name) {
      // In [[name\|label]] (a bar escaped inside a table) the name class
      // also takes the backslash; it belongs to the bar, not the name.
      if (base::HasSuffix(name, "\\")) name.remove_suffix(1);
      if (code.empty() && !base::TrimSpace(name).empty()) out.emplace_back(name);
    });
    if (code_span || line.find("](") != std::string::npos) EachMatch(MarkdownLinkRE(), line, [&](std::string_view code, std::string_view target) {
      if (!code.empty() || target.find("://") != std::string_view::npos) return;
      std::string t;
      if (size_t k = target.find("/knowledge/page/"); k != std::string_view::npos) {
        // 16 is the length of "/knowledge/page/"; what follows it is already a path from the wiki
        // root.
        t = std::string(target.substr(k + 16));
      } else if (!base::HasPrefix(target, "/")) {
        // A relative target starts at the linking page's folder: "../c.md" in "Agent/a/b.md"
        // becomes "Agent/c.md".
        t = CleanPath(page_dir + "/" + std::string(target));
      } else {
        t = std::string(target);
      }
      if (base::HasPrefix(t, "/")) t.erase(0, 1);
      out.push_back(std::move(t));
    });
  }
  return out;
}

std::string PageTitle(std::string_view text, std::string_view page) {
  std::string_view rest = text;
  if (base::HasPrefix(rest, "---\n")) {
    // Skips a closed front matter block, so a "# note" line in it is not taken for the title.
    size_t k = rest.find("\n---", 4);
    if (k != std::string_view::npos) rest = rest.substr(k + 4);
  }
  re2::StringPiece m;
  if (RE2::PartialMatch(re2::StringPiece(rest.data(), rest.size()), HeadingRE(), &m)) {
    return std::string(base::TrimSpace(std::string_view(m.data(), m.size())));
  }
  std::string stem = StemOf(page);
  std::string name(LastSeg(stem));
  // These names say little alone, so the folder is put in front: "Agent/Skills/x/SKILL.md" without
  // a heading becomes "x / SKILL". A page at the root keeps its bare name.
  static const char* special[] = {"index", "SKILL", "log", "open"};
  for (const char* s : special) {
    if (base::EqualFold(name, s)) {
      std::string_view dir = DirOf(page);
      std::string_view folder = LastSeg(dir);
      if (folder != "." && folder != "/") return fmt::format("{} / {}", folder, name);
      break;
    }
  }
  return name;
}

std::string GraphGroup(std::string_view page) {
  std::vector<std::string> s = base::Split(page, "/");
  // Four parts are needed, so "Agent/Agents/x.md", a file and not an agent's folder, falls through
  // to "agent".
  if (s.size() >= 4 && s[0] == "Agent" && s[1] == "Agents") return "agent:" + s[2];
  if (s.size() >= 3 && s[0] == "Agent" && s[1] == "knowledge") return "knowledge";
  if (s.size() >= 3 && s[0] == "Agent" && s[1] == "Skills") return "skills";
  if (!s.empty() && s[0] == "Brain") return "brain";
  if (page == "Autopilot.md") return "autopilot";
  return "agent";
}

json::Obj GraphNode::ToJSON() const {
  return json::Obj{{"path", path}, {"title", title}, {"group", group}, {"size", size},
                   {"mtime", mtime}, {"out", out},    {"in", in}};
}

json::Obj GraphEdge::ToJSON() const { return json::Obj{{"from", from}, {"to", to}}; }

json::Obj Graph::ToJSON() const {
  json::List n, e;
  for (const GraphNode& x : nodes) n.emplace_back(x.ToJSON());
  for (const GraphEdge& x : edges) e.emplace_back(x.ToJSON());
  return json::Obj{{"nodes", std::move(n)}, {"edges", std::move(e)}};
}

// Bytes read from each page; links and headings beyond them are not seen, though the node still
// reports the full size.
inline constexpr size_t kGraphReadLimit = 262144;

wiki::Graph Wiki::Graph(const base::Context& ctx) const {
  wiki::Graph g;
  std::vector<Entry> entries = Tree(ctx);
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (const Entry& e : entries) paths.push_back(e.path);
  struct Raw {
    size_t from;
    std::string target;
  };
  std::vector<Raw> raws;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    std::string text;
    // A page that cannot be resolved or read still gets a node, titled from its name and without
    // links of its own. Skipping it would break the rule that entries, paths and nodes share one
    // index.
    if (auto abs = ResolvePage(ctx, e.path)) {
      if (auto fd = ReadRegular(*abs, kGraphReadLimit, true)) text = Decode(fd->bytes);
    }
    g.nodes.push_back({e.path, PageTitle(text, e.path), GraphGroup(e.path), e.size, e.mtime, 0, 0});
    for (std::string& t : PageLinks(text, e.path)) raws.push_back({i, std::move(t)});
  }
  // Links are matched only now, when each node exists, since a link may point to a page later in
  // the list.
  StemIndex stems(paths);
  std::unordered_set<uint64_t> taken;
  std::vector<std::pair<size_t, size_t>> pairs;
  for (const Raw& r : raws) {
    long found = stems.Find(r.target, paths[r.from]);
    if (found < 0) continue;
    size_t to = static_cast<size_t>(found);
    if (to == r.from) continue;
    // Packs both indexes into one key, from in the high 32 bits, so a repeated link adds neither
    // an edge nor a count. This holds while indexes fit in 32 bits.
    if (!taken.insert((static_cast<uint64_t>(r.from) << 32) | to).second) continue;
    pairs.emplace_back(r.from, to);
    g.nodes[r.from].out++;
    g.nodes[to].in++;
  }
  // Sort by the byte order of the paths through their ranks.
  std::vector<size_t> order(paths.size()), rank(paths.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return paths[a] < paths[b]; });
  // The inverse of order: paths c, a, b give order 1, 2, 0 and rank 2, 0, 1. The edge sort then
  // compares numbers instead of strings.
  for (size_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
  std::sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
    return rank[a.first] != rank[b.first] ? rank[a.first] < rank[b.first] : rank[a.second] < rank[b.second];
  });
  g.edges.reserve(pairs.size());
  for (const auto& [from, to] : pairs) g.edges.push_back({paths[from], paths[to]});
  return g;
}

}  // namespace orim::wiki
