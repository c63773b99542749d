// The shared bridge record: settings, the owner check, fingerprints and the
// tracker of background work.
#include "bridges/base.h"

#include <openssl/evp.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace orim::bridges {

Error MakeBridgeError(std::string state, std::string msg) {
  std::string text = msg;
  return Error(kErrBridge, std::move(text)).WithDetail(BridgeError{std::move(state), std::move(msg)});
}

const BridgeError* AsBridgeError(const Error& err) { return orim::As<BridgeError>(err); }

namespace {

std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace

std::optional<std::string> Fingerprint(std::string_view token) {
  if (token.empty()) return std::nullopt;
  return SHA256Hex(token).substr(0, 16);
}

std::string HealthFingerprint(std::string_view token) {
  if (token.empty()) return {};
  std::string data = "orim-agent/bridge-token/v1";
  data += '\0';
  data += token;
  return SHA256Hex(data).substr(0, 32);
}

Base::Base(Host* h, std::string name) : host(h), Name(std::move(name)), idle_(std::make_shared<Signal>()) {
  idle_->Fire();
  if (host != nullptr) Core = host->BridgeCore();
  std::tie(work_, cancel_) = base::Context::Background().WithCancel();
}

Base::~Base() {
  Cancel();
  loops_.Stop();
  tasks_.Stop();
}

Config Base::Cfg() const {
  std::lock_guard lock(cfg_mu_);
  return cfg_;
}

void Base::SetCfg(const Config& cfg) {
  std::lock_guard lock(cfg_mu_);
  cfg_ = cfg;
}

std::optional<int64_t> Base::OwnerID() const { return Cfg().OwnerID; }

std::pair<bool, std::optional<std::string>> Base::Admit(const base::Context& ctx, std::optional<int64_t> sender,
                                                        std::string_view text) {
  std::string_view t = base::TrimPySpace(text);
  auto [word, rest] = cutSpace(t);
  const std::string cmd = base::ToLowerSimple(cutAt(word));
  if (cmd != "/pair") {
    const auto owner = OwnerID();
    if (sender && owner) return {*sender == *owner, std::nullopt};
    return {false, std::nullopt};
  }
  if (!sender) return {false, std::nullopt};
  if (host != nullptr && host->TryPair(ctx, Name, std::string(base::TrimPySpace(rest)), *sender)) {
    return {false, std::string("\u2705 Paired. This account now owns the bot.")};
  }
  return {false, std::string("Invalid or expired pairing code.")};
}

std::optional<std::string> Base::State() const {
  if (host == nullptr) return std::nullopt;
  return host->State(Name);
}

void Base::Save(const json::Value& value) const {
  if (host != nullptr) host->SaveState(Name, value);
}

std::shared_ptr<Signal> Base::Track(std::function<void(const base::Context&)> fn) {
  auto done = std::make_shared<Signal>();
  base::Context ctx;
  {
    std::lock_guard lock(work_mu_);
    ctx = work_;
    if (inflight_ == 0) idle_ = std::make_shared<Signal>();
    ++inflight_;
  }
  auto finish = [this, done] {
    std::shared_ptr<Signal> idle;
    {
      std::lock_guard lock(work_mu_);
      if (--inflight_ == 0) idle = idle_;
    }
    if (idle) idle->Fire();
    done->Fire();
  };
  const std::string name = Name;
  const base::LogFunc log = Logf;
  const bool started = tasks_.Go(ctx, "bridge " + name + " work", [fn = std::move(fn), finish, name, log](
                                                                       const base::Context& c) {
    try {
      fn(c);
    } catch (const std::exception& e) {
      base::Logf(log, "bridge {}: tracked work panicked: {}", name, e.what());
    } catch (...) {
      base::Logf(log, "bridge {}: tracked work panicked: {}", name, "unknown exception");
    }
    finish();
  });
  if (!started) finish();
  return done;
}

int Base::Inflight() const {
  std::lock_guard lock(work_mu_);
  return inflight_;
}

base::Context Base::WorkCtx() const {
  std::lock_guard lock(work_mu_);
  return work_;
}

bool Base::WaitIdle(std::chrono::steady_clock::duration d) const {
  std::shared_ptr<Signal> idle;
  {
    std::lock_guard lock(work_mu_);
    idle = idle_;
  }
  return idle->Wait(base::Context::Background(), base::Clock::now() + d);
}

void Base::Cancel() {
  std::lock_guard lock(work_mu_);
  cancel_.Cancel();
}

bool Base::Loop(const base::Context& parent, std::function<void(const base::Context&)> fn) {
  return loops_.Go(parent, "bridge " + Name + " chat action", std::move(fn));
}

void Base::EndLoops() {
  loops_.Stop();
  loops_.Join();
}

bool isSpacePy(char32_t c) { return base::IsPySpace(c); }

std::pair<std::string_view, std::string_view> cutSpace(std::string_view s) {
  const size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return {s, {}};
  return {s.substr(0, sp), s.substr(sp + 1)};
}

std::string_view cutAt(std::string_view s) { return s.substr(0, s.find('@')); }

std::string fieldsPy(std::string_view s) { return base::CollapseSpace(s, base::IsPySpace); }

}  // namespace orim::bridges
