/*
 * Turns what comes back from a browser sign-in, either an address with a query or a pasted
 * code#state text, into an Answer, and compares it with the sign-in that is waiting. ParseAnswer
 * sends an address through ParseQuery and AnswerOf and splits a pasted text itself. Parsing checks
 * only the form, so CheckAnswer must still run before the code is used. The remaining functions
 * make the random and hashed values and clean names for sending or display; they decode UTF-8
 * first where a rule depends on neighbouring characters. The functions share no state.
 */
#include "kelmoauth/answers.h"

#include <unistd.h>

#include <climits>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <boost/url/parse_query.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unicode/uchar.h>

#include "base/base64.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "kelmoauth/client.h"
#include "text/clean.h"

namespace orim::kelmoauth {

namespace urls = boost::urls;

Error ErrBadAnswer() { return Error(kErrBadAnswer, kErrBadAnswer.name); }
Error ErrOtherSignin() { return Error(kErrOtherSignin, kErrOtherSignin.name); }
Error ErrWrongIssuer() { return Error(kErrWrongIssuer, kErrWrongIssuer.name); }

namespace {

std::string Unpadded(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Both bounds are inclusive and count bytes. '#' is outside the accepted set, which is what lets
// ParseAnswer use it as the separator.
bool AnswerChars(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

bool IsLetter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }
bool IsMark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }
bool IsSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::u32string Decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto d = base::DecodeRune(s, i);
    out += d.cp;
    i += d.size;
  }
  return out;
}
std::string Encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) base::AppendRune(out, c);
  return out;
}

std::u32string TrimSpaces(std::u32string s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace

bool ValidAnswerCode(std::string_view s) { return AnswerChars(s, 8, 512); }
bool ValidAnswerState(std::string_view s) { return AnswerChars(s, 16, 512); }

Result<std::string> Random32() {
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof buf) != 1) return Errorf("kelmoauth: the secure random source failed");
  // 32 bytes encode to 44 characters, the last of them '=', which Unpadded strips.
  return Unpadded(base::Base64URLEncode(std::string_view(reinterpret_cast<char*>(buf), sizeof buf)));
}

// Hashes the verifier's characters as they are sent, not the bytes they encode.
std::string S256(std::string_view verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  return Unpadded(base::Base64URLEncode(std::string_view(reinterpret_cast<char*>(d), sizeof d)));
}

Query ParseQuery(std::string_view encoded_query) {
  Query q;
  auto r = urls::parse_query(encoded_query);
  // A malformed query gives an empty list, which AnswerOf then refuses because the state is
  // missing.
  if (!r) return q;
  urls::encoding_opts opt;
  // Form encoding: "a+b" decodes to "a b".
  opt.space_as_plus = true;
  for (auto p : *r) {
    std::string k, v;
    p.key.decode(opt, urls::string_token::assign_to(k));
    p.value.decode(opt, urls::string_token::assign_to(v));
    q.emplace_back(std::move(k), std::move(v));
  }
  return q;
}

Result<Answer> AnswerOf(const Query& q) {
  Answer a;
  bool seen_code = false, seen_state = false, seen_error = false;
  for (const auto& [k, v] : q) {
    // The first of repeated parameters wins. HasIss doubles as the seen flag for "iss", so an
    // empty "iss" still counts as present.
    if (k == "code" && !seen_code) a.Code = v, seen_code = true;
    if (k == "state" && !seen_state) a.State = v, seen_state = true;
    if (k == "iss" && !a.HasIss) a.Iss = v, a.HasIss = true;
    if (k == "error" && !seen_error) a.Error = v, seen_error = true;
  }
  a.FromURL = true;
  // The state is required even of a refusal, so that an error too can be tied to its sign-in.
  if (!ValidAnswerState(a.State)) return ErrBadAnswer();
  // An error outranks a code. Code has not been checked on this path.
  if (!a.Error.empty()) {
    if (!ValidCode(a.Error)) a.Error = "error";
    return a;
  }
  if (!ValidAnswerCode(a.Code)) return ErrBadAnswer();
  return a;
}

Result<Answer> ParseAnswer(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty() || t.size() > 8192) return ErrBadAnswer();
  if (base::HasPrefix(t, "http://") || base::HasPrefix(t, "https://")) {
    auto r = urls::parse_uri_reference(t);
    if (!r || !r->has_authority() || r->encoded_host().empty()) return ErrBadAnswer();
    // Only the query is read from the address; the host merely has to be present.
    return AnswerOf(ParseQuery(r->encoded_query()));
  }
  // The split is at the first '#'. A second one lands in the state and fails its character check.
  const size_t hash = t.find('#');
  if (hash == std::string_view::npos) return ErrBadAnswer();
  const std::string_view code = t.substr(0, hash), state = t.substr(hash + 1);
  if (!ValidAnswerCode(code) || !ValidAnswerState(state)) return ErrBadAnswer();
  Answer a;
  a.Code = std::string(code);
  a.State = std::string(state);
  return a;
}

