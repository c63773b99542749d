// The one bridge type for Telegram and Bale: the platform record that holds
// every difference between the two, start-up against the bot, the target
// chat, the outside-chat rule, the list of known groups, the saved tables,
// sending (call, body, send, typedSend, post, edit, SendTo), and the poll
// loop with its update ledger and per-chat lanes (Run, dispatch, handle,
// done, onUpdate).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clocks.h"
#include "botapi/botapi.h"
#include "bridges/counting.h"
#include "bridges/base.h"
#include "bridges/ledger.h"
#include "bridges/state.h"

namespace orim::bridges {

inline constexpr std::string_view kTelegramAPI = "https://api.telegram.org";
inline constexpr std::string_view kBaleAPI = "https://tapi.bale.ai";

struct platform {
  std::string kind;
  std::string baseURL;
  std::string parseMode;
  bool forum = false;
  std::vector<std::pair<std::string, std::string>> commands;
  bool reactions = false;
  int64_t maxPhoto = 10 << 20;
  int64_t maxMedia = 50 << 20;
  int64_t maxDocument = 50 << 20;
  std::vector<std::string> allowedUpdates;
  bool groupAsks = false;
  std::string (*render)(std::string_view) = nullptr;
  // Whether a refused formatted send (its lower-cased description) is
  // retried as plain text.
  bool (*parseFailed)(std::string_view) = nullptr;
};
platform TelegramPlatform();
platform BalePlatform();

struct Group {
  int64_t ID = 0;
  std::string Title;
  std::string Type;
};

// A stored file as messages and group sends carry it.
struct FileRef {
  std::string ID;
  std::string Name{};
  std::string Mime{};
  int64_t Size = 0;
  static FileRef FromJSON(const json::Value& v);
};

// How the manager reaches a bridge's groups.
class GroupBridge {
 public:
  virtual ~GroupBridge() = default;
  virtual std::vector<Group> ListGroups() = 0;
  virtual bool SendTo(const base::Context& ctx, int64_t chat, const std::string& text,
                      const std::vector<FileRef>& files) = 0;
  // Makes the bot leave a group; false when it did not.
  virtual bool LeaveGroup(const base::Context& ctx, int64_t chat) = 0;
};

// A recognised group ask: the owner's words without the bot's mentions, and
// whether it replies to no other message.
struct ask {
  std::string text;
  bool bare = false;
};

// The one group ask that owns the main chat at a time.
struct groupTurn {
  int64_t chat = 0;
  int64_t mid = 0;
  std::optional<int64_t> thread;
  std::string title;
  bool dm = false;
  std::string text;
  bool armed = false;
  bool posted = false;
  double at = 0;
  uint64_t seq = 0;  // tells turns apart
};

// The outcome of call, send and post.
struct sendResult {
  bool ok = false;
  bool threadGone = false;
  std::optional<botapi::Message> msg;
  std::string raw;
  int code = 0;
};

// The file of one call; each attempt sends all of data again.
struct upload {
  std::string field;
  std::string name;
  std::string_view data;
};

// A context whose first send replies to the message.
base::Context WithReplyTo(const base::Context& ctx, int64_t message_id);

class Telegram : public Bridge, public GroupBridge {
 public:
  Telegram(Host* host, std::string name, platform p);
  ~Telegram() override;

  // Settings and hooks.
  std::string Endpoint;
  HTTPFactory HTTP;
  int Retries = 5;
  std::chrono::milliseconds Backoff{1000};
  std::chrono::milliseconds TypingEvery{4500};
  std::chrono::milliseconds RedeliverWait{1000};
  // Waits d unless ctx ends first (false then); d <= 0 only asks whether ctx
  // is still live.
  std::function<bool(const base::Context&, std::chrono::milliseconds)> Sleep;
  std::chrono::seconds GroupIdleWait{600};
  std::chrono::milliseconds GroupIdlePoll{1000};
  int GroupRateMax = 5;
  std::chrono::seconds GroupRateWindow{60};
  // The host's clocks when a host makes it.
  base::Clocks* Clocks = &base::RealClocks();

