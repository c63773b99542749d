// The API server's browser side: the static web UI (ui.cc), the event
// websocket and the live-connection loops it shares with the desktop
// streams (events.cc), and the browser live-view endpoints (live.cc).
//
// How the web UI and the event websocket are served: the static routes choose the UI once
// (web::Open(Cfg.UIDir): a folder, the embedded table when ui_dir is empty and it has an index, or none) and
// mount / as public. A GET or HEAD no API route claims is cleaned into a tree name; folders redirect to
// their slashed path (a Location relative to the request's own: "./", its last segment, "/") and serve
// their index.html; every answer carries the page policy as a header (uiPolicy: frame-ancestors 'none'
// besides the meta tag's policy), X-Frame-Options DENY, nosniff and no referrer, and hashed assets are
// cached for a year while everything else is revalidated (no-cache); a file's ETag is the first 16 bytes of its SHA-256, cached
// per name with its size and time; compressible files of 4,096 bytes or more are compressed once (gzip 9) and
// served from memory. A UI folder's files are held in a bounded copy answered on the I/O thread while it is
// current (StaticCacheOptions). Without a UI, / answers 404, or 405 with the methods other routes serve for
// the path.
//
// GET /ws (level session): not an upgrade → static path; otherwise the session's Watch, a bus subscription,
// the upgrade, a reader that closes with 1008 on any client message, and liveLoop (the events written by the
// connection's I/O thread through a websocket feed the publisher kicks) until revocation (4401; also
// when a ping finds the session gone from the store, deleted by another process), a
// dropped event (1013), a failed or slow send or ping (dropped), or server shutdown. /ws/browser runs
// browserSession → browserView in the same frame; the view's reader is adopted by the connection and joined
// after the drop. The desktop streams reuse liveLoop and browserSession over their own liveConn.
// bench/api/static_ws_bench puts a static 304 and a gzip hit beside /health (in process) and /ws fan-out (50
// live loops at 1,000 events/s: p50/p99, drops) beside 50 bare bus subscribers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "base/ticker.h"
#include "browser/browser.h"
#include "bus/bus.h"
#include "httpd/request.h"
#include "httpd/writer.h"
#include "json/json.h"
#include "web/web.h"

namespace orim::api {

// ---- the static web UI (ui.cc) ----------------------------------------------

// The copy of the UI's files: one entry per request name (the file, its
// ETag, its bytes up to max_file, its gzip form once asked for), replaced
// when the file's size or time changes (so rebuilding a UI folder does not
// pile up entries) and dropped when the name no longer serves a file.
struct StaticCaches;
StaticCaches& cachesOf(Server& s);
// A UI folder's entry answers on the I/O thread while its file was found
// unchanged within recheck; the first request after that goes to the pool,
// which looks at the file again.
struct StaticCacheOptions {
  std::chrono::milliseconds recheck{1000};
  std::size_t max_file = 2 << 20;    // larger files keep their validators, not their bytes
  std::size_t max_total = 32 << 20;  // bytes and gzip forms held; the least recently checked go first
  base::Clocks* clocks = &base::RealClocks();  // its monotonic clock paces the rechecks
};
// Before the server answers anything.
void setStaticCacheOptions(Server& s, StaticCacheOptions o);
// Entries held, and those with a gzip form (tests).
std::pair<size_t, size_t> staticCacheSizes(Server& s);

// The page policy of the UI: the Content-Security-Policy meta tag of its
// index.html holds kUIMetaPolicy, and every answer of the static part sends
// uiPolicy() as a header, which adds what a meta tag cannot carry: no page
// may frame the UI.
inline constexpr std::string_view kUIMetaPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; font-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-src 'none'; "
    "worker-src 'self'; manifest-src 'self'";
const std::string& uiPolicy();

void serveStatic(Server& s, httpd::ResponseWriter& w, httpd::Request& r);
void methodNotAllowed(httpd::ResponseWriter& w, std::string_view allow);
std::string gzipType(std::string_view name);
bool etagMatch(std::string_view if_none_match, std::string_view etag);
// The request path cleaned into a tree name ("." for the root); false when
// the path does not decode.
std::string staticName(std::string_view url_path);
// The Location of a folder's redirect to its slashed path: "./", the last
// segment of the request path (re-encoded where a byte is not plain) and
// "/", then the query. Relative to the request's own address, it cannot
// name another site whatever the path holds ("//host", "/\\host", a scheme).
std::string folderLocation(std::string_view url_path, std::string_view query);
// The non-upgrade answer of the websocket routes.
void notUpgrade(Server& s, httpd::ResponseWriter& w, httpd::Request& r);

// ---- live connections (events.cc) ----------------------------------------------

// liveConn: one client's live connection (the /ws websocket, or a desktop
// stream). Send may be called from several threads at once.
class liveConn {
 public:
  virtual ~liveConn() = default;
  virtual Result<void> Ping(const base::Context& ctx) = 0;
  struct Message {
    bool text = true;
    std::string data;
  };
  virtual Result<Message> Read() = 0;
  virtual Result<void> Send(const base::Context& ctx, std::string_view data) = 0;
  // Sends several messages in order, as a Send of each would.
  virtual Result<void> SendAll(const base::Context& ctx, std::span<const std::string_view> data) {
    for (std::string_view d : data) TRY(Send(ctx, d));
    return Ok();
  }

