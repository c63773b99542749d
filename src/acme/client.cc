/*
 * Takes an order for one domain from the directory lookup to the downloaded PEM chain. Obtain
 * loads the authority's URLs, registers the account, then runs orders until one ends without a
 * challenge type left to fall back on. An order walks its authorizations, waits to be ready, sends
 * the CSR and fetches the certificate. These requests go through post, which spends one nonce and
 * keeps the next from the reply. The URLs, account URL and nonce stay in the Client without a
 * lock, so calls on one Client must not overlap.
 */
#include "acme/client.h"

#include <chrono>
#include <vector>

#include "base/base64.h"

namespace orim::acme {

namespace {

constexpr int kNonceRetries = 8;
constexpr auto kPollEvery = std::chrono::milliseconds(500);
constexpr auto kPollFor = std::chrono::minutes(2);

// The authority found a challenge not met (the authorization is invalid).
inline constexpr ErrorKind kErrRefused{"acme: challenge refused"};

// A refused challenge whose authorization offered another of the types
// still to try: a new order may use that one.
struct Fallback {
  std::string type, next;
};

// A missing member and one of another type both become the empty string, so callers need a single
// check for either.
std::string str(const json::Value* v) { return v != nullptr && v->IsString() ? std::string(v->Str()) : ""; }

outbound::Options httpOptions(const Options& o) {
  outbound::Options h = o.HTTP;
  // A CA file set on the authority replaces the caller's whole TLS configuration, not just its CA.
  if (!o.Authority.CAFile.empty()) h.TLS = outbound::TLSConfig{.CAFile = o.Authority.CAFile, .CAPem = ""};
  // Zero counts as unset here: a request gets 30 s unless the caller chose another timeout.
  if (h.Timeout.count() == 0) h.Timeout = std::chrono::seconds(30);
  // Replaces the caller's own limit with 1 << 20 = 1048576, as replies are read whole into memory.
  h.MaxResponse = 1 << 20;
  outbound::HeaderSet(h.Header, "User-Agent", "orim-agent-acme");
  return h;
}

}  // namespace

Client::Client(const Options& opts, Key account)
    : opts_(opts), account_(std::move(account)), http_(outbound::New(httpOptions(opts))) {}

// Replaces what secrets_ holds so far, so a value must be added there before an error that could
// quote it is built.
Error Client::masked(Error e) const { return outbound::RedactWith(e, secrets_); }

// Builds the text from the status and, where present, the problem document's type and detail,
// which may quote a token and are therefore masked. A reply without a JSON body still gives the
// status, as in "acme: finalize: status 500".
Error Client::problem(const Reply& r, std::string_view what) const {
  std::string type = str(r.body.Get("type"));
  std::string detail = str(r.body.Get("detail"));
  std::string text = fmt::format("acme: {}: status {}", what, r.status);
  if (!type.empty()) text += " " + type;
  if (!detail.empty()) text += ": " + detail;
  return masked(Error(text));
}

Result<void> Client::directory(const base::Context& ctx) {
  // new_order_ doubles as the mark that the directory is loaded, so later orders skip the request.
  if (!new_order_.empty()) return Ok();
  outbound::Request req;
  req.URL = opts_.Authority.Directory;
  auto resp = http_.Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "acme: directory"));
  std::string body = TRY(http_.ReadAll(*resp));
  if (resp->StatusCode != 200) return Errorf("acme: directory: status {}", resp->StatusCode);
  auto v = json::ParseJSON(body);
  if (!v) return Fail(Wrap(v.error(), "acme: directory"));
  new_nonce_ = str(v->Get("newNonce"));
  new_account_ = str(v->Get("newAccount"));
  new_order_ = str(v->Get("newOrder"));
  if (new_nonce_.empty() || new_account_.empty() || new_order_.empty()) {
    // Clearing the mark makes the next call fetch the directory again instead of going on with a
    // partial set of URLs.
    new_order_.clear();
    return Errorf("acme: directory: newNonce, newAccount or newOrder missing");
  }
  return Ok();
}

