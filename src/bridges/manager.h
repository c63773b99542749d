// The bridge manager: one slot per messenger ("telegram", "bale") with its
// settings-driven lifecycle, the status objects of every slot, the health
// list of the bots this process polls, the guarded way to a live bridge
// (test message, group send, leaving a group), owner pairing, and the
// supervision that starts, restarts and stops the bridges.
//
// Locks: a slot's `lock` (held through a whole stop and the start of the
// next supervisor) before `mu_`; the state cache's own locks before its
// `mu`. `mu_` is held only while fields are read or written, never while a
// bridge, the registry, the store or the bus is called.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "bridges/base.h"
#include "bridges/core.h"
#include "bridges/groupsend.h"
#include "bridges/state.h"
#include "bridges/telegram.h"
#include "json/json.h"

namespace orim::registry {
class Registry;
}
namespace orim::config {
struct Config;
}
namespace orim::core {
class Core;
}
namespace orim::agents {
class Service;
}
namespace orim::inbox {
class Inbox;
}

namespace orim::bridges {

// A bot polled by an agent process: its messenger name, the health
// fingerprint of its token ("token_fingerprint") and, for bots another
// process reported, where that process runs (never serialised).
struct Polled {
  std::string Name;
  std::string Token;
  std::string Where;
  json::Obj ToJSON() const { return json::Obj{{"name", Name}, {"token_fingerprint", Token}}; }
};

inline constexpr ErrorKind kErrUnknownBridge{"unknown bridge"};
inline constexpr ErrorKind kErrNotConnected{"bridge not connected"};
// The detail of a not-connected error: the API answers it with 409.
struct NotConnected {
  std::string Name;
  std::string State;
  static constexpr int HTTPStatus = 409;
};
// "unknown bridge '<name>'"
Error UnknownError(std::string_view name);
// "<name> is not connected (<state>)"
Error NotConnectedError(std::string_view name, std::string_view state);
const NotConnected* AsNotConnected(const Error& err);

// An open pairing as its opener sees it.
struct Pairing {
  std::string Code;
  double Expires = 0;
};

inline constexpr std::string_view kPairAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr double kPairLife = 300;
inline constexpr int kPairTries = 5;
inline constexpr size_t kPairCandidates = 5;

// A bridge's settings from the registry values of its keys
// ("bridges.<name>.<field>").
Config ConfigFrom(const std::string& name, const json::Obj& vals);

class Manager;
// Makes the bridge instance of one start attempt.
using Factory = std::function<std::shared_ptr<Bridge>(Manager& m, const std::string& name)>;
using Factories = std::vector<std::pair<std::string, Factory>>;
// The default factories: "telegram" then "bale".
Factories DefaultFactories();

class Manager : public Host, public ChangeHost, public GroupHub {
 public:
  // The clocks time the pairings and the last good polls.
  Manager(bridges::Core* core, registry::Registry* reg, store::Store* st, Factories factories = {},
          base::Clocks* clocks = &base::RealClocks());
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  bridges::Core* Core = nullptr;
  registry::Registry* Reg = nullptr;
  store::Store* Store = nullptr;
  bool SafeMode = false;
  std::chrono::milliseconds Backoff{1000};
  std::chrono::milliseconds MaxBackoff{60000};
  std::chrono::milliseconds Drain{5000};
  // Messenger name -> Bot API base address for every new bridge (tests).
  std::map<std::string, std::string> Endpoints;
  HTTPFactory HTTP;
  // The bots other agent processes on this computer poll, and the failure
  // of asking them (the list still counts).
  using ElsewhereFunc = std::function<std::pair<std::vector<Polled>, std::optional<Error>>(const base::Context&)>;
  ElsewhereFunc Elsewhere;
  // The wait between failed start attempts (sleepCtx when empty).
  std::function<bool(const base::Context&, std::chrono::milliseconds)> Sleep;
  // The manager's log (standard error when empty); handed to new bridges.
  base::LogFunc Logf;

  // Copies safe mode from a configuration.
  Manager& FromConfig(const config::Config* cfg);

  // ---- slots and settings
  std::vector<std::string> Names() const { return order_; }
  bool Has(std::string_view name) const;
  Result<Config> ReadConfig(const base::Context& ctx, const std::string& name);
  std::shared_ptr<Bridge> Conn(const std::string& name);
  int Attempts(const std::string& name);

  // ---- status
  Result<json::Obj> StatusOf(const base::Context& ctx, const std::string& name);
  json::List List(const base::Context& ctx) override;
  Result<json::Value> Status(const base::Context& ctx) { return json::Value(List(ctx)); }
  std::vector<Polled> Polling();
  // The polled bridges as /health lists them ({"name", "token_fingerprint"}
  // each); the same pointer until the list changes.
  std::shared_ptr<const json::Value> HealthList();
  void Changed(const std::string& name) override;

  // ---- a live bridge
  Result<json::Obj> Test(const base::Context& ctx, const std::string& name, const std::string& text);
  Result<bool> SendTo(const base::Context& ctx, const std::string& name, int64_t chat, const std::string& text,
                      const std::vector<FileRef>& files) override;
  Result<bool> LeaveGroup(const base::Context& ctx, const std::string& name, int64_t chat);
  std::vector<json::Obj> Groups() override;
  bool NotConnected(const Error& err) const override { return AsNotConnected(err) != nullptr; }

