#include "auth/secret.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <re2/re2.h>

#include <cstdlib>
#include <latch>
#include <set>
#include <thread>

#include "base/base64.h"
#include "base/py.h"

namespace orim::auth {
namespace {

TEST(Secret, TokensDigestsAndComparison) {
  auto t = RandomToken();
  ASSERT_TRUE(t);
  EXPECT_TRUE(re2::RE2::FullMatch(*t, "[A-Za-z0-9_-]{43}")) << *t;
  EXPECT_EQ(Digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(equalBytes("secret", "secret"));
  EXPECT_FALSE(equalBytes("secret", "secreT"));
  EXPECT_FALSE(equalBytes("secret", "secret1"));
  EXPECT_TRUE(equalBytes("", ""));
  EXPECT_EQ(Base32(std::string_view("\x00\x01\x02\x03\x04", 5), false), "AAAQEAYE");
  EXPECT_EQ(Base32("f", true), "MY======");
}

// Random bytes of every size come whole and differ from draw to draw, and
// drawing them leaves OpenSSL's generator unmade (its set-up is memory the
// idle server does not need). The check runs in a fresh copy of this
// program, where nothing else has used OpenSSL yet: a DRBG type can only be
// chosen before the first generator exists.
TEST(SecretDeathTest, RandomBytes) {
  // Eight draws: of 16 bytes or more no two may agree (the chance that any
  // do is below 2^-120); a single byte repeats often (three draws agree
  // somewhere about once in a hundred), so there only all eight alike
  // fails, a chance of 2^-56.
  for (size_t n : {0, 1, 16, 32, 257, 1 << 20}) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
      auto b = RandomBytes(n);
      ASSERT_TRUE(b) << n;
      ASSERT_EQ(b->size(), n);
      seen.insert(*b);
    }
    if (n == 0) {
      EXPECT_EQ(seen.size(), 1u);
    } else if (n < 16) {
      EXPECT_GT(seen.size(), 1u) << n;
    } else {
      EXPECT_EQ(seen.size(), 8u) << n;
    }
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!RandomBytes(32) || !RandomToken()) std::_Exit(2);
        std::_Exit(RAND_set_DRBG_type(nullptr, nullptr, nullptr, nullptr, nullptr) == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Secret, PyInt) {
  struct Case {
    const char* in;
    std::optional<int> want;
  } cases[] = {
      {"32768", 32768},   {" 32_768 ", 32768}, {"+5", 5},          {"-5", -5},
      {"32__768", {}},    {"_32768", {}},      {"32768_", {}},     {"-_5", {}},
      {"+-5", {}},        {"", {}},            {"12a", {}},        {"2147483647", 2147483647},
      {"2147483648", {}}, {"-2147483648", -2147483647 - 1},       {"4294967296", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(base::PyIntASCII32(c.in), c.want) << c.in;
}

TEST(Secret, PasswordHashes) {
  auto h = HashPassword("correct horse");
  ASSERT_TRUE(h);
  EXPECT_TRUE(re2::RE2::FullMatch(*h, R"(^scrypt\$32768\$8\$1\$[A-Za-z0-9+/]{22}==\$[A-Za-z0-9+/]{43}=$)")) << *h;
  EXPECT_TRUE(CheckPassword("correct horse", *h));
  EXPECT_FALSE(CheckPassword("correct horsf", *h));

  // Underscores as Python reads them: 32_768 is 32768.
  std::string under = *h;
  under.replace(under.find("32768"), 5, "32_768");
  EXPECT_TRUE(CheckPassword("correct horse", under));

  const std::string salt = base::Base64Encode(std::string(16, 's'));
  const std::string key = base::Base64Encode(std::string(32, 'k'));
  auto with = [&](const std::string& params) { return "scrypt$" + params + "$" + salt + "$" + key; };
  const std::vector<std::string> malformed = {
      with("1$8$1"),       with("1000$8$1"),  with("16$8$0"),     with("16$8$17"),     with("16$0$1"),
      with("32__768$8$1"), with("_32768$8$1"), with("32768_$8$1"), with("4294967296$8$1"),
      with("65536$8$1"),  // r x (N + p) over 524288
      "SCRYPT$16$8$1$" + salt + "$" + key, with("16$8$1") + "$extra", "scrypt$16$8$1$" + salt,
      "scrypt$16$8$1$!!!!$" + key, "", "plain",
  };
  for (const auto& m : malformed) EXPECT_FALSE(CheckPassword("pw", m)) << m;
}

TEST(Secret, SlotsAreFourAndACancelledWaiterRunsNothing) {
  std::latch held(kHashSlots), release(1);
  std::vector<std::jthread> holders;
  for (int i = 0; i < kHashSlots; i++) {
    holders.emplace_back([&] {
      ASSERT_TRUE(WithSlot(base::Context::Background(), [&] {
        held.count_down();
        release.wait();
      }));
    });
  }
  held.wait();
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  bool ran = false;
  std::jthread waiter([&, ctx = ctx] {
    auto r = WithSlot(ctx, [&] { ran = true; });
    EXPECT_FALSE(r);
  });
  cancel();
  waiter.join();
  EXPECT_FALSE(ran);
  release.count_down();
  holders.clear();
  EXPECT_TRUE(WithSlot(base::Context::Background(), [&] { ran = true; }));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace orim::auth
