#include "httpd/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <span>
#include <type_traits>

#include <boost/beast/http.hpp>

#include "base/thread.h"
#include "httpd/stream.h"
#include "httpd/tls.h"
#include "httpd/websocket.h"

namespace orim::httpd::detail {

namespace http = beast::http;

namespace {

// How long a connection closed with an unread request body still reads and
// drops what its client sends (see Conn::Linger), and how long it waits for
// each read.
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr auto kLingerIdle = std::chrono::seconds(2);

// Default answer text for a status with a plain-text body.
std::string StatusBody(int status) {
  std::string s(StatusText(status));
  s += '\n';
  return s;
}

template <class Stream>
struct Conn;

// A request body read from the connection.
template <class Stream>
class ConnBody : public BodySource {
 public:
  explicit ConnBody(std::shared_ptr<Conn<Stream>> c) : c_(std::move(c)) {}
  Result<std::size_t> Read(const base::Context& ctx, char* buf, std::size_t n) override {
    auto c = c_;
    return c->template Call<std::size_t>(ctx, [c, buf, n]() { return c->ReadBody(buf, n); });
  }

 private:
  std::shared_ptr<Conn<Stream>> c_;
};

// The writer of one request on a connection.
template <class Stream>
class ConnWriter : public ResponseWriter {
 public:
  // Writes do not end with the request's context: a handler may still
  // answer after a cancellation (a "shutting down" reply, say). They end on
  // the write time-out, a failed socket, or the close at the shutdown
  // deadline.
  explicit ConnWriter(std::shared_ptr<Conn<Stream>> c) : c_(std::move(c)) {}

  Headers& Header() override { return header_; }

  Result<void> Reply(int status, std::string_view body) override {
    if (started_) return Error(kErrAlreadyStarted, "response already started");
    started_ = true;
    status_ = status;
    auto c = c_;
    Headers* h = &header_;
    return c->template Call<void>(ctx_, [c, status, body, h]() { return c->WriteReply(status, *h, body); });
  }

  // Queued: the header goes out with the first body bytes (or at once when
  // the sender is idle), and the handler goes on meanwhile. The request's
  // method and version were fixed before the handler started.
  Result<void> WriteHeader(int status) override {
    if (started_) return Error(kErrAlreadyStarted, "response already started");
    started_ = true;
    streaming_ = true;
    status_ = status;
    Framing f = Framing::kAsIs;
    if (!header_.Has("Content-Length") && !c_->head) f = c_->version >= 11 ? Framing::kChunked : Framing::kUntilClose;
    chunked_ = f == Framing::kChunked;
    return c_->outgoing.Head(status, header_, f);
  }

  Result<void> Write(std::string_view data) override {
    if (!started_) TRY(WriteHeader(200));
    if (c_->upgraded) return Error(kErrNotSupported, "the connection is a websocket");
    if (data.empty()) return Ok();
    if (!streaming_ || finished_) {
      if (c_->head) return Ok();
      return Error(kErrAlreadyStarted, "response finished");
    }
    if (c_->head) return Ok();  // a HEAD answer has no body
    return c_->outgoing.Data(ctx_, data, chunked_);
  }

  Result<void> Finish() override {
    if (!streaming_ || finished_) return Ok();  // a Reply is complete as sent
    finished_ = true;
    return c_->outgoing.End();
  }

  Result<std::unique_ptr<WebSocket>> Upgrade(const UpgradeOptions& opts) override {
    if (started_) return Error(kErrAlreadyStarted, "response already started");
    started_ = true;
    auto c = c_;
    if (!c->req_is_ws) {
      status_ = 400;
      TRY(c->template Call<void>(ctx_, [c]() {
        static const Headers none;
        return c->WriteReply(400, none, "websocket upgrade expected\n");
      }));
      return Error(kErrNotSupported, "not a websocket upgrade request");
    }
    status_ = 101;
    TRY(c->template Call<void>(ctx_, [c, opts]() { return c->AcceptWebSocket(opts); }));
    return NewWebSocket<Stream>(c, c->ws.get());
  }

  bool Started() const override { return started_; }
  int Status() const override { return status_; }

 private:
  std::shared_ptr<Conn<Stream>> c_;
  base::Context ctx_;
  Headers header_;
  bool started_ = false;
  bool streaming_ = false;
  bool finished_ = false;
  bool chunked_ = false;
  int status_ = 0;
};

// Appends the chunk-size line of a chunk of n bytes (lower-case hex, as
template <class Stream>
struct Conn : ConnBase {
  Conn(std::shared_ptr<Shared> s, Stream st, Peer p)
      : ConnBase(std::move(s)),
        stream(std::move(st)),
        peer(std::move(p)),
        done_timer(stream.get_executor()),
        watch_timer(stream.get_executor()),
        probe_timer(stream.get_executor()),
        idle_timer(stream.get_executor()) {}

