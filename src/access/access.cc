/*
 * Turns the stored remote-access settings into a checked policy that many threads can share, and
 * decides with it which peers and host names to accept. Text from the file goes through Decode,
 * then Validate, which normalises the fields and compiles the trusted prefixes; a file that fails
 * on the way yields the default policy. Store publishes the result through an atomic pointer, so
 * readers seldom need a lock. Save goes the other way: validate, encode, write a temporary file,
 * rename it, publish, notify. Save and Reset both take the lock file, and Save takes its locks in
 * the order save_mu_, lock file, mu_.
 */
#include "access/access.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/strings.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "json/json.h"
#include "winacl/winacl.h"

namespace orim::access {

namespace {

constexpr std::string_view kExampleDomain = "agent.example.com";

Error PathErr(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s, false);
  return out;
}

// The lock file beside access.json, held (flock) over a write and rename
// or a reset.
class FileLock {
 public:
  static Result<FileLock> Take(const std::string& target) {
    const std::string path = target + ".lock";
    // O_CLOEXEC keeps the descriptor, and with it the lock, out of programs this process starts;
    // O_NOFOLLOW fails the open when the name is a symbolic link. The lock file is left in place
    // after use: deleting it would let two processes hold locks on different files of the same
    // name.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return PathErr("open", path, errno);
    // A signal can interrupt the wait for another holder, so EINTR waits again. For other failures
    // errno is saved first, because close may overwrite it.
    while (flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      return PathErr("lock", path, err);
    }
    return FileLock(fd);
  }
  // The moved-from object is left with -1, so the descriptor is closed once and the lock lasts as
  // long as the final owner.
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock(const FileLock&) = delete;
  ~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing drops the lock
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

struct FileStat {
  int64_t mtime_ns = 0;
  int64_t size = 0;
};
// Gives nullopt for every stat failure, not just a missing file; callers treat them all as "no
// file".
std::optional<FileStat> StatFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStat f;
  f.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (f.mtime_ns == 0) f.mtime_ns = 1;  // 0 is kept for "no file"
  f.size = st.st_size;
  return f;
}

}  // namespace

// ---- normalising ---------------------------------------------------------------

Result<std::string> NormalizeDomain(std::string_view domain) {
  // An empty result is a success and means "no domain". Just one trailing dot is dropped, so a
  // name ending in two dots still fails the pattern below.
  std::string d = base::ToLowerASCII(base::TrimSpace(domain));
  if (!d.empty() && d.back() == '.') d.pop_back();
  if (d.empty()) return d;
  if (d.find_first_of("/:@ ") != std::string::npos) {
    return Errorf("only the domain name, like {} (no https://, port or path)", kExampleDomain);
  }
  // The pattern below would refuse a dotted IPv4 address too; testing here gives a clearer
  // message. IPv6 text has already stopped at the colon test.
  if (netproxy::IP::Parse(d)) return Errorf("an IP address is not a domain");
  // A label before the last dot has 1 to 63 characters (1 + 61 + 1) with no hyphen at either end.
  // Being static, the pattern is compiled once.
  static const re2::RE2 kName(R"(^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63}$)");
  if (d.size() > 253 || !re2::RE2::FullMatch(d, kName)) {
    return Errorf("not a valid domain name (use ASCII / punycode, with at least one dot)");
  }
  return d;
}

Result<Entry> NormalizeEntry(std::string_view raw) {
  std::string_view e = base::TrimSpace(raw);
  if (e.find('/') == std::string_view::npos) {
    auto ip = netproxy::IP::Parse(e);
    if (!ip) return Errorf("{} is not a valid IP address", base::Quote(e));
    // A bare address becomes a prefix of its full length, 32 or 128 bits, while the text keeps no
    // "/32". Zone and IPv4-mapped form go, so that it compares with the unmapped addresses Trusted
    // looks up.
    netproxy::IP a = ip->WithoutZone().Unmap();
    return Entry{a.String(), netproxy::Prefix(a, static_cast<int>(a.BitLen()))};
  }
  auto p = netproxy::Prefix::Parse(e);
  if (!p) return Errorf("{} is not a valid CIDR", base::Quote(e));
  netproxy::Prefix pre = *p;
  // The first 96 bits of a mapped address are the fixed IPv4-in-IPv6 part, so a mapped /104
  // becomes an IPv4 /8. Below 96 the prefix reaches outside the mapped range and stays IPv6.
  if (pre.Addr().Is4In6() && pre.Bits() >= 96) pre = netproxy::Prefix(pre.Addr().Unmap(), pre.Bits() - 96);
  pre = pre.Masked();
  return Entry{pre.String(), pre};
}

