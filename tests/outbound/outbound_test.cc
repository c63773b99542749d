// The client against local servers on 127.0.0.1 and real local proxies.
// Private, link-local and reserved targets are reached only through the
// resolver and dialler seams: a test Dial connects to the local server
// whatever address the client asks for, so nothing leaves the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

#include "fakes/httpserver/server.h"
#include "outbound/outbound.h"
#include "winproc/winproc.h"

namespace orim::outbound {
namespace {

using fakes::HttpReply;
using fakes::HttpRequest;
using fakes::HttpServer;
using netproxy::IP;

// Dialler that sends every connection to the local server and records the
// endpoints it was asked for.
struct LocalDial {
  int port;
  std::shared_ptr<std::vector<Endpoint>> asked = std::make_shared<std::vector<Endpoint>>();
  DialFunc Func() const {
    return [port = port, asked = asked](const Endpoint& ep) -> Result<Endpoint> {
      asked->push_back(ep);
      return Endpoint{ep.Host, IP::V4(127, 0, 0, 1), port};
    };
  }
};

// Resolver from a fixed table.
ResolveFunc Table(std::map<std::string, std::vector<std::string>> t) {
  return [t](const base::Context&, const std::string& host) -> Result<std::vector<IP>> {
    auto it = t.find(host);
    if (it == t.end()) return Errorf("lookup {}: no such host", host);
    std::vector<IP> out;
    for (const auto& a : it->second) out.push_back(*IP::Parse(a));
    return out;
  };
}

HttpReply Echo(const HttpRequest& r) {
  HttpReply rep;
  rep.body = r.method + " " + r.target;
  for (const auto& [k, v] : r.headers) rep.headers.push_back({"X-Echo-" + k, v});
  if (!r.body.empty()) rep.headers.push_back({"X-Echo-Body", r.body});
  return rep;
}

Request Get(std::string url) { return Request{"GET", std::move(url), {}, {}}; }

std::string Body(const Client& c, Response& r) {
  auto b = c.ReadAll(r);
  EXPECT_TRUE(b.has_value()) << b.error().What();
  return b.value_or("");
}

TEST(Client, ZeroOptionsDefaults) {
  HttpServer srv([](const HttpRequest&) {
    HttpReply r;
    r.status = 302;
    r.headers = {{"Location", "/elsewhere"}};
    return r;
  });
  auto c = New(Options{});
  EXPECT_EQ(c.Opts().Timeout, std::chrono::seconds(20));
  EXPECT_EQ(c.Opts().MaxResponse, 1 << 20);
  EXPECT_FALSE(c.Opts().Guard);
  EXPECT_FALSE(c.Opts().FollowRedirects);
  auto r = c.Do(base::Context(), Get(srv.URL("/start")));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->StatusCode, 302);
  EXPECT_EQ(r->Status, "302 Found");
  EXPECT_EQ(HeaderGet(r->Header, "location"), "/elsewhere");
  EXPECT_EQ(srv.Requests(), 1);
}

TEST(Client, HeadersAndMethods) {
  HttpServer srv(Echo);
  Options o;
  o.Header = {{"x-default", {"d"}}, {"User-Agent", {"orim-test"}}, {"Authorization", {"Bearer client"}}};
  auto c = New(o);
  Request req = Get(srv.URL("/h?x=1"));
  HeaderSet(req.Header, "User-Agent", "mine");
  req.Header["authorization"] = {"Bearer mine"};  // a name not in canonical form still wins
  auto r = c.Do(base::Context(), req);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(Body(c, *r), "GET /h?x=1");
  EXPECT_EQ(HeaderGet(r->Header, "X-Echo-X-Default"), "d");
  EXPECT_EQ(HeaderGet(r->Header, "X-Echo-User-Agent"), "mine");
  EXPECT_EQ(HeaderGet(r->Header, "X-Echo-Authorization"), "Bearer mine");
  // libcurl's own defaults are not sent.
  EXPECT_EQ(HeaderGet(r->Header, "X-Echo-Accept"), "");

  Request post{"POST", srv.URL("/p"), {}, "a=1"};
  r = c.Do(base::Context(), post);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Body(c, *r), "POST /p");
  EXPECT_EQ(HeaderGet(r->Header, "X-Echo-Body"), "a=1");
  EXPECT_EQ(HeaderGet(r->Header, "X-Echo-Content-Type"), "");

