// The relay tests' fixture: a scripted stand-in of the hosted service on
// the program's HTTP server behind TLS (a certificate made by openssl),
// the relay mounted at /mcp/kelmo on a server of its own, a client for it,
// and the relay's log lines.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/wait.h"
#include "fakes/httpserver/server.h"
#include "httpd/server.h"
#include "kelmomcp/kelmomcp.h"
#include "outbound/outbound.h"

namespace orim::kelmomcp::testing {

// Places the relay between a test client and a scripted upstream, each server on its own loopback
// port. Send issues a request to the relay, which forwards it over TLS to Upstream, where Serve
// records it and runs the current script. Make wires these together and may be called again for
// another resource; TearDown then searches the collected log lines for secrets. Handlers run apart
// from the test's thread, so Upstream, Keys and the log each guard their state with a mutex.
inline constexpr std::string_view kSecret = "task-secret-abcdefghijklmnopqrstuvwxyz0123456";
inline constexpr std::string_view kToken = "mcp-token-0123456789abcdef";

// What the upstream stand-in received.
struct Seen {
  // The body stays empty when it couldn't be read.
  std::string method, target, body;
  httpd::Headers headers;
};

class Upstream {
 public:
  using Script = std::function<void(httpd::Request&, httpd::ResponseWriter&)>;

  // Port 0 lets the system choose a free port, which URL then reports. The route is registered as
  // blocking because scripts may wait in Hold.
  Upstream() : cert_(fakes::TestCert::Make()) {
    httpd::Router router;
    (void)router.Handle("/", [this](httpd::Request& req, httpd::ResponseWriter& w) { Serve(req, w); },
                        {.max_body = 8 << 20, .blocking = true});
    srv_ = std::make_unique<httpd::Server>(std::move(router));
    auto b = srv_->ListenTLS("127.0.0.1", 0, {.cert_file = cert_.cert, .key_file = cert_.key});
    EXPECT_TRUE(b) << (b ? "" : b.error().What());
    if (b) port_ = b->port;
  }
  // Held scripts are released first; otherwise the shutdown could spend its five seconds waiting
  // for them.
  ~Upstream() {
    Release();
    srv_->Shutdown(base::Clock::now() + std::chrono::seconds(5));
    cert_.Remove();
  }

  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  const std::string& CAFile() const { return cert_.cert; }

  // Applies to requests recorded from now on; one already being served keeps its own copy.
  void SetScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Held answers wait for Release (or for their client to go).
  void Release() {
    std::lock_guard lock(mu_);
    // Never reset: after one Release, later calls to Hold return at once.
    released_ = true;
    cv_.notify_all();
  }
  // Blocks the calling script until Release or the request's end; true on
  // Release.
  bool Hold(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    (void)base::Wait(cv_, lock, ctx, [&] { return released_; });
    // The wait also ends when the request does, so the flag, read under the lock, tells which it
    // was.
    return released_;
  }
  void Note(std::string ev) {
    std::lock_guard lock(mu_);
    // Events are kept, so WaitEvent also succeeds for one noted before the wait began. Noting the
    // same text twice can't be told from once.
    events_.push_back(std::move(ev));
    cv_.notify_all();
  }
  // Waits at most 10 s for the event.
  bool WaitEvent(const std::string& ev) {
    std::unique_lock lock(mu_);
    auto [ctx, cancel] = base::Context().WithTimeout(std::chrono::seconds(10));
    (void)base::Wait(cv_, lock, ctx, [&] { return std::find(events_.begin(), events_.end(), ev) != events_.end(); });
    return std::find(events_.begin(), events_.end(), ev) != events_.end();
  }

 private:
  void Serve(httpd::Request& req, httpd::ResponseWriter& w) {
    Seen s{req.method, req.target, "", req.headers};
    if (auto b = req.ReadBody(); b) s.body = *b;
    Script script;
    {
      std::lock_guard lock(mu_);
      // Recorded before the script runs, so a test can see a request whose answer is still held.
      seen_.push_back(s);
      script = script_;
    }
    // Runs outside the lock on a copy: a script may call Hold or Note, which take the same
    // non-recursive mutex and would deadlock.
    if (script) return script(req, w);
    // The default answer has a fixed id of 1, whatever id the request carried.
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Mcp-Session-Id", "session-1");
    (void)w.Reply(200, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  }

  fakes::TestCert cert_;
  std::unique_ptr<httpd::Server> srv_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable_any cv_;
  Script script_;
  std::vector<Seen> seen_;
  std::vector<std::string> events_;
  bool released_ = false;
};

// A key source whose token the test changes.
class Keys : public KeySource {
 public:
  std::optional<std::string> Key(const base::Context&) override {
    std::lock_guard lock(mu_);
    // No value stands for having no key, whatever token is stored.
    if (!ok_) return std::nullopt;
    return token_;
  }
  void Set(std::string token, bool ok) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
    ok_ = ok;
  }

