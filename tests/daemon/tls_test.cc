// Built-in HTTPS against Debian's pebble (a local ACME authority) with its
// challenge test server as the DNS: certificates over TLS-ALPN-01 and
// HTTP-01, the cache reused by a new server, the redirect listener, and the
// listener states of policy changes (those without pebble: nothing there
// asks for a certificate).
#include "daemon/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/access.h"
#include "api/loopback_port.h"
#include "api/own_server.h"
#include "api/server.h"
#include "base/env.h"
#include "base/strings.h"
#include "config/config.h"
#include "fakes/httpserver/server.h"
#include "fakes/proc/proc.h"
#include "fakes/clocks.h"
#include "fakes/heldcopy.h"
#include "fakes/waitfor.h"
#include "store/store.h"

namespace orim::daemon {
namespace {

namespace fs = std::filesystem;

// Pebble is told the DNS address at its start, and the DNS server (a
// program of its own) must be told it too: a reserved port
// (fakes::ReservedPort). The agent's two ports pebble dials are sockets the
// tests bind and hand over.
using fakes::ReservedPort;

using fakes::Accepts;

size_t Count(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                           [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

struct Ran {
  int code = -1;
  std::string out;
};

Ran Sh(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

mode_t ModeOf(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return 0;
  return sb.st_mode & 0777;
}

// One install: a store, the API server over it with its policy store, and
// the built-in HTTPS server on the given ports, fed by the store's changes.
struct Install {
  // With sockets handed over (fds, -1: none) the ports are theirs.
  Install(const std::string& dir, int https_port, int http_port, std::map<std::string, std::string> env,
          std::vector<std::string> challenges = {}, std::pair<int, int> fds = {-1, -1})
      : https(https_port), http(http_port) {
    fs::create_directories(dir + "/data");
    auto st = store::Store::Open(base::Context(), dir + "/orim.db");
    EXPECT_TRUE(st) << st.error().What();
    db = std::move(*st);
    cfg.DataDir = dir + "/data";
    clock.SetMono(base::Clock::time_point(std::chrono::seconds(1000)));
    api = api::testing::ForStore(cfg, db.get(), {}, &clock);
    env["ORIM_AGENT_HTTPS_ADDR"] = "127.0.0.1:" + std::to_string(https_port);
    env["ORIM_AGENT_ACME_HTTP_ADDR"] = "127.0.0.1:" + std::to_string(http_port);
    api::Server* a = api.get();
    tls = std::make_shared<TLSServer>(
        TLSDeps{.DataDir = cfg.DataDir,
                .Logf = [this](std::string_view line) {
                  std::lock_guard l(mu);
                  lines.emplace_back(line);
                },
                .Handler = a->Handler(),
                .Blocks = [a](const httpd::Request& r) { return a->Blocks(r); },
                .ConnContext = [a](const base::Context& c, const httpd::Peer& p) { return a->ConnContext(c, p); },
                .Reg = nullptr,
                .HTTPSListener = fds.first,
                .HTTPListener = fds.second},
        base::MapEnv(env), acme::OverridePolicy::kEndToEnd);
    tls->Challenges = std::move(challenges);
    std::weak_ptr<TLSServer> w = tls;
    api->AccessStore->OnChange([w](std::shared_ptr<const access::Policy> p) {
      if (auto t = w.lock()) t->Apply(std::move(p));
    });
  }
  ~Install() {
    tls->Shutdown();
    api->AccessStore->WaitCallbacks();
    tls.reset();
    api.reset();
    (void)db->Close(base::Context());
  }

  // Saves the policy and waits for the server to have applied it.
  void Save(const std::string& domain, const std::string& mode, const std::string& email, bool staging = false) {
    access::Policy p;
    p.Domain = domain;
    p.TLS = mode;
    p.Email = email;
    p.Staging = staging;
    auto r = api->AccessStore->Save(p);
    ASSERT_TRUE(r && r->empty());
    api->AccessStore->WaitCallbacks();
  }
  size_t Count(const std::string& part) {
    std::lock_guard l(mu);
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& s) { return s.find(part) != std::string::npos; }));
  }
  std::string Log() {
    std::lock_guard l(mu);
    std::string all;
    for (const auto& s : lines) all += s + "\n";
    return all;
  }

  int https, http;
  fakes::ManualClocks clock;
  config::Config cfg;
  std::unique_ptr<store::Store> db;
  api::testing::OwnServer api;
  std::shared_ptr<TLSServer> tls;
  std::mutex mu;
  std::vector<std::string> lines;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/orim-tls-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// ---- pebble

class Pebble : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string d = dir_->path;
    ASSERT_EQ(Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
                  "/key.pem -out " + d + "/cert.pem -days 2 -subj /CN=localhost -addext "
                  "subjectAltName=IP:127.0.0.1,DNS:localhost 2>/dev/null")
                  .code,
              0);
    // Pebble and the challenge server listen on ports of their own (port
    // 0), but for the DNS one pebble is told at its start; pebble's
    // validation dials the agent's two: sockets bound for the whole suite,
    // a copy handed to each server.
    const int dns = ReservedPort();
    http_ = fakes::BindPort();
    tls_ = fakes::BindPort();
    http_port_ = http_.port;
    tls_port_ = tls_.port;
    std::ofstream(d + "/pebble.json")
        << R"({"pebble":{"listenAddress":"127.0.0.1:0","managementListenAddress":"127.0.0.1:0",)"
        << R"("certificate":")" << d << R"(/cert.pem","privateKey":")" << d
        << R"(/key.pem","httpPort":)" << http_port_ << R"(,"tlsPort":)" << tls_port_
        << R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
    const std::vector<std::string> env{"PATH=/usr/bin:/bin", "PEBBLE_VA_NOSLEEP=1", "PEBBLE_AUTHZREUSE=0"};
    chall_ = new fakes::LineProc(
        {"/bin/sh", "-c",
         "exec pebble-challtestsrv -defaultIPv4 127.0.0.1 -defaultIPv6 '' -dns01 127.0.0.1:" + std::to_string(dns) +
             " -http01 '' -https01 '' -tlsalpn01 '' -management 127.0.0.1:0 1>&2"},
        env);
    ASSERT_TRUE(chall_->WaitFor("Starting management server"));
    pebble_ = new fakes::LineProc({"/bin/sh", "-c",
                                   "exec pebble -config " + d + "/pebble.json -dnsserver 127.0.0.1:" +
                                       std::to_string(dns) + " 1>&2"},
                                  env);
    ASSERT_TRUE(pebble_->WaitFor("Listening on"));
    // Its two ports: the ACME one serves the directory, the management one
    // the root every certificate chains to.
    const std::vector<int> ports = fakes::ListenedPorts(pebble_->Pid(), 2);
    ASSERT_EQ(ports.size(), 2u) << base::Join(pebble_->Lines(), "\n");
    auto fetch = [&](int port, const std::string& path, const std::string& out) {
      Ran r;
      (void)fakes::Poll([&] {
        r = Sh("curl -sS -f --cacert " + d + "/cert.pem -o " + out + " https://127.0.0.1:" + std::to_string(port) +
               path + " 2>&1");
        return r.code != 7;  // 7: nothing listens yet
      }, std::chrono::seconds(10));
      return r;
    };
    const bool first_is_acme = fetch(ports[0], "/dir", "/dev/null").code == 0;
    acme_port_ = first_is_acme ? ports[0] : ports[1];
    mgmt_port_ = first_is_acme ? ports[1] : ports[0];
    Ran dir = fetch(acme_port_, "/dir", "/dev/null");
    ASSERT_EQ(dir.code, 0) << dir.out;
    Ran root = fetch(mgmt_port_, "/roots/0", d + "/root.pem");
    ASSERT_EQ(root.code, 0) << root.out;
  }
  static void TearDownTestSuite() {
    delete pebble_;
    delete chall_;
    delete dir_;
    ::close(http_.fd);
    ::close(tls_.fd);
  }
  // Copies of the agent's two sockets for one server (HTTPS, HTTP).
  static int Copy(const fakes::BoundSocket& s) { return ::fcntl(s.fd, F_DUPFD_CLOEXEC, 0); }
  static std::pair<int, int> Sockets() { return {Copy(tls_), Copy(http_)}; }

  static std::map<std::string, std::string> Env() {
    return {{"ORIM_AGENT_E2E", "1"},
            {"ORIM_AGENT_ACME_DIRECTORY", "https://127.0.0.1:" + std::to_string(acme_port_) + "/dir"},
            {"ORIM_AGENT_ACME_CA", dir_->path + "/cert.pem"}};
  }
  static size_t Orders() {
    size_t n = 0;
    for (const std::string& l : pebble_->Lines()) n += l.find("Added order") != std::string::npos;
    return n;
  }
  static Ran Curl(const std::string& host, const std::string& path = "/health", int port = tls_port_) {
    const std::string p = std::to_string(port);
    return Sh("curl -sS -D - -o /dev/null --max-time 60 --cacert " + dir_->path + "/root.pem --resolve " + host +
              ":" + p + ":127.0.0.1 https://" + host + ":" + p + path + " 2>&1");
  }
  static int64_t NotAfter(const std::string& file) {
    Ran r = Sh("date -u -d \"$(openssl x509 -enddate -noout -in " + file + " | cut -d= -f2)\" +%s");
    return std::stoll(r.out);
  }

  static TempDir* dir_;
  static fakes::LineProc* chall_;
  static fakes::LineProc* pebble_;
  static int acme_port_, mgmt_port_, http_port_, tls_port_;
  static fakes::BoundSocket http_, tls_;
};

