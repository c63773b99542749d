// The work list's text layer: characters and lines, the parser of open.md
// and the pure transformations that add, change and move items and replace
// the status text. Every rewrite replaces only the lines it changes.
#include <openssl/sha.h>
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "base/utf8.h"
#include "work/work.h"

namespace orim::work {

// ---- errors

std::string InvalidError::Text() const {
  // Two bad fields read as "title: 1-300 characters; note: at most 4000 characters".
  std::vector<std::string> parts;
  parts.reserve(Errors.size());
  for (const Field& f : Errors) parts.push_back(f.Key + ": " + f.Msg);
  return base::Join(parts, "; ");
}

Error Invalid(std::vector<Field> errors) {
  InvalidError e{std::move(errors)};
  // The text has to be built before e is moved into the detail.
  std::string text = e.Text();
  return Error(kErrInvalid, std::move(text)).WithDetail(std::move(e));
}

const InvalidError* AsInvalid(const Error& err) { return As<InvalidError>(err); }

Error ItemGone(std::string key) {
  std::string text = key;
  return Error(kErrItemGone, std::move(text)).WithDetail(ItemGoneError{std::move(key)});
}

const ItemGoneError* AsItemGone(const Error& err) { return As<ItemGoneError>(err); }

// The item's end line is left out. Line and key are what Find takes to locate the item again.
json::Obj Item::ToJSON() const {
  return json::Obj{{"line", Line}, {"key", Key},   {"title", Title}, {"state", State},
                   {"done", Done}, {"due_at", DueAt}, {"note", Note}};
}

// ---- characters and lines

namespace {

bool Blank(std::string_view s) { return base::TrimPySpace(s).empty(); }

}  // namespace

// The result ends in exactly one newline, whatever empty lines the list ends with: {"a", "", ""}
// gives "a\n", and an empty list gives "\n".
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out = base::Join(lines, "\n");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out.push_back('\n');
  return out;
}

// ---- states