  r = c.Do(base::Context(), Request{"DELETE", srv.URL("/d"), {}, {}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Body(c, *r), "DELETE /d");

  r = c.Do(base::Context(), Request{"HEAD", srv.URL("/x"), {}, {}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Body(c, *r), "");

  Request bad = Get(srv.URL("/"));
  HeaderSet(bad.Header, "X-Bad", "a\r\nInjected: 1");
  auto e = c.Do(base::Context(), bad);
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(e.error().What().find("invalid header field value for \"X-Bad\""), std::string::npos);
  EXPECT_FALSE(c.Do(base::Context(), Get("ftp://127.0.0.1/")).has_value());
}

TEST(Client, ConnectionReuse) {
  HttpServer srv(Echo);
  auto c = New(Options{});
  for (int i = 0; i < 5; ++i) {
    auto r = c.Do(base::Context(), Get(srv.URL("/n")));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(Body(c, *r), "GET /n");
  }
  EXPECT_EQ(srv.Requests(), 5);
  EXPECT_EQ(srv.Connections(), 1);
}

TEST(Client, EnvironmentProxiesNeverApply) {
  HttpServer srv(Echo);
  fakes::DeadPort dead;
  const std::string bad = "http://127.0.0.1:" + std::to_string(dead.Port());
  for (const char* k : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) ::setenv(k, bad.c_str(), 1);
  ::setenv("NO_PROXY", "", 1);
  // A name that is not loopback by our rules, so a proxy would be asked.
  auto c = New(Options{});
  auto r = c.Do(base::Context(), Get("http://127.1:" + std::to_string(srv.Port()) + "/e"));
  for (const char* k : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY"}) ::unsetenv(k);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(Body(c, *r), "GET /e");
}

TEST(Guard, RefusesPrivateTargets) {
  fakes::DeadPort nowhere;
  LocalDial dial{nowhere.Port()};
  Options o;
  o.SSRFGuard = true;
  o.Dial = dial.Func();
  o.Resolve = Table({{"intranet.test", {"192.168.1.1"}}});
  auto c = New(o);
  struct Case {
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9/", "Get \"http://127.0.0.1:9/\": 127.0.0.1 points to a private, local or reserved address (127.0.0.1)"},
      {"http://10.1.2.3/", "Get \"http://10.1.2.3/\": 10.1.2.3 points to a private, local or reserved address (10.1.2.3)"},
      {"http://169.254.169.254/latest",
       "Get \"http://169.254.169.254/latest\": 169.254.169.254 points to a private, local or reserved address "
       "(169.254.169.254)"},
      {"http://[fd00::1]/", "Get \"http://[fd00::1]/\": fd00::1 points to a private, local or reserved address (fd00::1)"},
      {"http://intranet.test/a?token=zzz",
       "Get \"http://intranet.test/a?***\": intranet.test points to a private, local or reserved address "
       "(192.168.1.1)"},
  };
  for (const auto& cs : cases) {
    auto r = c.Do(base::Context(), Get(cs.url));
    ASSERT_FALSE(r.has_value()) << cs.url;
    EXPECT_EQ(r.error().What(), cs.want);
    EXPECT_TRUE(Is(r.error(), kErrBlocked)) << cs.url;
    ASSERT_NE(As<BlockedError>(r.error()), nullptr);
  }
  EXPECT_TRUE(dial.asked->empty()) << "a refused address reached the dialler";
}

TEST(Guard, PublicAddressPasses) {
  HttpServer srv(Echo);
  LocalDial dial{srv.Port()};
  Options o;
  o.SSRFGuard = true;
  o.Dial = dial.Func();
  o.Resolve = Table({{"public.test", {"93.184.216.34"}}});
  auto c = New(o);
  auto r = c.Do(base::Context(), Get("http://public.test/p"));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(Body(c, *r), "GET /p");
  ASSERT_EQ(dial.asked->size(), 1u);
  EXPECT_EQ((*dial.asked)[0].Host, "public.test");
  EXPECT_EQ((*dial.asked)[0].Addr.String(), "93.184.216.34");
  EXPECT_EQ((*dial.asked)[0].Port, 80);

  // A name with a blocked and a public address: only the public one is dialled.
  dial.asked->clear();
  o.Resolve = Table({{"mixed.test", {"10.0.0.7", "93.184.216.34"}}});
  c = New(o);
  r = c.Do(base::Context(), Get("http://mixed.test/m"));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  for (const auto& ep : *dial.asked) EXPECT_EQ(ep.Addr.String(), "93.184.216.34");
}

TEST(Guard, LoopbackGuard) {
  HttpServer srv(Echo);
  Options o;
  o.Guard = LoopbackGuard();
  auto c = New(o);
  auto r = c.Do(base::Context(), Get(srv.URL("/l")));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(Body(c, *r), "GET /l");

  LocalDial dial{srv.Port()};
  o.Dial = dial.Func();
  c = New(o);
  r = c.Do(base::Context(), Get("http://[::1]:8080/six"));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(Body(c, *r), "GET /six");
  auto e = c.Do(base::Context(), Get("http://10.0.0.1/"));
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(Is(e.error(), kErrBlocked));
  EXPECT_EQ(dial.asked->size(), 1u);
}

// A host that percent-decodes to text with a NUL would be checked as one
// name and resolved as another (the resolver stops at the NUL). The client
// refuses such a URL before any lookup or connection, with or without a
// guard, and also when a redirect points at it.
TEST(Guard, HostWithANulIsRefusedBeforeConnecting) {
  const std::string nul_url = "http://%3A%3A1%00.attacker.example/";
  HttpServer srv([&](const HttpRequest& r) {
    HttpReply rep;
    if (r.target == "/jump") {
      rep.status = 302;
      rep.headers = {{"Location", nul_url}};
    }
    return rep;
  });
  LocalDial dial{srv.Port()};
  auto lookups = std::make_shared<int>(0);
  struct Case {
    const char* name;
    bool ssrf;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"no guard", false, false},
      {"strict guard", true, false},
      {"loopback guard", false, true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Options o;
    o.SSRFGuard = cs.ssrf;
    if (cs.loopback) o.Guard = LoopbackGuard();
    o.Dial = dial.Func();
    o.Resolve = [lookups](const base::Context&, const std::string&) -> Result<std::vector<IP>> {
      ++*lookups;
      return std::vector<IP>{IP::V4(93, 184, 216, 34)};
    };
    o.FollowRedirects = true;
    auto c = New(o);
    auto r = c.Do(base::Context(), Get(nul_url));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().What().find("invalid URL"), std::string::npos) << r.error().What();
    EXPECT_EQ(srv.Requests(), 0);
  }
  EXPECT_TRUE(dial.asked->empty()) << "a NUL host reached the dialler";
  EXPECT_EQ(*lookups, 0) << "a NUL host reached the resolver";

  // A redirect to such a host ends the request at the hop that names it.
  Options o;
  o.FollowRedirects = true;
  auto c = New(o);
  auto r = c.Do(base::Context(), Get(srv.URL("/jump")));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().What().find("failed to parse Location header"), std::string::npos)
      << r.error().What();
  EXPECT_EQ(srv.Requests(), 1);
}

