// The maker account routes against the fake account service, the hosted
// MCP status, and the proxy test through a real proxy with basic auth.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "api/desktop_request.h"
#include "api/routes_fixture.h"
#include "fakes/httpserver/server.h"
#include "fakes/kelmo/kelmo.h"
#include "kelmoauth/manager.h"

extern char** environ;

namespace orim::api::testing {
namespace {

class KelmoRoutesTest : public RoutesTest {
 public:
  void SetUp() override {
    RoutesTest::SetUp();
    ASSERT_NE(api_->Kelmo, nullptr);
    api_->Kelmo->Getenv = fake_.Env();
  }
  httpd::InProcessResponse InProcess(const std::string& method, const std::string& target, bool desktop) {
    if (token_.empty()) {
      EXPECT_TRUE(*st_->CreateOwner(ctx_, "x", api_clocks_.UnixSeconds()));
      auto s = api_->Auth->NewOwnerSession(ctx_, "127.0.0.1", "desktop");
      EXPECT_TRUE(s);
      token_ = s ? s->Token : "";
    }
    return ServeAs(*api_, ctx_, token_, method, target, desktop);
  }
  std::string Post(const std::string& target, const std::string& body, int want) {
    auto a = Do("POST", target, body, {"Content-Type: application/json"});
    EXPECT_EQ(a.status, want) << target << " " << body << " " << a.body;
    return a.body;
  }
  // A full sign-in through the routes.
  void SignIn() {
    auto s = JSON(Do("POST", "/api/kelmo/signin/start"));
    const std::string text = fake_.PasteText(fake_.Approve(std::string(s.Val("authorize_url").Str())));
    auto st = Parse(Post("/api/kelmo/signin/paste", *json::Marshal(json::Value(json::Obj{{"code", text}})), 200));
    ASSERT_EQ(st.Val("state").Str(), "confirm");
    st = Parse(Post("/api/kelmo/signin/confirm", R"({"accept":true})", 200));
    ASSERT_EQ(st.Val("state").Str(), "done");
  }

  static json::Value Parse(const std::string& body) {
    auto v = json::ParseJSON(body);
    return v ? *v : json::Value();
  }
  static fakes::KelmoAnswer Answer(int status, std::string body) {
    fakes::KelmoAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }

