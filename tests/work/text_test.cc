// The work list's text layer as tables of input and output bytes.
#include <gtest/gtest.h>

#include <date/tz.h>

#include "base/py.h"
#include "work/work.h"

namespace orim::work {
namespace {

// Unlike UTC, this zone has clock changes, which the due date tests below depend on.
Zone_t Berlin() { return date::locate_zone("Europe/Berlin"); }

// 2026-03-01 00:00 UTC.
constexpr int64_t kMar1 = 1772323200;

// The line splits and white space are base's Python rules (tests/base).
TEST(WorkText, JoinLines) {
  // Empty lines at the end are dropped and exactly one newline closes the text, so repeated edits
  // do not make the file grow.
  EXPECT_EQ(joinLines({"a", "b", "", ""}), "a\nb\n");
}

TEST(WorkText, StateOf) {
  struct Case {
    const char* heading;
    const char* state;
  } cases[] = {
      {"In progress (3)", "in_progress"},
      {"✅ Done", "done"},
      {"بعداً", "planned"},
      {"برنامه\u200Cریزی", "planned"},
      {"برنامه ریزی", "planned"},
      {"Notes", ""},
      {"Doing now", "in_progress"},
      {"  WAITING  ", "waiting"},
      {"Todo:", "planned"},
      {"todos", ""},
      {"to do list", "planned"},
      {"منتظر", "waiting"},
      {"در حال انجام", "in_progress"},
      {"انجام شد", "done"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(StateOf(c.heading), c.state) << c.heading;
}

// Keys are derived from the title alone and callers hand them back later, so a fixed value guards
// against a change in how they are made. The digit reader takes other scripts and outer spaces,
// but refuses the signs and underscores that Python's int() accepts.
TEST(WorkText, KeyAndPyInt) {
  EXPECT_EQ(Key("t"), "8efd86fb78");
  EXPECT_EQ(Key("t").size(), 10u);
  EXPECT_EQ(base::PyIntDigits(" 12 "), 12);
  EXPECT_EQ(base::PyIntDigits("۱۲"), 12);
  for (const char* bad : {"", " ", "+1", "-1", "1_0", "1 0", "x"}) EXPECT_FALSE(base::PyIntDigits(bad)) << bad;
}

// An item starts at the left margin, and its indented lines form the note. Text that is neither
// item nor heading becomes the status when it stands before the first second-level heading. The
// box outranks the heading: ticked is done anywhere, and unticked under a done heading is planned.
TEST(WorkText, LineKinds) {
  struct Case {
    const char* name;
    std::string text;
    std::string status;
    // title, state, done, note, line, end of each item
    std::vector<std::tuple<std::string, std::string, bool, std::string, int64_t, int64_t>> items;
  } cases[] = {
      {"empty", "", "", {}},
      {"title only", "# Open\n", "", {}},
      {"title and status", "# Open\n\nbusy\nvery\n\n## برنامه\n", "busy\nvery", {}},
      {"blank first line", "\n# Title\nstatus\n", "# Title\nstatus", {}},
      {"no space after the box", "- [x]t\n", "", {{"t", "done", true, "", 0, 1}}},
      {"no space before the box", "-[ ] a\n", "-[ ] a", {}},
      {"empty box", "- [] a\n", "- [] a", {}},
      {"bullets", "* [X] a\n+ [ ] b\n", "", {{"a", "done", true, "", 0, 1}, {"b", "planned", false, "", 1, 2}}},
      {"indented item is a note", "- [ ] a\n  - [ ] b\n", "", {{"a", "planned", false, "- [ ] b", 0, 2}}},
      {"blank line inside the block", "- [ ] a\n\n  one\n\ttwo \n\nafter\n", "after",
       {{"a", "planned", false, "one\ntwo", 0, 4}}},
      {"unticked under done", "## انجام شد\n- [ ] a\n", "", {{"a", "planned", false, "", 1, 2}}},
      {"ticked under planned", "## برنامه\n- [x] a\n", "", {{"a", "done", true, "", 1, 2}}},
      {"no-state heading", "## Notes\nfree\n- [ ]  a   b \n", "", {{"a b", "planned", false, "", 2, 3}}},
      {"deeper heading", "### x\n## waiting\n- [ ] a\n### y\n  not a note\n", "### x",
       {{"a", "waiting", false, "", 2, 3}}},
  };
  for (const Case& c : cases) {
    // The status and the items come from one pass over the same text, so every case checks both.
    Parsed p = ParseOpen(c.text, UTC());
    EXPECT_EQ(p.Status, c.status) << c.name;
    ASSERT_EQ(p.Items.size(), c.items.size()) << c.name;
    for (size_t i = 0; i < c.items.size(); ++i) {
      const Item& it = p.Items[i];
      auto [title, state, done, note, line, end] = c.items[i];
      EXPECT_EQ(it.Title, title) << c.name;
      EXPECT_EQ(it.State, state) << c.name;
      EXPECT_EQ(it.Done, done) << c.name;
      EXPECT_EQ(it.Note, note) << c.name;
      EXPECT_EQ(it.Line, line) << c.name;
      EXPECT_EQ(it.end, end) << c.name;
      // The key comes from the cleaned title, after runs of spaces are collapsed, so "a   b" and
      // "a b" share one.
      EXPECT_EQ(it.Key, Key(title)) << c.name;
    }
  }
}

// The first calendar sign followed by something shaped like a date is the marker, and it leaves
// the title along with the white space around it. An impossible date or time still removes the
// marker but gives no due time. A clock time counts only after a single space or a T; after two
// spaces it stays in the title.
TEST(WorkText, DueMarkers) {
  struct Case {
    const char* line;
    const char* title;
    std::optional<int64_t> due;
  } cases[] = {
      {"- [ ] a 📅 2026-03-01", "a", kMar1 + 9 * 3600},
      {"- [ ] a 📅 2026-02-30", "a", std::nullopt},
      {"- [ ] a 📅 ۲۰۲۶-۰۳-۰۱", "a", std::nullopt},
      {"- [ ] a 📅 2026-03-01  10:00", "a 10:00", kMar1 + 9 * 3600},
      {"- [ ] a 📅 2026-03-01 10:30 tail", "a tail", kMar1 + 10 * 3600 + 30 * 60},
      {"- [ ] a📅2026-03-01T7:05", "a", kMar1 + 7 * 3600 + 5 * 60},
      {"- [ ] a 📅 2026-03-01 24:00", "a", std::nullopt},
      {"- [ ] a 📅 2026-03-01 ۱۰:۳۰", "a", kMar1 + 10 * 3600 + 30 * 60},
      {"- [ ] 📅 2026-03-01 a 📅 2026-03-02", "a 📅 2026-03-02", kMar1 + 9 * 3600},
      {"- [ ] a 📅 x b\u3000\u00a0📅\u2003\x1f" "2026-03-01Tc", "a 📅 x bTc", kMar1 + 9 * 3600},
      {"- [ ] 📅📅 2026-03-01", "📅", kMar1 + 9 * 3600},
  };
  for (const Case& c : cases) {
    Parsed p = ParseOpen(c.line, UTC());
    ASSERT_EQ(p.Items.size(), 1u) << c.line;
    EXPECT_EQ(p.Items[0].Title, c.title) << c.line;
    EXPECT_EQ(p.Items[0].DueAt, c.due) << c.line;
  }
  // Wall-clock time of the owner's zone.
  EXPECT_EQ(DueTS("2026-03-01", "10:00", Berlin()), kMar1 + 9 * 3600);
  // A leap day is accepted in 2024 and gets the default 09:00; the same day in 2025 is refused
  // below.
  EXPECT_EQ(DueTS("2024-02-29", "", UTC()), 1709197200);
  EXPECT_FALSE(DueTS("2025-02-29", "", UTC()));
  // Only hours and minutes are read, so a third part makes the whole time invalid.
  EXPECT_FALSE(DueTS("2026-03-01", "1:2:3", UTC()));
}

TEST(WorkText, DueAcrossClockChanges) {
  // 2026-03-29 02:30 does not exist in Berlin: the winter offset applies,
  // which is 03:30 summer time.
  EXPECT_EQ(DueTS("2026-03-29", "02:30", Berlin()), 1774747800);  // 01:30 UTC
  // The text differs from what was typed: 02:30 less the winter hour is 01:30 UTC, and by then
  // summer time adds two hours. Writing and reading back is therefore not exact inside the gap.
  EXPECT_EQ(DueText(Berlin(), 1774747800), "2026-03-29 03:30");
  // 2026-10-25 02:30 happens twice: the earlier instant.
  EXPECT_EQ(DueTS("2026-10-25", "02:30", Berlin()), 1792888200);  // 00:30 UTC
}

TEST(WorkText, DueTextAndRender) {
  // Seconds are dropped and 09:00 is the default time, so 09:00:59 is written as the date alone
  // and reads back as 09:00 sharp.
  EXPECT_EQ(DueText(UTC(), kMar1 + 9 * 3600 + 59), "2026-03-01");
  EXPECT_EQ(DueText(UTC(), kMar1 + 9 * 3600 + 1800), "2026-03-01 09:30");
  // The default hour is judged in the owner's zone: 08:00 UTC is 09:00 in Berlin.
  EXPECT_EQ(DueText(Berlin(), kMar1 + 8 * 3600), "2026-03-01");
  // A due time of 0 is treated like none, so no marker for 1970 appears.
  EXPECT_EQ(renderItem("a", false, 0.0, "", UTC()), std::vector<std::string>{"- [ ] a"});
  // The note is trimmed as a whole, blank lines go, and each line gets two spaces. The line "
  // two" keeps its own indent and ends up with four, while the leading spaces of the first line
  // are lost to the trim.
  EXPECT_EQ(renderItem("a", true, std::nullopt, "  one\n\n  two\n", UTC()),
            (std::vector<std::string>{"- [x] a", "  one", "    two"}));
  EXPECT_EQ(renderItem("a", false, kMar1 + 9 * 3600.0, "", UTC()), std::vector<std::string>{"- [ ] a 📅 2026-03-01"});
}

// An existing section takes the new item after its last line that isn't blank. A missing one is
// created in the order in progress, waiting, planned, done, ahead of the first section with a
// later state, or at the end. Headings without a state are passed over. A file with CR LF comes
// back with plain newlines.
TEST(WorkText, AddTo) {
  const std::string full = "# Open\n\n## Notes\nfoo\n\n## برنامه\n- [ ] a\n\n## انجام شد\n- [x] b\n";
  struct Case {
    const char* name;
    std::string text, title, state;
    // An empty due lets a marker typed in the title count. A given one replaces that marker, as in
    // the case that ends at 12:00.
    std::optional<double> due;
    std::string note, want;
  } cases[] = {
      {"planned to empty", "", "t", "planned", {}, "", "# Open\n\n## برنامه\n- [ ] t\n"},
      {"done after an item line", "# Open\n\n## برنامه\n- [ ] a\n", "t", "done", {}, "",
       "# Open\n\n## برنامه\n- [ ] a\n\n## انجام شد\n- [x] t\n"},
      {"in_progress before planned, past Notes", full, "t", "in_progress", {}, "",
       "# Open\n\n## Notes\nfoo\n\n## در حال انجام\n- [ ] t\n\n## برنامه\n- [ ] a\n\n## انجام شد\n- [x] b\n"},
      {"end of the section, before its blank lines", "## برنامه\n- [ ] a\n  n\n\n\n## انجام شد\n", "t", "planned", {}, "",
       "## برنامه\n- [ ] a\n  n\n- [ ] t\n\n\n## انجام شد\n"},
      {"waiting after in_progress", "## doing\n- [ ] a\n## todo\n", "t", "waiting", {}, "",
       "## doing\n- [ ] a\n\n## منتظر\n- [ ] t\n\n## todo\n"},
      {"marker in the title", "", "pay  📅 2026-03-01 10:30", "planned", {}, " note \n",
       "# Open\n\n## برنامه\n- [ ] pay 📅 2026-03-01 10:30\n  note\n"},
      {"due given wins", "", "pay 📅 2026-03-01", "planned", kMar1 + 12 * 3600.0, "",
       "# Open\n\n## برنامه\n- [ ] pay 📅 2026-03-01 12:00\n"},
      {"CR LF file", "# Open\r\n\r\n## برنامه\r\n- [ ] a\r\n", "t", "planned", {}, "",
       "# Open\n\n## برنامه\n- [ ] a\n- [ ] t\n"},
  };
  for (const Case& c : cases) {
    auto got = AddTo(c.text, c.title, c.state, c.due, c.note, UTC());
    ASSERT_TRUE(got) << c.name << ": " << got.error().What();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The title is measured after its marker and outer spaces are removed, so a title that is only a
// marker counts as empty. Bad titles and notes are reported together. An empty state is refused at
// this level; the service's AddItem accepts it as planned.
TEST(WorkText, ItemChecks) {
  struct Case {
    std::string title, state, note, error;
  } cases[] = {
      {"", "planned", "", "title: 1-300 characters"},
      {"📅 2026-03-01", "planned", "", "title: 1-300 characters"},
      {" 📅 2026-03-01 10:00 ", "planned", "", "title: 1-300 characters"},
      {std::string(301, 'x'), "planned", "", "title: 1-300 characters"},
      {"", "planned", std::string(4001, 'n'), "title: 1-300 characters; note: at most 4000 characters"},
      {"t", "Done", "", "state: one of in_progress, waiting, planned, done"},
      {"t", "", "", "state: one of in_progress, waiting, planned, done"},
  };
  for (const Case& c : cases) {
    auto got = AddTo("", c.title, c.state, std::nullopt, c.note, UTC());
    ASSERT_FALSE(got) << c.title;
    EXPECT_EQ(got.error().What(), c.error);
    EXPECT_NE(AsInvalid(got.error()), nullptr);
  }
  // 300 characters of Persian text pass; the note counts characters too.
  std::string fa;
  // This letter takes two bytes in UTF-8, so the title is 600 bytes long and would fail if bytes
  // were counted.
  for (int i = 0; i < 300; ++i) fa += "ب";
  // The title's outer spaces are not counted, but the note's are: 3998 plus 2 is exactly the 4000
  // allowed.
  EXPECT_TRUE(AddTo("", "  " + fa + "\n", "planned", std::nullopt, std::string(3998, 'n') + "  ", UTC()));
  // The note's limit counts the text before trimming.
  EXPECT_FALSE(AddTo("", "t", "planned", std::nullopt, std::string(3999, 'n') + "  ", UTC()));
  auto both = AddTo("", "", "planned", std::nullopt, std::string(4001, 'n'), UTC());
  ASSERT_FALSE(both);
  // The typed error keeps one entry per field, title before note, so a form can mark both at once.
  auto inv = AsInvalid(both.error());
  ASSERT_NE(inv, nullptr);
  ASSERT_EQ(inv->Errors.size(), 2u);
  EXPECT_EQ(inv->Errors[1].Key, "note");
}

// Equal titles have equal keys, so the key of a names two items here. The line decides between
// them when it holds that key; otherwise the first match wins.
TEST(WorkText, FindItems) {
  Parsed p = ParseOpen("- [ ] a\n- [ ] b\n- [ ] a\n", UTC());
  auto first = Find(p.Items, std::nullopt, Key("a"), "");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Line, 0);
  EXPECT_EQ(Find(p.Items, 2, Key("a"), "")->Line, 2);
  EXPECT_EQ(Find(p.Items, 1, Key("a"), "")->Line, 0);  // line 1 holds another key
  // Without a key the title is used, trimmed before the comparison.
  EXPECT_EQ(Find(p.Items, std::nullopt, "", "  a ")->Line, 0);
  // Naming nothing is a different error from naming something that is gone.
  auto none = Find(p.Items, std::nullopt, "", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "no item named");
  auto gone = Find(p.Items, std::nullopt, "0123456789", "");
  ASSERT_FALSE(gone);
  ASSERT_NE(AsItemGone(gone.error()), nullptr);
  EXPECT_EQ(AsItemGone(gone.error())->Key, "0123456789");
}

// An unset field keeps its value. An edit without a new state rewrites the block where it stands;
// a new state cuts the block out and adds it at the end of the target section, which is created if
// missing. The status and the free text must come through unchanged.
TEST(WorkText, UpdateIn) {
  const std::string text =
      "# Open\n\nstatus\n\n## برنامه\n- [ ] a 📅 2026-03-01\n  note a\n- [ ] b\n\n> free text\n\n## انجام شد\n- [x] c\n";
  Parsed p = ParseOpen(text, UTC());
  ASSERT_EQ(p.Items.size(), 3u);
  // This refers into p, and its line range fits only the text it was parsed from. That is why
  // every case starts again from the same unedited text.
  const Item& a = p.Items[0];
  struct Case {
    const char* name;
    // An unset note is kept and moves with its item, while an empty string deletes it, as the case
    // with the new section shows.
    std::optional<std::string> title, state, note;
    // When this is false, due is ignored and the old marker stays. When it is true, an empty due
    // removes the marker.
    bool due_set;
    std::optional<double> due;
    std::string want;
  } cases[] = {
      {"title in place", "A2", {}, {}, false, {}, 
       "# Open\n\nstatus\n\n## برنامه\n- [ ] A2 📅 2026-03-01\n  note a\n- [ ] b\n\n> free text\n\n## انجام شد\n- [x] c\n"},
      {"done moves the block", {}, "done", {}, false, {},
       "# Open\n\nstatus\n\n## برنامه\n- [ ] b\n\n> free text\n\n## انجام شد\n- [x] c\n- [x] a 📅 2026-03-01\n  note a\n"},
      {"new section", {}, "in_progress", "", false, {},
       "# Open\n\nstatus\n\n## در حال انجام\n- [ ] a 📅 2026-03-01\n\n## برنامه\n- [ ] b\n\n> free text\n\n## انجام شد\n- [x] c\n"},
      {"due removed", {}, {}, {}, true, {},
       "# Open\n\nstatus\n\n## برنامه\n- [ ] a\n  note a\n- [ ] b\n\n> free text\n\n## انجام شد\n- [x] c\n"},
      {"due changed", {}, {}, {}, true, kMar1 + 86400 + 9 * 3600 + 1800.0,
       "# Open\n\nstatus\n\n## برنامه\n- [ ] a 📅 2026-03-02 09:30\n  note a\n- [ ] b\n\n> free text\n\n## انجام شد\n- [x] c\n"},
  };
  for (const Case& c : cases) {
    auto got = UpdateIn(text, a, c.title, c.state, c.note, c.due_set, c.due, UTC());
    ASSERT_TRUE(got) << c.name << ": " << got.error().What();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Title and state are both wrong, but only the title is reported, so a caller may meet the state
  // error on the next try.
  auto bad = UpdateIn(text, a, std::string(""), std::string("x"), std::nullopt, false, std::nullopt, UTC());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "title: 1-300 characters");
}

// The status is the text between the title line and the first item or heading. It is replaced as a
// block with one blank line on each side, and an empty status removes it. Only an empty file gains
// a title; a file that merely lacks one is left without it.
TEST(WorkText, SetStatusIn) {
  struct Case {
    std::string text, status, want;
  } cases[] = {
      {"# T\n\nold\n\n## برنامه\n- [ ] a\n", " new\nlines ", "# T\n\nnew\nlines\n\n## برنامه\n- [ ] a\n"},
      {"# T\n\nold\n\n## برنامه\n", "", "# T\n\n## برنامه\n"},
      {"# T\nold\n- [ ] a\n## برنامه\n", "s", "# T\n\ns\n\n- [ ] a\n## برنامه\n"},
      {"", "s", "# Open\n\ns\n"},
      {"old\n## x\n", "s", "s\n\n## x\n"},
      {"old\n", "", "\n"},
  };
  for (const Case& c : cases) {
    auto got = SetStatusIn(c.text, c.status);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // One character over the limit is refused, so the text is never cut short silently.
  auto big = SetStatusIn("", std::string(4001, 's'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().What(), "status: at most 4000 characters");
}

// Items are cut out as whole blocks and the rest is not rewritten, so CR LF endings and double
// blank lines survive, unlike in AddTo. The first block includes its inner blank line and note,
// but not the blank lines around it, which is why two remain before the free text.
TEST(WorkText, ArchiveInKeepsEveryOtherByte) {
  const std::string text =
      "# Open\r\n\r\nstatus\r\n\r\n## برنامه\r\n- [ ] open\r\n\r\n- [x] old\r\n\r\n  its note\r\n\r\n> free\r\n"
      "## انجام شد\r\n- [x] old\r\n- [x] other\r\n";
  // One key removes every ticked item that has it, in whichever section it stands, so two come
  // back.
  Archived a = ArchiveIn(text, {Key("old")}, UTC());
  ASSERT_EQ(a.Removed.size(), 2u);
  EXPECT_EQ(a.Removed[0].Note, "its note");
  EXPECT_EQ(a.Text,
            "# Open\r\n\r\nstatus\r\n\r\n## برنامه\r\n- [ ] open\r\n\r\n\r\n> free\r\n## انجام شد\r\n- [x] other\r\n");
  // Unticked items with the key stay; nothing to remove gives the text back.
  Archived none = ArchiveIn("- [ ] old\n", {Key("old")}, UTC());
  EXPECT_TRUE(none.Removed.empty());
  EXPECT_EQ(none.Text, "- [ ] old\n");
  // The last line has no newline here, so the cut runs to the end of the text. The heading stays
  // even though its section is now empty.
  Archived last = ArchiveIn("x\n## done\n- [x] old", {Key("old")}, UTC());
  EXPECT_EQ(last.Text, "x\n## done\n");
}

}  // namespace
}  // namespace orim::work
