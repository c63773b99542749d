// Masking of credentials in texts, URLs and errors of outbound requests.
#include <re2/re2.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/strings.h"
#include "netproxy/url.h"
#include "outbound/outbound.h"
#include "redact/redact.h"

namespace orim::outbound {

namespace urls = boost::urls;

namespace {

// The first group of query, userinfo and bearer is the part Redact puts back, so a change to the
// groups must be matched by its replacement texts.
struct Patterns {
  RE2 bot{"bot[0-9]+:[A-Za-z0-9_-]+"};
  RE2 query{R"(((?:https?|wss?|socks5h?)://[^\s?#"'<>]*)\?[^\s#"'<>]*)"};
  RE2 userinfo{R"(((?:https?|wss?|socks5h?)://[^/\s:@"'<>]+):[^@\s/"'<>]+@)"};
  RE2 bearer{R"((?i)\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]+)"};
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

// The secrets a URL carries: its query, its password, and the bot tokens of
// its path (without the leading "bot").
void URLSecrets(std::string_view text, std::vector<std::string>& out) {
  auto r = netproxy::ParseURL(text);
  if (!r) return;
  // The query is taken whole and still encoded, as one secret, so it is masked where a message
  // repeats it in full.
  if (r->has_query() && !r->encoded_query().empty()) out.emplace_back(r->encoded_query());
  if (r->has_password()) out.push_back(r->password());
  for (auto seg : r->segments()) {
    std::string s = seg;
    re2::StringPiece in(s);
    // Without its "bot" prefix a token escapes the bot pattern, so "bot12:abc" is noted as
    // "12:abc" and masked by value.
    std::string tok;
    while (RE2::FindAndConsume(&in, "(bot[0-9]+:[A-Za-z0-9_-]+)", &tok)) out.push_back(tok.substr(3));
  }
}

// Known secrets are replaced by value first, then Redact catches what has a recognisable shape.
// The original error stays on as the cause, its own text unmasked.
Error Masked(const Error& err, const std::vector<std::string>& secrets) {
  std::string msg = err.What();
  for (const auto& s : secrets) {
    // Replacing very short values would shred the message: a password "e" would star out every e.
    if (s.size() > 3) base::ReplaceAll(msg, s, "***");
  }
  return Error(kErrRedacted, Redact(msg), err);
}

}  // namespace

std::string Redact(std::string_view text) {
  std::string s(text);
  const auto& p = P();
  if (s.find("bot") != std::string::npos) RE2::GlobalReplace(&s, p.bot, "bot***");
  if (s.find("://") != std::string::npos) {
    RE2::GlobalReplace(&s, p.query, R"(\1?***)");
    RE2::GlobalReplace(&s, p.userinfo, R"(\1:***@)");
  }
  RE2::GlobalReplace(&s, p.bearer, R"(\1 ***)");
  return redact::Keys(std::move(s));
}

std::string RedactURL(std::string_view text) {
  auto r = netproxy::ParseURL(text);
  if (!r) return Redact(text);
  urls::url& u = *r;
  if (u.has_password()) u.set_password("***");
  if (u.has_query() && !u.encoded_query().empty()) u.set_encoded_query("***");
  u.remove_fragment();
  auto segs = u.segments();
  for (auto it = segs.begin(); it != segs.end(); ++it) {
    std::string s = *it;
    // Replacing a segment edits the URL under the iterator, so the loop goes on from the one
    // replace returns.
    if (RE2::GlobalReplace(&s, P().bot, "bot***") > 0) it = segs.replace(it, s);
  }
  std::string out(u.buffer());
  // Asterisks that came out percent-encoded are turned back, so that masks look alike everywhere.
  base::ReplaceAll(out, "%2A%2A%2A", "***");
  return out;
}

Error RedactWith(const Error& err, const std::vector<std::string>& extra) {
  // Kinds are compared by address, as each is a single object. An error already masked is redone
  // only when there are new secrets to hide.
  if (&err.Kind() == &kErrRedacted && extra.empty()) return err;
  std::vector<std::string> secrets = extra;
  if (const URLError* ue = As<URLError>(err)) URLSecrets(ue->URL, secrets);
  // A request error is rebuilt rather than flattened, keeping its kind and URLError detail. Its
  // cause is masked with the secrets of the unmasked URL, which it may repeat.
  if (&err.Kind() == &kErrRequest) {
    const URLError* ue = err.Detail<URLError>();
    Error cause = err.Cause() ? *err.Cause() : Error(std::string());
    return MakeURLError(ue ? ue->Op : std::string(), RedactURL(ue ? ue->URL : std::string()),
                        Masked(cause, secrets));
  }
  return Masked(err, secrets);
}

Error RedactError(const Error& err) { return RedactWith(err, {}); }

// Masks nothing itself; Fetch passes the result through RedactError.
Error MakeURLError(std::string op, std::string url, Error cause) {
  std::string text = fmt::format("{} {}: {}", op, base::Quote(url), cause.What());
  return Error(kErrRequest, std::move(text), std::move(cause)).WithDetail(URLError{std::move(op), std::move(url)});
}

bool IsTimeout(const Error& err) { return Is(err, kErrDeadlineExceeded); }

}  // namespace orim::outbound