  Stream stream;
  Peer peer;
  base::Context conn_ctx;  // the server's, or what conn_context made of it
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::buffer_body>> parser;
  asio::steady_timer done_timer;   // cancelled when the handler returns
  asio::steady_timer watch_timer;  // cancelled when the watch read ends
  asio::steady_timer probe_timer;  // cancelled when the hang-up probe is written
  // The wait for a request's first byte ends at idle_deadline. One timer
  // watches it lazily: armed when a wait begins and none is armed, and when
  // it fires it closes a wait past its deadline, follows a deadline that
  // moved on, and stays unarmed while a request is served. A keep-alive
  // request so sets no timer of its own.
  asio::steady_timer idle_timer;
  std::chrono::steady_clock::time_point idle_deadline;
  bool idle_armed = false;
  bool idle_waiting = false;
  // A TLS listener's configuration when it chooses certificates per handshake.
  std::shared_ptr<const TLSSelect> tls_cfg;
  bool handler_running = false;
  bool watching = false;
  bool peer_gone = false;
  bool probing = false;           // an interim answer (the hang-up probe, a 100 Continue) is being written
  bool aborted = false;
  base::Canceller req_cancel;
  // The response of the current request.
  bool resp_begun = false;        // its first write has started
  bool resp_chunked = false;
  bool resp_until_close = false;  // an HTTP/1.0 stream, delimited by close
  bool resp_finished = false;
  bool resp_close = false;        // close after this response
  bool head = false;
  bool req_is_ws = false;
  bool expect_continue = false;
  bool upgraded = false;
  unsigned version = 11;
  std::unique_ptr<WSStream<Stream>> ws;

  // The outgoing side of a streamed response, written behind its handler:
  // the handler queues, the sender (SendQueued) on the strand takes.
  WriteBehind outgoing{WriteBehind::Hooks{
      .cap = sh->opts.stream_buffer,
      .start = [this] { StartSender(); },
      .write_through =
          [this](const base::Context& ctx, std::string_view data) {
            auto self = std::static_pointer_cast<Conn>(shared_from_this());
            return Call<void>(ctx, [self, data]() { return self->WriteStreamData(data); });
          },
      .on_wait = sh->opts.on_stream_wait}};
  std::string sending_buf;    // on the strand: the bytes of the write under way
  std::string reply_head;     // on the strand: the header of a whole reply being written

  asio::any_io_executor Executor() override { return stream.get_executor(); }

  void Abort() override {
    if (aborted) return;
    aborted = true;
    CloseSocket(stream);
    done_timer.cancel();
    watch_timer.cancel();
    idle_timer.cancel();
  }

  void OnShutdown() override {
    if (!handler_running) Abort();
  }

  void MarkDead() override {
    ConnBase::MarkDead();
    outgoing.Kill();
  }

  ~Conn() override {
    std::lock_guard l(sh->mu);
    sh->conns.erase(static_cast<ConnBase*>(this));
    if (counted_uid) {
      auto it = sh->per_uid.find(*counted_uid);
      if (it != sh->per_uid.end() && --it->second == 0) sh->per_uid.erase(it);
    }
  }

  const ServerOptions& O() const { return sh->opts; }

  // ---- reading --------------------------------------------------------

  // Starts a wait for the client that may last until deadline (see
  // idle_timer); EndIdle ends it.
  void BeginIdle(std::chrono::steady_clock::time_point deadline) {
    idle_deadline = deadline;
    idle_waiting = true;
    if (idle_armed && idle_timer.expiry() <= deadline) return;
    ArmIdle(deadline);
  }
  void EndIdle() { idle_waiting = false; }

  void ArmIdle(std::chrono::steady_clock::time_point at) {
    idle_armed = true;
    idle_timer.expires_at(at);  // a wait armed later is cancelled: its handler does nothing
    auto self = std::static_pointer_cast<Conn>(shared_from_this());
    idle_timer.async_wait([self](error_code ec) {
      if (ec || self->aborted) return;
      self->idle_armed = false;
      if (!self->idle_waiting) return;
      if (std::chrono::steady_clock::now() < self->idle_deadline) {
        self->ArmIdle(self->idle_deadline);
        return;
      }
      self->Abort();  // idle too long: the wait ends with the socket closed
    });
  }

