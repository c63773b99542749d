#define PCRE2_CODE_UNIT_WIDTH 8
#include "rules/regex.h"

#include <pcre2.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"
#include "rules/cond.h"

namespace orim::rules {

RegexLimits& DefaultRegexLimits() {
  static RegexLimits limits;
  return limits;
}

Result<FlagGroup> translateFlags(std::string_view after) {
  size_t n = 0;
  while (n < after.size() && std::string_view("aiLmsux").find(after[n]) != std::string_view::npos) ++n;
  FlagGroup g;
  if (n == 0 || n >= after.size()) return g;
  char next = after[n];
  if (next != ')' && next != '-' && next != ':') return g;
  std::string run(after.substr(0, n));
  if (run.find_first_of("aL") != std::string::npos) {
    return CondError(fmt::format("unsupported inline flag in (?{}): ASCII/locale matching is not available", run));
  }
  std::string kept;
  for (char c : run) {
    if (c != 'u') kept += c;
  }
  if (kept.empty() && next == ')') {
    g.Replacement = "";
  } else {
    g.Replacement = "(?" + kept + next;
  }
  g.Consumed = static_cast<int>(n + 1);
  return g;
}

// Python's \s also matches the separators U+001C to U+001F; PCRE2's does not.
static constexpr std::string_view kPySpaceClassBody = "\\s\\x{1c}-\\x{1f}";

Result<std::string> TranslatePattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 8);
  bool in_class = false;
  size_t i = 0;
  const size_t n = p.size();
  while (i < n) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= n) return CondError("bad escape (end of pattern)");
      size_t sz = base::DecodeRune(p, i + 1).size;
      char e = p[i + 1];
      if (e == '_') {
        out += '_';
      } else if (e == 'Z' && !in_class) {
        out += "\\z";
      } else if (e == 's') {
        if (in_class) {
          out += kPySpaceClassBody;
        } else {
          out += "[";
          out += kPySpaceClassBody;
          out += "]";
        }
      } else if (e == 'S' && !in_class) {
        out += "[^";
        out += kPySpaceClassBody;
        out += "]";
      } else {
        out += p.substr(i, 1 + sz);
      }
      i += 1 + sz;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '[') {
      out += '[';
      ++i;
      in_class = true;
      if (i < n && p[i] == '^') {
        out += '^';
        ++i;
      }
      if (i < n && p[i] == ']') {
        out += "\\]";
        ++i;
      }
      continue;
    }
    if (c == '(' && i + 1 < n && p[i + 1] == '?') {
      std::string_view rest = p.substr(i + 2);
      if (rest.starts_with("P<")) {
        out += "(?<";
        i += 4;
        continue;
      }
      if (rest.starts_with("P=")) {
        size_t close = p.find(')', i + 4);
        if (close == std::string_view::npos) return CondError("missing ), unterminated name");
        out += "\\k<";
        out += p.substr(i + 4, close - (i + 4));
        out += ">";
        i = close + 1;
        continue;
      }
      FlagGroup g = TRY(translateFlags(rest));
      if (g.Consumed >= 0) {
        out += g.Replacement;
        i += 2 + static_cast<size_t>(g.Consumed);
        continue;
      }
      out += "(?";
      i += 2;
      continue;
    }
    if (c == '{' && i + 1 < n && p[i + 1] == ',') {
      size_t j = i + 2;
      while (j < n && p[j] >= '0' && p[j] <= '9') ++j;
      if (j < n && p[j] == '}') {
        out += "{0,";
        out += p.substr(i + 2, j - (i + 2));
        out += "}";
        i = j + 1;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

Regex::~Regex() {
  pcre2_code_free(static_cast<pcre2_code*>(code_));
  pcre2_match_context_free(static_cast<pcre2_match_context*>(mctx_));
}

Result<std::shared_ptr<const Regex>> CompileRegex(std::string_view pattern, const RegexLimits& limits) {
  std::string translated = TRY(TranslatePattern(pattern));
  int errcode = 0;
  PCRE2_SIZE erroff = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &errcode, &erroff,
                                   nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(errcode, buf, sizeof buf);
    return CondError(fmt::format("{} at position {}", reinterpret_cast<const char*>(buf), erroff));
  }
  // The compiled machine code is faster; without it the interpreter runs.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  // Backtracking depth is bounded by memory (the heap cap) alone; the
  // match limit is set per slice of a search (Regex::match).
  pcre2_match_context* mctx = pcre2_match_context_create(nullptr);
  pcre2_set_depth_limit(mctx, UINT32_MAX);
  pcre2_set_heap_limit(mctx, limits.MemoryKiB);
  std::shared_ptr<Regex> re(new Regex());
  re->source_ = std::string(pattern);
  re->code_ = code;
  re->mctx_ = mctx;
  re->timeout_ = limits.Timeout;
  re->memory_kib_ = limits.MemoryKiB;
  return std::shared_ptr<const Regex>(std::move(re));
}

// The code of a search stopped by its time-out (PCRE2's codes are small).
static constexpr int kTimedOut = INT32_MIN;

Error Regex::searchError(int rc) const {
  std::string why;
  if (rc == kTimedOut) {
    why = fmt::format("no result within {} ms", timeout_.count());
  } else {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(rc, buf, sizeof buf);
    why = reinterpret_cast<const char*>(buf);
  }
  Error cause = CondError("regex search timed out");
  std::string text = fmt::format("regex search timed out: {}: {}", base::PyReprExact(source_), why);
  return Error(kErrRegexTimeout, std::move(text), std::move(cause));
}

namespace {

struct MatchData {
  explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(md); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* md;
};

struct MatchContext {
  explicit MatchContext(pcre2_match_context* base) : ctx(pcre2_match_context_copy(base)) {}
  ~MatchContext() {
    pcre2_match_context_free(ctx);
    pcre2_jit_stack_free(stack);
  }
  MatchContext(const MatchContext&) = delete;
  MatchContext& operator=(const MatchContext&) = delete;
  pcre2_match_context* ctx;
  pcre2_jit_stack* stack = nullptr;
};

// The steps of a search's first slice: a few milliseconds of work.
constexpr uint32_t kFirstSlice = 1'000'000;
// Each slice takes at most this many times the steps of the one before, so
// the work repeated by restarting stays a small part of the whole.
constexpr uint64_t kSliceGrowth = 8;

}  // namespace

// PCRE2 cannot stop a search on a clock (the JIT runs no callouts), so the
// search runs in slices: each attempt starts afresh under a step limit, and
// when it hits the limit with time left, the next attempt gets as many
// steps as the pace of the last one says fit into the remaining time. A
// search whose next attempt could not get further before the deadline has
// timed out. The JIT first runs on its small built-in stack; a text that
// needs more gets a stack of its own up to the memory cap.
Result<int> Regex::match(std::string_view text, void* data) const {
  using Clock = std::chrono::steady_clock;
  auto* code = static_cast<const pcre2_code*>(code_);
  auto* md = static_cast<pcre2_match_data*>(data);
  MatchContext mc(static_cast<pcre2_match_context*>(mctx_));
  if (mc.ctx == nullptr) return searchError(PCRE2_ERROR_NOMEMORY);
  const Clock::time_point deadline = Clock::now() + timeout_;
  uint32_t steps = kFirstSlice;
  while (true) {
    pcre2_set_match_limit(mc.ctx, steps);
    const Clock::time_point start = Clock::now();
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, mc.ctx);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT && mc.stack == nullptr) {
      mc.stack = pcre2_jit_stack_create(32 << 10, static_cast<PCRE2_SIZE>(memory_kib_) << 10, nullptr);
      if (mc.stack == nullptr) return searchError(PCRE2_ERROR_NOMEMORY);
      pcre2_jit_stack_assign(mc.ctx, nullptr, mc.stack);
      continue;
    }
    if (rc >= 0 || rc == PCRE2_ERROR_NOMATCH) return rc;
    if (rc != PCRE2_ERROR_MATCHLIMIT) return searchError(rc);
    const Clock::time_point end = Clock::now();
    if (end >= deadline || steps == UINT32_MAX) return searchError(kTimedOut);
    const auto spent = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - end).count();
    const long double fit = static_cast<long double>(steps) * static_cast<long double>(left) / spent;
    if (fit <= steps) return searchError(kTimedOut);
    steps = static_cast<uint32_t>(std::min<long double>({fit, static_cast<long double>(steps) * kSliceGrowth,
                                                         static_cast<long double>(UINT32_MAX)}));
  }
}

