// The release fetcher: channels, signed manifests and the executable.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <boost/url.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "base/syserr.h"
#include "engine/engine.h"
#include "engine/jsonread.h"
#include "engine/pinned.h"
#include "paths/paths.h"
#include "winacl/winacl.h"

namespace orim::engine {

namespace {

// Small reads hold the whole body in memory, so each has its own cap: 256 bytes for a channel
// reply, 1 MiB for a manifest and 64 KiB (64 << 10 = 65536) for a signature.
constexpr int64_t kChannelLimit = 256;
constexpr int64_t kManifestLimit = 1 << 20;
constexpr int64_t kSignatureLimit = 64 << 10;
// 1 GiB, used twice: as the largest size Manifest::Entry accepts, and as the download cap in
// Install when the manifest gives size 0.
constexpr int64_t kMaxBinary = int64_t{1} << 30;

Error TooOld(const Version& v) { return Error(kErrTooOld, fmt::format("{}: {}", kErrTooOld.name, v.String())); }

// Requests of one call: the checked base URL, the transport and the header.
struct Session {
  std::string base;
  outbound::Transport transport;
  outbound::Header header;

  orim::Result<outbound::Response> Get(const base::Context& ctx, const std::string& path) const {
    auto resp = GetFollowing(ctx, transport, base + "/" + path, header, RedirectRule{});
    if (!resp) return Wrap(resp.error(), fmt::format("engine download {}", path));
    if (resp->StatusCode != 200) {
      // A response that is not handed to the caller has to be closed here; on status 200 the open
      // body passes to the caller, who reads or closes it.
      resp->Body.Close();
      return Errorf("engine download {}: HTTP {}", path, resp->StatusCode);
    }
    return resp;
  }

