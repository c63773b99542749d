// Markdown to Telegram HTML, Bale Markdown and speech text; the chunk split.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "bridges/format.h"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "base/py.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace orim::bridges {

namespace {

// ---- the regular-expression layer -------------------------------------------

// Python's \s also takes U+001C..U+001F; PCRE2's (with UCP) is otherwise the
// same set. Only \s and \S need rewriting for the patterns used here.
std::string Translate(std::string_view p) {
  // Kept without brackets so that it fits inside an existing class: [^)\s] becomes
  // [^)\s\x{1c}-\x{1f}], while a \s outside a class gets brackets of its own.
  static constexpr std::string_view kSpace = "\\s\\x{1c}-\\x{1f}";
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[i + 1];
      ++i;
      if (e == 's') {
        out += in_class ? std::string(kSpace) : "[" + std::string(kSpace) + "]";
      } else if (e == 'S' && !in_class) {
        out += "[^" + std::string(kSpace) + "]";
      } else {
        // Other escapes are copied as a pair. This also keeps an escaped bracket such as \] from
        // opening or closing a class in the code below.
        out += '\\';
        out += e;
      }
      continue;
    }
    // Writes a raw NUL as an escape; the placeholder pattern has one at each end.
    if (c == '\0') {
      out += "\\x{0}";
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      // A ] straight after [ or [^ is a literal in Python. It is escaped and skipped here, so that
      // the test below does not take it for the end of the class.
      if (i + 1 < p.size() && p[i + 1] == ']') {
        out += "\\]";
        ++i;
      }
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

// The per-thread JIT stack and match context (a match never runs inside
// another, so one of each per thread is enough).
struct ThreadMatch {
  pcre2_match_context* mctx = nullptr;
  pcre2_jit_stack* stack = nullptr;
  ThreadMatch() {
    mctx = pcre2_match_context_create(nullptr);
    // The stack starts at 32 KB and may grow to 8 MB, for long texts that need much backtracking.
    // If it can't be created, matching goes on with PCRE2's built-in JIT stack.
    stack = pcre2_jit_stack_create(32 << 10, 8 << 20, nullptr);
    if (stack != nullptr) pcre2_jit_stack_assign(mctx, nullptr, stack);
  }
  ~ThreadMatch() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(mctx);
  }
};
pcre2_match_context* MatchContext() {
  thread_local ThreadMatch tm;
  return tm.mctx;
}

// Owns one compiled pattern, which is why it can't be copied: two owners would free the same code.
class Rx {
 public:
  // need: characters of which every match holds at least one; a text
  // without any of them is not searched ("" : always search).
  explicit Rx(std::string_view py, std::string_view need = "") : need_(need) {
    const std::string pat = Translate(py);
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    // Fixes the line end to LF, as in Python, whatever default the PCRE2 library was built with;
    // it decides where $ matches and what a dot refuses.
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE off = 0;
    // UCP makes \w, \d and \s follow Unicode, so words and digits of other scripts count.
    // MATCH_INVALID_UTF lets a text with broken UTF-8 be searched instead of failing with an
    // error.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pat.data()), pat.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, cc);
    pcre2_compile_context_free(cc);
    if (code_ == nullptr) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(err, buf, sizeof buf);
      std::fprintf(stderr, "bridges: pattern %s does not compile: %s\n", pat.c_str(),
                   reinterpret_cast<const char*>(buf));
      std::abort();
    }
    (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  ~Rx() { pcre2_code_free(code_); }
  Rx(const Rx&) = delete;
  Rx& operator=(const Rx&) = delete;
  pcre2_code* Code() const { return code_; }
  // False when the text cannot hold a match.
  bool MayMatch(std::string_view text) const {
    // The test is only a shortcut, but a need set that lacks a character would silently lose
    // matches. When a pattern gains an alternative, check its set too.
    if (need_.empty()) return true;
    if (need_.size() == 1) return text.find(need_[0]) != std::string_view::npos;
    return text.find_first_of(need_) != std::string_view::npos;
  }

 private:
  pcre2_code* code_ = nullptr;
  std::string need_;
};

// Match data for one search, taken from a small per-thread cache (a search
// may run inside the replacement function of another, so a slot in use is
// never handed out twice).
class MatchData {
 public:
  // Looks first for a free slot already made for this pattern, then for an unused slot, and
  // otherwise allocates data for this search alone. A slot stays tied to its pattern; with 23
  // patterns and 48 slots there is room for nested searches.
  explicit MatchData(const Rx& rx) {
    for (Slot& s : Cache().slots) {
      if (s.code == rx.Code() && !s.busy) {
        slot_ = &s;
        break;
      }
    }
    if (slot_ == nullptr) {
      for (Slot& s : Cache().slots) {
        if (s.code == nullptr) {
          s.code = rx.Code();
          // The allocation may fail and leave md null, so Each and MatchAt test md before they
          // search.
          s.md = pcre2_match_data_create_from_pattern(rx.Code(), nullptr);
          slot_ = &s;
          break;
        }
      }
    }
    if (slot_ != nullptr) {
      slot_->busy = true;
      md = slot_->md;
    } else {
      own_ = pcre2_match_data_create_from_pattern(rx.Code(), nullptr);
      md = own_;
    }
  }
  ~MatchData() {
    // A cached block is only marked free for the next search; own_ is null in that case, and
    // freeing null does nothing.
    if (slot_ != nullptr) slot_->busy = false;
    pcre2_match_data_free(own_);
  }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* md = nullptr;

