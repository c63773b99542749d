// The Markdown conversions, the chunk split, and the patterns held against
// python3's re over a generated corpus.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "base/utf8.h"
#include "bridges/format.h"
#include "json/json.h"

namespace orim::bridges {
namespace {

// One row of a conversion table; want is the complete output, compared byte for byte.
struct Case {
  const char* name;
  std::string in;
  std::string want;
};

// Rows that fix how the rules work together. Quotes are escaped inside code but not in plain text.
// A fence loses its blank last lines. Table cells are padded to the widest cell of their column
// plus two spaces: "a" under a width of 3 (from "ccc") becomes "a" and four spaces before "bb".
TEST(MDToHTMLTest, Table) {
  const Case cases[] = {
      {"bold then italic", "**a** *b*", "<b>a</b> <i>b</i>"},
      {"product stars", "2 * 3 * 4", "2 * 3 * 4"},
      {"snake case", "snake_case_word", "snake_case_word"},
      {"escapes", "a < b > c & d \"q\" 'x'", "a &lt; b &gt; c &amp; d \"q\" 'x'"},
      {"code escapes quotes", "`<a href=\"x\">&'`", "<code>&lt;a href=&quot;x&quot;&gt;&amp;&#x27;</code>"},
      {"link", "see [the docs](https://x.example/a?b=1&c=2)",
       "see <a href=\"https://x.example/a?b=1&amp;c=2\">the docs</a>"},
      {"no link without http", "[a](ftp://x)", "[a](ftp://x)"},
      {"image mark", "![pic](https://x/p.png)", "!<a href=\"https://x/p.png\">pic</a>"},
      {"heading", "## Title *x*", "<b>Title <i>x</i></b>"},
      {"bullet keeps indent", "  - item **b**", "  \u2022 item <b>b</b>"},
      {"quote block", "> one\n> two\nafter", "<blockquote>one\ntwo</blockquote>\nafter"},
      {"spaced stars are a bullet", "* * *", "\u2022 * *"},
      {"rule stars", "***", "\u2500\u2500\u2500\u2500\u2500\u2500"},
      {"rule hyphens", "---", "\u2500\u2500\u2500\u2500\u2500\u2500"},
      {"strike", "~~gone~~", "<s>gone</s>"},
      {"bold underscores", "__b__", "<b>b</b>"},
      {"fence", "```go\nx := <1>\n  \n```\nafter", "<pre>x := &lt;1&gt;</pre>\nafter"},
      {"fence ends at first backticks", "```\na```b```", "<pre>a</pre>b```"},
      {"unclosed fence", "```\nx", "```\nx"},
      {"table", "| a | bb |\n|---|---|\n| ccc | d |", "<pre>a    bb\nccc  d</pre>"},
      {"bar line without separator", "| a |\nplain", "| a |\nplain"},
      {"numbered items stay", "1. one", "1. one"},
      {"code inside link text stays code", "`[a](https://x)`", "<code>[a](https://x)</code>"},
      {"empty", "", ""},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(MDToHTML(c.in), c.want) << c.name;
}

// Bale's markup has one star for bold and underscores for italic, so stray stars and underscores
// are escaped with a backslash, except inside code. In "table", the row "| - | -- |" has a cell
// with a single hyphen and so is no separator: it becomes the header of the real one below it, and
// the first line stays plain text.
TEST(MDToBaleTest, Table) {
  const Case cases[] = {
      {"bold then italic", "**a** *b*", "*a* _b_"},
      {"product stars", "2 * 3 * 4", "2 \\* 3 \\* 4"},
      {"snake case", "snake_case_word", "snake\\_case\\_word"},
      {"underscore italic", "an _it_ word", "an _it_ word"},
      {"code verbatim", "`a*b_c`", "`a*b_c`"},
      {"link text cleaned", "[a*b_c](https://x/y_z)", "[abc](https://x/y_z)"},
      {"no link without http", "[a](ftp://x)", "\\[a](ftp://x)"},
      {"heading", "# Title **x**", "*Title x*"},
      {"heading of markup only", "# **", ""},
      {"quote lines stand alone", "> one\n> two", "\u258e one\n\u258e two"},
      {"br and tags", "a<br/>b <b>c</b>", "a b c"},
      {"strike dropped", "~~x~~", "x"},
      {"fence", "```\n*a*\n```", "```\n*a*\n```"},
      {"table", "| a | bb |\n| - | -- |\n|--|--|\n| ccc | d |", "| a | bb |\n```\n-    --\nccc  d\n```"},
      {"table plain", "|a|b|\n|--|--|\n|c|d|", "```\na  b\nc  d\n```"},
      {"bullet", "- **x**", "\u2022 *x*"},
      {"rule", "___", "\u2500\u2500\u2500\u2500\u2500\u2500"},
  };
  for (const auto& c : cases) EXPECT_EQ(MDToBale(c.in), c.want) << c.name;
}

// Texts that hold placeholder-like NUL runs of their own: each render returns,
// and each fragment appears once, where it was written.
TEST(RenderTest, NULInTheTextIsNoPlaceholder) {
  using namespace std::string_literals;
  // The literals are split because "\00" would be read as one octal escape, not as a NUL followed
  // by the digit 0. The s suffix keeps the embedded NULs; a plain C string would end at the first.
  // In the results the NULs are gone and the digits remain as text. The 23-digit index fits no
  // 64-bit integer, so a renderer that parsed it must not overflow or pick a fragment with it.
  struct {
    const char* name;
    std::string in;
    std::string html;
    std::string bale;
  } cases[] = {
      {"code span around a placeholder", "`\0" "0\0`"s, "<code>0</code>", "`0`"},
      {"typed placeholder after a code span", "`secret` then \0" "0\0"s, "<code>secret</code> then 0",
       "`secret` then 0"},
      {"placeholders of later fragments", "\0" "1\0 `a` [b](https://x) \0" "0\0"s,
       "1 <code>a</code> <a href=\"https://x\">b</a> 0", "1 `a` [b](https://x) 0"},
      {"bold around code and a placeholder", "**`x` \0" "0\0**"s, "<b><code>x</code> 0</b>", "*`x` 0*"},
      {"fence holding a placeholder", "```\n\0" "0\0\n```\n`y`"s, "<pre>0</pre>\n<code>y</code>",
       "```\n0\n```\n`y`"},
      {"huge index", "\0" "99999999999999999999999\0 `z`"s, "99999999999999999999999 <code>z</code>",
       "99999999999999999999999 `z`"},
      {"only NULs", "\0\0\0"s, "", ""},
  };
  // One input goes through both renderers, because each of them has to keep text that looks like a
  // placeholder apart from its own.
  for (const auto& c : cases) {
    EXPECT_EQ(MDToHTML(c.in), c.html) << c.name;
    EXPECT_EQ(MDToBale(c.in), c.bale) << c.name;
  }
}

TEST(MDToSpeechTest, Table) {
  const Case cases[] = {
      {"the mixed example",
       "# Heading\n- **bold** item `a_b*` and [link](https://x.example)\n| a | b |\n|---|---|\n---\n"
       "https://x.example/p word",
       "Heading\nbold item a_b* and link\nword"},
      {"only a fence", "```\ncode\n```", ""},
      {"open fence runs to the end", "say\n```\nrest", "say"},
      {"nested emphasis", "***bold italic*** and __*x*__", "bold italic and x"},
      {"numbered and quote marks", "1) first\n>> quoted", "first\nquoted"},
      {"image keeps its text", "![a cat](https://x/c.png) here", "a cat here"},
      {"blank runs", "a\n\n\n\nb", "a\n\nb"},
      {"separators are white space", "a\x1f b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(MDToSpeech(c.in), c.want) << c.name;
}

// Shows where a cut falls: a blank line is preferred, then a line feed, then the limit itself.
// "abcd\n\nabcdefghijkl" with limit 10 gives "abcd", and the 12 letters left have no break, so
// they go as 10 and 2. "aaa\n\nbbb" is exactly 8 units and stays whole at limit 8. Empty input
// gives one empty chunk, not an empty list.
TEST(SplitMDTest, Table) {
  struct SplitCase {
    const char* name;
    std::string in;
    size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", 10, {""}},
      {"within the limit", "\nabc\n", 10, {"abc"}},
      {"long paragraph cut at the limit", "abcd\n\nabcdefghijkl", 10, {"abcd", "abcdefghij", "kl"}},
      {"separator exactly at the limit", "abcdefgh\n\nijkl", 10, {"abcdefgh", "ijkl"}},
      {"cut at the last line feed", "abc\ndefghijkl", 10, {"abc", "defghijkl"}},
      {"paragraphs kept whole", "aaa\n\nbbb\n\nccc", 8, {"aaa\n\nbbb", "ccc"}},
      {"blank text", "  ", 10, {"  "}},
      {"three line feeds", "\n\n\n", 10, {""}},
      // Limits count UTF-16 units: each emoji is two.
      {"emoji count twice", "\U0001F600\U0001F600\U0001F600", 4, {"\U0001F600\U0001F600", "\U0001F600"}},
      {"an emoji is never split", "a\U0001F600", 2, {"a", "\U0001F600"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitMD(c.in, c.limit), c.want) << c.name;
}

// Checks the two properties on random text: no chunk is over the limit, and no chunk is blank when
// there are several.
TEST(SplitMDTest, NoBlankChunksAndLimitsHold) {
  // A fixed seed with plain remainders gives the same texts on each run and platform; the
  // standard's distributions may differ between libraries.
  std::mt19937 rng(7);
  const std::string tokens[] = {"a", "bb", "\n", "\n\n", " ", "\u00e9", "\U0001F600", "word "};
  for (int n = 0; n < 400; ++n) {
    std::string text;
    // 0 to 59 tokens, so the empty text can come up too.
    const int len = static_cast<int>(rng() % 60);
    for (int k = 0; k < len; ++k) text += tokens[rng() % std::size(tokens)];
    // 3 to 14 units. It must be at least 2, or an emoji could not fit into a chunk without being
    // split.
    const size_t limit = 3 + rng() % 12;
    auto chunks = SplitMD(text, limit);
    ASSERT_FALSE(chunks.empty());
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_LE(UTF16Len(chunks[i]), limit) << text;
      // A lone chunk may be blank, since blank input comes back as it is: "  " gives {"  "}.
      if (chunks.size() > 1) {
        EXPECT_NE(chunks[i].find_first_not_of(" \n"), std::string::npos) << text;
      }
    }
  }
}

// A character outside the BMP takes two units, so the emoji and "x" make 3. A prefix of 3 units
// over two emojis would cut the second in half, so it stops after the first. A limit beyond the
// end returns the whole text.
TEST(UTF16Test, LengthAndPrefix) {
  EXPECT_EQ(UTF16Len("abc"), 3u);
  EXPECT_EQ(UTF16Len("\u0633\u0644\u0627\u0645"), 4u);  // BMP text: one unit a character
  EXPECT_EQ(UTF16Len("\U0001F600x"), 3u);
  EXPECT_EQ(UTF16Prefix("\U0001F600\U0001F600", 3), "\U0001F600");
  EXPECT_EQ(UTF16Prefix("ab", 5), "ab");
}

// ---- the patterns against python3's re ----------------------------------------

std::vector<std::string> Corpus() {
  const std::string tokens[] = {
      "*",  "**", "***", "_",  "__", "~",  "~~", "`",  "```", "[",  "]",  "(",  ")",  "!",       "http://",
      "https://x.y/z", "#", "## ", "-", "+", ">", "|", ":", "---", " ", "  ", "\t", "\n", "\n\n", "\n\n\n",
      "\x1c", "\x1d", "\x1e", "\x1f", "\u00a0", "\u2003", "\u0085", "a", "bc", "\u00e9", "\u0436", "\u0634",
      "\u4e2d", "1", "42", "\u06f3", "\u0664", ".", "<br>", "<BR />", "<b>", "</i>", "<a href='x'>", "<", "&",
      std::string(1, '\0'), "0", "9", "word", "snake_case", "x1"};
  // Fixed, so a mismatch reported once can be produced again.
  std::mt19937 rng(20261228);
  // Texts with known markup come first, in case the random ones miss a pattern. The explicit
  // length 4 keeps both NULs around "12".
  std::vector<std::string> out = {"", "**a** *b*", "2 * 3 * 4", "| a | b |", "|---|:--:|", "```go\nx\n```",
                                  std::string("\0" "12" "\0", 4), "# h", "  - item", "> q", "1. x", "***",
                                  "<br/>", "_a_ b_c_", "~~s~~", "a\n\n\n\nb", "https://x.example/p q"};
  for (int n = 0; n < 1500; ++n) {
    std::string s;
    // 0 to 13 tokens per text. Short texts keep the Python run quick and a reported mismatch
    // readable.
    const int len = static_cast<int>(rng() % 14);
    for (int k = 0; k < len; ++k) s += tokens[rng() % std::size(tokens)];
    out.push_back(std::move(s));
  }
  return out;
}

// A byte offset of a UTF-8 text as a code point offset.
long CodePoints(std::string_view s, long bytes) {
  // A group that took no part in a match has offset -1, and Python's span gives -1 too, so it
  // passes unchanged. Other offsets are converted because Python counts characters: in "é*" the
  // star is at byte 2 but at character 1.
  if (bytes < 0) return -1;
  return static_cast<long>(base::RuneCount(s.substr(0, static_cast<size_t>(bytes))));
}

// Runs each pattern over each corpus text twice, with Python in a child process and with FindAll
// here, and compares the spans of the matches and their groups. Input goes out as a JSON file, and
// the result comes back on the child's standard output.
TEST(FormatPatterns, AgreeWithPythonRe) {
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not available";
  const auto& sources = fmtdetail::PatternSources();
  // Pins the number of patterns, so adding or removing one has to be acknowledged here. The index
  // into this list is also the number FindAll takes.
  ASSERT_EQ(sources.size(), 23u);
  const auto corpus = Corpus();
  const std::string dir = ::testing::TempDir();
  const std::string in_path = dir + "/patterns-in.json";
  const std::string script_path = dir + "/patterns.py";
  {
    json::List pats(sources.begin(), sources.end());
    json::List texts(corpus.begin(), corpus.end());
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file. Python opens it later and must find it complete.
    std::ofstream(in_path) << json::Marshal(json::Obj{{"patterns", pats}, {"texts", texts}}).value();
    // The raw string passes the backslashes on untouched. Group 0 is included through
    // range(rx.groups + 1), so the whole match comes first, as in our own spans.
    std::ofstream(script_path) << R"(import json, re, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
out = []
for p in d["patterns"]:
    rx = re.compile(p.replace("\\z", "\\Z"))  # Python spells the text's very end \Z
    out.append([[[list(m.span(g)) for g in range(rx.groups + 1)] for m in rx.finditer(t)] for t in d["texts"]])
sys.stdout.write(json.dumps(out))
)";
  }
  FILE* f = popen(("python3 " + script_path + " " + in_path).c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string got;
  char buf[65536];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
  // Called after the output was read to its end; waiting earlier could hang with the child blocked
  // on a full pipe. A script that raised an error exits nonzero and is caught here, before its
  // output is parsed.
  ASSERT_EQ(pclose(f), 0);
  auto py = json::ParseJSON(got);
  ASSERT_TRUE(py) << py.error().What();
  ASSERT_EQ(py->IfList()->size(), sources.size());
  for (size_t p = 0; p < sources.size(); ++p) {
    // Indexed by text, then by match, then by group, with [start, end] at the bottom.
    const json::List& per_text = *(*py->IfList())[p].IfList();
    int mismatches = 0;
    // Gives up on a pattern after three mismatches, because one wrong pattern could otherwise fill
    // the log with hundreds of texts.
    for (size_t t = 0; t < corpus.size() && mismatches < 3; ++t) {
      std::vector<fmtdetail::Spans> ours;
      ASSERT_TRUE(fmtdetail::FindAll(p, corpus[t], ours));
      json::List mine;
      for (const auto& m : ours) {
        json::List groups;
        // Builds the same shape as the script. A pattern with one group that matches "**a**" and
        // captures the "a" yields [[0,5],[2,3]] for that match.
        for (auto [s, e] : m) groups.push_back(json::List{CodePoints(corpus[t], s), CodePoints(corpus[t], e)});
        mine.push_back(groups);
      }
      // Python's answer was parsed and is written again by the same Marshal as ours, so
      // differences in spacing cannot count as mismatches and comparing two strings is enough.
      const std::string want = json::Marshal(per_text[t]).value();
      const std::string have = json::Marshal(json::Value(mine)).value();
      if (want != have) {
        ++mismatches;
        // Patterns are numbered from 1 in the message, while p counts from 0. The text is printed
        // as JSON so that control characters in it can be read.
        ADD_FAILURE() << "pattern " << p + 1 << " on " << json::Marshal(json::Value(corpus[t])).value()
                      << ": python " << want << ", ours " << have;
      }
    }
  }
}

}  // namespace
}  // namespace orim::bridges