TempDir* Pebble::dir_ = nullptr;
fakes::LineProc* Pebble::chall_ = nullptr;
fakes::LineProc* Pebble::pebble_ = nullptr;
int Pebble::acme_port_ = 0;
int Pebble::mgmt_port_ = 0;
int Pebble::http_port_ = 0;
int Pebble::tls_port_ = 0;
fakes::BoundSocket Pebble::http_, Pebble::tls_;

TEST_F(Pebble, ObtainsOverEachChallengeServesTheAPIAndReusesTheCache) {
  for (const std::string challenge : {"tls-alpn-01", "http-01"}) {
    SCOPED_TRACE(challenge);
    TempDir home;
    const std::string entry = home.path + "/data/acme/orim.test";
    {
      Install in(home.path, tls_port_, http_port_, Env(), {challenge}, Sockets());
      in.Save("orim.test", "builtin", "o@orim.test");
      api::TLSStatus st = in.tls->Status();
      EXPECT_TRUE(st.Running) << st.Error;
      EXPECT_EQ(st.CertExpires, 0);  // no certificate before the first handshake
      const size_t before = Orders();
      const size_t http_checks = Count(pebble_->Lines(), "Attempting to validate w/ HTTP");

      Ran r = Curl("orim.test");
      EXPECT_EQ(r.code, 0) << r.out << in.Log() << "\n" << base::Join(pebble_->Lines(), "\n");
      EXPECT_NE(r.out.find("HTTP/1.1 200"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("Strict-Transport-Security: max-age=15552000"), std::string::npos) << r.out;
      EXPECT_EQ(Orders(), before + 1);
      // The challenge went where the client's option sent it.
      const size_t http_now = Count(pebble_->Lines(), "Attempting to validate w/ HTTP");
      if (challenge == "http-01") {
        EXPECT_GT(http_now, http_checks);
      } else {
        EXPECT_EQ(http_now, http_checks);
      }
      // ALPN: http/1.1 whatever else is offered; "h2" never.
      for (auto [offer, want] : {std::pair{"h2,http/1.1", "ALPN protocol: http/1.1"},
                                 std::pair{"h2", "No ALPN negotiated"}}) {
        Ran s = Sh("openssl s_client -connect 127.0.0.1:" + std::to_string(tls_port_) +
                   " -servername orim.test -alpn " + offer + " </dev/null 2>/dev/null");
        EXPECT_NE(s.out.find(want), std::string::npos) << offer << "\n" << s.out;
      }

      // The cache entry: key and chain, owner-only in an owner-only folder.
      ASSERT_TRUE(fs::exists(entry));
      EXPECT_EQ(ModeOf(entry), 0600u);
      EXPECT_EQ(ModeOf(home.path + "/data/acme"), 0700u);
      EXPECT_EQ(ModeOf(home.path + "/data/acme/account.key"), 0600u);
      st = in.tls->Status();
      EXPECT_EQ(st.CertExpires, NotAfter(entry));
      EXPECT_GT(st.CertExpires, 0);

      // Another name gets no certificate and orders nothing.
      Ran other = Curl("other.test");
      EXPECT_NE(other.code, 0) << other.out;
      EXPECT_FALSE(fs::exists(home.path + "/data/acme/other.test"));
      EXPECT_EQ(Orders(), before + 1);
      // Nothing secret went to the log.
      const std::string log = in.Log();
      EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos) << log;
    }
    // A new server over the same data folder serves the cached certificate.
    const size_t before = Orders();
    Install again(home.path, tls_port_, http_port_, Env(), {challenge}, Sockets());
    again.Save("orim.test", "builtin", "o@orim.test");
    Ran r = Curl("orim.test");
    EXPECT_NE(r.out.find("HTTP/1.1 200"), std::string::npos) << r.out;
    EXPECT_EQ(Orders(), before);
    EXPECT_EQ(again.Count("obtained"), 0u) << again.Log();
  }
}