 private:
  struct Slot {
    const pcre2_code* code = nullptr;
    pcre2_match_data* md = nullptr;
    bool busy = false;
  };
  struct Slots {
    Slot slots[48];
    // Runs when the thread ends and frees what the slots gathered.
    ~Slots() {
      for (Slot& s : slots) pcre2_match_data_free(s.md);
    }
  };
  static Slots& Cache() {
    thread_local Slots slots;
    return slots;
  }
  Slot* slot_ = nullptr;
  pcre2_match_data* own_ = nullptr;
};

// One match as the replacement functions see it.
class M {
 public:
  // Holds views of the text and of the engine's offset array, so it is valid only during the
  // callback: the next search overwrites the offsets.
  M(std::string_view text, const PCRE2_SIZE* ov, int n) : text_(text), ov_(ov), n_(n) {}
  // A group in an alternative that was not taken has unset offsets. G gives an empty view for it,
  // so only Has can tell it from a group that matched nothing.
  bool Has(int i) const { return i < n_ && ov_[2 * i] != PCRE2_UNSET; }
  std::string_view G(int i) const {
    if (!Has(i)) return {};
    return text_.substr(ov_[2 * i], ov_[2 * i + 1] - ov_[2 * i]);
  }
  // Unlike G, these do not check the group; call them for the whole match or for a group known to
  // have taken part.
  size_t Start(int i = 0) const { return ov_[2 * i]; }
  size_t End(int i = 0) const { return ov_[2 * i + 1]; }