  // Before a wait for the client: the request's parsed header (copied into
  // the Request, its body read; an upgrade still needs it) and a buffer that
  // a large header grew are given back, so a waiting or idle connection
  // holds neither.
  void Unhold() {
    if (!req_is_ws) parser.reset();
    if (buf.size() == 0 && buf.capacity() > 8192) buf.shrink_to_fit();
    if (reply_head.capacity() > 8192) std::string().swap(reply_head);
  }

  // Starts the watch of the connection while a handler runs: one read that
  // notices the client closing. Bytes it reads (a pipelined request) stay in
  // buf for the next request.
  void StartWatch() {
    if (watching || aborted || upgraded) return;
    // Bytes of a pipelined request are already here: the client is still
    // there, and reading further would hold them back.
    if (buf.size() > 0) return;
    Unhold();
    watching = true;
    watch_timer.expires_at(asio::steady_timer::time_point::max());
    auto self = std::static_pointer_cast<Conn>(shared_from_this());
    asio::co_spawn(
        stream.get_executor(),
        [self]() -> asio::awaitable<void> {
          error_code ec;
          Lowest(self->stream).expires_never();
          std::size_t n = co_await self->stream.async_read_some(self->buf.prepare(4096),
                                                                asio::redirect_error(asio::use_awaitable, ec));
          // The end of what the client sends, after a whole request and
          // before any of the answer: it may still wait for the answer (a
          // half-close). The connection closes after the response; the
          // handler goes on unless the client turns out to be gone. (Once a
          // stream has begun, nothing can be sent to find out: the end
          // counts as the client leaving.)
          bool half = ec == asio::error::eof && !std::is_same_v<Stream, TlsStream> && !self->aborted &&
                      !self->resp_begun;
          if (half) {
            self->resp_close = true;
          } else if (ec) {
            self->Gone();
          } else {
            self->buf.commit(n);
          }
          self->watching = false;
          self->watch_timer.cancel();
          if (half) co_await self->WatchHangUp();
        },
        asio::detached);
  }

  void Gone() {
    peer_gone = true;
    req_cancel.Cancel();
  }

