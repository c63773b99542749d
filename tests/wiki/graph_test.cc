/*
 * Checks how links between wiki pages become a graph. The helper tests feed plain strings to each
 * stage: finding link targets in a page's text, matching a target to a known path, and labelling a
 * page with title and group. The WikiTest cases then write real pages into a workspace and compare
 * what Graph builds from them. Nodes and edges are compared by position, so their order is part of
 * what is tested.
 */
#include "wiki_fixture.h"

namespace orim::wiki::testing {
namespace {

TEST(GraphHelpers, ResolveTargetMatchers) {
  std::vector<std::string> paths{"Agent/knowledge/index.md", "Agent/workflows/index.md", "Brain/Memory.md",
                                 "Agent/knowledge/sub-agents.md", "Agent/a/Deep.md", "Agent/b/c/Deep.md"};
  struct Case {
    const char* target;
    const char* from;
    const char* want;
  } cases[] = {
      {"index", "Agent/knowledge/sub-agents.md", "Agent/knowledge/index.md"},  // closeness 2 against 1
      {"index", "Agent/workflows/x.md", "Agent/workflows/index.md"},
      {"Memory", "Agent/x.md", "Brain/Memory.md"},      // first matcher: ends with /Memory
      {"memory", "Agent/x.md", "Brain/Memory.md"},      // second: lower case
      {"Old/Memory", "Agent/x.md", "Brain/Memory.md"},  // third: last segment
      {"old/memory", "Agent/x.md", "Brain/Memory.md"},  // fourth: last segment, lower case
      {"Memory.md", "Agent/x.md", "Brain/Memory.md"},
      {"Brain/Memory", "Agent/x.md", "Brain/Memory.md"},
      {"Agent/Brain/Memory.md", "Agent/x.md", "Brain/Memory.md"},
      {"Deep", "Autopilot.md", "Agent/a/Deep.md"},  // equal closeness: shorter path
      {"  ", "Agent/x.md", ""},
      {"nothing", "Agent/x.md", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveTarget(c.target, paths, c.from), c.want) << c.target;
  // Closeness counts the leading folder parts that two folders share. A dot is the folder of a
  // top-level page such as Autopilot.md and shares none, so the two Deep.md pages above tie at 0
  // and the path of 15 characters beats the one of 17.
  EXPECT_EQ(Closeness("Agent/knowledge", "Agent/knowledge"), 2);
  EXPECT_EQ(Closeness("Agent/knowledge", "Agent/workflows"), 1);
  EXPECT_EQ(Closeness(".", "Agent"), 0);
  EXPECT_EQ(StemOf("a.MD"), "a");
  // A name that is nothing but the suffix stays whole, so the stem does not become empty.
  EXPECT_EQ(StemOf(".md"), ".md");
}

// A fence line of either kind flips between code and text: in the fences case the backticks open,
// the first tildes close, so yes counts, and the next tildes open again and hide no2. Markdown
// targets are joined to the page's own folder, or to the root after a leading slash; wiki targets
// stay as written.
TEST(GraphHelpers, PageLinks) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"wiki forms", "[[a]] [[b#h]] [[c|label]] [[d\\|label]] ![[e]]", {"a", "b", "c", "d", "e"}},
      {"blank wiki link", "[[ ]] [[x ]]", {"x "}},
      {"code span", "`[[no]]` [[yes]] `[x](no.md)`", {"yes"}},
      {"fences", "```\n[[no]]\n~~~\n[[yes]]\n~~~\n[[no2]]\n```\n", {"yes"}},
      {"wiki before markdown per line", "[m](m.md) [[w]]", {"w", "Agent/knowledge/m.md"}},
      {"markdown forms", "[a](<b.md#x> \"t\") [c]( /Brain/c.md ) [u](http://x/y.md) [n](n.txt)",
       {"Agent/knowledge/b.md", "Brain/c.md"}},
      {"dot dot", "[m](../Brain/Memory.md)", {"Agent/Brain/Memory.md"}},
      {"ui address", "[p](http-less/knowledge/page/Agent/x.md)", {"Agent/x.md"}},
  };
  for (const Case& c : cases) EXPECT_EQ(PageLinks(c.text, "Agent/knowledge/page.md"), c.want) << c.name;
}

