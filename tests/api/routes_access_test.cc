// The remote-access routes: the view, saving an edited policy, and the
// domain readiness check with an injected resolver and interface list.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "access/access.h"
#include "api/loopback_port.h"
#include "api/routes_fixture.h"

namespace orim::api::testing {
namespace {

// Runs the remote-access routes against a served API whose resolver, local address list and port
// addresses are replaced, so the domain check works on fixed data and loopback ports. Put and
// Check send the requests and carry a cookie that Cookie makes on first use. The tests then
// compare the answer with the policy held in AccessStore, and where it matters with the file on
// disk. A replaced hook takes effect at the next request, so a test can change one halfway.
class AccessRoutesTest : public RoutesTest {
 public:
  // The base SetUp runs first, since everything after it works on api_.
  void SetUp() override {
    RoutesTest::SetUp();
    ASSERT_NE(api_->AccessStore, nullptr);
    api_->LookupDomain = [](const base::Context&, const std::string& host) -> Result<std::vector<std::string>> {
      if (host == "here.example") return std::vector<std::string>{"192.0.2.7"};
      if (host == "there.example") return std::vector<std::string>{"198.51.100.9"};
      return Fail(orim::Error("no such host"));
    };
    api_->LocalAddrs = [] { return Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1", "192.0.2.7"}); };
    free_ = Port(false);
    // The first address is probed for the port80 check, the second for port443. Both ports come
    // from Port(false), so no descriptor is kept in held_ for them.
    api_->ACMEAddrs = {"127.0.0.1:" + std::to_string(free_), "127.0.0.1:" + std::to_string(Port(false))};
  }
  void TearDown() override {
    // 0 is a valid descriptor, so -1 marks that nothing is held.
    if (held_ >= 0) ::close(held_);
    RoutesTest::TearDown();
  }
  // held_ has room for one descriptor, so a test asks for a held port at most once.
  uint16_t Port(bool hold) { return LoopbackPort(hold ? &held_ : nullptr); }
  // With a domain set, same-user trust no longer passes: sign in.
  std::string Cookie() {
    // The owner and the session are made once per test; later calls return the same cookie. The
    // session comes straight from Auth and not from the sign-in route, so "x" never has to verify
    // as a password hash.
    if (token_.empty()) {
      EXPECT_TRUE(*st_->CreateOwner(ctx_, "x", api_clocks_.UnixSeconds()));
      auto s = api_->Auth->NewOwnerSession(ctx_, "127.0.0.1", "test");
      EXPECT_TRUE(s);
      // This function returns a value, so it cannot use ASSERT. After a failure the token stays
      // empty and the failed result is not dereferenced.
      token_ = s ? s->Token : "";
    }
    return "Cookie: orim_agent_session=" + token_;
  }
  CurlAnswer Put(const std::string& body) {
    return Do("PUT", "/api/access", body, {"Content-Type: application/json", Cookie()});
  }
  CurlAnswer Check(const std::string& domain) {
    // The domain is pasted in unescaped, so it must hold no quote or backslash.
    return Do("POST", "/api/access/check-domain", R"({"domain":")" + domain + "\"}",
              {"Content-Type: application/json", Cookie()});
  }

  std::string token_;
  int held_ = -1;
  uint16_t free_ = 0;
};

TEST_F(AccessRoutesTest, ViewKeysAndTheBuiltinDefault) {
  auto a = Do("GET", "/api/access");
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = JSON(a);
  // Vectors are compared in order, so the order of the members is checked too.
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"domain", "tls", "email", "staging", "trusted_proxies", "api_port",
                                                "https", "builtin"}));
  EXPECT_EQ(*json::Marshal(v.Val("builtin")), R"({"running":false,"error":"","cert_expires":0})");
  EXPECT_FALSE(v.Val("https").Bool());
  api_->AccessStatus = [] { return TLSStatus{.Running = true, .Error = "", .CertExpires = 1800000000}; };
  EXPECT_EQ(*json::Marshal(JSON(Do("GET", "/api/access")).Val("builtin")),
            R"({"running":true,"error":"","cert_expires":1800000000})");
}

