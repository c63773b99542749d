// The sub-agent service: named agents that each own one workstream, with
// their own long-lived chat, knowledge folder, avatar and handle. It
// validates and creates agent records, moves them through draft, active,
// paused and archived, edits their definition, turns a proposal into a
// draft with an inbox item, files reviews, writes the texts put into their
// chats, keeps avatars, scaffolds knowledge folders and builds the views
// and the conversation list.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/ports.h"
#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "config/config.h"
#include "json/json.h"
#include "registry/registry.h"
#include "runner/seams.h"
#include "store/store.h"
#include "wiki/wiki.h"

namespace orim::agents {

// ---- errors

inline constexpr ErrorKind kErrInvalid{"agents: invalid"};
inline constexpr ErrorKind kErrHandleTaken{"agents: handle taken"};
inline constexpr ErrorKind kErrDraftSettled{"agents: draft settled"};
inline constexpr ErrorKind kErrAvatar{"agents: avatar"};

// One input field, or one field problem (key to message).
struct Field {
  std::string Key;
  json::Value Val;
};

// Field problems of one call (HTTP 422). Text: "key: message" joined by "; ".
struct InvalidError {
  std::vector<Field> Errors;
  std::string Text() const;
  json::Obj Obj() const;
};
Error Invalid(std::vector<Field> errors);
const InvalidError* AsInvalid(const Error& err);

// "handle: @<handle> is taken by another agent" (HTTP 409).
struct HandleTakenError {
  std::string Handle;
};
Error HandleTaken(std::string handle);
const HandleTakenError* AsHandleTaken(const Error& err);

// An upload refused: its status (413, 415 or 422) and message.
struct AvatarError {
  int Status = 0;
  std::string Msg;
};
Error AvatarFailure(int status, std::string msg);
const AvatarError* AsAvatar(const Error& err);

// ---- texts and limits

inline constexpr size_t kMaxName = 80;
inline constexpr size_t kMaxGoal = 2000;
inline constexpr size_t kMaxResponsibilities = 4000;
inline constexpr size_t kMaxAskFirst = 4000;
inline constexpr size_t kMaxAvatarBytes = 2097152;
inline constexpr int kMaxAvatarSide = 2048;
inline constexpr const char* kKnowledgeRoot = "Agent/Agents/";

inline constexpr const char* kMsgAvatarChoice =
    "must be builtin:1 to builtin:36, or empty for the default (upload an image to use your own)";
inline constexpr const char* kMsgSlugShape =
    "1-40 lowercase letters, digits or -, starting with a letter or digit, with at least one letter";

// The optional part of a creation.
struct CreateOptions {
  json::Value Responsibilities;  // text, list or null
  json::Value AskFirst;
  bool Draft = false;
  std::optional<std::string> Slug;
  std::optional<std::string> Avatar;
  std::optional<std::string> Handle;
};

// ---- pure helpers

// The slug of a name: lower case, runs outside a-z0-9 as "-", 40 at most;
// empty when it would hold no letter.
std::string Slugify(std::string_view name);
// The handle form of a name's slug, or empty.
std::string handleBase(std::string_view name);
// Runs of white space as one blank, none at the ends (py_space: with
// U+001C..U+001F, as Python's split does; base::CollapseSpace).
std::string CollapseSpace(std::string_view s, bool py_space);
// Fills {key} placeholders in one left-to-right pass; inserted values are
// never scanned again.
std::string Fill(std::string_view tmpl, const std::vector<std::pair<std::string, std::string>>& pairs);

// Avatar helpers.
std::string EffectiveAvatar(const store::Agent& a);
bool ValidAvatarChoice(std::string_view v);
std::string avatarFile(const store::Agent& a);
std::optional<std::string> AvatarURL(const store::Agent& a);
std::string AvatarHeadMime(std::string_view head);
struct Sniffed {
  std::string Mime;
  std::string Ext;
};
Result<Sniffed> SniffAvatar(std::string_view data);

// The last line of a chat for the conversation list (null for none).
json::Value lastLine(const std::optional<store::Message>& m);

// The main work list's fixed content.
extern const std::string_view kMainOpen;

// ---- the service

struct Service {
  CorePort* Core = nullptr;
  store::Store* Store = nullptr;
  const registry::Registry* Reg = nullptr;  // the core's settings registry
  config::Config Cfg;                        // SafeMode, FilesDir
  runner::AgentRuns* Runner = nullptr;             // none: no runs are touched
  wiki::Wiki* Wiki = nullptr;
  WorkPort* Work = nullptr;
  base::LogFunc Logf;

  explicit Service(base::Clocks* clocks = &base::RealClocks()) : clocks_(clocks) {}

  // What the service is made over, each as the field of the same name.
  struct Deps {
    CorePort* Core = nullptr;
    store::Store* Store = nullptr;
    const registry::Registry* Reg = nullptr;
    config::Config Cfg;
    runner::AgentRuns* Runner = nullptr;
    wiki::Wiki* Wiki = nullptr;
    WorkPort* Work = nullptr;
    base::LogFunc Logf;
  };
  explicit Service(Deps d, base::Clocks* clocks = &base::RealClocks())
      : Core(d.Core), Store(d.Store), Reg(d.Reg), Cfg(std::move(d.Cfg)), Runner(d.Runner), Wiki(d.Wiki),
        Work(d.Work), Logf(std::move(d.Logf)), clocks_(clocks) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  double epoch() const;

