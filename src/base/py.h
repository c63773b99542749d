// Python's int(), float() and repr of a text, in each of the forms the
// stored data, the rules and the messages of the system need. The forms
// part ways in corner cases that callers depend on, so each has its own
// name; the forms of a JSON value (which need the json model) are in
// json/json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orim::base {

// ---- int() of a text -------------------------------------------------------
// Each gives nullopt where Python's int(text) raises, and differs in what it
// accepts and how far it reaches:
//
// PyIntASCII32: ASCII white space trimmed (blank, \t, \n, \v, \f, \r), one
// optional sign, ASCII digits with single underscores between them; nullopt
// outside the 32-bit range. The stored password hashes' parameters.
std::optional<int> PyIntASCII32(std::string_view text);
// PyIntHeld: int() itself: Python's white space trimmed (base::TrimPySpace),
// one optional sign, Unicode decimal digits (PyDecimalDigit) with single
// underscores between them; a value beyond int64 is held at +-INT64_MAX
// (so "-9223372036854775808" gives -INT64_MAX too). The rules' cron fields.
std::optional<int64_t> PyIntHeld(std::string_view text);
// PyIntDigits: Python's white space trimmed, then Unicode decimal digits
// only: no sign, no underscore; nullopt once the value passes
// 922337203685477579 before its last digit (far beyond any caller's range).
// The work lists' clock times.
std::optional<int64_t> PyIntDigits(std::string_view text);
// PyDecimalDigit: the value of a character of Unicode's Nd category (ASCII
// 0-9 and the digits of other scripts), nullopt for any other character.
std::optional<int> PyDecimalDigit(char32_t c);

// ---- float() of a text -----------------------------------------------------
// PyFloatOfText: float() of an already trimmed text without underscores: one
// optional sign, then "inf", "infinity" or "nan" in any case, or ASCII digits
// with an optional point and exponent (at least one digit before the
// exponent); beyond the double range the value is an infinity, below it a
// zero of the text's sign. Digits of other scripts are refused.
std::optional<double> PyFloatOfText(std::string_view text);
// IsPlainDecimal: whether the whole text is ASCII digits with an optional
// point (at least one digit in all) and an optional exponent (e or E, an
// optional sign, at least one digit): no sign, no words, no white space.
bool IsPlainDecimal(std::string_view s);

// ---- repr of a text --------------------------------------------------------
// All choose their quotes as Python does (double quotes when the text holds
// a single quote and no double quote, else single quotes) except
// PyReprSingle, and differ in what they escape:
//
// PyRepr (AppendPyRepr adds it to out): Python's repr of a str as the JSON
// values' repr writes strings and keys: backslash, \n, \r, \t and the chosen
// quote escaped, other control characters and DEL as \xNN, an invalid byte
// as U+FFFD, every character above U+007F as it is.
std::string PyRepr(std::string_view s);
void AppendPyRepr(std::string& out, std::string_view s);
// PyReprExact: Python's repr to the letter: as PyRepr, but also the
// characters above U+007F that Python does not print (blanks, format and
// control characters, line separators, unassigned code points) as \xNN,
// \uNNNN or \UNNNNNNNN, and an invalid byte as \xNN. The rules' messages.
std::string PyReprExact(std::string_view s);
// PyReprMessage: only backslash, \n, \r, \t and the single quote (when it is
// the chosen quote) escaped; every other byte copied unchanged. The settings
// validators' and the tool arguments' messages.
std::string PyReprMessage(std::string_view s);
// PyReprSingle: always single quotes, only backslash and single quote
// escaped. The configuration's load messages.
std::string PyReprSingle(std::string_view s);
// PyReprRawDouble: a text with a single quote and no double quote between
// double quotes exactly as it is (a backslash stays single); any other as
// PyReprSingle. The paths and names inside the OSError-style texts.
std::string PyReprRawDouble(std::string_view s);

}  // namespace orim::base
