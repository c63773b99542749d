/*
 * Prepares certificates and contexts for TLS servers, and learns what a client asks for before the
 * real handshake starts. PeekClientHello copies the waiting bytes and ParseClientHello feeds them
 * to a separate OpenSSL session, whose callback fills the ClientHello and then stops that session.
 * UseIdentity puts a parsed identity on a single handshake, and NegotiatedACME reads the protocol
 * that handshake settled on. OpenSSL keeps its error queue per thread, so expected failures are
 * cleared before they can confuse a later call.
 */
#include "httpd/tls.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>

namespace orim::httpd {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Parts owns all three pointers. The free functions accept null, so a half-filled Parts from a
// failed parse can be destroyed; the last call frees the chain's certificates along with the
// stack.
TLSIdentity::Parts::~Parts() {
  X509_free(leaf);
  EVP_PKEY_free(key);
  sk_X509_pop_free(chain, X509_free);
}

TLSIdentity::~TLSIdentity() = default;

Result<std::shared_ptr<const TLSIdentity>> TLSIdentity::FromPEM(std::string_view chain_pem, std::string_view key_pem) {
  // id owns the parts from here on, so each early return below frees whatever was parsed.
  std::shared_ptr<TLSIdentity> id(new TLSIdentity());
  id->parts_ = std::make_unique<Parts>();
  Parts& p = *id->parts_;
  {
    BIO* b = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    p.key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
  }
  ERR_clear_error();
  if (p.key == nullptr) return Errorf("tls identity: no private key");
  BIO* b = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  p.chain = sk_X509_new_null();
  // The order in the PEM text matters: with A, B and C, A becomes the leaf and B and C the chain.
  // The read that ends the loop leaves an error queued, hence the clear after it.
  while (X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    if (p.leaf == nullptr) {
      p.leaf = c;
    } else {
      sk_X509_push(p.chain, c);
    }
  }
  BIO_free(b);
  ERR_clear_error();
  if (p.leaf == nullptr) return Errorf("tls identity: no certificate");
  if (X509_check_private_key(p.leaf, p.key) != 1) {
    ERR_clear_error();
    return Errorf("tls identity: the key does not match the certificate");
  }
  int days = 0, secs = 0;
  ASN1_TIME* epoch = ASN1_TIME_set(nullptr, 0);
  // The expiry becomes Unix seconds by measuring from time 0: 1 day and 3600 seconds give 86400 +
  // 3600 = 90000. Widening days first matters, as an int product overflows past 24855 days, in
  // 2038.
  if (ASN1_TIME_diff(&days, &secs, epoch, X509_get0_notAfter(p.leaf)) == 1) {
    id->not_after_ = int64_t{days} * 86400 + secs;
  }
  ASN1_TIME_free(epoch);
  return std::shared_ptr<const TLSIdentity>(std::move(id));
}

bool ClientHello::Offers(std::string_view proto) const {
  return std::find(alpn.begin(), alpn.end(), proto) != alpn.end();
}

namespace detail {
namespace {

// ALPN: only "http/1.1" is ever selected.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // The list is in wire form, a length byte and then the name. It is static because the selected
  // pointer refers into it after the callback returns.
  static const unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kHTTP11, sizeof kHTTP11, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = sel;
    return SSL_TLSEXT_ERR_OK;
  }
  // Without a common protocol the handshake goes on with no ALPN instead of failing.
  return SSL_TLSEXT_ERR_NOACK;
}

// ALPN with certificate challenges: "acme-tls/1" when offered, else
// "http/1.1".
int SelectALPNWithACME(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                       unsigned int inlen, void* arg) {
  static const unsigned char kACME[] = {10, 'a', 'c', 'm', 'e', '-', 't', 'l', 's', '/', '1'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kACME, sizeof kACME, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = sel;
    return SSL_TLSEXT_ERR_OK;
  }
  return SelectALPN(ssl, out, outlen, in, inlen, arg);
}

// Reading a client's hello out of peeked bytes, with OpenSSL's own parser:
// a throwaway server handshake stops in its hello callback.
struct HelloRead {
  ClientHello* out;
  bool done = false;
};

// Runs once OpenSSL has the whole hello. The extension bytes belong to the session, so names are
// copied out.
int HelloCallback(SSL* s, int* alert, void*) {
  auto* read = static_cast<HelloRead*>(SSL_get_app_data(s));
  ClientHello* out = read->out;
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_server_name, &p, &len) == 1 && len >= 5) {
    // server_name_list: length, then entries of type, length, name.
    size_t i = 2;
    // Each entry needs three bytes of header before its name. For "a.io" len is 9: the type is at
    // 2, the length 4 at 3 and 4, and the name fills 5 to 8. A name running past len ends the loop
    // unused.
    while (i + 3 <= len) {
      const unsigned type = p[i];
      const size_t n = (size_t{p[i + 1]} << 8) | p[i + 2];
      i += 3;
      if (i + n > len) break;
      if (type == 0) {
        out->server_name.assign(reinterpret_cast<const char*>(p + i), n);
        break;
      }
      i += n;
    }
  }
  if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &len) == 1 &&
      len >= 2) {
    // Two bytes of list length come first, then names with one length byte each: "http/1.1" alone
    // makes len 11, with 8 at index 2 and the name from 3.
    size_t i = 2;
    while (i < len) {
      const size_t n = p[i++];
      if (i + n > len) break;
      out->alpn.emplace_back(reinterpret_cast<const char*>(p + i), n);
      i += n;
    }
  }
  // Set even when neither extension is present, so a hello without a name or offers still counts
  // as read. The error returned below is deliberate: it stops the handshake before a certificate
  // is needed.
  read->done = true;
  *alert = SSL_AD_INTERNAL_ERROR;
  return SSL_CLIENT_HELLO_ERROR;
}

}  // namespace

