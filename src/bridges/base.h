// What every chat bridge shares whatever its messenger: its settings, the
// Bridge interface the manager drives, the Host interface the manager offers
// back, the bridge error that carries a state, the token fingerprints, the
// owner check with "/pair", and the tracker of background work that lets a
// bridge be drained before it stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/taskgroup.h"
#include "bridges/core.h"
#include "bus/bus.h"
#include "json/json.h"
#include "netproxy/netproxy.h"
#include "outbound/outbound.h"
#include "store/store.h"

namespace orim::bridges {

// The settings of one bridge as the manager hands them over.
struct Config {
  bool Enabled = false;
  std::string Token;  // a secret: never logged
  std::optional<int64_t> OwnerID;
  std::optional<int64_t> ChatID;
  std::string GroupReply;                       // "group", "dm" or empty
  std::optional<std::set<int64_t>> GroupsOff;   // absent when empty
  netproxy::Settings Net;
};

// A failure that carries the bridge state it leads to ("auth_failed",
// "network_error", "conflict"); its text is Msg alone.
struct BridgeError {
  std::string State;
  std::string Msg;
};
inline constexpr ErrorKind kErrBridge{"bridge error"};
Error MakeBridgeError(std::string state, std::string msg);
const BridgeError* AsBridgeError(const Error& err);

// An account that wrote to the bot while it has no owner.
struct Candidate {
  int64_t ID = 0;
  std::string Name;
  std::string Username;
};

using HTTPFactory = std::function<Result<outbound::Client>(const netproxy::Settings&)>;

// What the manager offers a bridge.
class Host {
 public:
  virtual ~Host() = default;
  virtual bool Claim(const base::Context& ctx, const std::string& name, const Candidate& c, double at) = 0;
  virtual void SaveState(const std::string& name, const json::Value& value) = 0;
  virtual std::string State(const std::string& name) = 0;
  virtual bool TryPair(const base::Context& ctx, const std::string& name, const std::string& code,
                       int64_t sender) = 0;
  // The core a bridge built by this host uses, its clocks, its Bot API
  // address override ("" for the platform's own) and its HTTP client
  // factory (empty: the default client).
  virtual bridges::Core* BridgeCore() { return nullptr; }
  virtual base::Clocks* BridgeClocks() { return &base::RealClocks(); }
  virtual std::string Endpoint(const std::string& /*name*/) { return {}; }
  virtual HTTPFactory ClientFactory() { return {}; }
};
// A host that wants to hear when a bridge's list of groups changed.
class ChangeHost {
 public:
  virtual ~ChangeHost() = default;
  virtual void Changed(const std::string& name) = 0;
};

// A one-shot signal: fired once, waited on by anyone.
using Signal = base::Signal;

class Base;

// The interface the manager drives a bridge through.
class Bridge {
 public:
  virtual ~Bridge() = default;
  virtual void ConfigureLive(const Config& cfg) = 0;
  virtual void OnEvent(const base::Context& ctx, const bus::Event& ev) = 0;
  virtual Result<void> Run(const base::Context& ctx) = 0;
  virtual Result<std::string> Start(const base::Context& ctx, const Config& cfg) = 0;
  virtual json::Obj Status() = 0;
  virtual void Stop(const base::Context& ctx) = 0;
  virtual Result<json::Obj> Test(const base::Context& ctx, const std::string& text) = 0;
  virtual Base& base() = 0;
};

// The first 16 hex characters of the token's SHA-256; none for no token.
std::optional<std::string> Fingerprint(std::string_view token);
// The first 32 hex characters of SHA-256("orim-agent/bridge-token/v1" NUL
// token); "" for no token.
std::string HealthFingerprint(std::string_view token);

// The record every bridge embeds.
class Base {
 public:
  Base(Host* host, std::string name);
  ~Base();
  Base(const Base&) = delete;
  Base& operator=(const Base&) = delete;

  Host* host = nullptr;
  std::string Name;
  bridges::Core* Core = nullptr;
  bool Events = true;
  base::LogFunc Logf;  // empty: standard error

  Config Cfg() const;
  void SetCfg(const Config& cfg);
  void ConfigureLive(const Config& cfg) { SetCfg(cfg); }
  std::optional<int64_t> OwnerID() const;

  // Whether the sender may talk to the agent, and the reply to send (for
  // "/pair" and its code).
  std::pair<bool, std::optional<std::string>> Admit(const base::Context& ctx, std::optional<int64_t> sender,
                                                    std::string_view text);

  std::optional<std::string> State() const;
  void Save(const json::Value& value) const;

  // Runs fn on a thread of its own under the work context; the signal
  // closes when it has returned.
  std::shared_ptr<Signal> Track(std::function<void(const base::Context&)> fn);
  int Inflight() const;
  base::Context WorkCtx() const;
  bool WaitIdle(std::chrono::steady_clock::duration d) const;
  void Cancel();

  // Runs fn on a thread of its own under a context that ends when `parent`
  // ends or the loops are ended: for the chat-action loops, which no drain
  // waits for and no stop lets go on. Not tracked work. False when the
  // loops were ended already (fn does not run).
  bool Loop(const base::Context& parent, std::function<void(const base::Context&)> fn);
  // Ends every loop, refuses new ones, and joins their threads. A stop
  // calls it first of all, so no chat action goes out once a stop began.
  void EndLoops();

 private:
  mutable std::mutex cfg_mu_;
  Config cfg_;
  mutable std::mutex work_mu_;
  base::Context work_;
  base::Canceller cancel_;
  int inflight_ = 0;
  std::shared_ptr<Signal> idle_;
  base::TaskGroup loops_;
  base::TaskGroup tasks_;  // last: joins the tracked work first
};

// Python's white-space rules for the bridges' texts.
bool isSpacePy(char32_t c);
std::pair<std::string_view, std::string_view> cutSpace(std::string_view s);
std::string_view cutAt(std::string_view s);
std::string fieldsPy(std::string_view s);

}  // namespace orim::bridges
