// Internal to httpd: the websocket of an upgraded connection. The Beast
// stream over the connection's own socket (message cap, handshake
// time-out, the 101's extra headers, pongs counted on the connection), the
// WebSocket a handler gets (each call an operation on the connection's I/O
// thread that the handler waits for) and its feed (the I/O thread pulls the
// caller's queued texts on a Kick and writes them in batches, each under a
// write time-out).
#pragma once

#include <chrono>
#include <memory>

#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "httpd/connection.h"
#include "httpd/writer.h"

namespace orim::httpd::detail {

template <class Stream>
using WSStream = beast::websocket::stream<Stream&>;

// The websocket stream over an upgraded connection's stream s, its pongs
// counted in conn.pongs (conn owns both).
template <class Stream>
std::unique_ptr<WSStream<Stream>> NewWSStream(Stream& s, const UpgradeOptions& opts,
                                              std::chrono::milliseconds handshake_timeout, ConnBase& conn);

// The websocket handshake answering req.
template <class Stream>
asio::awaitable<Result<void>> AcceptWS(WSStream<Stream>& ws,
                                       const beast::http::request<beast::http::buffer_body>& req);

// The handler's websocket over ws, which conn owns.
template <class Stream>
std::unique_ptr<WebSocket> NewWebSocket(std::shared_ptr<ConnBase> conn, WSStream<Stream>* ws);

#define ORIM_HTTPD_WS_FOR(Stream, EXTERN)                                                                     \
  EXTERN template std::unique_ptr<WSStream<Stream>> NewWSStream<Stream>(Stream&, const UpgradeOptions&,      \
                                                                        std::chrono::milliseconds, ConnBase&); \
  EXTERN template asio::awaitable<Result<void>> AcceptWS<Stream>(                                            \
      WSStream<Stream>&, const beast::http::request<beast::http::buffer_body>&);                             \
  EXTERN template std::unique_ptr<WebSocket> NewWebSocket<Stream>(std::shared_ptr<ConnBase>, WSStream<Stream>*);
ORIM_HTTPD_WS_FOR(TcpStream, extern)
ORIM_HTTPD_WS_FOR(UnixStream, extern)
ORIM_HTTPD_WS_FOR(TlsStream, extern)

}  // namespace orim::httpd::detail
