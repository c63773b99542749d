// The bridges' one view of the rest of the server: the Core interface and
// its records. CoreAdapter (adapter.cc) implements it over core, the
// sub-agent service and the inbox; tests use fakes of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/ingest.h"
#include "json/json.h"
#include "base/log.h"
#include "store/store.h"
#include "work/work.h"

namespace orim::core {
class ChatService;
class TaskService;
class FileService;
}
namespace orim::agents {
struct Service;
}
namespace orim::inbox {
struct Inbox;
}

namespace orim::bridges {

// A sub-agent as the bridges see it.
struct Agent {
  // Plain fields start at 0 or empty; the optional ones below can also say that no value is known,
  // so test them before use.
  int64_t ID = 0;
  std::string Slug;
  std::string Name;
  std::string Status;
  std::optional<int64_t> ChatTaskID;
  // Counts as a whole is optional: an agent with no counts known differs from one whose Waiting
  // and OpenItems are both 0.
  struct CountsT {
    int64_t Waiting = 0;
    int64_t OpenItems = 0;
  };
  std::optional<CountsT> Counts;
  // Returns a Result because the value may not make a valid record; check it before reading any
  // field.
  static Result<Agent> FromJSON(const json::Value& v);
};

// An inbox entry as the bridges see it.
struct InboxEntry {
  int64_t ID = 0;
  std::string Source;
  std::string Kind;
  std::optional<int64_t> AgentID;
  std::string Title;
  std::string Body;
  std::string Status;
  // Outcome, Response and SnoozeUntil keep "not set" apart from an empty text or a time of 0, so
  // test presence rather than content.
  std::optional<std::string> Outcome;
  std::optional<std::string> Response;
  std::optional<double> SnoozeUntil;
  std::vector<std::string> Actions;
  // Event delivery ignores an inbox event whose item fails here, so a stricter parse means fewer
  // events reach the chat.
  static Result<InboxEntry> FromJSON(const json::Value& v);
};

// The entry is no longer open for the asked action: "item:5 is already done".
struct InboxConflict {
  // Holds the whole entry rather than just its number, so whoever catches the conflict can show
  // the current status without a second lookup.
  InboxEntry Entry;
};
// inline constexpr gives the program one definition of this kind, however many files include the
// header.
inline constexpr ErrorKind kErrInboxConflict{"inbox conflict"};
Error MakeInboxConflict(InboxEntry e);
// The two sentinels of the adapter.
inline constexpr ErrorKind kErrInboxItemNotFound{"inbox item not found"};
inline constexpr ErrorKind kErrNoSuchTask{"no such task"};

using AgentID = std::optional<int64_t>;

// Most calls report failure through Result. ChatBusy, File, Location, VoiceReply and
// VoiceReplyBlocked have no error to return, so their plain answer has to cover failure as well.
// Calls that take an AgentID accept nullopt, so a caller without a sub-agent need not invent a
// number such as 0.
class Core {
 public:
  // Virtual so that an implementation can be destroyed through a Core pointer.
  virtual ~Core() = default;
  virtual Result<void> Answer(const base::Context& ctx, int64_t question, const std::string& text) = 0;
  virtual Result<void> Chat(const base::Context& ctx, const std::string& text, AgentID agent) = 0;
  // A bare bool: a caller cannot tell a failed lookup from a real answer.
  virtual bool ChatBusy(const base::Context& ctx) = 0;
  virtual Result<store::Task> ChatTask(const base::Context& ctx, AgentID agent) = 0;
  virtual Result<void> ClearChat(const base::Context& ctx, AgentID agent) = 0;
  virtual Result<void> CompactChat(const base::Context& ctx, const std::string& focus, AgentID agent) = 0;
  // The stored file and its path on disk; none (and "") when it is not there.
  virtual std::pair<std::optional<store::File>, std::string> File(const base::Context& ctx,
                                                                  const std::string& id) = 0;
  // The task (none when absent) and its questions.
  virtual Result<std::pair<std::optional<store::Task>, std::vector<store::Question>>> GetTask(
      const base::Context& ctx, int64_t id) = 0;
  virtual Result<void> GroupChat(const base::Context& ctx, const std::string& text) = 0;
  // response may be absent, which is not the same as an empty text; until is a plain string and
  // cannot be absent.
  virtual Result<void> InboxAct(const base::Context& ctx, int64_t item, const std::string& action,
                                const std::optional<std::string>& response, const std::string& until) = 0;
  // Has three outcomes: an error, success with no entry, and success with one. Check the Result
  // first and then the optional inside it.
  virtual Result<std::optional<InboxEntry>> InboxGet(const base::Context& ctx, int64_t item) = 0;
  virtual Result<std::vector<InboxEntry>> InboxList(const base::Context& ctx) = 0;
  virtual Result<core::Ingest> Ingest(const base::Context& ctx, const std::string& path,
                                      const std::string& kind) = 0;
  virtual Result<std::vector<Agent>> ListAgents(const base::Context& ctx) = 0;
  virtual Result<std::vector<store::Task>> ListTasks(const base::Context& ctx, int limit) = 0;
  virtual work::Zone_t Location(const base::Context& ctx) = 0;
  virtual Result<std::vector<store::Question>> OpenQuestions(const base::Context& ctx) = 0;
  // data is only a view, so the caller's buffer must stay alive and unchanged until the call
  // returns.
  virtual Result<std::string> SaveFile(const base::Context& ctx, int64_t task, const std::string& name,
                                       std::string_view data) = 0;
  virtual Result<void> SendMessage(const base::Context& ctx, int64_t task, const std::string& text) = 0;
  virtual Result<store::Task> SetChatModel(const base::Context& ctx, const std::string& model, AgentID agent) = 0;
  virtual Result<void> Stop(const base::Context& ctx, int64_t task) = 0;
  // Gives the path of the spoken file. The bridge's voiceReply takes an empty path as nothing to
  // send and also catches exceptions thrown from here, so an implementation may report failure
  // either way.
  virtual std::string VoiceReply(const base::Context& ctx, const std::string& text) = 0;
  // Asked before VoiceReply: an empty answer means go ahead, and other text is the reason, which
  // the bridge logs before it skips the spoken copy.
  virtual std::string VoiceReplyBlocked(const base::Context& ctx, const std::string& text) = 0;
};

// The core services the adapter calls; none may be absent.
struct CoreServices {
  // These are borrowed pointers that start as null; whoever fills the struct keeps the services
  // alive for as long as the adapter is used.
  core::Env* Env = nullptr;
  core::ChatService* Chats = nullptr;
  core::TaskService* Tasks = nullptr;
  core::FileService* Files = nullptr;
  core::VoiceService* Voice = nullptr;
};

// Core over the core's services, the sub-agent service and the inbox. Holds
// references only; Agents and Inbox may be absent, C's services may not.
class CoreAdapter : public Core {
 public:
  // Set this before the first call, since a default-built adapter holds null services.
  CoreServices C;
  // Null stands for an absent service here and in Inbox, so a method that needs either one must
  // test it first.
  agents::Service* Agents = nullptr;
  inbox::Inbox* Inbox = nullptr;
  base::LogFunc Logf;

