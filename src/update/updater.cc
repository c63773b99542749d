/*
 * Chooses where releases are read from and turns a signed manifest into an offer. New settles
 * options, environment and defaults once, into either GitHub mode or service mode. Check then
 * tests the configured addresses and calls readSource, which loads texts through fetch and get,
 * verifies the signature and only then looks at version and artifact. In service mode a failed
 * read leads on to the fallback source when one is set. Outcomes are told apart by error kinds
 * carried as causes, so wrapping must keep them.
 */
#include <algorithm>

#include <boost/url.hpp>

#include "base/base64.h"
#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "buildinfo/origins.h"
#include "json/json.h"
#include "selfupdate/selfupdate.h"
#include "update/internal.h"
#include "update/update.h"

namespace orim::update {
namespace urls = boost::urls;
namespace {

// The maker's release service, its download bucket and the public code
// host come from the built-in origins (every manifest is verified against
// the release key whatever answers there); the bucket keeps the desktop
// releases under this path, the code host the maker's repository.
constexpr std::string_view kBucketPath = "/kelmo-public/agent/releases";
constexpr std::string_view kDefaultRepo = "orim-ai/orim-agent";

// Base64 adds a third: a manifest of 1 MiB takes about 1.33 MiB and a signature of 64 KiB about 85
// KiB, so both at their limits still fit in one answer.
constexpr int64_t kMaxAnswer = 2 * 1024 * 1024;
constexpr int64_t kMaxManifest = 1024 * 1024;
constexpr int64_t kMaxSignature = 64 * 1024;
constexpr int kMaxRedirects = 4;

void CutSlashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

std::string EnvTrimmed(const base::LookupEnv& lookup, const std::string& name) {
  auto v = lookup(name);
  return v ? std::string(base::TrimSpace(*v)) : std::string();
}

// Standard base64 with padding only.
std::optional<std::string> StdBase64(std::string_view text) {
  // These two characters belong to the URL-safe alphabet, which stands apart from the standard
  // one.
  if (text.find_first_of("-_") != std::string_view::npos) return std::nullopt;
  return base::Base64Decode(text);
}

bool FitsPlatform(const std::string& name, const std::string& os) {
  // Windows file names ignore case, so Setup.EXE fits; the other suffixes must match exactly, and
  // an unknown system fits nothing.
  if (os == "windows") return base::ToLowerASCII(name).ends_with(".exe");
  if (os == "linux") return name.ends_with(".deb");
  if (os == "darwin") return name.ends_with(".dmg");
  return false;
}

bool NoOfferError(const Error& e) { return Is(e, kErrNoDesktopPackage) || Is(e, kErrNoSignature); }

// Two failures as one, the first one's kinds kept.
Error Joined(const Error& first, const Error& second) {
  return Error(kErrGeneric, first.What() + "\n" + second.What(), first);
}

}  // namespace

Error KindError(const ErrorKind& kind, std::string_view detail) {
  return Error(kErrGeneric, fmt::format("{}: {}", kind.name, detail), Error(kind, kind.name));
}

std::string_view BuildOS() { return buildinfo::OS(); }
std::string_view BuildArch() { return buildinfo::Arch(); }

std::unique_ptr<Updater> New(Options o) {
  auto u = std::unique_ptr<Updater>(new Updater());
  // Filled in before the EnvTrimmed calls below, which call it without a check.
  if (!o.LookupEnv) o.LookupEnv = base::ProcessEnv;
  if (o.OS.empty()) o.OS = "windows";
  if (o.Arch.empty()) o.Arch = "amd64";
  if (!o.Logf) o.Logf = [](std::string_view) {};
  if (o.MetaTimeout <= Duration::zero()) o.MetaTimeout = std::chrono::seconds(30);
  if (o.DownloadTimeout <= Duration::zero()) o.DownloadTimeout = std::chrono::minutes(30);
  if (o.MaxDownload <= 0) o.MaxDownload = int64_t{1} << 30;

  const std::string env_repo = EnvTrimmed(o.LookupEnv, "ORIM_AGENT_UPDATE_REPO");
  const std::string env_url = EnvTrimmed(o.LookupEnv, "ORIM_AGENT_UPDATE_URL");
  const buildinfo::ServiceOrigins& origins = buildinfo::Origins();
  // One non-empty setting of these four selects GitHub mode; the allow-list and the fallback then
  // stay empty.
  u->github_ = !o.Repo.empty() || !o.BaseURL.empty() || !env_repo.empty() || !env_url.empty();
  if (u->github_) {
    if (o.Repo.empty()) o.Repo = env_repo.empty() ? std::string(kDefaultRepo) : env_repo;
    if (o.BaseURL.empty()) {
      // BaseURL wins over the environment's address, which wins over one built from Repo: "a/b"
      // gives the code host followed by /a/b/releases.
      o.BaseURL = env_url.empty() ? fmt::format("{}/{}/releases", origins.CodeHost, o.Repo) : env_url;
    }
    // Later paths are added with their own leading slash, so a trailing one here would be doubled.
    CutSlashes(o.BaseURL);
  } else {
    if (o.BackendURL.empty()) o.BackendURL = origins.API;
    if (o.BucketURL.empty()) o.BucketURL = origins.Releases + std::string(kBucketPath);
    CutSlashes(o.BackendURL);
    CutSlashes(o.BucketURL);
    std::vector<std::string> allow;
    for (const std::string& base : {o.BackendURL, o.BucketURL}) {
      // An address that does not parse adds no host and raises no error here; Check reports it
      // before sending a request.
      if (auto b = urls::parse_uri(base); b && !b->encoded_host().empty()) allow.emplace_back(b->encoded_host_and_port());
    }
    u->allow_ = outbound::AllowList(allow);
    // "-" switches the fallback off on Linux and macOS too; on Windows there is none unless one is
    // given.
    if (o.GitHubFallback == "-") {
      u->fallback_.clear();
    } else if (!o.GitHubFallback.empty()) {
      u->fallback_ = o.GitHubFallback;
      CutSlashes(u->fallback_);
    } else if (o.OS == "darwin" || o.OS == "linux") {
      u->fallback_ = fmt::format("{}/{}/releases", origins.CodeHost, kDefaultRepo);
    }
  }
  auto key = release::ParsePublicKey(o.PublicKey ? *o.PublicKey : std::string(selfupdate::kBuiltInKey));
  if (key) u->key_ = *key;
  // Moved last, because the steps above still read o.
  u->opts_ = std::move(o);
  return u;
}

std::string Updater::ReleasesURL() const {
  return github_ ? opts_.BaseURL : opts_.BackendURL + "/agent/releases/latest";
}

Error Updater::refused(const outbound::Refused& r) {
  auto u = urls::parse_uri(r.URL);
  const std::string host = u ? std::string(u->encoded_host_and_port()) : r.URL;
  // Hop 0 is the address first asked for, later hops are redirects; the messages keep the two
  // apart.
  if (r.Hop == 0) {
    if (r.Why == outbound::Refusal::kHostNotAllowed) return KindError(kErrHostNotAllowed, host);
    return KindError(kErrNotHTTPS, r.URL);
  }
  switch (r.Why) {
    // The count includes the redirect that was refused: with a limit of 4 the text says 5.
    case outbound::Refusal::kTooManyRedirects: return Errorf("update: stopped after {} redirects", kMaxRedirects + 1);
    case outbound::Refusal::kNotHTTPS:
      return KindError(kErrNotHTTPS, fmt::format("redirect to {}://{}", u ? std::string(u->scheme()) : "", host));
    case outbound::Refusal::kHostNotAllowed: return KindError(kErrHostNotAllowed, "redirect to " + host);
    case outbound::Refusal::kBadURL: break;
  }
  return Errorf("update: bad redirect {}", base::Quote(r.URL));
}

Result<outbound::Response> Updater::get(const base::Context& ctx, Source kind, const std::string& first) const {
  outbound::Client c = TRY(selfupdate::UpdateClient(ctx, opts_.Proxy, opts_.TLS));
  // A GitHub-style source's requests go wherever it sends them (over https).
  outbound::FetchRules rules{kind == Source::Service ? allow_ : outbound::AllowList(), kMaxRedirects, {}};
  outbound::HeaderSet(rules.Header, "User-Agent", "orim-agent-desktop/" + std::string(buildinfo::Version()));
  auto resp = outbound::Fetch(ctx, c.Transport(), first, rules);
  if (!resp) {
    // A refusal is translated into this package's kinds, so callers can test for kErrNotHTTPS or
    // kErrHostNotAllowed with Is.
    if (const auto* r = resp.error().Detail<outbound::Refused>()) return refused(*r);
    return Wrap(resp.error(), "update");
  }
  // After redirects this is the address that really answered, and the messages below name its last
  // segment.
  const std::string last = resp->URL.empty() ? first : resp->URL;
  // A 404 gets a kind of its own because readSource treats a missing signature differently from a
  // failed request. Both error paths close the body; with a 200 it is handed to the caller still
  // open.
  if (resp->StatusCode == 404) {
    resp->Body.Close();
    return Error(kErrGeneric, fmt::format("update: {}: {}", selfupdate::LastSegment(last), kErrNotFound.name),
                 Error(kErrNotFound, kErrNotFound.name));
  }
  if (resp->StatusCode != 200) {
    resp->Body.Close();
    return Errorf("update: {}: HTTP {}", selfupdate::LastSegment(last), resp->StatusCode);
  }
  return resp;
}

Result<std::string> Updater::fetch(const base::Context& ctx, Source kind, const std::string& url, int64_t cap) const {
  auto [tctx, cancel] = ctx.WithTimeout(std::chrono::duration_cast<base::Clock::duration>(opts_.MetaTimeout));
  // The limit lies one byte above cap, leaving it to ReadCapped to judge an answer that is just
  // too long.
  base::Context lctx = outbound::WithLimit(tctx, cap + 1);
  outbound::Response resp = TRY(get(lctx, kind, url));
  auto body = outbound::ReadCapped(resp, cap);
  if (!body) return Wrap(outbound::RedactError(body.error()), fmt::format("update: {}", selfupdate::LastSegment(url)));
  return body;
}

Result<std::optional<Offer>> Updater::readSource(const base::Context& ctx, Source kind, const std::string& base) const {
  std::string manifest, sig;
  if (kind == Source::GitHub) {
    manifest = TRY(fetch(ctx, kind, base + "/latest/download/release.json", kMaxManifest));
    auto s = fetch(ctx, kind, base + "/latest/download/release.json.sig", kMaxSignature);
    if (!s) {
      // Check turns this kind into "no update", while other failures to get the signature remain
      // errors.
      if (Is(s.error(), kErrNotFound)) return KindError(kErrNoSignature, base);
      return s.error();
    }
    sig = std::move(*s);
  } else {
    // The host is a placeholder that is never contacted: only the encoded query is taken, such as
    // arch=amd64&channel=stable&os=windows.
    urls::url q("https://x/");
    q.params().append({"arch", opts_.Arch});
    q.params().append({"channel", "stable"});
    q.params().append({"os", opts_.OS});
    const std::string url = opts_.BackendURL + "/agent/releases/latest?" + std::string(q.encoded_query());
    std::string body = TRY(fetch(ctx, kind, url, kMaxAnswer));
    auto parsed = json::ParseJSON(body);
    if (!parsed) return Wrap(parsed.error(), "update: backend answer");
    if (!parsed->IsObj()) return Error("update: backend answer: not a JSON object");
    auto text = [&](std::string_view key) -> Result<std::string> {
      const json::Value* v = parsed->Get(key);
      // A missing or null member reads as empty and is then refused below as a bad manifest or
      // signature.
      if (!v || v->IsNull()) return std::string();
      if (!v->IsString()) return Errorf("update: backend answer: {} is not a string", key);
      return std::string(v->Str());
    };
    std::string m64 = TRY(text(release::kAnswerManifest));
    std::string s64 = TRY(text(release::kAnswerSignature));
    auto m = StdBase64(m64);
    // The limit is applied to the decoded bytes, so both kinds of source are held to the same
    // sizes.
    if (!m || m->empty() || static_cast<int64_t>(m->size()) > kMaxManifest) {
      return Error("update: backend answer: bad manifest");
    }
    auto s = StdBase64(s64);
    if (!s || s->empty() || static_cast<int64_t>(s->size()) > kMaxSignature) {
      return Error("update: backend answer: bad signature");
    }
    manifest = std::move(*m);
    sig = std::move(*s);
  }
  // Nothing in the manifest is interpreted before this call; all later steps use the verified
  // result m.
  auto m = release::VerifyWithKey(manifest, sig, key_);
  if (!m) return Wrap(m.error(), "update: release manifest");
  if (m->Version.find("dirty") != std::string::npos) {
    return Errorf("update: release manifest names a development build {}", base::Quote(m->Version));
  }
  auto v = ParseVersion(m->Version);
  if (!v) return Wrap(v.error(), "update: release manifest");
  // A pre-release named by the service counts as no update, while one from a GitHub-style source
  // goes on to the comparison.
  if (kind == Source::Service && !v->Pre.empty()) return std::optional<Offer>();
  release::Version current = TRY(ParseRunning(opts_.Current));
  // Running 1.4.0, a manifest for 1.4.0 or 1.3.9 gives no offer and 1.4.1 goes on. Comparing
  // before the artifact lookup means a missing package is an error only for a newer release.
  if (v->Compare(current) <= 0) return std::optional<Offer>();
  auto art = m->Find("desktop", opts_.OS, opts_.Arch);
  if (!art) {
    return Error(kErrGeneric,
                 fmt::format("{} ({}/{}, version {})", kErrNoDesktopPackage.name, opts_.OS, opts_.Arch, v->String()),
                 Error(kErrNoDesktopPackage, kErrNoDesktopPackage.name));
  }
  if (!FitsPlatform(art->Name, opts_.OS)) {
    return KindError(kErrNoDesktopPackage, fmt::format("{} is not a {} package", art->Name, opts_.OS));
  }
  // pchars leaves out /, ? and #, so such characters are escaped and each text stays a single path
  // segment.
  const std::string ver = urls::encode(m->Version, urls::pchars);
  const std::string name = urls::encode(art->Name, urls::pchars);
  // The source kind travels with the offer, so that download sends its requests under the same
  // host rules as this check.
  Offer o{*v, current, *art, "", {}, kind};
  if (kind == Source::GitHub) {
    // Only the GitHub-style path has a "v" before the version: 1.4.1 is under /download/v1.4.1/
    // there, but under /1.4.1/ at the service and the bucket.
    o.URL = base + "/download/v" + ver + "/" + name;
  } else {
    o.URL = opts_.BackendURL + "/agent/releases/download/" + ver + "/" + name;
    o.Mirrors.push_back(opts_.BucketURL + "/" + ver + "/" + name);
  }
  return std::optional<Offer>(std::move(o));
}

Result<std::optional<Offer>> Updater::Check(const base::Context& ctx) const {
  if (!key_) return Error(kErrNotConfigured, kErrNotConfigured.name);
  // The result is dropped: the call makes a development build fail before any request is sent.
  // readSource parses the version again to compare it.
  TRY(ParseRunning(opts_.Current));
  std::vector<std::string> bases;
  if (github_) {
    bases.push_back(opts_.BaseURL);
  } else {
    bases.push_back(opts_.BackendURL);
    bases.push_back(opts_.BucketURL);
    if (!fallback_.empty()) bases.push_back(fallback_);
  }
  // All addresses are tested before the first request, so a malformed bucket or fallback address
  // stops the check even if the service would have answered.
  for (const std::string& b : bases) {
    auto u = urls::parse_uri(b);
    if (!u) return Errorf("update: base url: parse {}: {}", base::Quote(b), u.error().message());
    if (base::ToLowerASCII(std::string(u->scheme())) != "https" || u->encoded_host().empty()) {
      return KindError(kErrNotHTTPS, b);
    }
  }
  // A release without a fitting package or signature is logged and becomes an empty offer, so the
  // caller sees no update and not a failure.
  auto quiet = [&](const Error& e) {
    opts_.Logf(fmt::format("desktop: {}: no update", e.What()));
    return std::optional<Offer>();
  };
  if (github_ || fallback_.empty()) {
    auto r = readSource(ctx, github_ ? Source::GitHub : Source::Service, github_ ? opts_.BaseURL : opts_.BackendURL);
    if (!r && NoOfferError(r.error())) return quiet(r.error());
    return r;
  }
  auto r = readSource(ctx, Source::Service, opts_.BackendURL);
  // "No newer release" is a success as well, so the fallback is read only after an error.
  if (r) return r;
  const Error service = r.error();
  if (Is(service, kErrNoDesktopPackage)) {
    opts_.Logf(fmt::format("desktop: {}; reading {}", service.What(), fallback_));
  } else {
    opts_.Logf(fmt::format("desktop: update check on {}: {}; reading {}", opts_.BackendURL, service.What(), fallback_));
  }
  auto f = readSource(ctx, Source::GitHub, fallback_);
  if (f) return f;
  if (NoOfferError(f.error())) return quiet(f.error());
  // Here the service did answer, merely without a package, so the fallback's failure is the one
  // worth reporting. Otherwise both are joined, with the service's error as the cause.
  if (Is(service, kErrNoDesktopPackage)) return f.error();
  return Joined(service, f.error());
}

}  // namespace orim::update