  // Bridge.
  void ConfigureLive(const Config& cfg) override { b.ConfigureLive(cfg); }
  void OnEvent(const base::Context& ctx, const bus::Event& ev) override;
  Result<void> Run(const base::Context& ctx) override;
  Result<std::string> Start(const base::Context& ctx, const Config& cfg) override;
  json::Obj Status() override;
  void Stop(const base::Context& ctx) override;
  Result<json::Obj> Test(const base::Context& ctx, const std::string& text) override;
  Base& base() override { return b; }

  // GroupBridge.
  std::vector<Group> ListGroups() override;
  bool SendTo(const base::Context& ctx, int64_t chat, const std::string& text,
              const std::vector<FileRef>& files) override;
  bool LeaveGroup(const base::Context& ctx, int64_t chat) override;

  const platform& Platform() const { return p; }
  void attach(botapi::Client client, botapi::User me);
  bool isForum() const;
  std::optional<int64_t> target() const;
  bool isOutside(const std::optional<botapi::Chat>& chat) const;
  void noteGroupBy(const botapi::Chat& chat, bool present, int64_t adder);
  void save();
  // Saves the state unless a save that covers the kept list's change
  // `change` (a count from the ledger; 0 for none) has finished already.
  // Returns once the change is saved.
  void saveCovering(uint64_t change);
  // The saved tables as they stand, and the ledger's count of kept changes
  // they hold.
  Loaded tables(uint64_t* change = nullptr) const;

  sendResult call(const base::Context& ctx, const std::string& method, json::Obj params,
                  std::optional<std::string> fallback, bool strict, const upload* up = nullptr);
  // The text to send and its parse mode ("" for none).
  std::pair<std::string, std::string> body(std::string_view md) const;
  sendResult send(const base::Context& ctx, std::string_view md, std::optional<int64_t> topic,
                  std::optional<json::Value> keyboard, std::optional<int64_t> chat, bool strict);
  // The method and form field of a file, none when it goes as a document.
  std::optional<std::pair<std::string, std::string>> typedSend(std::string_view mime, std::string_view data) const;
  sendResult post(const base::Context& ctx, std::string_view md, const std::vector<FileRef>& files,
                  std::optional<int64_t> topic, std::optional<int64_t> chat, bool strict);
  bool edit(const base::Context& ctx, int64_t chat, int64_t message_id, std::string_view md);

  // Polling and lanes.
  Result<void> pollLoop(const base::Context& ctx);
  void handle(const base::Context& ctx, const botapi::Update& u);
  void done(int64_t id);
  void onUpdate(const base::Context& ctx, const botapi::Update& u);

  // Store events.
  void onMessageEvent(const base::Context& ctx, const json::Value& m);
  void onTask(const base::Context& ctx, const store::Task& t);
  void setTyping(const base::Context& ctx, const store::Task& t);
  // Sends the chat action until ctx ends or the chat is gone; first (when
  // given) is closed after the first try, and at the latest when it stops.
  void typingLoop(const base::Context& ctx, std::optional<int64_t> topic, const std::string& action,
                  const std::shared_ptr<Signal>& first = nullptr);
  void turnEnded(const std::string& type, const json::Value& payload);
  void voiceReply(const base::Context& ctx, const std::string& text);
  // The task, or a bare record of its id when core cannot find it.
  store::Task getTask(const base::Context& ctx, int64_t id);
  sendResult taskPost(const base::Context& ctx, const store::Task& t, std::string_view md,
                      const std::vector<FileRef>& files, const std::optional<json::Value>& keyboard);
  // The longest a voice note waits for its first "record_voice" action.
  std::chrono::milliseconds VoiceActionWait{2000};

  // Forum topics and sub-agent threads.
  std::optional<int64_t> thread(const base::Context& ctx, const store::Task& t);
  std::optional<int64_t> agentThread(const base::Context& ctx, int64_t agent);
  std::optional<int64_t> createTopic(const base::Context& ctx, int64_t chat, const std::string& name);
  std::optional<int64_t> taskForThread(std::optional<int64_t> topic) const;
  std::optional<int64_t> agentForThread(std::optional<int64_t> topic) const;
  std::string label(const store::Task& t) const;
  std::vector<Agent> loadAgents(const base::Context& ctx);
  // The cached record (none when missing) and whether the list is loaded.
  std::pair<std::optional<Agent>, bool> findAgent(int64_t id) const;
  std::optional<Agent> agent(const base::Context& ctx, int64_t id);
  std::optional<int64_t> chatAgent(const base::Context& ctx, int64_t task);
  std::string agentName(const base::Context& ctx, int64_t id);
  sendResult toAgent(const base::Context& ctx, int64_t agent, std::string_view md, const std::vector<FileRef>& files,
                     const std::optional<json::Value>& keyboard);
  void remember(const sendResult& r, int64_t agent);
  void onAgent(const json::Value& body);

