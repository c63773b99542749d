#include "netproxy/ip.h"

#include <gtest/gtest.h>

#include <string>

namespace orim::netproxy {
namespace {

TEST(IP, ParseAndCanonicalText) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: does not parse
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"010.1.2.3", nullptr},
      {"256.1.2.3", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.", nullptr},
      {"1.2.3.4%eth0", nullptr},
      {"::1", "::1"},
      {"::", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80::1%", nullptr},
      {"::ffff:10.2.3.4", "::ffff:10.2.3.4"},
      {"::ffff:a02:304", "::ffff:10.2.3.4"},
      {"[::1]", nullptr},
      {"", nullptr},
      {"shop.test", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(ip.has_value()) << c.in;
    } else {
      ASSERT_TRUE(ip.has_value()) << c.in;
      EXPECT_EQ(ip->String(), c.want) << c.in;
    }
  }
}

TEST(IP, RefusesANul) {
  // The C address parser stops at a NUL; the address must not.
  using namespace std::string_literals;
  for (const std::string& in : {"::1\0.attacker.example"s, "::1\0"s, "127.0.0.1\0"s, "\0::1"s,
                                "fe80::1%eth\0x"s, "10.0.0.1\0.x"s}) {
    EXPECT_FALSE(IP::Parse(in).has_value()) << in;
  }
  EXPECT_FALSE(Prefix::Parse("::1\0x/128"s).has_value());
}

TEST(IP, MappedAndLoopback) {
  auto m = IP::Parse("::ffff:127.0.0.9");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Is6());
  EXPECT_TRUE(m->Is4In6());
  EXPECT_TRUE(m->Unmap().Is4());
  EXPECT_EQ(m->Unmap().String(), "127.0.0.9");
  EXPECT_TRUE(m->IsLoopback());
  EXPECT_TRUE(IP::Parse("::1")->IsLoopback());
  EXPECT_FALSE(IP::Parse("::2")->IsLoopback());
  EXPECT_FALSE(IP::Parse("128.0.0.1")->IsLoopback());
}

TEST(Prefix, ParseMaskContains) {
  auto p = Prefix::Parse("10.1.2.3/8");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Masked().String(), "10.0.0.0/8");
  EXPECT_TRUE(p->Masked().Contains(*IP::Parse("10.200.0.1")));
  EXPECT_FALSE(p->Masked().Contains(*IP::Parse("11.0.0.1")));
  // Families never mix: a mapped address is IPv6 until unmapped.
  EXPECT_FALSE(p->Masked().Contains(*IP::Parse("::ffff:10.0.0.1")));

  auto v6 = Prefix::Parse("2001:db8::/32");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->Contains(*IP::Parse("2001:db8:ffff::1")));
  EXPECT_FALSE(v6->Contains(*IP::Parse("2001:db9::1")));
  EXPECT_EQ(Prefix::Parse("2001:db8::1/33")->Masked().String(), "2001:db8::/33");
  EXPECT_TRUE(Prefix::Parse("0.0.0.0/0")->Contains(*IP::Parse("8.8.8.8")));

  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/08", "10.0.0.0", "::/129",
                          "fe80::%eth0/64", "x/8"}) {
    EXPECT_FALSE(Prefix::Parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace orim::netproxy
