// A stand-in for the maker's account service on 127.0.0.1, for tests and
// benchmarks. By default it works like the service: pushed authorization
// requests, an authorize address that redirects to the registered
// redirect_uri with code, state and iss (the paste page shows code#state),
// a token endpoint that checks the client, the redirect, the resource and
// the PKCE verifier and rotates refresh tokens on every answer
// (invalid_grant on reuse), revocation, /v1/me, /v1/subscription,
// /v1/usage and the MCP get_balance call. Every route can be given
// scripted answers, and every request is logged.
//
// Test helper tests/fakes/kelmo: the account service stand-in on it (OAuth, account endpoints, MCP balance,
// the gateway routes of kelmo_gateway.cc: decide, agent features and task tier, background jobs and models,
// /v1/models; FakeDecideEndpoint, the local /decide on a Unix socket in a 0700 folder and on TCP; scripted
// answers per route, a request log).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "fakes/httpserver/server.h"

namespace orim::fakes {

// One scripted answer of a route.
struct KelmoAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  // When set, the answer is delayed and then the route's own behaviour runs
  // (a slow but otherwise normal service).
  bool passthrough = false;
  // When set, runs (outside the fake's lock) before the answer is sent: a
  // test blocks the answer here until it has seen what it waits for.
  std::function<void()> hold;
};

// One logged request: the route ("POST /oauth/token"), the decoded form or
// query values, and the raw request.
struct KelmoRequest {
  std::string route;
  std::vector<std::pair<std::string, std::string>> values;
  HttpRequest raw;
  std::string Value(const std::string& key) const;
  std::vector<std::string> Values(const std::string& key) const;
};

class FakeKelmo {
 public:
  FakeKelmo();
  ~FakeKelmo();

  // The origin of everything: issuer and API; the MCP address is URL()+"/mcp".
  std::string URL() const;
  // The overrides that point an agent at this service.
  std::map<std::string, std::string> EnvVars() const;
  base::LookupEnv Env() const;

  // Script queues one answer for the route (used once, in order); Always
  // answers every request of the route until Clear.
  void Script(const std::string& route, KelmoAnswer a);
  void Always(const std::string& route, KelmoAnswer a);
  void Clear(const std::string& route);

  std::vector<KelmoRequest> Log() const;
  int Count(const std::string& route) const;
  // Waits until the route has been asked n times (false after 30 s).
  bool WaitFor(const std::string& route, int n) const;
  void ClearLog();

  // Account data served to a valid access token.
  void SetMe(std::string json);
  void SetSubscription(std::string json);
  void SetUsage(std::string json);
  void SetBalance(std::string number);
  void SetTokenLifetime(std::string expires_in_json);

  // The owner's browser at the authorize address: the redirect the service
  // answers with (approve), or one carrying error=access_denied (deny).
  std::string Approve(const std::string& authorize_url, bool deny = false);
  // The code#state text the paste page shows for a redirect to it.
  std::string PasteText(const std::string& location);

  // Refresh tokens the service was asked to revoke, in order.
  std::vector<std::string> Revoked() const;
  // Every refresh token handed out, in order.
  std::vector<std::string> IssuedRefresh() const;
  // Access tokens currently valid.
  bool ValidAccess(const std::string& token) const;
  // Drops every access token: the next account call answers 401.
  void ExpireAccess();

 private:
  struct Par {
    std::string redirect, challenge, state;
    std::vector<std::string> resources;
  };
  struct Code {
    Par par;
    bool used = false;
  };
  HttpReply Handle(const HttpRequest& req);
  HttpReply Route(const KelmoRequest& r);
  HttpReply Token(const KelmoRequest& r);
  HttpReply Issue(const std::string& resource, const std::string& scope);
  bool Bearer(const HttpRequest& req) const;
  // The gateway routes (kelmo_gateway.cc); nullopt for another route.
  std::optional<HttpReply> Gateway(const KelmoRequest& r);
  std::string NewToken(const char* prefix);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::deque<KelmoAnswer>> scripted_;
  std::map<std::string, KelmoAnswer> always_;
  std::vector<KelmoRequest> log_;
  std::map<std::string, Par> pars_;
  std::map<std::string, Code> codes_;
  std::set<std::string> live_refresh_, used_refresh_, access_;
  std::vector<std::string> revoked_, issued_;
  std::string me_ = R"({"user":{"display":"Sara"}})";
  std::string sub_ = R"({"active":true,"plan":"pro"})";
  std::string usage_ = R"({"billing":"plan"})";
  std::string balance_ = "12.5";
  std::string lifetime_ = "3600";
  uint64_t counter_ = 0;
  std::unique_ptr<HttpServer> server_;
};

// FakeDecideEndpoint stands in for the local agent's /decide endpoint: one
// handler served on a Unix socket in a private (0700) folder and on TCP.
// It answers the scripted replies in order, then Default.
class FakeDecideEndpoint {
 public:
  FakeDecideEndpoint();
  ~FakeDecideEndpoint();
  std::string SocketPath() const { return dir_ + "/agent.sock"; }
  const std::string& Dir() const { return dir_; }
  std::string URL(const std::string& path = "/mcp") const { return tcp_->URL(path); }
  void Script(HttpReply r);
  HttpReply Default;
  std::vector<HttpRequest> Log() const;

 private:
  HttpReply Handle(const HttpRequest& req);
  std::string dir_;
  mutable std::mutex mu_;
  std::deque<HttpReply> scripted_;
  std::vector<HttpRequest> log_;
  std::unique_ptr<HttpServer> unix_, tcp_;
};

// Decodes an application/x-www-form-urlencoded text.
std::vector<std::pair<std::string, std::string>> DecodeForm(std::string_view text);

}  // namespace orim::fakes
