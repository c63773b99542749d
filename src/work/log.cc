// The work log: a feed of dated sections with one bullet per entry. The
// reader accepts more than the writer produces, since people edit the file.
#include <re2/re2.h>

#include <algorithm>

#include "base/strings.h"
#include "work/work.h"

namespace orim::work {

namespace {

// The pattern is compiled once, at the first call. The date needs white space before it and the
// line's end or a non-word character after it, so "## 2024-05-01: trip" is a day heading and "##
// 2024-05-012" is not.
const RE2& DayRE() {
  static const RE2 re(
      R"(^##[\s\p{Z}\x{1c}-\x{1f}\x{85}]+(\p{Nd}{4}-\p{Nd}{2}-\p{Nd}{2})(?:$|[^\p{L}\p{N}_]))");
  return re;
}

// A time counts only with white space after it: "- 9:05 call" gives the time 9:05 and the body
// "call", while a bare "- 9:05" gives no time and the body "9:05".
const RE2& EntryRE() {
  static const RE2 re(
      R"(^[-*+][\s\p{Z}\x{1c}-\x{1f}\x{85}]+(?:(\p{Nd}{1,2}:\p{Nd}{2})[\s\p{Z}\x{1c}-\x{1f}\x{85}]+)?(.*)$)");
  return re;
}

// The date of a day heading, or nothing.
std::optional<std::string> DayOf(const std::string& line) {
  if (!base::HasPrefix(line, "##")) return std::nullopt;
  std::string day;
  if (!RE2::PartialMatch(line, DayRE(), &day)) return std::nullopt;
  return day;
}

}  // namespace

json::Obj Entry::ToJSON() const {
  return json::Obj{{"ts", TS}, {"day", Day}, {"time", Time}, {"text", Text}};
}

std::vector<Entry> ParseLog(std::string_view text, int64_t limit, Zone_t zone) {
  std::vector<Entry> out;
  std::optional<std::string> day;
  bool current = false;
  for (const std::string& line : base::PySplitLines(text)) {
    if (auto d = DayOf(line)) {
      day = std::move(d);
      current = false;
      continue;
    }
    // Another heading ends the running entry but keeps the day, so bullets below it still belong
    // to that day.
    if (base::HasPrefix(line, "#")) {
      current = false;
      continue;
    }
    re2::StringPiece time_sp, body_sp;
    if (day && (line.starts_with('-') || line.starts_with('*') || line.starts_with('+')) &&
        RE2::FullMatch(line, EntryRE(), &time_sp, &body_sp)) {
      std::string_view time(time_sp.data(), time_sp.size()), body(body_sp.data(), body_sp.size());
      Entry e;
      e.Day = *day;
      if (!time.empty()) e.Time = std::string(time);
      e.Text = std::string(base::TrimPySpace(body));
      e.n = static_cast<int64_t>(out.size());
      // An entry without a time sorts as 00:00 of its day, while its Time is not set. A stamp that
      // can't be worked out counts as 0.
      e.TS = DueTS(e.Day, time.empty() ? std::string_view("00:00") : time, zone).value_or(0);
      out.push_back(std::move(e));
      current = true;
      continue;
    }
    std::string_view t = base::TrimPySpace(line);
    // A continuation line needs no indent, and a blank line is skipped without ending the entry.
    if (current && !t.empty()) {
      out.back().Text.push_back('\n');
      out.back().Text.append(t);
    }
  }
  // Newest first; within one timestamp the entry further down the file wins. The sort has to come
  // before the cut to limit, which would otherwise keep the top of the file.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    if (a.TS != b.TS) return a.TS > b.TS;
    return a.n > b.n;
  });
  if (limit < 0) limit = 0;
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

std::string AppendToLog(std::string_view text, std::string_view entry, Zone_t zone, double instant) {
  auto [day, clock] = LogStamp(zone, instant);
  std::vector<std::string> body = base::PySplitLines(base::TrimPySpace(entry));
  std::vector<std::string> item;
  item.push_back("- " + clock + " " + (body.empty() ? std::string("-") : body[0]));
  // The indent keeps a line of the entry that starts with "- " or "#" from being read back by
  // ParseLog as a new entry or a heading.
  for (size_t i = 1; i < body.size(); ++i) item.push_back("  " + body[i]);

  std::string file = text.empty() ? std::string("# Log\n") : std::string(text);
  std::vector<std::string> lines = base::PySplitLines(file);
  size_t found = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (auto d = DayOf(lines[i]); d && *d == day) {
      found = i;
      break;
    }
  }
  if (found == lines.size()) {
    std::string out = base::Join(lines, "\n");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    out += "\n\n## " + day + "\n" + base::Join(item, "\n") + "\n";
    return out;
  }
  // The entry goes below the last non-blank line of the day, so the blank lines before the next
  // day heading stay where they are.
  size_t end = found + 1;
  while (end < lines.size() && !DayOf(lines[end])) ++end;
  while (end > found + 1 && base::TrimPySpace(lines[end - 1]).empty()) --end;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), item.begin(), item.end());
  return joinLines(lines);
}

}  // namespace orim::work
