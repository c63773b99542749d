#include "redact/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orim::redact {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(Keys(c.in), c.want) << c.name;
  }
}

TEST(KeysTest, LeavesPlainTextAlone) {
  RunCases({
      {"empty", "", ""},
      {"plain", "hello world, nothing here", "hello world, nothing here"},
      {"persian", "سلام دنیا", "سلام دنیا"},
      {"invalid bytes kept", std::string("a\xff\xfe b\0c", 7), std::string("a\xff\xfe b\0c", 7)},
      {"word token without value", "the token is fine", "the token is fine"},
  });
}

TEST(KeysTest, MakerKeys) {
  RunCases({
      {"maker prefix", "key sk-kelmo-abcd1234 end", "key sk-kelmo-*** end"},
      {"product prefix", "sk-orim-XYZW", "sk-orim-***"},
      {"prefix at the very end", "sk-orim-", "sk-orim-"},
      {"three characters left alone", "sk-kelmo-abc", "sk-kelmo-abc"},
      {"comma ends the key", "sk-orim-abcdef,rest", "sk-orim-***,rest"},
      {"quotes end the key", "{\"k\": \"sk-kelmo-abcd1234\"}", "{\"k\": \"sk-kelmo-***\"}"},
      {"angle brackets and semicolon", "<sk-kelmo-abcdef>;sk-orim-ghijkl;", "<sk-kelmo-***>;sk-orim-***;"},
      {"tab and line feed end it", "sk-kelmo-abcd\tsk-kelmo-efgh\n", "sk-kelmo-***\tsk-kelmo-***\n"},
      {"vertical tab is not white space", "sk-kelmo-ab\vcd", "sk-kelmo-***"},
      {"short one then a real one", "sk-kelmo-ab sk-kelmo-abcd", "sk-kelmo-ab sk-kelmo-***"},
      {"characters count, not bytes: two", "sk-kelmo-éé x", "sk-kelmo-éé x"},
      {"characters count, not bytes: four", "sk-kelmo-éééé x", "sk-kelmo-*** x"},
      {"invalid byte belongs to the key", std::string("sk-kelmo-ab\xff" "cdef z"), "sk-kelmo-*** z"},
      {"nul belongs to the key", std::string("sk-kelmo-ab\0cd\"", 15), "sk-kelmo-***\""},
      {"other prefix untouched", "sk-other-abcdefgh", "sk-other-abcdefgh"},
  });
}

TEST(KeysTest, JsonWebTokens) {
  RunCases({
      {"in a sentence", "Bearer eyJhbGciOi.eyJzdWIi.c2lnbmF0 was sent", "Bearer eyJ*** was sent"},
      {"short middle segment", "eyJhbGciOi.abcde.c2lnbmF0", "eyJhbGciOi.abcde.c2lnbmF0"},
      {"two tokens", "eyJaaaaaa.bbbbbb.cccccc eyJdddddd.eeeeee.ffffff", "eyJ*** eyJ***"},
      {"segment chars", "x eyJa-_bcd.ef_-gh.ij-kl_ y", "x eyJ*** y"},
  });
}

TEST(KeysTest, CredentialParameters) {
  RunCases({
      {"refresh_token eight", "refresh_token=abcdefgh", "refresh_token=***"},
      {"refresh_token seven", "refresh_token=abcdefg", "refresh_token=abcdefg"},
      {"json member", "{\"access_token\": \"abcdefghij\", \"n\": 1}", "{\"access_token\": \"***\", \"n\": 1}"},
      {"json member without blank", "{\"token\":\"abcdefghij\"}", "{\"token\":\"***\"}"},
      {"code_verifier", "code_verifier=abc.def~ghi%2Fjk", "code_verifier=***"},
      {"blanks around colon", "token :  abcdefgh!", "token :  ***!"},
      {"value charset", "token=ab+/=cd_-.~%9 tail", "token=*** tail"},
      {"no word boundary", "mytoken=abcdefghij", "mytoken=abcdefghij"},
      {"capitals", "TOKEN=abcdefghij", "TOKEN=***"},
      {"query parameter", "GET /x?token=abcdefghij&y=1", "GET /x?token=***&y=1"},
      {"code sixteen", "cb?code=abcdefghijklmnop&state=1", "cb?code=***&state=1"},
      {"code fifteen", "cb?code=abcdefghijklmno&state=1", "cb?code=abcdefghijklmno&state=1"},
      {"code in capitals", "CODE=abcdefghijklmnopq", "CODE=***"},
      {"code without word boundary", "grant_code=abcdefghijklmnopq", "grant_code=abcdefghijklmnopq"},
      {"mixed case without another filter sequence", "ToKeN=abcdefghijkl", "ToKeN=***"},
      {"mixed case with a filter sequence elsewhere", "ToKeN=abcdefghijkl token", "ToKeN=*** token"},
      {"filter sequence at the very end", "ToKeN=abcdefghijkl code", "ToKeN=*** code"},
      {"filter sequence is the whole rest", "CoDe=abcdefghijklmnopq ODE", "CoDe=*** ODE"},
      {"CoDe alone", "CoDe=abcdefghijklmnopq", "CoDe=***"},
  });
}