  // Reads a short file whole, under a deadline that covers both the request and the body. The
  // cancel therefore comes only after ReadCapped; cancelling straight after Get would cut off the
  // body still being read.
  orim::Result<std::string> Small(const base::Context& ctx, std::chrono::nanoseconds timeout, const std::string& path,
                                  int64_t limit) const {
    auto [c, cancel] = ctx.WithTimeout(timeout);
    auto resp = Get(c, path);
    if (!resp) {
      cancel();
      return Fail(resp.error());
    }
    auto body = outbound::ReadCapped(*resp, limit);
    cancel();
    if (!body) return Wrap(body.error(), fmt::format("engine download {}", path));
    return body;
  }
};

// Zero and negative settings both mean the default of 30 minutes.
std::chrono::nanoseconds DownloadTimeoutOf(const Fetcher& f) {
  return f.DownloadTimeout > std::chrono::nanoseconds::zero() ? f.DownloadTimeout
                                                              : std::chrono::nanoseconds(std::chrono::minutes(30));
}

// Checks the base URL before anything is sent, then builds the transport and header for one call.
// A transport set on the Fetcher is used as it is, in which case f.TLS and the time-out below have
// no effect.
orim::Result<Session> Open(const Fetcher& f) {
  std::string text = f.BaseURL.empty() ? std::string(kDefaultBaseURL) : f.BaseURL;
  auto u = boost::urls::parse_uri(text);
  if (!u) return Errorf("engine base url: parse {}: {}", base::Quote(text), u.error().message());
  if (base::ToLowerASCII(u->scheme()) != "https" || u->encoded_host().empty()) {
    return Error(kErrHTTPS, fmt::format("{}: {}", kErrHTTPS.name, text));
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  Session s;
  s.base = text;
  if (f.Transport) {
    s.transport = *f.Transport;
  } else {
    outbound::Options o;
    o.TLS = f.TLS;
    // The outbound client bounds every request by its own time-out as well
    // as the caller's deadline; the deadlines here (30 s for the small
    // reads, the download time-out for the executable) are the bounds.
    o.Timeout = DownloadTimeoutOf(f);
    s.transport = outbound::New(std::move(o)).Transport();
  }
  outbound::HeaderSet(s.header, "User-Agent", f.UserAgent.empty() ? DefaultUserAgent() : f.UserAgent);
  return s;
}

std::chrono::nanoseconds MetaTimeoutOf(const Fetcher& f) {
  return f.MetaTimeout > std::chrono::nanoseconds::zero() ? f.MetaTimeout : std::chrono::seconds(30);
}

// Turns manifest bytes into a record without judging the values; ParseManifest checks the version
// and Manifest::Entry the platform fields. It does not check the signature, so it must run only on
// bytes the verifier has accepted.
orim::Result<Manifest> DecodeManifest(std::string_view bytes) {
  auto v = TRY(jsonread::First(bytes));
  Manifest m;
  // A bare null gives an empty record, not an error; its empty Version then has to pass the
  // comparison in ParseManifest.
  if (v.IsNull()) return m;
  const json::Obj* o = v.IfObj();
  if (!o) return jsonread::TypeError(v, "engine.Manifest");
  m.Version = TRY(jsonread::Str(*o, "version", "Manifest"));
  m.Commit = TRY(jsonread::Str(*o, "commit", "Manifest"));
  m.BuildDate = TRY(jsonread::Str(*o, "buildDate", "Manifest"));
  if (const json::Value* p = jsonread::Field(*o, "platforms"); p && !p->IsNull()) {
    const json::Obj* po = p->IfObj();
    if (!po) return jsonread::FieldError(*p, "Manifest", "platforms", "map[string]engine.PlatformEntry");
    for (const auto& mem : *po) {
      PlatformEntry e;
      if (const json::Obj* eo = mem.Val.IfObj()) {
        e.Binary = TRY(jsonread::Str(*eo, "binary", "PlatformEntry"));
        e.Checksum = TRY(jsonread::Str(*eo, "checksum", "PlatformEntry"));
        e.Size = TRY(jsonread::Int(*eo, "size", "PlatformEntry"));
      } else if (!mem.Val.IsNull()) {
        return jsonread::FieldError(mem.Val, "Manifest", "platforms", "engine.PlatformEntry");
      }
      m.Platforms[mem.Key] = std::move(e);
    }
  }
  return m;
}

// Removes the temporary file of a download unless it was renamed.
struct TempFile {
  std::string path;
  winacl::File file;
  bool keep = false;
  ~TempFile() {
    if (file.IsOpen()) (void)file.Close();
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

Error EngineErr(const Error& e) { return Wrap(e, "engine"); }

}  // namespace

// Looks up one platform and returns a checked copy, leaving the manifest as parsed. The checks run
// when a platform is asked for, so a bad entry for another platform does not stop this one.
orim::Result<PlatformEntry> Manifest::Entry(std::string_view platform) const {
  auto it = Platforms.find(std::string(platform));
  if (it == Platforms.end()) return Error(kErrNoPlatform, fmt::format("{}: {}", kErrNoPlatform.name, platform));
  PlatformEntry e = it->second;
  // Lower case only, because Install compares this text directly with the lower-case digest it
  // computes; "AB..." would never equal "ab...".
  static const RE2 sum("[a-f0-9]{64}");
  if (!RE2::FullMatch(e.Checksum, sum)) return Errorf("engine manifest: bad checksum for {}", platform);
  const std::string want = BinaryName(platform);
  // An absent name takes the expected one, and a different name is refused. The name becomes part
  // of the download path in Install, so the manifest cannot steer the request to another file.
  if (e.Binary.empty()) e.Binary = want;
  if (e.Binary != want) return Errorf("engine manifest: unexpected binary {} for {}", base::Quote(e.Binary), platform);
  // Size 0 passes and means that the manifest states no size; Install then falls back to
  // kMaxBinary and skips the exact length check.
  if (e.Size < 0 || e.Size > kMaxBinary) return Errorf("engine manifest: bad size {} for {}", e.Size, platform);
  return e;
}

// The signature is checked over the raw bytes before they are decoded, so the JSON reader sees
// only signed content.
orim::Result<Manifest> ParseManifest(const Verifier& verifier, const Version& v, std::string_view manifest,
                                     std::string_view signature) {
  if (auto r = verifier.Verify(manifest, signature); !r) return Wrap(r.error(), fmt::format("engine {}", v.String()));
  auto m = DecodeManifest(manifest);
  if (!m) return Wrap(m.error(), fmt::format("engine {} manifest", v.String()));
  // A valid signature does not tell which release was asked for. If 2.1.0 is requested and a
  // correctly signed manifest for 2.0.9 is served, this comparison refuses it.
  if (m->Version != v.String()) {
    return Errorf("engine manifest is for version {}, want {}", base::Quote(m->Version), v.String());
  }
  return m;
}

orim::Result<Fetcher> New() {
  auto v = TRY(NewVerifier(VendorKey, VendorFingerprint));
  Fetcher f;
  f.Verifier = std::move(v);
  return f;
}

// Only "stable" and "latest" cause a request; other text is parsed as a version on the spot. Blank
// input counts as "stable". Both routes end at the kMinSigned check, so a channel cannot lead to a
// version below it either.
orim::Result<Version> Fetcher::Resolve(const base::Context& ctx, std::string_view channel) const {
  std::string name(base::TrimSpace(channel));
  if (name.empty()) name = "stable";
  std::string text = name;
  const bool is_channel = name == "stable" || name == "latest";
  if (is_channel) {
    auto s = TRY(Open(*this));
    auto body = TRY(s.Small(ctx, MetaTimeoutOf(*this), name, kChannelLimit));
    text = std::string(base::TrimSpace(body));
  }
  auto v = ParseVersion(text);
  if (!v) {
    if (is_channel) return Wrap(v.error(), fmt::format("engine channel {} returned unexpected content", name));
    return Fail(v.error());
  }
  if (v->Less(kMinSigned)) return TooOld(*v);
  return v;
}

orim::Result<engine::Manifest> Fetcher::Manifest(const base::Context& ctx, const engine::Version& v) const {
  // Repeated from Resolve because callers can come here directly with a version of their own; it
  // fails before a request is made.
  if (v.Less(kMinSigned)) return TooOld(v);
  if (!Verifier) return Errorf("engine: no signing key configured");
  auto s = TRY(Open(*this));
  const auto meta = MetaTimeoutOf(*this);
  auto manifest = TRY(s.Small(ctx, meta, v.String() + "/manifest.json", kManifestLimit));
  auto sig = TRY(s.Small(ctx, meta, v.String() + "/manifest.json.sig", kSignatureLimit));
  return ParseManifest(*Verifier, v, manifest, sig);
}

// Resolves the version, gets the signed manifest, and returns early if dest already holds the
// right bytes. Otherwise it downloads to a temporary file, checks length and digest, and renames
// it over dest, so a failure before the rename leaves the existing dest as it was.
orim::Result<InstallResult> Fetcher::Install(const base::Context& ctx, std::string_view channel,
                                             const std::string& dest) const {
  auto v = TRY(Resolve(ctx, channel));
  auto m = TRY(Manifest(ctx, v));
  const engine::Host h = Host ? *Host : DetectHost();
  auto platform = TRY(h.Platform());
  auto entry = TRY(m.Entry(platform));

  InstallResult res;
  res.Version = v.String();
  res.Platform = platform;
  res.Path = dest;
  res.SHA256 = entry.Checksum;
  res.Size = entry.Size;

  struct stat st{};
  // The cheap size test comes first and spares hashing a file that cannot match. With size 0 in
  // the manifest the digest alone decides.
  if (::stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (entry.Size == 0 || st.st_size == entry.Size)) {
    // A file that cannot be read or has another digest is not an error here; control falls through
    // to the download, which replaces it.
    if (auto sum = SHA256File(dest); sum && *sum == entry.Checksum) {
      // Takes the size from the disk, since the manifest may have given 0.
      res.Size = st.st_size;
      res.Unchanged = true;
      if (::chmod(dest.c_str(), 0755) != 0) return EngineErr(base::PathErrno("chmod", dest, errno));
      return res;
    }
  }

  // The download, into a temporary file beside the destination.
  auto s = TRY(Open(*this));
  const std::string dir = paths::Dir(dest);
  if (auto r = winacl::MkdirAll(dir, 0755); !r) return EngineErr(r.error());
  auto [dctx, cancel] = ctx.WithTimeout(DownloadTimeoutOf(*this));
  struct CancelAtEnd {
    base::Canceller c;
    ~CancelAtEnd() { c(); }
  } cancel_at_end{cancel};
  const int64_t cap = entry.Size > 0 ? entry.Size : kMaxBinary;
  const std::string path = v.String() + "/" + platform + "/" + entry.Binary;
  // The request limit is one byte above the cap, so a body that is too long can still be told from
  // one that fits: for size 1000 the cap is 1000 and the limit 1001.
  auto resp = TRY(s.Get(outbound::WithLimit(dctx, cap + 1), path));
  // Refuses early, before a temporary file exists. A declared length that fits proves nothing
  // about the body, so the saved bytes are counted again below.
  if (resp.ContentLength > cap) {
    resp.Body.Close();
    return Errorf("engine download {}: {} bytes, manifest says {}", path, resp.ContentLength, cap);
  }
  // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole of dest is the name.
  const std::string base_name = dest.substr(dest.rfind('/') + 1);
  TempFile tmp;
  {
    const std::string name = paths::Join({dir, "." + base_name + ".download-" + RandomSuffix()});
    // O_EXCL refuses a name that already exists, and mode 0600 keeps the file non-executable until
    // its digest has matched.
    auto f = winacl::OpenFile(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (!f) return EngineErr(f.error());
    // Set only after the open succeeded; otherwise the destructor could unlink a file that this
    // call did not create.
    tmp.path = name;
    tmp.file = std::move(*f);
  }
  auto saved = outbound::SaveBody(resp.Body, tmp.file.Fd(), cap);
  if (!saved) return Wrap(saved.error(), fmt::format("engine download {}", path));
  const int64_t total = saved->Bytes;
  if (saved->Over) return Errorf("engine download {}: larger than {} bytes", path, cap);
  // Catches a body that ended early; a longer one was already refused through Over.
  if (entry.Size > 0 && total != entry.Size) {
    return Errorf("engine download {}: got {} bytes, manifest says {}", path, total, entry.Size);
  }
  const std::string sum = saved->Hex();
  if (sum != entry.Checksum) {
    return Error(kErrChecksum,
                 fmt::format("{}: {} is {}, manifest says {}", kErrChecksum.name, path, sum, entry.Checksum));
  }
  // The order matters: the mode is set and the data synced before the rename, so dest does not
  // come to name a file whose contents have not reached the disk. Both files share a directory,
  // which lets rename replace dest in one step.
  if (::fchmod(tmp.file.Fd(), 0755) != 0) return EngineErr(base::PathErrno("chmod", tmp.path, errno));
  if (auto r = tmp.file.Sync(); !r) return EngineErr(r.error());
  if (auto r = tmp.file.Close(); !r) return EngineErr(r.error());
  if (::rename(tmp.path.c_str(), dest.c_str()) != 0) {
    return EngineErr(Errorf("rename {} {}: {}", tmp.path, dest, base::ErrnoText(errno)));
  }
  tmp.keep = true;
  // Syncing the directory makes the rename itself last through a crash. It is best effort: the new
  // file is already in place, so a failure here does not fail the install.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  res.Size = total;
  return res;
}

}  // namespace orim::engine
