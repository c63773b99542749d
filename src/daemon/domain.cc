/*
 * Translates calls between the core and work services and the rule engine and sub-agents, and
 * wires the domain services into one record. A call from a rule or sub-agent enters an adapter,
 * which converts its arguments, forwards to the service behind it and trims the answer to the
 * caller's own types. The API side comes in through a bundle of closures that point back into the
 * record. Because services hold addresses of members constructed later, the constructor only links
 * them, and work starts when a hook or RunConnectors is called. On the way down, background work
 * has to finish before any member goes.
 */
#include "daemon/domain.h"

#include "base/env.h"
#include "base/strings.h"
#include "core/chat.h"
#include "core/files.h"
#include "core/tasks.h"
#include "core/errors.h"
#include "kelmoauth/origins.h"
#include "runner/runner.h"
#include "store/store.h"

namespace orim::daemon {

// ---- the core as the domain services see it

const config::Config& DomainCore::Cfg() const { return s_.Env.Cfg(); }
store::Store* DomainCore::Store() const { return s_.Env.Store(); }
const registry::Registry* DomainCore::Reg() const { return s_.Env.Reg(); }

std::optional<Result<std::map<std::string, std::string>>> DomainCore::ClaudeEnv(const base::Context& ctx) {
  // Three outcomes reach the caller: nullopt when there is no runner, an error when the runner
  // fails, and the environment map otherwise.
  if (s_.Env.Runner() == nullptr) return std::nullopt;
  return s_.Env.Runner()->ClaudeEnv(ctx);
}

Result<store::Agent> DomainCore::AgentRow(const base::Context& ctx, int64_t id) {
  return s_.Chats.AgentRow(ctx, json::Value(id));
}

Result<store::Task> DomainCore::ChatTask(const base::Context& ctx, const std::optional<store::Agent>& agent) {
  return s_.Chats.ChatTask(ctx, agent);
}

Result<store::Task> DomainCore::CreateTask(const base::Context& ctx, const std::string& prompt,
                                           const std::string& title, bool batch,
                                           const std::optional<store::Agent>& agent, const std::string& model) {
  return s_.Tasks.CreateTask(ctx, prompt, title, batch, agent, model);
}

Result<store::Message> DomainCore::Notify(const base::Context& ctx, int64_t task, const std::string& text) {
  // TRY hands a failure straight back. On success the call yields a pair, of which the rule engine
  // gets only the message.
  auto sent = TRY(s_.Files.Notify(ctx, task, text, {}));
  return sent.first;
}

Result<std::optional<rules::TaskInfo>> DomainCore::GetTask(const base::Context& ctx, int64_t id) {
  auto d = TRY(s_.Tasks.GetTask(ctx, id));
  // A task that isn't found is a successful result holding an empty optional, so callers must
  // check both the result and the optional before reading the task.
  if (!d) return std::optional<rules::TaskInfo>();
  rules::TaskInfo info;
  // The detail is local to this call, so its parts can be moved out instead of copied.
  info.Task = std::move(d->View.Task);
  info.Messages = std::move(d->Messages);
  info.Questions = std::move(d->Questions);
  return std::optional<rules::TaskInfo>(std::move(info));
}

Result<store::Agent> DomainCore::AgentRow(const base::Context& ctx, const agents::Ref& ref) {
  // Every form of reference is reduced to one JSON value for the chat service's lookup. An Agent
  // with ID 7 and the plain number 7 both become the JSON number 7, so a passed Agent serves only
  // as a key and the row returned is the one looked up. A string goes through unchanged as a JSON
  // string.
  json::Value v;
  if (const auto* id = std::get_if<int64_t>(&ref)) {
    v = json::Value(*id);
  } else if (const auto* s = std::get_if<std::string>(&ref)) {
    v = json::Value(*s);
  } else if (const auto* a = std::get_if<store::Agent>(&ref)) {
    v = json::Value(a->ID);
  }
  return s_.Chats.AgentRow(ctx, v);
}

Result<store::Task> DomainCore::ChatTask(const base::Context& ctx, const store::Agent* agent) {
  // The sub-agents' port says "no agent" with a null pointer while the chat service expects an
  // empty optional, so null must be turned away before the dereference below.
  if (agent == nullptr) return s_.Chats.ChatTask(ctx, std::nullopt);
  return s_.Chats.ChatTask(ctx, *agent);
}

Result<std::optional<double>> DomainCore::ChatSeen(const base::Context& ctx) { return s_.Chats.ChatSeen(ctx); }

Error DomainCore::AgentStateError(std::string msg) { return core::MakeAgentStateError(std::move(msg)); }


// ---- the work service as the sub-agents see it

namespace {

agents::WorkList ListOf(work::OpenFile open) {
  agents::WorkList out;
  out.Status = std::move(open.Status);
  out.Items.reserve(open.Items.size());
  // Only title and state cross the port. The loop variable is a mutable reference because the
  // strings are moved out of open, which this function owns by value.
  for (work::Item& i : open.Items) out.Items.push_back({std::move(i.Title), std::move(i.State)});
  return out;
}

}  // namespace

Result<agents::WorkList> DomainWork::ReadOpen(const base::Context& ctx, const std::string& folder) {
  return ListOf(TRY(w_->ReadOpen(ctx, folder)));
}

std::vector<Result<agents::WorkList>> DomainWork::ReadOpens(const base::Context& ctx,
                                                            const std::vector<std::string>& folders) {
  std::vector<Result<agents::WorkList>> out;
  out.reserve(folders.size());
  for (Result<work::OpenFile>& open : w_->ReadOpens(ctx, folders)) {
    // A folder that fails keeps its place as an error instead of ending the loop: results of good,
    // failed, good come out as list, error, list. Callers can therefore match the output to the
    // work service's results by position.
    if (open) {
      out.emplace_back(ListOf(std::move(*open)));
    } else {
      out.emplace_back(std::unexpected(open.error()));
    }
  }
  return out;
}

Result<json::List> DomainWork::ReadLog(const base::Context& ctx, const std::string& folder, int limit,
                                       std::optional<double> since) {
  std::vector<work::Entry> entries = TRY(w_->ReadLog(ctx, folder, limit, since));
  json::List out;
  out.reserve(entries.size());
  for (const work::Entry& e : entries) out.emplace_back(e.ToJSON());
  return out;
}

Result<void> DomainWork::AddItem(const base::Context& ctx, const std::string& folder, const std::string& title,
                                 const std::string& state, const json::Value& due, const std::string& note,
                                 const std::string& author) {
  TRY(w_->AddItem(ctx, folder, title, state, due, note, author));
  return Ok();
}

// Works on the given text alone; the work service pointer is not used.
Result<std::string> DomainWork::SetStatusIn(const std::string& text, const std::string& status) {
  return work::SetStatusIn(text, status);
}

const date::time_zone* DomainWork::Zone(const base::Context& ctx) { return w_->Zone(ctx); }

// ---- the services

namespace {

// The connectors service over the daemon's store, registry and runner.
std::shared_ptr<connectors::Service> MakeConnectors(const DomainDeps& d) {
  // The end-to-end program signs connectors in at a local authorization
  // server while its overrides are on; a release build never does.
  const bool loopback = kelmoauth::BuildPolicy() == kelmoauth::OverridePolicy::kEndToEnd &&
                        kelmoauth::OverridesAllowed(kelmoauth::BuildPolicy(), base::ProcessEnv);
  // loopback needs both the end-to-end build policy and the overrides allowed by the process
  // environment, so setting the environment alone doesn't turn it on.
  return connectors::New(d.Cfg, d.Store, d.Reg, d.Runner,
                         {.Clocks = d.Clocks, .Logf = d.Logf, .AllowInsecureLoopback = loopback});
}

}  // namespace

// Each service is made over the ones it uses (by address: the wiki uses
// the rule service made after it, the rule engine and the sub-agents the
// adapters declared last); the rule engine's group sender stays unset
// until the bridges hand theirs over.
Domain::Domain(const DomainDeps& d)
    : Wiki({.Cfg = d.Cfg,
            .Reg = d.Reg,
            .Logf = d.Logf,
            .Rules = &Rules,
            .Bus = d.Store != nullptr ? &d.Store->Bus : nullptr,
            // The skill archives are downloaded from the built-in hosts.
            .CatalogRemote = std::make_shared<skillcatalog::HTTPFetcher>(),
            .Clocks = d.Clocks}),
      RulesAPI(&core_port_),
      // Its events come from the store's bus.
      Rules({.Cfg = d.Cfg,
             .Reg = d.Reg,
             .Bus = d.Store != nullptr ? &d.Store->Bus : nullptr,
             .API = &RulesAPI,
             .Logf = d.Logf},
            d.Clocks),
      Work(&Wiki, d.Store, d.Clocks),
      Agents({.Core = &core_port_,
              .Store = d.Store,
              .Reg = d.Reg,
              .Cfg = d.Cfg,
              .Runner = d.Runner,
              .Wiki = &Wiki,
              .Work = &work_port_,
              .Logf = d.Logf},
             d.Clocks),
      Inbox(&Agents, &Work, d.Runner, d.Logf, d.Clocks),
      core_port_(d.Core),
      work_port_(&Work),
      chats_(d.Core.Chats) {
  // The core renders a sub-agent's prompt through the sub-agents service,
  // which reaches the core through its port: the one late binding of this
  // record, cleared by the destructor.
  agents::Service* svc = &Agents;
  // The lambda keeps a plain pointer to Agents, which stays valid because the record can't be
  // moved and the destructor clears the hook.
  chats_.UseAgentPrompts(
      [svc](const base::Context& ctx, const store::Agent& a) { return svc->RenderPrompt(ctx, a); });
  // Connectors has no entry in the initializer list and is null until this assignment.
  Connectors = MakeConnectors(d);
  bundle_ = makeBundle(d);
}

// The raw pointers and the closures' captured this keep nothing alive: a shared_ptr to the bundle
// extends the bundle's life, not that of the services behind it.
std::shared_ptr<api::Domain> Domain::makeBundle(const DomainDeps& d) {
  auto b = std::make_shared<api::Domain>();
  b->Cfg = d.Cfg;
  b->Owner = d.Owner;
  b->Agents = &Agents;
  b->Inbox = &Inbox;
  b->Work = &Work;
  b->Wiki = &Wiki;
  b->Rules = &Rules;
  b->CleanLegacyRules = [this](const base::Context& ctx) { return Wiki.CleanLegacyRules(ctx); };
  b->WikiLog = d.Logf;
  b->RunRules = [this](const base::Context& ctx) { Rules.Run(ctx); };
  b->RunDue = [this](const base::Context& ctx) { Inbox.RunDue(ctx); };
  // Jobs from the API join the sub-agents' own background jobs, so WaitBackground and the
  // destructor's Drain wait for them too.
  b->Background = [this](std::function<void(const base::Context&)> job) { Agents.background(std::move(job)); };
  b->WaitBackground = [this] { Agents.Drain(); };
  b->ScaffoldAll = [this](const base::Context& ctx) { Agents.ScaffoldAll(ctx); };
  b->SetGroupSender = [this](api::GroupSender send) {
    // An empty sender has to reset the function here. Wrapping it would leave SendToGroupFunc
    // looking set while having nothing to call.
    if (!send) {
      RulesAPI.SendToGroupFunc = nullptr;
      return;
    }
    RulesAPI.SendToGroupFunc = [send = std::move(send)](const base::Context& ctx, const std::string& group,
                                                        const std::string& text,
                                                        const std::optional<std::string>& bridge) {
      // The rule engine's optional bridge becomes a plain string, so an absent bridge and an empty
      // one look the same to the sender.
      return send(ctx, json::Value(group), text, bridge.value_or(std::string()));
    };
  };
  return b;
}

Domain::~Domain() {
  // The waiting happens in the destructor's body, while every member still exists. Members are
  // then destroyed in reverse order of declaration, so the two port adapters go before the Agents
  // and Rules services that point at them; a job still running at that point would call through a
  // dead port. The prompt hook is cleared last, so that work being waited for can still render
  // prompts.
  Agents.Drain();
  chats_.WaitTaskEnds();
  chats_.UseAgentPrompts(nullptr);
}

Result<void> Domain::RunConnectors(const base::Context& ctx) {
  // The result is Ok whether or not a connectors service exists; nothing from Run is reported to
  // the caller.
  if (Connectors) Connectors->Run(ctx);
  return Ok();
}

// The record is built directly at its final heap address, which the pointers taken during
// construction rely on.
std::unique_ptr<Domain> NewDomain(const DomainDeps& deps) { return std::make_unique<Domain>(deps); }

}  // namespace orim::daemon
