/*
 * Serves media API answers from per-route scripts, with a built-in success for each known route
 * that has none. Answer turns the request into a route key, then logs it and picks the reply under
 * mu_. The hook and the delay run after the lock is released, so a hook may call Log or Script.
 */
#include "fakes/media/media.h"

#include <thread>

namespace orim::fakes {

MediaFake::MediaFake() {
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& req) { return Answer(req); });
}

std::string MediaFake::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
}

void MediaFake::Script(const std::string& route, std::vector<MediaReply> replies) {
  std::lock_guard lock(mu_);
  // Replaces what was left of an earlier script; an empty list brings the built-in answer back.
  scripts_[route] = std::deque<MediaReply>(replies.begin(), replies.end());
}

void MediaFake::OnRequest(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  on_request_ = std::move(fn);
}

std::vector<HttpRequest> MediaFake::Log(const std::string& route) const {
  std::lock_guard lock(mu_);
  std::vector<HttpRequest> out;
  for (const auto& [r, req] : log_) {
    if (route.empty() || r == route) out.push_back(req);
  }
  return out;
}

HttpReply MediaFake::Answer(const HttpRequest& req) {
  std::string route = req.method + " " + req.target;
  // Folds any id or file name into one key, so "GET /files/a.mp3" is scripted and logged as "GET
  // /files/".
  for (const char* prefix : {kStatus, kFiles}) {
    if (route.starts_with(prefix)) route = prefix;
  }
  MediaReply reply;
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    log_.emplace_back(route, req);
    hook = on_request_;
    auto it = scripts_.find(route);
    if (it != scripts_.end() && !it->second.empty()) {
      reply = it->second.front();
      // The last reply stays queued: a script of A, B answers A, B, B.
      if (it->second.size() > 1) it->second.pop_front();
    } else if (route == kTranscribe) {
      reply.body = R"({"text":"hello","credits":1})";
    } else if (route == kGenerate || route == kStatus) {
      // Already completed, with an output address on this same server, so a client's download
      // comes back as a kFiles request.
      reply.body = R"({"generation":{"id":"g1","status":"completed","net_credits":2,"outputs":[{"url":")" +
                   URL("/files/a.mp3") + R"(","mime_type":"audio/mpeg"}]}})";
    } else if (route == kFiles) {
      reply.body = "ID3 fake audio";
    } else {
      reply.status = 404;
      reply.body = R"({"error":{"code":"not_found"}})";
    }
  }
  if (hook) hook(route);
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  HttpReply out;
  out.status = reply.status;
  out.body = reply.body;
  out.headers = reply.headers;
  out.raw = reply.raw;
  out.stream_bytes = reply.stream_bytes;
  if (reply.headers.empty() && reply.raw.empty()) out.headers = {{"Content-Type", "application/json"}};
  return out;
}

}  // namespace orim::fakes
