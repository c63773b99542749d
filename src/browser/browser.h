// The server's own client of the Chrome DevTools Protocol, for the web UI's
// view of the agent's browser: the page-tab list and its watcher, one-shot
// browser-level calls, a JPEG screencast of one tab driven by the owner's
// mouse and keyboard, the search for an installed Chrome, and tab favicons.
//
// It never starts a browser: callers hand it the browser's DevTools HTTP
// address (the base, "http://127.0.0.1:9222" say). Every failure to reach
// the browser is a DownError (kErrDown with a DownError detail).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clocks.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/ticker.h"
#include "json/json.h"
#include "outbound/outbound.h"

namespace orim::browser {

// ---- errors -------------------------------------------------------------------

// The browser is unreachable or refused a browser-level call. The error's
// text is Msg unchanged; callers test for it with IsDown.
inline constexpr ErrorKind kErrDown{"browser unreachable"};
struct DownError {
  std::string Msg;
};
Error MakeDown(std::string msg);
bool IsDown(const Error& err);

// No image can be given for a tab.
inline constexpr ErrorKind kErrNoFavicon{"no favicon"};

// ---- tabs -------------------------------------------------------------------

// One page tab as the UI sees it.
// A tab id the live view accepts: ^[A-Za-z0-9_-]{1,128}$.
bool ValidTabID(std::string_view id);

struct Tab {
  std::string id;
  std::string title;
  std::string url;
  std::string favicon;  // the favicon version key, omitted when empty
  int64_t task_id = 0;  // omitted when 0; filled by the caller's hook
  std::string task_title;
  json::Obj ToJSON() const;
};

// One element of the DevTools target list.
struct pageTarget {
  std::string id, type, title, url, faviconUrl;
};

// Send delivers one event to a UI connection. It is called from several
// threads at once and must write each event whole.
using Send = std::function<Result<void>(const base::Context& ctx, const json::Obj& event)>;
// TabHook may fill task_id and task_title of the listed tabs in place.
using TabHook = std::function<void(const base::Context& ctx, std::vector<Tab>& tabs)>;

// The package's fixed waits; tests shorten them.
struct Durations {
  std::chrono::milliseconds JSON{3000};       // one discovery request
  std::chrono::milliseconds Dial{5000};       // a WebSocket handshake
  std::chrono::milliseconds Call{5000};       // one browser-level call, after the dial
  std::chrono::milliseconds Watch{1000};      // the tab watcher's period
  std::chrono::milliseconds Poll{2000};       // the stream's fallback poller
  std::chrono::milliseconds Probe{100};       // cursor probes at most this often
  std::chrono::milliseconds StopWrite{1000};  // the stream's closing stopScreencast
};
Durations& Times();

// Every WebSocket of this package accepts messages of up to 32 MiB.
inline constexpr size_t kMaxMessage = 32 << 20;

// The one HTTP client of the discovery requests: 3 s, 8 MiB, direct.
const outbound::Client& HTTP();

Result<json::Value> getJSON(const base::Context& ctx, const std::string& url);
Result<std::vector<pageTarget>> targets(const base::Context& ctx, std::string_view base);
Result<std::vector<Tab>> Tabs(const base::Context& ctx, std::string_view base);
std::string wsBase(std::string_view base);
std::string faviconVersion(std::string_view url);
// The compact JSON of a tab list ("[]" for none).
std::string EncodeTabs(const std::vector<Tab>& tabs);

// WatchTabsWith pushes {"type":"tabs","tabs":[...]} whenever the list
// changes, until ctx ends (its error) or the Send fails (that error). The
// ticker factory is for tests; by default a period ticker of Times().Watch.
Result<void> WatchTabsWith(const base::Context& ctx, std::string_view base, const Send& send,
                           const TabHook& hook = {}, const base::TickerFactory& ticker = {});

// BrowserCall makes one DevTools call on the browser-level endpoint and
// gives its raw JSON result ("{}" when there is none).
Result<std::string> BrowserCall(const base::Context& ctx, std::string_view base, std::string_view method,
                                const json::Value& params);

// ---- the WebSocket connection ----------------------------------------------------

// One client WebSocket (ws or wss) on Boost.Beast. Read runs on one thread
// at a time; Write may be called from any number of threads, and each
// message goes out whole, in the order the writes were queued. A read or
// write whose context ends returns the context's error and leaves the
// connection usable (an unfinished read is picked up by the next Read; a
// queued write that never started is dropped, one already started still
// finishes). Close drops the connection without a close handshake.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<std::string> Read(const base::Context& ctx) = 0;
  virtual Result<void> Write(const base::Context& ctx, std::string_view text) = 0;
  virtual void Close() = 0;
};