  // Whether the socket reports a hang-up or an error (a peer that closed a
  // unix socket, or one that answered with a reset).
  bool HungUp() {
    pollfd p{Lowest(stream).socket().native_handle(), 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
  }

  // After a client's end of stream, before the response: tells a client
  // that only half-closed from one that is gone, which cancels the handler.
  // A TCP peer that is gone answers any bytes with a reset (a unix socket
  // fails the write): an HTTP/1.1 client is sent an interim 100 to find out
  // (clients skip interim answers). Then waits for the socket to report a
  // hang-up or an error, until it closes.
  asio::awaitable<void> WatchHangUp() {
    error_code ec;
    if (version >= 11) {
      probing = true;
      probe_timer.expires_at(asio::steady_timer::time_point::max());
      static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      Lowest(stream).expires_after(O().write_timeout);
      co_await asio::async_write(stream, asio::buffer(k100.data(), k100.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      Lowest(stream).expires_never();
      probing = false;
      probe_timer.cancel();
      if (ec) {
        if (!aborted) Gone();
        co_return;
      }
    }
    if (aborted) co_return;
    // Checked before the wait: a reset that came in already raised no new
    // event for the wait to see.
    if (HungUp()) {
      Gone();
      co_return;
    }
    co_await Lowest(stream).socket().async_wait(asio::socket_base::wait_error,
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !aborted) Gone();
  }

  // A response's first write waits for an interim answer being written.
  asio::awaitable<void> BeginResponse() {
    resp_begun = true;
    if (!probing) co_return;
    error_code ec;
    co_await probe_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<Result<std::size_t>> ReadBody(char* out, std::size_t n) {
    if (!parser || parser->is_done()) co_return std::size_t{0};
    error_code ec;
    // Once the answer has begun the client needs no interim one (and a
    // stream's sender may be writing); a stream queued meanwhile waits for
    // it as for the hang-up probe.
    if (expect_continue && resp_begun) expect_continue = false;
    if (expect_continue) {
      expect_continue = false;
      static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      probing = true;
      probe_timer.expires_at(asio::steady_timer::time_point::max());
      Lowest(stream).expires_after(O().write_timeout);
      co_await asio::async_write(stream, asio::buffer(k100.data(), k100.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      probing = false;
      probe_timer.cancel();
      if (ec) co_return Closed("connection closed");
    }
    auto& body = parser->get().body();
    body.data = out;
    body.size = n;
    Lowest(stream).expires_after(O().idle_timeout);
    co_await http::async_read(stream, buf, *parser, asio::redirect_error(asio::use_awaitable, ec));
    Lowest(stream).expires_never();
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      resp_close = true;
      if (ec.category() == error_code(http::error::partial_message).category() && ec != http::error::partial_message) {
        co_return Error(kErrBadBody, "malformed request body: " + ec.message()).WithDetail(400);
      }
      co_return Closed("reading the request body: " + ec.message());
    }
    std::size_t got = n - body.size;
    if (parser->is_done() && handler_running) StartWatch();
    co_return got;
  }

  // ---- writing --------------------------------------------------------

  bool KeepAlive() const {
    return !resp_close && !peer_gone && !sh->closing.load() && !aborted;
  }

  // The status line and header of a response, as one text. The server owns
  // Connection, Content-Length and Transfer-Encoding; a handler's own
  // Content-Length counts for a streamed response only.
  std::string Head(int status, const Headers& h, std::optional<std::size_t> length, bool chunked) {
    std::string out;
    out.reserve(256);
    HeadTo(out, status, h, length, chunked);
    return out;
  }
  // The same appended to out.
  void HeadTo(std::string& out, int status, const Headers& h, std::optional<std::size_t> length, bool chunked) {
    out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(status);
    out += ' ';
    out += StatusText(status);
    out += "\r\n";
    for (const auto& [k, v] : h.All()) {
      if (beast::iequals(k, "Connection") || beast::iequals(k, "Transfer-Encoding")) continue;
      if (length && beast::iequals(k, "Content-Length")) continue;
      // A field with a line break would split the response: drop it.
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (length) {
      out += "Content-Length: ";
      out += std::to_string(*length);
      out += "\r\n";
    }
    if (chunked) out += "Transfer-Encoding: chunked\r\n";
    if (!KeepAlive()) {
      resp_close = true;
      out += "Connection: close\r\n";
    } else if (version < 11) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
  }

  // Bytes of bufs a plain socket takes at once, without waiting (0 when it
  // takes none now; TLS: always 0).
  template <class Buffers>
  std::size_t SendNow(const Buffers& bufs, error_code& ec) {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      return 0;
    } else {
      std::array<iovec, 8> iov;
      std::size_t n = 0;
      for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs) && n < iov.size(); ++it) {
        asio::const_buffer b(*it);
        if (b.size() == 0) continue;
        iov[n].iov_base = const_cast<void*>(b.data());
        iov[n].iov_len = b.size();
        ++n;
      }
      if (n == 0) return 0;
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = n;
      for (;;) {
        ssize_t sent = ::sendmsg(Lowest(stream).socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, asio::error::get_system_category());
        return 0;
      }
    }
  }

  // Writes bufs whole, each write under the write time-out. A plain socket
  // is first handed them at once: a reply its buffer takes whole needs no
  // wait and no timer; what it leaves is written as any write is.
  template <class Buffers>
  asio::awaitable<error_code> WriteAll(const Buffers& bufs) {
    error_code ec;
    const std::size_t sent = SendNow(bufs, ec);
    if (ec || sent == asio::buffer_size(bufs)) co_return ec;
    co_return co_await WriteRest(bufs, sent);
  }
  // bufs after their first `sent` bytes.
  template <class Buffers>
  asio::awaitable<error_code> WriteRest(const Buffers& bufs, std::size_t sent) {
    error_code ec;
    beast::buffers_suffix<Buffers> rest(bufs);
    rest.consume(sent);
    Lowest(stream).expires_after(O().write_timeout);
    co_await asio::async_write(stream, rest, asio::redirect_error(asio::use_awaitable, ec));
    Lowest(stream).expires_never();
    co_return ec;
  }

  asio::awaitable<Result<void>> WriteReply(int status, const Headers& h, std::string_view body) {
    if (probing) {
      co_await BeginResponse();
    } else {
      resp_begun = true;
    }
    if (parser && !parser->is_done()) resp_close = true;  // an unread body
    bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200);
    // One reply at a time: the connection's buffer holds its header.
    std::string& head_text = reply_head;
    head_text.clear();
    if (!body.empty() && !h.Has("Content-Type")) {
      Headers with = h;
      with.Set("Content-Type", "text/plain; charset=utf-8");
      HeadTo(head_text, status, with, bodyless ? std::nullopt : std::optional(body.size()), false);
    } else {
      HeadTo(head_text, status, h, bodyless ? std::nullopt : std::optional(body.size()), false);
    }
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_text), asio::buffer(body.data(), body.size())};
    if (head || bodyless) bufs[1] = asio::const_buffer();
    // Written here when the socket takes it whole (no frame of WriteAll's).
    error_code ec;
    const std::size_t sent = SendNow(bufs, ec);
    if (!ec && sent < asio::buffer_size(bufs)) ec = co_await WriteRest(bufs, sent);
    resp_finished = true;
    if (ec) {
      resp_close = true;
      co_return Closed("writing the response: " + ec.message());
    }
    co_return Ok();
  }