 private:
  std::string_view text_;
  const PCRE2_SIZE* ov_;
  int n_;
};

// Walks every match left to right without overlap (an empty match is
// followed by a search that refuses another empty match at the same place,
// as Python does). False when the engine failed.
template <class F>
bool Each(const Rx& rx, std::string_view text, F&& fn) {
  // Skipping the search is a success with no matches, not a failure.
  if (!rx.MayMatch(text)) return true;
  MatchData data(rx);
  if (data.md == nullptr) return false;
  const auto* subj = reinterpret_cast<PCRE2_SPTR>(text.data());
  size_t pos = 0;
  uint32_t opts = 0;
  // The end position itself is searched too, since a pattern may match empty there.
  while (pos <= text.size()) {
    const int rc = pcre2_match(rx.Code(), subj, text.size(), pos, opts, data.md, MatchContext());
    if (rc == PCRE2_ERROR_NOMATCH) return true;
    // An engine error, such as a match limit reached, can come after fn has already seen earlier
    // matches. Callers that need all or nothing must throw away what they collected, as Subn and
    // SpeechLine do.
    if (rc < 0) return false;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.md);
    const int pairs = static_cast<int>(pcre2_get_ovector_count(data.md));
    const M m(text, ov, pairs);
    const size_t s = ov[0], e = ov[1];
    fn(m);
    // After an empty match the next search starts at the same position but must find something
    // longer there or begin further on. Without the option the loop would find the same empty
    // match for ever.
    opts = s == e ? PCRE2_NOTEMPTY_ATSTART : 0;
    pos = e;
  }
  return true;
}

using Repl = std::function<std::string(const M&)>;

// Replaces each match by what fn returns. With the strike pattern, "a~~b~~c" is built from "a",
// the result for "b" and the rest "c", with a count of 1.
std::string Subn(const Rx& rx, std::string_view text, const Repl& fn, int* count = nullptr) {
  if (!rx.MayMatch(text)) {
    if (count != nullptr) *count = 0;
    return std::string(text);
  }
  std::string out;
  size_t last = 0;
  int n = 0;
  const bool ok = Each(rx, text, [&](const M& m) {
    out.append(text.substr(last, m.Start() - last));
    out += fn(m);
    last = m.End();
    ++n;
  });
  // A half-replaced text is worse than an untouched one, so a failure gives the input back with a
  // count of 0.
  if (!ok) {
    if (count != nullptr) *count = 0;
    return std::string(text);
  }
  out.append(text.substr(last));
  if (count != nullptr) *count = n;
  return out;
}

std::string Sub(const Rx& rx, std::string_view text, const Repl& fn) { return Subn(rx, text, fn); }
std::string SubText(const Rx& rx, std::string_view text, std::string_view with) {
  // The replacement is taken literally; group references in it are not expanded.
  return Subn(rx, text, [with](const M&) { return std::string(with); });
}

// The match of rx at the text's first character; calls fn and gives true
// when there is one.
template <class F>
bool MatchAt(const Rx& rx, std::string_view text, F&& fn) {
  // The match is tied to the start but need not reach the end of the text unless the pattern
  // itself ends in $.
  if (!rx.MayMatch(text)) return false;
  MatchData data(rx);
  if (data.md == nullptr) return false;
  const int rc = pcre2_match(rx.Code(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_ANCHORED,
                             data.md, MatchContext());
  if (rc < 0) return false;
  const M m(text, pcre2_get_ovector_pointer(data.md), static_cast<int>(pcre2_get_ovector_count(data.md)));
  fn(m);
  return true;
}
bool Matches(const Rx& rx, std::string_view text) {
  return MatchAt(rx, text, [](const M&) {});
}

// ---- the patterns -----------------------------------------------------------

const std::vector<std::string>& Sources() {
  // The position in this list is the pattern's number in the Patterns initializers, in At and in
  // FindAll, so all of them must change together. As a local static, the list is ready whenever
  // the patterns are first built, whatever the order of start-up.
  static const std::vector<std::string> s = {
      R"((?s)```[^\n]*\n(.*?)```)",
      R"(`([^`\n]+)`)",
      R"(\[([^\]\n]+)\]\((https?://[^)\s]+)\))",
      R"(\*\*(.+?)\*\*|__(.+?)__)",
      R"((?<![\w*])\*(?!\s)([^*\n]+?)(?<!\s)\*(?![\w*]))",
      R"(~~(.+?)~~)",
      R"(^\s*\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?\s*$)",
      R"(^\s*#{1,6}\s+(.*)$)",
      R"(^(\s*)[-*+]\s+(.*)$)",
      R"(^\s*>\s?(.*)$)",
      R"(^\s*(-{3,}|\*{3,}|_{3,})\s*$)",
      std::string(1, '\0') + R"((\d+))" + std::string(1, '\0'),
      R"(</?[A-Za-z][A-Za-z0-9]*(?:\s[^<>]*)?/?>)",
      R"((?i)<br\s*/?>)",
      R"((?<![\w_])_(?!\s)([^_\n]+?)(?<!\s)_(?![\w_]))",
      R"(([*_`\[]))",
      R"([*_`\[\]])",
      R"((?s)```.*?(```|\z))",
      R"(^\s*(#{1,6}|[-*+]|\d+[.)]|>+)\s+)",
      R"(!?\[([^\]\n]*)\]\([^)\s]*\))",
      R"(https?://\S+)",
      R"((?<!\w)([*_~]{1,3})(?=\S)(.+?)(?<=\S)\1(?!\w))",
      R"(\n{3,})",
  };
  return s;
}

// Each pattern with the characters every match of it holds one of.
struct Patterns {
  // line_marker has no need set because a numbered item such as "1." may use any decimal digit,
  // not only the ASCII ones.
  Rx fence{Sources()[0], "`"}, code{Sources()[1], "`"}, link{Sources()[2], "["}, bold{Sources()[3], "*_"},
      star{Sources()[4], "*"}, strike{Sources()[5], "~"}, table_rule{Sources()[6], "-"}, heading{Sources()[7], "#"},
      bullet{Sources()[8], "-*+"}, quote{Sources()[9], ">"}, rule_line{Sources()[10], "-*_"},
      placeholder{Sources()[11], std::string_view("\0", 1)}, tag{Sources()[12], "<"}, br{Sources()[13], "<"},
      under{Sources()[14], "_"}, bale_special{Sources()[15], "*_`["}, link_special{Sources()[16], "*_`[]"},
      speech_fence{Sources()[17], "`"}, line_marker{Sources()[18]}, speech_link{Sources()[19], "["},
      bare_url{Sources()[20], "h"}, emphasis{Sources()[21], "*_~"}, blank_run{Sources()[22], "\n"};
  const Rx* At(size_t i) const {
    // Must keep the order of Sources(); an index past the end gives null.
    const Rx* all[] = {&fence,       &code,         &link,    &bold,         &star,       &strike,
                       &table_rule,  &heading,      &bullet,  &quote,        &rule_line,  &placeholder,
                       &tag,         &br,           &under,   &bale_special, &link_special, &speech_fence,
                       &line_marker, &speech_link,  &bare_url, &emphasis,    &blank_run};
    return i < std::size(all) ? all[i] : nullptr;
  }
};
// Compiled when the program starts; a pattern that does not compile stops it.
const Patterns& P() {
  static const Patterns p;
  return p;
}
[[maybe_unused]] const Patterns& kCompiledAtStart = P();

// ---- text helpers -----------------------------------------------------------

std::string_view LStripPy(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto d = base::DecodeRune(s, i);
    // An invalid byte is not white space, so stripping stops there.
    if (!d.valid || !base::IsPySpace(d.cp)) break;
    i += d.size;
  }
  return s.substr(i);
}

std::string_view RStripPy(std::string_view s) {
  // The trimmed view lies inside s, so the pointer difference is the length of the leading space.
  // For "  ab " that is 2, plus 2 for "ab", and the first 4 bytes are kept.
  std::string_view t = base::TrimPySpace(s);
  if (t.empty()) return {};
  return s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

// Empty text gives one empty line, and a final line feed gives an empty last line, so that joining
// with "\n" restores the text exactly.
std::vector<std::string_view> SplitLF(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Works byte by byte, so chars must hold ASCII only; a longer character would have its bytes
// removed one at a time.
std::string RemoveChars(std::string_view s, std::string_view chars) {
  std::string out;
  for (char c : s) {
    if (chars.find(c) == std::string_view::npos) out += c;
  }
  return out;
}

// ---- the stash --------------------------------------------------------------

// A placeholder is NUL, digits, NUL; a NUL of the text's own could pair with
// one and pull a fragment in twice or forever, so the renderers drop them first
// (a messenger shows no NUL anyway).
std::string WithoutNUL(std::string_view s) { return RemoveChars(s, std::string_view("\0", 1)); }

// Holds finished fragments while the rest of the text is still being worked on. The placeholder
// contains no markup character, so escaping and later patterns leave it and the fragment behind it
// alone.
class Stash {
 public:
  std::string Put(std::string frag) {
    std::string ph(1, '\0');
    ph += std::to_string(items_.size());
    ph += '\0';
    items_.push_back(std::move(frag));
    return ph;
  }
  // Every fragment holds placeholders of earlier fragments only, so each pass
  // takes one level of nesting away and items_.size() + 1 passes always end it.
  std::string Resolve(std::string text) const {
    // In Bale text, "**a `b`**" puts the code span in as 0 and the bold span, which holds
    // placeholder 0, as 1. The first pass brings back fragment 1, the second brings back 0.
    for (size_t pass = 0; pass <= items_.size() && text.find('\0') != std::string::npos; ++pass) {
      std::string next = Sub(P().placeholder, text, [&](const M& m) {
        auto idx = Index(m.G(1));
        // A number with no fragment stays as it stands; once a pass changes nothing the loop
        // stops.
        if (!idx || *idx >= items_.size()) return std::string(m.G(0));
        return items_[*idx];
      });
      if (next == text) break;
      text = std::move(next);
    }
    return text;
  }

 private:
  // The digits as Python's int() reads them (any decimal digits).
  static std::optional<size_t> Index(std::string_view digits) {
    size_t v = 0;
    for (size_t i = 0; i < digits.size();) {
      auto d = base::DecodeRune(digits, i);
      auto dv = base::PyDecimalDigit(d.cp);
      if (!d.valid || !dv) return std::nullopt;
      // Stops before v * 10 + 9 could overflow size_t.
      if (v > (SIZE_MAX - 9) / 10) return std::nullopt;
      v = v * 10 + static_cast<size_t>(*dv);
      i += d.size;
    }
    return v;
  }
  std::vector<std::string> items_;
};

// ---- tables -----------------------------------------------------------------

struct TableAt {
  bool found = false;
  // Views into the caller's text, header and rule line included; next is the index of the first
  // line after the table.
  std::vector<std::string_view> rows;
  size_t next = 0;
};

TableAt FindTable(const std::vector<std::string_view>& lines, size_t i) {
  TableAt t;
  // A line that starts with a bar is a table only if a rule line such as |---|---| follows;
  // otherwise it is rendered like other text.
  if (!LStripPy(lines[i]).starts_with('|') || i + 1 >= lines.size() || !Matches(P().table_rule, lines[i + 1])) {
    return t;
  }
  size_t j = i;
  while (j < lines.size() && LStripPy(lines[j]).starts_with('|')) ++j;
  t.found = true;
  t.rows.assign(lines.begin() + static_cast<long>(i), lines.begin() + static_cast<long>(j));
  t.next = j;
  return t;
}

std::string TableText(const std::vector<std::string_view>& rows) {
  std::vector<std::vector<std::string>> cells;
  size_t cols = 0;
  for (std::string_view row : rows) {
    if (Matches(P().table_rule, row)) continue;
    // The outer bars go before the split, so "| a | b |" gives the two cells "a" and "b" without
    // empty ones at the edges.
    std::string_view r = base::TrimPySpace(row);
    while (r.starts_with('|')) r.remove_prefix(1);
    while (r.ends_with('|')) r.remove_suffix(1);
    std::vector<std::string> cs;
    size_t start = 0;
    while (true) {
      const size_t bar = r.find('|', start);
      std::string_view cell = r.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
      cs.emplace_back(base::TrimPySpace(cell));
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
    cols = std::max(cols, cs.size());
    cells.push_back(std::move(cs));
  }
  std::vector<size_t> width(cols, 0);
  for (auto& cs : cells) {
    // Short rows are filled up with empty cells, so that the loops below can index every column.
    cs.resize(cols);
    // Widths count characters, not bytes; otherwise accented or non-Latin cells would be padded
    // too little.
    for (size_t c = 0; c < cols; ++c) width[c] = std::max(width[c], base::RuneCount(cs[c]));
  }
  std::vector<std::string> lines;
  for (const auto& cs : cells) {
    std::string line;
    for (size_t c = 0; c < cols; ++c) {
      if (c > 0) line += "  ";
      line += cs[c];
      // The width is the largest count in the column, so the subtraction can't go below zero. Rows
      // a, bb and ccc, d come out as "a    bb" and "ccc  d".
      line.append(width[c] - base::RuneCount(cs[c]), ' ');
    }
    lines.emplace_back(RStripPy(line));
  }
  return Join(lines, "\n");
}

// ---- Telegram ---------------------------------------------------------------

std::string Inline(std::string_view text, Stash& st) {
  // Code comes first, so that marks inside it stay literal, and it is stashed already escaped. A
  // link label may hold the placeholder of a code span.
  std::string s = Sub(P().code, text, [&](const M& m) {
    return st.Put("<code>" + escapeHTML(m.G(1), true) + "</code>");
  });
  s = Sub(P().link, s, [&](const M& m) {
    return st.Put("<a href=\"" + escapeHTML(m.G(2), true) + "\">" + escapeHTML(m.G(1), true) + "</a>");
  });
  // Has to come after code and links are stashed, or they would be escaped twice, and before the
  // tags below are added, or those would be escaped as well. Quotes can stay, as this text never
  // lands in an attribute.
  s = escapeHTML(s, false);
  s = Sub(P().bold, s, [](const M& m) {
    std::string_view g = m.G(1);
    // Group 1 is the ** form and group 2 the __ form.
    if (g.empty()) g = m.G(2);
    return "<b>" + std::string(g) + "</b>";
  });
  s = Sub(P().strike, s, [](const M& m) { return "<s>" + std::string(m.G(1)) + "</s>"; });
  s = Sub(P().star, s, [](const M& m) { return "<i>" + std::string(m.G(1)) + "</i>"; });
  return s;
}

// ---- Bale -------------------------------------------------------------------

std::string Plain(std::string_view text) { return RemoveChars(SubText(P().tag, text, ""), "*_`"); }

// Each finished span is stashed because the last step puts a backslash before every mark still in
// the text. "a_b **c**" becomes "a\_b *c*": the stray underscore is escaped, the new asterisks are
// not.
std::string BaleInline(std::string_view text, Stash& st) {
  std::string s = Sub(P().code, text, [&](const M& m) { return st.Put("`" + std::string(m.G(1)) + "`"); });
  s = Sub(P().link, s, [&](const M& m) {
    // Marks and brackets are taken out of the label, where they could end the link early.
    return st.Put("[" + SubText(P().link_special, m.G(1), "") + "](" + std::string(m.G(2)) + ")");
  });
  // Must run before the tag pattern, which also matches <br> and would join the words on either
  // side.
  s = SubText(P().br, s, " ");
  s = SubText(P().tag, s, "");
  s = Sub(P().bold, s, [&](const M& m) {
    std::string_view g = m.G(1);
    if (g.empty()) g = m.G(2);
    // A leftover asterisk inside would close the bold span too soon.
    return st.Put("*" + RemoveChars(g, "*") + "*");
  });
  s = Sub(P().star, s, [&](const M& m) { return st.Put("_" + RemoveChars(m.G(1), "_") + "_"); });
  s = Sub(P().under, s, [&](const M& m) { return st.Put("_" + std::string(m.G(1)) + "_"); });
  // Only the text of a struck-out span is kept. It is not stashed, so its marks are still escaped
  // below.
  s = Sub(P().strike, s, [](const M& m) { return std::string(m.G(1)); });
  s = Sub(P().bale_special, s, [](const M& m) { return "\\" + std::string(m.G(1)); });
  return s;
}

// ---- speech -----------------------------------------------------------------

std::string Unemphasize(std::string s) {
  // Each pass takes off one layer: "***~~a~~***" becomes "~~a~~", then "a", and the third pass
  // finds nothing. Deeper nesting than three keeps its inner marks.
  for (int pass = 0; pass < 3; ++pass) {
    int n = 0;
    s = Subn(P().emphasis, s, [](const M& m) { return std::string(m.G(2)); }, &n);
    if (n == 0) break;
  }
  return s;
}

std::string SpeechLine(std::string_view line) {
  std::string s = SubText(P().line_marker, line, "");
  // Links are reduced to their labels before bare addresses are removed; the other way round, the
  // address pattern would eat the target and its closing bracket and leave a broken link.
  s = Sub(P().speech_link, s, [](const M& m) { return std::string(m.G(1)); });
  s = SubText(P().tag, s, "");
  s = SubText(P().bare_url, s, "");
  // Outside code spans: emphasis and stray backticks go; code stays as written.
  std::string joined;
  size_t last = 0;
  std::vector<std::pair<size_t, size_t>> spans;  // group 1 of each code span
  std::vector<std::pair<size_t, size_t>> whole;
  const bool ok = Each(P().code, s, [&](const M& m) {
    whole.emplace_back(m.Start(), m.End());
    spans.emplace_back(m.Start(1), m.End(1));
  });
  // Matches collected before a failure are dropped, and the whole line is then treated as text
  // outside code.
  if (!ok) {
    whole.clear();
    spans.clear();
  }
  for (size_t k = 0; k < whole.size(); ++k) {
    // For "*a* `x_y` b" the part before the span gives "a ", the span gives "x_y" with its
    // underscore, and the tail gives " b".
    joined += RemoveChars(Unemphasize(s.substr(last, whole[k].first - last)), "`");
    joined += s.substr(spans[k].first, spans[k].second - spans[k].first);
    last = whole[k].second;
  }
  joined += RemoveChars(Unemphasize(s.substr(last)), "`");
  return base::CollapseSpace(joined, base::IsPySpace);
}

// The UTF-16 length of one decoded character.
size_t Units(const base::Decoded& d) { return d.valid && d.cp > 0xFFFF ? 2 : 1; }

}  // namespace

// ---- public -----------------------------------------------------------------

size_t UTF16Len(std::string_view s) {
  // Telegram counts message length in UTF-16 units. A letter such as é counts 1 and an emoji
  // beyond U+FFFF counts 2, whatever their size in bytes; an invalid byte counts 1.
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto d = base::DecodeRune(s, i);
    n += Units(d);
    i += d.size;
  }
  return n;
}

std::string_view UTF16Prefix(std::string_view s, size_t n) {
  size_t units = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto d = base::DecodeRune(s, i);
    // Never cuts a character in two: with n = 2, the letter a followed by such an emoji gives only
    // the a. The result can therefore be shorter than n, or even empty.
    if (units + Units(d) > n) break;
    units += Units(d);
    i += d.size;
  }
  return s.substr(0, i);
}

// One pass over the input, so the & of an entity just written is not escaped again; calling it
// twice on the same text would do that. Use quote for text that goes into an attribute.
std::string escapeHTML(std::string_view s, bool quote) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (quote) {
          out += "&quot;";
        } else {
          out += c;
        }
        break;
      case '\'':
        if (quote) {
          out += "&#x27;";
        } else {
          out += c;
        }
        break;
      default: out += c;
    }
  }
  return out;
}