  // ---- pairing
  Result<Pairing> StartPairing(const std::string& name);
  Result<Pairing> Pair(const std::string& name) { return StartPairing(name); }
  Result<void> CancelPairing(const std::string& name);
  Result<void> ConfirmPairing(const base::Context& ctx, const std::string& name, int64_t candidate);
  bool Claim(const base::Context& ctx, const std::string& name, const Candidate& c, double at) override;
  bool TryPair(const base::Context& ctx, const std::string& name, const std::string& code,
               int64_t sender) override;

  // ---- saved state (Host)
  void SaveState(const std::string& name, const json::Value& value) override { states_.SaveState(name, value); }
  std::string State(const std::string& name) override { return states_.State(name); }
  bridges::Core* BridgeCore() override { return Core; }
  base::Clocks* BridgeClocks() override { return clocks_; }
  std::string Endpoint(const std::string& name) override;
  HTTPFactory ClientFactory() override { return HTTP; }
  StateCache& States() { return states_; }

  // ---- supervision
  // Starts every enabled slot and follows settings changes until ctx ends.
  void Run(const base::Context& ctx);
  Result<void> Restart(const std::string& name);
  // Stops every slot in order; states stay as they are.
  void Shutdown();

  // Keeps the core adapter ForCore made.
  std::unique_ptr<CoreAdapter> adapter;

 private:
  base::Clocks* clocks_;
  struct pairing {
    std::string code;
    double opened = 0;
    double expires = 0;
    int tries = 0;
    std::vector<Candidate> candidates;
  };
  struct slot {
    std::string name;
    Factory factory;
    std::mutex lock;  // outermost
    // Under the manager's mu_.
    std::shared_ptr<Bridge> conn;
    std::string state = "disabled";
    std::optional<std::string> err;
    std::optional<double> lastOK;
    std::optional<std::string> username;
    int attempts = 0;
    // The running instance's events pump: its cancel, and the signal it
    // fires once it has returned (it holds the instance by a plain pointer
    // and hands it work, so a drain waits for it before anything is stopped).
    struct pumpRun {
      base::Canceller cancel;
      std::shared_ptr<Signal> ended;
    };
    std::optional<pumpRun> pump;
    std::string polls;
    // Under `lock`.
    std::optional<base::Canceller> cancel;
    std::shared_ptr<Signal> done;
  };

  slot* find(std::string_view name) const;
  Config config(const std::string& name);
  void set(slot& s, const std::string& state, const std::string& msg);
  void publish(slot& s, json::Obj extra = {});
  json::Obj statusOf(const base::Context& ctx, slot& s);
  Result<std::shared_ptr<Bridge>> live(const std::string& name);
  bool setOwner(const base::Context& ctx, slot& s, int64_t id);
  double now() const;

  void onSettings(const bus::Event& ev);
  void supervise(const base::Context& ctx, slot& s);
  Result<void> refuseDuplicate(const base::Context& ctx, slot& s, const std::string& token);
  std::shared_ptr<Bridge> make(slot& s, std::optional<Error>& err);
  Result<void> runOnce(const base::Context& ctx, slot& s, const std::shared_ptr<Bridge>& inst, const Config& cfg,
                       std::chrono::milliseconds& delay);
  void pumpLoop(const base::Context& ctx, slot& s, std::shared_ptr<bus::Subscription> sub, Bridge* inst);
  void drain(slot& s, const std::shared_ptr<Bridge>& inst);
  void halt(slot& s, const std::shared_ptr<Bridge>& inst);
  void stop(slot& s);
  bool sleep(const base::Context& ctx, std::chrono::milliseconds d);

  std::vector<std::string> order_;
  std::map<std::string, std::unique_ptr<slot>, std::less<>> slots_;
  StateCache states_;
  mutable std::mutex mu_;
  // Under mu_: Polling() as /health lists it, made anew when a slot's
  // state or polled token changes.
  std::shared_ptr<const json::Value> health_ = std::make_shared<const json::Value>(json::List{});
  void relist();
  std::vector<Polled> polling();  // under mu_
  std::map<std::string, pairing> pairs_;
  base::Context base_;
  base::TaskGroup tasks_;  // last: joins supervisors, pumps and stops first
};

// Waits d unless ctx ends first; true when the whole duration passed. d <= 0
// returns at once: whether ctx is still live.
bool sleepCtx(const base::Context& ctx, std::chrono::milliseconds d);

// What the manager over a core is made with besides its services.
struct CoreOptions {
  base::Clocks* Clocks = &base::RealClocks();
  // Messenger name -> Bot API base address (Manager::Endpoints).
  std::map<std::string, std::string> Endpoints;
  // The bots other agent processes poll (Manager::Elsewhere; none: no
  // other process is asked).
  Manager::ElsewhereFunc Elsewhere;
};

// The manager over core, the sub-agent service and the inbox, with its two
// default slots; safe mode from core's configuration.
std::unique_ptr<Manager> ForCore(const CoreServices& c, agents::Service* agents, inbox::Inbox* box,
                                 CoreOptions o = {});

}  // namespace orim::bridges