TEST_F(Pebble, AFailedTLSALPNChallengeFallsBackToHTTP01) {
  // The server's HTTPS port is not the one pebble validates TLS-ALPN-01 on:
  // that challenge fails, and a second order over HTTP-01 succeeds.
  TempDir home;
  const fakes::BoundSocket own = fakes::BindPort();
  const int https = own.port;
  Install in(home.path, https, http_port_, Env(), {}, {own.fd, Copy(http_)});
  in.Save("orim.test", "builtin", "o@orim.test");
  const size_t before = Orders();
  const size_t http_checks = Count(pebble_->Lines(), "Attempting to validate w/ HTTP");

  Ran r = Curl("orim.test", "/health", https);
  EXPECT_NE(r.out.find("HTTP/1.1 200"), std::string::npos) << r.out << in.Log();
  EXPECT_EQ(Orders(), before + 2);
  EXPECT_GT(Count(pebble_->Lines(), "Attempting to validate w/ HTTP"), http_checks);
  EXPECT_EQ(in.Count("acme: certificate for orim.test: the tls-alpn-01 challenge failed, trying http-01: "), 1u)
      << in.Log();
  const api::TLSStatus st = in.tls->Status();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.Error, "");
  EXPECT_GT(st.CertExpires, 0);
}

TEST_F(Pebble, RenewsACertificateWithinThirtyDaysOfItsEnd) {
  TempDir home;
  const std::string cache = home.path + "/data/acme";
  fs::create_directories(cache);
  fs::permissions(cache, fs::perms::owner_all);
  ASSERT_EQ(Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + cache +
               "/k -out " + cache + "/c -days 20 -subj /CN=orim.test -addext subjectAltName=DNS:orim.test "
               "2>/dev/null && cat " + cache + "/k " + cache + "/c > " + cache + "/orim.test")
                .code,
            0);
  Install in(home.path, tls_port_, http_port_, Env(), {"http-01"}, Sockets());
  in.Save("orim.test", "builtin", "o@orim.test");
  const int64_t old_end = in.tls->Status().CertExpires;
  ASSERT_GT(old_end, 0);
  // The handshake is served with the certificate still valid, and wakes
  // the renewal.
  const std::string p = std::to_string(tls_port_);
  Ran r = Sh("curl -sS -k -o /dev/null -w '%{http_code}' --resolve orim.test:" + p + ":127.0.0.1 https://orim.test:" +
             p + "/health");
  EXPECT_EQ(r.out, "200");
  int64_t now_end = old_end;
  (void)fakes::Poll([&] {
    now_end = in.tls->Status().CertExpires;
    return now_end != old_end;
  }, std::chrono::seconds(60));
  EXPECT_GT(now_end, old_end + 365 * 86400) << in.Log();
  Ran fresh = Curl("orim.test");
  EXPECT_NE(fresh.out.find("HTTP/1.1 200"), std::string::npos) << fresh.out;
}