  // ---- a stream written behind its handler -----------------------------

  // Starts the sender on the strand (the queue asks, while none runs).
  void StartSender() {
    auto self = std::static_pointer_cast<Conn>(shared_from_this());
    std::lock_guard l(mu);
    if (dead) return;
    asio::co_spawn(Executor(), [self]() -> asio::awaitable<void> { co_await self->SendQueued(); }, asio::detached);
  }

  // On the strand: writes what the handler queued, all that has gathered
  // in one write each time, until nothing is left.
  asio::awaitable<void> SendQueued() {
    WriteBehind::Batch batch;
    while (outgoing.Take(batch, sending_buf)) {
      const std::size_t taken = sending_buf.size();
      std::string head_text;
      if (batch.head) {
        co_await BeginResponse();
        if (parser && !parser->is_done()) resp_close = true;  // an unread body
        resp_chunked = batch.framing == Framing::kChunked;
        if (batch.framing == Framing::kUntilClose) resp_until_close = resp_close = true;
        head_text = Head(batch.head->first, batch.head->second, std::nullopt, resp_chunked);
        if (head) resp_finished = true;
      }
      if (batch.end && !resp_finished) {
        resp_finished = true;
        if (resp_chunked) sending_buf += "0\r\n\r\n";
      }
      error_code ec;
      if (!head_text.empty() || !sending_buf.empty()) {
        // No empty buffer first: a TLS stream writes a buffer sequence one
        // flattened piece at a time, and an empty first piece followed by a
        // large one writes nothing, which ends the write as if complete.
        std::array<asio::const_buffer, 2> all{asio::buffer(head_text), asio::buffer(sending_buf)};
        const std::size_t first = head_text.empty() ? 1 : 0, end = sending_buf.empty() ? 1 : 2;
        std::span<const asio::const_buffer> bufs(all.data() + first, end - first);
        ec = co_await WriteAll(bufs);
      }
      if (ec) {
        resp_close = true;
        outgoing.Failed(Closed("writing the response: " + ec.message()));
        co_return;
      }
      // The stream is over: its buffers go back.
      if (batch.end) std::string().swap(sending_buf);
      outgoing.Sent(taken, batch.end);
    }
  }

  // On the strand: the header of a HEAD answer that carries its own
  // Content-Length, written as a stream's header would be.
  asio::awaitable<Result<void>> WriteHeadOnly(int status, const Headers& h) {
    co_await BeginResponse();
    if (parser && !parser->is_done()) resp_close = true;  // an unread body
    std::string head_text = Head(status, h, std::nullopt, false);
    const error_code ec = co_await WriteAll(asio::buffer(head_text));
    if (ec) {
      resp_close = true;
      co_return Closed("writing the response: " + ec.message());
    }
    resp_finished = true;
    co_return Ok();
  }