std::string ClientIP(const std::function<bool(std::string_view)>& trusted, std::string_view peer,
                     std::string_view forwarded_for) {
  // The header counts only when the direct peer is trusted, since any client can send one.
  if (forwarded_for.empty() || !trusted(peer)) return std::string(peer);
  const std::vector<std::string> parts = base::Split(forwarded_for, ",");
  // Proxies append on the right, so the walk starts there and stops at the first hop not trusted.
  // With "A, B, C" and only C trusted the answer is B; A is not looked at, as B could have made it
  // up. If every hop is trusted, the peer is returned.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    std::string_view hop = base::TrimSpace(*it);
    if (hop.empty()) continue;
    auto ip = netproxy::IP::Parse(hop);
    // An unreadable hop cannot be matched to a prefix, so it ends the walk and is returned as it
    // stands; the result need not be an IP address.
    if (!ip) return std::string(hop);
    if (!trusted(ip->Unmap().String())) return std::string(hop);
  }
  return std::string(peer);
}

// ---- Policy ------------------------------------------------------------------------

Messages Policy::Validate() {
  Messages m;
  if (auto d = NormalizeDomain(Domain)) {
    Domain = *d;
  } else {
    // Clearing the refused domain makes the TLS step below see none, so "builtin" with a bad
    // domain gives two messages.
    Domain.clear();
    m.emplace_back("domain", d.error().What());
  }
  if (!TLS.empty() && TLS != "proxy" && TLS != "builtin") {
    m.emplace_back("tls", "must be proxy or builtin");
  } else {
    // Only an empty mode is chosen here: "builtin" with a domain, "proxy" without.
    if (TLS.empty()) TLS = Domain.empty() ? "proxy" : "builtin";
    if (TLS == "builtin" && Domain.empty()) m.emplace_back("tls", "built-in HTTPS needs a domain");
  }
  Email = std::string(base::TrimSpace(Email));
  if (!Email.empty() && (base::RuneCount(Email) > 254 || Email.find('@') == std::string::npos ||
                         Email.find_first_of(" \r\n") != std::string::npos)) {
    m.emplace_back("email", "not a valid email address");
  }
  std::vector<std::string> kept;
  for (const std::string& raw : TrustedProxies) {
    if (base::TrimSpace(raw).empty()) continue;
    auto e = NormalizeEntry(raw);
    if (!e) {
      m.emplace_back("trusted_proxies", e.error().What());
      kept.clear();
      break;
    }
    kept.push_back(e->text);
  }
  // Looking at the last message is enough because the proxies are checked last; a check added
  // after them would break this. When an entry was refused the list stays as the caller gave it.
  if (m.empty() || m.back().first != "trusted_proxies") TrustedProxies = std::move(kept);
  // A refused policy keeps whatever prefixes it had before, so Trusted means something only after
  // a Validate without messages.
  if (m.empty()) compile();
  return m;
}

void Policy::compile() {
  trusted_.clear();
  for (const std::string& raw : TrustedProxies) {
    if (auto e = NormalizeEntry(raw)) trusted_.push_back(e->prefix);
  }
  // The loopback pair is a fallback, not an addition: listing one proxy replaces it. It goes into
  // the compiled prefixes alone, so Encode does not write it out.
  if (!Domain.empty() && TLS == "proxy" && trusted_.empty()) {
    trusted_.emplace_back(netproxy::IP::V4(127, 0, 0, 1), 32);
    trusted_.emplace_back(*netproxy::IP::Parse("::1"), 128);
  }
}