TEST_F(AccessRoutesTest, PutChecksTypes) {
  struct Case {
    const char* body;
    const char* answer;
  };
  // The null row shows that a member given as null is a wrong type and not the same as one left
  // out.
  for (const Case& c : {Case{R"({"staging":"yes"})", R"({"errors":{"staging":"must be a boolean"}})"},
                        Case{R"({"trusted_proxies":[1]})", R"({"errors":{"trusted_proxies":"must be a list of strings"}})"},
                        Case{R"({"trusted_proxies":null})", R"({"errors":{"trusted_proxies":"must be a list of strings"}})"},
                        Case{R"({"domain":5})", R"({"errors":{"domain":"must be str"}})"}}) {
    auto a = Put(c.body);
    EXPECT_EQ(a.status, 422) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
}

TEST_F(AccessRoutesTest, AFirstDomainPicksBuiltin) {
  auto a = Put(R"({"domain":"agent.example"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(JSON(a).Val("tls").Str(), "builtin");
  EXPECT_EQ(api_->AccessStore->Get()->TLS, "builtin");
  // Only the first domain picks a mode by itself. Once "proxy" is chosen, the next change of
  // domain has to leave it alone.
  ASSERT_EQ(Put(R"({"tls":"proxy"})").status, 200);
  a = Put(R"({"domain":"other.example"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(JSON(a).Val("tls").Str(), "proxy");
  EXPECT_EQ(JSON(a).Val("domain").Str(), "other.example");
}

TEST_F(AccessRoutesTest, AFailedWriteChangesNothing) {
  ASSERT_EQ(Put(R"({"domain":"agent.example"})").status, 200);
  const std::string path = api_->AccessStore->Path();
  auto read = [&] {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // Read before the write is blocked, to compare the file byte for byte. The inner "keep" makes
  // the blocking folder non-empty, so it cannot be replaced by a plain rename or rmdir either.
  const std::string before = read();
  // A folder where the new file is written first: the write fails.
  std::filesystem::create_directories(path + ".tmp/keep");
  auto a = Put(R"({"domain":"other.example"})");
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(read(), before);
  // The policy in memory must stay with the file: a change applied before the failed write would
  // show here.
  EXPECT_EQ(api_->AccessStore->Get()->Domain, "agent.example");
  std::filesystem::remove_all(path + ".tmp");
}

TEST_F(AccessRoutesTest, PutWithoutAStore) {
  // Put still signs in, because Cookie goes through st_ and Auth and not through this store.
  api_->AccessStore = nullptr;
  auto a = Put(R"({"domain":"agent.example"})");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, R"({"detail":"not available"})");
}

TEST_F(AccessRoutesTest, CheckDomain) {
  // No domain is set yet, so this request passes without a cookie.
  auto a = Do("POST", "/api/access/check-domain", "{}", {"Content-Type: application/json"});
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body, R"({"errors":{"domain":"enter a domain"}})");

  a = Check("nothing.invalid");
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = JSON(a);
  EXPECT_FALSE(v.Val("ready").Bool());
  EXPECT_EQ(*json::Marshal(v.Val("addresses")), "[]");
  // This refers into v and must not be used once v takes the next answer; the later lines look the
  // list up again.
  const json::List& checks = *v.Val("checks").IfList();
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].Val("id").Str(), "dns");
  EXPECT_EQ(checks[1].Val("id").Str(), "port80");
  EXPECT_EQ(checks[2].Val("id").Str(), "port443");
  EXPECT_EQ(checks[0].Val("level").Str(), "fail");
  EXPECT_EQ(checks[0].Val("detail").Str(),
            "the name does not resolve yet: add an A record for nothing.invalid pointing at this server");
  // The ports are checked even though the name did not resolve.
  EXPECT_EQ(checks[1].Val("level").Str(), "ok");
  EXPECT_EQ(checks[1].Val("detail").Str(), "free");

  v = JSON(Check("here.example"));
  EXPECT_TRUE(v.Val("ready").Bool()) << *json::Marshal(v);
  EXPECT_EQ(v.Val("checks").IfList()->at(0).Val("level").Str(), "ok");
  EXPECT_EQ(v.Val("checks").IfList()->at(0).Val("detail").Str(), "192.0.2.7");
  v = JSON(Check("there.example"));
  EXPECT_EQ(v.Val("checks").IfList()->at(0).Val("level").Str(), "warn");
  // A warning does not block readiness; a failed check does.
  EXPECT_TRUE(v.Val("ready").Bool());
}

TEST_F(AccessRoutesTest, CheckDomainPorts) {
  const uint16_t held = Port(true);
  api_->ACMEAddrs.first = "127.0.0.1:" + std::to_string(held);
  auto v = JSON(Check("here.example"));
  const json::List& checks = *v.Val("checks").IfList();
  EXPECT_EQ(checks[1].Val("level").Str(), "fail");
  EXPECT_FALSE(checks[1].Val("detail").Str().empty());
  // Only the first port is held, and that one failure is enough to make ready false although the
  // name resolves to this machine.
  EXPECT_EQ(checks[2].Val("detail").Str(), "free");
  EXPECT_FALSE(v.Val("ready").Bool());

  // The built-in server holds them while it runs for the policy's domain.
  api_->AccessStatus = [] { return TLSStatus{.Running = true, .Error = "", .CertExpires = 0}; };
  // The saved domain has to equal the one checked. The first port is really held by the test's own
  // socket and the second by nobody, yet both report the built-in server: the route goes by the
  // status and the policy here.
  ASSERT_EQ(Put(R"({"domain":"here.example"})").status, 200);
  v = JSON(Check("here.example"));
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(v.Val("checks").IfList()->at(i).Val("detail").Str(), "held by the built-in HTTPS");
  }
  EXPECT_TRUE(v.Val("ready").Bool());
}

// An address without a host (":80", the default) is every interface.
TEST_F(AccessRoutesTest, CheckDomainPortsWithoutAHost) {
  const uint16_t held = Port(true);
  struct Case {
    std::string addr;
    std::string level;
  };
  // Port 0 lets the system choose, so it can be bound. The held port clashes although it is held
  // on loopback only, because no host means every interface. "[::1]" has no port, and 70000 is
  // above 65535.
  for (const Case& c : {Case{":0", "ok"}, Case{":" + std::to_string(held), "fail"}, Case{"[::1]", "fail"},
                        Case{":70000", "fail"}}) {
    // The second address stays bindable, so readiness depends on the port80 case alone.
    api_->ACMEAddrs = {c.addr, ":0"};
    auto v = JSON(Check("here.example"));
    const json::Value& port80 = v.Val("checks").IfList()->at(1);
    EXPECT_EQ(port80.Val("level").Str(), c.level) << c.addr << " " << *json::Marshal(v);
    EXPECT_EQ(port80.Val("detail").Str().find("bad address"), std::string::npos) << c.addr << " " << *json::Marshal(v);
    EXPECT_EQ(v.Val("checks").IfList()->at(2).Val("detail").Str(), "free") << *json::Marshal(v);
    EXPECT_EQ(v.Val("ready").Bool(), c.level == "ok") << c.addr;
  }
}

}  // namespace
}  // namespace orim::api::testing
