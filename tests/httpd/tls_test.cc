// TLS: the client's hello read from peeked bytes (whole, cut short, or no
// hello), HTTP/1.1 only over fixed certificate files, and the certificate
// chosen per hello (server name, ALPN, a selector that must block, the
// certificate challenge's ALPN).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "httpd/client.h"
#include "httpd/fixture.h"
#include "httpd/server.h"
#include "httpd/tls.h"

namespace orim::httpd {
namespace {

using testing::Must;
using testing::Quick;
namespace asio = boost::asio;
namespace beast = boost::beast;

// The first flight of a client handshake: its hello, with the given server
// name (none when empty) and ALPN list (wire form, none when empty).
std::string HelloBytes(const std::string& sni, const std::string& alpn) {
  // The handshake runs against two memory BIOs instead of a socket: OpenSSL writes the hello into
  // `out`, finds `in` empty and stops there. What `out` holds at that point is the whole first
  // flight and nothing later.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* s = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // Passes ownership of both BIOs to `s`, so SSL_free releases them and a BIO_free of their own
  // would be a double free.
  SSL_set_bio(s, in, out);
  SSL_set_connect_state(s);
  if (!sni.empty()) SSL_set_tlsext_host_name(s, sni.c_str());
  if (!alpn.empty()) {
    // Wire form puts one length byte before each protocol name and has no terminator, so the size
    // has to come from the string and not from strlen.
    SSL_set_alpn_protos(s, reinterpret_cast<const unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size()));
  }
  (void)SSL_do_handshake(s);  // wants the server's answer
  char* p = nullptr;
  // `p` points into the BIO's own memory, so the bytes must be copied out before SSL_free destroys
  // the BIO.
  const long n = BIO_get_mem_data(out, &p);
  std::string bytes(p, static_cast<std::size_t>(n));
  SSL_free(s);
  SSL_CTX_free(ctx);
  return bytes;
}

// Only adapts the types: the parser takes unsigned bytes and a length, while the tests hold
// strings. The view may contain zero bytes, since the length goes along with it.
detail::HelloState Parse(std::string_view bytes, ClientHello& out) {
  return detail::ParseClientHello(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
}

TEST(ClientHelloTest, AWholeHelloGivesItsNameAndOffersACutOneAsksForMore) {
  // The lengths are given because they are checked against the wire form: 1+2, 1+8 and 1+10 bytes
  // add up to 23. The literal is split after \x0a because a hex escape takes every hex digit that
  // follows, and the "ac" of "acme" would become part of it.
  const std::string h11("\x08http/1.1", 9), h2_h11_acme("\x02h2\x08http/1.1\x0a" "acme-tls/1", 23);
  struct Case {
    std::string sni, alpn;
    std::vector<std::string> offers;
  } cases[] = {
      {"a.test", h11, {"http/1.1"}},
      {"xn--mgba3a4f16a.example", h2_h11_acme, {"h2", "http/1.1", "acme-tls/1"}},
      {"", h11, {"http/1.1"}},  // no server name
      {"b.test", "", {}},       // no ALPN
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sni);
    const std::string hello = HelloBytes(c.sni, c.alpn);
    // Keeps the cuts below meaningful: with more than 50 bytes, the lengths 0, 1, 5, half and
    // size-1 are all different and size-1 can't wrap around.
    ASSERT_GT(hello.size(), 50u);
    ClientHello got;
    ASSERT_EQ(Parse(hello, got), detail::HelloState::kDone);
    EXPECT_EQ(got.server_name, c.sni);
    EXPECT_EQ(got.alpn, c.offers);
    EXPECT_EQ(got.Offers("http/1.1"), !c.alpn.empty());
    // A bare prefix of an offered name must not count as a match, even where "http/1.1" was
    // offered.
    EXPECT_FALSE(got.Offers("http/1"));
    // Every cut of it, down to its first byte (or none), wants more bytes
    // and leaves nothing of an earlier hello behind.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, hello.size() / 2, hello.size() - 1}) {
      // Filled in beforehand so that a parser which returns early without clearing its output is
      // caught; an empty struct would hide that.
      ClientHello part{.server_name = "stale", .alpn = {"stale"}};
      EXPECT_EQ(Parse(std::string_view(hello).substr(0, n), part), detail::HelloState::kMore) << n;
      EXPECT_EQ(part.server_name, "");
      EXPECT_TRUE(part.alpn.empty());
    }
  }
}

