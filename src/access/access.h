// The remote-access policy: under which public domain the server may be
// reached from outside, how HTTPS is provided there (a reverse proxy in
// front, or the built-in server), the certificate contact, and which
// reverse proxies are believed about the client's address.
//
// The policy lives in access.json in the data folder. A Store reads,
// validates, caches and writes it; Get is called on every request, so it
// looks at the file at most once a second and hands out a shared policy
// that is never changed afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clocks.h"
#include "base/error.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "netproxy/ip.h"

namespace orim::access {

inline constexpr std::string_view kFileName = "access.json";

// Field messages of a refused policy, keyed by JSON key, in checking order.
using Messages = std::vector<std::pair<std::string, std::string>>;

struct Policy {
  std::string Domain;
  std::string TLS = "proxy";
  std::string Email;
  bool Staging = false;
  std::vector<std::string> TrustedProxies;

  // Normalises the policy in place and compiles it when valid; the
  // messages are empty when it is valid.
  Messages Validate();
  // Fills the trusted prefixes from TrustedProxies. A domain served in
  // proxy mode with no proxy listed trusts the loopback addresses.
  void compile();
  // Whether the address text is inside a compiled trusted prefix (an
  // IPv4-mapped address counts as its IPv4 form).
  bool Trusted(std::string_view addr) const;
  // Whether the Host value names the policy's domain (case, port and one
  // trailing dot aside); false without a domain.
  bool DomainMatches(std::string_view host) const;
  const std::vector<netproxy::Prefix>& trusted() const { return trusted_; }

  // The file form: the five stored keys in order, two-space indent, no
  // final newline.
  std::string Encode() const;
  // The stored fields compare equal.
  bool SameStored(const Policy& o) const;

 private:
  std::vector<netproxy::Prefix> trusted_;
};

// The compiled default policy: no domain, proxy mode, nothing trusted.
std::shared_ptr<const Policy> Default();

// Decodes the file form (unknown keys ignored, a missing key keeps its
// default); an error for anything that is not such an object.
Result<Policy> Decode(std::string_view text);

Result<std::string> NormalizeDomain(std::string_view domain);
struct Entry {
  std::string text;
  netproxy::Prefix prefix;
};
Result<Entry> NormalizeEntry(std::string_view entry);

// ClientIP: the client's address as told by the X-Forwarded-For value,
// walking from the nearest hop back while each hop passes the test.
std::string ClientIP(const std::function<bool(std::string_view)>& trusted, std::string_view peer,
                     std::string_view forwarded_for);

class Store {
 public:
  using Callback = std::function<void(std::shared_ptr<const Policy>)>;

  // Open makes the store over access.json in the data folder and reads it;
  // the monotonic clock of the clocks spaces the file checks.
  static std::unique_ptr<Store> Open(const std::string& data_dir, base::Clocks* clocks = &base::RealClocks());
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  base::LogFunc Logf;

  base::Clocks* Clocks() const { return clocks_; }

  const std::string& Path() const { return path_; }
  std::shared_ptr<const Policy> Get();
  // A copy of the current policy for editing.
  Policy Saved();
  // Save validates, writes, makes current and notifies every callback
  // (even when nothing changed). Messages for a refused policy; an error
  // when the file cannot be written.
  Result<Messages> Save(Policy p);
  void OnChange(Callback cb);
  // Waits for the callbacks started so far (tests, shutdown).
  void WaitCallbacks();

 private:
  explicit Store(base::Clocks* clocks) : clocks_(clocks) {}
  double now() const;
  // Reads the file (under mu_): the validated policy or the default.
  std::shared_ptr<const Policy> readLocked();
  void setLocked(std::shared_ptr<const Policy> p, bool always);
  void notifyLocked(const std::shared_ptr<const Policy>& p);

  base::Clocks* clocks_;
  std::string path_;
  std::mutex mu_;
  std::atomic<std::shared_ptr<const Policy>> current_;
  int64_t mtime_ns_ = 0;  // 0: no file when last read
  int64_t size_ = 0;
  std::atomic<double> checked_{-1e300};
  std::vector<Callback> callbacks_;
  // One save at a time in this process; the lock file keeps out other
  // processes (the command line's reset).
  std::mutex save_mu_;
  // The change callbacks' threads (last: joined before the rest goes).
  base::TaskGroup callbacks_run_;
};

// Reset removes access.json under the same lock file that saves take, so
// a reset in another process never mixes with a save.
Result<void> Reset(const std::string& data_dir);

}  // namespace orim::access
