// The seams through which the MCP server's tools and endpoints reach the
// rest of the program. CoreAPI is the one road to core (runs, tasks,
// questions, chats, files, settings, the decision client and the runner's
// LLM token); FromCore adapts the core's services to it. The other seams are optional
// services of the server's options: without one, the tools that need it
// answer that it is not available yet.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/core.h"
#include "json/json.h"
#include "store/agents.h"
#include "store/questions.h"
#include "store/tasks.h"

namespace orim::mcpserver {

// A file stored as an attachment.
struct FileRef {
  std::string id;
  std::string name;
  std::string mime;
  int64_t size = 0;
};

// What Notify stored: the new message's id and its attachments.
struct Notified {
  int64_t message_id = 0;
  std::vector<FileRef> files;
};

class CoreAPI {
 public:
  virtual ~CoreAPI() = default;
  // The task whose live run owns the secret.
  virtual std::optional<int64_t> TaskForSecret(const std::string& secret) = 0;
  virtual Result<std::optional<store::Task>> Task(const base::Context& ctx, int64_t id) = 0;
  virtual Result<std::optional<store::Agent>> Agent(const base::Context& ctx, int64_t id) = 0;
  // By id (a number) or slug (a text); core::kErrAgentNotFound when none.
  virtual Result<store::Agent> AgentRow(const base::Context& ctx, const json::Value& ref) = 0;
  virtual Result<std::optional<store::Agent>> AgentByHandle(const base::Context& ctx, const std::string& handle) = 0;
  virtual std::string OwnerName(const base::Context& ctx) = 0;

  virtual Result<std::string> Ask(const base::Context& ctx, int64_t task, const std::string& kind,
                                  const std::string& text, const std::optional<std::vector<std::string>>& options) = 0;
  virtual Result<std::pair<store::Question, bool>> FileDecision(const base::Context& ctx, int64_t task,
                                                                const core::Decision& d) = 0;
  virtual Result<Notified> Notify(const base::Context& ctx, int64_t task, const std::string& text,
                                  const std::vector<std::string>& paths) = 0;
  virtual Result<std::vector<FileRef>> Attach(const base::Context& ctx, int64_t task,
                                              const std::vector<std::string>& paths) = 0;
  // The file an agent asks to have transcribed, opened once.
  virtual Result<std::shared_ptr<const core::MediaFile>> MediaPath(const base::Context& ctx,
                                                                   const std::string& path) = 0;
  virtual Result<std::string> TaskDir(const base::Context& ctx, int64_t task) = 0;

  virtual Result<store::Task> CreateTask(const base::Context& ctx, const std::string& prompt, const std::string& title,
                                         bool batch, const std::optional<store::Agent>& agent,
                                         const std::string& model) = 0;
  // Newest first, every kind and agent; status a comma-separated filter.
  virtual Result<std::vector<store::Task>> Tasks(const base::Context& ctx, const std::string& status,
                                                 int64_t limit) = 0;
  // Posts into an agent's chat (none: the main agent's).
  virtual Result<store::Task> Chat(const base::Context& ctx, const std::string& text, const std::string& role,
                                   const json::Value& event, const std::optional<store::Agent>& agent,
                                   bool owner_path) = 0;
  // Settled decisions of an owner (none: the main agent), newest first.
  virtual Result<std::vector<store::Question>> DecisionHistory(const base::Context& ctx,
                                                               std::optional<int64_t> agent,
                                                               const std::string& query) = 0;

  // The decision client's answer; none when there is no decision client.
  virtual std::optional<json::Obj> Decide(const base::Context& ctx, std::string_view body) = 0;

