// How a handler answers: a ResponseWriter, never a socket. A handler either
// sends one whole response (Reply), or streams one (WriteHeader, then Write;
// Server-Sent Events through StartSSE/SendEvent; Finish), or turns the
// connection into a websocket (Upgrade). Reply and Upgrade block the calling
// handler thread until the bytes are handed to the connection (or it
// failed). A stream is written behind the handler: WriteHeader and Write
// queue their bytes, which the connection starts sending at once, and
// return without waiting while the queue is short (a slow client makes
// them wait, so the queue stays bounded); a failure shows in the next Write
// or in Finish, which waits until everything was sent. A failure means the
// client is gone, and the handler should end.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpd/request.h"

namespace orim::httpd {

// Upgrade on a writer that has no connection (a MemoryWriter: in-process
// serving and routes answered on the I/O thread, see RouteOptions::blocking)
// fails with this kind; so does a write after an upgrade.
inline constexpr ErrorKind kErrNotSupported{"not supported by this writer"};
// A second response, or a header after the body started.
inline constexpr ErrorKind kErrAlreadyStarted{"response already started"};

// One Server-Sent Event. Multi-line data is sent as several "data:" lines.
struct SSEEvent {
  std::string event;  // "event:" line when not empty
  std::string data;
  std::string id;     // "id:" line when not empty
  std::optional<int> retry_ms;
};
// The wire text of one event, ending in the blank line.
std::string FormatSSE(const SSEEvent& ev);

// A websocket message.
struct WSMessage {
  bool text = true;
  std::string data;
};

struct UpgradeOptions {
  // The largest message accepted; a larger one closes the connection with
  // status 1009 (message too big) and fails Recv.
  std::size_t max_message = 1 << 20;
  // Extra headers on the 101 answer.
  Headers headers;
};

// One text message a feed hands over: the text stays valid while `keep`
// lives.
struct WSText {
  std::string_view text;
  std::shared_ptr<const void> keep;
};

// A feed: text messages that the connection's own I/O thread takes from
// the caller's queue and writes, with no handler thread between.
struct WSFeedOptions {
  // On the I/O thread: appends at most `max` waiting messages to `out`
  // (nothing: none waits). False ends the feed, and nothing of `out` is
  // written. Must not block.
  std::function<bool(std::vector<WSText>& out, std::size_t max)> pull;
  // On the I/O thread, once: a write failed or did not finish within
  // write_timeout (the connection is dropped); the feed has ended.
  std::function<void(const Error&)> failed;
  // Every batch pulled is written within this, or the connection is
  // dropped.
  std::chrono::milliseconds write_timeout{10'000};
  std::size_t batch = 64;
};

// The handle of a running feed. Kick may be called from any thread, any
// time (after the feed or the connection ended it does nothing): it tells
// the I/O thread that messages wait, and never blocks.
class WSFeed {
 public:
  virtual ~WSFeed() = default;
  virtual void Kick() = 0;
};

// The websocket of one upgraded connection. Recv may run on one thread while
// Send and Ping run on others; each of Recv, Send and Ping is serialised
// with itself. A context that ends (stop or deadline) during a call drops
// the connection without a close handshake and fails the call.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next data message. Pings are answered and pongs noted while
  // receiving. kErrClosed (detail: the peer's close code, an int) when the
  // connection closed.
  virtual Result<WSMessage> Recv(const base::Context& ctx) = 0;
  virtual Result<void> Send(const base::Context& ctx, std::string_view data, bool text = true) = 0;
  // Sends text messages in order, as a Send of each would; a connection
  // writes them all in one turn of its I/O thread.
  virtual Result<void> SendTexts(const base::Context& ctx, std::span<const std::string_view> texts) {
    for (std::string_view t : texts) TRY(Send(ctx, t, true));
    return Ok();
  }
  // Starts the connection's one feed (kErrNotSupported where the
  // connection has no I/O thread of its own, or a feed runs already). While
  // it runs, Send and SendTexts fail with kErrNotSupported; Ping and Close
  // go between its messages. Pull is first asked after the first Kick.
  virtual Result<std::shared_ptr<WSFeed>> StartFeed(WSFeedOptions opts) {
    (void)opts;
    return Error(kErrNotSupported, "websocket: no feed on this connection");
  }
  // Ends the feed: pull and failed are not called after it returns. A
  // message being written is waited for (at most the write time-out),
  // unless `drop`: then the connection is dropped at once. Without a feed
  // it does nothing.
  virtual void StopFeed(bool drop) { (void)drop; }
  // Sends a ping and waits for its pong. The pong is seen by a pending Recv,
  // so a caller that pings keeps a Recv running on another thread.
  virtual Result<void> Ping(const base::Context& ctx) = 0;
  // A close handshake with code and reason; Recv then fails with kErrClosed.
  virtual Result<void> Close(const base::Context& ctx, int code, std::string_view reason) = 0;
  // Drops the connection at once, without a close handshake.
  virtual void Drop() = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Response headers; changes count until the header is sent.
  virtual Headers& Header() = 0;

  // Reply sends a whole response: status, Header(), Content-Length and
  // body. Content-Type defaults to "text/plain; charset=utf-8" when unset
  // and the body is not empty.
  virtual Result<void> Reply(int status, std::string_view body) = 0;
  // ReplyHeld is Reply of a body that owner keeps alive (bytes held in
  // memory for many answers): a writer that keeps the body past the call
  // (MemoryWriter) holds owner instead of a copy. Others copy, as Reply.
  virtual Result<void> ReplyHeld(int status, std::string_view body, std::shared_ptr<const void> owner) {
    (void)owner;
    return Reply(status, body);
  }

  // WriteHeader starts a streamed response: with a Content-Length in
  // Header() the body follows as it stands, otherwise it is chunked (or,
  // for an HTTP/1.0 client, delimited by closing the connection).
  virtual Result<void> WriteHeader(int status) = 0;
  // Write sends body bytes of a streamed response (starting it with 200
  // when WriteHeader was not called); nothing is held back for a later
  // write, the bytes go to the client as soon as it takes them.
  virtual Result<void> Write(std::string_view data) = 0;
  // Ends a streamed response (the last chunk) and waits until every byte
  // of it was sent: an error when any write of the stream failed. Called by
  // the server when the handler returns without it.
  virtual Result<void> Finish() = 0;

  // StartSSE starts an event stream: status 200, Content-Type
  // "text/event-stream", Cache-Control "no-cache", chunked.
  Result<void> StartSSE();
  // SendEvent writes one event and flushes it.
  Result<void> SendEvent(const SSEEvent& ev) { return Write(FormatSSE(ev)); }
  // A comment line (": text"), used as a keep-alive.
  Result<void> SendComment(std::string_view text);

  // Upgrade answers a websocket upgrade request with 101 and hands the
  // connection to the returned websocket. Only before anything was
  // written; the request must be a websocket upgrade (else a 400 is sent
  // and an error returned).
  virtual Result<std::unique_ptr<WebSocket>> Upgrade(const UpgradeOptions& opts) = 0;

  // Whether a status line was sent (or fixed, in memory).
  virtual bool Started() const = 0;
  virtual int Status() const = 0;
};

// Helpers for the common answers.
Result<void> ReplyJSON(ResponseWriter& w, int status, std::string_view json);
// Replies with the status's text ("Not Found") as a plain-text body.
Result<void> ReplyStatus(ResponseWriter& w, int status);
std::string_view StatusText(int status);

}  // namespace orim::httpd