Result<bool> Regex::Search(std::string_view text) const {
  MatchData m(static_cast<const pcre2_code*>(code_));
  int rc = TRY(match(text, m.md));
  return rc >= 0;
}

Result<std::optional<std::map<std::string, std::string>>> Regex::Find(std::string_view text) const {
  auto* code = static_cast<const pcre2_code*>(code_);
  MatchData m(code);
  int rc = TRY(match(text, m.md));
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<std::map<std::string, std::string>>();
  uint32_t groups = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  std::map<uint32_t, std::string> names;
  uint32_t name_count = 0, entry = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t k = 0; k < name_count; ++k) {
    PCRE2_SPTR e = table + static_cast<size_t>(k) * entry;
    uint32_t num = (static_cast<uint32_t>(e[0]) << 8) | e[1];
    names[num] = reinterpret_cast<const char*>(e + 2);
  }
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
  std::map<std::string, std::string> out;
  for (uint32_t g = 0; g <= groups; ++g) {
    if (ov[2 * g] == PCRE2_UNSET) continue;
    auto it = names.find(g);
    std::string key = it != names.end() ? it->second : std::to_string(g);
    out[key] = std::string(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
  }
  return std::optional<std::map<std::string, std::string>>(std::move(out));
}

}  // namespace orim::rules
