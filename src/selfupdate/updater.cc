/*
 * Asks the backend for the latest signed release and decides whether it offers this machine a
 * newer server binary. New settles the options, allowed hosts and key text; CheckWith then runs
 * check, which goes down through fetchManifest, getSmall and get, and comes back with a verified
 * manifest to compare with the running version. Manifest fields are used after the signature has
 * been verified, not before. The outcome is stored in status_, which shares the lock mu_ with
 * staged_, so LastStatus can be asked while a check is under way. The skip-version file holds a
 * version that automatic checks pass over and manual ones do not.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/url.hpp>

#include "base/base64.h"
#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "buildinfo/origins.h"
#include "json/json.h"
#include "selfupdate/internal.h"
#include "selfupdate/selfupdate.h"

namespace orim::selfupdate {
namespace urls = boost::urls;
namespace {

// Caps the whole answer, while the next two cap the decoded parts. Base64 adds a third, so a 1 MiB
// manifest takes about 1.34 MiB and a 64 KiB signature about 86 KiB, which fit together in 2 MiB.
constexpr int64_t kMaxAnswer = 2 * 1024 * 1024;
constexpr size_t kMaxManifest = 1024 * 1024;
constexpr size_t kMaxSignature = 64 * 1024;
// Counts the first request as well, so get passes 5 - 1 = 4 as the number of redirects.
constexpr int kMaxRequests = 5;

// readlink does not end the text with a null byte, so the string is built from the returned
// length. A failure gives an empty path, which Swap refuses.
std::string RunningExecutable() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// Standard base64 with padding only.
std::optional<std::string> StdBase64(std::string_view text) {
  // These two characters belong to the URL-safe alphabet, so they are turned away before the
  // decoder sees the text.
  if (text.find_first_of("-_") != std::string_view::npos) return std::nullopt;
  return base::Base64Decode(text);
}

// A server binary's file name: orim-agent_OS_ARCH (or the legacy kelmo-agent_)
// for linux, darwin or windows and amd64 or arm64, with an optional ".exe".
bool serverBinaryName(std::string_view name) {
  // Each call strips the first matching word from the front of name, so the chain must run in this
  // order. "orim-agent_linux_arm64" ends up empty and passes; "orim-agent_linux_arm64_v2" leaves
  // "_v2" and fails.
  auto take = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
      if (name.starts_with(w)) {
        name.remove_prefix(w.size());
        return true;
      }
    }
    return false;
  };
  return take({"orim-agent_", "kelmo-agent_"}) && take({"linux_", "darwin_", "windows_"}) &&
         take({"amd64", "arm64"}) && (name.empty() || name == ".exe");
}

}  // namespace

// The kind travels as an inner error under a generic one, so the message can carry a detail while
// the kind stays attached.
Error KindError(const ErrorKind& kind, std::string_view detail) {
  return Error(kErrGeneric, fmt::format("{}: {}", kind.name, detail), Error(kind, kind.name));
}

// A query stays on the result: a URL ending in "/latest?os=linux" gives "latest?os=linux". Text
// without a slash comes back whole.
std::string LastSegment(std::string_view url) {
  size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// A value the caller set wins, then the build's overrides, then the built-in default. Empty text
// and limits of zero or less count as not set.
std::unique_ptr<Updater> New(Options opts) {
  auto u = std::unique_ptr<Updater>(new Updater());
  if (opts.OS.empty()) opts.OS = buildinfo::OS();
  if (opts.Arch.empty()) opts.Arch = buildinfo::Arch();
  if (!opts.BinaryPath) opts.BinaryPath = RunningExecutable();
  const BuildOverrides build = BuildPolicy();
  if (opts.BackendURL.empty()) opts.BackendURL = build.BackendURL;
  // The maker's release service sits on its account service API; downloads
  // may also come from its release bucket.
  const buildinfo::ServiceOrigins& origins = buildinfo::Origins();
  if (opts.BackendURL.empty()) opts.BackendURL = origins.API;
  if (!opts.TLS && !build.CAFile.empty()) opts.TLS = outbound::TLSConfig{.CAFile = build.CAFile, .CAPem = ""};
  if (!opts.PublicKey && !build.KeyPEM.empty()) opts.PublicKey = build.KeyPEM;
  while (!opts.BackendURL.empty() && opts.BackendURL.back() == '/') opts.BackendURL.pop_back();
  if (opts.MetaTimeout <= std::chrono::nanoseconds::zero()) opts.MetaTimeout = std::chrono::seconds(30);
  if (opts.DownloadTimeout <= std::chrono::nanoseconds::zero()) opts.DownloadTimeout = std::chrono::minutes(20);
  if (opts.MaxDownload <= 0) opts.MaxDownload = 300LL * 1024 * 1024;
  if (!opts.Logf) opts.Logf = [](std::string_view) {};
  opts.Timing = opts.Timing.WithDefaults();
  std::vector<std::string> hosts = opts.AllowHosts;
  // A caller's host list replaces the defaults entirely; the build's extra hosts join the default
  // list alone.
  if (hosts.empty()) {
    for (const std::string& origin : {origins.API, origins.Releases}) {
      auto u = urls::parse_uri(origin);
      // The port is part of the entry when the origin names one. An origin that does not parse
      // adds nothing.
      if (u) hosts.emplace_back(u->encoded_host_and_port());
    }
    hosts.insert(hosts.end(), build.Hosts.begin(), build.Hosts.end());
  }
  u->allow_ = outbound::AllowList(hosts);
  // Must be read before opts is moved away on the next line.
  u->key_pem_ = opts.PublicKey ? *opts.PublicKey : std::string(kBuiltInKey);
  u->opts_ = std::move(opts);
  return u;
}

// Parses the key on first use, once, even when several threads ask together. A key that does not
// parse leaves key_ at its default, which check tests and reports as not configured; the parse is
// not tried again.
const release::PublicKey& Updater::key() const {
  std::call_once(key_once_, [this] {
    auto key = release::ParsePublicKey(key_pem_);
    if (key) key_ = *key;
  });
  return key_;
}

Result<outbound::Client> UpdateClient(const base::Context& ctx, const ProxyFunc& proxy,
                                     const std::optional<outbound::TLSConfig>& tls) {
  outbound::Options o;
  if (proxy) {
    auto s = proxy(ctx);
    if (!s) return Wrap(s.error(), "update: proxy settings");
    o = o.Via(*s);
  }
  o.TLS = tls;
  // Each request's context carries its own time limit.
  o.Timeout = std::chrono::hours(24 * 365);
  // Redirects are left to outbound::Fetch, which get supplies with the allow list and the redirect
  // limit.
  o.FollowRedirects = false;
  // The callers cap what they read themselves (a download checks the
  // declared length first, so that it can say so); a small request's
  // context carries its own limit.
  o.MaxResponse = std::numeric_limits<int64_t>::max() / 2;
  return outbound::New(std::move(o));
}

Result<outbound::Client> Updater::client(const base::Context& ctx) const {
  return UpdateClient(ctx, opts_.Proxy, opts_.TLS);
}

// The refusal of a URL in this updater's words; a redirect's refusal names
// the hop.
Error Updater::refused(const outbound::Refused& r) {
  const std::string shown = base::Quote(outbound::RedactURL(r.URL));
  if (r.Why == outbound::Refusal::kTooManyRedirects) {
    return Errorf("update: Get {}: update: stopped after {} redirects", shown, kMaxRequests);
  }
  // Starts from the "not HTTPS" answer; the two branches below replace it for the other reasons.
  Error why = KindError(kErrNotHTTPS, r.URL);
  if (r.Why == outbound::Refusal::kBadURL) {
    why = Errorf("update: bad url {}", base::Quote(r.URL));
  } else if (r.Why == outbound::Refusal::kHostNotAllowed) {
    auto u = urls::parse_uri(r.URL);
    why = KindError(kErrHostNotAllowed, u ? std::string(u->encoded_host_and_port()) : r.URL);
  }
  // Hop 0 is the URL the caller asked for, so its refusal needs no mention of a redirect.
  if (r.Hop == 0) return why;
  return Wrap(Error(kErrGeneric, fmt::format("Get {}: redirect refused: {}", shown, why.What()), why), "update");
}

// Hands back a response with its body still open, and with status 200 alone; for another status
// the body is closed here. The caller has to read the body while ctx is still live.
Result<outbound::Response> Updater::get(const base::Context& ctx, const std::string& first) const {
  outbound::Client c = TRY(client(ctx));
  outbound::FetchRules rules{allow_, kMaxRequests - 1, {}};
  outbound::HeaderSet(rules.Header, "User-Agent", "orim-agent/" + Current());
  auto resp = outbound::Fetch(ctx, c.Transport(), first, rules);
  if (!resp) {
    // A refusal by the fetch rules is put into this updater's words; other failures, such as a
    // broken connection, are just wrapped.
    if (const auto* r = resp.error().Detail<outbound::Refused>()) return refused(*r);
    return Wrap(resp.error(), "update");
  }
  if (resp->StatusCode != 200) {
    resp->Body.Close();
    // Names the URL that answered, which after a redirect is not the first one.
    return Errorf("update: {}: HTTP {}", LastSegment(resp->URL.empty() ? first : resp->URL), resp->StatusCode);
  }
  return resp;
}

Result<std::string> Updater::getSmall(const base::Context& ctx, const std::string& url, int64_t cap) const {
  auto [tctx, cancel] = ctx.WithTimeout(std::chrono::duration_cast<base::Clock::duration>(opts_.MetaTimeout));
  // One byte above the cap, so a body of exactly cap bytes fits and one that is too long meets
  // ReadCapped's limit first.
  base::Context lctx = outbound::WithLimit(tctx, cap + 1);
  outbound::Response resp = TRY(get(lctx, url));
  auto body = outbound::ReadCapped(resp, cap);
  // MetaTimeout covers the body as well as the headers, so the context is cancelled after the
  // read; cancelling sooner would cut the body off.
  cancel.Cancel();
  if (!body) return Wrap(outbound::RedactError(body.error()), fmt::format("update: {}", LastSegment(url)));
  return body;
}

Result<release::Manifest> Updater::fetchManifest(const base::Context& ctx) const {
  // A lambda, so that each early return inside it, including those from TRY, still passes the
  // single log line at the end.
  auto fetch = [&]() -> Result<release::Manifest> {
    std::string url = opts_.BackendURL + "/agent/releases/latest?";
    // The host is a placeholder: the URL object serves to encode the parameters, and just its
    // query is appended to the backend's URL, as in "arch=amd64&channel=stable&os=linux".
    urls::url q("https://x/");
    q.params().append({"arch", opts_.Arch});
    q.params().append({"channel", "stable"});
    q.params().append({"os", opts_.OS});
    url += std::string(q.encoded_query());
    std::string body = TRY(getSmall(ctx, url, kMaxAnswer));
    auto parsed = json::ParseJSON(body);
    if (!parsed) return Wrap(parsed.error(), "update: backend answer");
    if (!parsed->IsObj() && !parsed->IsNull()) {
      return Errorf("update: backend answer: json: cannot unmarshal {} into Go value of type selfupdate.answer",
                    parsed->IsList() ? "array" : (parsed->IsString() ? "string" : (parsed->IsNumber() ? "number" : "bool")));
    }
    // A missing or null field reads as empty text, which the checks below report as a bad manifest
    // or signature; a field of another type is an error of its own.
    auto text = [&](std::string_view key) -> Result<std::string> {
      const json::Value* v = parsed->Get(key);
      if (!v || v->IsNull()) return std::string();
      if (!v->IsString()) return Errorf("update: backend answer: json: cannot unmarshal into field {} of type string", key);
      return std::string(v->Str());
    };
    std::string manifest_b64 = TRY(text(release::kAnswerManifest));
    std::string sig_b64 = TRY(text(release::kAnswerSignature));
    auto manifest = StdBase64(manifest_b64);
    if (!manifest || manifest->empty() || manifest->size() > kMaxManifest) {
      return Error("update: backend answer: bad manifest");
    }
    auto sig = StdBase64(sig_b64);
    if (!sig || sig->empty() || sig->size() > kMaxSignature) return Error("update: backend answer: bad signature");
    // The signature is checked over the decoded manifest bytes as they arrived, and the fields
    // come from the result of that check.
    auto m = release::VerifyWithKey(*manifest, *sig, key());
    if (!m) return Wrap(m.error(), "update: release manifest");
    return m;
  };
  auto m = fetch();
  if (!m) opts_.Logf(fmt::format("update: backend: {}", m.error().What()));
  return m;
}

// Refuses for a missing key or an unsupported setup before any request is made. An empty optional
// means there is nothing to offer. latest is filled once the manifest's version has parsed, so it
// can name a release that is not offered.
Result<std::optional<Offer>> Updater::check(const base::Context& ctx, std::string& latest) const {
  if (!key()) return Error(kErrNotConfigured, kErrNotConfigured.name);
  if (!Supported()) return Error(kErrNotSupported, kErrNotSupported.name);
  release::Version current = TRY(release::ParseRunning(opts_.Current));
  release::Manifest m = TRY(fetchManifest(ctx));
  if (m.Version.find("dirty") != std::string::npos) {
    return Errorf("update: release manifest names a development build {}", base::Quote(m.Version));
  }
  auto v = release::ParseVersion(m.Version);
  if (!v) return Wrap(v.error(), "update: release manifest");
  latest = m.Version;
  if (!v->Pre.empty()) return std::optional<Offer>();
  // An equal or older version is no offer, so a check never leads to a downgrade: running 1.4.0
  // against a manifest of 1.4.0 compares as 0 and stops here.
  if (v->Compare(current) <= 0) return std::optional<Offer>();
  auto art = m.Find("server", opts_.OS, opts_.Arch);
  // The name becomes part of the download URL, so one outside the known pattern is treated like a
  // missing binary.
  if (!art || !serverBinaryName(art->Name)) {
    return Error(kErrGeneric,
                 fmt::format("{} ({}/{}, version {})", kErrNoServerBinary.name, opts_.OS, opts_.Arch, v->String()),
                 Error(kErrNoServerBinary, kErrNoServerBinary.name));
  }
  std::string name = art->Name;
  // 11 is the length of "orim-agent_". The download path uses the legacy name, so
  // "orim-agent_linux_amd64" is requested as "kelmo-agent_linux_amd64", while the artifact in the
  // offer keeps the name from the manifest.
  if (size_t at = name.find("orim-agent_"); at != std::string::npos) name.replace(at, 11, "kelmo-agent_");
  Offer o{*v, current, *art, {}};
  // Characters outside pchars are percent-encoded, so a slash in the version becomes %2F and
  // cannot add a path segment.
  o.URLs.push_back(opts_.BackendURL + "/agent/releases/download/" + urls::encode(m.Version, urls::pchars) + "/" +
                   urls::encode(name, urls::pchars));
  return std::optional<Offer>(std::move(o));
}

Result<std::optional<Offer>> Updater::CheckWith(const base::Context& ctx, bool manual) {
  std::string latest;
  auto r = check(ctx, latest);
  // Drops the offer, not the knowledge of it: the status still shows the version as Latest, with
  // Newer false. A manual check skips this test.
  if (r && *r && !manual && ReadSkip(opts_.StateDir) == latest) {
    opts_.Logf(fmt::format(
        "update: {} was rolled back earlier; not trying it again until a newer release (or `orim-agent update`)",
        latest));
    r = std::optional<Offer>();
  }
  {
    // Taken after the network work, so LastStatus does not wait for a slow backend.
    std::lock_guard lock(mu_);
    status_.Latest = latest;
    status_.Newer = r && r->has_value();
    status_.Checked = opts_.Clocks->Wall();
    status_.Error = r ? std::string() : r.error().What();
  }
  return r;
}

// Current, Configured and Staged are worked out at each call; the remaining fields come from the
// last check.
Status Updater::LastStatus() const {
  std::lock_guard lock(mu_);
  Status s = status_;
  s.Current = Current();
  s.Configured = Configured();
  s.Staged = staged_ ? staged_->Staged.Offer.Version.String() : std::string();
  return s;
}

// An empty argument clears the record; otherwise the new update replaces the old record, with a
// fresh time and both flags false.
void Updater::SetStaged(std::optional<Staged> staged) {
  std::lock_guard lock(mu_);
  if (!staged) {
    staged_.reset();
    return;
  }
  staged_ = StagedUpdate{std::move(*staged), false, opts_.Clocks->Wall(), false};
}

// Fills in each field that is zero or negative and keeps the others, so a caller can set one
// interval and leave the rest.
Timing Timing::WithDefaults() const {
  using namespace std::chrono;
  Timing t = *this;
  auto def = [](nanoseconds& d, nanoseconds v) {
    if (d <= nanoseconds::zero()) d = v;
  };
  def(t.FirstMin, minutes(2));
  def(t.FirstMax, minutes(10));
  def(t.Every, hours(6));
  def(t.Retry, hours(1));
  def(t.IdlePoll, seconds(30));
  def(t.IdleCap, hours(24));
  def(t.HealthPoll, seconds(2));
  def(t.StableFor, seconds(10));
  def(t.HealthWindow, minutes(5));
  return t;
}

std::string TimeText(Clock::time_point t) {
  using namespace std::chrono;
  // floor rounds down before the epoch too, which keeps the fraction positive: -0.25 s becomes
  // second -1 plus 750000000 ns.
  const auto secs = floor<seconds>(t);
  const int64_t ns = duration_cast<nanoseconds>(t - secs).count();
  const int64_t unix = secs.time_since_epoch().count();
  std::string frac;
  if (ns != 0) {
    // Half a second prints as ".500000000" and is trimmed to ".5". The loop stops at a nonzero
    // digit, which ns != 0 guarantees.
    frac = fmt::format(".{:09d}", ns);
    while (frac.back() == '0') frac.pop_back();
  }
  // The clock's epoch stands for "never", so a default time_point gets the year 1 text and not a
  // date in 1970.
  if (t == Clock::time_point{}) {
    // The zero date-time: the first day of year 1, in UTC.
    return "0001-01-01T00:00:00Z";
  }
  std::time_t tt = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string zone = "Z";
  if (tm.tm_gmtoff != 0) {
    const long off = tm.tm_gmtoff;
    // The sign is split off so that division works on a positive number: -12600 gives 3 hours and
    // 1800 / 60 = 30 minutes, hence "-03:30".
    const long a = off < 0 ? -off : off;
    zone = fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac, zone);
}

json::Obj Status::JSON() const {
  json::Obj o;
  o.Add("current", Current);
  if (!Latest.empty()) o.Add("latest", Latest);
  o.Add("newer", Newer);
  o.Add("configured", Configured);
  if (!Staged.empty()) o.Add("staged", Staged);
  o.Add("checked", TimeText(Checked));
  if (!Error.empty()) o.Add("error", Error);
  return o;
}

// A missing key or a value of the wrong type becomes empty text or false, so reading a status does
// not fail on a field.
Status Status::FromJSON(const json::Value& v) {
  Status s;
  auto text = [&](std::string_view key) {
    const json::Value* m = v.Get(key);
    return m && m->IsString() ? std::string(m->Str()) : std::string();
  };
  auto flag = [&](std::string_view key) {
    const json::Value* m = v.Get(key);
    return m && m->IsBool() && m->Bool();
  };
  s.Current = text("current");
  s.Latest = text("latest");
  s.Newer = flag("newer");
  s.Configured = flag("configured");
  s.Staged = text("staged");
  s.Error = text("error");
  return s;
}

// A file that is missing or cannot be opened means no version is skipped. Trimming removes the
// newline WriteSkip adds.
std::string ReadSkip(const std::string& state_dir) {
  if (state_dir.empty()) return "";
  std::ifstream in(state_dir + "/skip-version", std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return std::string(base::TrimUnicodeSpace(ss.str()));
}

Result<void> WriteSkip(const std::string& state_dir, std::string_view version) {
  const std::string path = state_dir + "/skip-version";
  // With O_NOFOLLOW the open fails if the file's name is a symbolic link, so the write cannot land
  // on a file elsewhere.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errorf("update: {}: {}", path, std::strerror(errno));
  std::string line = std::string(version) + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // The mode given to open applies to a new file; this sets it on an existing one as well. Here
  // and in the close below the call stands before "&& ok", so it runs even after a failure.
  ok = ::fchmod(fd, 0600) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) return Errorf("update: {}: write failed", path);
  return Ok();
}

}  // namespace orim::selfupdate