  asio::awaitable<Result<void>> WriteStreamData(std::string_view data) {
    if (resp_finished) {
      if (head) co_return Ok();
      co_return Error(kErrAlreadyStarted, "response finished");
    }
    error_code ec;
    Lowest(stream).expires_after(O().write_timeout);
    if (resp_chunked) {
      co_await asio::async_write(stream, http::make_chunk(asio::buffer(data.data(), data.size())),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(stream, asio::buffer(data.data(), data.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    Lowest(stream).expires_never();
    if (ec) {
      resp_close = true;
      co_return Closed("writing the response: " + ec.message());
    }
    co_return Ok();
  }

  asio::awaitable<Result<void>> AcceptWebSocket(UpgradeOptions opts) {
    Lowest(stream).expires_never();
    ws = NewWSStream(stream, opts, O().header_timeout, *this);
    upgraded = true;
    resp_close = true;
    co_return co_await AcceptWS<Stream>(*ws, parser->get());
  }

  // ---- the connection loop --------------------------------------------

  // Answers a bad request with status and closes.
  asio::awaitable<void> Refuse(int status) {
    static const Headers none;
    resp_close = true;
    version = 11;
    head = false;
    (void)co_await WriteReply(status, none, StatusBody(status));
  }

  // Peeks at the client's hello (without taking it off the socket) and
  // sets the certificate the selector picks for it. False: refused.
  asio::awaitable<bool> ChooseCertificate() {
    auto& sock = Lowest(stream).socket();
    auto self = std::static_pointer_cast<Conn>(shared_from_this());
    asio::steady_timer deadline(stream.get_executor());
    deadline.expires_after(O().header_timeout);
    deadline.async_wait([self](error_code ec) {
      if (!ec) self->Abort();
    });
    struct Cancel {
      asio::steady_timer& t;
      ~Cancel() { t.cancel(); }
    } cancel{deadline};
    std::optional<ClientHello> peeked = co_await PeekClientHello(sock, &aborted);
    if (!peeked) co_return false;
    const ClientHello& hello = *peeked;
    CertChoice choice = tls_cfg->select(hello, false);
    if (choice.slow && !choice.identity) {
      // The selector may block: ask it on the handler pool and wait.
      struct Slow {
        CertChoice choice;
      };
      auto slow = std::make_shared<Slow>();
      handler_running = true;
      done_timer.expires_at(asio::steady_timer::time_point::max());
      auto cfg = tls_cfg;
      auto submitted = handler_pool->Submit([self, slow, cfg, hello] {
        base::Guarded("httpd certificate", self->O().log, [&] { slow->choice = cfg->select(hello, true); });
        self->Post([self] {
          self->handler_running = false;
          self->done_timer.cancel();
        });
      });
      if (!submitted) {
        handler_running = false;
        co_return false;
      }
      // The hello's deadline does not cover a certificate being obtained.
      deadline.cancel();
      error_code ec;
      while (handler_running && !aborted) {
        co_await done_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (aborted) co_return false;
      choice = slow->choice;
    }
    if (!choice.identity) co_return false;
    co_return UseIdentity(stream.native_handle(), *choice.identity);
  }

  asio::awaitable<void> Handshake() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      if (tls_cfg && tls_cfg->select) {
        if (!(co_await ChooseCertificate())) {
          Abort();
          co_return;
        }
      }
      error_code ec;
      Lowest(stream).expires_after(O().header_timeout);
      co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      Lowest(stream).expires_never();
      if (ec) {
        Abort();
        co_return;
      }
      if (NegotiatedACME(stream.native_handle())) {
        // A certificate challenge: the handshake was the whole answer.
        Lowest(stream).expires_after(std::chrono::seconds(2));
        co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
        Abort();
      }
    }
    co_return;
  }

  asio::awaitable<void> Run() {
    co_await Handshake();
    bool first = true;
    while (!aborted && !sh->closing.load()) {
      error_code ec;
      // Wait for the first byte of the next request.
      if (buf.size() == 0) {
        Unhold();
        BeginIdle(std::chrono::steady_clock::now() + (first ? O().header_timeout : O().idle_timeout));
        std::size_t n = 0;
        if constexpr (std::is_same_v<Stream, TlsStream>) {
          n = co_await stream.async_read_some(buf.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
        } else {
          // The socket itself: the stream's time-outs are not used here.
          n = co_await Lowest(stream).socket().async_read_some(buf.prepare(4096),
                                                               asio::redirect_error(asio::use_awaitable, ec));
        }
        EndIdle();
        if (ec) break;
        buf.commit(n);
      }
      first = false;
      parser.emplace();
      parser->header_limit(static_cast<std::uint32_t>(O().max_header_bytes));
      parser->body_limit(boost::none);
      // A header whole in the buffer is parsed here; the rest of one is
      // read under the header time-out.
      const std::size_t used = parser->put(buf.data(), ec);
      buf.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        Lowest(stream).expires_after(O().header_timeout);
        co_await http::async_read_header(stream, buf, *parser, asio::redirect_error(asio::use_awaitable, ec));
        Lowest(stream).expires_never();
      }
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await Refuse(431);
        } else if (ec.category() == error_code(http::error::partial_message).category() &&
                   ec != http::error::partial_message && ec != http::error::end_of_stream) {
          co_await Refuse(400);
        }
        break;
      }
      co_await Serve();
      if (!KeepAlive() || upgraded) break;
      if (!resp_finished) break;
      // Wait for the watch read to end (it holds the next request's first
      // bytes), within the idle time-out.
      if (watching) {
        watch_timer.expires_after(O().idle_timeout);
        co_await watch_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (watching) break;  // idle too long
        if (peer_gone) break;
      }
    }
    if (!aborted && !upgraded && resp_finished && parser && !parser->is_done()) co_await Linger();
    Abort();
  }

  // After an answer to a request whose body was left unread (refused as too
  // large, say): closing at once with unread bytes makes the kernel reset
  // the connection, and a client still sending its body then loses the
  // answer it was sent. The sending side is shut instead and what the client
  // still sends is read and dropped, until it closes its side, goes quiet
  // or the time is up.
  asio::awaitable<void> Linger() {
    auto& low = Lowest(stream);
    error_code ec;
    low.socket().shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) co_return;
    const auto until = std::chrono::steady_clock::now() + kLingerTime;
    std::array<char, 16384> sink;
    while (!aborted && !sh->closing.load()) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      low.expires_after(std::min<std::chrono::steady_clock::duration>(left, kLingerIdle));
      (void)co_await low.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    low.expires_never();
  }