TEST(Caps, DeclaredLength) {
  HttpServer srv([](const HttpRequest&) {
    HttpReply r;
    r.body = std::string(11, 'a');
    return r;
  });
  Options o;
  o.MaxResponse = 10;
  auto c = New(o);
  auto r = c.Do(base::Context(), Get(srv.URL("/big")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "Get \"" + srv.URL("/big") + "\": response from 127.0.0.1:" + std::to_string(srv.Port()) +
                                  " is larger than 10 bytes: response too large");
  EXPECT_TRUE(Is(r.error(), kErrTooLarge));
  o.MaxResponse = 11;
  c = New(o);
  r = c.Do(base::Context(), Get(srv.URL("/big")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Body(c, *r), std::string(11, 'a'));
}

TEST(Caps, StreamedBody) {
  HttpServer srv([](const HttpRequest& q) {
    HttpReply r;
    r.chunked = true;
    r.body = std::string(q.target == "/eleven" ? 11 : 10, 'b');
    return r;
  });
  Options o;
  o.MaxResponse = 10;
  auto c = New(o);
  auto r = c.Do(base::Context(), Get(srv.URL("/eleven")));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->ContentLength, -1);
  std::string got;
  char buf[4];
  Result<size_t> n = size_t{0};
  while ((n = r->Body.Read(buf)) && *n > 0) got.append(buf, *n);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(got, std::string(10, 'b'));
  EXPECT_EQ(n.error().What(), "response from 127.0.0.1:" + std::to_string(srv.Port()) +
                                  " is larger than 10 bytes: response too large");
  // Through ReadAll the same failure comes back redacted, still ErrTooLarge.
  r = c.Do(base::Context(), Get(srv.URL("/eleven")));
  auto all = c.ReadAll(*r);
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(Is(all.error(), kErrTooLarge));
  r = c.Do(base::Context(), Get(srv.URL("/ten")));
  EXPECT_EQ(Body(c, *r), std::string(10, 'b'));
}

// A cap of INT64_MAX means no cap: reading one byte past it is never
// computed, so the largest cap reads the body like any other.
TEST(Caps, LargestCapReadsTheWholeBody) {
  HttpServer srv([](const HttpRequest&) {
    HttpReply r;
    r.chunked = true;
    r.body = std::string(100000, 'c');
    return r;
  });
  Options o;
  o.MaxResponse = INT64_MAX;
  auto c = New(o);
  auto r = c.Do(base::Context(), Get(srv.URL("/any")));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(Body(c, *r), std::string(100000, 'c'));
  r = c.Do(base::Context(), Get(srv.URL("/any")));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  auto capped = ReadCapped(*r, INT64_MAX);
  ASSERT_TRUE(capped.has_value()) << capped.error().What();
  EXPECT_EQ(capped->size(), 100000u);
}

TEST(Caps, HugeBodyIsNotReadToItsEnd) {
  HttpServer srv([](const HttpRequest&) {
    HttpReply r;
    r.stream_bytes = 512LL << 20;
    return r;
  });
  auto c = New(Options{});
  auto r = c.Do(base::Context(), Get(srv.URL("/endless")));
  ASSERT_TRUE(r.has_value());
  auto all = c.ReadAll(*r);
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(Is(all.error(), kErrTooLarge));
}

TEST(Caps, ContextLimit) {
  HttpServer srv([](const HttpRequest&) {
    HttpReply r;
    r.chunked = true;
    r.body = std::string(11, 'c');
    return r;
  });
  auto c = New(Options{});
  auto r = c.Do(WithLimit(base::Context(), 10), Get(srv.URL("/")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->RequestLimit, 10);
  auto all = c.ReadAll(*r);
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(Is(all.error(), kErrTooLarge));
  for (int64_t ignored : {0, -5}) {
    r = c.Do(WithLimit(base::Context(), ignored), Get(srv.URL("/")));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(Body(c, *r), std::string(11, 'c'));
  }
  r = c.Do(base::Context(), Get(srv.URL("/")));
  auto capped = ReadCapped(*r, 5);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().What(), "response larger than 5 bytes: response too large");
  r = c.Do(base::Context(), Get(srv.URL("/")));
  EXPECT_EQ(ReadCapped(*r, 11).value(), std::string(11, 'c'));
}

// A body cut short by the peer fails, and keeps failing: it never reads as
// complete after the error.
// SaveBody streams a body of several buffers, sent in pieces, into the file
// with its SHA-256; over the limit it stops with Over and has written no
// byte past the limit.
TEST(Caps, SaveBodyWritesAndHashesInOnePass) {
  std::string body;
  for (size_t i = 0; body.size() < (3u << 20) + 123; ++i) body += std::to_string(i * 7919) + ",";
  HttpServer srv([&](const HttpRequest&) {
    HttpReply r;
    r.chunked = true;
    r.body = body;
    return r;
  });
  std::array<uint8_t, 32> want{};
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), want.data(), &len, EVP_sha256(), nullptr);
  Options o;
  o.MaxResponse = 64 << 20;
  auto c = New(o);
  const struct {
    int64_t limit;
    bool over;
  } cases[] = {{static_cast<int64_t>(body.size()), false}, {INT64_MAX, false},
               {static_cast<int64_t>(body.size()) - 1, true}, {(1 << 20) + 5, true}, {0, true}};
  for (const auto& k : cases) {
    char path[] = "savebody-XXXXXX";  // in the test's own folder
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    auto r = c.Do(base::Context(), Get(srv.URL("/file")));
    ASSERT_TRUE(r.has_value()) << r.error().What();
    auto saved = SaveBody(r->Body, fd, k.limit);
    ::close(fd);
    std::ifstream in(path, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(path);
    ASSERT_TRUE(saved.has_value()) << saved.error().What();
    EXPECT_EQ(saved->Over, k.over) << k.limit;
    if (k.over) {
      EXPECT_LE(static_cast<int64_t>(written.size()), k.limit);
      EXPECT_EQ(written, body.substr(0, written.size()));
    } else {
      EXPECT_EQ(saved->Bytes, static_cast<int64_t>(body.size()));
      EXPECT_EQ(saved->SHA256, want);
      EXPECT_TRUE(written == body) << written.size();
    }
  }
}

