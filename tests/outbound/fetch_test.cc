// The verified download against a local HTTPS fake on 127.0.0.1: the host
// form of the allow-list, the checks of the first URL and of every
// redirect, the bound on redirects, the cap and the digest of the body.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <mutex>

#include "fakes/httpserver/server.h"
#include "outbound/outbound.h"

namespace orim::outbound {
namespace {

using fakes::HttpReply;
using fakes::HttpRequest;
using fakes::HttpServer;

HttpReply Reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {},
                bool chunked = false) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.chunked = chunked;
  return r;
}

TEST(HostKeyTest, OneFormForEveryWayOfWritingAHost) {
  struct Case {
    const char* url;
    const char* key;
  };
  const Case cases[] = {
      {"https://example.com/a", "example.com"},
      {"https://Example.COM./a", "example.com"},
      {"HTTPS://EXAMPLE.com:443/a", "example.com"},
      {"https://example.com:0443/a", "example.com"},
      {"https://example.com:/a", "example.com"},
      {"https://example.com:8443/a", "example.com:8443"},
      {"https://example.com.:08443", "example.com:8443"},
      {"https://[::1]:8443/", "[::1]:8443"},
      {"https://[::1]/", "[::1]"},
      {"https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"https://user:pw@example.com/", "example.com"},  // the key; CheckTarget refuses the user
      {"https:///nohost", ""},
      {"not a url", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HostKey(c.url), c.key) << c.url;
}

TEST(AllowListTest, EntriesAndURLsMeetInOneForm) {
  const AllowList list({"Example.COM.", "127.0.0.1:8443", " dl.example:443 ", "::1", "[fe80::1]:9000", "",
                        "user@bad.example", "path.example/x"});
  struct Case {
    const char* url;
    std::optional<Refusal> want;
  };
  const Case cases[] = {
      {"https://example.com/x", std::nullopt},
      {"https://EXAMPLE.com./x", std::nullopt},
      {"https://example.com:443/x", std::nullopt},
      {"https://127.0.0.1:8443/x", std::nullopt},
      {"https://dl.example/x", std::nullopt},
      {"https://[::1]/x", std::nullopt},
      {"https://[FE80::1]:9000/x", std::nullopt},
      // Only the listed port; no port listed means 443.
      {"https://example.com:8443/x", Refusal::kHostNotAllowed},
      {"https://127.0.0.1/x", Refusal::kHostNotAllowed},
      {"https://[::1]:8443/x", Refusal::kHostNotAllowed},
      // Look-alikes and unlisted hosts.
      {"https://example.com.evil.example/x", Refusal::kHostNotAllowed},
      {"https://sub.example.com/x", Refusal::kHostNotAllowed},
      {"https://bad.example/x", Refusal::kHostNotAllowed},
      {"https://path.example/x", Refusal::kHostNotAllowed},
      {"https://ex%61mple.com/x", Refusal::kHostNotAllowed},
      // A user part is refused even on a listed host.
      {"https://user@example.com/x", Refusal::kHostNotAllowed},
      {"https://user:pw@example.com/x", Refusal::kHostNotAllowed},
      {"http://example.com/x", Refusal::kNotHTTPS},
      {"ftp://example.com/x", Refusal::kNotHTTPS},
      {"https:///x", Refusal::kBadURL},
      {"/relative", Refusal::kBadURL},
      {"", Refusal::kBadURL},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckTarget(list, c.url), c.want) << c.url;

  // The default list takes any host, https still; an empty one none.
  EXPECT_TRUE(AllowList().AnyHost());
  EXPECT_EQ(CheckTarget(AllowList(), "https://anything.example:1/x"), std::nullopt);
  EXPECT_EQ(CheckTarget(AllowList(), "http://anything.example/x"), Refusal::kNotHTTPS);
  EXPECT_EQ(CheckTarget(AllowList(std::vector<std::string>{}), "https://anything.example/x"),
            Refusal::kHostNotAllowed);
}

class FetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cert_ = new fakes::TestCert(fakes::TestCert::Make()); }
  static void TearDownTestSuite() {
    cert_->Remove();
    delete cert_;
  }

  void SetUp() override {
    server_ = std::make_unique<HttpServer>(
        [this](const HttpRequest& req) {
          std::lock_guard lock(mu_);
          log_.push_back(req.target);
          auto it = routes_.find(req.target);
          return it == routes_.end() ? Reply(404, "not found") : it->second;
        },
        cert_);
    Options o;
    o.TLS = TLSConfig{cert_->cert, ""};
    o.MaxResponse = 64 << 20;
    client_ = New(o);
    rules_.Allow = AllowList({Here()});
  }

  std::string Here() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
  std::string URL(const std::string& path) const { return server_->URL(path); }
  void Route(const std::string& path, HttpReply r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
  }
  void Redirect(const std::string& from, const std::string& to) { Route(from, Reply(302, "", {{"Location", to}})); }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  Result<Response> Get(const std::string& url, const base::Context& ctx = base::Context()) {
    return Fetch(ctx, client_.Transport(), url, rules_);
  }

  static inline fakes::TestCert* cert_ = nullptr;
  std::unique_ptr<HttpServer> server_;
  std::mutex mu_;
  std::map<std::string, HttpReply> routes_;
  std::vector<std::string> log_;
  Client client_;
  FetchRules rules_;
};