  fakes::FakeKelmo fake_;
  std::string token_;
};

TEST_F(KelmoRoutesTest, NoManagerIsAClosedStore) {
  api_->Kelmo = nullptr;
  for (const char* p : {"/api/kelmo/signin/start", "/api/kelmo/signout", "/api/kelmo/check", "/api/kelmo/resume"}) {
    EXPECT_EQ(Post(p, "", 503), R"({"detail":"the store is not open"})") << p;
  }
  EXPECT_EQ(Do("GET", "/api/kelmo/wallet").status, 503);
  // The body is checked before the manager is asked.
  Post("/api/kelmo/signin/confirm", "{}", 422);
  Post("/api/kelmo/signin/paste", "{}", 422);
}

TEST_F(KelmoRoutesTest, StartModeFollowsTheDesktopMark) {
  auto a = JSON(Do("POST", "/api/kelmo/signin/start"));
  EXPECT_EQ(a.Val("mode").Str(), "paste");
  EXPECT_EQ(a.Val("expires_in").Int(), 600);
  auto d = InProcess("POST", "/api/kelmo/signin/start", true);
  ASSERT_EQ(d.status, 200) << d.body;
  auto dv = *json::ParseJSON(d.body);
  EXPECT_EQ(dv.Val("mode").Str(), "loopback");
  EXPECT_EQ(dv.Val("expires_in").Int(), 600);
  EXPECT_EQ(JSON(Do("DELETE", "/api/kelmo/signin")).Val("state").Str(), "idle");
}

TEST_F(KelmoRoutesTest, StartFailuresAnswerTheServiceTexts) {
  fake_.Script("POST /oauth/par", Answer(429, R"({"error":"slow_down"})"));
  auto a = Do("POST", "/api/kelmo/signin/start");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(JSON(a).Val("detail").Str(),
            "چند دقیقه دیگر دوباره امتحان کن (Orim is rate-limiting sign-ins: try again in a few minutes.)");
  fake_.Script("POST /oauth/par", Answer(400, R"({"error":"invalid_client"})"));
  a = Do("POST", "/api/kelmo/signin/start");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(JSON(a).Val("detail").Str(),
            "Orim refused to start the sign-in (invalid_client). Update Orim AI; if it persists, tell Orim support.");
}

TEST_F(KelmoRoutesTest, PasteAndConfirmRefusals) {
  const std::string junk = R"({"detail":"paste the code shown on the Orim page (it looks like code#state) or the whole address"})";
  EXPECT_EQ(Post("/api/kelmo/signin/paste", R"({"code":"hello"})", 400), junk);
  // A well-formed code of a flow since cancelled.
  auto s = JSON(Do("POST", "/api/kelmo/signin/start"));
  const std::string code = fake_.PasteText(fake_.Approve(std::string(s.Val("authorize_url").Str())));
  ASSERT_EQ(Do("DELETE", "/api/kelmo/signin").status, 200);
  EXPECT_EQ(Post("/api/kelmo/signin/paste", *json::Marshal(json::Value(json::Obj{{"code", code}})), 409),
            R"({"detail":"no sign-in is waiting for a code: start the sign-in again"})");
  ASSERT_EQ(Do("POST", "/api/kelmo/signin/start").status, 200);
  EXPECT_EQ(Post("/api/kelmo/signin/paste", R"({"code":"hello"})", 400), junk);
  EXPECT_EQ(Post("/api/kelmo/signin/confirm", R"({"accept":true})", 409),
            R"({"detail":"no sign-in is waiting for confirmation"})");
  Post("/api/kelmo/signin/confirm", "{}", 422);
  EXPECT_EQ(Post("/api/kelmo/signout", "", 409), R"({"detail":"this agent is not signed in with Orim"})");
}

TEST_F(KelmoRoutesTest, WalletFetchesAgainOnlyWhenAsked) {
  SignIn();
  ASSERT_EQ(Do("GET", "/api/kelmo/wallet").status, 200);
  struct Case {
    const char* query;
    bool fetches;
  };
  for (const Case& c : {Case{"", false}, Case{"?fresh=yes", false}, Case{"?fresh=1", true}, Case{"?fresh=true", true}}) {
    const int before = fake_.Count("GET /v1/subscription");
    auto a = Do("GET", std::string("/api/kelmo/wallet") + c.query);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(fake_.Count("GET /v1/subscription") > before, c.fetches) << c.query;
  }
  auto out = Parse(Post("/api/kelmo/signout", "", 200));
  EXPECT_TRUE(out.Val("ok").Bool());
}

TEST_F(KelmoRoutesTest, HostedMCPWithoutARelay) {
  SignIn();
  auto a = Do("GET", "/api/tools/kelmo-mcp");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"enabled":true,"signed_in":true,"available":"unknown"})");
  ASSERT_TRUE(api_->Registry->Update(ctx_, json::Obj{{"tools.kelmo_mcp.enabled", false}}));
  ASSERT_EQ(Post("/api/kelmo/signout", "", 200).find(R"("ok":true)") != std::string::npos, true);
  EXPECT_EQ(Do("GET", "/api/tools/kelmo-mcp").body, R"({"enabled":false,"signed_in":false,"available":"unknown"})");
}

// ---- the proxy test ----------------------------------------------------------------

// The fake's address as 0.0.0.0: not a loopback name, so the proxy is not
// bypassed for it, yet a connection to it stays on this machine.
std::string Unbypassed(const std::string& url) {
  std::string out = url;
  out.replace(out.find("127.0.0.1"), 9, "0.0.0.0");
  return out + "/";
}

bool Listening(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// tinyproxy on 127.0.0.1 asking for user "u" and password "pw".
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::string& dir) : port_(static_cast<uint16_t>(fakes::ReservedPort())) {
    const std::string conf = dir + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                        << "BasicAuth u pw\nLogLevel Critical\nMaxClients 10\n";
    std::vector<std::string> args{"tinyproxy", "-d", "-c", conf};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "tinyproxy", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    // Up() tells whether it came up; tinyproxy gives no other sign.
    if (pid_ != 0) (void)fakes::WaitListening(port_, pid_);
  }
  ~Tinyproxy() {
    if (pid_ != 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Up() const { return pid_ != 0 && Listening(port_); }
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_;
  pid_t pid_ = 0;
};

// tinyproxy's answer to a wrong or missing password.
bool Refused(const json::Value& answer) {
  const int64_t status = answer.Val("status").Int().value_or(0);
  return status == 401 || status == 407;
}

TEST_F(KelmoRoutesTest, NetworkTestBodyChecks) {
  EXPECT_EQ(Post("/api/network/test", R"({"proxy":8080})", 422), R"({"errors":{"proxy":"must be str"}})");
  EXPECT_EQ(Post("/api/network/test", R"({"no_proxy":1})", 422), R"({"errors":{"no_proxy":"must be str"}})");
  EXPECT_EQ(Post("/api/network/test", R"({"proxy":"http://u:***@127.0.0.1:9"})", 422),
            R"({"errors":{"proxy":"no stored password: type it"}})");
  Post("/api/network/test", R"({"proxy":"ftp://127.0.0.1:21"})", 422);
}

TEST_F(KelmoRoutesTest, NetworkTestThroughTheProxy) {
  Tinyproxy proxy(cfg_.DataDir);
  if (!proxy.Up()) GTEST_SKIP() << "tinyproxy did not start";
  api_->ProxyTestURL = Unbypassed(fake_.URL());
  const std::string at = "@127.0.0.1:" + std::to_string(proxy.Port());
  ASSERT_TRUE(api_->Registry->Update(ctx_, json::Obj{{"network.proxy", "http://u:pw" + at}}));

  // {} tests what is stored.
  auto a = Parse(Post("/api/network/test", "{}", 200));
  EXPECT_TRUE(a.Val("ok").Bool()) << *json::Marshal(a);
  EXPECT_FALSE(Refused(a)) << *json::Marshal(a);
  EXPECT_EQ(a.Val("via").Str(), "http://u:***" + at);

  // The shown "***" takes the stored password; a typed wrong one does not.
  a = Parse(Post("/api/network/test", R"({"proxy":"http://u:***)" + at + "\"}", 200));
  EXPECT_TRUE(a.Val("ok").Bool());
  EXPECT_FALSE(Refused(a)) << *json::Marshal(a);
  a = Parse(Post("/api/network/test", R"({"proxy":"http://u:wrong)" + at + "\"}", 200));
  EXPECT_TRUE(Refused(a)) << *json::Marshal(a);

  // The stored password goes to the stored proxy only.
  const fakes::DeadPort nowhere;
  const std::string other = std::to_string(nowhere.Port());
  EXPECT_EQ(Do("POST", "/api/network/test", R"({"proxy":"http://u:***@127.0.0.1:)" + other + "\"}",
               {"Content-Type: application/json"})
                .status,
            422);
}

TEST_F(KelmoRoutesTest, NetworkTestThroughADeadProxy) {
  api_->ProxyTestURL = Unbypassed(fake_.URL());
  const fakes::DeadPort dead;
  const std::string port = std::to_string(dead.Port());
  auto a = Do("POST", "/api/network/test", R"({"proxy":"http://u:s3cret-pw@127.0.0.1:)" + port + "\"}",
              {"Content-Type: application/json"});
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = JSON(a);
  EXPECT_FALSE(v.Val("ok").Bool());
  EXPECT_FALSE(v.Val("error").Str().empty());
  EXPECT_EQ(a.body.find("s3cret-pw"), std::string::npos) << a.body;
}

}  // namespace
}  // namespace orim::api::testing
