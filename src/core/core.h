// Core: the application layer every front end calls (the HTTP API, the chat
// bridges, the built-in MCP server, the operator socket, the command line),
// as five services over one Env (env.h: configuration, store, settings,
// runner, log, clock): ChatService (chat.h: chats, mentions, questions and
// decisions, idle reflection, reset and hand-off), TaskService (tasks.h:
// tasks, models, tiers, background jobs), FileService (files.h:
// attachments, path checks, viewer, storage views), VoiceService (ingest.h:
// upload ingest, transcription, speech) and StatusService (status.h:
// status, health, engine check, usage, the system monitor).
//
// The daemon builds one Core with New from Deps (the cloud clients among
// them, CloudClients makes the real ones), calls Start once when it begins
// serving, then Shutdown at the end. Core builds the services in their
// order, hooks the chats into the runner and runs the loops.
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
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "base/wait.h"
#include "config/config.h"
#include "core/attach.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/tasks.h"
#include "core/chat.h"
#include "core/ingest.h"
#include "core/storage.h"
#include "core/viewer.h"
#include "core/enginecheck.h"
#include "core/env.h"
#include "core/status.h"
#include "core/taskview.h"
#include "core/usage.h"
#include "sysmon/sysmon.h"
#include "decide/decide.h"
#include "economy/economy.h"
#include "json/json.h"
#include "media/ffmpeg.h"
#include "media/media.h"
#include "modelcat/modelcat.h"
#include "registry/registry.h"
#include "runner/runner.h"
#include "store/store.h"

namespace orim::core {

// ---- the seams to the cloud clients

// The one ffmpeg wrapper of the process, and the adapters of the concrete
// clients to the seams.
media::FFmpeg& ProcessFFmpeg();
std::shared_ptr<AudioTools> AudioOf(media::FFmpeg& f);
std::shared_ptr<MediaAPI> MediaOf(std::shared_ptr<media::Client> c);
std::shared_ptr<DecideAPI> DecideOf(std::shared_ptr<decide::Client> c);
std::shared_ptr<EconomyAPI> EconomyOf(std::shared_ptr<economy::Client> c);
std::shared_ptr<ModelsAPI> ModelsOf(std::shared_ptr<modelcat::Catalog> c);

// The cloud clients and tools the services call; each may be absent (the
// operations that need it then say so).
struct Clients {
  std::shared_ptr<MediaAPI> Media;
  std::shared_ptr<DecideAPI> Decide;
  std::shared_ptr<EconomyAPI> Economy;
  std::shared_ptr<ModelsAPI> Models;
  std::shared_ptr<AudioTools> Audio;
};

// The real clients over the settings and the runner's tokens (none: no
// tokens, the gateway of the environment), and the process's ffmpeg; the
// media budget's day and the model catalogue's age read `clocks`.
Clients CloudClients(registry::Registry* reg, runner::Runner* r, base::LogFunc log,
                     base::Clocks* clocks = &base::RealClocks());

// ---- records of the operations

// A mutable wait-group of the loops Start launches.
class LoopGroup;


// What the wiring hands the core it makes.
struct Deps {
  config::Config Cfg;
  store::Store* Store = nullptr;
  // None: the runner's, else one the core makes and owns.
  registry::Registry* Reg = nullptr;
  // None: no runner hooks, no runner loop.
  runner::Runner* Runner = nullptr;
  base::LogFunc Logf;
  core::DoctorFunc DoctorFunc;
  core::Clients Clients;
  // The clocks; none: the real ones.
  const base::Clocks* Clocks = &base::RealClocks();
  // Markdown to the text a voice reply speaks; none: no voice replies.
  std::function<std::string(const std::string& markdown)> MDToSpeech;
  // The pause between probe tries; none: a plain sleep on the context.
  VoiceService::PauseFunc Pause;
  // Called with a checked path just before it is opened or removed (a
  // test's hook); none: nothing.
  std::function<void(const std::string& path)> BeforeOpen;
  // How long clearing a chat waits between looks at a stopped run (200
  // looks).
  std::chrono::milliseconds ClearWait{50};
};

class Core {
 public:
  // Builds the services over d in their order and hooks the chats into the
  // runner (when there is one).
  explicit Core(Deps d);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  // Waits for the short-lived threads that post task ends, then stops and
  // joins the loops.
  ~Core();