// The refusal of a fetch, or nullopt when it was not refused.
std::optional<Refused> RefusalOf(const Result<Response>& r) {
  if (r) return std::nullopt;
  const Refused* d = r.error().Detail<Refused>();
  if (!d) return std::nullopt;
  EXPECT_TRUE(Is(r.error(), kErrRefused));
  return *d;
}

TEST_F(FetchTest, RefusedFirstURLsAreNeverAsked) {
  const std::string port = std::to_string(server_->Port());
  const struct {
    std::string url;
    Refusal why;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/f", Refusal::kNotHTTPS},
      {"https://localhost:" + port + "/f", Refusal::kHostNotAllowed},
      {"https://127.0.0.1/f", Refusal::kHostNotAllowed},
      {"https://u:secret@127.0.0.1:" + port + "/f", Refusal::kHostNotAllowed},
      {"127.0.0.1:" + port + "/f", Refusal::kBadURL},
  };
  for (const auto& c : cases) {
    auto r = Get(c.url);
    auto why = RefusalOf(r);
    ASSERT_TRUE(why) << c.url;
    EXPECT_EQ(why->Why, c.why) << c.url;
    EXPECT_EQ(why->Hop, 0);
    EXPECT_EQ(why->URL, c.url);
    EXPECT_EQ(r.error().What().find("secret"), std::string::npos) << r.error().What();
  }
  EXPECT_EQ(Get("http://127.0.0.1:" + port + "/f").error().What(),
            "Get \"http://127.0.0.1:" + port + "/f\": download refused: not https");
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(server_->Requests(), 0);
}

TEST_F(FetchTest, EveryRedirectIsCheckedAtItsHop) {
  const std::string port = std::to_string(server_->Port());
  Route("/ok", Reply(200, "done"));
  const struct {
    std::string to;
    Refusal why;
  } cases[] = {
      {"https://localhost:" + port + "/ok", Refusal::kHostNotAllowed},
      {"http://127.0.0.1:" + port + "/ok", Refusal::kNotHTTPS},
      {"https://user@127.0.0.1:" + port + "/ok", Refusal::kHostNotAllowed},
      {"https://127.0.0.1:1/ok", Refusal::kHostNotAllowed},
  };
  for (const auto& c : cases) {
    Redirect("/start", URL("/hop"));
    Redirect("/hop", c.to);
    const size_t before = Log().size();
    auto why = RefusalOf(Get(URL("/start")));
    ASSERT_TRUE(why) << c.to;
    EXPECT_EQ(why->Why, c.why) << c.to;
    EXPECT_EQ(why->Hop, 2) << c.to;
    EXPECT_EQ(why->URL, c.to);
    EXPECT_EQ(Log().size(), before + 2) << c.to;  // the refused target was never asked
  }
}

