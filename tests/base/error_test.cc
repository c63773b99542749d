#include "base/error.h"

#include <gtest/gtest.h>

namespace orim {
namespace {

inline constexpr ErrorKind kErrTestA{"a"};
inline constexpr ErrorKind kErrTestB{"b"};

Result<int> Half(int v) {
  if (v % 2 != 0) return Error(kErrTestA, fmt::format("odd: {}", v));
  return v / 2;
}

Result<int> Quarter(int v) {
  int h = TRY(Half(v));
  int q = TRY(Half(h));
  return q;
}

Result<void> CheckEven(int v) {
  TRY(Half(v));
  return Ok();
}

Result<void> Twice(int v) {
  TRY(CheckEven(v));
  TRY(CheckEven(v / 2));
  return {};
}

TEST(ErrorTest, TryPropagatesAndYields) {
  EXPECT_EQ(*Quarter(8), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "odd: 3");
  EXPECT_TRUE(Is(r.error(), kErrTestA));
  EXPECT_TRUE(Twice(4).has_value());
  EXPECT_FALSE(Twice(6).has_value());
}

struct HttpStatus {
  int code;
};

TEST(ErrorTest, WrapKeepsCauseKindAndDetail) {
  Error inner = Error(kErrTestB, "locked").WithDetail(HttpStatus{409});
  Error outer = Wrap(inner, "cannot open");
  EXPECT_EQ(outer.What(), "cannot open: locked");
  EXPECT_TRUE(Is(outer, kErrTestB));
  EXPECT_FALSE(Is(outer, kErrTestA));
  ASSERT_NE(As<HttpStatus>(outer), nullptr);
  EXPECT_EQ(As<HttpStatus>(outer)->code, 409);
  EXPECT_EQ(As<int>(outer), nullptr);
}

}  // namespace
}  // namespace orim