TEST(Caps, BodyErrorsAreFinal) {
  HttpServer srv([](const HttpRequest&) {
    HttpReply r;
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
    return r;
  });
  auto c = New(Options{});
  auto r = c.Do(base::Context(), Get(srv.URL("/cut")));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->ContentLength, 100);
  std::string got;
  char buf[64];
  Result<size_t> n = size_t{0};
  while ((n = r->Body.Read(buf)) && *n > 0) got.append(buf, *n);
  ASSERT_FALSE(n.has_value()) << "a truncated body read as complete";
  EXPECT_EQ(got, "0123456789");
  const std::string first = n.error().What();
  for (int i = 0; i < 3; ++i) {
    auto again = r->Body.Read(buf);
    ASSERT_FALSE(again.has_value()) << "read " << i << " after the error gave " << *again;
    EXPECT_EQ(again.error().What(), first);
  }
  r = c.Do(base::Context(), Get(srv.URL("/cut")));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(c.ReadAll(*r).has_value());
}

// A declared length that is not a plain 64-bit count is an error, never an
// exception and never "no length".
TEST(Caps, BadContentLength) {
  // libcurl refuses some forms itself; either way the error names the
  // header.
  for (const std::string length : {"abc", "99999999999999999999", "12x", "-1", "5, 6"}) {
    HttpServer srv([length](const HttpRequest&) {
      HttpReply r;
      r.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\nConnection: close\r\n\r\nhello";
      return r;
    });
    auto c = New(Options{});
    auto r = c.Do(base::Context(), Get(srv.URL("/len")));
    ASSERT_FALSE(r.has_value()) << length << ": accepted, length " << r->ContentLength;
    EXPECT_NE(r.error().What().find("Content-Length"), std::string::npos) << r.error().What();
  }
}

// A server whose paths redirect: /r/N goes to /r/N-1 and /r/0 answers.
HttpReply Chain(const HttpRequest& q, const std::string& other) {
  HttpReply r;
  if (q.target.rfind("/r/", 0) == 0) {
    int n = std::stoi(q.target.substr(3));
    if (n > 0) {
      r.status = 302;
      r.headers = {{"Location", "/r/" + std::to_string(n - 1)}};
      return r;
    }
    r.body = "end " + q.method;
    return r;
  }
  if (q.target == "/away") {
    r.status = 307;
    r.headers = {{"Location", other}};
    return r;
  }
  if (q.target == "/post") {
    r.status = 303;
    r.headers = {{"Location", "/r/0"}};
    return r;
  }
  r.body = "other " + q.target;
  r.headers = {{"X-Auth", q.Header("authorization")}};
  return r;
}