namespace {

struct Heading {
  const char* state;
  const char* written;
};
// The order is the order of sections in the file: insert compares these positions to place a new
// heading. Each written form also has to be among kAliases, or a heading written here would not be
// recognised when it is read back.
constexpr std::array<Heading, 4> kHeadings{{{"in_progress", "در حال انجام"},
                                            {"waiting", "منتظر"},
                                            {"planned", "برنامه"},
                                            {"done", "انجام شد"}}};

struct Alias {
  const char* state;
  const char* text;
};
// StateOf compares these with a heading it has already cleaned, so a new alias must be in lower
// case and without punctuation or combining marks. The first match in the table wins.
constexpr Alias kAliases[] = {
    {"in_progress", "in progress"}, {"in_progress", "doing"},
    {"in_progress", "now"},         {"in_progress", "در حال انجام"},
    {"in_progress", "در جریان"},    {"in_progress", "الان"},
    {"waiting", "waiting"},         {"waiting", "blocked"},
    {"waiting", "منتظر"},           {"waiting", "در انتظار"},
    {"planned", "planned"},         {"planned", "todo"},
    {"planned", "to do"},           {"planned", "next"},
    {"planned", "later"},           {"planned", "backlog"},
    {"planned", "برنامه"},          {"planned", "برنامه\u200Cریزی"},
    {"planned", "بعدا"},            {"planned", "بعداً"},
    {"done", "done"},               {"done", "finished"},
    {"done", "انجام شد"},           {"done", "تمام"},
    {"done", "تموم"},
};

int StateIndex(std::string_view state) {
  for (size_t i = 0; i < kHeadings.size(); ++i) {
    if (state == kHeadings[i].state) return static_cast<int>(i);
  }
  return -1;
}

std::string WrittenHeading(std::string_view state) {
  int i = StateIndex(state);
  return std::string("## ") + (i < 0 ? "" : kHeadings[static_cast<size_t>(i)].written);
}

// Exactly two number signs and a plain space: "### x" and "##" followed by a tab are ordinary
// lines here.
bool IsHeading(std::string_view line) { return base::HasPrefix(line, "## "); }

// The item pattern ^([-*+]) \[([ xX])\] ?(.*)$, read by hand: the bullet,
// its one space, the checkbox and one optional space before the text.
struct ItemLine {
  bool ticked = false;
  std::string_view text;
};
// "- [x] tea" gives ticked and "tea"; "- [ ]" gives an empty text. The pattern starts at the first
// column, so an indented checkbox does not match and can be part of a note. The returned text
// points into line and must not outlive it.
std::optional<ItemLine> MatchItem(std::string_view line) {
  // The shortest item, "- [ ]", has five bytes, and the checks below index up to line[4].
  if (line.size() < 5) return std::nullopt;
  char bullet = line[0];
  if (bullet != '-' && bullet != '*' && bullet != '+') return std::nullopt;
  if (line[1] != ' ' || line[2] != '[' || line[4] != ']') return std::nullopt;
  char box = line[3];
  if (box != ' ' && box != 'x' && box != 'X') return std::nullopt;
  std::string_view text = line.substr(5);
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return ItemLine{box != ' ', text};
}

const RE2& DueRE() {
  static const RE2 re(
      R"([\s\p{Z}\x{1c}-\x{1f}\x{85}]*📅[\s\p{Z}\x{1c}-\x{1f}\x{85}]*(\p{Nd}{4}-\p{Nd}{2}-\p{Nd}{2})(?:[ T](\p{Nd}{1,2}:\p{Nd}{2}))?)");
  return re;
}

// This is DueRE without the leading white space, so that it can be anchored at the emoji itself.
// The two patterns must be changed together, or checkItem would strip other markers than
// FindMarker reads.
const RE2& DueTailRE() {
  static const RE2 re(
      R"(📅[\s\p{Z}\x{1c}-\x{1f}\x{85}]*(\p{Nd}{4}-\p{Nd}{2}-\p{Nd}{2})(?:[ T](\p{Nd}{1,2}:\p{Nd}{2}))?)");
  return re;
}

// The white space of the due-marker pattern: \s, \p{Z}, U+001C to U+001F
// and U+0085, which is White_Space without U+000B.
bool MarkerSpace(char32_t c) { return c != 0x0B && base::IsPySpace(c); }

// The first due marker of a text: its span and its date and time texts.
// The same match as DueRE's first one, found faster: the first calendar
// emoji that a date follows, with the run of white space before it.
struct Marker {
  size_t begin = 0, end = 0;
  std::string date, time;
};
std::optional<Marker> FindMarker(std::string_view text) {
  static constexpr std::string_view kEmoji = "\xF0\x9F\x93\x85";
  re2::StringPiece all(text.data(), text.size());
  for (size_t p = text.find(kEmoji); p != std::string_view::npos; p = text.find(kEmoji, p + kEmoji.size())) {
    re2::StringPiece groups[3];
    // An emoji with no date after it is passed over and the search goes on to the next one.
    if (!DueTailRE().Match(all, p, text.size(), RE2::ANCHOR_START, groups, 3)) continue;
    Marker m;
    m.begin = p;
    // Takes in the white space before the emoji one code point at a time. In "buy milk 📅
    // 2024-05-01 later" the emoji is at byte 9 and the span becomes 8 to 24, so erasing it leaves
    // "buy milk later".
    while (m.begin > 0) {
      // Steps back over UTF-8 continuation bytes, at most four bytes in all, to reach the start of
      // the previous character. The decoded length must then end exactly at m.begin, or the walk
      // stops.
      size_t start = m.begin - 1;
      while (start > 0 && m.begin - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
      base::Decoded d = base::DecodeRune(text, start);
      if (!d.valid || start + d.size != m.begin || !MarkerSpace(d.cp)) break;
      m.begin = start;
    }
    m.end = p + groups[0].size();
    m.date = std::string(groups[1].data(), groups[1].size());
    // A null pointer means that the optional time was not in the text; time then stays empty.
    if (groups[2].data() != nullptr) m.time = std::string(groups[2].data(), groups[2].size());
    return m;
  }
  return std::nullopt;
}

}  // namespace

// Maps each code point to a single one, independent of any locale. Bytes that aren't valid UTF-8
// are copied and not replaced.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    base::Decoded d = base::DecodeRune(s, i);
    if (d.valid) {
      base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.cp))));
    } else {
      out.push_back(s[i]);
    }
    i += d.size;
  }
  return out;
}