  // override on each method makes the compiler reject a signature that drifts from Core, so change
  // the interface and the adapter together.
  Result<void> Answer(const base::Context& ctx, int64_t question, const std::string& text) override;
  Result<void> Chat(const base::Context& ctx, const std::string& text, AgentID agent) override;
  bool ChatBusy(const base::Context& ctx) override;
  Result<store::Task> ChatTask(const base::Context& ctx, AgentID agent) override;
  Result<void> ClearChat(const base::Context& ctx, AgentID agent) override;
  Result<void> CompactChat(const base::Context& ctx, const std::string& focus, AgentID agent) override;
  std::pair<std::optional<store::File>, std::string> File(const base::Context& ctx, const std::string& id) override;
  // For a task that does not exist, the Result can succeed with an empty first. Telegram::getTask
  // therefore tests both layers before it uses the task.
  Result<std::pair<std::optional<store::Task>, std::vector<store::Question>>> GetTask(const base::Context& ctx,
                                                                                      int64_t id) override;
  Result<void> GroupChat(const base::Context& ctx, const std::string& text) override;
  Result<void> InboxAct(const base::Context& ctx, int64_t item, const std::string& action,
                        const std::optional<std::string>& response, const std::string& until) override;
  Result<std::optional<InboxEntry>> InboxGet(const base::Context& ctx, int64_t item) override;
  Result<std::vector<InboxEntry>> InboxList(const base::Context& ctx) override;
  Result<core::Ingest> Ingest(const base::Context& ctx, const std::string& path, const std::string& kind) override;
  Result<std::vector<Agent>> ListAgents(const base::Context& ctx) override;
  Result<std::vector<store::Task>> ListTasks(const base::Context& ctx, int limit) override;
  work::Zone_t Location(const base::Context& ctx) override;
  Result<std::vector<store::Question>> OpenQuestions(const base::Context& ctx) override;
  Result<std::string> SaveFile(const base::Context& ctx, int64_t task, const std::string& name,
                               std::string_view data) override;
  Result<void> SendMessage(const base::Context& ctx, int64_t task, const std::string& text) override;
  Result<store::Task> SetChatModel(const base::Context& ctx, const std::string& model, AgentID agent) override;
  Result<void> Stop(const base::Context& ctx, int64_t task) override;
  std::string VoiceReply(const base::Context& ctx, const std::string& text) override;
  std::string VoiceReplyBlocked(const base::Context& ctx, const std::string& text) override;

 private:
  // The optional inside the Result lets the step succeed without an agent record, apart from
  // failing with an error.
  Result<std::optional<store::Agent>> agentStep(const base::Context& ctx, AgentID agent);
};

}  // namespace orim::bridges
