// Owner pairing: a one-time code the owner sends with "/pair", or an
// account that wrote to the bot confirmed in the web UI; either stores the
// owner through the settings registry.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/strings.h"
#include "bridges/manager.h"
#include "registry/registry.h"

namespace orim::bridges {

namespace {

// Returns the raw digest bytes, not hex text; `n` receives the length that EVP_Digest wrote, 32
// for SHA-256.
std::string Digest(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

// Compares the SHA-256 digests of both texts without an early exit.
bool SameCode(std::string_view a, std::string_view b) {
  const std::string da = Digest(a), db = Digest(b);
  // Digests are equally long whatever the length of the typed text, so a short guess takes the
  // same comparison as a full one.
  return da.size() == db.size() && CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace

// Opening a pairing replaces one already open for this name: the old code stops matching, and its
// tries and candidates are dropped.
Result<Pairing> Manager::StartPairing(const std::string& name) {
  slot* s = find(name);
  if (s == nullptr) return UnknownError(name);
  unsigned char raw[8];
  if (RAND_bytes(raw, sizeof raw) != 1) return Errorf("pairing: no random bytes");
  // Eight characters, one per random byte: byte 37 gives 37 & 31 = 5, the letter "F".
  std::string code;
  // 256 is a multiple of 32, so the low five bits are uniform.
  for (unsigned char r : raw) code += kPairAlphabet[r & 31];
  Pairing p;
  {
    std::lock_guard lock(mu_);
    // One clock reading serves both the stored and the returned expiry, so the opener sees exactly
    // the deadline that is enforced.
    const double t = now();
    pairs_[name] = pairing{code, t, t + kPairLife, 0, {}};
    p = Pairing{code, t + kPairLife};
  }
  // Published after `mu_` is released, and without the code: only the caller of StartPairing gets
  // that.
  publish(*s, json::Obj{{"pairing", "started"}});
  return p;
}

Result<void> Manager::CancelPairing(const std::string& name) {
  slot* s = find(name);
  if (s == nullptr) return UnknownError(name);
  bool had = false;
  {
    std::lock_guard lock(mu_);
    had = pairs_.erase(name) > 0;
  }
  // Cancelling when nothing is open still succeeds but publishes nothing.
  if (had) publish(*s, json::Obj{{"pairing", "cancelled"}});
  return Ok();
}

// Accepts only an ID that Claim recorded in the pairing now open; an expired pairing gives the
// same error as an unknown account.
Result<void> Manager::ConfirmPairing(const base::Context& ctx, const std::string& name, int64_t candidate) {
  slot* s = find(name);
  if (s == nullptr) return UnknownError(name);
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    auto it = pairs_.find(name);
    if (it != pairs_.end() && now() < it->second.expires) {
      for (const auto& c : it->second.candidates) {
        if (c.ID == candidate) {
          removed = true;
          break;
        }
      }
      // Erased under the lock that checked it, so one pairing cannot be confirmed twice or also be
      // used by TryPair. It is spent before the save: if setOwner fails, a new pairing must be
      // started.
      if (removed) pairs_.erase(it);
    }
  }
  if (!removed) return Errorf("that account has not messaged the bot during pairing");
  if (!setOwner(ctx, *s, candidate)) return Errorf("saving the owner failed");
  return Ok();
}

bool Manager::Claim(const base::Context&, const std::string& name, const Candidate& c, double at) {
  slot* s = find(name);
  if (s == nullptr) return false;
  {
    std::lock_guard lock(mu_);
    auto it = pairs_.find(name);
    if (it == pairs_.end()) return false;
    pairing& p = it->second;
    // Messages from before the pairing do not count, with one second of slack: for a pairing
    // opened at 1000.0, 999.5 passes and 998.9 does not.
    if (now() >= p.expires || at < p.opened - 1) return false;
    bool known = false;
    // An account that writes again only refreshes its names, so it takes up one of the
    // kPairCandidates places however often it writes.
    for (auto& have : p.candidates) {
      if (have.ID == c.ID) {
        have.Name = c.Name;
        have.Username = c.Username;
        known = true;
        break;
      }
    }
    if (!known) {
      if (p.candidates.size() >= kPairCandidates) return false;
      p.candidates.push_back(c);
    }
  }
  base::Logf(Logf, "bridge {}: pairing candidate {}", name, c.ID);
  publish(*s, json::Obj{{"pairing", "candidate"}});
  return true;
}

bool Manager::TryPair(const base::Context& ctx, const std::string& name, const std::string& code, int64_t sender) {
  slot* s = find(name);
  if (s == nullptr) return false;
  // Generated codes are upper case, so " abcd2345 " typed by hand still matches "ABCD2345".
  const std::string given = base::ToUpperASCII(base::TrimPySpace(code));
  bool matched = false, invalidated = false;
  {
    std::lock_guard lock(mu_);
    auto it = pairs_.find(name);
    if (it == pairs_.end()) return false;
    if (now() >= it->second.expires) {
      pairs_.erase(it);
      return false;
    }
    if (SameCode(given, it->second.code)) {
      matched = true;
      pairs_.erase(it);
    } else if (++it->second.tries >= kPairTries) {
      // The fifth wrong code removes the pairing, after which even the right code fails. A right
      // code on the fifth try still works, as the comparison comes first.
      invalidated = true;
      pairs_.erase(it);
    }
  }
  if (matched) return setOwner(ctx, *s, sender);
  if (invalidated) {
    base::Logf(Logf, "bridge {}: pairing code invalidated after {} wrong attempts", name, kPairTries);
    publish(*s, json::Obj{{"pairing", "invalidated"}});
  }
  return false;
}

// Call without `mu_` held, since it calls the registry and publishes. A missing registry is
// reported like a failed save, and "paired" is published only once the owner is stored.
bool Manager::setOwner(const base::Context& ctx, slot& s, int64_t id) {
  Result<void> saved = Reg == nullptr ? Result<void>(Errorf("no settings registry")) : Result<void>(Ok());
  if (Reg != nullptr) {
    auto r = Reg->Update(ctx, json::Obj{{"bridges." + s.name + ".owner_id", id}});
    if (!r) saved = Fail(r.error());
  }
  if (!saved) {
    base::Logf(Logf, "bridge {}: pairing failed to save the owner: {}", s.name, saved.error().What());
    return false;
  }
  base::Logf(Logf, "bridge {}: paired with {}", s.name, id);
  publish(s, json::Obj{{"pairing", "paired"}, {"owner_id", id}});
  return true;
}

}  // namespace orim::bridges