// dial opens a connection to a ws:// or wss:// URL with a Times().Dial
// deadline on the handshake; failures are DownErrors.
Result<std::shared_ptr<Conn>> dial(const base::Context& ctx, const std::string& url);

// ---- live-view input commands --------------------------------------------------

// PageCommand turns one UI command ("mouse", "key", "text", "navigate",
// "reload", "stop") into a page call; nullopt for anything else or a value
// that fails its check.
struct PageCall {
  std::string Method;
  json::Obj Params;
};
std::optional<PageCall> PageCommand(const json::Value& cmd);
// NavURL: the URL the owner may open, or nullopt.
std::optional<std::string> NavURL(const json::Value& v);
// num reads a number (integer, float or number text) clamped to lo..hi.
std::optional<double> num(const json::Value* v, double lo, double hi);
bool isASCIIAlnum(std::string_view s);

// A sliding-window limiter of mouse moves: Rate moves within any second.
class MoveLimiter {
 public:
  int Rate = 60;
  base::Clocks* Clocks = &base::RealClocks();  // the monotonic clock
  bool Allow();

 private:
  std::mutex mu_;
  std::deque<base::Clock::time_point> times_;
};
std::unique_ptr<MoveLimiter> NewMoveLimiter();

// ---- the live-view stream ------------------------------------------------------

struct Opts {
  int64_t Width = 0;
  int64_t Height = 0;
};

json::Obj screencastParams(int64_t width, int64_t height);
// Cursor maps a CSS cursor value to one of the names the UI draws.
std::string Cursor(std::string_view value);
std::string cursorExpr(double x, double y);

using Commands = base::Channel<json::Value>;

// The stream's clocks, injectable so that tests drive them by hand.
struct StreamClocks {
  // The fallback poller's ticker (period Times().Poll).
  base::TickerFactory Ticker;
  // The monotonic clock that paces the probes and the stream's mouse moves.
  base::Clocks* Clocks = &base::RealClocks();
  // After runs fn once after d unless ctx ends first; the default runs it
  // on a thread of the stream's that is joined when the stream ends.
  std::function<void(const base::Context& ctx, base::Clock::duration d, std::function<void()> fn)> After;
};

// StreamWith runs one live view of the tab until the page connection ends
// (a "closed" event, no error), the caller's context ends (its error; no
// "closed"), or a Send fails (that error). A failed dial is a DownError.
Result<void> StreamWith(const base::Context& ctx, std::string_view base, std::string_view tab, Opts opts,
                        const Send& send, Commands* commands, const StreamClocks& clocks = {});

// ---- Chrome discovery ---------------------------------------------------------

std::vector<std::string> windowsChrome(const std::string& home, const base::LookupEnv& env);
std::vector<std::string> ChromeCandidates(std::string_view goos, const std::string& home,
                                          const base::LookupEnv& env = base::ProcessEnv);
std::string FindChrome(std::string_view goos, const std::string& home, const std::string& path,
                       const base::LookupEnv& env = base::ProcessEnv);
// FindChromeHere is FindChrome for the system the program runs on, with the
// process's PATH: what the API's status and inspector routes must call.
std::string FindChromeHere(const std::string& home);

// ---- favicons ---------------------------------------------------------------

struct Image {
  std::shared_ptr<const std::string> Data;
  std::string Type;
};
// Favicon gives the favicon of the tab through the caller's client (which
// must carry the address guard); the cache ages its entries on the clocks'
// monotonic clock.
Result<Image> Favicon(const base::Context& ctx, std::string_view base, std::string_view tab,
                      const outbound::Client& client, const base::Clocks& clocks = base::RealClocks());
Result<Image> fetchFavicon(const base::Context& ctx, const std::string& url, const outbound::Client& client);
Result<Image> dataImage(std::string_view url);
std::optional<std::string> imageType(std::string_view declared, std::string_view data);
// The WHATWG image sniffing of the first bytes ("" when no image signature).
std::string sniffImage(std::string_view data);
// Empties the favicon cache (tests); FaviconCacheSize gives its entries.
void ResetFaviconCache();
size_t FaviconCacheSize();

// The headers the favicon route must send with every image: the bytes come
// from pages the agent visited and are served from the app's own origin,
// and an SVG image can carry script.
inline constexpr std::pair<const char*, const char*> kFaviconHeaders[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox"},
};

}  // namespace orim::browser
