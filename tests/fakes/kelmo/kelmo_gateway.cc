// The gateway routes of the account service fake: decisions, agent
// features and task tier, background jobs and the model list.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/kelmo/kelmo.h"

namespace orim::fakes {

namespace {

HttpReply JSON(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// One fixed job answers both creation and lookup. It stays "queued" however often it is polled, so
// a test that needs progress has to script the route.
constexpr const char* kJob =
    R"({"id":"0b7e4a8c-1d2f-4e5a-9b6c-7d8e9f0a1b2c","model":"kelmo-1.2-economy","name":"x","status":"queued",)"
    R"("reserved_credits":2,"charged_credits":0,"created_at":"2025-01-02T03:04:05Z","expires_at":"2025-01-03T03:04:05Z"})";

}  // namespace

// Called from Route with mu_ held, which is why access_ is read here without locking.
std::optional<HttpReply> FakeKelmo::Gateway(const KelmoRequest& r) {
  const std::string& route = r.route;
  if (route == "GET /v1/models") {
    // The model list takes the access token in x-api-key, not as a bearer token, so it is handled
    // before the Bearer check below.
    if (r.raw.Header("x-api-key").empty() || !access_.count(r.raw.Header("x-api-key"))) {
      return JSON(401, R"({"error":"unauthorized"})");
    }
    return JSON(200, R"({"data":[{"id":"gpt-4o","owned_by":"openai"},{"id":"anthropic/claude-sonnet-4-5-20250929"}]})");
  }
  const bool gateway = route == "POST /v1/decide" || route == "GET /v1/agent/features" ||
                       route == "POST /v1/agent/task-tier" || route == "POST /v1/background/jobs" ||
                       route == "GET /v1/background/models" || route.starts_with("GET /v1/background/jobs/");
  // Decided before the token is checked, so an unknown path ends as Route's 404 and not as a 401.
  if (!gateway) return std::nullopt;
  if (!Bearer(r.raw)) return JSON(401, R"({"error":"unauthorized"})");
  if (route == "POST /v1/decide") return JSON(200, R"({"status":"ok","answers":{}})");
  if (route == "GET /v1/agent/features") return JSON(200, R"({"rules":[1],"task_tier":true})");
  if (route == "POST /v1/agent/task-tier") return JSON(200, R"({"status":"ok","tier":"standard"})");
  if (route == "GET /v1/background/models") {
    return JSON(200, R"({"data":[{"id":"kelmo-1.2-economy","name":"Their name","execution":"x","billing":"y"}]})");
  }
  // Only the job routes are left: creating one answers 202, and looking up any id answers 200 with
  // the same job.
  return JSON(route.starts_with("POST") ? 202 : 200, kJob);
}

FakeDecideEndpoint::FakeDecideEndpoint() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orim-decide-XXXXXX").string();
  char* d = ::mkdtemp(tmpl.data());
  if (d == nullptr) std::abort();
  dir_ = d;  // mkdtemp makes it 0700
  Default = JSON(200, R"({"status":"ok","answers":{}})");
  // Requests can arrive as soon as a server exists, so dir_ and Default are set first; SocketPath
  // is built from dir_.
  unix_ = std::make_unique<HttpServer>([this](const HttpRequest& q) { return Handle(q); }, SocketPath());
  tcp_ = std::make_unique<HttpServer>([this](const HttpRequest& q) { return Handle(q); });
}

FakeDecideEndpoint::~FakeDecideEndpoint() {
  // Both servers go before the folder that holds the socket. The error_code overload reports a
  // failed removal without throwing out of the destructor.
  unix_.reset();
  tcp_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakeDecideEndpoint::Script(HttpReply r) {
  std::lock_guard l(mu_);
  scripted_.push_back(std::move(r));
}

std::vector<HttpRequest> FakeDecideEndpoint::Log() const {
  std::lock_guard l(mu_);
  return log_;
}

HttpReply FakeDecideEndpoint::Handle(const HttpRequest& req) {
  // Both transports share this queue and log, so a scripted reply goes to whichever request comes
  // first, on the socket or on TCP.
  std::lock_guard l(mu_);
  log_.push_back(req);
  if (!scripted_.empty()) {
    HttpReply r = std::move(scripted_.front());
    scripted_.pop_front();
    return r;
  }
  return Default;
}

}  // namespace orim::fakes
