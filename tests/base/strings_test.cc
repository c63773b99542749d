#include "base/strings.h"

#include <gtest/gtest.h>

namespace orim::base {
namespace {

TEST(StringsTest, QuoteMatchesGoForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"frobnicate", "\"frobnicate\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xFF", "\"\\xff\""},
      {"\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85", "\"\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85\""},
      {"\xE2\x80\x8C", "\"\\u200c\""},  // ZWNJ is a format character
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
}

TEST(StringsTest, SplitJoinTrim) {
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
  EXPECT_EQ(TrimSpace("  x y \n"), "x y");
}

}  // namespace
}  // namespace orim::base