  // Inbound messages, commands and buttons.
  using Reply = std::function<void(const std::string&)>;
  bool allowed(std::optional<int64_t> sender, const std::optional<botapi::Chat>& chat) const;
  void onMessage(const base::Context& ctx, const botapi::Message& m);
  Result<void> handleMessage(const base::Context& ctx, const botapi::Message& m, std::string text, bool hasFile,
                             std::optional<int64_t> thread, const Reply& reply);
  std::string withQuote(const json::Value& replied, std::optional<int64_t> thread) const;
  // The file a message carries: the first of its attachments.
  struct inboundFile {
    std::string id;
    int64_t size = 0;
    std::string name;
    bool present = false;
  };
  static inboundFile inbound(const botapi::Message& m);
  // The received file saved into the task's folder: its path and media kind.
  Result<std::pair<std::string, std::string>> saveInbound(const base::Context& ctx, const botapi::Message& m,
                                                          int64_t task);
  // The attachment line of a group message's file saved into the task, with
  // nothing posted meanwhile; a file that cannot be saved gives a line that
  // says so.
  Result<std::string> attachment(const base::Context& ctx, const botapi::Message& m, int64_t task);
  // The attachment line of a transcribed file, with the owner told how it went.
  Result<std::string> transcribe(const base::Context& ctx, const std::string& path, const std::string& kind,
                                 std::optional<int64_t> thread, int64_t chat);
  Result<void> command(const base::Context& ctx, const std::string& text, std::optional<int64_t> thread,
                       const Reply& reply);
  void onCallback(const base::Context& ctx, const json::Value& cq);
  Result<void> answerButton(const base::Context& ctx, const std::string& data, std::string& answer);
  std::string inboxCallback(const base::Context& ctx, const std::string& data);
  // The inbox action; "Already handled" when the item was settled before.
  Result<std::string> act(const base::Context& ctx, int64_t id, const std::string& action,
                          const std::optional<std::string>& response, const std::string& until);
  int64_t chatTID() const;
  Offsets& ledger() { return offs_; }
  // Sends a "setMessageReaction" with these params beside the caller's
  // work; the signal closes once it was answered (or has failed).
  std::shared_ptr<Signal> react(const base::Context& ctx, json::Obj params);

  // Group asks.
  std::optional<ask> askOf(const botapi::Message& m) const;
  void onGroupAsk(const base::Context& ctx, const botapi::Message& m, const ask& a);
  void ignoreGroup();
  bool allowRate(int64_t chat);
  // Whether the turn owns the main chat; an error when ctx ended meanwhile.
  Result<bool> claimTurn(const base::Context& ctx, const groupTurn& t);
  void groupSaw(const json::Value& msg);
  bool groupReply(const base::Context& ctx, const json::Value& msg, const std::vector<FileRef>& files);
  void groupEnded();
  std::optional<json::Obj> groupStatus() const;
  std::string authorOf(const json::Value& quoted) const;
  double now() const;

  // Questions and inbox items as messages with buttons.
  void onQuestion(const base::Context& ctx, const store::Question& q);
  void closeMsg(const base::Context& ctx, int64_t chat, int64_t message_id, const store::Question& q);
  void closeStale(const base::Context& ctx, int64_t id);
  void onInbox(const base::Context& ctx, bool catchUp, const InboxEntry& e);
  void closeItem(const base::Context& ctx, const IMsg& rec, const InboxEntry& e);
  std::string until(const base::Context& ctx, double t);
  void closeStaleItem(const base::Context& ctx, int64_t id);
  // Posts what is open and settles what closed while the bridge was away.
  void catchUp(const base::Context& ctx);
  // The recorded ids missing from the listed ones, in ascending order.
  template <class V>
  std::vector<int64_t> missing(const std::map<int64_t, V>& recorded, const std::set<int64_t>& listed) const;

