// AgentModel: the Agents seam over the sub-agent service, the work lists and
// the owner's inbox. The inbox's errors become the seam's kinds (not found
// with its key, refusal, conflict), which the tools show to the agent.
#pragma once

#include <functional>
#include <optional>

#include "agents/agents.h"
#include "inbox/inbox.h"
#include "mcpserver/seams.h"
#include "work/work.h"

namespace orim::mcpserver {

struct AgentModel : Agents {
  agents::Service* Service = nullptr;
  work::Work* Work = nullptr;
  inbox::Inbox* Box = nullptr;

  Result<std::pair<store::Agent, json::Obj>> Draft(const base::Context& ctx, const std::string& name,
                                                   const std::string& goal, const json::Value& responsibilities,
                                                   const json::Value& ask_first) override;
  Result<json::Obj> Get(const base::Context& ctx, const store::Agent& a) override;
  Result<std::pair<std::vector<json::Obj>, std::vector<json::Obj>>> Inbox(const base::Context& ctx,
                                                                          std::optional<int64_t> agent) override;
  Result<std::vector<json::Obj>> List(const base::Context& ctx, bool include_archived) override;
  Result<std::vector<WorkItem>> OpenItems(const base::Context& ctx, const store::Agent& a) override;
  Result<json::Obj> RequestReview(const base::Context& ctx, const store::Agent& a, const std::string& title,
                                  const std::string& summary, const std::vector<FileRef>& files,
                                  int64_t task) override;
  Result<json::Obj> Withdraw(const base::Context& ctx, const std::string& key, std::optional<int64_t> agent,
                             const std::string& reason, const std::string& replaced_by) override;
};

}  // namespace orim::mcpserver