bool Policy::Trusted(std::string_view addr) const {
  auto ip = netproxy::IP::Parse(addr);
  if (!ip) return false;
  const netproxy::IP a = ip->Unmap();
  for (const auto& p : trusted_) {
    if (p.Contains(a)) return true;
  }
  return false;
}

bool Policy::DomainMatches(std::string_view host) const {
  if (Domain.empty()) return false;
  std::string h = base::ToLowerASCII(base::TrimSpace(host));
  // Cuts the port at the last colon, unless a "]" follows it, which means the colon is inside a
  // bracketed IPv6 address. The port goes before the dot: "agent.example.com.:8443" loses ":8443",
  // then the dot, and matches.
  if (size_t c = h.rfind(':'); c != std::string::npos && h.find(']', c) == std::string::npos) h.resize(c);
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h == Domain;
}

std::string Policy::Encode() const {
  std::string out = "{\n  \"domain\": " + Quoted(Domain) + ",\n  \"tls\": " + Quoted(TLS) +
                    ",\n  \"email\": " + Quoted(Email) + ",\n  \"staging\": " + (Staging ? "true" : "false") +
                    ",\n  \"trusted_proxies\": ";
  if (TrustedProxies.empty()) {
    out += "[]";
  } else {
    out += "[";
    for (size_t i = 0; i < TrustedProxies.size(); i++) {
      out += i == 0 ? "\n    " : ",\n    ";
      out += Quoted(TrustedProxies[i]);
    }
    out += "\n  ]";
  }
  return out + "\n}";
}

bool Policy::SameStored(const Policy& o) const {
  return Domain == o.Domain && TLS == o.TLS && Email == o.Email && Staging == o.Staging &&
         TrustedProxies == o.TrustedProxies;
}

std::shared_ptr<const Policy> Default() {
  static const std::shared_ptr<const Policy> kDefault = [] {
    auto p = std::make_shared<Policy>();
    p->compile();
    return std::shared_ptr<const Policy>(p);
  }();
  return kDefault;
}

// Checks JSON types only. The values are neither normalised nor compiled until Validate runs, so
// the result trusts no proxy yet. A null counts as a missing key.
Result<Policy> Decode(std::string_view text) {
  json::Value v = TRY(json::ParseJSON(text));
  const json::Obj* o = v.IfObj();
  if (o == nullptr) return Errorf("access: the policy is not a JSON object");
  Policy p;
  auto str = [&](std::string_view key, std::string& into) -> Result<void> {
    const json::Value* f = o->Get(key);
    if (f == nullptr || f->IsNull()) return Ok();
    if (!f->IsString()) return Errorf("access: {} is not a string", key);
    into = *f->IfString();
    return Ok();
  };
  TRY(str("domain", p.Domain));
  TRY(str("tls", p.TLS));
  TRY(str("email", p.Email));
  if (const json::Value* f = o->Get("staging"); f != nullptr && !f->IsNull()) {
    if (!f->IsBool()) return Errorf("access: staging is not a boolean");
    p.Staging = *f->IfBool();
  }
  if (const json::Value* f = o->Get("trusted_proxies"); f != nullptr && !f->IsNull()) {
    if (!f->IsList()) return Errorf("access: trusted_proxies is not a list");
    for (const json::Value& e : *f->IfList()) {
      if (!e.IsString()) return Errorf("access: a trusted proxy is not a string");
      p.TrustedProxies.push_back(*e.IfString());
    }
  }
  return p;
}

// ---- Store ---------------------------------------------------------------------------

std::unique_ptr<Store> Store::Open(const std::string& data_dir, base::Clocks* clocks) {
  std::unique_ptr<Store> s(new Store(clocks));
  s->path_ = data_dir + "/" + std::string(kFileName);
  // readLocked expects mu_ to be held, even though no other thread can know the store yet.
  std::lock_guard lock(s->mu_);
  s->current_.store(s->readLocked());
  return s;
}

Store::~Store() { WaitCallbacks(); }

double Store::now() const {
  return std::chrono::duration<double>(clocks_->Mono().time_since_epoch()).count();
}

