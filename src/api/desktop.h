// The desktop window bridge: the in-process handler through which the
// desktop program's web-view window reaches the API without a TCP port
// (desktop.cc), and the window's two message streams, "live" and
// "browser" (desktop_streams.cc).
//
// How a window request is answered: the window shell hands every request of a page to
// LateHandler, which answers 503 {"detail":"starting"} (Retry-After 1, no-store) until the app installs the
// Desktop. Desktop::ServeHTTP reads the window-id header (kWindowIDHeader) and asks isMain; the window check
// refuses an upgrade (501), more than one Origin or one outside the shell's two origins (403 "origin not
// allowed"), an unsafe method of the main window without its token in X-Kelmo-Window-Token (403 "window
// token required", compared through auth::equalBytes) and anything of another window but GET/HEAD of a
// viewer route (403 "not allowed from this window"). The request is then copied into a loopback request
// (peer 127.0.0.1:0 in process, Host 127.0.0.1, no TLS, the desktop mark, the remote-listener mark so that
// same-user trust never applies; the page's Cookie, the window token, Forwarded, X-Real-Ip and every
// X-Forwarded-* removed). The main window's GET of /api/desktop/handoff is the sign-in page: under the jar's
// mint lock an internal hand-off (a nonce of the server's Handoff redeemed by Server::handoff into a
// MemoryWriter) yields the session token, and the page navigates to "/" (or "/#/setup" when the hand-off
// only redirected). Any other request carries the jar's session as its only cookie: a stored token the
// store no longer knows is dropped, and the main window (never a child, never after a sign-out) signs in
// again through the internal hand-off, one at a time under the mint lock. The route runs behind the
// safe-mode guard only, through a jarWriter that takes every Set-Cookie off the answer: a new session
// cookie is stored in the jar, a deleted one signs the jar out (Clear), which ends every open stream.
//
// How a message stream runs: ServeStream (through LateStreams, which ends a stream with 1013 while no
// Desktop is installed) refuses a stream of another window or none (4403), an unknown name (1008), a server
// without owner authority or store (4401); registers it in the stream set (whose clear, hooked into the
// jar's OnClear, fires every stream's done signal), asks Principal (1011 on a lookup error, 4401 without a
// session) and watches the session: its revocation or the done signal fires the stream's "ended" signal.
// "live" subscribes to the bus, drops whatever the page sends, sends {"type":"open"} and runs liveLoop
// without pings; "browser" waits 10 s on the stream clock for a hello (4400 for none, an oversized or
// malformed one), grants input only for the window's own token, sends {"type":"open"} and runs
// browserSession. A close code goes out as {"type":"close","code":N} (1 s) unless the page is gone; the
// stream is always closed and its reader threads joined. The adapter's Send tries TrySend first and
// otherwise hands the message to a short-lived sending thread it waits for within the caller's time limit
// (measured on the stream clock), closing the stream when the page does not take it: a slow page never holds
// a sender longer than its limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "base/context.h"
#include "base/error.h"
#include "httpd/request.h"
#include "httpd/router.h"
#include "httpd/writer.h"

namespace orim::api {

class Server;

// The header the window shell adds to every request it hands over: the
// decimal number of the window that made it.
inline constexpr std::string_view kWindowIDHeader = "X-Orim-Window-Id";
// The main window's token, required on every request that is not a safe read.
inline constexpr std::string_view kWindowTokenHeader = "X-Kelmo-Window-Token";
// The two origins the window shell serves the page under: its own scheme,
// and plain http on a host under the reserved "localhost" name.
inline constexpr std::string_view kShellOrigin = "orim-app://localhost";
inline constexpr std::string_view kShellHTTPOrigin = "http://orim.localhost";

// The window shell's answers about a window id.
using WindowCheck = std::function<bool(const std::string& window)>;
using WindowTokenFor = std::function<std::string(const std::string& window)>;

// The window user's session, kept in memory on the page's behalf (the web
// view never holds a session cookie). One per Desktop, shared by all its
// windows. Empty: the main window's next request signs in; holding a token;
// signed out: no automatic sign-in until a password sign-in or the sign-in
// page stores a new session.
class DesktopJar {
 public:
  // The stored token (empty when none) and whether the jar is signed out.
  std::pair<std::string, bool> get();
  // Stores a token and leaves the signed-out state.
  void set(std::string token);
  // Forgets the stored token when it is this non-empty one (then runs the
  // callbacks).
  void drop(std::string_view token);
  // Signs out: forgets the token, sets signed out, runs the callbacks.
  void Clear();
  // A callback run (after the lock is released, in the order added) each
  // time the stored session goes away.
  void OnClear(std::function<void()> f);

 private:
  friend class Desktop;
  void runCallbacks();

