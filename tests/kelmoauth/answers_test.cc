// Case tables leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "kelmoauth/answers.h"

namespace orim::kelmoauth {
namespace {

// 43 characters is what 32 bytes take in base64url without padding. The fixed pair is the PKCE
// standard's own example, so it checks the hash and the encoding together.
TEST(PKCE, RandomAndChallenge) {
  auto a = Random32(), b = Random32();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(S256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Two shapes are accepted: code#state with white space around it, and an http or https address
// with both values in its query. A state of 15 characters, a second #, a text of 8193 bytes, an
// empty host, or values placed in the fragment are all refused. An error value that does not look
// like a code, such as "Bad" or 42 letters, is still an answer, but its text is replaced by
// "error".
TEST(Answers, ParseAnswerCases) {
  const std::string code43(43, 'c'), state43(43, 's');
  struct Case {
    std::string text;
    bool ok;
    std::string code, state, err;
    bool from_url;
  } cases[] = {
      {"  " + code43 + "#" + state43 + "\n", true, code43, state43, "", false},
      {code43 + "#" + std::string(15, 's'), false},
      {code43 + "#" + state43 + "#x", false},
      {"HTTP://x/?code=" + code43 + "&state=" + state43, false},
      {"", false},
      {std::string(8193, 'a'), false},
      {"http://127.0.0.1:5/callback?code=" + code43 + "&state=" + state43 + "&iss=x", true, code43, state43, "", true},
      {"https://h/p?state=" + state43 + "&error=Bad", true, "", state43, "error", true},
      {"https://h/p?state=" + state43 + "&error=a+b", true, "", state43, "error", true},
      {"https://h/p?state=" + state43 + "&error=" + std::string(42, 'a'), true, "", state43, "error", true},
      {"https://h/p?state=" + state43 + "&error=access_denied", true, "", state43, "access_denied", true},
      {"https://h/p?code=short&state=" + state43, false},
      {"https://h/p#code=" + code43 + "&state=" + state43, false},
      {"https:///p?code=" + code43 + "&state=" + state43, false},
  };
  for (const auto& c : cases) {
    auto a = ParseAnswer(c.text);
    // This must stop the test on a mismatch, because the lines below read either the error or the
    // value and only one of them exists.
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!c.ok) {
      // Every refused row expects the same error and the same help text, so the person pasting is
      // not told which rule failed.
      EXPECT_TRUE(Is(a.error(), kErrBadAnswer));
      EXPECT_EQ(a.error().What(),
                "paste the code shown on the Orim page (it looks like code#state) or the whole address");
      continue;
    }
    EXPECT_EQ(a->Code, c.code);
    EXPECT_EQ(a->State, c.state);
    EXPECT_EQ(a->Error, c.err);
    EXPECT_EQ(a->FromURL, c.from_url);
  }
}

// The state must match the one this sign-in was started with. The issuer is demanded only of an
// answer taken from an address: a pasted code#state has no place for one, so the first case passes
// without it. One slash at the end of the issuer is tolerated.
TEST(Answers, CheckCases) {
  const std::string st(20, 's');
  const std::string iss = "https://auth.example";
  auto check = [&](Answer a) {
    auto r = CheckAnswer(a, st, iss);
    return r ? std::string("ok") : r.error().What();
  };
  EXPECT_EQ(check({.Code = "c", .State = st}), "ok");
  EXPECT_EQ(check({.State = std::string(20, 't')}),
            "this code belongs to another sign-in: start again and paste the newest code");
  // The right state with one more character is refused, so a matching beginning is not enough.
  EXPECT_EQ(check({.State = st + "x"}), "this code belongs to another sign-in: start again and paste the newest code");
  EXPECT_EQ(check({.State = st, .FromURL = true}), "this answer did not come from Orim's sign-in server");
  EXPECT_EQ(check({.State = st, .Iss = iss + "/", .HasIss = true, .FromURL = true}), "ok");
  EXPECT_EQ(check({.State = st, .Iss = "https://evil.example", .HasIss = true, .FromURL = true}),
            "this answer did not come from Orim's sign-in server");
}

// With more than eight digits, the first four and last four stay and those between become stars,
// while spaces and punctuation keep their places. "+98 912 345 6789" has twelve digits, so 9891
// and 6789 stay and 2345 is hidden. Eight digits or fewer have nothing in between. A text with
// letters is not masked, only cut to 64 characters.
TEST(MaskDisplay, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"+98 912 345 6789", "+98 91* *** 6789"},
      {"  1234567 ", "1234567"},
      {"12345678", "12345678"},
      {"123456789", "1234*6789"},
      {"(021) 555-1234-99", "(021) 5**-**34-99"},
      {"Sara 09123456789", "Sara 09123456789"},
      {std::string(70, 'a'), std::string(64, 'a')},
      {"123456", "123456"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskDisplay(c.in), c.out) << c.in;
  std::string persian;
  // Each of these letters takes two bytes in UTF-8, so the expected 128 bytes show that the limit
  // counts characters and that no letter is split.
  for (int i = 0; i < 70; ++i) persian += "س";
  EXPECT_EQ(MaskDisplay(persian).size(), 64u * 2);
}

// White space runs become one space, the ends are trimmed, and characters outside the allowed
// kinds are dropped, as is a byte that is not valid UTF-8. If nothing is left, the name falls back
// to "Orim AI". Trimming must also hold after the cut to 64: in the last row the cut would leave
// 63 letters and a space, and the space goes.
TEST(DeviceName, SanitizeCases) {
  // One input literal is split before its "b" because b is a hex digit and would otherwise be read
  // as part of the escape.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"my-laptop", "my-laptop"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x9A\x80", "Orim AI"},                 // emoji only
      {"", "Orim AI"},
      {"e\xCC\x81\xCC\x82x", "e\xCC\x81x"},                            // one accent per letter
      {"\xCC\x81start", "start"},                                      // a mark at the start goes
      {"1\xCC\x81", "1"},                                              // after a digit too
      {"\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xB1\xD9\x88\xD9\x85", "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xB1\xD9\x88\xD9\x85"},
      {"\xD9\x85\xDB\x8C\xE2\x80\x8C \xD8\xB1", "\xD9\x85\xDB\x8C \xD8\xB1"},  // ZWNJ before a space goes
      {"a\tb\n\n c", "a b c"},
      {"a\xC2\xA0\xE2\x80\x83" "b", "a b"},                            // Unicode white space
      {"  (o'k)._- ", "(o'k)._-"},
      {"a$b%c/d", "abcd"},
      {"x\xEF\xB8\x8Fy\xE1\x85\x9Fz", "xyz"},                          // variation selector, filler
      {"\xD9\xA3\xD9\xA4", "\xD9\xA3\xD9\xA4"},                          // Arabic-Indic digits (Nd)
      {"\xC2\xB2", "Orim AI"},                                         // superscript two is No, dropped
      {"bad\xFFname", "badname"},
      {std::string(100, 'x'), std::string(64, 'x')},
      {std::string(63, 'x') + " y", std::string(63, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeDeviceName(c.in), c.out) << c.in;
  // The real name depends on the machine running the test, so only its presence can be checked.
  EXPECT_FALSE(DeviceName().empty());
}

// The joiner stays only with a letter directly on each side. In a pair, each one has the other as
// a neighbour, so both go; a digit beside it does not count as a letter.
TEST(DeviceName, DropLoneZWNJ) {
  const std::string z = "\xE2\x80\x8C";
  EXPECT_EQ(DropLoneZWNJ("a" + z + "b"), "a" + z + "b");
  EXPECT_EQ(DropLoneZWNJ(z + "a"), "a");
  EXPECT_EQ(DropLoneZWNJ("a" + z), "a");
  EXPECT_EQ(DropLoneZWNJ("a" + z + z + "b"), "ab");
  EXPECT_EQ(DropLoneZWNJ("1" + z + "b"), "1b");
}

}  // namespace
}  // namespace orim::kelmoauth
