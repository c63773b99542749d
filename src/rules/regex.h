// Python-style regular expressions for rule conditions, on PCRE2.
//
// A rule's pattern is written in Python's syntax; TranslatePattern rewrites
// the few forms PCRE2 spells differently ((?P<n>, (?P=n), \Z, {,n}, a "]"
// first in a class, Python's wider \s) and refuses the inline flags it
// cannot honour. Every search is bounded by wall time (one second) and by
// the memory its backtracking may take, so a pathological pattern ends with
// the "regex search timed out" error instead of holding a thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orim::rules {

// The bounds of one search. A search that reaches one fails as timed out.
struct RegexLimits {
  std::chrono::milliseconds Timeout{1000};  // wall time of one search
  // Backtracking memory of one search: the interpreter's heap or the JIT's
  // stack (a long text backtracks some tens of bytes per character).
  uint32_t MemoryKiB = 64 * 1024;
};
// The limits every CompileRegex without its own uses; tests may lower them.
RegexLimits& DefaultRegexLimits();

Result<std::string> TranslatePattern(std::string_view pattern);
// The flag group after "(?": the replacement and the characters consumed
// (negative when the text is no flag group).
struct FlagGroup {
  std::string Replacement;
  int Consumed = -1;
};
Result<FlagGroup> translateFlags(std::string_view after);

class Regex {
 public:
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The pattern as written in the rule.
  const std::string& Source() const { return source_; }
  // Whether the expression matches anywhere in the text.
  Result<bool> Search(std::string_view text) const;
  // The first match: each group that captured (named groups by name, the
  // others by number, 0 the whole match) to its capture; none: no match.
  Result<std::optional<std::map<std::string, std::string>>> Find(std::string_view text) const;

 private:
  friend Result<std::shared_ptr<const Regex>> CompileRegex(std::string_view, const RegexLimits&);
  Regex() = default;
  Error searchError(int rc) const;
  // One search into data (a pcre2_match_data_8) under the time-out: PCRE2's
  // result code when it ended (a match or PCRE2_ERROR_NOMATCH), else the
  // search error.
  Result<int> match(std::string_view text, void* data) const;

  std::string source_;
  void* code_ = nullptr;     // pcre2_code_8
  void* mctx_ = nullptr;     // pcre2_match_context_8: the memory cap
  std::chrono::milliseconds timeout_{};
  uint32_t memory_kib_ = 0;
};

Result<std::shared_ptr<const Regex>> CompileRegex(std::string_view pattern,
                                                  const RegexLimits& limits = DefaultRegexLimits());

// The kind of the search failure: callers recognise it with Is().
inline constexpr ErrorKind kErrRegexTimeout{"regex search timed out"};

}  // namespace orim::rules