// The quick filter is as blind to letter case as the patterns: every
// credential parameter is masked in every mix of cases, alone in the text.
TEST(KeysTest, MixedCaseParameters) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"ToKeN=abcdefghij", "ToKeN=***"},
      {"tOKEn=abcdefghij", "tOKEn=***"},
      {"toKen: abcdefghij", "toKen: ***"},
      {"{\"ToKen\": \"abcdefghij\"}", "{\"ToKen\": \"***\"}"},
      {"Refresh_Token=abcdefghij", "Refresh_Token=***"},
      {"rEfReSh_ToKeN=abcdefghij", "rEfReSh_ToKeN=***"},
      {"Access_Token=abcdefghij", "Access_Token=***"},
      {"aCCESS_tOKEN=abcdefghij", "aCCESS_tOKEN=***"},
      {"Code_Verifier=abcdefghij", "Code_Verifier=***"},
      {"cOdE_vErIfIeR=abcdefghij", "cOdE_vErIfIeR=***"},
      {"CoDe=abcdefghijklmnopq", "CoDe=***"},
      {"cODe=abcdefghijklmnopq", "cODe=***"},
      {"Code=abcdefghijklmnopq", "Code=***"},
      {"?x=1&OdE=1&cOde=abcdefghijklmnopq", "?x=1&OdE=1&cOde=***"},
      // Still whole words only, and the value must be long enough.
      {"MyToKeN=abcdefghij", "MyToKeN=abcdefghij"},
      {"ToKeN=abcdefg", "ToKeN=abcdefg"},
      {"CoDe=abcdefghijklmno", "CoDe=abcdefghijklmno"},
      // Near-misses the filter lets through unchanged.
      {"OKE", "OKE"},
      {"oDd", "oDd"},
      {"kOde", "kOde"},
  };
  for (const auto& c : cases) EXPECT_EQ(Keys(c.in), c.want) << c.in;
}

TEST(KeysTest, StepsRunInOrder) {
  RunCases({
      // The maker key is masked first; what is left of it is still a long
      // enough parameter value for the third step.
      {"key as parameter value", "token=sk-kelmo-abcdefgh", "token=******"},
      {"key after a colon and blank", "key: sk-kelmo-abcdefgh", "key: sk-kelmo-***"},
      {"jwt as parameter value", "access_token=eyJaaaaaa.bbbbbb.cccccc", "access_token=eyJ***"},
      {"all at once", "sk-orim-abcd eyJaaaaaa.bbbbbb.cccccc code=abcdefghijklmnopqr",
       "sk-orim-*** eyJ*** code=***"},
  });
}

TEST(KeysTest, QuickFiltersPassEverySeparatorThePatternsTake) {
  // A pattern runs only when the text has the byte it cannot match without
  // ("-" of a key, "." of a token, ":" or "=" after a parameter word, past
  // blanks and quotes); these have it in every place the patterns allow.
  const std::string kelvin = "to\xE2\x84\xAA" "en";  // k as the Kelvin sign
  RunCases({
      {"quote, blanks, colon, quote", "{\"token\" :\t\"abcdefghij\"}", "{\"token\" :\t\"***\"}"},
      {"line breaks before the sign", "access_token\r\n\f= abcdefghij", "access_token\r\n\f= ***"},
      {"colon right after", "Code_Verifier:abcdefghij", "Code_Verifier:***"},
      {"code after other signs", "a=1:b=2&code=abcdefghijklmnopq", "a=1:b=2&code=***"},
      {"sign first, word later", "=token abcdefghij", "=token abcdefghij"},
      {"base64 with padding", "iVBORw0KGgoAAAANSUhEUgtokenCodeXYZ==", "iVBORw0KGgoAAAANSUhEUgtokenCodeXYZ=="},
      {"key at the start", "sk-kelmo-abcd1234", "sk-kelmo-***"},
      {"token without its dots", "eyJhbGciOieyJzdWIic2lnbmF0", "eyJhbGciOieyJzdWIic2lnbmF0"},
      // Letter case as the pattern takes it: the Kelvin sign is a k, and
      // only a plain "oken" or "ode" elsewhere lets the pattern run.
      {"kelvin sign alone", kelvin + "=abcdefghij", kelvin + "=abcdefghij"},
      {"kelvin sign beside a plain word", kelvin + "=abcdefghij code", kelvin + "=*** code"},
  });
}

// Every credential holds one of the bytes callers may look for first: with
// those bytes blanked, no masked text of the tables above is masked any more.
TEST(KeysTest, EveryCredentialHoldsACredentialByte) {
  const std::string masked[] = {
      "key sk-kelmo-abcd1234 end", "eyJaaaaaa.bbbbbb.cccccc", "token=abcdefghij",
      "{\"access_token\": \"abcdefghij\"}", "Code_Verifier:abcdefghij", "code=abcdefghijklmnopq",
      "refresh_token = abcdefghij",
  };
  for (const std::string& text : masked) {
    ASSERT_NE(Keys(text), text) << text;
    ASSERT_NE(text.find_first_of(kCredentialBytes), std::string::npos) << text;
    std::string blanked = text;
    for (char& c : blanked) {
      if (kCredentialBytes.find(c) != std::string_view::npos) c = ' ';
    }
    EXPECT_EQ(Keys(blanked), blanked) << text;
  }
}

TEST(KeysTest, RvalueOverloadGivesSameResult) {
  std::string s = "token=abcdefghij";
  EXPECT_EQ(Keys(std::move(s)), "token=***");
  std::string plain = "nothing to see";
  EXPECT_EQ(Keys(std::move(plain)), "nothing to see");
}

TEST(LogfTest, MasksEveryLine) {
  std::vector<std::string> lines;
  base::LogFunc sink = [&](std::string_view line) { lines.emplace_back(line); };
  auto log = Logf(sink);
  ASSERT_TRUE(log);
  base::Logf(log, "{} {}", "50% of", "token=abcdefghij");
  base::Logf(log, "plain %s line");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "50% of token=***");
  EXPECT_EQ(lines[1], "plain %s line");
}

TEST(LogfTest, AbsentStaysAbsent) { EXPECT_FALSE(Logf(nullptr)); }

}  // namespace
}  // namespace orim::redact
