#include "auth/secret.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#if defined(__linux__)
#include <sys/random.h>

#include <cerrno>
#endif

#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/base64.h"
#include "base/py.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "base/taskgroup.h"
#include "base/thread.h"
#include "base/wait.h"

namespace orim::auth {

namespace {

constexpr uint64_t kN = 32768, kR = 8, kP = 1;
constexpr size_t kSaltLen = 16, kKeyLen = 32;

std::string SHA256Raw(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

std::atomic<std::size_t> hash_runs{0};

std::optional<std::string> Scrypt(std::string_view password, std::string_view salt, uint64_t n,
                                  uint64_t r, uint64_t p) {
  hash_runs.fetch_add(1, std::memory_order_relaxed);
  std::string key(kKeyLen, '\0');
  // The default 32 MiB ceiling refuses N=32768, r=8: allow what these
  // parameters need (they are bounded before any derivation).
  const uint64_t maxmem = 128 * r * (n + p + 2) + (1 << 20);
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), n, r, p, maxmem, reinterpret_cast<unsigned char*>(key.data()),
                     key.size()) != 1) {
    return std::nullopt;
  }
  return key;
}

// The hashing slots are four long-lived threads: every scrypt run of the
// process happens on one of them, so the 32 MiB work areas stay within
// four threads' allocator arenas instead of one per request thread.
class HashPool {
 public:
  struct Job {
    std::function<void()> body;
    bool started = false;
    bool done = false;
  };

  HashPool() {
    // OpenSSL first: its clean-up at exit is then registered before this
    // pool's end, so it runs after the threads were joined (their
    // per-thread random state is freed as each thread ends) rather than
    // while they still hold that state.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    for (int i = 0; i < kHashSlots; i++) {
      if (!threads_.Go("password hashing slot", [this](const base::Context& ctx) { Loop(ctx); })) {
        throw std::runtime_error("password hashing: cannot start a thread");
      }
    }
  }

  Result<void> Run(const base::Context& ctx, const std::function<void()>& body) {
    auto job = std::make_shared<Job>();
    job->body = body;
    std::unique_lock lock(mu_);
    if (auto e = ctx.Err(); !e) return e;  // an ended context hashes nothing
    queue_.push_back(job);
    work_.notify_one();
    if (!base::Wait(done_, lock, ctx, [&] { return job->done; })) {
      if (!job->started) {
        std::erase(queue_, job);
        TRY(ctx.Err());
      }
      // Running already: the body uses the caller's state, so wait for it.
      done_.wait(lock, [&] { return job->done; });
    }
    return Ok();
  }

 private:
  void Loop(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!base::Wait(work_, lock, ctx, [&] { return !queue_.empty(); })) {
        lock.unlock();
        // The thread's own OpenSSL state (its random generators) goes with it.
        OPENSSL_thread_stop();
        return;
      }
      auto job = queue_.front();
      queue_.pop_front();
      job->started = true;
      lock.unlock();
      base::Guarded("password hashing", {}, [&] { job->body(); });
      lock.lock();
      job->done = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable_any work_, done_;
  std::deque<std::shared_ptr<Job>> queue_;
  base::TaskGroup threads_;  // last: stopped and joined first
};

HashPool& Pool() {
  static HashPool pool;
  return pool;
}

}  // namespace

std::size_t HashRuns() { return hash_runs.load(); }

bool equalBytes(std::string_view a, std::string_view b) {
  const std::string da = SHA256Raw(a), db = SHA256Raw(b);
  unsigned char acc = 0;
  for (size_t i = 0; i < da.size(); i++) acc |= static_cast<unsigned char>(da[i] ^ db[i]);
  return acc == 0;
}

// Straight from the kernel's generator where there is one: OpenSSL's own
// generator is the same source behind a DRBG, whose set-up (the default
// provider, its cipher and digest tables) a server that only needs an
// instance id at start would otherwise hold in memory while idle.
Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
#if defined(__linux__)
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Errorf("crypto/rand: no random bytes: {}", base::ErrnoText(errno));
    }
    got += static_cast<size_t>(r);
  }
#else
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Errorf("crypto/rand: no random bytes");
  }
#endif
  return out;
}

Result<std::string> RandomToken() {
  std::string raw = TRY(RandomBytes(32));
  std::string t = base::Base64URLEncode(raw);
  while (!t.empty() && t.back() == '=') t.pop_back();
  return t;
}

std::string Digest(std::string_view token) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : SHA256Raw(token)) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Base32(std::string_view data, bool pad) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (unsigned char c : data) {
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlpha[(buf >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlpha[(buf << (5 - bits)) & 31];
  if (pad) {
    while (out.size() % 8 != 0) out += '=';
  }
  return out;
}

Result<std::string> HashPassword(std::string_view password) {
  const std::string salt = TRY(RandomBytes(kSaltLen));
  auto key = Scrypt(password, salt, kN, kR, kP);
  if (!key) return Errorf("scrypt: key derivation failed");
  return fmt::format("scrypt${}${}${}${}${}", kN, kR, kP, base::Base64Encode(salt), base::Base64Encode(*key));
}

namespace {

// The standard padded base64 only (the shared decoder also reads the
// URL-safe alphabet, which a stored hash never holds).
std::optional<std::string> StdBase64(std::string_view s) {
  if (s.find_first_of("-_") != std::string_view::npos) return std::nullopt;
  return base::Base64Decode(s);
}

}  // namespace

bool CheckPassword(std::string_view password, std::string_view hash) {
  const std::vector<std::string> f = base::Split(hash, "$");
  if (f.size() != 6 || f[0] != "scrypt") return false;
  auto n = base::PyIntASCII32(f[1]), r = base::PyIntASCII32(f[2]), p = base::PyIntASCII32(f[3]);
  auto salt = StdBase64(f[4]), key = StdBase64(f[5]);
  if (!n || !r || !p || !salt || !key) return false;
  if (*n <= 1 || (*n & (*n - 1)) != 0 || *r < 1 || *p < 1 || *p > 16) return false;
  if (int64_t{*r} * (int64_t{*n} + *p) > 524288) return false;
  auto got = Scrypt(password, *salt, static_cast<uint64_t>(*n), static_cast<uint64_t>(*r),
                    static_cast<uint64_t>(*p));
  if (!got) return false;
  return equalBytes(*got, *key);
}

Result<void> WithSlot(const base::Context& ctx, const std::function<void()>& body) {
  return Pool().Run(ctx, body);
}

}  // namespace orim::auth