  // A request answered on this thread, kept for the next one (its
  // buffers), and made a fresh one again.
  std::shared_ptr<Request> spare_req;
  void Keep(std::shared_ptr<Request> req) {
    req->SetBody(std::shared_ptr<BodySource>());  // a connection's body holds the connection
    spare_req = std::move(req);
  }

  // The Request of the parsed header, the connection's state for it reset.
  std::shared_ptr<Request> BeginRequest() {
    auto& msg = parser->get();
    sh->requests.fetch_add(1);
    std::shared_ptr<Request> req;
    if (spare_req && spare_req.use_count() == 1) {
      req = std::move(spare_req);
      req->Clear();
    } else {
      req = std::make_shared<Request>();
    }
    auto sv = [](auto s) { return std::string_view(s.data(), s.size()); };
    req->method.assign(sv(msg.method_string()));
    req->target.assign(sv(msg.target()));
    auto q = req->target.find('?');
    req->path.assign(req->target, 0, q);
    if (q != std::string::npos) req->query.assign(req->target, q + 1);
    for (const auto& f : msg) req->headers.Add(sv(f.name_string()), sv(f.value()));
    req->version = static_cast<int>(msg.version());
    req->peer = peer;
    req->chunked = parser->chunked();
    if (auto len = parser->content_length()) req->content_length = *len;
    version = msg.version() >= 11 ? 11 : 10;
    head = msg.method() == http::verb::head;
    req_is_ws = req->IsWebSocket();
    expect_continue = version >= 11 && req->headers.HasToken("Expect", "100-continue");
    resp_begun = resp_chunked = resp_until_close = resp_finished = upgraded = false;
    resp_close = !msg.keep_alive();
    peer_gone = false;
    outgoing.Reset();  // a failed stream closes its connection; a new request starts clean
    if (req->HasBody()) {
      req->SetBody(std::make_shared<ConnBody<Stream>>(std::static_pointer_cast<Conn>(shared_from_this())));
    } else {
      req->SetBody(std::shared_ptr<BodySource>());
    }
    return req;
  }

  // Runs a route that does not block (or answers a 404/405) on this thread
  // into w; the status to send.
  int AnswerInline(Request& req, const Router::Match& m, MemoryWriter& w) {
    if (m.handler == nullptr) {
      if (m.status == 405) w.Header().Set("Allow", m.allow);
      (void)ReplyStatus(w, m.status);
    } else {
      (*m.handler)(req, w);
    }
    if (!req.BodyDone()) resp_close = true;
    int status = w.Started() ? w.Status() : 200;
    if (!w.Started() && req.BodyError()) {
      const int* st = As<int>(*req.BodyError());
      status = st ? *st : 400;
      resp_close = true;
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      (void)w.Write(StatusBody(status));
    }
    return status;
  }

  // Hands a blocking route's handler to the pool; done_timer is cancelled on
  // the strand once it returned (or was dropped without running). False
  // when the pool is full.
  bool SubmitHandler(std::shared_ptr<Request> req, const Handler* handler, base::Canceller rcancel) {
    auto self = std::static_pointer_cast<Conn>(shared_from_this());
    auto writer = std::make_shared<ConnWriter<Stream>>(self);
    auto router = sh->router;
    handler_running = true;
    done_timer.expires_at(asio::steady_timer::time_point::max());
    // Marks the handler done on the strand, also when the task is dropped
    // without running.
    struct DoneMark {
      std::shared_ptr<Conn> c;
      ~DoneMark() {
        if (!c) return;
        auto conn = c;
        conn->Post([conn] {
          conn->handler_running = false;
          conn->done_timer.cancel();
        });
      }
    };
    auto mark = std::make_shared<DoneMark>();
    mark->c = self;
    auto submitted = handler_pool->Submit([req, writer, router, handler, mark, rcancel]() {
      base::Guarded("httpd handler", mark->c->O().log, [&] { (*handler)(*req, *writer); });
      if (!writer->Started() && req->BodyError()) {
        const int* st = As<int>(*req->BodyError());
        int status = st ? *st : 400;
        writer->Header().Set("Content-Type", "text/plain; charset=utf-8");
        (void)writer->Reply(status, StatusBody(status));
      } else if (!writer->Started()) {
        (void)writer->Reply(200, "");
      } else {
        (void)writer->Finish();
      }
      rcancel.Cancel();
    });
    if (!submitted) {
      mark->c = nullptr;
      handler_running = false;
    }
    return submitted.has_value();
  }