std::string MDToHTML(std::string_view input) {
  const std::string md = WithoutNUL(input);
  Stash st;
  // Fences are taken out before the split into lines, since they span several. Each becomes a
  // placeholder without a line feed, so no line rule looks inside it.
  const std::string text = Sub(P().fence, md, [&](const M& m) {
    return st.Put("<pre>" + escapeHTML(RStripPy(m.G(1)), true) + "</pre>");
  });
  const auto lines = SplitLF(text);
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size();) {
    const std::string_view line = lines[i];
    // Tested before the other line rules. The cells do not go through Inline, so marks in them
    // show as written, in fixed width.
    if (TableAt t = FindTable(lines, i); t.found) {
      out.push_back(st.Put("<pre>" + escapeHTML(TableText(t.rows), true) + "</pre>"));
      i = t.next;
      continue;
    }
    std::string got;
    if (MatchAt(P().heading, line, [&](const M& m) { got = "<b>" + Inline(m.G(1), st) + "</b>"; })) {
      out.push_back(std::move(got));
    } else if (MatchAt(P().bullet, line, [&](const M& m) {
                 got = std::string(m.G(1)) + "\u2022 " + Inline(m.G(2), st);
               })) {
      out.push_back(std::move(got));
    } else if (Matches(P().quote, line)) {
      std::vector<std::string> block;
      // Neighbouring quote lines are gathered into one block. The loop already moves i past them,
      // hence the continue that skips the step at the end.
      while (i < lines.size() &&
             MatchAt(P().quote, lines[i], [&](const M& m) { block.push_back(Inline(m.G(1), st)); })) {
        ++i;
      }
      out.push_back("<blockquote>" + Join(block, "\n") + "</blockquote>");
      continue;
    } else if (Matches(P().rule_line, line)) {
      out.emplace_back("\u2500\u2500\u2500\u2500\u2500\u2500");
    } else {
      out.push_back(Inline(line, st));
    }
    ++i;
  }
  // Comes last, once no step remains that could escape or reformat the fragments.
  return st.Resolve(Join(out, "\n"));
}

