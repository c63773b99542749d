/*
 * Answers JSON-RPC posts by method name and keeps two records, the requests and a trail of events.
 * The handler logs the request, then adds its "got:" event, and only then answers; WaitEvent
 * blocks on that trail. ListenUnix and ListenTCP both fill srv_, so an object runs one server of
 * its own. A router mounted elsewhere captures this object, which must outlive it.
 */
#include "fakes/mcp/mcp.h"

#include <chrono>

#include "base/wait.h"
#include "fakes/poll.h"
#include "json/json.h"

namespace orim::fakes {

FakeMCP::FakeMCP() = default;
FakeMCP::~FakeMCP() {
  // srv_ is empty when only Router was used. Handlers touch the lock and the lists, so the server
  // is stopped while those still exist.
  if (srv_) srv_->Shutdown(base::Clock::now() + std::chrono::seconds(5));
}

void FakeMCP::Record(MCPRequest r) {
  std::lock_guard l(mu_);
  reqs_.push_back(std::move(r));
  cv_.notify_all();
}

void FakeMCP::Event(const std::string& e) {
  std::lock_guard l(mu_);
  events_.push_back(e);
  cv_.notify_all();
}

std::vector<MCPRequest> FakeMCP::Requests() {
  std::lock_guard l(mu_);
  return reqs_;
}

std::vector<std::string> FakeMCP::Events() {
  std::lock_guard l(mu_);
  return events_;
}

// Looks through the whole trail, so an event recorded before the call counts. Nothing clears the
// trail; use a fresh id to wait for a repeat.
bool FakeMCP::WaitEvent(const std::string& ev) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, Scaled(std::chrono::seconds(10)), [&] {
    for (const auto& e : events_) {
      if (e == ev) return true;
    }
    return false;
  });
}

httpd::Router FakeMCP::Router() {
  httpd::Router r;
  auto handler = [this](httpd::Request& req, httpd::ResponseWriter& w) {
    auto body = req.ReadBody(128 << 20);
    MCPRequest rec;
    rec.path = req.path;
    rec.version = std::string(req.headers.Get("Mcp-Protocol-Version"));
    rec.secret = std::string(req.headers.Get("X-Orim-Agent-Task"));
    rec.legacy_secret = std::string(req.headers.Get("X-Kelmo-Agent-Task"));
    // An unreadable or unparsable body leaves method and id empty, so it is logged, recorded as
    // "got::" and answered with 202 like a notification.
    auto v = body ? json::ParseJSON(*body) : Result<json::Value>(Errorf("no body"));
    std::string id;
    if (v && v->IsObj()) {
      if (const json::Value* m = v->Get("method"); m != nullptr && m->IsString()) rec.method = std::string(m->Str());
      // The id is kept as JSON text so that it can be pasted back into the answer: 7 stays 7, and
      // a string keeps its quotes, in event names too.
      if (const json::Value* i = v->Get("id"); i != nullptr && !i->IsNull()) id = json::Marshal(*i).value_or("");
    }
    rec.id = id;
    const std::string method = rec.method;
    Record(rec);
    // Comes after Record, so a test that has seen this event finds the request in Requests.
    Event("got:" + method + ":" + id);
    if (id.empty()) {
      (void)httpd::ReplyStatus(w, 202);
      return;
    }
    auto answer = [&](const std::string& result) {
      return R"({"jsonrpc": "2.0", "id": )" + id + R"(, "result": )" + result + "}";
    };
    if (method == "initialize") {
      (void)httpd::ReplyJSON(w, 200, answer(R"({"protocolVersion": "2025-11-25"})"));
    } else if (method == "sse") {
      (void)w.StartSSE();
      for (int i = 1; i <= 2; ++i) {
        (void)w.Write(": keep\n\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"progress\":" +
                      std::to_string(i) + "}}\n\n");
      }
      (void)w.Write("event: other\ndata: {\"skipped\":true}\n\n");
      (void)w.Write("data: " + answer("{\"done\":true}") + "\n");
    } else if (method == "slow") {
      (void)w.StartSSE();
      (void)w.Write(": waiting\n\n");
      // Nothing notifies this local condition and its predicate is always false, so the wait is
      // left to end by the request's context or the 20 second deadline. "gone:" is recorded either
      // way.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      (void)base::Wait(cv, l, req.Ctx(), [] { return false; }, base::Clock::now() + std::chrono::seconds(20));
      Event("gone:" + id);
    } else if (method == "accepted") {
      (void)w.Reply(202, "");
    } else if (method == "wrongid") {
      (void)httpd::ReplyJSON(w, 200, R"({"jsonrpc":"2.0","id":999,"result":{}})");
    } else if (method == "teapot") {
      (void)w.Reply(418, "  no tea  ");
    } else if (method == "html") {
      w.Header().Set("Content-Type", "text/html");
      (void)w.Reply(200, "<p>");
    } else {
      (void)httpd::ReplyJSON(w, 200,
                             answer(json::Marshal(json::Obj{{"method", method}, {"version", rec.version}}).value()));
    }
  };
  (void)r.Handle("POST /mcp", handler);
  (void)r.Handle("POST /mcp/kelmo", handler);
  return r;
}

void FakeMCP::ListenUnix(const std::string& path) {
  srv_ = std::make_unique<httpd::Server>(Router());
  (void)srv_->ListenUnix(path, 0600);
}

uint16_t FakeMCP::ListenTCP() {
  srv_ = std::make_unique<httpd::Server>(Router());
  // Port 0 lets the system pick a free port. A result of 0 means that listening failed.
  auto b = srv_->ListenTCP("127.0.0.1", 0);
  return b ? b->port : 0;
}

}  // namespace orim::fakes