TEST_F(FetchTest, RedirectsWithinTheListAreFollowedUpToTheBound) {
  rules_.MaxRedirects = 3;
  const std::string port = std::to_string(server_->Port());
  rules_.Allow = AllowList({Here(), "LOCALHOST.:" + port});
  Route("/end", Reply(200, "the end"));
  // Relative, absolute and fragment-carrying Locations; a host written
  // another way than its entry still matches it.
  Redirect("/r0", "/r1#frag");
  Redirect("/r1", URL("/r2"));
  Redirect("/r2", "https://Localhost:" + port + "/end");
  auto r = Get(URL("/r0"));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(*ReadCapped(*r, 100), "the end");
  EXPECT_EQ(Log(), (std::vector<std::string>{"/r0", "/r1", "/r2", "/end"}));

  // One more is refused at the bound without being asked.
  Redirect("/r2", "/r3");
  Redirect("/r3", "/end");
  auto over = Get(URL("/r0"));
  auto why = RefusalOf(over);
  ASSERT_TRUE(why);
  EXPECT_EQ(why->Why, Refusal::kTooManyRedirects);
  EXPECT_EQ(why->Hop, 4);
  EXPECT_EQ(why->URL, URL("/end"));
  EXPECT_EQ(Log().size(), 8u);

  // The last response comes back whatever its status; a Location that does
  // not resolve is an error of its own.
  EXPECT_EQ(Get(URL("/missing"))->StatusCode, 404);
  Route("/odd", Reply(302, "", {{"Location", "https://[bad"}}));
  auto odd = Get(URL("/odd"));
  ASSERT_FALSE(odd);
  EXPECT_FALSE(RefusalOf(odd));
  EXPECT_EQ(odd.error().What(), "Get \"" + URL("/odd") + "\": failed to parse Location header \"https://[bad\"");
}

TEST_F(FetchTest, AnEndedContextAsksNothing) {
  Route("/f", Reply(200, "x"));
  auto [ctx, cancel] = base::Context().WithCancel();
  cancel();
  auto r = Get(URL("/f"), ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrCanceled)) << r.error().What();
  EXPECT_TRUE(Log().empty());
}

TEST_F(FetchTest, BodiesAreCappedAndHashed) {
  std::string body;
  for (int64_t i = 0; body.size() < (2u << 20) + 77; ++i) body += std::to_string(i * 31337) + ";";
  std::array<uint8_t, 32> want{};
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), want.data(), &len, EVP_sha256(), nullptr);
  const int64_t size = static_cast<int64_t>(body.size());
  for (bool chunked : {false, true}) {
    Route("/file", Reply(200, body, {}, chunked));
    const struct {
      int64_t limit;
      bool over;
    } cases[] = {{size, false}, {size + 1, false}, {size - 1, true}, {0, true}};
    for (const auto& c : cases) {
      auto r = Get(URL("/file"));
      ASSERT_TRUE(r) << r.error().What();
      std::string got;
      auto read = ReadBody(r->Body, got, c.limit);
      ASSERT_TRUE(read) << read.error().What();
      EXPECT_EQ(read->Over, c.over) << c.limit;
      if (c.over) {
        EXPECT_LE(static_cast<int64_t>(got.size()), c.limit);
        continue;
      }
      EXPECT_EQ(got, body);
      EXPECT_EQ(read->Bytes, size);
      EXPECT_EQ(read->SHA256, want);
      EXPECT_EQ(read->Hex().size(), 64u);
    }
    // The request's own cap ends a longer body with kErrTooLarge.
    auto r = Get(URL("/file"), WithLimit(base::Context(), size - 1));
    std::string got;
    Result<Saved> read = r ? ReadBody(r->Body, got, size) : Result<Saved>(r.error());
    ASSERT_FALSE(read) << chunked;
    EXPECT_TRUE(Is(read.error(), kErrTooLarge)) << read.error().What();
  }
  Saved s;
  s.SHA256 = want;
  EXPECT_EQ(s.Hex().substr(0, 4), fmt::format("{:02x}{:02x}", want[0], want[1]));
}

}  // namespace
}  // namespace orim::outbound
