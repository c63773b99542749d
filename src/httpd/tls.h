// Internal to httpd: TLS for the listeners. The server contexts (TLS 1.2 and
// up, ALPN "http/1.1" only, or "acme-tls/1" first for certificate
// challenges), identities parsed from PEM, and the client's hello read from
// peeked bytes (server name and ALPN offers) before the handshake takes them,
// so that a selector can choose the certificate.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "base/error.h"
#include "httpd/server.h"

namespace orim::httpd {

struct TLSIdentity::Parts {
  X509* leaf = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509)* chain = nullptr;
  ~Parts();
};

namespace detail {

// A server context offering ALPN "http/1.1" and, with acme_alpn, "acme-tls/1"
// (preferred when offered); without a certificate (chosen per hello).
std::shared_ptr<boost::asio::ssl::context> ServerTLSContext(bool acme_alpn);
// The same with the certificate chain and key of tls's files.
Result<std::shared_ptr<boost::asio::ssl::context>> ServerTLSContext(const TLSConfig& tls);

// What peeked bytes say of a client's hello: whole (out is filled), cut
// short (more bytes may complete it), or no hello at all.
enum class HelloState { kDone, kMore, kBad };
HelloState ParseClientHello(const unsigned char* data, std::size_t n, ClientHello& out);

// Waits for the client's whole hello on sock and reads it without taking it
// off the socket (the handshake reads it again). Nullopt when the socket
// fails or closes, *aborted turns true, the bytes are no hello, or the
// hello does not fit 32 KiB.
boost::asio::awaitable<std::optional<ClientHello>> PeekClientHello(boost::asio::ip::tcp::socket& sock,
                                                                   const bool* aborted);

// Sets id as the certificate of one handshake. False when OpenSSL refuses it.
bool UseIdentity(SSL* ssl, const TLSIdentity& id);

// Whether the handshake of ssl chose ALPN "acme-tls/1".
bool NegotiatedACME(SSL* ssl);

}  // namespace detail
}  // namespace orim::httpd