std::string StateOf(std::string_view heading) {
  std::string kept;
  kept.reserve(heading.size());
  for (size_t i = 0; i < heading.size();) {
    base::Decoded d = base::DecodeRune(heading, i);
    i += d.size;
    if (!d.valid) continue;
    UChar32 c = static_cast<UChar32>(d.cp);
    uint32_t mask = U_GET_GC_MASK(c);
    // Punctuation, emoji and combining marks are dropped, so "✅ Done!" is compared as "done". The
    // zero-width non-joiner stays because an alias contains it.
    if ((mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0 || c == '_' || c == 0x200C || base::IsPySpace(d.cp)) {
      base::AppendRune(kept, d.cp);
    }
  }
  std::string text = Lower(base::TrimPySpace(kept));
  for (const Alias& a : kAliases) {
    std::string_view alias = a.text;
    if (text == alias) return a.state;
    // An alias may be followed by more words, but only after a space: "Doing (2)" is cleaned to
    // "doing 2" and means in_progress, while "donetime" matches nothing.
    if (text.size() > alias.size() && base::HasPrefix(text, alias) && text[alias.size()] == ' ') return a.state;
  }
  return "";
}

// The first 5 bytes of the title's SHA-1 as 10 hex digits. Spacing changes the key, so ParseOpen
// and Find both collapse white space first. Items with the same title share a key, and only their
// line tells them apart.
std::string Key(std::string_view title) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(title.data()), title.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 5; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// ---- items

Parsed ParseOpen(std::string_view text, Zone_t zone) {
  Parsed out;
  std::vector<std::string_view> status;
  // Items above the first heading are planned.
  std::string state = "planned";
  bool state_done = false;
  bool seen_heading = false;
  bool seen_other = false;  // a heading, an item or a status line came already
  // Points into out.Items, which may reallocate when it grows; it is therefore set again right
  // after every push_back.
  Item* cur = nullptr;
  int64_t index = -1;
  base::EachPyLine(text, [&](std::string_view line, std::string_view) {
    // Counted before any return, so that every line, skipped or not, has its number. UpdateIn and
    // ArchiveIn use these numbers as indexes into the split text.
    ++index;
    if (base::HasPrefix(line, "# ") && !seen_other) return;  // the title
    if (IsHeading(line)) {
      std::string s = StateOf(line.substr(3));
      state_done = s == "done";
      // A heading that names no known state puts its items under planned.
      state = s.empty() ? "planned" : s;
      cur = nullptr;
      seen_heading = seen_other = true;
      return;
    }
    if (auto m = MatchItem(line)) {
      seen_other = true;
      Item it;
      it.Done = m->ticked;
      std::string rest(m->text);
      if (auto mk = FindMarker(rest)) {
        std::optional<int64_t> ts = DueTS(mk->date, mk->time, zone);
        it.DueAt = ts;
        // The marker leaves the title even when its date can't be turned into a timestamp; DueAt
        // is then unset.
        rest.erase(mk->begin, mk->end - mk->begin);
      }
      // Title and key are made after the marker is gone, so a new due date or extra spaces don't
      // change an item's key.
      it.Title = base::CollapseSpace(rest, base::IsPySpace);
      // The tick outranks the section: a ticked item is done under any heading, and an unticked
      // one under a done heading counts as planned.
      if (it.Done) {
        it.State = "done";
      } else {
        it.State = state_done ? "planned" : state;
      }
      it.Key = Key(it.Title);
      it.Line = index;
      it.end = index + 1;
      out.Items.push_back(std::move(it));
      cur = &out.Items.back();
      return;
    }
    bool blank = Blank(line);
    if (cur != nullptr && !blank && (base::HasPrefix(line, "  ") || base::HasPrefix(line, "\t"))) {
      std::string_view t = base::TrimPySpace(line);
      if (!cur->Note.empty()) cur->Note.push_back('\n');
      cur->Note.append(t);
      cur->end = index + 1;
      return;
    }
    if (cur != nullptr && blank) return;
    // A line that is neither heading, item nor note closes the current item. Before the first
    // heading it is status text; after one it is not reported, though it stays in the file.
    if (!seen_heading) {
      status.push_back(line);
      seen_other = true;
    }
    cur = nullptr;
  });
  std::string joined;
  for (size_t i = 0; i < status.size(); ++i) {
    if (i) joined.push_back('\n');
    joined.append(status[i]);
  }
  out.Status = std::string(base::TrimPySpace(joined));
  return out;
}

std::vector<std::string> renderItem(std::string_view title, bool done, std::optional<double> due,
                                    std::string_view note, Zone_t zone) {
  std::vector<std::string> out;
  std::string line = done ? "- [x] " : "- [ ] ";
  line.append(title);
  // A due time of 0 is written like no due time at all.
  if (due && *due != 0) {
    line.append(" 📅 ");
    line.append(DueText(zone, *due));
  }
  out.push_back(std::move(line));
  for (const std::string& l : base::PySplitLines(base::TrimPySpace(note))) {
    if (Blank(l)) continue;
    // Two spaces are what ParseOpen needs to read the line back as a note, and they keep a note
    // line such as "- [ ] x" from becoming an item.
    out.push_back("  " + l);
  }
  return out;
}

std::vector<head> sections(const std::vector<std::string>& lines) {
  std::vector<head> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Headings with an unknown state are kept, with an empty state, because they still mark where
    // the section before them ends.
    if (IsHeading(lines[i])) out.push_back({i, StateOf(std::string_view(lines[i]).substr(3))});
  }
  return out;
}