std::string MDToBale(std::string_view input) {
  const std::string md = WithoutNUL(input);
  Stash st;
  const std::string text = Sub(P().fence, md, [&](const M& m) {
    return st.Put("```\n" + std::string(RStripPy(m.G(1))) + "\n```");
  });
  const auto lines = SplitLF(text);
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size();) {
    const std::string_view line = lines[i];
    if (TableAt t = FindTable(lines, i); t.found) {
      out.push_back(st.Put("```\n" + TableText(t.rows) + "\n```"));
      i = t.next;
      continue;
    }
    std::string got;
    if (MatchAt(P().heading, line, [&](const M& m) {
          // Inner marks are removed because the whole heading is set in bold. A heading with
          // nothing left becomes an empty line rather than an empty pair of asterisks.
          std::string t(base::TrimPySpace(Plain(m.G(1))));
          got = t.empty() ? std::string() : st.Put("*" + t + "*");
        })) {
      out.push_back(std::move(got));
    } else if (MatchAt(P().bullet, line, [&](const M& m) {
                 got = std::string(m.G(1)) + "\u2022 " + BaleInline(m.G(2), st);
               })) {
      out.push_back(std::move(got));
    } else if (MatchAt(P().quote, line, [&](const M& m) { got = "\u258e " + BaleInline(m.G(1), st); })) {
      out.push_back(std::move(got));
    } else if (Matches(P().rule_line, line)) {
      out.emplace_back("\u2500\u2500\u2500\u2500\u2500\u2500");
    } else {
      out.push_back(BaleInline(line, st));
    }
    ++i;
  }
  return st.Resolve(Join(out, "\n"));
}

