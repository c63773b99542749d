// The page side of the window bridge: page messages, the sign-in address
// check, the window kinds the filter and the server's window hooks go by,
// and the narrow face of the in-process server the windows show.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace orim::desktop {

// A page message: "orim-agent:" token ":" verb [":" {"url": …, "lang": …}].
struct Message {
  std::string token, verb, url, lang;
  bool ok = false;
};
Message ParseMessage(std::string_view text);

// SigninURL: an https address on the pinned sign-in issuer's scheme and
// host, without user information or fragment, path exactly
// "/oauth/authorize", at most 4096 characters. An issuer on plain http at a
// loopback host (only an override of a test or end-to-end build gives one)
// has its http sign-in page accepted too.
bool SigninURL(std::string_view addr, std::string_view issuer);

enum class WindowKind { kNone = 0, kMain = 1, kViewer = 2 };
enum class ChildKind { kSignin = 0, kViewer = 1 };
// "sign-in", "viewer".
std::string_view ChildKindName(ChildKind k);

// The shell reserves this first path segment for its own runtime (the
// message streams); only the main window may reach it.
inline constexpr std::string_view kRuntimePrefix = "/_orim";
bool RuntimePath(std::string_view path);

// One request of a window's page to the in-process server. Window is the
// decimal id of the requesting window, set by the shell itself.
struct PageRequest {
  std::string Method = "GET";
  std::string Target;  // path with query
  std::string Window;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};
struct PageResponse {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};
PageResponse NotFound();

// One message-stream connection of a window (the "live" and "browser"
// streams): Send to the page, Receive from it (none once it closed).
class StreamConn {
 public:
  virtual ~StreamConn() = default;
  virtual bool Send(std::string_view message) = 0;
  virtual std::optional<std::string> Receive(const base::Context& ctx) = 0;
  // Sends only when the page takes the message at once; false (nothing
  // sent) otherwise.
  virtual bool TrySend(std::string_view message) { return Send(message); }
  // Ends the stream: a Send under way gives up, and so does every later one.
  virtual void Close() {}
};

// What the shell needs of the in-process server.
class PageServer {
 public:
  virtual ~PageServer() = default;
  virtual PageResponse Serve(const PageRequest& req) = 0;
  // Serves one stream until it ends.
  virtual void Stream(const base::Context& ctx, std::string_view kind, const std::string& window, StreamConn& conn) = 0;
  // The path the main window opens first: the sign-in hand-off.
  virtual std::string StartPath() const { return "/api/desktop/handoff"; }
};

// The server slot the windows see: empty until the server is ready, then
// its handler; every request meanwhile gets 503 "starting" and a stream is
// ended at once.
class ServerSlot {
 public:
  void Set(std::shared_ptr<PageServer> s) { srv_.store(std::move(s)); }
  std::shared_ptr<PageServer> Get() const { return srv_.load(); }
  PageResponse Serve(const PageRequest& req) const;
  void Stream(const base::Context& ctx, std::string_view kind, const std::string& window, StreamConn& conn) const;

 private:
  std::atomic<std::shared_ptr<PageServer>> srv_;
};

}  // namespace orim::desktop