std::vector<std::string> insert(std::vector<std::string> lines, std::string_view state,
                                const std::vector<std::string>& item) {
  std::vector<head> heads = sections(lines);
  for (size_t h = 0; h < heads.size(); ++h) {
    if (heads[h].state != state) continue;
    // The item goes to the end of the first section with this state, above the blank lines that
    // separate it from the next heading.
    size_t end = h + 1 < heads.size() ? heads[h + 1].line : lines.size();
    while (end > heads[h].line + 1 && Blank(lines[end - 1])) --end;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), item.begin(), item.end());
    return lines;
  }
  int order = StateIndex(state);
  size_t place = lines.size();
  for (const head& h : heads) {
    if (h.state.empty()) continue;
    // With no such section yet, a new one goes before the first section that comes later in
    // kHeadings. Adding waiting (1) to a file with in_progress (0) and planned (2) places it
    // before planned; if nothing comes later it goes to the end.
    if (StateIndex(h.state) > order) {
      place = h.line;
      break;
    }
  }
  std::vector<std::string> block;
  // The new section is set off by a blank line on both sides, without doubling one that is already
  // above it.
  if (place > 0 && !Blank(lines[place - 1])) block.emplace_back();
  block.push_back(WrittenHeading(state));
  block.insert(block.end(), item.begin(), item.end());
  block.emplace_back();
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(place), block.begin(), block.end());
  return lines;
}

// An unset field is not being changed, so it is neither checked nor marked in the result. Errors
// are gathered, so that one answer can name both fields.
Result<Checked> checkItem(const std::optional<std::string>& title, const std::optional<std::string>& note) {
  Checked out;
  std::vector<Field> errs;
  if (title) {
    std::string t = base::CollapseSpace(*title, base::IsPySpace);
    RE2::GlobalReplace(&t, DueRE(), "");
    // The length is measured on the title as it will be stored. A title that is nothing but a due
    // marker is empty by now and is refused.
    out.Title = std::string(base::TrimPySpace(t));
    out.HasTitle = true;
    size_t n = base::RuneCount(out.Title);
    if (n < 1 || n > 300) errs.push_back({"title", "1-300 characters"});
  }
  if (note) {
    if (base::RuneCount(*note) > 4000) errs.push_back({"note", "at most 4000 characters"});
    out.Note = std::string(base::TrimPySpace(*note));
    out.HasNote = true;
  }
  if (!errs.empty()) return Invalid(std::move(errs));
  return out;
}

Result<void> CheckState(std::string_view state) {
  // Only the four names in kHeadings pass. Aliases such as "doing" are read in headings but are
  // not accepted as a state here.
  if (StateIndex(state) >= 0) return Ok();
  return Invalid({{"state", "one of in_progress, waiting, planned, done"}});
}

Result<std::string> AddTo(std::string_view text, std::string_view title, std::string_view state,
                          std::optional<double> due, std::string_view note, Zone_t zone) {
  if (!due) {
    // A marker typed into the title serves as the due time only when none was given. It has to be
    // read before checkItem strips it from the title.
    if (auto mk = FindMarker(title)) {
      if (auto ts = DueTS(mk->date, mk->time, zone)) due = static_cast<double>(*ts);
    }
  }
  Checked c = TRY(checkItem(std::string(title), std::string(note)));
  TRY(CheckState(state));
  std::string body = text.empty() ? std::string("# Open\n\n") : std::string(text);
  std::vector<std::string> item = renderItem(c.Title, state == "done", due, c.Note, zone);
  return joinLines(insert(base::PySplitLines(body), state, item));
}

Result<Item> Find(const std::vector<Item>& items, std::optional<int64_t> line, std::string_view key,
                  std::string_view title) {
  std::string k(key);
  // The title is collapsed as in ParseOpen, so that extra spaces don't lead to another key. A
  // given key takes precedence over the title.
  if (k.empty() && !title.empty()) k = Key(base::CollapseSpace(title, base::IsPySpace));
  if (k.empty()) return ItemGone("no item named");
  if (line) {
    for (const Item& it : items) {
      if (it.Line == *line && it.Key == k) return it;
    }
  }
  for (const Item& it : items) {
    if (it.Key == k) return it;
  }
  return ItemGone(k);
}

