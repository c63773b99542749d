/*
 * Checks how errors travel: TRY returns them early through a chain of small helpers, Wrap adds
 * text in front while kind and detail stay reachable, and path errors keep their system code.
 */
#include "base/error.h"
#include "base/syserr.h"

#include <gtest/gtest.h>

namespace orim {
namespace {

inline constexpr ErrorKind kErrTestA{"a"};
inline constexpr ErrorKind kErrTestB{"b"};

Result<int> Half(int v) {
  if (v % 2 != 0) return Error(kErrTestA, fmt::format("odd: {}", v));
  return v / 2;
}

// Quarter(8) goes 8, 4, 2. Quarter(6) gets 3 from the first step, and the second returns its error
// "odd: 3" unchanged.
Result<int> Quarter(int v) {
  int h = TRY(Half(v));
  int q = TRY(Half(h));
  return q;
}

// TRY stands as a statement here: the halved value is discarded, but an error still returns early.
Result<void> CheckEven(int v) {
  TRY(Half(v));
  return Ok();
}

// 6 passes the first check and fails the second with 3, so both calls must be tested for errors.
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
  // Details are found by their own type; the int inside HttpStatus does not count.
  EXPECT_EQ(As<int>(outer), nullptr);
}

// A full disk (or spent quota) names the folder it happened in; other
// errors keep the system's text alone.
TEST(ErrorTest, PathErrorsOfAFullDisk) {
  struct Case {
    std::string op, path;
    int code;
    std::string what;
  };
  // The folder is what precedes the last slash: "/x" gives "/", and a bare file name gives ".".
  const Case cases[] = {
      {"write", "/data/run/1.json.tmp", ENOSPC,
       "write /data/run/1.json.tmp: the disk holding /data/run is full (no space left on device)"},
      {"open", "/x", EDQUOT, "open /x: the disk holding / is full (disk quota exceeded)"},
      {"write", "f.tmp", ENOSPC, "write f.tmp: the disk holding . is full (no space left on device)"},
      {"open", "/data/x", ENOENT, "open /data/x: no such file or directory"},
  };
  for (const auto& c : cases) {
    const Error e = base::PathErrno(c.op, c.path, c.code);
    EXPECT_EQ(e.What(), c.what);
    EXPECT_EQ(base::PathErrorCode(e), c.code);
  }
}

}  // namespace
}  // namespace orim