TEST(ClientHelloTest, BytesThatAreNoHelloAreRefused) {
  const std::string hello = HelloBytes("a.test", "");
  // Each altered copy differs from a valid hello in one byte, so its length fields still hold and
  // only the type byte can be the cause of the refusal.
  std::string alert = hello;
  alert[0] = 0x15;  // an alert record where the hello belongs
  std::string garbled = hello;
  // The record header takes bytes 0 to 4, so byte 5 is the handshake message type: 1 for a
  // client's hello, 2 for a server's.
  garbled[5] = 0x02;  // a server's hello instead of a client's
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n",  // plain HTTP on the TLS port
      std::string(64, '\0'),
      alert,
      garbled,
  };
  for (const std::string& bytes : cases) {
    ClientHello got;
    // The answer has to be kBad and not kMore, because no further bytes could turn these into a
    // hello. The output is cut to 16 bytes to keep a failure message short.
    EXPECT_EQ(Parse(bytes, got), detail::HelloState::kBad) << bytes.substr(0, 16);
  }
}

TEST(TLSTest, ServesHTTP11AndNeverOffersH2) {
  testing::Cert cert;
  Router r;
  Must(r.Handle("/", [](Request& q, ResponseWriter& w) { (void)w.Reply(200, q.peer.tls ? "tls" : "plain"); }));
  Server srv(std::move(r), Quick());
  auto b = srv.ListenTLS("127.0.0.1", 0, {cert.cert, cert.key});
  ASSERT_TRUE(b) << b.error().What();

  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The served certificate is the client's only trust root, so with verify_peer the handshake
  // succeeds only if the server presents a certificate that chains to this file.
  ctx.load_verify_file(cert.cert);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> s(ioc, ctx);
  // h2 stands first, as the client's preference, so the server has to pass over it to arrive at
  // http/1.1. A list of chars has no trailing zero, which makes sizeof exactly the 12 bytes of the
  // wire form.
  static const unsigned char kProtos[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(s.native_handle(), kProtos, sizeof kProtos);
  beast::get_lowest_layer(s).connect({asio::ip::make_address("127.0.0.1"), b->port});
  s.handshake(asio::ssl::stream_base::client);
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(s.native_handle(), &proto, &len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(proto), len), "http/1.1");
  namespace http = beast::http;
  for (int i = 0; i < 2; ++i) {  // keep-alive over TLS
    // 11 is Beast's notation for HTTP/1.1, where a connection stays open unless a header says
    // otherwise; the second round depends on that.
    http::request<http::empty_body> req{http::verb::get, "/", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), "tls");
  }
  // Counted while the client's stream is still open, before the shutdown: both requests went over
  // this one connection.
  EXPECT_EQ(srv.Connections(), 1u);
  srv.Shutdown(base::Clock::now() + std::chrono::seconds(5));
}

// A file that can't be opened reads as an empty string, the same as an empty file, so callers see
// a failure only through what they do with the text.
std::string ReadAll(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  size_t n;
  while (f != nullptr && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (f != nullptr) std::fclose(f);
  return out;
}

// After a failed handshake all fields keep their defaults, so the others mean something only when
// `ok` is true.
struct Shake {
  bool ok = false;
  std::string alpn;
  std::string cert_pem;  // the served leaf
  // Derived from the reply: true whenever no "200 OK" was read, which includes a failed write or
  // read.
  bool closed_after = false;
};

// A client handshake with the given server name (none when empty) and ALPN
// list (wire form).
Shake Handshake(uint16_t port, const std::string& sni, const std::string& alpn) {
  Shake out;
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // Verification is off because the tests compare the served leaf with the expected file
  // themselves; a verifying client would need each test certificate as a trust root.
  ctx.set_verify_mode(asio::ssl::verify_none);
  beast::ssl_stream<beast::tcp_stream> s(ioc, ctx);
  if (!sni.empty()) SSL_set_tlsext_host_name(s.native_handle(), sni.c_str());
  SSL_set_alpn_protos(s.native_handle(), reinterpret_cast<const unsigned char*>(alpn.data()),
                      static_cast<unsigned>(alpn.size()));
  beast::get_lowest_layer(s).connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  // Takes an error code where the connect above throws: a refused handshake is an expected result
  // for some cases, a refused connection is not.
  s.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return out;
  out.ok = true;
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(s.native_handle(), &proto, &len);
  if (proto != nullptr) out.alpn.assign(reinterpret_cast<const char*>(proto), len);
  // The get1 form adds a reference, which X509_free below gives back. The certificate is written
  // as PEM again so that it can be compared as text with the file it was loaded from.
  if (X509* peer = SSL_get1_peer_certificate(s.native_handle())) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, peer);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    out.cert_pem.assign(p, static_cast<size_t>(n));
    BIO_free(b);
    X509_free(peer);
  }
  // A request: answered on an HTTP connection; a challenge connection is
  // closed instead.
  beast::get_lowest_layer(s).expires_after(std::chrono::seconds(10));
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(s, asio::buffer(req), ec);
  char buf[256];
  // A failed write skips the read, and a failed read returns 0, so in both cases the search runs
  // over an empty view. One read is enough because the status line comes first in the reply.
  size_t n = ec ? 0 : s.read_some(asio::buffer(buf), ec);
  out.closed_after = std::string_view(buf, n).find("200 OK") == std::string_view::npos;
  return out;
}

