// browser-tidy: closes leftover tabs of the agent's browser over the
// DevTools HTTP endpoints: blank tabs (one is always kept) and the latest
// surplus pages beyond BROWSER_MAX_TABS, sparing pages a DevTools client is
// attached to and pages of the hosts in BROWSER_KEEP.
#include <charconv>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "browser/browser.h"
#include "cli/owner.h"
#include "outbound/outbound.h"

namespace orim::cli {
namespace {

// Limits one HTTP request, and also the whole WebSocket exchange in attachedTargets: dial, write
// and all reads share one such period.
constexpr auto kRequestTime = std::chrono::seconds(10);
constexpr int64_t kBodyCap = 8 << 20;

Command BrowserTidyCommand() {
  Command c;
  c.Name = "browser-tidy";
  c.Summary = "close leftover tabs in the agent's Chromium";
  c.Hidden = true;
  return c;
}

bool Blank(const std::string& url) { return url.empty() || url == "about:blank" || url == "chrome://newtab/"; }

// The URL's host name, lower-cased and without its port; empty when the
// URL does not parse.
std::string HostOf(const std::string& url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return "";
  return base::ToLowerASCII(u->host_name());
}

// The first n characters of a text.
std::string FirstChars(const std::string& s, size_t n) {
  size_t i = 0;
  // i counts bytes and k counts characters, so the cut falls between characters: a two-byte letter
  // takes one of the n places.
  for (size_t k = 0; k < n && i < s.size(); ++k) i += base::DecodeRune(s, i).size;
  return s.substr(0, i);
}

// Percent-encodes each byte outside the URL's unreserved characters, so that a target id stays one
// path segment: "a/b" becomes "a%2Fb". The loop variable is unsigned because std::isalnum must not
// be given a negative char.
std::string PathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The client is built on the first call and then shared by the requests that Get makes.
const outbound::Client& DevToolsHTTP() {
  static const outbound::Client client = [] {
    outbound::Options o;
    o.Timeout = kRequestTime;
    o.MaxResponse = kBodyCap;
    o.Proxy = "";
    o.FollowRedirects = false;
    o.SSRFGuard = false;  // the agent's own browser on this machine
    return outbound::New(std::move(o));
  }();
  return client;
}

// Gives the body for a status below 400. The error names the path without the base.
Result<std::string> Get(const base::Context& ctx, const std::string& base, const std::string& path) {
  outbound::Request req;
  req.URL = base + path;
  auto [rctx, cancel] = ctx.WithTimeout(kRequestTime);
  auto resp = DevToolsHTTP().Do(rctx, req);
  if (!resp) {
    cancel();
    return resp.error();
  }
  auto body = DevToolsHTTP().ReadAll(*resp);
  cancel();
  // The status is tested after the read but before the body's own result, so an HTTP error is
  // reported as such even when its body could not be read.
  if (resp->StatusCode >= 400) return Errorf("{}: HTTP {}", path, resp->StatusCode);
  return body;
}

// attachedTargets: the ids of the targets some DevTools client is attached
// to, asked of the browser endpoint with Target.getTargets.
Result<std::set<std::string>> attachedTargets(const base::Context& ctx, const std::string& base) {
  const std::string text = TRY(Get(ctx, base, "/json/version"));
  auto doc = json::ParseJSON(text);
  if (!doc) return doc.error();
  std::string ws(doc->IsObj() ? (*doc)["webSocketDebuggerUrl"].Str() : std::string_view());
  if (ws.empty()) return Error("/json/version: no webSocketDebuggerUrl");
  auto b = boost::urls::parse_uri(base);
  auto w = boost::urls::parse_uri(ws);
  // The browser reports the WebSocket address as it sees itself, which need not be reachable from
  // here. Host, port and scheme are therefore taken from the base that just answered, and the path
  // is kept: with a base of host box and port 9333, a reported localhost:9222 becomes box:9333. If
  // either address does not parse, the reported one is dialled unchanged.
  if (b && w && b->has_authority() && !b->host().empty()) {
    boost::urls::url u(*w);
    u.set_encoded_host(b->encoded_host());
    if (b->has_port()) {
      u.set_port(b->port());
    } else {
      // A base without a port means the default port of its scheme, so the reported port must not
      // stay behind.
      u.remove_port();
    }
    u.set_scheme(b->scheme() == "https" ? "wss" : "ws");
    ws = std::string(u.buffer());
  }
  auto [wctx, cancel] = ctx.WithTimeout(kRequestTime);
  auto conn = browser::dial(wctx, ws);
  if (!conn) {
    cancel();
    return conn.error();
  }
  // Closes the connection on each return below, whether the exchange succeeded or not.
  struct Closer {
    std::shared_ptr<browser::Conn> c;
    ~Closer() { c->Close(); }
  } closer{*conn};
  if (auto sent = (*conn)->Write(wctx, R"({"id":1,"method":"Target.getTargets"})"); !sent) {
    cancel();
    return sent.error();
  }
  // The browser may send other messages before the reply. Whatever is not an object with id 1, the
  // id of the request above, is skipped; a failed read ends the loop.
  while (true) {
    auto msg = (*conn)->Read(wctx);
    if (!msg) {
      cancel();
      return msg.error();
    }
    auto v = json::ParseJSON(*msg);
    if (!v || !v->IsObj() || (*v)["id"].Int() != std::optional<int64_t>(1)) continue;
    cancel();
    if (const json::Value& err = (*v)["error"]; err.IsObj()) {
      return Errorf("Target.getTargets: {}", err["message"].Str());
    }
    std::set<std::string> out;
    // A reply without a targetInfos list gives an empty set, not an error.
    if (const json::List* infos = (*v)["result"]["targetInfos"].IfList()) {
      for (const json::Value& t : *infos) {
        if (t["attached"].Bool()) out.insert(std::string(t["targetId"].Str()));
      }
    }
    return out;
  }
}

// Exits with 2 for stray arguments, with 1 when the limit is malformed or the tab list cannot be
// had, and otherwise with 0, even if closing a tab failed.
int RunBrowserTidy(const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
  if (!args.empty()) {
    UsageLine(env, BrowserTidyCommand());
    return 2;
  }
  // A variable that is set but empty counts as unset and yields the default.
  auto var = [&](const std::string& name, const std::string& def) {
    auto v = env.LookupEnv ? env.LookupEnv(name) : base::ProcessEnv(name);
    return v && !v->empty() ? *v : def;
  };
  std::string base = var("CDP_URL", "http://127.0.0.1:9222");
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string max_text = var("BROWSER_MAX_TABS", "6");
  int64_t max_tabs = 0;
  {
    const char* end = max_text.data() + max_text.size();
    const char* begin = max_text.data();
    // std::from_chars takes no leading plus sign, so it is stepped over: "+6" gives 6. Text left
    // after the digits, as in "6x", is refused through p != end.
    if (begin != end && *begin == '+') ++begin;
    auto [p, ec] = std::from_chars(begin, end, max_tabs);
    if (ec != std::errc() || p != end || begin == end) {
      const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      ErrorLine(env, fmt::format("BROWSER_MAX_TABS: strconv.Atoi: parsing {}: {}", base::Quote(max_text), why));
      return 1;
    }
  }
  std::set<std::string> keep;
  for (const std::string& h : base::Split(var("BROWSER_KEEP", ""), ",")) {
    std::string t = base::ToLowerASCII(base::TrimSpace(h));
    // Empty items must stay out: HostOf gives an empty string for a URL it cannot parse, and an
    // empty entry would spare all such pages.
    if (!t.empty()) keep.insert(std::move(t));
  }

  auto list = Get(ctx, base, "/json/list");
  if (!list) {
    ErrorLine(env, list.error().What());
    return 1;
  }
  auto parsed = json::ParseJSON(*list);
  if (!parsed || !parsed->IsList()) {
    ErrorLine(env, parsed ? std::string("/json/list: not a list of targets") : parsed.error().What());
    return 1;
  }
  std::vector<cdpTab> tabs;
  for (const json::Value& t : *parsed->IfList()) {
    tabs.push_back({std::string(t["id"].Str()), std::string(t["type"].Str()), std::string(t["url"].Str())});
  }
  std::set<std::string> attached;
  // Without the attached ids the run goes on with an empty set, so those pages are treated like
  // the others.
  if (auto got = attachedTargets(ctx, base); got) {
    attached = std::move(*got);
  } else {
    env.Err() << "orim-agent: attached tabs unknown (none are protected this time): " << got.error().What() << "\n";
  }
  const std::vector<cdpTab> close = tabsToClose(tabs, keep, attached, max_tabs);
  std::vector<std::string> shown;
  for (const cdpTab& t : close) {
    // A failed close is printed and the remaining tabs are still tried.
    if (auto done = Get(ctx, base, "/json/close/" + PathSegment(t.id)); !done) {
      env.Err() << "orim-agent: close " << t.id << ": " << done.error().What() << "\n";
    }
    shown.push_back(FirstChars(t.url, 60));
  }
  if (!close.empty()) env.Out() << fmt::format("closed {}: {}\n", close.size(), base::Join(shown, ", "));
  return 0;
}

}  // namespace

// Picks the tabs to close without contacting the browser; targets whose type is not "page" are
// neither counted nor chosen. With max_tabs 3 and five non-blank pages, one of them protected,
// fixed is 1, may_stay is 2, and of the four candidates the last two in list order are closed.
std::vector<cdpTab> tabsToClose(const std::vector<cdpTab>& tabs, const std::set<std::string>& keep,
                                const std::set<std::string>& attached, int64_t max_tabs) {
  // At least one attached page is protected even when the limit is zero or negative. Attached
  // pages past the limit lose their protection and are sorted like the rest.
  const int64_t protect_limit = std::max<int64_t>(max_tabs, 1);
  std::set<std::string> protected_ids;
  for (const cdpTab& t : tabs) {
    if (t.type != "page" || !attached.contains(t.id)) continue;
    if (static_cast<int64_t>(protected_ids.size()) < protect_limit) protected_ids.insert(t.id);
  }
  std::vector<cdpTab> blank, other;
  for (const cdpTab& t : tabs) {
    if (t.type != "page") continue;
    const bool prot = protected_ids.contains(t.id);
    if (!prot && Blank(t.url)) {
      blank.push_back(t);
    } else {
      other.push_back(t);
    }
  }
  // When there are only blank tabs the first one is spared, so that the browser is not left
  // without a page.
  if (other.empty() && !blank.empty()) blank.erase(blank.begin());
  std::vector<cdpTab> candidates;
  for (const cdpTab& t : other) {
    if (!protected_ids.contains(t.id) && !keep.contains(HostOf(t.url))) candidates.push_back(t);
  }
  const int64_t fixed = static_cast<int64_t>(other.size() - candidates.size());
  // Protected and kept pages use up places first. If they alone exceed the limit the difference is
  // negative, and the clamp to 0 keeps the iterator arithmetic below in range.
  const int64_t may_stay = std::max<int64_t>(max_tabs - fixed, 0);
  std::vector<cdpTab> out = blank;
  if (static_cast<int64_t>(candidates.size()) > may_stay) {
    out.insert(out.end(), candidates.begin() + may_stay, candidates.end());
  }
  return out;
}

void RegisterBrowserTidy(Registry& r) {
  Command c = BrowserTidyCommand();
  c.Run = RunBrowserTidy;
  r.Register(std::move(c));
}

}  // namespace orim::cli