TEST_F(Pebble, AFailedValidationIsLoggedWithoutItsToken) {
  // Nothing answers on the challenge port: the HTTP-01 validation fails.
  TempDir home;
  std::vector<std::string> lines;
  std::mutex mu;
  acme::Options o;
  o.Domain = "orim.test";
  o.CacheDir = home.path + "/acme";
  o.Authority = acme::AuthorityFor(false, acme::OverridePolicy::kEndToEnd, base::MapEnv(Env()));
  o.Challenges = {"http-01"};
  o.Log = [&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  };
  acme::Manager m(o);
  const size_t seen = pebble_->Lines().size();
  auto got = m.Certificate(base::Context());
  ASSERT_FALSE(got);
  std::string token;
  const std::string marker = "/.well-known/acme-challenge/";
  std::vector<std::string> all;
  // Pebble may log its failed fetch a moment after the failure reached us.
  (void)fakes::Poll([&] {
    all = pebble_->Lines();
    for (size_t i = seen; i < all.size() && token.empty(); ++i) {
      if (auto at = all[i].find(marker); at != std::string::npos) token = all[i].substr(at + marker.size());
    }
    return !token.empty();
  }, std::chrono::seconds(10));
  ASSERT_FALSE(token.empty()) << base::Join(all, "\n");
  std::lock_guard g(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("acme: certificate for orim.test: ")) << lines[0];
  EXPECT_EQ(lines[0].find(token), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("/.well-known/acme-challenge/***"), std::string::npos) << lines[0];
  EXPECT_EQ(got.error().What().find(token), std::string::npos) << got.error().What();
  EXPECT_FALSE(fs::exists(home.path + "/acme/orim.test"));
}