  std::mutex mu_;  // sid_, signed_out_, on_clear_
  std::string sid_;
  bool signed_out_ = false;
  std::vector<std::function<void()>> on_clear_;
  // Serialises automatic sign-ins; taken before mu_, never after it.
  std::mutex mint_;
};

// One message stream of the window shell. Messages are whole JSON texts.
class StreamConn {
 public:
  virtual ~StreamConn() = default;
  virtual Result<void> Close() = 0;
  // Ends when the stream is gone.
  virtual base::Context Ctx() = 0;
  // The next message of the page; an error once the stream is closed.
  virtual Result<std::string> Receive() = 0;
  // Blocks until the message is handed over.
  virtual Result<void> Send(std::string_view msg) = 0;
  // Fails at once instead of blocking.
  virtual Result<void> TrySend(std::string_view msg) = 0;
};

// The clock the streams measure their time limits on (the hello wait, a
// send the page does not take). Tests drive one by hand.
class StreamClock {
 public:
  virtual ~StreamClock() = default;
  // A context that ends with ctx, or once d has passed on this clock.
  virtual std::pair<base::Context, base::Canceller> After(const base::Context& ctx, base::Clock::duration d) = 0;
};
// The wall clock: After is ctx.WithTimeout(d).
std::shared_ptr<StreamClock> RealStreamClock();

// Stream close codes of their own (the others are the live connections').
inline constexpr int kStreamNotMain = 4403;
inline constexpr int kStreamUnknown = 1008;
inline constexpr int kStreamLookup = 1011;
inline constexpr int kStreamNotReady = 1013;
// The hello's largest size.
inline constexpr size_t kMaxHello = 65536;

// The captured answer of the internal hand-off: the session token of the
// last orim_agent_session cookie that parses and does not delete the
// cookie, else the Location header.
struct HandoffResult {
  std::string token;
  std::string location;
};
HandoffResult handoffResult(const httpd::Headers& h);

// One Set-Cookie header: the name and the unquoted value, and whether it
// deletes the cookie (Max-Age of 0 or below); nothing when it does not parse.
struct SetCookie {
  std::string name;
  std::string value;
  bool deletes = false;
};
std::optional<SetCookie> parseSetCookie(std::string_view line);

// The navigation page: replaces the page by target without a history entry.
void desktopNavigate(httpd::ResponseWriter& w, std::string_view target);

// The adapter of a StreamConn to the live connections' interface
// (desktop_streams.cc).
class streamConn;

// The in-process handler of the desktop window.
class Desktop : public std::enable_shared_from_this<Desktop> {
 public:
  // next: the API route multiplexer behind the safe-mode guard.
  Desktop(Server& s, WindowCheck is_main, WindowTokenFor window_token, httpd::Handler next);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  DesktopJar& Jar() { return jar_; }
  // The owner session the jar stands for now, or none. A session the store
  // no longer knows is dropped from the jar.
  Result<std::optional<auth::Session>> Principal(const base::Context& ctx);
  // The handler the window shell calls.
  void ServeHTTP(httpd::Request& r, httpd::ResponseWriter& w);
  // ServeHTTP as a handler that keeps this Desktop alive.
  httpd::Handler Handler();
  // Serves a message stream to its end, then closes it (with a close message
  // when there is a close code).
  void ServeStream(std::string_view name, std::string_view window, StreamConn& c);

  // The streams' clock; the wall clock unless a test sets another before
  // any stream opens.
  std::shared_ptr<StreamClock> Clock;

  // Open message streams (tests).
  size_t OpenStreams();
  // Ends every open stream and every request still being answered (their
  // contexts end) and waits, at most `wait`, until each has let go of the
  // server's services; streams and requests that come later are refused at
  // once (a request gets 503). The daemon calls it before it frees those
  // services: the window's page threads outlive them. False when one was
  // still running.
  bool EndStreams(std::chrono::milliseconds wait);

 private:
  struct Refusal {
    int status;
    std::string msg;
  };
  std::optional<Refusal> windowCheck(const httpd::Request& r, const std::string& window, bool main) const;
  httpd::Request rewrite(const httpd::Request& r) const;
  std::string sessionFor(httpd::Request& r, bool main);
  Result<HandoffResult> internalHandoff(const httpd::Request& r);
  void signInPage(httpd::ResponseWriter& w, httpd::Request& r);
  bool hasHandoff() const;

  int serveStream(std::string_view name, std::string_view window, StreamConn& c, streamConn& conn);
  int liveStream(StreamConn& c, streamConn& conn, const base::Context& ended);
  int browserStream(StreamConn& c, streamConn& conn, const std::string& window, const base::Context& ended);

  // The open streams and the requests being answered: each one's done
  // signal under its number.
  struct streamSet {
    std::once_flag hook;
    std::mutex mu;
    std::condition_variable left;  // a stream left the services behind
    uint64_t next = 0;
    std::map<uint64_t, base::Canceller> open;
    std::map<uint64_t, base::Canceller> requests;
    size_t running = 0;   // streams and requests
    bool closed = false;  // EndStreams ran: nothing starts any more
  };
  // A new stream's (or request's) end signal and the function it calls once
  // it no longer uses the server's services; nullopt once EndStreams ran.
  std::optional<std::pair<base::Context, std::function<void()>>> addStream(bool request = false);
  void clearStreams();

  Server& s_;
  WindowCheck is_main_;
  WindowTokenFor window_token_;
  httpd::Handler next_;
  DesktopJar jar_;
  std::shared_ptr<streamSet> streams_;
};

// Ends a stream: the close message when the code is not 0 and the page is
// still there (1 s), then Close.
void endStream(StreamConn& c, int code, StreamClock& clock);

// The window shell's handler before the server exists: 503 "starting"
// until a handler is installed.
class LateHandler {
 public:
  // Installs a handler, or removes it when given none.
  void Set(httpd::Handler h);
  void ServeHTTP(httpd::Request& r, httpd::ResponseWriter& w) const;

 private:
  std::atomic<std::shared_ptr<const httpd::Handler>> h_;
};

// The window shell's stream entry before the server exists: every stream
// ends at once with 1013 until a Desktop is installed.
class LateStreams {
 public:
  void Set(std::shared_ptr<Desktop> d);
  void ServeStream(std::string_view name, std::string_view window, StreamConn& c) const;

 private:
  std::atomic<std::shared_ptr<Desktop>> d_;
};

}  // namespace orim::api