  Base b;

 private:
  void reset();
  bool wait(const base::Context& ctx, std::chrono::milliseconds d);

  platform p;
  std::optional<botapi::Client> client_;
  botapi::User me_;

  mutable std::mutex mu_;
  std::optional<int64_t> chatID_;
  bool forum_ = false;
  std::map<int64_t, int64_t> topics_;
  std::map<int64_t, int64_t> agentTopics_;
  std::map<int64_t, std::vector<int64_t>> qmsgs_;
  std::map<int64_t, IMsg> imsgs_;
  std::map<int64_t, store::Question> closed_;  // closed while their post was under way
  std::map<int64_t, InboxEntry> iclosed_;
  std::optional<groupTurn> gturn_;
  uint64_t gSeq_ = 0;
  int64_t gIgnored_ = 0;
  std::map<int64_t, std::vector<double>> gRate_;
  AgentMsgs agentMsgs_;
  Groups groups_;
  std::map<int64_t, base::Canceller> typing_;
  std::optional<std::vector<Agent>> agents_;  // none until first loaded
  int64_t chatTID_ = 0;
  bool mediaHint_ = false;
  bool voiceTurn_ = false;
  std::string chatLast_;
  std::map<int64_t, std::string> seen_;  // task id -> last status seen
  std::set<int64_t> started_;             // tasks whose start was announced or predates the run
  Offsets offs_;
  struct laneKey {
    int64_t chat = 0;
    int64_t thread = 0;
    auto operator<=>(const laneKey&) const = default;
  };
  struct lane {
    std::deque<botapi::Update> queue;
    const metrics::Held open{Lanes(), 0};
  };
  // Works one lane until its queue is empty, then leaves it (lanes_).
  void laneWorker(const base::Context& ctx, laneKey key, std::shared_ptr<lane> l);
  // A lane entered in lanes_ whose worker is not started yet.
  struct newLane {
    laneKey key;
    std::shared_ptr<lane> l;
  };
  // Threads that wait up to kLinger for more work before they end (the lane
  // workers, the reaction senders), counted under their owner's lock: work
  // handed over is first counted for the waiting ones, and the owner starts
  // threads only for the rest.
  static constexpr std::chrono::milliseconds kLinger{50};
  struct lingering {
    size_t idle = 0;   // waiting, not yet counted for work
    size_t wakes = 0;  // work counted for waiting ones, not yet taken up
    std::condition_variable_any cv;
    // Counts up to n pieces of new work for waiting threads and gives how
    // many it counted; the caller wakes them (cv) once the lock is let go.
    size_t claim(size_t n);
    // Waits up to kLinger for work counted for this thread: false when none
    // came (or ctx ended first) and the thread is to end. Another thread may
    // have taken the work counted for it; the caller looks again.
    bool wait(std::unique_lock<std::mutex>& lock, const base::Context& ctx);
  };
  // A lane worker's thread: works the ready lanes, one at a time; with none
  // ready it lingers for the next poll's and then ends, so that a burst of
  // polls does not start a thread for every lane of each.
  void laneLoop(const base::Context& ctx);
  std::deque<newLane> ready_;  // lanes waiting for a worker (mu_)
  lingering laneWorkers_;      // (mu_)
  // Sends one update of a poll to its lane, or handles it at once; the
  // lanes it makes go to starting, whose workers startLanes starts. A batch
  // of updates is queued before its new lanes begin, so that the poll task
  // does not share the processor with them while it dispatches.
  void dispatch(const base::Context& ctx, botapi::Update u, std::vector<newLane>& starting);
  // Logs that n updates wait behind the oldest one in flight and that the
  // next poll asks past what was served.
  void logRepeats(size_t n);
  void startLanes(std::vector<newLane>& starting);
  // Reactions waiting for a sender, sent by up to kEyesSenders senders that
  // run as tracked work, each lingering for the next reaction before it
  // ends. The first starts with the first reaction; another only while the
  // oldest reaction waiting has waited kEyesPatience, so that a platform
  // that answers at once is served by a few senders and a slow one by many.
  static constexpr int kEyesSenders = 16;
  static constexpr std::chrono::milliseconds kEyesPatience{2};
  struct eyesJob {
    base::Context ctx;
    json::Obj params;
    std::shared_ptr<Signal> sent;
    std::chrono::steady_clock::time_point queued;
  };
  std::mutex eyesMu_;
  std::deque<eyesJob> eyes_;
  int eyesSenders_ = 0;  // running, the lingering ones among them
  lingering eyesIdle_;   // (eyesMu_)
  // Whether another sender is to start; counts it when so (eyesMu_ held).
  bool moreEyes(std::chrono::steady_clock::time_point now);
  // Starts a sender counted by moreEyes; false when the bridge takes no
  // work any more (and then every reaction left waiting is let go).
  bool startEyes();
  void sendEyes(const base::Context& ctx);
  // Waits until the reaction react gave sent is out; one still waiting for
  // a sender is taken from the queue and sent by the caller.
  void awaitEyes(const base::Context& ctx, const std::shared_ptr<Signal>& sent);
  // Sends one reaction and lets its waiter go.
  void sendReaction(eyesJob& j);
  std::map<laneKey, std::shared_ptr<lane>> lanes_;
  std::mutex progressMu_;
  std::condition_variable progressCv_;
  bool progress_ = false;
  std::mutex topicMu_;
  // The saves of the state, one at a time (saveCovering): the caller that
  // finds no saver makes the first save itself; saves asked for meanwhile
  // run one after another on a saver of the bridge's tracked work.
  void runSaves(bool caller);
  std::mutex saveMu_;
  std::condition_variable saveCv_;
  bool saver_ = false;        // under saveMu_: some thread runs the saves
  uint64_t begun_ = 0;        // under saveMu_: saves begun
  uint64_t finished_ = 0;     // under saveMu_: the last save finished
  uint64_t wanted_ = 0;       // under saveMu_: the latest save asked for
  uint64_t savedChange_ = 0;  // under saveMu_: the kept changes the finished saves held
};

// The text followed by the attachment block with the line.
std::string withAttachment(std::string_view text, std::string_view line);
// A file's bytes; none, with the reason in err, when it cannot be read.
std::optional<std::string> readWhole(const std::string& path, std::string* err);
// The text when it has at most max code points, else its first max-1 and "…".
std::string shorten(std::string_view s, size_t max);
// A store question from its JSON.
Result<store::Question> questionOf(const json::Value& v);
// A question's options as texts; "allow" and "deny" for an approval without any.
std::vector<std::string> options(const store::Question& q);
// The message of a question or an inbox item and its buttons (none without any).
std::pair<std::string, std::optional<json::Value>> renderQuestion(const store::Question& q);
std::pair<std::string, std::optional<json::Value>> renderItem(const InboxEntry& e);

// A time (seconds since the epoch) in the zone (UTC for none) as
// "YYYY-MM-DD HH:MM".
std::string localStamp(work::Zone_t zone, double t);

// Group ask helpers: the text without the bot's mentions (none when it has
// none), a cleaned name, a user's name, quoted text that cannot forge the
// markers, and the two frames of a prompt.
std::optional<std::string> stripMention(std::string_view text, const json::Value& entities, const botapi::User& me);
std::string clean(std::string_view s);
std::string personName(const json::Value& user);
std::string unquote(std::string_view s);
std::string groupFrame(std::string_view platform, const std::string& title, const std::string& owner,
                       const std::string& author, bool dm, const std::string& when, std::string ask,
                       const std::string& quoted);
std::string groupFrameBare(std::string_view platform, const std::string& title, const std::string& owner,
                           std::string ask, bool dm);

// A text of decimal digits of any script as a number; none otherwise.
std::optional<int64_t> pyDigits(std::string_view s);
// The text with its first character in lower case.
std::string lowerFirst(std::string_view s);

// The manager's factories for "telegram" and "bale".
std::unique_ptr<Telegram> NewTelegram(Host* host, std::string name);
std::unique_ptr<Telegram> NewBale(Host* host, std::string name);

}  // namespace orim::bridges
