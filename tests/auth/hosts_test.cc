/*
 * Checks the rules that decide which peers, hosts and origins are accepted, as tables of input and
 * expected answer. All of them are functions of their arguments and a Config, so the cases stand
 * alone and can be reordered. Much of the work lies in normalising text first: case, blanks,
 * ports, brackets and trailing dots.
 */
#include "auth/hosts.h"

#include <gtest/gtest.h>

namespace orim::auth {
namespace {

TEST(Hosts, TrustedProxy) {
  config::Config cfg;
  cfg.TrustedProxy = " 10.1.2.3/8, 192.168.1.5 ,word,, fd00::1/64, ::2%eth0";
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"10.1.2.3", true}, {"10.255.0.1", true}, {"192.168.1.5", true}, {"192.168.1.6", false},
      {"word", false}, {"::ffff:10.1.2.3", false}, {"fd00::abcd", true}, {"fd01::1", false},
      {"::2", true}, {"", false}, {"11.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Trusted(cfg, c.addr), c.want) << c.addr;
  EXPECT_EQ(networks(cfg.TrustedProxy).size(), 4u);
}

TEST(Hosts, IsTLS) {
  config::Config cfg;
  cfg.TrustedProxy = "10.0.0.0/8";
  // A scheme of https or wss settles it. Otherwise proto counts, only from a peer in TrustedProxy
  // and only by its first value, with blanks and case ignored: "http, https" is false.
  struct Case {
    const char *scheme, *peer, *proto;
    bool want;
  } cases[] = {
      {"http", "10.0.0.7", " HTTPS , http", true},
      {"http", "192.0.2.1", "https", false},
      {"https", "192.0.2.1", "http", true},
      {"wss", "", "", true},
      {"http", "10.0.0.7", "http, https", false},
      {"http", "10.0.0.7", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTLS(cfg, c.scheme, c.peer, c.proto), c.want) << c.scheme << c.proto;
}

TEST(Hosts, HostnameAndHostOK) {
  // A bare ::1 must come through whole, its last colon not taken for the start of a port.
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"Example.COM.:8080", "example.com"}, {"[::1]:8080", "::1"}, {"::1", "::1"}, {" localhost ", "localhost"},
      {"[fe80::1", "fe80::1"}, {"host..", "host"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Hostname(c.in), c.want) << c.in;

  config::Config cfg;
  // Entries are normalised like the request's host, and the empty one is dropped, so it cannot let
  // an empty host pass.
  cfg.AllowedHosts = {"Agent.Example.", ""};
  EXPECT_FALSE(HostOK(cfg, ""));
  EXPECT_TRUE(HostOK(cfg, "LOCALHOST:3000"));
  EXPECT_TRUE(HostOK(cfg, "[::1]:8790"));
  EXPECT_TRUE(HostOK(cfg, "agent.example:443"));
  EXPECT_FALSE(HostOK(cfg, "evil.example"));
  EXPECT_EQ(AllowedHosts(cfg), (std::set<std::string>{"localhost", "127.0.0.1", "::1", "agent.example"}));
}

TEST(Hosts, OriginOK) {
  struct Case {
    const char *origin, *host;
    bool want;
  } cases[] = {
      {"http://localhost:8080", "localhost:8080", true},
      {"https://agent.example", "agent.example:443", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://localhost:8080", "localhost:8081", false},
      {"null", "localhost:8080", false},
      {"http://[127.0.0.1]:8080", "127.0.0.1:8080", false},
      {"app://localhost", "localhost", true},
      {"app://localhost", "localhost:80", false},
      {"http://localhost:65536", "localhost:65536", false},
      {"http://localhost:80a", "localhost:80", false},
      {"http://localhost", "localhost:80", true},
      {"http://LOCALHOST:80", "localhost", true},
      {"http://user@localhost:8080", "localhost:8080", true},
      {" \thttp://local\nhost:8080", "localhost:8080", true},
      {"http://[::1:8080", "localhost:8080", false},
      {"http://localhost:8080", "[::1]:8080", false},
      {"http://", "localhost", false},
      {"1http://localhost", "localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(OriginOK(c.origin, c.host), c.want) << c.origin << " " << c.host;
}

TEST(Hosts, IsLoopback) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"localhost.", true}, {"127.8.9.10", true}, {"::1", true}, {"::ffff:127.0.0.1", true},
      {"[::1]:80", true}, {"localhost.example", false}, {"localhostx", false}, {"0.0.0.0", false},
      {"10.0.0.1", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopback(c.host), c.want) << c.host;
}

}  // namespace
}  // namespace orim::auth
