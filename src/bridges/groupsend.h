// The bridges' group service for the agent's tools and the rule engine: the
// known groups of every connected bridge, finding one by id or name, and
// posting a text and files into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bridges/telegram.h"
#include "json/json.h"

namespace orim::core {
class Core;
}

namespace orim::bridges {

// A group operation refused; its text is Msg.
struct GroupError {
  std::string Msg;
};
inline constexpr ErrorKind kErrGroup{"group error"};
Error MakeGroupError(std::string msg);
const GroupError* AsGroupError(const Error& err);

// What the group service needs of the bridge manager.
class GroupHub {
 public:
  virtual ~GroupHub() = default;
  // The groups of every connected bridge ("bridge", "id", "title", "type"),
  // bridge by bridge in the manager's order.
  virtual std::vector<json::Obj> Groups() = 0;
  // The status object of every bridge ("name", "state", ...), in order.
  virtual json::List List(const base::Context& ctx) = 0;
  // Posts into a chat through the named bridge's group send.
  virtual Result<bool> SendTo(const base::Context& ctx, const std::string& name, int64_t chat,
                              const std::string& text, const std::vector<FileRef>& files) = 0;
  // Whether err says the bridge is not connected.
  virtual bool NotConnected(const Error& err) const = 0;
};

// The group named by text (an id, or a title or part of one), among the
// groups of the named bridge or of all; GroupError texts otherwise.
Result<json::Obj> FindGroup(const base::Context& ctx, GroupHub& hub, const std::string& text,
                            const std::optional<std::string>& bridge);

// The group service ("Groups"; the saved table of known groups has that name
// here).
struct GroupService {
  GroupHub* M = nullptr;
  // The main chat and the attachments of a send with files (none: such a
  // send fails).
  core::ChatService* Chats = nullptr;
  core::FileService* Files = nullptr;
  base::LogFunc Logf;

  std::vector<json::Obj> List(const base::Context& ctx);
  Result<json::Obj> SendToGroup(const base::Context& ctx, int64_t chat_task, const std::string& group,
                                const std::string& text, const std::vector<std::string>& files,
                                const std::optional<std::string>& bridge);
  Result<json::Obj> RulesSender(const base::Context& ctx, const std::string& group, const std::string& text,
                                const std::optional<std::string>& bridge) {
    return SendToGroup(ctx, 0, group, text, {}, bridge);
  }
};

}  // namespace orim::bridges
