// The agent's Markdown for each messenger: Telegram's HTML subset, Bale's own
// Markdown flavour, plain text for speech, and the split of a long text into
// message-sized chunks. Every function is pure and never fails: a pattern step
// the engine cannot apply leaves the text of that step unchanged.
//
// The patterns are written in the dialect of Python's `re` (their white space
// is Python's: the Unicode White_Space characters and U+001C..U+001F) and run
// on PCRE2 with UTF and UCP after a small translation; they are compiled once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orim::bridges {

std::string MDToHTML(std::string_view md);
std::string MDToBale(std::string_view md);
std::string MDToSpeech(std::string_view md);
// SplitMD cuts text into chunks of at most `limit` UTF-16 code units (what
// the messengers count), at paragraph breaks where it can, else at the last
// line feed within the limit, else at the limit. Never empty.
std::vector<std::string> SplitMD(std::string_view text, size_t limit);

// The length of a text in UTF-16 code units (an invalid byte counts one).
size_t UTF16Len(std::string_view s);
// The longest prefix of s of at most n UTF-16 code units that does not cut a
// character.
std::string_view UTF16Prefix(std::string_view s, size_t n);

// "&", "<", ">" escaped; with quote also '"' and "'".
std::string escapeHTML(std::string_view s, bool quote);

namespace fmtdetail {
// The 23 patterns as written (Python's dialect), in their order of definition.
const std::vector<std::string>& PatternSources();
// One match: the byte spans of group 0 and of each group (-1, -1 when the
// group took no part).
using Spans = std::vector<std::pair<long, long>>;
// Every match of pattern i in text, left to right without overlap (as
// Python's finditer gives them); false when the engine failed.
bool FindAll(size_t i, std::string_view text, std::vector<Spans>& out);
}  // namespace fmtdetail

}  // namespace orim::bridges
