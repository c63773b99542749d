/*
 * Serves two fixed HTML pages through the page server interface and reports the agent's life cycle
 * through the hooks. RunStandIn hands over the server with Ready, then calls Serving, blocks until
 * the context is stopped and ends with Stopped. Hooks that are not set are skipped.
 */
#include "standin.h"

#include <condition_variable>
#include <mutex>

namespace orim::desktop {

namespace {

constexpr const char* kStart =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Orim AI</title></head>"
    "<body style=\"background:#000;color:#eee;font:16px system-ui,sans-serif\"><h1>Orim AI</h1>"
    "<p>The agent is starting.</p></body></html>";

// The escapes are the UTF-8 bytes of an ellipsis. A hex digit placed right after the last one
// would be read as part of it.
constexpr const char* kCallback =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Orim AI</title></head>"
    "<body><h1 id=\"title\">Connecting\xE2\x80\xA6</h1><script>setTimeout(function () {"
    "document.getElementById('title').textContent = 'Connected';}, 300);</script></body></html>";

class StandIn : public PageServer {
 public:
  PageResponse Serve(const PageRequest& req) override {
    std::string_view path = req.Target;
    // Drops the query: "/index.html?a=1" matches as "/index.html". Without a '?', find gives npos
    // and the whole target stays.
    path = path.substr(0, path.find('?'));
    if (path == "/" || path == "/index.html" || path == "/api/desktop/handoff") return html(kStart);
    if (path == kCallbackPath) return html(kCallback);
    return NotFound();
  }
  void Stream(const base::Context&, std::string_view, const std::string&, StreamConn&) override {}

 private:
  static PageResponse html(const char* body) {
    return PageResponse{200, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}, body};
  }
};

}  // namespace

std::pair<int, std::optional<StartError>> RunStandIn(const base::Context& ctx, const config::Config&, AgentHooks& hooks) {
  if (hooks.Ready) hooks.Ready(std::make_shared<StandIn>());
  if (hooks.Serving) hooks.Serving();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true, so only the stop token ends this wait, at once if the stop came
  // earlier.
  cv.wait(lock, ctx.StopToken(), [] { return false; });
  lock.unlock();
  if (hooks.Stopped) hooks.Stopped();
  return {0, std::nullopt};
}

}  // namespace orim::desktop
