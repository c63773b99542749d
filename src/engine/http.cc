// Downloads shared by the engine fetcher and the tool installer: the
// verified fetch in their words, SHA-256 helpers and temporary-name suffixes.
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

// Runs the fetch and rewords its refusals with the texts and error of the caller's rule. Failures
// that carry no Refused detail pass through unchanged.
orim::Result<outbound::Response> GetFollowing(const base::Context& ctx, const outbound::Transport& transport,
                                              const std::string& url, const outbound::Header& header,
                                              const RedirectRule& rule) {
  auto resp = outbound::Fetch(ctx, transport, url, outbound::FetchRules{{}, 4, header});
  if (resp) return resp;
  const outbound::Refused* r = resp.error().Detail<outbound::Refused>();
  if (!r) return resp.error();
  // Hop 0 is the URL the caller gave, so the message names it plainly and does not speak of a
  // redirect.
  if (r->Hop == 0 && (r->Why == outbound::Refusal::kNotHTTPS || r->Why == outbound::Refusal::kBadURL)) {
    return Error(*rule.https, fmt::format("{}: {}", rule.https_text, r->URL));
  }
  if (r->Why == outbound::Refusal::kTooManyRedirects) {
    return outbound::MakeURLError("Get", r->URL, Errorf("{}", rule.stopped));
  }
  // Hop 0 has returned above, so this is a redirect target. Only its scheme, host and port go into
  // the message, not its path or query.
  if (r->Why == outbound::Refusal::kNotHTTPS) {
    auto next = urls::parse_uri(r->URL);  // a URL refused for its scheme has parsed
    return outbound::MakeURLError(
        "Get", r->URL,
        Error(*rule.https, fmt::format("{}: redirect to {}://{}", rule.https_text, std::string(next->scheme()),
                                       std::string(next->encoded_host_and_port()))));
  }
  return resp.error();
}

// Eight random bytes become 16 hex digits; {:02x} keeps the leading zero, so byte 0x0a gives "0a".
// If the random source fails the process stops, as there is no weaker fallback.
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
    // High half first: 0xa7 gives digit 10, "a", then digit 7, "7". The lower-case digits match
    // the form that Manifest::Entry requires of a checksum.
    out += kDigits[d[i] >> 4];
    out += kDigits[d[i] & 15];
  }
  return out;
}

}  // namespace

// ctx_ is stored untyped, so each method casts it back to EVP_MD_CTX. The object owns the context
// and frees it in the destructor.
Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }
Hasher::~Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Hasher::Update(std::string_view data) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()); }
// Finishing the digest ends the computation: call this once, after the last Update, and make a new
// Hasher for other data.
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

// Hashes in pieces of 1 MiB, so memory use does not grow with the file. An empty file is not an
// error and gives the digest of no bytes.
orim::Result<std::string> SHA256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", path, errno);
  Hasher h;
  constexpr size_t kChunk = 1 << 20;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  while (true) {
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0) {
      // A signal may interrupt the read before it returns data; nothing was consumed, so it is
      // simply tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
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

std::string DefaultUserAgent() { return fmt::format("orim-agent/{}", buildinfo::Version()); }

}  // namespace orim::engine