Result<void> CheckAnswer(const Answer& a, std::string_view state, std::string_view issuer) {
  // The sizes are compared first because CRYPTO_memcmp reads the same length from both sides; its
  // running time does not show where they differ.
  if (a.State.size() != state.size() || CRYPTO_memcmp(a.State.data(), state.data(), state.size()) != 0) {
    return ErrOtherSignin();
  }
  // An address must name the issuer: without "iss", Iss is empty and does not match a real one. A
  // pasted code#state has no place for it and skips this test.
  if (a.HasIss || a.FromURL) {
    auto strip = [](std::string_view s) {
      while (!s.empty() && s.back() == '/') s.remove_suffix(1);
      return s;
    };
    if (strip(a.Iss) != strip(issuer)) return ErrWrongIssuer();
  }
  return Ok();
}

std::string DeviceName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so a cut name still ends in a zero. A failure leaves
  // an empty name, for which SanitizeDeviceName has a fallback.
  if (gethostname(buf, sizeof buf - 1) != 0) buf[0] = 0;
  return SanitizeDeviceName(buf);
}

std::string DropLoneZWNJ(std::string_view text) {
  const std::u32string s = Decode(text);
  std::u32string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A zero-width non-joiner stays only between two letters. Neighbours are read from the input,
    // so two in a row are both dropped.
    if (s[i] == 0x200C && !(i > 0 && i + 1 < s.size() && IsLetter(s[i - 1]) && IsLetter(s[i + 1]))) continue;
    out += s[i];
  }
  return Encode(out);
}

std::string SanitizeDeviceName(std::string_view name) {
  std::u32string out;
  bool have_last = false;
  char32_t last = 0;
  auto put = [&](char32_t c) {
    out += c;
    last = c;
    have_last = true;
  };
  for (size_t i = 0; i < name.size();) {
    auto d = base::DecodeRune(name, i);
    i += d.size;
    const char32_t c = d.cp;
    // Characters that show nothing. Several count as letters or marks in Unicode and would pass
    // the tests below.
    if (c == 0x034F || c == 0x115F || c == 0x1160 || (c >= 0x180B && c <= 0x180F) || c == 0x3164 ||
        (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFFA0 || (c >= 0xE0100 && c <= 0xE01EF)) {
      continue;
    }
    if (IsSpace(c)) {
      put(U' ');
    } else if (IsMark(c)) {
      // Only the first mark after a letter is kept: it becomes last, and a mark is not a letter.
      if (have_last && IsLetter(last)) put(c);
    } else if (c == 0x200C) {
      put(c);
    } else if (IsLetter(c) || u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER ||
               std::u32string_view(U".-_'()").find(c) != std::u32string_view::npos) {
      put(c);
    }
  }
  // Runs after the filter, since dropped characters change which neighbours a joiner has.
  std::u32string s = Decode(DropLoneZWNJ(Encode(out)));
  std::u32string collapsed;
  for (char32_t c : s) {
    if (IsSpace(c)) {
      if (!collapsed.empty() && collapsed.back() == U' ') continue;
      c = U' ';
    }
    collapsed += c;
  }
  collapsed = TrimSpaces(collapsed);
  // Counts code points, not bytes. The cut can leave a space or a joiner at the end, hence the
  // second trim and the second DropLoneZWNJ.
  if (collapsed.size() > 64) collapsed.resize(64);
  collapsed = TrimSpaces(collapsed);
  std::string res = DropLoneZWNJ(Encode(collapsed));
  return res.empty() ? "Orim AI" : res;
}

std::string MaskDisplay(std::string_view name) {
  const std::string_view t = base::TrimSpace(name);
  int digits = 0;
  bool phone = !t.empty();
  for (char c : t) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (std::string_view(" ()*+-").find(c) == std::string_view::npos) {
      phone = false;
    }
  }
  if (phone && digits >= 7) {
    std::string out(t);
    int k = 0;
    for (char& c : out) {
      if (c < '0' || c > '9') continue;
      // Keeps the first four and last four digits with the punctuation in place: "123456789012"
      // becomes "1234****9012".
      if (k >= 4 && k < digits - 4) c = '*';
      ++k;
    }
    return out;
  }
  return std::string(text::runePrefix(t, 64));
}

}  // namespace orim::kelmoauth
