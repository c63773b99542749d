/*
 * Keeps one domain's certificate in memory and in a cache file, and gets a new one when it is
 * missing or near its end. Handshakes come in through Select and http-01 requests through
 * HTTPHandler; renewLoop renews in the background. They meet in Certificate, which lets one order
 * run at a time and remembers a recent failure. mu_ guards the certificate, the challenge answers
 * and the last error text, while obtain_mu_ covers an order and its failure record. When both are
 * needed, obtain_mu_ is taken first, and mu_ is not held while an order runs because the challenge
 * hooks lock it.
 */
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "acme/acme.h"
#include "acme/client.h"
#include "acme/keys.h"
#include "base/strings.h"
#include "winacl/winacl.h"

namespace orim::acme {

namespace {

constexpr auto kRenewCheck = std::chrono::hours(1);

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("cannot read {}", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Changes ASCII letters only and does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Gives names one form for comparing: "Example.COM." becomes "example.com". A single trailing dot
// is dropped.
std::string bare(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return lower(name);
}

}  // namespace

Authority AuthorityFor(bool staging, OverridePolicy policy, const base::LookupEnv& env) {
  Authority a{std::string(staging ? kStagingDirectory : kProductionDirectory), ""};
  // Under kEndToEnd the switch variable must be exactly "1" as well; under kRelease the
  // environment has no effect.
  bool allowed = policy == OverridePolicy::kTest ||
                 (policy == OverridePolicy::kEndToEnd && env && env("ORIM_AGENT_E2E").value_or("") == "1");
  if (!allowed || !env) return a;
  // A variable set to nothing counts as unset and leaves the built-in value.
  if (auto d = env("ORIM_AGENT_ACME_DIRECTORY"); d && !d->empty()) a.Directory = *d;
  if (auto c = env("ORIM_AGENT_ACME_CA"); c && !c->empty()) a.CAFile = *c;
  return a;
}

// Gives the end of the cached certificate in Unix seconds, or 0 when there is none to read. domain
// is used as the file name as it stands, so it must be in the lower-case form without a final dot
// that Manager stores under.
int64_t CertExpiry(const std::string& cache_dir, const std::string& domain) {
  if (domain.empty()) return 0;
  auto text = readFile(cache_dir + "/" + domain);
  if (!text) return 0;
  BIO* b = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  // PEM_read_bio_X509 passes over the key block to the first certificate.
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  // A failed read leaves an entry in OpenSSL's error queue that a later, unrelated error message
  // could pick up.
  ERR_clear_error();
  if (c == nullptr) return 0;
  int days = 0, secs = 0;
  int64_t out = 0;
  ASN1_TIME* epoch = ASN1_TIME_set(nullptr, 0);
  // Measured from the epoch in days and seconds: 2 days and 30 s give 172830.
  if (ASN1_TIME_diff(&days, &secs, epoch, X509_get0_notAfter(c)) == 1) out = int64_t{days} * 86400 + secs;
  ASN1_TIME_free(epoch);
  X509_free(c);
  return out;
}

Manager::Manager(Options opts) : opts_(std::move(opts)), tasks_(opts_.Log) {
  // The domain must have its final form before load builds the file path from it and before the
  // renewal thread starts.
  opts_.Domain = bare(opts_.Domain);
  load();
  tasks_.Go("acme renewal", [this](const base::Context& ctx) { renewLoop(ctx); });
}

Manager::~Manager() {
  // The thread uses this object, so it is stopped and joined before the members go.
  Stop();
  tasks_.Join();
}

void Manager::Stop() {
  tasks_.Stop();
  // Taking mu_ after the stop closes the gap between renewLoop's check and its wait; without it
  // the wake-up could be missed and the thread would sleep for up to an hour.
  std::lock_guard l(mu_);
  cv_.notify_all();
}

int64_t Manager::now() const {
  return opts_.Clocks->UnixSecs();
}

std::string Manager::entryPath() const { return opts_.CacheDir + "/" + opts_.Domain; }

// An empty domain allows no name, not even an empty one.
bool Manager::Allowed(std::string_view name) const { return !opts_.Domain.empty() && bare(name) == opts_.Domain; }

// A missing file is normal before the first order and passes silently. An expired certificate is
// still loaded; its end is checked at use.
void Manager::load() {
  auto text = readFile(entryPath());
  if (!text) return;
  auto id = httpd::TLSIdentity::FromPEM(*text, *text);
  if (!id) {
    if (opts_.Log) opts_.Log("acme: the cached certificate for " + opts_.Domain + " is unusable: " + id.error().What());
    return;
  }
  std::lock_guard l(mu_);
  cert_ = *id;
}

// The caller holds mu_. No certificate counts as due, and so does an expired one, whose remaining
// time is negative.
bool Manager::dueLocked(int64_t t) const {
  return !cert_ || cert_->NotAfter() - t < std::chrono::duration_cast<std::chrono::seconds>(kRenewBefore).count();
}

httpd::CertChoice Manager::Select(const httpd::ClientHello& hello, bool may_block) {
  // Comes first so that a handshake for some other name cannot start an order.
  if (!Allowed(hello.server_name)) return {};
  // A validation handshake gets the challenge certificate, or null when no challenge is running,
  // and not the normal one.
  if (hello.Offers(httpd::kACMETLSALPN)) {
    std::lock_guard l(mu_);
    return {alpn_cert_, false};
  }
  {
    std::lock_guard l(mu_);
    if (cert_ && cert_->NotAfter() > now()) {
      // The handshake is served with the present certificate at once while the renewal thread is
      // woken to replace it.
      if (dueLocked(now())) cv_.notify_all();
      return {cert_, false};
    }
  }
  // Getting a certificate may take minutes; the flag tells a caller that cannot wait that one
  // would have to be obtained.
  if (!may_block) return {nullptr, true};
  if (tasks_.Stopped()) return {};
  // Runs under the task group's context, so Stop also ends an order started by a handshake.
  auto c = Certificate(tasks_.Ctx());
  if (!c) return {};
  return {*c, false};
}

// The handler keeps a pointer to this Manager, which must outlive it. A token that is not known
// goes on to next like any other request.
httpd::Handler Manager::HTTPHandler(httpd::Handler next) {
  return [this, next = std::move(next)](httpd::Request& r, httpd::ResponseWriter& w) {
    static constexpr std::string_view kPrefix = "/.well-known/acme-challenge/";
    if (r.method == "GET" && r.path.starts_with(kPrefix)) {
      const std::string_view token = std::string_view(r.path).substr(kPrefix.size());
      std::string answer;
      {
        // The answer is copied under the lock and sent after it is released, so a slow peer does
        // not hold up handshakes.
        std::lock_guard l(mu_);
        auto it = tokens_.find(token);
        if (it != tokens_.end()) answer = it->second;
      }
      if (!answer.empty()) {
        w.Header().Set("Content-Type", "text/plain");
        (void)w.Reply(200, answer);
        return;
      }
    }
    next(r, w);
  };
}

Result<std::shared_ptr<const httpd::TLSIdentity>> Manager::Certificate(const base::Context& ctx) {
  {
    std::lock_guard l(mu_);
    if (cert_ && !dueLocked(now())) return cert_;
  }
  // Callers that arrive during an order wait here, then find its result in the check below.
  std::lock_guard one(obtain_mu_);
  {
    // Another caller may have obtained it meanwhile.
    std::lock_guard l(mu_);
    if (cert_ && !dueLocked(now())) return cert_;
  }
  // failed_ and failed_at_ are used only under obtain_mu_, which is held from here on.
  if (failed_ && now() - failed_at_ < kRetryAfter.count()) {
    // A failure a moment ago: each handshake does not order again.
    std::lock_guard l(mu_);
    if (cert_ && cert_->NotAfter() > now()) return cert_;
    return Fail(*failed_);
  }
  auto got = obtain(ctx);
  if (!got && ctx.Done()) return got;  // stopped: nothing to report
  if (!got) {
    if (opts_.Log) opts_.Log("acme: certificate for " + opts_.Domain + ": " + got.error().What());
    failed_ = got.error();
    failed_at_ = now();
    std::lock_guard l(mu_);
    // Kept apart from failed_ under mu_, so LastError can answer without waiting for a running
    // order.
    last_err_ = got.error().What();
    // A certificate still valid keeps serving until it ends.
    if (cert_ && cert_->NotAfter() > now()) return cert_;
    return Fail(got.error());
  }
  failed_.reset();
  {
    std::lock_guard l(mu_);
    last_err_.clear();
  }
  return got;
}

std::string Manager::LastError() {
  std::lock_guard l(mu_);
  return last_err_;
}

// The caller holds obtain_mu_, which also protects client_.
Result<std::shared_ptr<const httpd::TLSIdentity>> Manager::obtain(const base::Context& ctx) {
  if (opts_.Domain.empty()) return Errorf("acme: no domain");
  TRY(winacl::MkdirAll(opts_.CacheDir, 0700));
  // The client is kept between orders, so its account URL and directory are reused.
  if (!client_) {
    const std::string key_path = opts_.CacheDir + "/" + std::string(kAccountKeyFile);
    Key account;
    if (auto pem = readFile(key_path)) {
      account = TRY(Key::FromPEM(*pem));
    } else {
      account = TRY(Key::Generate());
      // Saved before the account is registered with it, so a restart finds the same account.
      TRY(winacl::WriteFile(key_path, TRY(account.PEM()), 0600));
    }
    client_ = std::make_unique<Client>(opts_, std::move(account));
  }
  Key cert_key = TRY(Key::Generate());
  ChallengeHooks hooks;
  hooks.http = [this](const std::string& token, const std::string& key_auth) {
    std::lock_guard l(mu_);
    tokens_[token] = key_auth;
  };
  hooks.alpn = [this](const std::string& pem) {
    // Parsed before taking the lock; a PEM that does not parse leaves the challenge certificate as
    // it was.
    auto id = httpd::TLSIdentity::FromPEM(pem, pem);
    std::lock_guard l(mu_);
    if (id) alpn_cert_ = *id;
  };
  hooks.done = [this] {
    std::lock_guard l(mu_);
    tokens_.clear();
    alpn_cert_.reset();
  };
  std::string chain = TRY(client_->Obtain(ctx, cert_key, hooks));
  // The key comes first, then the chain, in one file; load and CertExpiry both read this form.
  std::string entry = TRY(cert_key.PEM()) + chain;
  // Parsed before it is written, so a chain that does not match or load cannot replace a usable
  // cache file.
  auto id = TRY(httpd::TLSIdentity::FromPEM(entry, entry));
  TRY(winacl::WriteFile(entryPath(), entry, 0600));
  {
    std::lock_guard l(mu_);
    cert_ = id;
  }
  if (opts_.Log) {
    opts_.Log(fmt::format("acme: certificate for {} obtained (valid until {})", opts_.Domain, id->NotAfter()));
  }
  return id;
}

// Renews a certificate that exists; the first one is ordered by a call to Certificate, since the
// wait condition is false without one.
void Manager::renewLoop(const base::Context& ctx) {
  while (!ctx.Done()) {
    {
      std::unique_lock l(mu_);
      // Woken by a handshake that found the certificate due, or each hour.
      cv_.wait_for(l, kRenewCheck, [&] { return ctx.Done() || (cert_ && dueLocked(now())); });
      if (ctx.Done()) return;
      // The hourly timeout also ends the wait, so the condition is tested again before ordering.
      if (!cert_ || !dueLocked(now())) continue;
    }
    (void)Certificate(ctx);
    // A failed renewal is tried again at the next check, not at once.
    if (!base::Sleep(ctx, std::chrono::minutes(10))) return;
  }
}

}  // namespace orim::acme
