// Downloads shared by the engine fetcher and the tool installer: GET with
// redirects followed by hand, SHA-256 helpers and temporary-name suffixes.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include <boost/url.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "base/syserr.h"
#include "buildinfo/buildinfo.h"
#include "engine/engine.h"

namespace orim::engine {

namespace urls = boost::urls;

orim::Result<outbound::Response> GetFollowing(const base::Context& ctx, const outbound::Transport& transport,
                                              std::string url, const outbound::Header& header,
                                              const RedirectRule& rule) {
  int requests = 0;
  while (true) {
    outbound::Request req;
    req.Method = "GET";
    req.URL = url;
    req.Header = header;
    auto resp = transport.RoundTrip(ctx, req);
    ++requests;
    if (!resp) return outbound::MakeURLError("Get", url, resp.error());
    const int code = resp->StatusCode;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    const std::string loc = outbound::HeaderGet(resp->Header, "Location");
    if (!redirect || loc.empty()) return resp;
    resp->Body.Close();

    auto base = urls::parse_uri(url);
    auto ref = urls::parse_uri_reference(loc);
    urls::url next;
    if (!base || !ref || !urls::resolve(*base, *ref, next)) {
      return outbound::MakeURLError("Get", url, Errorf("failed to parse Location header {}", base::Quote(loc)));
    }
    next.remove_fragment();
    const std::string next_url(next.buffer());
    const std::string scheme(next.scheme());
    if (scheme != "https") {
      return outbound::MakeURLError(
          "Get", next_url,
          Error(*rule.https, fmt::format("{}: redirect to {}://{}", rule.https_text, scheme,
                                         std::string(next.encoded_host_and_port()))));
    }
    if (requests >= 5) return outbound::MakeURLError("Get", next_url, Errorf("{}", rule.stopped));
    url = next_url;
  }
}

std::string RandomSuffix() {
  std::array<unsigned char, 8> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

namespace {

std::string Hex(const unsigned char* d, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += kDigits[d[i] >> 4];
    out += kDigits[d[i] & 15];
  }
  return out;
}

}  // namespace

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }
Hasher::~Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Hasher::Update(std::string_view data) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()); }
std::string Hasher::Hex() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d, &n);
  return engine::Hex(d, n);
}

std::string SHA256Hex(std::string_view data) {
  Hasher h;
  h.Update(data);
  return h.Hex();
}

orim::Result<std::string> SHA256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", path, errno);
  Hasher h;
  constexpr size_t kChunk = 1 << 20;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  while (true) {
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::PathErrno("read", path, err);
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return h.Hex();
}

orim::Result<Copied> CopyHashed(outbound::Body& body, winacl::File& out, int64_t limit) {
  Hasher hash;
  Copied c;
  constexpr size_t kChunk = 1 << 20;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  while (c.Bytes < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kChunk), limit - c.Bytes));
    auto n = TRY(body.Read(std::span<char>(buf.get(), want)));
    if (n == 0) break;
    const std::string_view chunk(buf.get(), n);
    TRY(out.WriteAll(chunk));
    hash.Update(chunk);
    c.Bytes += static_cast<int64_t>(n);
  }
  body.Close();
  c.SHA256 = hash.Hex();
  return c;
}

std::string DefaultUserAgent() { return fmt::format("orim-agent/{}", buildinfo::Version()); }

}  // namespace orim::engine