  // A connection whose own I/O thread can write queued messages (the /ws
  // websocket) starts a feed (see httpd::WebSocket::StartFeed); others have
  // none, and their events go out through SendAll.
  virtual Result<std::shared_ptr<httpd::WSFeed>> StartFeed(httpd::WSFeedOptions opts) {
    (void)opts;
    return orim::Error(httpd::kErrNotSupported, "no feed on this connection");
  }
  virtual void StopFeed(bool drop) { (void)drop; }

  // Threads that end only when reading fails (a live view's reader): the
  // connection's owner joins them once it has dropped the connection.
  // Adopt runs body on a thread of the connection's (its top logs as
  // `what`); false when no thread can be had.
  bool Adopt(std::string_view what, base::TaskGroup::Body body) { return adopted_.Go(what, std::move(body)); }
  void JoinAdopted() { adopted_.Join(); }

 private:
  base::TaskGroup adopted_;
};

// Runs f when the scope ends, also when an exception leaves it: a thread's
// body tells its waiter that it ended either way.
template <class F>
struct atScopeEnd {
  F f;
  ~atScopeEnd() { f(); }
};

// The timings of the live connections: a ping every `ping` on /ws, and at
// most `limit` for every send and ping. Tests shorten them.
struct LiveTimes {
  std::chrono::milliseconds ping{25'000};
  std::chrono::milliseconds limit{10'000};
};
LiveTimes& liveTimes();

// Close codes.
inline constexpr int kCloseRevoked = 4401;
inline constexpr int kCloseBadRequest = 4400;
inline constexpr int kCloseNoTab = 4404;
inline constexpr int kCloseTabEnded = 4410;
inline constexpr int kCloseBrowserDown = 4503;
// The bus dropped an event of this connection's queue: the UI must reload.
inline constexpr int kCloseTryAgain = 1013;

// liveLoop pushes every event of the subscription to the connection until
// the revocation signal (4401), the context's end (0), a failed or slow
// send or ping (0), or a dropped event (1013). ticker may be null: no pings.
// Where the connection has a feed, the events go from the publisher to the
// connection's I/O thread, which writes them (at most 64 a batch); the
// loop's own thread only pings, watches and closes. Otherwise the loop
// sends them itself, the ones queued together in one SendAll.
// alive, when given, is asked at each tick before the ping: false closes
// with 4401 (a session removed by another process, whose revocation this
// process's watchers never see).
int liveLoop(const base::Context& ctx, liveConn& conn, const base::Context& revoked,
             bus::Subscription& sub, base::Ticker* ticker, const std::function<bool()>& alive = {});

// The parameters of one browser live view.
struct browserReq {
  std::string Tab;
  browser::Opts Opts;
  bool Tabs = false;
  std::string Agent;
  bool AgentSet = false;
};

// The ticker factory of /ws (tests drive it by hand); empty: a period
// ticker of liveTimes().ping.
base::TickerFactory& wsTickers();

// browserSession runs browserView on a thread of its own and returns its
// close code, or 4401 once the session is revoked (after the view ended).
int browserSession(Server& s, const base::Context& ctx, liveConn& conn, const base::Context& revoked,
                   const browserReq& req);

// ---- the browser live view (live.cc) ----------------------------------------------

inline constexpr ErrorKind kErrBadAgent{"bad agent"};
inline constexpr ErrorKind kErrUnknownAgent{"no such agent"};

std::optional<int64_t> parseAgentID(std::string_view text);
bool validTabID(std::string_view id);
bool perAgentBrowsers(Server& s, const base::Context& ctx);
std::string cdpURL(Server& s, const base::Context& ctx);
Result<std::string> cdpForAgent(Server& s, const base::Context& ctx, std::string_view agent, bool given);
struct BrowserInstance {
  int64_t Agent = 0;
  std::string Name;
  std::string Slug;
  bool Reachable = false;
  json::Obj ToJSON() const;
};
std::vector<BrowserInstance> browserInstances(Server& s, const base::Context& ctx);
void annotateTabs(Server& s, const base::Context& ctx, std::vector<browser::Tab>& tabs);
Result<void> sendJSON(liveConn& conn, const json::Obj& v);
// The live view's input: at most kCommandQueue waiting commands; a client
// message that is not text, empty, over kMaxCommand bytes or not JSON is
// skipped.
inline constexpr size_t kCommandQueue = 256;
inline constexpr size_t kMaxCommand = 65536;
// readCommands offers each client message to the queue without waiting
// until reading fails.
void readCommands(liveConn& conn, browser::Commands& input);
int browserView(Server& s, const base::Context& ctx, liveConn& conn, const browserReq& req);
// The /ws/browser session of an upgrade request (events.cc).
void wsBrowserSession(Server& s, httpd::ResponseWriter& w, httpd::Request& r, const browserReq& req);
// The probe time-out of the instances list.
inline constexpr std::chrono::milliseconds kProbeTimeout{1500};

}  // namespace orim::api
