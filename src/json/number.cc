// Number texts: reading a double, Python's float repr and the short form.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/py.h"
#include "base/strings.h"
#include "json/json.h"

namespace orim::json {

namespace {

// The shortest digits that read back as |d| (d finite, not zero), and the
// decimal exponent E of the first digit: |d| = d1.d2...dn * 10^E.
struct Shortest {
  // Not NUL-terminated: only the first n characters are set. The shortest form of a double needs
  // at most 17 digits, so they fit.
  char digits[24];
  int n = 0;
  int exp = 0;
};

// Without a precision argument, std::to_chars picks the fewest digits that read back as the same
// double. 12.5 comes out as "1.25e+01", which is split into the digits 125, n = 3 and exp = 1. The
// sign is dropped, so callers write it themselves.
Shortest ShortestDigits(double d) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  Shortest s;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') s.digits[s.n++] = *p;
  }
  // p at 'e'; the exponent has a sign and at least two digits.
  ++p;
  const bool neg = *p == '-';
  ++p;
  int e = 0;
  for (; p < r.ptr; ++p) e = e * 10 + (*p - '0');
  s.exp = neg ? -e : e;
  return s;
}

// The sign is written for positive exponents too. With two_digits, -5 gives "-05"; without it,
// "-5".
void AppendExponent(std::string& out, int e, bool two_digits) {
  out.push_back(e < 0 ? '-' : '+');
  if (e < 0) e = -e;
  if (two_digits && e < 10) out.push_back('0');
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, e);
  out.append(buf, r.ptr);
}

}  // namespace

std::string PyFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  // -0.0 compares equal to 0, so only signbit can tell the two apart.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  const Shortest s = ShortestDigits(d);
  std::string out;
  out.reserve(32);
  if (d < 0) out.push_back('-');
  const int e = s.exp;
  const int n = s.n;
  // 1e15 is still written out in full, while 1e16 becomes "1e+16"; 0.0001 stays positional and
  // 0.00001 becomes "1e-05".
  if (e < -4 || e > 15) {
    out.push_back(s.digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(s.digits + 1, n - 1);
    }
    out.push_back('e');
    AppendExponent(out, e, true);
  } else if (e < 0) {
    // 0.00125 has exp -3, so two zeros go between the point and the digits 125.
    out += "0.";
    out.append(static_cast<size_t>(-e - 1), '0');
    out.append(s.digits, n);
  } else if (e + 1 < n) {
    out.append(s.digits, e + 1);
    out.push_back('.');
    out.append(s.digits + e + 1, n - e - 1);
  } else {
    // All digits lie before the point, so e + 1 - n cannot be negative here. 1500 has digits 15
    // and exp 3: two zeros are added, then ".0".
    out.append(s.digits, n);
    out.append(static_cast<size_t>(e + 1 - n), '0');
    out += ".0";
  }
  return out;
}

std::string JSONFloat(double d) {
  if (!std::isfinite(d)) return PyFloat(d);
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  const double a = std::fabs(d);
  char buf[400];
  if (a < 1e-6 || a >= 1e21) {
    const Shortest s = ShortestDigits(d);
    std::string out;
    if (d < 0) out.push_back('-');
    out.push_back(s.digits[0]);
    if (s.n > 1) {
      out.push_back('.');
      out.append(s.digits + 1, s.n - 1);
    }
    out.push_back('e');
    AppendExponent(out, s.exp, false);
    return out;
  }
  // A whole number gets no ".0" here: 5.0 gives "5".
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string PyNumber(std::string_view text) {
  // Integer texts never pass through a double, so long ones keep every digit. "1e5" becomes
  // "100000.0".
  if (text.find_first_of(".eE") != std::string_view::npos) {
    if (auto d = base::ParseFloat(text); d && std::isfinite(*d)) return PyFloat(*d);
  }
  if (text == "-0") return "0";
  return std::string(text);
}

namespace {

int64_t Clip(double d) {
  if (std::isnan(d)) return 0;
  // This literal rounds to 2^63 as a double, so >= also stops 2^63 itself, whose cast to int64_t
  // would be undefined.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // truncates toward zero
}

}  // namespace

int64_t PyIntOrZero(const Value& v) {
  if (const bool* b = v.IfBool()) return *b ? 1 : 0;
  if (const Number* n = v.IfNumber()) {
    // Tried before the double route because a double cannot hold every integer above 2^53 exactly.
    if (auto i = v.Int()) return *i;
    if (auto d = base::ParseFloat(n->Text)) return Clip(std::trunc(*d));
    return 0;
  }
  if (const std::string* s = v.IfString()) {
    std::string_view t = *s;
    auto r = base::ParseInt(t, 10);
    if (r) return *r;
    if (r.error() == base::NumError::kRange) {
      // Only an all-digit text is out of range rather than malformed.
      bool digits = t.size() > (t[0] == '-' || t[0] == '+' ? 1u : 0u) &&
                    std::all_of(t.begin() + (t[0] == '-' || t[0] == '+'), t.end(),
                                [](char c) { return c >= '0' && c <= '9'; });
      if (digits) return t[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return 0;
  }
  return 0;
}

std::optional<double> PyFloatLenient(const Value& v) {
  if (const bool* b = v.IfBool()) return *b ? 1.0 : 0.0;
  if (const Number* n = v.IfNumber()) return base::PyFloatOfText(n->Text);
  if (const std::string* s = v.IfString()) {
    std::string t;
    // Underscores go before the trim, so white space that stood behind a leading underscore is
    // trimmed as well.
    for (char c : *s) {
      if (c != '_') t += c;
    }
    return base::PyFloatOfText(base::TrimSpace(t));
  }
  return std::nullopt;
}

std::optional<double> PyFloatOfNumber(const Value& v) {
  if (const bool* b = v.IfBool()) return *b ? 1.0 : 0.0;
  if (const Number* n = v.IfNumber()) {
    std::optional<double> d = base::ParseFloat(n->Text);
    // NaN marks a number that could not be read as a double, and every ordered comparison with it
    // is false; nullopt means the value was no number at all.
    return d ? *d : std::numeric_limits<double>::quiet_NaN();
  }
  return std::nullopt;
}

}  // namespace orim::json