  // What every service reads.
  core::Env& Env() { return env_; }
  const core::Env& Env() const { return env_; }
  StatusService& Status() { return status_; }
  VoiceService& Voice() { return voice_; }
  FileService& Files() { return files_; }
  TaskService& Tasks() { return tasks_; }
  ChatService& Chats() { return chat_; }

  // ---- wiring and lifecycle (core.cc)

  // Launches the background loops under ctx on the core's own threads; the
  // function returned waits for them.
  std::function<void()> Start(const base::Context& ctx);
  // Stops the runner's live runs (30 s when ctx has no deadline).
  void Shutdown(const base::Context& ctx);
  Result<store::RetentionResult> Retention(const base::Context& ctx, double now);
  std::string OwnerName(const base::Context& ctx) const { return env_.OwnerName(ctx); }
  json::Value Setting(const base::Context& ctx, std::string_view key) const { return env_.Setting(ctx, key); }
  void SeedWiki(const base::Context& ctx) { core::SeedWiki(ctx, env_); }

 private:
  friend struct testing::CoreAccess;

  // ---- internals shared by the files

  void writePersona(const base::Context& ctx);
  void watchPersona(const base::Context& ctx, std::shared_ptr<bus::Subscription> sub);
  void runReconcile(const base::Context& ctx, std::chrono::milliseconds period);

  // The registry this Core made for itself (none when it was given one).
  std::unique_ptr<registry::Registry> ownReg;
  core::Env env_;
  StatusService status_;
  VoiceService voice_;
  FileService files_;
  TaskService tasks_;
  ChatService chat_;

  // The loops Start launches (and the ffmpeg lookup); the destructor stops
  // and joins them.
  base::TaskGroup loops;
  // Which loops Start launched (names, in order).
  std::vector<std::string> started;
};

std::unique_ptr<Core> New(Deps d);

// A Core over the configuration, the store, a registry and a runner with
// the real clients (CloudClients), for the tools and tests that need no
// other.
std::unique_ptr<Core> New(const config::Config& cfg, store::Store* st, registry::Registry* reg,
                          runner::Runner* r);

// ---- pure helpers

// The agent-state rule of an action ("chat", "move", "task", "tell").
Result<void> RequireAgent(const store::Agent& agent, std::string_view action);
// The main chat prompt for the owner's name.
std::string MainChatPrompt(const std::string& owner);
// The built-in main chat prompt with "{owner}" still in it.
std::string_view MainChatTemplate();
// The report of an ended background task.
std::string EndText(const store::Task& t);
// The handles a text mentions, in order of first appearance, each once.
std::vector<std::string> Mentions(std::string_view text);
std::string NormTitle(std::string_view text);
Result<Decision> cleanDecision(const Decision& d);
// The decision question's text.
std::string DecisionText(const Decision& d);
Result<std::string> CleanModel(std::string_view name);
std::string Title(std::string_view prompt);
Result<std::string> tierRequest(const std::string& title, const std::string& prompt);
std::string clipRunes(std::string_view text, size_t n);
// The words of a text (split at Unicode white space) joined by one blank.
std::string JoinWords(std::string_view text);
// Every run of white space collapsed to one blank, trimmed; over n code
// points: the first n and "…".
std::string oneLine(std::string_view text, size_t n);
bool hasEvent(const json::Value& event, std::string_view key);
bool isOwnerClear(const json::Value& event);
bool automatic(const store::Message& m);
// The reflection prompt template (1,500 bytes) and its filled form.
std::string_view ReflectTemplate();
std::string ReflectPromptFor(const std::string& owner, const std::string& wiki);
// The compact turn that follows a reflection, and its focus.
extern const char* const kReflectFocus;
// A number as the fewest digits that read back as the same double.
std::string ShortFloat(double d);

}  // namespace orim::core