std::shared_ptr<ssl::context> ServerTLSContext(bool acme_alpn) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  SSL_CTX_set_alpn_select_cb(ctx->native_handle(), acme_alpn ? SelectALPNWithACME : SelectALPN, nullptr);
  return ctx;
}

Result<std::shared_ptr<ssl::context>> ServerTLSContext(const TLSConfig& tls) {
  auto ctx = ServerTLSContext(false);
  error_code ec;
  ctx->use_certificate_chain_file(tls.cert_file, ec);
  if (ec) return Errorf("listen tls: certificate {}: {}", tls.cert_file, ec.message());
  // The key is loaded after the certificate, so OpenSSL also reports a key that does not belong to
  // it.
  ctx->use_private_key_file(tls.key_file, ssl::context::pem, ec);
  if (ec) return Errorf("listen tls: key {}: {}", tls.key_file, ec.message());
  return ctx;
}

HelloState ParseClientHello(const unsigned char* data, size_t n, ClientHello& out) {
  // Built once, on first use, and shared by later calls; each call has its own session.
  static SSL_CTX* const ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_client_hello_cb(c, HelloCallback, nullptr);
    return c;
  }();
  out = ClientHello{};
  SSL* s = SSL_new(ctx);
  if (s == nullptr) return HelloState::kBad;
  BIO* in = BIO_new_mem_buf(data, static_cast<int>(n));
  // The end of the bytes is "more may come" (a read to retry), not the end
  // of the stream: a hello cut short asks for more instead of failing.
  BIO_set_mem_eof_return(in, -1);
  BIO* sink = BIO_new(BIO_s_mem());
  // The session now owns both buffers and SSL_free releases them. Whatever the handshake writes,
  // such as its alert, lands in sink and does not reach the client.
  SSL_set_bio(s, in, sink);
  HelloRead read{&out};
  SSL_set_app_data(s, &read);
  SSL_set_accept_state(s);
  const int r = SSL_do_handshake(s);
  // The result must be read before the session is freed and the error queue cleared, since it
  // depends on both.
  const int err = SSL_get_error(s, r);
  SSL_free(s);
  ERR_clear_error();
  // done is tested first because a hello read in full also ends in a handshake error.
  if (read.done) return HelloState::kDone;
  return err == SSL_ERROR_WANT_READ ? HelloState::kMore : HelloState::kBad;
}

asio::awaitable<std::optional<ClientHello>> PeekClientHello(tcp::socket& sock, const bool* aborted) {
  std::vector<unsigned char> peek(32 << 10);
  ClientHello hello;
  for (;;) {
    error_code ec;
    co_await sock.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    // The flag can change while the coroutine is suspended, so it is read after each wait, and it
    // must outlive this coroutine.
    if (ec || *aborted) co_return std::nullopt;
    const ssize_t n = ::recv(sock.native_handle(), peek.data(), peek.size(), MSG_PEEK);
    if (n <= 0) co_return std::nullopt;
    const HelloState st = ParseClientHello(peek.data(), static_cast<size_t>(n), hello);
    if (st == HelloState::kDone) co_return hello;
    // Each peek starts again at the first byte, so once the buffer is full another look could show
    // nothing new.
    if (st == HelloState::kBad || static_cast<size_t>(n) == peek.size()) co_return std::nullopt;
    // Part of the hello is here: the socket stays readable, so wait a
    // moment for the rest before looking again.
    asio::steady_timer pause(sock.get_executor(), std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

bool UseIdentity(SSL* ssl, const TLSIdentity& id) {
  const auto& parts = id.parts();
  // The last argument lets this replace a certificate already set. OpenSSL takes its own
  // references, so id keeps its parts and can serve other handshakes.
  return SSL_use_cert_and_key(ssl, parts.leaf, parts.key, parts.chain, 1) == 1;
}

bool NegotiatedACME(SSL* ssl) {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  // proto stays null when no protocol was selected, and it is not null-terminated, so the
  // comparison goes by len.
  return proto != nullptr && std::string_view(reinterpret_cast<const char*>(proto), len) == kACMETLSALPN;
}

}  // namespace detail
}  // namespace orim::httpd