  // ---- records and lifecycle
  Result<store::Agent> Row(const base::Context& ctx, const Ref& ref);
  Result<store::Task> ChatTask(const base::Context& ctx, const Ref& ref);
  bool Running(const store::Agent& a);
  std::string KnowledgePath(const base::Context& ctx, const store::Agent& a);
  Result<store::Agent> Create(const base::Context& ctx, const json::Value& name,
                              const json::Value& goal, const CreateOptions& opts);
  Result<store::Agent> Activate(const base::Context& ctx, const Ref& ref,
                                std::optional<int64_t> item_id = std::nullopt,
                                std::optional<std::string> response = std::nullopt);
  Result<store::Agent> Edit(const base::Context& ctx, const Ref& ref, std::vector<Field> fields);
  Result<store::Agent> Pause(const base::Context& ctx, const Ref& ref);
  Result<store::Agent> Resume(const base::Context& ctx, const Ref& ref);
  Result<store::Agent> Archive(const base::Context& ctx, const Ref& ref);
  Result<store::Agent> DeleteDraft(const base::Context& ctx, const Ref& ref,
                                   std::optional<int64_t> item_id = std::nullopt,
                                   std::optional<std::string> response = std::nullopt);
  struct Drafted {
    store::Agent Agent;
    store::InboxItem Item;
  };
  Result<Drafted> Draft(const base::Context& ctx, const json::Value& name, const json::Value& goal,
                        const json::Value& responsibilities, const json::Value& ask_first);
  Result<std::optional<store::InboxItem>> DraftItem(const base::Context& ctx, int64_t agent_id);
  Result<store::InboxItem> RequestReview(const base::Context& ctx, const Ref& ref,
                                         const std::string& title, const std::string& body,
                                         const std::vector<FileRef>& files, int64_t task_id);
  Result<store::Agent> MarkSeen(const base::Context& ctx, const Ref& ref,
                                std::optional<double> at = std::nullopt);
  // Waits until every background job has ended and joins its thread.
  void Drain();
  // Runs fn on a thread of the service's own (not in safe mode) under a
  // context that ends when the service goes.
  void background(std::function<void(const base::Context&)> fn);

  // ---- prompt and notes
  std::string RenderPrompt(const base::Context& ctx, const store::Agent& a);
  std::string definitionNote(const base::Context& ctx, const store::Agent& a);
  std::string PauseNoteText(const base::Context& ctx);
  Result<std::optional<store::Task>> OwningChat(const base::Context& ctx,
                                                std::optional<int64_t> agent_id);
  Result<void> Tell(const base::Context& ctx, std::optional<int64_t> agent_id,
                    const std::string& text, const json::Value& event, bool wake);
  std::string FormatOutcome(const base::Context& ctx, std::string_view outcome,
                            const store::InboxItem& item,
                            const std::vector<std::pair<std::string, std::string>>& extra = {});
  void TellOutcome(const base::Context& ctx, const store::InboxItem& item, std::string_view outcome,
                   bool wake, const std::vector<std::pair<std::string, std::string>>& extra = {});
  std::string OwnerName(const base::Context& ctx);

  // ---- avatars
  // The uploaded avatars' folder under the files folder; empty when none is
  // configured.
  std::string AvatarDir() const;
  std::string AvatarPath(const store::Agent& a) const;
  Result<store::Agent> SetAvatarImage(const base::Context& ctx, const Ref& ref, std::string_view data);
  Result<store::Agent> setAvatarChoice(const base::Context& ctx, const store::Agent& a,
                                       const std::string& choice);
  void removeAvatarFiles(int64_t agent_id, const std::string& keep);

  // ---- knowledge folders and views
  bool Scaffold(const base::Context& ctx, const store::Agent& a);
  bool ScaffoldMain(const base::Context& ctx);
  void ScaffoldAll(const base::Context& ctx);
  void StartScaffoldAll();
  Result<int> FoldLegacyItems(const base::Context& ctx);
  std::string StatusNote(const base::Context& ctx, const store::Agent& a);
  // The public view; with_counts adds the counts (zeros when none given).
  json::Obj Public(const base::Context& ctx, const store::Agent& a, bool with_counts = false,
                   const store::AgentCounts* counts = nullptr);
  Result<json::List> List(const base::Context& ctx, bool include_archived);
  Result<json::Obj> Recap(const base::Context& ctx, const store::Agent& a,
                          std::optional<double> since);
  Result<json::Obj> Get(const base::Context& ctx, const Ref& ref);
  // The owner's time zone, from the work service (UTC without one).
  const date::time_zone* OwnerZone(const base::Context& ctx);

  // ---- conversation list
  Result<json::List> Conversations(const base::Context& ctx, bool include_archived);

 private:
  // The agent's work list; none without a work service or when it cannot
  // be read (logged).
  std::optional<WorkList> readOpen(const base::Context& ctx, const store::Agent& a);
  std::optional<WorkList> opened(const store::Agent& a, Result<WorkList> list);
  json::Obj publicWith(const store::Agent& a, const std::optional<WorkList>& list, bool with_counts,
                       const store::AgentCounts* counts);

  struct Claim {
    store::InboxItem Closed;
    store::InboxItem Before;
  };
  Result<std::optional<Claim>> claimDraft(const base::Context& ctx, const store::Agent& a,
                                          std::optional<int64_t> item_id, std::string_view status,
                                          std::string_view outcome,
                                          const std::optional<std::string>& response);
  void unclaim(const base::Context& ctx, const Claim& c);
  Result<std::string> unique(const base::Context& ctx, const std::string& base);
  Result<store::Agent> setStatus(const base::Context& ctx, const store::Agent& a,
                                 const char* status);
  std::string wikiPath(const base::Context& ctx);
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    base::Logf(Logf, f, std::forward<Args>(args)...);
  }

  base::Clocks* clocks_;
  std::mutex avatarMu_;
  // The background jobs; their context ends when the service goes.
  base::TaskGroup bg_;
};

}  // namespace orim::agents
