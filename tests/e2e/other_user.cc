// A client of the API run as another operating-system user (the end-to-end
// test starts it as root and it gives root up first): the way that user's
// browser meets the server. Before sign-in it asks for the chat and opens
// the event websocket; it signs in with the password and from then on
// carries the session cookie: the chat again, then the event websocket,
// whose frames it reports until the server closes it.
//
//   orim-e2e-other-user PORT UID PASSWORD
//
// Every outcome is one line on standard error:
//   user <uid>              the user it now runs as
//   chat <status>           GET /api/chat without a cookie
//   ws <status>             the websocket without a cookie
//   login <status> <0|1>    POST /api/login, and whether a session cookie came
//   chat <status>           GET /api/chat with the cookie
//   ws <status>             the websocket with the cookie (101: open)
//   frame <json>            each text frame, as it came
//   closed <code>           the websocket ended
#include <grp.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

constexpr const char* kCookie = "orim_agent_session";

struct Reply {
  int status = 0;
  std::string cookie;  // the session cookie the answer set, if any
};

void Say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

asio::ip::tcp::endpoint Server(int port) {
  return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
}

// The session cookie's value in a Set-Cookie header, or "".
std::string SessionCookie(std::string_view set_cookie) {
  const std::string prefix = std::string(kCookie) + "=";
  if (!set_cookie.starts_with(prefix)) return "";
  set_cookie.remove_prefix(prefix.size());
  return std::string(set_cookie.substr(0, set_cookie.find(';')));
}

Reply Call(int port, http::verb method, const std::string& target, const std::string& body,
           const std::string& cookie) {
  asio::io_context ioc;
  beast::tcp_stream s(ioc);
  s.connect(Server(port));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!cookie.empty()) req.set(http::field::cookie, std::string(kCookie) + "=" + cookie);
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
  }
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  Reply r;
  r.status = res.result_int();
  for (const auto& f : res) {
    if (f.name() != http::field::set_cookie) continue;
    if (std::string c = SessionCookie(f.value()); !c.empty()) r.cookie = c;
  }
  beast::error_code ec;
  s.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  return r;
}

// Opens the event websocket; with `follow` reports every frame until it ends.
void Follow(int port, const std::string& cookie, bool follow) {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).connect(Server(port));
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    if (!cookie.empty()) req.set(http::field::cookie, std::string(kCookie) + "=" + cookie);
  }));
  websocket::response_type res;
  beast::error_code ec;
  ws.handshake(res, "127.0.0.1", "/ws", ec);
  Say("ws " + std::to_string(res.result_int()));
  if (ec || !follow) return;
  for (;;) {
    beast::flat_buffer b;
    ws.read(b, ec);
    if (ec) break;
    Say("frame " + beast::buffers_to_string(b.data()));
  }
  Say("closed " + std::to_string(ws.reason().code));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    Say("usage: orim-e2e-other-user PORT UID PASSWORD");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const auto uid = static_cast<uid_t>(std::atol(argv[2]));
  const std::string password = argv[3];
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0 || ::geteuid() != uid) {
    Say(std::string("cannot become the other user: ") + std::strerror(errno));
    return 1;
  }
  Say("user " + std::to_string(::geteuid()));
  try {
    Say("chat " + std::to_string(Call(port, http::verb::get, "/api/chat", "", "").status));
    Follow(port, "", false);
    const std::string body = R"({"password":")" + password + R"("})";
    Reply login = Call(port, http::verb::post, "/api/login", body, "");
    Say("login " + std::to_string(login.status) + (login.cookie.empty() ? " 0" : " 1"));
    if (login.cookie.empty()) return 1;
    Say("chat " + std::to_string(Call(port, http::verb::get, "/api/chat", "", login.cookie).status));
    Follow(port, login.cookie, true);
  } catch (const std::exception& e) {
    Say(std::string("failed: ") + e.what());
    return 1;
  }
  return 0;
}
