/*
 * Takes apart and checks what the windows' pages send, and passes their requests to the server
 * once there is one. ParseMessage and SigninURL work on text alone and answer a plain no on bad
 * input. ServerSlot forwards to whatever server it holds at that moment and gives a fixed answer
 * while it is empty.
 */
#include "desktop/channel.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "auth/hosts.h"
#include "base/strings.h"
#include "json/json.h"

namespace orim::desktop {

// Only the first two colons split the text, so the JSON may hold more:
// orim-agent:t1:open:{"url":"a:b"} gives token t1, verb open and url a:b. On a malformed text the
// token and verb may already be filled in, so ok must be read first.
Message ParseMessage(std::string_view text) {
  Message m;
  constexpr std::string_view kPrefix = "orim-agent:";
  if (text.size() <= 10 || !base::HasPrefix(text, kPrefix)) return m;
  std::string_view rest = text.substr(kPrefix.size());
  auto c1 = rest.find(':');
  if (c1 == std::string_view::npos) return m;
  m.token = std::string(rest.substr(0, c1));
  rest = rest.substr(c1 + 1);
  auto c2 = rest.find(':');
  std::string_view verb = c2 == std::string_view::npos ? rest : rest.substr(0, c2);
  if (verb.empty()) return m;
  m.verb = std::string(verb);
  if (c2 != std::string_view::npos) {
    // A second colon promises an object: with nothing or another JSON type after it the message is
    // not ok. A url or lang that is not a string just stays empty.
    auto v = json::ParseJSON(rest.substr(c2 + 1));
    if (!v || !v->IsObj()) return m;
    if (const auto* u = v->Get("url"); u && u->IsString()) m.url = std::string(u->Str());
    if (const auto* l = v->Get("lang"); l && l->IsString()) m.lang = std::string(l->Str());
  }
  m.ok = true;
  return m;
}

bool SigninURL(std::string_view addr, std::string_view issuer) {
  if (addr.size() > 4096) return false;
  auto a = boost::urls::parse_uri(addr);
  auto i = boost::urls::parse_uri(issuer);
  if (!a || !i) return false;
  const std::string scheme = base::ToLowerASCII(a->scheme());
  if (scheme != base::ToLowerASCII(i->scheme())) return false;
  // Plain http only on the issuer's own loopback host: a build whose
  // overrides point the sign-in at a local stand-in.
  if (scheme != "https" && (scheme != "http" || !auth::IsLoopback(i->host()))) return false;
  // Compared as text apart from case, so host a and a:443 differ even under https.
  if (base::ToLowerASCII(a->encoded_host_and_port()) != base::ToLowerASCII(i->encoded_host_and_port())) return false;
  if (a->has_userinfo() || a->has_fragment()) return false;
  // The raw path is compared, so a percent-encoded spelling does not match; a query is allowed, as
  // it is not part of the path.
  return a->encoded_path() == "/oauth/authorize";
}

std::string_view ChildKindName(ChildKind k) { return k == ChildKind::kViewer ? "viewer" : "sign-in"; }

bool RuntimePath(std::string_view path) {
  if (!base::HasPrefix(path, kRuntimePrefix)) return false;
  std::string_view rest = path.substr(kRuntimePrefix.size());
  // The prefix must end a segment: /_orim, /_orim/x and /_orim?x match, /_orimx does not.
  return rest.empty() || rest[0] == '/' || rest[0] == '?';
}

PageResponse NotFound() {
  return PageResponse{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"};
}

PageResponse ServerSlot::Serve(const PageRequest& req) const {
  // The local shared_ptr keeps the server alive for the whole call, even if Set replaces it
  // meanwhile.
  if (auto s = Get()) return s->Serve(req);
  return PageResponse{503, {{"Content-Type", "application/json"}}, R"({"detail":"starting"})"};
}

void ServerSlot::Stream(const base::Context& ctx, std::string_view kind, const std::string& window,
                        StreamConn& conn) const {
  if (auto s = Get()) s->Stream(ctx, kind, window, conn);
}

}  // namespace orim::desktop
