// The small pure pieces of the sign-in: random PKCE values, the S256
// challenge, reading the service's answer (callback query or pasted text)
// and checking it against the waiting sign-in, the device name sent to the
// service and the masking of a display name that is a phone number.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orim::kelmoauth {

inline constexpr ErrorKind kErrBadAnswer{
    "paste the code shown on the Orim page (it looks like code#state) or the whole address"};
inline constexpr ErrorKind kErrOtherSignin{
    "this code belongs to another sign-in: start again and paste the newest code"};
inline constexpr ErrorKind kErrWrongIssuer{"this answer did not come from Orim's sign-in server"};
Error ErrBadAnswer();
Error ErrOtherSignin();
Error ErrWrongIssuer();

struct Answer {
  std::string Code;
  std::string State;
  std::string Iss;
  bool HasIss = false;
  std::string Error;
  bool FromURL = false;
};

// Query parameters in the order they came (a key may repeat).
using Query = std::vector<std::pair<std::string, std::string>>;

// 32 random bytes as unpadded base64url (43 characters).
Result<std::string> Random32();
// The S256 code challenge of a verifier.
std::string S256(std::string_view verifier);

Result<Answer> ParseAnswer(std::string_view text);
Result<Answer> AnswerOf(const Query& q);
// CheckAnswer compares the answer with the flow's state and the issuer.
Result<void> CheckAnswer(const Answer& a, std::string_view state, std::string_view issuer);

// Parses the query of a URL (decoded keys and values).
Query ParseQuery(std::string_view encoded_query);

bool ValidAnswerCode(std::string_view s);
bool ValidAnswerState(std::string_view s);

std::string DeviceName();
std::string SanitizeDeviceName(std::string_view name);
std::string DropLoneZWNJ(std::string_view text);
std::string MaskDisplay(std::string_view name);

}  // namespace orim::kelmoauth
