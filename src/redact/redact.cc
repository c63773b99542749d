#include "redact/redact.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include <re2/re2.h>

#include "base/utf8.h"

namespace orim::redact {

namespace {

// White space in these patterns is exactly tab, line feed, form feed,
// carriage return and blank (no vertical tab), and \b is an ASCII word
// boundary; RE2 gives both meanings as written.
struct Patterns {
  // The maker's key: a prefix and a run of bytes that are neither white
  // space nor one of " ' < > , ;. The pattern runs on bytes (Latin-1) so an
  // invalid UTF-8 byte belongs to the run as one character, exactly like a
  // valid non-ASCII one; the minimum of 4 characters is checked on the run
  // afterwards because characters, not bytes, count.
  RE2 key;
  RE2 jwt;
  RE2 param;
  RE2 code;

  static RE2::Options Latin1() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }
  static RE2::Options UTF8() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }

  Patterns()
      : key("(sk-kelmo-|sk-orim-)[\\x00-\\x08\\x0b\\x0e-\\x1f!\\x23-\\x26\\x28-\\x2b\\x2d-\\x3a\\x3d\\x3f-\\xff]+",
            Latin1()),
        jwt("eyJ[A-Za-z0-9_-]{6,}\\.[A-Za-z0-9_-]{6,}\\.[A-Za-z0-9_-]{6,}", UTF8()),
        param("(?i)(\"?\\b(?:refresh_token|access_token|code_verifier|token)\\b\"?[\\t\\n\\f\\r ]*[:=][\\t\\n\\f\\r ]*\"?)"
              "[A-Za-z0-9_.~%+/=-]{8,}",
              UTF8()),
        code("(?i)(\\bcode=)[A-Za-z0-9_.~%-]{16,}", UTF8()) {
    for (const RE2* re : {&key, &jwt, &param, &code}) {
      if (!re->ok()) throw std::logic_error("redact: bad pattern " + re->pattern() + ": " + re->error());
    }
  }
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

// Touch the patterns while the program starts, so that the first masked
// line pays nothing for compiling them.
[[maybe_unused]] const Patterns& kWarm = P();

constexpr size_t kMinKeyChars = 4;

// MaskMakerKeys replaces every maker key of text by its prefix and "***".
// Returns false (text untouched) when there was none.
bool MaskMakerKeys(std::string& text) {
  const RE2& re = P().key;
  const std::string_view all(text);
  std::string out;
  size_t copied = 0;   // bytes of text already in out
  size_t pos = 0;      // where the next search starts
  bool changed = false;
  re2::StringPiece m[2];
  while (pos < all.size() && re.Match(all, pos, all.size(), RE2::UNANCHORED, m, 2)) {
    const size_t start = static_cast<size_t>(m[0].data() - all.data());
    const size_t end = start + m[0].size();
    const std::string_view run = all.substr(start + m[1].size(), end - start - m[1].size());
    if (base::RuneCount(run) < kMinKeyChars) {
      pos = start + 1;
      continue;
    }
    if (!changed) out.reserve(all.size());
    changed = true;
    out.append(all.substr(copied, start - copied));
    out.append(m[1].data(), m[1].size());
    out.append("***");
    copied = end;
    pos = end;
  }
  if (!changed) return false;
  out.append(all.substr(copied));
  text = std::move(out);
  return true;
}

// Contains reports whether part occurs in s. It scans with memchr for the
// byte of part at anchor, chosen to be rare in prose, and compares around
// each hit: a plain first-byte scan would stop at every "o" or "e".
bool Contains(std::string_view s, std::string_view part, size_t anchor) {
  if (s.size() < part.size()) return false;
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* p = begin + anchor;                              // earliest anchor position
  const char* const last = end - (part.size() - anchor) + 1;   // one past the latest
  while (p < last) {
    const void* hit = std::memchr(p, part[anchor], static_cast<size_t>(last - p));
    if (hit == nullptr) return false;
    const char* h = static_cast<const char*>(hit);
    if (std::memcmp(h - anchor, part.data(), part.size()) == 0) return true;
    p = h + 1;
  }
  return false;
}

bool HasByte(std::string_view s, char c) { return std::memchr(s.data(), c, s.size()) != nullptr; }

// Each filter first looks for a byte its pattern cannot match without and
// that is rare in most texts (in base64 data it never occurs): a key's "-",
// a token's dots.
bool HasMakerPrefix(std::string_view s) {
  return HasByte(s, '-') && (Contains(s, kMakerKeyPrefix, 2) || Contains(s, kProductKeyPrefix, 2));
}

bool HasJWTStart(std::string_view s) { return HasByte(s, '.') && Contains(s, "eyJ", 2); }

// ContainsFold is Contains ignoring ASCII letter case; part is in lower
// case. The scan runs once for each case of the anchor byte.
bool ContainsFold(std::string_view s, std::string_view part, size_t anchor) {
  if (s.size() < part.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
  const auto equal_here = [&](const char* at) {
    for (size_t i = 0; i < part.size(); ++i) {
      if (lower(at[i]) != part[i]) return false;
    }
    return true;
  };
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* const last = end - (part.size() - anchor) + 1;  // one past the latest anchor
  const char a = part[anchor];
  const char cases[2] = {a, a >= 'a' && a <= 'z' ? static_cast<char>(a & ~0x20) : a};
  for (int k = 0; k < (cases[0] == cases[1] ? 1 : 2); ++k) {
    const char* p = begin + anchor;
    while (p < last) {
      const void* hit = std::memchr(p, cases[k], static_cast<size_t>(last - p));
      if (hit == nullptr) break;
      const char* h = static_cast<const char*>(hit);
      if (equal_here(h - anchor)) return true;
      p = h + 1;
    }
  }
  return false;
}

// The parameter patterns ignore letter case, so their filter does too:
// "oken" is in every token name and "ode" in code and code_verifier.
bool HasParameterWord(std::string_view s) { return ContainsFold(s, "oken", 1) || ContainsFold(s, "ode", 1); }

// Whether an ":" or "=" follows, past blanks and quotes, a text ending in
// (any letter case) "en", "ier" or "ode": a match of either parameter
// pattern has one (token, code_verifier, code), even where the pattern's
// letter case takes in a character outside ASCII (the Kelvin sign for k).
bool HasParameterSign(std::string_view s) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
  const auto skipped = [](char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '"';
  };
  const auto ends_with = [&](size_t end, std::string_view word) {
    if (end < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      if (lower(s[end - word.size() + i]) != word[i]) return false;
    }
    return true;
  };
  for (char sign : {':', '='}) {
    for (size_t p = s.find(sign); p != std::string_view::npos; p = s.find(sign, p + 1)) {
      size_t end = p;
      while (end > 0 && skipped(s[end - 1])) --end;
      if (ends_with(end, "en") || ends_with(end, "ier") || ends_with(end, "ode")) return true;
    }
  }
  return false;
}

}  // namespace

std::string Keys(std::string&& text) {
  // Each step runs its pattern only when a short fixed sequence shows that
  // it could match; most texts pass every filter without a pattern run.
  if (HasMakerPrefix(text)) {
    MaskMakerKeys(text);
  }
  if (HasJWTStart(text)) {
    RE2::GlobalReplace(&text, P().jwt, "eyJ***");
  }
  if (HasParameterSign(text) && HasParameterWord(text)) {
    RE2::GlobalReplace(&text, P().param, "\\1***");
    RE2::GlobalReplace(&text, P().code, "\\1***");
  }
  return std::move(text);
}

std::string Keys(std::string_view text) { return Keys(std::string(text)); }

base::LogFunc Logf(base::LogFunc log) {
  if (!log) return {};
  return [log = std::move(log)](std::string_view line) { log(Keys(line)); };
}

}  // namespace orim::redact