Result<std::string> Client::nonce(const base::Context& ctx) {
  // A nonce is good for one request, so taking it also empties the member. Without a kept one, a
  // HEAD request asks the authority for it.
  if (!nonce_.empty()) return std::exchange(nonce_, "");
  outbound::Request req;
  req.Method = "HEAD";
  req.URL = new_nonce_;
  auto resp = http_.Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "acme: new nonce"));
  (void)http_.ReadAll(*resp);
  std::string n = outbound::HeaderGet(resp->Header, "Replay-Nonce");
  if (n.empty()) return Errorf("acme: new nonce: no Replay-Nonce");
  return n;
}

// Signs and sends one request and returns the reply whatever its status, so callers must check
// r.status. Failure is kept for transport, signing and nonce errors. Except for the new-account
// request, kid_ must already be set.
Result<Client::Reply> Client::post(const base::Context& ctx, const std::string& url, const json::Value* payload,
                                   bool jwk) {
  // Stays empty for a null payload, which is how POST-as-GET is written. An empty JSON object is
  // something else: "{}" becomes "e30".
  std::string body64;
  if (payload != nullptr) body64 = B64(TRY(json::Marshal(*payload)));
  for (int attempt = 0;; ++attempt) {
    // The nonce is under the signature, so each attempt needs a new header and a new signature,
    // not a resend.
    std::string n = TRY(nonce(ctx));
    std::string prot = R"({"alg":"ES256",)";
    if (jwk) {
      prot += R"("jwk":)" + TRY(account_.JWK());
    } else {
      prot += R"("kid":)" + TRY(json::Marshal(json::Value(kid_)));
    }
    prot += R"(,"nonce":)" + TRY(json::Marshal(json::Value(n))) + R"(,"url":)" +
            TRY(json::Marshal(json::Value(url))) + "}";
    const std::string prot64 = B64(prot);
    // The signature covers the two encoded parts joined by a dot, exactly as they are sent below.
    // Encoding either of them again in another form would break it.
    const std::string sig = B64(TRY(account_.Sign(prot64 + "." + body64)));
    outbound::Request req;
    req.Method = "POST";
    req.URL = url;
    req.Body = R"({"protected":")" + prot64 + R"(","payload":")" + body64 + R"(","signature":")" + sig + R"("})";
    outbound::HeaderSet(req.Header, "Content-Type", "application/jose+json");
    auto resp = http_.Do(ctx, req);
    if (!resp) return Fail(masked(Wrap(resp.error(), "acme: request")));
    auto text = http_.ReadAll(*resp);
    if (!text) return Fail(masked(Wrap(text.error(), "acme: request")));
    // Kept before the status is looked at, because error replies carry a nonce too and the retry
    // below uses it.
    nonce_ = outbound::HeaderGet(resp->Header, "Replay-Nonce");
    Reply r;
    r.status = resp->StatusCode;
    r.location = outbound::HeaderGet(resp->Header, "Location");
    r.raw = std::move(*text);
    // Matches application/json as well as application/problem+json. A body that does not parse
    // leaves r.body null while r.raw keeps the text, so the status still reaches the caller.
    if (outbound::HeaderGet(resp->Header, "Content-Type").find("json") != std::string::npos) {
      auto v = json::ParseJSON(r.raw);
      if (v) r.body = std::move(*v);
    }
    // Attempts count from 0, so up to 8 retries follow the first try, 9 requests in all. After
    // that the 400 reply itself is returned.
    if (r.status == 400 && str(r.body.Get("type")) == "urn:ietf:params:acme:error:badNonce" &&
        attempt < kNonceRetries) {
      continue;
    }
    return r;
  }
}

// Registers the key once per Client. The authority answers 201 for a new account and 200 for one
// the key already has, so a saved key finds its account again. The Location is the account URL
// that signs later requests as "kid".
Result<void> Client::account(const base::Context& ctx) {
  if (!kid_.empty()) return Ok();
  json::Obj p{{"termsOfServiceAgreed", true}};
  if (!opts_.Email.empty()) p.Set("contact", json::List{"mailto:" + opts_.Email});
  json::Value pv(std::move(p));
  Reply r = TRY(post(ctx, new_account_, &pv, true));
  if (r.status != 200 && r.status != 201) return Fail(problem(r, "account"));
  if (r.location.empty()) return Errorf("acme: account: no Location");
  kid_ = r.location;
  return Ok();
}