// The title is the first level-one heading, without closing # signs. Lacking one, it is made of
// the last folder and the stem, as in sales / open, while Brain and top-level pages give the stem
// alone.
TEST(GraphHelpers, TitlesAndGroups) {
  struct Case {
    const char* text;
    const char* path;
    const char* title;
    const char* group;
  } cases[] = {
      {"# Hello #  \nbody", "Agent/x.md", "Hello", "agent"},
      {"---\ntitle: t\n---\n# Fm\n", "Agent/knowledge/f.md", "Fm", "knowledge"},
      {"## two\n", "Agent/Agents/sales/open.md", "sales / open", "agent:sales"},
      {"", "Autopilot.md", "Autopilot", "autopilot"},
      {"", "Agent/Skills/reflect/SKILL.md", "reflect / SKILL", "skills"},
      {"", "Brain/Memory.md", "Memory", "brain"},
      {"text\n# Later\n", "Agent/Agents/x.md", "Later", "agent"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PageTitle(c.text, c.path), c.title) << c.path;
    EXPECT_EQ(GraphGroup(c.path), c.group) << c.path;
  }
}

TEST_F(WikiTest, GraphEdgesAndCounts) {
  Put("Agent/knowledge/index.md", "# Knowledge\n[[sub-agents]]\n");
  // Three links to index make a single edge and the link to the page itself makes none, so
  // together with Memory this page has an out count of 2.
  Put("Agent/knowledge/sub-agents.md", "[[index]] [[index]] [index](index.md) [[Memory]] [[sub-agents]]\n");
  Put("Agent/workflows/index.md", "[[index]]\n");  // its best match is itself: no edge
  Put("Brain/Memory.md", "no links");
  Put("Autopilot.md", "[[memory]] [[missing]]");
  wiki::Graph g = w_->Graph(ctx_);
  std::vector<std::string> paths;
  for (const GraphNode& n : g.nodes) paths.push_back(n.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"Agent/knowledge/index.md", "Agent/knowledge/sub-agents.md",
                                             "Agent/workflows/index.md", "Brain/Memory.md", "Autopilot.md"}));
  std::vector<std::pair<std::string, std::string>> edges;
  for (const GraphEdge& e : g.edges) edges.emplace_back(e.from, e.to);
  EXPECT_EQ(edges, (std::vector<std::pair<std::string, std::string>>{
                       {"Agent/knowledge/index.md", "Agent/knowledge/sub-agents.md"},
                       {"Agent/knowledge/sub-agents.md", "Agent/knowledge/index.md"},
                       {"Agent/knowledge/sub-agents.md", "Brain/Memory.md"},
                       {"Autopilot.md", "Brain/Memory.md"},
                   }));
  EXPECT_EQ(g.nodes[1].out, 2);
  EXPECT_EQ(g.nodes[1].in, 1);
  EXPECT_EQ(g.nodes[3].in, 2);
  EXPECT_EQ(g.nodes[0].title, "Knowledge");
  EXPECT_EQ(g.nodes[2].title, "workflows / index");
}

TEST_F(WikiTest, GraphReadsAtMost256KiBPerPage) {
  // 262144 bytes are 256 KiB, so the link starts at the first byte past the limit and must yield
  // no edge.
  std::string big(262144, 'x');
  Put("Agent/big.md", big + "[[target]]\n");
  Put("Agent/target.md", "t");
  wiki::Graph g = w_->Graph(ctx_);
  EXPECT_TRUE(g.edges.empty());
  // The size is that of the whole file, not of the part read: the link and its newline add 11
  // bytes.
  EXPECT_EQ(g.nodes[0].size, 262144 + 11);
  EXPECT_EQ(json::Marshal(json::Value(wiki::Graph{}.ToJSON())).value(), R"({"nodes":[],"edges":[]})");
}

}  // namespace
}  // namespace orim::wiki::testing