TEST(TLSTest, ChoosesTheCertificatePerHelloAndAnswersACMEChallenges) {
  testing::Cert a, b, challenge;
  auto id_a = TLSIdentity::FromPEM(ReadAll(a.cert), ReadAll(a.key));
  auto id_b = TLSIdentity::FromPEM(ReadAll(b.cert), ReadAll(b.key));
  auto id_c = TLSIdentity::FromPEM(ReadAll(challenge.cert), ReadAll(challenge.key));
  ASSERT_TRUE(id_a && id_b && id_c);
  EXPECT_GT((*id_a)->NotAfter(), 0);
  EXPECT_FALSE(TLSIdentity::FromPEM(ReadAll(a.cert), ReadAll(b.key)));  // key of another certificate
  // Atomic because the selector runs on the server's side while the test thread reads the count.
  std::atomic<int> slow_calls{0};
  Router r;
  Must(r.Handle("/", [](Request&, ResponseWriter& w) { (void)w.Reply(200, "ok"); }));
  Server srv(std::move(r), Quick());
  TLSSelect tc;
  tc.acme_alpn = true;
  // The challenge test must come before the names: the last case sends "a.test" together with
  // acme-tls/1 and has to get the challenge certificate. A result of {nullptr, true} says that the
  // choice needs blocking, and the server then asks again with may_block set. The empty result at
  // the end means no certificate, which fails the handshake.
  tc.select = [&](const ClientHello& h, bool may_block) -> CertChoice {
    if (h.Offers(kACMETLSALPN)) return {*id_c, false};
    if (h.server_name == "a.test") return {*id_a, false};
    if (h.server_name == "b.test") return {*id_b, false};
    if (h.server_name == "slow.test") {
      if (!may_block) return {nullptr, true};
      ++slow_calls;
      return {*id_b, false};
    }
    return {};
  };
  auto bound = srv.ListenTLS("127.0.0.1", 0, tc);
  ASSERT_TRUE(bound) << bound.error().What();
  // Lengths in wire form: 1+8 is 9, 1+2 more makes 12, and 1+10 is 11.
  const std::string h11("\x08http/1.1", 9), h2_h11("\x02h2\x08http/1.1", 12), acme("\x0a" "acme-tls/1", 11);
  struct Case {
    std::string sni, alpn;
    bool ok;
    std::string want_cert, want_alpn;
    bool closed;
  } cases[] = {
      {"a.test", h11, true, a.cert, "http/1.1", false},
      {"b.test", h2_h11, true, b.cert, "http/1.1", false},
      {"slow.test", h11, true, b.cert, "http/1.1", false},
      {"c.test", h11, false, "", "", false},   // no certificate for the name
      {"", h11, false, "", "", false},         // no server name
      {"a.test", acme, true, challenge.cert, "acme-tls/1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sni + " " + c.want_alpn);
    Shake got = Handshake(bound->port, c.sni, c.alpn);
    EXPECT_EQ(got.ok, c.ok);
    // A failed handshake leaves the default Shake, so there is nothing further to compare.
    if (!c.ok) continue;
    EXPECT_EQ(got.alpn, c.want_alpn);
    EXPECT_EQ(got.cert_pem, ReadAll(c.want_cert));
    EXPECT_EQ(got.closed_after, c.closed);
  }
  // One slow.test handshake gives one blocking call. The first, non-blocking call returns before
  // the increment, so a count of 2 would mean that the server had asked again after getting its
  // answer.
  EXPECT_EQ(slow_calls.load(), 1);
  srv.Shutdown(base::Clock::now() + std::chrono::seconds(5));
}

}  // namespace
}  // namespace orim::httpd
