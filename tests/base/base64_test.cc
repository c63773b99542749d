/*
 * Checks two Base64 encoders against one decoder that accepts either alphabet, and that malformed
 * text gives no value at all instead of a partial one.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace orim::base {
namespace {

TEST(Base64, BothAlphabetsWithPadding) {
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the two places where the
  // alphabets differ.
  struct {
    std::string raw, url, std;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "-_-_", "+/+/"},
      {std::string("\0\xfe", 2), "AP4=", "AP4="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URLEncode(c.raw), c.url);
    EXPECT_EQ(Base64Encode(c.raw), c.std);
    EXPECT_EQ(Base64Decode(c.url), c.raw) << c.url;
    EXPECT_EQ(Base64Decode(c.std), c.raw) << c.std;
  }
  // The alphabets may even be mixed.
  EXPECT_EQ(Base64Decode("-/+_"), "\xfb\xff\xbf");
}

TEST(Base64, MalformedTextDecodesToNothing) {
  for (std::string bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "====", "Zm9v\n",
                          "Z m9"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace orim::base