  virtual Result<json::Value> Setting(const base::Context& ctx, const std::string& key) = 0;
  // The URL a connector was signed in for (none when nothing is stored).
  virtual Result<std::optional<std::string>> OAuthURL(const base::Context& ctx, const std::string& name) = 0;
  virtual bool HasRunner() = 0;
  virtual Result<std::string> LLMToken(const base::Context& ctx) = 0;
};

// The core operations the wiring hands over as hooks (attachments, notices,
// media paths). An empty hook fails with "<what> is not available yet".
struct CoreHooks {
  std::function<Result<Notified>(const base::Context&, int64_t, const std::string&, const std::vector<std::string>&)>
      Notify;
  std::function<Result<std::vector<FileRef>>(const base::Context&, int64_t, const std::vector<std::string>&)> Attach;
  std::function<Result<std::shared_ptr<const core::MediaFile>>(const base::Context&, const std::string&)> MediaPath;
};

// The core services CoreAPI reaches; they outlive it.
struct CoreServices {
  core::Env& Env;
  core::TaskService& Tasks;
  core::ChatService& Chats;
};

std::shared_ptr<CoreAPI> FromCore(CoreServices c, CoreHooks hooks = {});

// ---- optional services

// An open item of a sub-agent's work list.
struct WorkItem {
  std::string Title;
  std::string State;
  std::string Note;
  std::optional<double> DueAt;
  bool Done = false;
};

// Errors of the inbox that the agent tools turn into messages.
inline constexpr ErrorKind kErrInboxNotFound{"inbox entry not found"};  // detail: InboxKey
inline constexpr ErrorKind kErrInboxRefused{"inbox refusal"};
inline constexpr ErrorKind kErrInboxConflict{"inbox conflict"};
struct InboxKey {
  std::string Key;
};

// The sub-agent model: sub-agents, their work lists and the inbox.
class Agents {
 public:
  virtual ~Agents() = default;
  // The new agent and its inbox item (an object with at least "id").
  virtual Result<std::pair<store::Agent, json::Obj>> Draft(const base::Context& ctx, const std::string& name,
                                                           const std::string& goal, const json::Value& responsibilities,
                                                           const json::Value& ask_first) = 0;
  virtual Result<json::Obj> Get(const base::Context& ctx, const store::Agent& a) = 0;
  // Open and snoozed entries.
  virtual Result<std::pair<std::vector<json::Obj>, std::vector<json::Obj>>> Inbox(const base::Context& ctx,
                                                                                  std::optional<int64_t> agent) = 0;
  virtual Result<std::vector<json::Obj>> List(const base::Context& ctx, bool include_archived) = 0;
  virtual Result<std::vector<WorkItem>> OpenItems(const base::Context& ctx, const store::Agent& a) = 0;
  // The new inbox item (with "id" and "status").
  virtual Result<json::Obj> RequestReview(const base::Context& ctx, const store::Agent& a, const std::string& title,
                                          const std::string& summary, const std::vector<FileRef>& files,
                                          int64_t task) = 0;
  virtual Result<json::Obj> Withdraw(const base::Context& ctx, const std::string& key, std::optional<int64_t> agent,
                                     const std::string& reason, const std::string& replaced_by) = 0;
};

// A transcription's outcome.
struct IngestResult {
  std::string Code = "ok";
  std::optional<std::string> Transcript;
  std::string Reason;
  std::string Language;
  std::string Description;
};

class Media {
 public:
  virtual ~Media() = default;
  // Reads the file through its open file only.
  virtual Result<IngestResult> Ingest(const base::Context& ctx, const core::MediaFile& file,
                                      const std::string& language) = 0;
  // The saved file's path, and why it stayed an MP3 ("" for a voice note).
  virtual Result<std::pair<std::string, std::string>> SpeechNote(const base::Context& ctx, const std::string& text,
                                                                 const std::string& dir, const std::string& voice) = 0;
};

// Media over core (upload ingest and voice notes).
std::shared_ptr<Media> CoreMedia(core::VoiceService* v);

class Connectors {
 public:
  virtual ~Connectors() = default;
  virtual Result<std::string> AddConnector(const base::Context& ctx, const std::string& name,
                                           const json::Obj& entry) = 0;
};

// Access tokens of OAuth connectors.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<std::string> AccessToken(const base::Context& ctx, const std::string& name, bool force) = 0;
};

}  // namespace orim::mcpserver
