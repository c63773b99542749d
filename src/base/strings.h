// Small text helpers for the system's message forms: Quote writes a text
// in double quotes with Go-style escapes (the %q form the messages use),
// and the trimming, splitting and case helpers work on ASCII bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orim::base {

// Quote gives Go's strconv.Quote form: double quotes, \a \b \f \n \r \t \v
// \\ \" escapes, other control and invalid bytes as \xNN, non-printable
// code points as \uNNNN or \UNNNNNNNN, printable ones kept as they are.
std::string Quote(std::string_view s);

std::string_view TrimSpace(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

}  // namespace orim::base