  // One request, from its parsed header to its finished response.
  asio::awaitable<void> Serve() {
    auto req = BeginRequest();
    if (int bad = CheckHead(*req)) {
      co_await Refuse(bad);
      co_return;
    }

    Router::Match m = sh->router->Find(req->method, req->path);
    // The route's own say (it may ask about this request: blocks sees the
    // connection's context).
    req->SetContext(conn_ctx);
    const bool may_block = m.opts.blocking && (m.blocks == nullptr || (*m.blocks)(*req));
    bool inline_route = m.handler == nullptr || (!may_block && !req->HasBody());
    // A route answered on this thread cannot outlive the server's context;
    // only a pooled handler gets a context of its own to cancel.
    base::Context rctx = conn_ctx;
    base::Canceller rcancel;
    if (!inline_route) {
      auto [c, cancel] = conn_ctx.WithCancel();
      rctx = c;
      rcancel = cancel;
    }
    req->SetContext(rctx);
    req_cancel = rcancel;
    if (m.handler != nullptr) {
      for (auto& [k, v] : m.values) req->path_values[k] = v;
      req->max_body = m.opts.max_body;
    }

    // A route that does not block runs here unless it has a body to read
    // (reading one waits for the connection this thread serves).
    if (inline_route) {
      // Answered on this thread, in memory (the connection's writer, kept
      // with its buffers from one request to the next).
      MemoryWriter& w = inline_writer;
      w.Reset();
      const int status = AnswerInline(*req, m, w);
      // Sent as the pool's writer sends it: the header of a HEAD answer
      // streamed with its own Content-Length as it stands, and no length on
      // a bodyless whole reply.
      if (head && w.Streamed() && w.Body().empty() && w.Header().Has("Content-Length")) {
        (void)co_await WriteHeadOnly(status, w.Header());
      } else {
        if (!w.Streamed() && (status == 204 || status == 304 || status < 200)) w.Header().Del("Content-Length");
        (void)co_await WriteReply(status, w.Header(), w.Body());
      }
      rcancel.Cancel();
      // Nothing of the answer is held while the connection waits, nor room
      // a large one took.
      if (w.Body().size() > 16384) {
        inline_writer = MemoryWriter();
      } else {
        w.Reset();
      }
      Keep(std::move(req));
      co_return;
    }

    // A blocking route: the handler runs on the pool; this coroutine waits
    // for it, watching the connection meanwhile.
    if (!SubmitHandler(req, m.handler, rcancel)) {
      rcancel.Cancel();
      resp_close = true;
      static const Headers none;
      (void)co_await WriteReply(503, none, StatusBody(503));
      co_return;
    }
    if (!req->HasBody() && !req_is_ws) StartWatch();
    if (handler_running) {
      error_code ec;
      co_await done_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!req->BodyDone()) resp_close = true;
  }

  base::Pool* handler_pool = nullptr;  // the server's; outlives every Serve
  MemoryWriter inline_writer;  // the writer of a route answered on this thread
};

template <class Stream>
void Start(const std::shared_ptr<Shared>& sh, base::Pool* pool, Stream stream, Peer peer,
           std::optional<uint32_t> counted, std::shared_ptr<const TLSSelect> tls_cfg) {
  auto c = std::make_shared<Conn<Stream>>(sh, std::move(stream), std::move(peer));
  c->counted_uid = counted;
  c->conn_ctx = sh->opts.conn_context ? sh->opts.conn_context(sh->ctx, c->peer) : sh->ctx;
  c->handler_pool = pool;
  c->tls_cfg = std::move(tls_cfg);
  {
    std::lock_guard l(sh->mu);
    sh->conns[static_cast<ConnBase*>(c.get())] = c;
  }
  asio::co_spawn(c->stream.get_executor(), [c]() -> asio::awaitable<void> { co_await c->Run(); }, asio::detached);
}

}  // namespace

void StartConnection(const std::shared_ptr<Shared>& sh, base::Pool* pool, TcpStream stream, Peer peer,
                     std::optional<uint32_t> counted) {
  Start(sh, pool, std::move(stream), std::move(peer), counted, nullptr);
}
void StartConnection(const std::shared_ptr<Shared>& sh, base::Pool* pool, UnixStream stream, Peer peer,
                     std::optional<uint32_t> counted) {
  Start(sh, pool, std::move(stream), std::move(peer), counted, nullptr);
}
void StartConnection(const std::shared_ptr<Shared>& sh, base::Pool* pool, TlsStream stream, Peer peer,
                     std::optional<uint32_t> counted, std::shared_ptr<const TLSSelect> tls_cfg) {
  Start(sh, pool, std::move(stream), std::move(peer), counted, std::move(tls_cfg));
}

}  // namespace orim::httpd::detail
