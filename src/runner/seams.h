// What the runner takes from the maker-account module: its limit record
// and pinned origins, and the interfaces the wiring fills with the sign-in
// manager (tests fill them with fakes); and the two faces the runner itself
// shows the domain services (their tests have fakes of them).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "json/json.h"
#include "kelmoauth/limits.h"
#include "kelmoauth/origins.h"
#include "store/questions.h"

namespace orim::runner {

using Time = kelmoauth::Time;

// Why hosted work is refused: the account module's limit record.
// "overload" and "unreachable" hold single tasks; every other kind pauses
// all starts.
using Limit = kelmoauth::Limit;

// The account-limit probe.
class LimitSource {
 public:
  virtual ~LimitSource() = default;
  virtual void DropWallet() = 0;
  // None when no limit holds.
  virtual Result<std::optional<Limit>> ProbeLimit(const base::Context& ctx) = 0;
};

// Short-lived tokens of the maker's account.
class KelmoTokens {
 public:
  virtual ~KelmoTokens() = default;
  virtual Result<std::string> APIToken(const base::Context& ctx) = 0;
  virtual Result<std::string> LLMToken(const base::Context& ctx) = 0;
  virtual Result<std::string> MCPToken(const base::Context& ctx) = 0;
  // A count that stays put while LLMToken would answer what it answered
  // before without asking anything new; none when that cannot be told in
  // memory. Never waits.
  virtual std::optional<uint64_t> LLMTokenStamp() { return std::nullopt; }
};

// The runs as the sub-agents service drives them.
class AgentRuns {
 public:
  virtual ~AgentRuns() = default;
  // Whether a run process is held for the task.
  virtual bool Live(int64_t task) const = 0;
  // Delivers a message to the task's chat (role "" is "user").
  virtual Result<void> Send(const base::Context& ctx, int64_t task, const std::string& text,
                            const std::string& role, const json::Value& event) = 0;
  // Interrupts the agent's live runs with the note to continue with.
  virtual void PauseAgent(int64_t agent, const std::string& note) = 0;
  // Requeues the agent's waiting tasks.
  virtual Result<void> ResumeAgent(const base::Context& ctx, int64_t agent) = 0;
  // One send on the wake channel that never waits.
  virtual void Kick() = 0;
};

// The answer to an open question, as the owner's inbox gives it: closes it
// as answered and hands the answer to the waiting run or posts it into the
// asking chat. A question that is not open any more is the runner's value
// error.
class Answers {
 public:
  virtual ~Answers() = default;
  virtual Result<store::Question> Answer(const base::Context& ctx, int64_t question, const std::string& text) = 0;
};

// The API origin of the maker's service as the build pins it (the LLM
// gateway's address), with the overrides the build allows read through the
// lookup.
inline std::string PinnedAPIOrigin(const base::LookupEnv& lookup = nullptr) {
  return kelmoauth::Pinned(lookup).API;
}

}  // namespace orim::runner
