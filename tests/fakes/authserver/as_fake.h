// An OAuth authorization server on the loopback address for the connector
// sign-in tests: protected-resource and server metadata, dynamic client
// registration, an authorize endpoint that sends code, state and iss to
// the redirect, and a token endpoint that checks S256, rotates refresh
// tokens and can be scripted to fail or to hold its answer.
#pragma once

#include <openssl/sha.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "connectors/urls.h"
#include "fakes/httpserver/server.h"
#include "fakes/poll.h"

namespace orim::connectors::testing {

// The bytes of a database file and its side files (write-ahead log and
// shared memory), to search for what must never be stored in the clear.
inline std::string DatabaseBytes(const std::string& path) {
  std::string all;
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    std::ifstream in(path + suffix, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

class AuthServer {
 public:
  // The token endpoint's next answers, used in turn before normal service.
  struct Scripted {
    int status = 200;
    std::string body;
  };

  AuthServer()
      : srv_([this](const fakes::HttpRequest& r) { return Handle(r); }) {}

  std::string Base() const {
    std::string u = srv_.URL("/");
    return u.substr(0, u.size() - 1);
  }
  std::string MCP() const { return Base() + "/mcp"; }

  // Every request as "METHOD /path", in order.
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
  }
  size_t Count(const std::string& line) {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<size_t>(std::count(log_.begin(), log_.end(), line));
  }
  // Bodies posted to /register and /token, in order.
  std::vector<std::string> Registrations() {
    std::lock_guard<std::mutex> g(mu_);
    return registrations_;
  }
  std::vector<fakes::HttpRequest> TokenRequests() {
    std::lock_guard<std::mutex> g(mu_);
    return token_requests_;
  }
  void Script(Scripted s) {
    std::lock_guard<std::mutex> g(mu_);
    script_.push_back(std::move(s));
  }
  // Called (outside the lock) on every token request before it is answered.
  void OnToken(std::function<void()> f) {
    std::lock_guard<std::mutex> g(mu_);
    on_token_ = std::move(f);
  }
  // Token answers wait until Release while held.
  void Hold() {
    std::lock_guard<std::mutex> g(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Registration answers: extra members, or a refusal.
  std::string register_extra;
  int register_status = 201;
  bool iss_supported = false;
  std::string scopes = R"(["a","offline_access"])";
  std::string resource_scopes = "[]";  // scopes_supported of the resource
  int64_t expires_in = 3600;
  std::string client_secret;  // returned at registration when set

  // The authorize request as the browser sends it; the redirect address
  // it answers with ("" when refused).
  std::string Authorize(const std::string& authorize_url, bool with_iss = true) {
    auto u = URLSplit(authorize_url);
    std::map<std::string, std::string> q;
    for (auto& [k, v] : ParseQSL(u->Query)) q[k] = v;
    std::lock_guard<std::mutex> g(mu_);
    log_.push_back("GET /authorize");
    if (q["code_challenge_method"] != "S256" || q["response_type"] != "code") return "";
    const std::string code = fmt::format("code-{}", ++codes_);
    challenges_[code] = {q["code_challenge"], q["redirect_uri"], q["client_id"]};
    std::string loc = WithQuery(q["redirect_uri"], {{"code", code}, {"state", q["state"]}});
    if (with_iss) loc = WithQuery(loc, {{"iss", Base()}});
    return loc;
  }

 private:
  struct Issued {
    std::string challenge, redirect, client;
  };

  static std::string s256(const std::string& verifier) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
    std::string s = base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
  }

  fakes::HttpReply Handle(const fakes::HttpRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> g(mu_);
      log_.push_back(r.method + " " + path);
      if (r.method == "POST" && path == "/token") {
        token_requests_.push_back(r);
        hook = on_token_;
      }
    }
    const std::string b = Base();
    if (r.method == "POST" && path == "/mcp") return {401, {{"WWW-Authenticate", "Bearer realm=\"x\""}}, ""};
    if (r.method == "GET" && path == "/.well-known/oauth-protected-resource/mcp") {
      return {200, {},
              fmt::format(R"({{"resource":"{}/mcp","authorization_servers":["{}"],"scopes_supported":{}}})", b, b,
                          resource_scopes)};
    }
    if (r.method == "GET" && path == "/.well-known/oauth-authorization-server") {
      return {200,
              {},
              fmt::format(R"({{"issuer":"{0}","authorization_endpoint":"{0}/authorize?tenant=t1",)"
                          R"("token_endpoint":"{0}/token","registration_endpoint":"{0}/register",)"
                          R"("code_challenge_methods_supported":["S256"],"response_types_supported":["code"],)"
                          R"("authorization_response_iss_parameter_supported":{1},"scopes_supported":{2}}})",
                          b, iss_supported ? "true" : "false", scopes)};
    }
    if (r.method == "POST" && path == "/register") {
      std::lock_guard<std::mutex> g(mu_);
      registrations_.push_back(r.body);
      if (register_status != 201) return {register_status, {}, R"({"error":"invalid_client_metadata"})"};
      std::string secret = client_secret.empty() ? "" : fmt::format(R"(,"client_secret":"{}")", client_secret);
      return {201, {}, fmt::format(R"({{"client_id":"client-{}"{}{}}})", registrations_.size(), secret, register_extra)};
    }
    if (r.method == "POST" && path == "/token") return Token(r, hook);
    // A browser that comes to sign in is sent straight back with the answer.
    if (r.method == "GET" && path == "/authorize") {
      const std::string loc = Authorize(b + r.target, iss_supported);
      if (loc.empty()) return {400, {}, R"({"error":"invalid_request"})"};
      return {302, {{"Location", loc}}, ""};
    }
    return {404, {}, "{}"};
  }

  fakes::HttpReply Token(const fakes::HttpRequest& r, const std::function<void()>& hook) {
    if (hook) hook();
    std::unique_lock<std::mutex> g(mu_);
    fakes::AwaitOrEnd(cv_, g, [&] { return !held_; }, "the test to let the token request go", std::chrono::seconds(60));
    if (!script_.empty()) {
      Scripted s = script_.front();
      script_.erase(script_.begin());
      return {s.status, {}, s.body};
    }
    std::map<std::string, std::string> f;
    for (auto& [k, v] : ParseQSL(r.body)) f[k] = v;
    auto answer = [&](const std::string& rt) {
      const std::string at = fmt::format("access-{}", ++tokens_);
      return fakes::HttpReply{200,
                              {},
                              fmt::format(R"({{"access_token":"{}","token_type":"bearer","expires_in":{},)"
                                          R"("refresh_token":"{}","scope":"a"}})",
                                          at, expires_in, rt)};
    };
    const auto bad = [](const char* code) {
      return fakes::HttpReply{400, {}, fmt::format(R"({{"error":"{}"}})", code)};
    };
    if (f["grant_type"] == "authorization_code") {
      auto it = challenges_.find(f["code"]);
      if (it == challenges_.end() || s256(f["code_verifier"]) != it->second.challenge ||
          f["redirect_uri"] != it->second.redirect) {
        return bad("invalid_grant");
      }
      challenges_.erase(it);
      const std::string rt = fmt::format("refresh-{}", ++refreshes_);
      live_refresh_ = rt;
      return answer(rt);
    }
    if (f["grant_type"] == "refresh_token") {
      if (f["refresh_token"] != live_refresh_) return bad("invalid_grant");
      const std::string rt = fmt::format("refresh-{}", ++refreshes_);
      live_refresh_ = rt;
      return answer(rt);
    }
    return bad("unsupported_grant_type");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<std::string> log_, registrations_;
  std::vector<fakes::HttpRequest> token_requests_;
  std::vector<Scripted> script_;
  std::function<void()> on_token_;
  std::map<std::string, Issued> challenges_;
  std::string live_refresh_;
  int codes_ = 0, tokens_ = 0, refreshes_ = 0;
  fakes::HttpServer srv_;
};

}  // namespace orim::connectors::testing