// ---- listener states (no authority is reached)

class BuiltinHTTPS : public ::testing::Test {
 protected:
  BuiltinHTTPS() : https_sock_(fakes::BindPort()), http_sock_(fakes::BindPort()) {}
  ~BuiltinHTTPS() override {
    if (!handed_) {
      ::close(https_sock_.fd);
      ::close(http_sock_.fd);
    }
  }
  // The server over the two sockets handed over; with bind, it binds its
  // two addresses itself (the default for the daemon), the ports of the
  // dead ones held for the test unless the test chose http_.
  std::unique_ptr<Install> Make(bool bind = false) {
    std::pair<int, int> fds{-1, -1};
    if (bind) {
      https_ = dead_https_.Port();
      if (http_ == http_sock_.port) http_ = dead_http_.Port();
    } else {
      https_ = https_sock_.port;
      http_ = http_sock_.port;
      fds = {https_sock_.fd, http_sock_.fd};
      handed_ = true;
    }
    return std::make_unique<Install>(dir_.path, https_, http_,
                                     std::map<std::string, std::string>{{"ORIM_AGENT_E2E", "1"},
                                                                        {"ORIM_AGENT_ACME_DIRECTORY",
                                                                         "https://127.0.0.1:1/dir"}},
                                     std::vector<std::string>{}, fds);
  }
  void ChildHoldingTheSockets(std::unique_ptr<Install> in);
  TempDir dir_;
  fakes::BoundSocket https_sock_, http_sock_;
  const fakes::DeadPort dead_https_, dead_http_;
  bool handed_ = false;
  int https_ = https_sock_.port, http_ = http_sock_.port;
};