TEST(Redirects, Policy) {
  std::string other;
  HttpServer srv([&](const HttpRequest& q) { return Chain(q, other); });
  Options o;
  o.FollowRedirects = true;
  auto c = New(o);
  auto r = c.Do(base::Context(), Get(srv.URL("/r/4")));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(Body(c, *r), "end GET");
  EXPECT_EQ(r->URL, srv.URL("/r/0"));

  auto e = c.Do(base::Context(), Get(srv.URL("/r/5")));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().What(), "Get \"" + srv.URL("/r/0") + "\": stopped after 5 redirects");

  r = c.Do(base::Context(), Request{"POST", srv.URL("/post"), {}, "x=1"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Body(c, *r), "end GET");

  // Another host is fine without a guard, but the credentials stay behind...
  other = "http://localhost:" + std::to_string(srv.Port()) + "/there";
  Request away = Get(srv.URL("/away"));
  away.Header["authorization"] = {"Bearer t0ken"};
  r = c.Do(base::Context(), away);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(Body(c, *r), "other /there");
  EXPECT_EQ(HeaderGet(r->Header, "X-Auth"), "");
  // ...also a credential that the client adds to every request...
  Options with_auth = o;
  with_auth.Header = {{"Authorization", {"Bearer client"}}};
  auto authed = New(with_auth);
  r = authed.Do(base::Context(), Get(srv.URL("/away")));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(Body(authed, *r), "other /there");
  EXPECT_EQ(HeaderGet(r->Header, "X-Auth"), "");
  // ...and refused under one, while the same origin still works.
  o.Guard = LoopbackGuard();
  c = New(o);
  e = c.Do(base::Context(), Get(srv.URL("/away")));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().What(), "Get \"" + other + "\": refusing a redirect to another origin");
  other = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/same";
  r = c.Do(base::Context(), away);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(Body(c, *r), "other /same");
  EXPECT_EQ(HeaderGet(r->Header, "X-Auth"), "Bearer t0ken");
}

struct CertFixture : ::testing::Test {
  static void SetUpTestSuite() { cert = new fakes::TestCert(fakes::TestCert::Make()); }
  static void TearDownTestSuite() {
    cert->Remove();
    delete cert;
  }
  static fakes::TestCert* cert;
};
fakes::TestCert* CertFixture::cert = nullptr;

using TLS = CertFixture;