std::string MDToSpeech(std::string_view md) {
  // Code blocks are left out of speech. The pattern also accepts the end of the text as the end of
  // a fence, so an unclosed one drops everything after it.
  const std::string text = SubText(P().speech_fence, md, "\n");
  std::vector<std::string> out;
  for (std::string_view line : SplitLF(text)) {
    // Any line starting with a bar is skipped, with or without a rule line below it.
    if (LStripPy(line).starts_with('|') || Matches(P().rule_line, line)) continue;
    out.push_back(SpeechLine(line));
  }
  // Removed blocks leave runs of empty lines; three or more line feeds shrink to one blank line.
  const std::string joined = SubText(P().blank_run, Join(out, "\n"), "\n\n");
  return std::string(base::TrimPySpace(joined));
}

// Fills chunks paragraph by paragraph, with limit in UTF-16 units. For "aaaa\n\nbbbb" and limit 6,
// the first two pieces fill the buffer to 6, "bbbb" would make 10, and the result is "aaaa" and
// "bbbb".
std::vector<std::string> SplitMD(std::string_view text, size_t limit) {
  if (limit == 0) limit = 1;
  // The pieces: the text cut at every "\n\n", each separator a piece of its own.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t at = text.find("\n\n", start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, at - start));
    pieces.push_back(text.substr(at, 2));
    start = at + 2;
  }
  auto blank = [](std::string_view s) { return base::TrimPySpace(s).empty(); };
  std::vector<std::string> chunks;
  std::string buf;
  size_t buf_len = 0;
  for (std::string_view piece : pieces) {
    size_t len = UTF16Len(piece);
    if (buf_len + len <= limit) {
      buf += piece;
      buf_len += len;
      continue;
    }
    // A buffer of white space alone is not sent. It is replaced below in either case, so its
    // content is dropped.
    if (!blank(buf)) chunks.push_back(buf);
    while (len > limit) {
      const std::string_view head = UTF16Prefix(piece, limit);
      size_t cut = head.rfind('\n');
      // Prefers the last line feed in the part that fits. One at position 0 would remove nothing
      // and loop for ever, so then the full width is cut.
      if (cut == std::string_view::npos || cut == 0) cut = head.size();
      // With limit 1 a character of two units gives an empty head; taking it whole exceeds the
      // limit but lets the loop advance.
      if (cut == 0) cut = base::DecodeRune(piece, 0).size;  // one character wider than the limit
      // A cut part of nothing but white space would be an empty message.
      if (!blank(piece.substr(0, cut))) chunks.emplace_back(piece.substr(0, cut));
      piece.remove_prefix(cut);
      len = UTF16Len(piece);
    }
    buf = std::string(piece);
    buf_len = len;
  }
  // The result is never empty: empty text gives one empty chunk.
  if (!blank(buf) || chunks.empty()) chunks.push_back(buf);
  for (auto& c : chunks) {
    // Only line feeds are trimmed, which include those left at the cuts, so the indent of a first
    // line survives.
    size_t b = 0, e = c.size();
    while (b < e && c[b] == '\n') ++b;
    while (e > b && c[e - 1] == '\n') --e;
    c = c.substr(b, e - b);
  }
  return chunks;
}

namespace fmtdetail {

const std::vector<std::string>& PatternSources() { return Sources(); }

// Appends to out without clearing it. Offsets are in bytes, and a group that took no part is given
// as -1, -1. False means an unknown index or an engine failure, after which out may hold the
// matches found so far.
bool FindAll(size_t i, std::string_view text, std::vector<Spans>& out) {
  const Rx* rx = P().At(i);
  if (rx == nullptr) return false;
  return Each(*rx, text, [&](const M& m) {
    Spans s;
    uint32_t groups = 0;
    pcre2_pattern_info(rx->Code(), PCRE2_INFO_CAPTURECOUNT, &groups);
    for (int g = 0; g <= static_cast<int>(groups); ++g) {
      if (m.Has(g)) {
        s.emplace_back(static_cast<long>(m.Start(g)), static_cast<long>(m.End(g)));
      } else {
        s.emplace_back(-1, -1);
      }
    }
    out.push_back(std::move(s));
  });
}

}  // namespace fmtdetail

}  // namespace orim::bridges