std::shared_ptr<const Policy> Store::readLocked() {
  auto st = StatFile(path_);
  if (!st) {
    mtime_ns_ = 0;
    size_ = 0;
    return Default();
  }
  // Recorded before the file is read: if a write lands between the two, the next look finds a
  // different time or size and reads again.
  mtime_ns_ = st->mtime_ns;
  size_ = st->size;
  // A broken file gives the default until it changes; the time and size
  // just recorded keep it from being read again.
  auto f = winacl::OpenFile(path_, O_RDONLY, 0);
  if (!f) return Default();
  auto text = f->ReadAll(1 << 20);
  if (!text) return Default();
  auto p = Decode(*text);
  if (!p) return Default();
  if (!p->Validate().empty()) return Default();
  return std::make_shared<const Policy>(std::move(*p));
}

std::shared_ptr<const Policy> Store::Get() {
  const double t = now();
  // The common case: looked at the file less than a second ago.
  if (t - checked_.load(std::memory_order_relaxed) <= 1.0) return current_.load();
  std::lock_guard lock(mu_);
  // Tested again under the lock, so threads that queued here together do not each look at the
  // file. Storing the time first lets others go on with the current policy during the read.
  if (t - checked_.load() > 1.0) {
    checked_.store(t);
    auto st = StatFile(path_);
    // Reads again when the file has vanished, appeared or changed in time or size; a file that
    // stays missing causes no read.
    if ((!st && mtime_ns_ != 0) || (st && (st->mtime_ns != mtime_ns_ || st->size != size_))) {
      setLocked(readLocked(), false);
    }
  }
  return current_.load();
}

Policy Store::Saved() { return *Get(); }

void Store::setLocked(std::shared_ptr<const Policy> p, bool always) {
  auto old = current_.load();
  current_.store(p);
  if (always || !old || !old->SameStored(*p)) notifyLocked(p);
}

void Store::notifyLocked(const std::shared_ptr<const Policy>& p) {
  for (const Callback& cb : callbacks_) {
    // Each callback gets its own task with copies of the function, the policy and the log
    // function, so it does not run under the caller's hold on mu_ and may call Get itself.
    callbacks_run_.Go("access policy change", [cb, p, log = Logf](const base::Context&) {
      base::Guarded("access policy change", log, [&] { cb(p); });
    });
  }
}

void Store::WaitCallbacks() { callbacks_run_.Join(); }

void Store::OnChange(Callback cb) {
  std::lock_guard lock(mu_);
  callbacks_.push_back(std::move(cb));
}

Result<Messages> Store::Save(Policy p) {
  Messages m = p.Validate();
  // A refused policy is a successful Result carrying messages; the file and the current policy are
  // untouched.
  if (!m.empty()) return m;
  const std::string text = p.Encode();
  const std::string tmp = path_ + ".tmp";
  // Concurrent saves (and a reset in another process) are kept apart over
  // the write, the rename and the swap, so the file always holds one whole
  // policy and Get agrees with it.
  std::lock_guard save(save_mu_);
  auto lock = TRY(FileLock::Take(path_));
  // Removes what a save that ended before its rename may have left; usually there is nothing, so
  // the result is ignored.
  unlink(tmp.c_str());
  TRY(winacl::WriteFile(tmp, text, 0600));
  if (std::rename(tmp.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return PathErr("rename", path_, err);
  }
  // Taken only after the disk work, so Get is not held up by the write. Recording the new time and
  // size keeps the next look from reading back this save.
  std::lock_guard l(mu_);
  if (auto st = StatFile(path_)) {
    mtime_ns_ = st->mtime_ns;
    size_ = st->size;
  }
  setLocked(std::make_shared<const Policy>(std::move(p)), true);
  return Messages{};
}

Result<void> Reset(const std::string& data_dir) {
  const std::string path = data_dir + "/" + std::string(kFileName);
  auto lock = TRY(FileLock::Take(path));
  // A file already gone counts as success. No Store is told: a running one finds the file missing
  // at its next look and changes to the default policy.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return PathErr("remove", path, errno);
  return Ok();
}

}  // namespace orim::access