 private:
  std::mutex mu_;
  std::string token_{kToken};
  bool ok_ = true;
};

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  void TearDown() override {
    // Stops the server before the log is read, and before logs_ and log_mu_, which are destroyed
    // ahead of srv_, go away.
    if (srv_) srv_->Shutdown(base::Clock::now() + std::chrono::seconds(5));
    // No log line ever holds the token, the task secret or a request body.
    for (const auto& line : Logs()) {
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
      EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
      // MCP messages carry this member name, so finding it means that a body was logged.
      EXPECT_EQ(line.find("jsonrpc"), std::string::npos) << line;
    }
  }

  // (Re)builds the relay and its server; the relay accepts its upstream's
  // URL (the scripted stand-in's unless given) as its resource.
  void Make(std::string resource = "", std::string ca_file = "") {
    // The old server's router holds the old relay's handler, so it is shut down before relay_ is
    // replaced.
    if (srv_) srv_->Shutdown(base::Clock::now() + std::chrono::seconds(5));
    if (resource.empty()) resource = up_.URL();
    if (ca_file.empty()) ca_file = up_.CAFile();
    client_ = NewClient(nullptr);
    // Trusts the upstream's own test certificate, without which the TLS connection would be
    // refused.
    client_->TLS = outbound::TLSConfig{.CAFile = ca_file, .CAPem = ""};
    // The callbacks read on_ and keys_ at the time of each call, so a test can change them without
    // calling Make again.
    relay_ = NewRelay(
        resource, keys_,
        [](const std::string& s) { return s == kSecret; },
        [this](const base::Context&) { return on_.load(); }, client_, nullptr,
        [this](std::string_view line) {
          std::lock_guard lock(log_mu_);
          // The view is copied into a string, since it need not outlive the callback.
          logs_.emplace_back(line);
        });
    // Captured by value, because the check runs long after Make has returned. The match is exact:
    // even an added slash is refused.
    const std::string accepted = resource;
    relay_->checkResource = [accepted](std::string_view url) -> Result<void> {
      if (url == accepted) return Ok();
      return Error(kErrResource, kErrResource.name);
    };
    httpd::Router router;
    (void)router.Handle("/mcp/kelmo", relay_->Handler(), {.max_body = 8 << 20, .blocking = true});
    srv_ = std::make_unique<httpd::Server>(std::move(router));
    auto b = srv_->ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(b);
    port_ = b->port;
  }

  std::string RelayURL(std::string_view suffix = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/mcp/kelmo" + std::string(suffix);
  }

  // Sets the secret under both header names; pass false to build a request without it.
  // Content-Type is set only when there is a body.
  outbound::Request Req(std::string method, std::string body = "", bool secret = true) {
    outbound::Request r;
    r.Method = std::move(method);
    r.URL = RelayURL();
    r.Body = std::move(body);
    if (secret) {
      outbound::HeaderSet(r.Header, "X-Orim-Agent-Task", std::string(kSecret));
      outbound::HeaderSet(r.Header, "X-Kelmo-Agent-Task", std::string(kSecret));
    }
    if (!r.Body.empty()) outbound::HeaderSet(r.Header, "Content-Type", "application/json");
    return r;
  }

  struct Answer {
    int status = 0;
    outbound::Header header;
    std::string body;
    std::string Get(std::string_view name) const { return outbound::HeaderGet(header, name); }
  };
  // A failed send is reported and gives status 0, so checks on the status fail as well.
  Answer Send(const outbound::Request& r) {
    auto c = TestClient();
    auto resp = c.Do(base::Context(), r);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().What());
    if (!resp) return {};
    Answer a{resp->StatusCode, resp->Header, ""};
    auto body = c.ReadAll(*resp);
    EXPECT_TRUE(body);
    if (body) a.body = *body;
    return a;
  }

  static outbound::Client TestClient() {
    outbound::Options o;
    o.Timeout = std::chrono::seconds(30);
    // 64 MiB, well above the 8 MiB that the relay's route takes as a request body.
    o.MaxResponse = 64 << 20;
    return outbound::New(o);
  }

  std::vector<std::string> Logs() {
    std::lock_guard lock(log_mu_);
    return logs_;
  }

  // Declared first and so destroyed last: the upstream outlives the relay and its server.
  Upstream up_;
  std::shared_ptr<Keys> keys_ = std::make_shared<Keys>();
  std::atomic<bool> on_{true};
  std::shared_ptr<Client> client_;
  std::shared_ptr<Relay> relay_;
  std::unique_ptr<httpd::Server> srv_;
  uint16_t port_ = 0;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

}  // namespace orim::kelmomcp::testing