// The item must come from parsing this same text, since its Line and end are used as positions in
// it. Unset fields keep the item's values, and the whole item is written anew from the merged
// ones.
Result<std::string> UpdateIn(std::string_view text, const Item& item, const std::optional<std::string>& title,
                             const std::optional<std::string>& state, const std::optional<std::string>& note,
                             bool due_set, std::optional<double> due, Zone_t zone) {
  Checked c = TRY(checkItem(title, note));
  if (state) TRY(CheckState(*state));
  std::string new_state = state ? *state : item.State;
  std::string new_title = c.HasTitle ? c.Title : item.Title;
  std::string new_note = c.HasNote ? c.Note : item.Note;
  std::optional<double> new_due = due_set ? due : (item.DueAt ? std::optional<double>(static_cast<double>(*item.DueAt)) : std::nullopt);
  std::vector<std::string> rendered = renderItem(new_title, new_state == "done", new_due, new_note, zone);

  std::vector<std::string> lines = base::PySplitLines(text);
  if (lines.empty()) return ItemGone(item.Key);
  // The range is forced to cover at least one line and to stay inside the list, as the erase below
  // requires.
  size_t begin = std::min(static_cast<size_t>(std::max<int64_t>(item.Line, 0)), lines.size() - 1);
  size_t end = static_cast<size_t>(std::max<int64_t>(item.end, 0));
  end = std::clamp(end, begin + 1, lines.size());
  auto b = lines.begin() + static_cast<std::ptrdiff_t>(begin);
  auto e = lines.begin() + static_cast<std::ptrdiff_t>(end);
  // With the same state the item keeps its place in the file. Otherwise its lines are removed
  // first, and insert then works out its positions on the shortened list.
  if (new_state == item.State) {
    lines.erase(b, e);
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(begin), rendered.begin(), rendered.end());
  } else {
    lines.erase(b, e);
    lines = insert(std::move(lines), new_state, rendered);
  }
  return joinLines(lines);
}

Result<std::string> SetStatusIn(std::string_view text, std::string_view status) {
  std::string_view s = base::TrimPySpace(status);
  if (base::RuneCount(s) > 4000) return Invalid({{"status", "at most 4000 characters"}});
  std::string body = text.empty() ? std::string("# Open\n\n") : std::string(text);
  std::vector<std::string> lines = base::PySplitLines(body);
  bool titled = !lines.empty() && base::HasPrefix(lines[0], "# ");
  size_t start = titled ? 1 : 0;
  size_t end = start;
  while (end < lines.size() && !IsHeading(lines[end]) && !MatchItem(lines[end])) ++end;
  start = std::min(start, lines.size());
  end = std::max(end, start);
  std::vector<std::string> block;
  if (titled) block.emplace_back();
  if (!s.empty()) {
    block.emplace_back(s);
    block.emplace_back();
  }
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(start), lines.begin() + static_cast<std::ptrdiff_t>(end));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(start), block.begin(), block.end());
  return joinLines(lines);
}

// ---- archiving's text step

Archived ArchiveIn(std::string_view text, const std::set<std::string>& keys, Zone_t zone) {
  Parsed p = ParseOpen(text, zone);
  // The pieces keep their line endings, so what remains is byte for byte what it was; joinLines
  // would tidy the end of the file.
  std::vector<std::string_view> pieces = base::PySplitLinesKeep(text);
  std::vector<bool> drop(pieces.size(), false);
  Archived out;
  for (const Item& it : p.Items) {
    // Only ticked items are taken, even if an open one has the same key. All ticked items that
    // share a listed key go together.
    if (!it.Done || !keys.contains(it.Key) || pieces.empty()) continue;
    size_t begin = std::min(static_cast<size_t>(it.Line), pieces.size() - 1);
    size_t end = std::clamp(static_cast<size_t>(it.end), begin + 1, pieces.size());
    // Lines are marked and not erased at once, because erasing would shift the positions of the
    // items still to come. An item's notes go with it; headings stay, even over an empty section.
    for (size_t i = begin; i < end; ++i) drop[i] = true;
    out.Removed.push_back(it);
  }
  if (out.Removed.empty()) {
    out.Text = std::string(text);
    return out;
  }
  out.Text.reserve(text.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!drop[i]) out.Text.append(pieces[i]);
  }
  return out;
}

}  // namespace orim::work