TEST_F(BuiltinHTTPS, RedirectsTheDomainAndRefusesOtherHosts) {
  auto in = Make();
  in->Save("orim.test", "builtin", "o@orim.test");
  const std::string base = "http://127.0.0.1:" + std::to_string(http_);
  Ran r = Sh("curl -sS -D - -o /dev/null -H 'Host: orim.test' '" + base + "/a?b=1'");
  EXPECT_NE(r.out.find("HTTP/1.1 301"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Location: https://orim.test/a?b=1\r\n"), std::string::npos) << r.out;
  Ran dotted = Sh("curl -sS -D - -o /dev/null -H 'Host: ORIM.test.:80' '" + base + "/x'");
  EXPECT_NE(dotted.out.find("Location: https://orim.test/x\r\n"), std::string::npos) << dotted.out;
  Ran other = Sh("curl -sS -w '\\n%{http_code}' -H 'Host: other.test' '" + base + "/a?b=1'");
  EXPECT_EQ(other.out, "404 page not found\n\n404");
}

TEST_F(BuiltinHTTPS, RestartsOnlyWhenThePolicyChanges) {
  auto in = Make();
  const std::string started = "built-in HTTPS for orim.test on 127.0.0.1:";
  in->Save("orim.test", "builtin", "o@orim.test");
  EXPECT_EQ(in->Count(started), 1u) << in->Log();
  in->Save("orim.test", "builtin", "o@orim.test");
  EXPECT_EQ(in->Count(started), 1u) << in->Log();
  EXPECT_TRUE(Accepts(https_));
  in->Save("orim.test", "builtin", "new@orim.test");
  EXPECT_EQ(in->Count(started), 2u) << in->Log();
  EXPECT_TRUE(in->tls->Status().Running);
  // Proxy mode with the domain: stopped.
  in->Save("orim.test", "proxy", "new@orim.test");
  EXPECT_FALSE(in->tls->Status().Running);
  EXPECT_FALSE(Accepts(https_));
  EXPECT_FALSE(Accepts(http_));
}

// A child process started while the server listens holds a copy of the
// listening sockets until it runs its program or ends (here: until the
// test lets it go). A stop still refuses connections at once, and the next
// start still gets both addresses.
TEST_F(BuiltinHTTPS, AChildHoldingTheSocketsKeepsNeitherListening) {
  for (bool bind : {true, false}) {
    SCOPED_TRACE(bind ? "bound by the server" : "handed over");
    ChildHoldingTheSockets(Make(bind));
  }
}

void BuiltinHTTPS::ChildHoldingTheSockets(std::unique_ptr<Install> in) {
  in->Save("orim.test", "builtin", "o@orim.test");
  ASSERT_TRUE(in->tls->Status().Running);
  const fakes::HeldCopies child;
  ASSERT_TRUE(child.Running());
  in->Save("orim.test", "proxy", "o@orim.test");
  EXPECT_FALSE(Accepts(https_));
  EXPECT_FALSE(Accepts(http_));
  in->Save("orim.test", "builtin", "o@orim.test");
  EXPECT_TRUE(in->tls->Status().Running) << in->tls->Status().Error;
  EXPECT_TRUE(Accepts(https_));
}

TEST_F(BuiltinHTTPS, AResetFromAnotherProcessStopsIt) {
  auto in = Make();
  in->Save("orim.test", "builtin", "o@orim.test");
  ASSERT_TRUE(in->tls->Status().Running);
  // What `access reset` does: its own store over the same file.
  {
    auto other = access::Store::Open(in->cfg.DataDir);
    auto r = other->Save(access::Policy{});
    ASSERT_TRUE(r && r->empty());
    other->WaitCallbacks();
  }
  // The server's next look at the file (a second later) sees the change.
  in->clock.AdvanceSeconds(2);
  EXPECT_EQ(in->api->AccessStore->Get()->Domain, "");
  in->api->AccessStore->WaitCallbacks();
  EXPECT_FALSE(in->tls->Status().Running);
  EXPECT_FALSE(Accepts(https_));
}

TEST_F(BuiltinHTTPS, AHeldChallengePortStopsBothAndAnEmptyDomainClearsTheError) {
  int held = -1;
  http_ = api::testing::LoopbackPort(&held);  // the stand-in for a taken port 80
  auto in = Make(/*bind=*/true);
  {
    in->Save("orim.test", "builtin", "o@orim.test");
    api::TLSStatus st = in->tls->Status();
    EXPECT_FALSE(st.Running);
    EXPECT_TRUE(st.Error.starts_with("cannot listen on 127.0.0.1:" + std::to_string(http_) +
                                     " (needed for the certificate challenge and the redirect): "))
        << st.Error;
    EXPECT_FALSE(Accepts(https_));
    EXPECT_EQ(in->Count("built-in HTTPS: cannot listen on"), 1u) << in->Log();
    ::close(held);
  }
  // The policy store refuses such a policy; the server may still be handed one.
  auto empty = std::make_shared<access::Policy>();
  empty->TLS = "builtin";
  in->tls->Apply(empty);
  api::TLSStatus st = in->tls->Status();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Error, "");
  EXPECT_EQ(st.CertExpires, 0);
  EXPECT_FALSE(Accepts(https_));
}

TEST_F(BuiltinHTTPS, StagingReadsItsOwnCache) {
  // A certificate in each cache folder, with different ends.
  for (auto [folder, days] : {std::pair{"acme", 10}, std::pair{"acme-staging", 20}}) {
    const std::string d = dir_.path + "/data/" + folder;
    fs::create_directories(d);
    ASSERT_EQ(Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
                 "/k -out " + d + "/c -days " + std::to_string(days) +
                 " -subj /CN=orim.test 2>/dev/null && cat " + d + "/k " + d + "/c > " + d + "/orim.test")
                  .code,
              0);
  }
  auto in = Make();
  in->Save("orim.test", "builtin", "o@orim.test");
  const int64_t prod = in->tls->Status().CertExpires;
  in->Save("orim.test", "builtin", "o@orim.test", true);
  const int64_t staging = in->tls->Status().CertExpires;
  EXPECT_GT(prod, 0);
  EXPECT_NEAR(static_cast<double>(staging - prod), 10 * 86400.0, 5.0) << prod << " " << staging;
}