// Asks for url every half second until its status is one of until, and returns that object.
// "invalid" ends it at once with kErrRefused, which lets authorize tell a refusal from a timeout
// or a network error.
Result<json::Obj> Client::poll(const base::Context& ctx, const std::string& url,
                               const std::vector<std::string>& until) {
  // The steady clock keeps the limit right when the system time is changed.
  const auto end = std::chrono::steady_clock::now() + kPollFor;
  for (;;) {
    Reply r = TRY(post(ctx, url, nullptr));
    if (r.status != 200 || !r.body.IsObj()) return Fail(problem(r, "status"));
    const std::string st = str(r.body.Get("status"));
    for (const std::string& u : until) {
      if (st == u) return *r.body.IfObj();
    }
    if (st == "invalid") {
      std::string why;
      // The failed challenge's error tells why.
      if (const json::Value* chs = r.body.Get("challenges"); chs != nullptr && chs->IsList()) {
        // With several failed challenges the last error wins, and an error on the object itself,
        // read after the loop, wins over those.
        for (const json::Value& c : *chs->IfList()) {
          if (const json::Value* e = c.Get("error")) why = str(e->Get("detail"));
        }
      }
      if (const json::Value* e = r.body.Get("error")) why = str(e->Get("detail"));
      Error e = masked(Error("acme: the authority refused the certificate" + (why.empty() ? "" : ": " + why)));
      return Fail(Error(kErrRefused, e.What()));
    }
    // Checked after the reply, so the status is asked for at least once and a late success still
    // counts.
    if (std::chrono::steady_clock::now() > end) return Errorf("acme: still \"{}\" after {} s", st, 120);
    TRY(base::Sleep(ctx, kPollEvery));
  }
}

// Proves control of the domain for one authorization. The answer is put in place through hooks
// before the authority is told to look, and is taken down on every return after that point.
Result<void> Client::authorize(const base::Context& ctx, const std::string& authz_url, const ChallengeHooks& hooks,
                               const std::vector<std::string>& types) {
  Reply r = TRY(post(ctx, authz_url, nullptr));
  if (r.status != 200 || !r.body.IsObj()) return Fail(problem(r, "authorization"));
  // The authority may still hold an earlier validation; then no hook is called.
  if (str(r.body.Get("status")) == "valid") return Ok();
  const json::Value* chs = r.body.Get("challenges");
  if (chs == nullptr || !chs->IsList()) return Errorf("acme: authorization: no challenges");
  // The offered types in the order of types; the first is taken.
  const json::Obj* pick = nullptr;
  // With types A, B and an authorization listing B, C, A this becomes A, B: A is tried now and B
  // is left as the fallback.
  std::vector<std::string> offered;
  for (const std::string& want : types) {
    for (const json::Value& c : *chs->IfList()) {
      if (c.IsObj() && str(c.Get("type")) == want) {
        if (pick == nullptr) pick = c.IfObj();
        offered.push_back(want);
        break;
      }
    }
  }
  if (pick == nullptr) return Errorf("acme: authorization: none of the challenge types offered");
  const std::string type = offered.front();
  const std::string token = str(pick->Get("token"));
  const std::string url = str(pick->Get("url"));
  if (token.empty() || url.empty()) return Errorf("acme: authorization: challenge without token or url");
  // The token joined to the account key's thumbprint ties the answer to this account.
  const std::string key_auth = token + "." + TRY(account_.Thumbprint());
  // Added before the hooks and the requests below, so that their errors are already masked.
  secrets_.push_back(token);
  secrets_.push_back(key_auth);
  // A destructor, so that done also runs when one of the TRY lines below returns early. It holds a
  // reference, so hooks must outlive this call.
  struct Done {
    const ChallengeHooks& h;
    ~Done() {
      if (h.done) h.done();
    }
  } done{hooks};
  if (type == kHTTP01) {
    if (hooks.http) hooks.http(token, key_auth);
  } else {
    // A key made for this challenge alone; neither the account key nor the certificate key is
    // handed to the hook.
    Key k = TRY(Key::Generate());
    std::string pem = TRY(k.ALPNCertificate(opts_.Domain, key_auth));
    if (hooks.alpn) hooks.alpn(pem);
  }
  // The empty object tells the authority that the answer is ready. It must follow the hooks, as
  // validation can start at once.
  json::Value empty(json::Obj{});
  Reply c = TRY(post(ctx, url, &empty));
  if (c.status != 200) return Fail(problem(c, "challenge"));
  auto valid = poll(ctx, authz_url, {"valid"});
  if (!valid && Is(valid.error(), kErrRefused) && offered.size() > 1) {
    Error e = valid.error();
    // Obtain looks for this detail. Without it the refusal is final, as when no second type was
    // offered or when the order itself turns invalid.
    return Fail(std::move(e).WithDetail(Fallback{type, offered[1]}));
  }
  if (!valid) return Fail(valid.error());
  return Ok();
}