TEST_F(TLS, TrustAndHttpsDowngrade) {
  HttpServer plain(Echo);
  std::string target = plain.URL("/plain");
  HttpServer srv(
      [&](const HttpRequest& q) {
        if (q.target == "/down") {
          HttpReply r;
          r.status = 302;
          r.headers = {{"Location", target}};
          return r;
        }
        return Echo(q);
      },
      cert);
  auto untrusting = New(Options{});
  auto e = untrusting.Do(base::Context(), Get(srv.URL("/s")));
  ASSERT_FALSE(e.has_value());

  Options o;
  o.TLS = TLSConfig{cert->cert, ""};
  o.FollowRedirects = true;
  auto c = New(o);
  auto r = c.Do(base::Context(), Get(srv.URL("/s")));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(Body(c, *r), "GET /s");
  e = c.Do(base::Context(), Get(srv.URL("/down")));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().What(), "Get \"" + target + "\": refusing a redirect from https to http");
  EXPECT_EQ(plain.Requests(), 0);

  std::ifstream f(cert->cert);
  std::string pem((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  o.TLS = TLSConfig{"", pem};
  c = New(o);
  r = c.Do(base::Context(), Get(srv.URL("/pem")));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(Body(c, *r), "GET /pem");
}

// Holds slow handlers until the test lets them go (or at_most passes).
// Its LetGo is declared after the server, so the handlers are let go
// however the test ends, before the server joins them.
class Hold {
 public:
  void Wait(std::chrono::seconds at_most) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, at_most, [&] { return released_; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  struct LetGo {
    Hold& h;
    ~LetGo() { h.Release(); }
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST(Client, TimeoutAndCancel) {
  Hold hold;
  HttpServer srv([&](const HttpRequest&) {
    hold.Wait(std::chrono::hours(1));
    return HttpReply{};
  });
  Hold::LetGo let_go{hold};
  Options o;
  o.Timeout = std::chrono::milliseconds(50);
  auto c = New(o);
  auto r = c.Do(base::Context(), Get(srv.URL("/slow")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsTimeout(r.error())) << r.error().What();

  auto [ctx, cancel] = base::Context().WithCancel();
  cancel();
  r = c.Do(ctx, Get(srv.URL("/slow")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrCanceled)) << r.error().What();
}

// A caller's own deadline is the only limit of its request, also when it
// lies beyond the client's time-out; a request without one gets the
// client's time-out, and a caller's deadline shorter than it still ends
// the request.
TEST(Client, CallerDeadlineIsTheOnlyLimit) {
  // "/long" (sent with a caller deadline an hour away) is answered only
  // after "/slow" (sent without a deadline, and only once "/long" was being
  // served) has timed out: had the client's time-out applied to "/long",
  // it would have ended that request first.
  Hold slow, long_reply;
  std::latch long_arrived(1);
  HttpServer srv([&](const HttpRequest& r) {
    if (r.target == "/long") {
      long_arrived.count_down();
      long_reply.Wait(std::chrono::hours(1));
      HttpReply rep;
      rep.body = "late";
      return rep;
    }
    slow.Wait(std::chrono::hours(1));
    return HttpReply{};
  });
  Options o;
  o.Timeout = std::chrono::milliseconds(200);
  auto c = New(o);

  std::optional<Result<std::string>> long_body;
  std::jthread long_call([&] {
    auto [ctx, cancel] = base::Context().WithTimeout(std::chrono::hours(1));
    auto resp = c.Do(ctx, Get(srv.URL("/long")));
    long_body = resp ? c.ReadAll(*resp) : Result<std::string>(resp.error());
    cancel();
  });
  Hold::LetGo let_go_slow{slow}, let_go_long{long_reply};

  long_arrived.wait();
  auto r = c.Do(base::Context(), Get(srv.URL("/slow")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsTimeout(r.error())) << r.error().What();

  long_reply.Release();
  long_call.join();
  ASSERT_TRUE(long_body->has_value()) << long_body->error().What();
  EXPECT_EQ(**long_body, "late");

  Options patient;
  patient.Timeout = std::chrono::hours(1);
  auto [ctx, cancel] = base::Context().WithTimeout(std::chrono::milliseconds(50));
  r = New(patient).Do(ctx, Get(srv.URL("/slow")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsTimeout(r.error())) << r.error().What();
  cancel();
}

// A request that timed out on its caller's deadline returns with that
// deadline passed: callers tell "the deadline ended it" by the context, and
// libcurl's own clock may call the time-out a moment early.
TEST(Client, ATimedOutRequestReturnsOnlyOnceItsDeadlinePassed) {
  Hold held;
  HttpServer srv([&](const HttpRequest&) {
    held.Wait(std::chrono::hours(1));
    return HttpReply{};
  });
  Hold::LetGo let_go{held};
  Options o;
  o.Timeout = std::chrono::hours(1);
  auto c = New(o);
  for (int i = 0; i < 40; ++i) {
    auto [ctx, cancel] = base::Context().WithTimeout(std::chrono::milliseconds(5 + i % 7));
    auto r = c.Do(ctx, Get(srv.URL("/held")));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsTimeout(r.error())) << r.error().What();
    EXPECT_TRUE(ctx.Done()) << "round " << i << ": " << r.error().What();
    cancel();
  }
}

TEST(Client, ErrorsHideCredentials) {
  fakes::DeadPort dead_port;
  const int dead = dead_port.Port();
  auto c = New(Options{});
  const std::string url = "http://bob:hunter22@127.0.0.1:" + std::to_string(dead) + "/bot12345:ABCDEF/x?key=sekrit99";
  auto r = c.Do(base::Context(), Get(url));
  ASSERT_FALSE(r.has_value());
  const std::string& text = r.error().What();
  EXPECT_EQ(text.find("hunter22"), std::string::npos) << text;
  EXPECT_EQ(text.find("sekrit99"), std::string::npos) << text;
  EXPECT_EQ(text.find("ABCDEF"), std::string::npos) << text;
  EXPECT_NE(text.find("http://bob:***@127.0.0.1:" + std::to_string(dead) + "/bot***/x?***"), std::string::npos) << text;
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->What().find("hunter22"), std::string::npos);
}

TEST(Client, ProxyFor) {
  Options o;
  o.Proxy = "http://bob:pw@proxy.test:3128";
  o.NoProxy = "shop.test";
  auto c = New(o);
  EXPECT_EQ(c.ProxyFor("http://public.test/").value(), "http://bob:pw@proxy.test:3128");
  EXPECT_EQ(c.ProxyFor("http://a.shop.test/").value(), "");
  EXPECT_EQ(c.ProxyFor("http://localhost:1/").value(), "");
  EXPECT_FALSE(c.ProxyFor("http://[bad").has_value());

  o.Proxy = "ftp://proxy.test";
  c = New(o);
  auto e = c.Do(base::Context(), Get("http://public.test/"));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().What(),
            "Get \"http://public.test/\": unsupported proxy scheme \"ftp\" (http, https, socks5, socks5h)");
}

// A proxy program started for one test and stopped at its end.
class ProxyProcess {
 public:
  static std::unique_ptr<ProxyProcess> Tinyproxy() {
    auto p = std::make_unique<ProxyProcess>();
    char tmpl[] = "/tmp/orim-tinyproxy-XXXXXX";
    p->dir_ = ::mkdtemp(tmpl);
    const char* bin = std::filesystem::exists("/usr/bin/tinyproxy") ? "/usr/bin/tinyproxy" : "/usr/sbin/tinyproxy";
    // tinyproxy wants a port number and no 0: one reserved for it.
    const int port = fakes::ReservedPort();
    std::ofstream(p->dir_ + "/tinyproxy.conf")
        << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
        << "LogFile \"" << p->dir_ << "/log\"\nLogLevel Warning\n";
    p->Start(bin, {"-d", "-c", p->dir_ + "/tinyproxy.conf"}, port);
    return p;
  }
  // microsocks takes port 0 and listens on the port it is handed.
  static std::unique_ptr<ProxyProcess> Microsocks() {
    auto p = std::make_unique<ProxyProcess>();
    p->Start("/usr/bin/microsocks", {"-i", "127.0.0.1", "-p", "0"}, 0);
    return p;
  }
  ~ProxyProcess() {
    if (job_) (void)job_->Close();
    if (job_) (void)job_->Wait(base::Context());
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  int port() const { return port_; }

 private:
  // Start runs the program and waits until it listens: on port, or (0) on
  // the port it was handed.
  void Start(const std::string& bin, std::vector<std::string> args, int port) {
    winproc::Cmd cmd;
    cmd.Path = bin;
    cmd.Args = std::move(args);
    winproc::Prepare(cmd);
    auto job = winproc::Start(cmd);
    ASSERT_TRUE(job.has_value()) << job.error().What();
    job_ = *job;
    port_ = port == 0 ? fakes::ListenedPort(job_->Pid()) : (fakes::WaitListening(port, job_->Pid()) ? port : 0);
    ASSERT_NE(port_, 0) << bin << " did not start";
  }
  int port_ = 0;
  std::string dir_;
  std::shared_ptr<winproc::Job> job_;
};

// "127.1" is not loopback by name, so it goes through the proxy, and the
// proxy (or libcurl for socks5) reads it as 127.0.0.1.
std::string Via127(const HttpServer& srv, const std::string& path) {
  return std::string(srv.URL(path)).replace(srv.URL(path).find("127.0.0.1"), 9, "127.1");
}

TEST_F(TLS, ThroughRealProxies) {
  auto tiny = ProxyProcess::Tinyproxy();
  auto socks = ProxyProcess::Microsocks();
  HttpServer plain(Echo);
  HttpServer secure(Echo, cert);
  struct Case {
    std::string proxy;
    const HttpServer* srv;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(tiny->port()), &plain},
      {"http://127.0.0.1:" + std::to_string(tiny->port()), &secure},
      {"socks5://127.0.0.1:" + std::to_string(socks->port()), &plain},
      {"socks5://127.0.0.1:" + std::to_string(socks->port()), &secure},
      {"socks5h://127.0.0.1:" + std::to_string(socks->port()), &plain},
      {"socks5h://127.0.0.1:" + std::to_string(socks->port()), &secure},
  };
  for (const auto& cs : cases) {
    Options o;
    o.Proxy = cs.proxy;
    o.TLS = TLSConfig{cert->cert, ""};
    auto c = New(o);
    const std::string url = Via127(*cs.srv, "/via");
    ASSERT_EQ(c.ProxyFor(url).value(), cs.proxy);
    auto r = c.Do(base::Context(), Get(url));
    ASSERT_TRUE(r.has_value()) << cs.proxy << " " << url << ": " << r.error().What();
    EXPECT_EQ(Body(c, *r), "GET /via") << cs.proxy << " " << url;
  }
  // Plain http through the HTTP proxy is forwarded (the proxy adds Via).
  Options o;
  o.Proxy = cases[0].proxy;
  auto c = New(o);
  auto r = c.Do(base::Context(), Get(Via127(plain, "/v")));
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(HeaderGet(r->Header, "X-Echo-Via"), "");
  // A dead proxy fails the request, so the proxy really was in the way.
  fakes::DeadPort dead;
  o.Proxy = "http://127.0.0.1:" + std::to_string(dead.Port());
  c = New(o);
  EXPECT_FALSE(c.Do(base::Context(), Get(Via127(plain, "/v"))).has_value());
}

TEST(ProxyGuard, TargetsAreCheckedBeforeSending) {
  auto tiny = ProxyProcess::Tinyproxy();
  HttpServer plain(Echo);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(tiny->port());
  // The proxy itself sits on a loopback address and is never refused.
  Options o;
  o.Proxy = proxy;
  o.Guard = LoopbackGuard();
  auto c = New(o);
  auto r = c.Do(base::Context(), Get(Via127(plain, "/ok")));
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(Body(c, *r), "GET /ok");
  EXPECT_EQ(plain.Requests(), 1);

  o.Guard = nullptr;
  o.SSRFGuard = true;
  o.Resolve = Table({{"intranet.test", {"192.168.1.1"}}, {"127.1", {"127.0.0.1"}}, {"empty.test", {}}});
  c = New(o);
  struct Case {
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Via127(plain, "/no"), "127.1 points to a private, local or reserved address (127.0.0.1)"},
      {"http://intranet.test/", "intranet.test points to a private, local or reserved address (192.168.1.1)"},
      {"http://10.9.8.7/", "10.9.8.7 points to a private, local or reserved address (10.9.8.7)"},
      {"http://empty.test/", "empty.test: no addresses"},
  };
  for (const auto& cs : cases) {
    auto e = c.Do(base::Context(), Get(cs.url));
    ASSERT_FALSE(e.has_value()) << cs.url;
    EXPECT_NE(e.error().What().find(cs.want), std::string::npos) << e.error().What();
  }
  EXPECT_EQ(plain.Requests(), 1);
}

// Who looks the target up: without a guard an HTTP or socks5h proxy
// resolves the name itself, so the client's resolver is not asked; with
// socks5 libcurl resolves it here, so the client's resolver decides. Under
// a guard the name must be looked up and checked here whatever the proxy:
// a name the client cannot resolve cannot be checked and is refused.
TEST(ProxyGuard, WhoResolvesTheTarget) {
  auto tiny = ProxyProcess::Tinyproxy();
  auto socks = ProxyProcess::Microsocks();
  HttpServer plain(Echo);
  const std::string http = "http://127.0.0.1:" + std::to_string(tiny->port());
  const std::string s5 = "socks5://127.0.0.1:" + std::to_string(socks->port());
  const std::string s5h = "socks5h://127.0.0.1:" + std::to_string(socks->port());
  struct Case {
    std::string proxy;
    bool guard;
    bool ok;
  };
  const std::vector<Case> cases = {
      {http, false, true}, {s5h, false, true}, {s5, false, false},
      {http, true, false}, {s5h, true, false}, {s5, true, false},
  };
  for (const auto& cs : cases) {
    Options o;
    o.Proxy = cs.proxy;
    if (cs.guard) o.Guard = LoopbackGuard();
    o.Resolve = Table({});  // knows no name
    auto c = New(o);
    auto r = c.Do(base::Context(), Get(Via127(plain, "/w")));
    if (cs.ok) {
      ASSERT_TRUE(r.has_value()) << cs.proxy << " guard=" << cs.guard << ": " << r.error().What();
      EXPECT_EQ(Body(c, *r), "GET /w");
    } else {
      ASSERT_FALSE(r.has_value()) << cs.proxy << " guard=" << cs.guard;
      EXPECT_NE(r.error().What().find("lookup 127.1: no such host"), std::string::npos) << r.error().What();
    }
  }

  // Under a guard, socks5h is asked with the address checked here, so the
  // proxy connects to what the guard saw.
  for (const std::string& proxy : {http, s5h}) {
    auto asked = std::make_shared<int>(0);
    Options o;
    o.Proxy = proxy;
    o.Guard = LoopbackGuard();
    o.Resolve = [asked](const base::Context&, const std::string& host) -> Result<std::vector<IP>> {
      ++*asked;
      if (host != "127.1") return Errorf("lookup {}: no such host", host);
      return std::vector<IP>{IP::V4(127, 0, 0, 1)};
    };
    auto c = New(o);
    auto r = c.Do(base::Context(), Get(Via127(plain, "/checked")));
    ASSERT_TRUE(r.has_value()) << proxy << ": " << r.error().What();
    EXPECT_EQ(Body(c, *r), "GET /checked");
    EXPECT_EQ(*asked, 1) << proxy;
  }
}

// A request that goes direct is checked on the address it dials, also when
// that address is written like the proxy's own (the proxy bypassed for it).
TEST(ProxyGuard, DirectRequestToTheProxyAddressIsChecked) {
  HttpServer srv(Echo);
  LocalDial dial{srv.Port()};
  struct Case {
    std::string proxy, no_proxy, url, want;
  };
  const std::vector<Case> cases = {
      {"http://10.0.0.5:3128", "10.0.0.5", "http://10.0.0.5:3128/admin",
       "10.0.0.5 points to a private, local or reserved address (10.0.0.5)"},
      {"http://127.0.0.1:" + std::to_string(srv.Port()), "", srv.URL("/admin"),
       "127.0.0.1 points to a private, local or reserved address (127.0.0.1)"},
  };
  for (const auto& cs : cases) {
    Options o;
    o.Proxy = cs.proxy;
    o.NoProxy = cs.no_proxy;
    o.SSRFGuard = true;
    o.Dial = dial.Func();
    auto c = New(o);
    ASSERT_EQ(c.ProxyFor(cs.url).value(), "") << cs.url;  // goes direct
    auto r = c.Do(base::Context(), Get(cs.url));
    ASSERT_FALSE(r.has_value()) << cs.url;
    EXPECT_TRUE(Is(r.error(), kErrBlocked)) << r.error().What();
    EXPECT_NE(r.error().What().find(cs.want), std::string::npos) << r.error().What();
  }
  EXPECT_TRUE(dial.asked->empty());
  EXPECT_EQ(srv.Requests(), 0);
}

}  // namespace
}  // namespace orim::outbound