TEST_F(BuiltinHTTPS, TheManagerAsksOnlyForItsDomainAndHoldsOffAfterAFailure) {
  std::vector<std::string> lines;
  std::mutex mu;
  acme::Options o;
  o.Domain = "Orim.Test.";
  o.CacheDir = dir_.path + "/acme";
  o.Authority = acme::AuthorityFor(false, acme::OverridePolicy::kEndToEnd,
                                   base::MapEnv({{"ORIM_AGENT_E2E", "1"},
                                                 {"ORIM_AGENT_ACME_DIRECTORY", "https://127.0.0.1:1/dir"}}));
  o.Log = [&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  };
  EXPECT_EQ(o.Authority.Directory, "https://127.0.0.1:1/dir");
  acme::Manager m(o);
  struct Case {
    std::string name;
    std::vector<std::string> alpn;
    bool slow;
  } cases[] = {{"orim.test", {"http/1.1"}, true},
               {"ORIM.test.", {}, true},
               {"other.test", {"http/1.1"}, false},
               {"", {"http/1.1"}, false},
               {"orim.test", {"acme-tls/1"}, false}};  // no validation under way
  for (const Case& c : cases) {
    auto choice = m.Select(httpd::ClientHello{c.name, c.alpn}, false);
    EXPECT_EQ(choice.slow, c.slow) << c.name;
    EXPECT_EQ(choice.identity, nullptr) << c.name;
  }
  auto first = m.Certificate(base::Context());
  ASSERT_FALSE(first);
  auto second = m.Certificate(base::Context());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().What(), first.error().What());
  std::lock_guard g(mu);
  EXPECT_EQ(lines.size(), 1u);
  // Without the end-to-end switch the authority stays Let's Encrypt.
  auto release = acme::AuthorityFor(true, acme::OverridePolicy::kEndToEnd,
                                    base::MapEnv({{"ORIM_AGENT_ACME_DIRECTORY", "https://127.0.0.1:1/dir"}}));
  EXPECT_EQ(release.Directory, acme::kStagingDirectory);
  auto built = acme::AuthorityFor(false, acme::OverridePolicy::kRelease,
                                  base::MapEnv({{"ORIM_AGENT_E2E", "1"}, {"ORIM_AGENT_ACME_DIRECTORY", "x"}}));
  EXPECT_EQ(built.Directory, acme::kProductionDirectory);
}

TEST_F(BuiltinHTTPS, AnAuthorityThatCannotBeReachedShowsInTheStatus) {
  auto in = Make(true);
  in->Save("orim.test", "builtin", "o@orim.test");
  EXPECT_EQ(in->tls->Status().Error, "");
  // A handshake for the domain asks for the certificate, which fails.
  const std::string p = std::to_string(https_);
  Ran r = Sh("curl -sS -k -o /dev/null --resolve orim.test:" + p + ":127.0.0.1 https://orim.test:" + p +
             "/health 2>&1");
  EXPECT_NE(r.code, 0) << r.out;
  api::TLSStatus st = in->tls->Status();
  EXPECT_TRUE(st.Running);
  EXPECT_TRUE(st.Error.starts_with("cannot obtain a certificate for orim.test: acme: ")) << st.Error << in->Log();
  // A new start forgets it until the next request fails.
  in->Save("orim.test", "builtin", "new@orim.test");
  EXPECT_EQ(in->tls->Status().Error, "");
}

TEST_F(BuiltinHTTPS, NothingStartsAfterShutdown) {
  auto in = Make();
  in->tls->Shutdown();
  in->Save("orim.test", "builtin", "o@orim.test");
  EXPECT_FALSE(in->tls->Status().Running);
  EXPECT_FALSE(Accepts(https_));
  EXPECT_EQ(in->Count("built-in HTTPS for"), 0u);
}

}  // namespace
}  // namespace orim::daemon
