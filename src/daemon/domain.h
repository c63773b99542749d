// The domain services of one server: the workspace wiki, the rule engine,
// the work lists, the sub-agents, the owner's inbox and the connectors.
// NewDomain builds them over the daemon's store, registry, runner and core,
// connects each to the others (the core through one adapter as the rule
// engine's and the sub-agents' core port; the work service as the
// sub-agents' work port; the runner itself as the sub-agents' runs and the
// inbox's answer path) and fills the API server's domain bundle with
// their hooks. The Domain record owns all of it for the life of the daemon;
// Build keeps it, Serve starts the bundle, and the "connectors" component
// runs the connectors service.
//
// Ownership:
// - The daemon's Domain owns the domain services and their adapters for the life of the daemon; they point at
//   one another, so the record is built in place and never moved. The API server holds only the bundle of
//   hooks over them (api::Domain), which must not outlive it. The domain is released before the core, which
//   was made first: its destructor waits for the sub-agents' background jobs and clears the core's
//   AgentPrompt hook, which points at the sub-agents.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agents/agents.h"
#include "api/server.h"
#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "connectors/service.h"
#include "inbox/inbox.h"
#include "rules/coreapi.h"
#include "rules/service.h"
#include "wiki/wiki.h"
#include "work/work.h"

namespace orim::core {
class Env;
class ChatService;
class TaskService;
class FileService;
}
namespace orim::runner {
class Runner;
}

namespace orim::daemon {

// The core as the domain services see it: one adapter for the rule
// engine's core seam and the sub-agents' core port.
class DomainCore : public rules::CoreSeam, public agents::CorePort {
 public:
  // The core services it reaches; they outlive it.
  struct Services {
    core::Env& Env;
    core::ChatService& Chats;
    core::TaskService& Tasks;
    core::FileService& Files;
  };
  explicit DomainCore(const Services& s) : s_(s) {}

  // ---- rules::CoreSeam
  const config::Config& Cfg() const override;
  store::Store* Store() const override;
  const registry::Registry* Reg() const override;
  std::optional<Result<std::map<std::string, std::string>>> ClaudeEnv(const base::Context& ctx) override;
  Result<store::Agent> AgentRow(const base::Context& ctx, int64_t id) override;
  Result<store::Task> ChatTask(const base::Context& ctx, const std::optional<store::Agent>& agent) override;
  Result<store::Task> CreateTask(const base::Context& ctx, const std::string& prompt, const std::string& title,
                                 bool batch, const std::optional<store::Agent>& agent,
                                 const std::string& model) override;
  // A notification in the task's conversation: role "assistant" with the
  // notify flag. A missing task is core's not-found error, blank text its
  // value error "nothing to send".
  Result<store::Message> Notify(const base::Context& ctx, int64_t task, const std::string& text) override;
  Result<std::optional<rules::TaskInfo>> GetTask(const base::Context& ctx, int64_t id) override;

  // ---- agents::CorePort
  Result<store::Agent> AgentRow(const base::Context& ctx, const agents::Ref& ref) override;
  Result<store::Task> ChatTask(const base::Context& ctx, const store::Agent* agent) override;
  Result<std::optional<double>> ChatSeen(const base::Context& ctx) override;
  Error AgentStateError(std::string msg) override;

 private:
  Services s_;
};

// The work service as the sub-agents' work port.
class DomainWork : public agents::WorkPort {
 public:
  explicit DomainWork(work::Work* w) : w_(w) {}
  Result<agents::WorkList> ReadOpen(const base::Context& ctx, const std::string& folder) override;
  std::vector<Result<agents::WorkList>> ReadOpens(const base::Context& ctx,
                                                  const std::vector<std::string>& folders) override;
  Result<json::List> ReadLog(const base::Context& ctx, const std::string& folder, int limit,
                             std::optional<double> since) override;
  Result<void> AddItem(const base::Context& ctx, const std::string& folder, const std::string& title,
                       const std::string& state, const json::Value& due, const std::string& note,
                       const std::string& author) override;
  Result<std::string> SetStatusIn(const std::string& text, const std::string& status) override;
  const date::time_zone* Zone(const base::Context& ctx) override;

 private:
  work::Work* w_;
};

// What NewDomain builds over.
struct DomainDeps {
  config::Config Cfg;
  store::Store* Store = nullptr;
  registry::Registry* Reg = nullptr;
  runner::Runner* Runner = nullptr;  // may be absent: no runs are touched
  // The core's services the domain reaches (the chats also render a
  // sub-agent's prompt through the sub-agents service).
  DomainCore::Services Core;
  // The API server's view of the same core: the bundle's owner.
  const api::Core* Owner = nullptr;
  base::LogFunc Logf;
  // The clocks every domain service reads.
  base::Clocks* Clocks = &base::RealClocks();
};

// The domain services and their adapters, wired in place. Not movable:
// the services point at one another.
class Domain {
 public:
  explicit Domain(const DomainDeps& deps);
  // Waits for the sub-agents' background jobs, then for the core's
  // task-end threads, and clears the core's sub-agent prompt hook, which
  // points at the sub-agents service: the core, made before this record,
  // outlives it.
  ~Domain();
  Domain(const Domain&) = delete;
  Domain& operator=(const Domain&) = delete;

  wiki::Wiki Wiki;
  rules::CoreAPI RulesAPI;
  rules::Service Rules;
  work::Work Work;
  agents::Service Agents;
  inbox::Inbox Inbox;
  std::shared_ptr<connectors::Service> Connectors;

  // The API server's bundle: hooks over the services above (it must not
  // outlive this record).
  std::shared_ptr<api::Domain> Bundle() const { return bundle_; }

  // The "connectors" component: the connectors service's loop until ctx
  // ends.
  Result<void> RunConnectors(const base::Context& ctx);

 private:
  std::shared_ptr<api::Domain> makeBundle(const DomainDeps& d);

  DomainCore core_port_;
  DomainWork work_port_;
  std::shared_ptr<api::Domain> bundle_;
  core::ChatService& chats_;
};

// Builds the domain services over the daemon's services.
std::unique_ptr<Domain> NewDomain(const DomainDeps& deps);

}  // namespace orim::daemon