Result<std::string> Client::Obtain(const base::Context& ctx, const Key& cert_key, const ChallengeHooks& hooks) {
  TRY(directory(ctx));
  TRY(account(ctx));
  // A failed validation spoils its authorization and order: another
  // challenge type the authority offers gets an order of its own.
  std::vector<std::string> types = opts_.Challenges;
  for (;;) {
    auto chain = order(ctx, cert_key, hooks, types);
    // Points into the error held by chain, so it is good only until the end of this pass.
    const Fallback* f = chain ? nullptr : chain.error().Detail<Fallback>();
    if (f == nullptr) return chain;
    if (opts_.Log) {
      opts_.Log(fmt::format("acme: certificate for {}: the {} challenge failed, trying {}: {}", opts_.Domain, f->type,
                            f->next, chain.error().What()));
    }
    // The loop ends because each fallback takes at least one type out of the list, and a fallback
    // needs two offered types.
    std::erase(types, f->type);
  }
}

Result<std::string> Client::order(const base::Context& ctx, const Key& cert_key, const ChallengeHooks& hooks,
                                  const std::vector<std::string>& types) {
  json::Value req(json::Obj{
      {"identifiers", json::List{json::Obj{{"type", "dns"}, {"value", opts_.Domain}}}}});
  Reply o = TRY(post(ctx, new_order_, &req));
  if (o.status != 201 || !o.body.IsObj()) return Fail(problem(o, "new order"));
  // Kept from this first reply, as the order is polled at this URL both before and after
  // finalizing.
  const std::string order_url = o.location;
  if (order_url.empty()) return Errorf("acme: new order: no Location");
  if (const json::Value* az = o.body.Get("authorizations"); az != nullptr && az->IsList()) {
    for (const json::Value& a : *az->IfList()) {
      if (a.IsString()) TRY(authorize(ctx, std::string(a.Str()), hooks, types));
    }
  }
  json::Obj ready = TRY(poll(ctx, order_url, {"ready", "valid"}));
  std::string cert_url = str(ready.Get("certificate"));
  // An order already "valid" has its certificate, so the CSR step is skipped and the URL from the
  // first poll is used.
  if (str(ready.Get("status")) == "ready") {
    const std::string fin = str(ready.Get("finalize"));
    json::Value csr(json::Obj{{"csr", B64(TRY(cert_key.CSR(opts_.Domain)))}});
    Reply f = TRY(post(ctx, fin, &csr));
    if (f.status != 200) return Fail(problem(f, "finalize"));
    // Issuing may go on after the finalize reply, so the order is polled again for the certificate
    // URL.
    json::Obj done = TRY(poll(ctx, order_url, {"valid"}));
    cert_url = str(done.Get("certificate"));
  }
  if (cert_url.empty()) return Errorf("acme: the order has no certificate");
  Reply c = TRY(post(ctx, cert_url, nullptr));
  // The chain comes as PEM text, not JSON, so the raw body is checked for a certificate block
  // before it is returned unchanged.
  if (c.status != 200 || c.raw.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Fail(problem(c, "certificate"));
  }
  return c.raw;
}

}  // namespace orim::acme
