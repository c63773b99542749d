// The Telegram and Bale bridge: the platforms, start-up, target, groups,
// status, the test message and the saved tables.
#include "bridges/telegram.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "base/strings.h"
#include "bridges/format.h"

namespace orim::bridges {

namespace {

// Sets what differs between Telegram and Bale as data in a platform record, then carries one
// bridge instance from Start to Stop. Start proves the token with GetMe before attach loads the
// saved tables; later changes to them are written back through save. mu_ guards the tables and
// saveMu_ the save counters. Since tables takes mu_ itself, save must be called with mu_ released.
bool TelegramParseFailed(std::string_view d) { return d.find("parse entities") != std::string_view::npos; }
// Takes any refusal as a formatting failure, apart from two that plain text would not cure:
// "message is not modified" gives false, "bad request" gives true.
bool BaleParseFailed(std::string_view d) {
  return d.find("not modified") == std::string_view::npos && d.find("not found") == std::string_view::npos;
}

}  // namespace

platform TelegramPlatform() {
  platform p;
  p.kind = "Telegram";
  p.baseURL = std::string(kTelegramAPI);
  p.parseMode = "HTML";
  p.forum = true;
  p.commands = {{"new", "clear the chat (fresh session)"}, {"compact", "compact the chat's context"},
                {"model", "show or set the chat's model"},  {"tasks", "list recent tasks"},
                {"stop", "stop a task"},                    {"agents", "list sub-agents"},
                {"help", "what I can do"}};
  p.reactions = true;
  p.allowedUpdates = {"message", "callback_query", "my_chat_member", "channel_post"};
  p.groupAsks = true;
  p.render = MDToHTML;
  p.parseFailed = TelegramParseFailed;
  return p;
}

// Forum, reactions, group asks and commands keep their empty defaults. Start therefore skips
// setMyCommands, and attach ignores a configured chat id, so posts go to the owner.
platform BalePlatform() {
  platform p;
  p.kind = "Bale";
  p.baseURL = std::string(kBaleAPI);
  p.parseMode = "Markdown";
  p.allowedUpdates = {"message", "callback_query"};
  p.render = MDToBale;
  p.parseFailed = BaleParseFailed;
  return p;
}

FileRef FileRef::FromJSON(const json::Value& v) {
  FileRef f;
  f.ID = std::string(v.Val("id").Str());
  f.Name = std::string(v.Val("name").Str());
  f.Mime = std::string(v.Val("mime").Str());
  f.Size = v.Val("size").Int().value_or(0);
  return f;
}

// Without a host the hooks keep their defaults, and Start falls back to the platform's base URL
// and a plain client. The name has been moved into b, so the body reads b.Name.
Telegram::Telegram(Host* host, std::string name, platform plat) : b(host, std::move(name)), p(std::move(plat)) {
  if (host != nullptr) {
    Endpoint = host->Endpoint(b.Name);
    HTTP = host->ClientFactory();
    Clocks = host->BridgeClocks();
  }
  reset();
}

// Tracked work such as runSaves uses this object's members, so it is cancelled and waited for
// before they go away.
Telegram::~Telegram() {
  b.Cancel();
  b.EndLoops();
  (void)b.WaitIdle(std::chrono::hours(1));
}

std::unique_ptr<Telegram> NewTelegram(Host* host, std::string name) {
  return std::make_unique<Telegram>(host, std::move(name), TelegramPlatform());
}

std::unique_ptr<Telegram> NewBale(Host* host, std::string name) {
  return std::make_unique<Telegram>(host, std::move(name), BalePlatform());
}

// Takes no lock: the constructor needs none and attach already holds mu_. gSeq_ is left alone, so
// a later group turn does not get the number of an earlier one.
void Telegram::reset() {
  topics_.clear();
  agentTopics_.clear();
  qmsgs_.clear();
  imsgs_.clear();
  closed_.clear();
  iclosed_.clear();
  gturn_.reset();
  gRate_.clear();
  agentMsgs_ = AgentMsgs{};
  groups_ = Groups{};
  typing_.clear();
  agents_.reset();
  seen_.clear();
  started_.clear();
  offs_.Reset({});
}

bool Telegram::wait(const base::Context& ctx, std::chrono::milliseconds d) {
  if (Sleep) return Sleep(ctx, d);
  if (d.count() <= 0) return !ctx.Done();
  return base::Sleep(ctx, d).has_value();
}

// The error's state decides what the supervisor does next: "auth_failed" ends its retries,
// "network_error" has it try again.
Result<std::string> Telegram::Start(const base::Context& ctx, const Config& cfg) {
  b.SetCfg(cfg);
  if (cfg.Token.empty()) return MakeBridgeError("auth_failed", "no bot token");
  outbound::Client http;
  if (HTTP) {
    auto made = HTTP(cfg.Net);
    if (!made) return MakeBridgeError("network_error", made.error().What());
    http = std::move(*made);
  } else {
    outbound::Options o;
    o.Proxy = cfg.Net.Proxy;
    o.NoProxy = cfg.Net.NoProxy;
    http = outbound::New(std::move(o));
  }
  auto client = botapi::Client::New(Endpoint.empty() ? p.baseURL : Endpoint, cfg.Token, std::move(http));
  if (!client) return MakeBridgeError("auth_failed", client.error().What());
  auto me = client->GetMe(ctx);
  if (!me) {
    // Just an unauthorized answer counts as a bad token; a timeout or a server error must stay
    // retryable.
    const bool refused = botapi::Matches(me.error(), botapi::kErrUnauthorized);
    return MakeBridgeError(refused ? "auth_failed" : "network_error", me.error().What());
  }
  attach(*client, *me);
  if (!p.commands.empty()) {
    json::List cmds;
    for (const auto& [c, d] : p.commands) cmds.push_back(json::Obj{{"command", c}, {"description", d}});
    auto r = client->Call(ctx, "setMyCommands", json::Value(json::Obj{{"commands", cmds}}));
    // The command menu is optional, so a failure here does not stop the start.
    if (!r) base::Logf(b.Logf, "setMyCommands failed: {}", r.error().What());
  }
  std::string where = "DM";
  {
    std::lock_guard lock(mu_);
    if (forum_ && chatID_) where = fmt::format("forum {}", *chatID_);
  }
  base::Logf(b.Logf, "{} bridge on ({})", p.kind, where);
  return me->Username;
}

// Empties everything and then fills the tables from the saved text, so nothing of an earlier run
// is mixed in. The ledger is reset twice: empty in reset, then with the saved handled updates.
void Telegram::attach(botapi::Client client, botapi::User me) {
  client_ = std::move(client);
  me_ = std::move(me);
  const Config cfg = b.Cfg();
  std::lock_guard lock(mu_);
  reset();
  chatID_ = p.forum ? cfg.ChatID : std::nullopt;
  forum_ = chatID_.has_value();
  chatTID_ = 0;
  mediaHint_ = false;
  voiceTurn_ = false;
  chatLast_.clear();
  const std::string text = b.State().value_or("{}");
  Loaded l = loadState(b.Logf, b.Name, text);
  topics_ = std::move(l.topics);
  qmsgs_ = std::move(l.questions);
  mediaHint_ = l.mediaHint;
  groups_ = std::move(l.groups);
  agentTopics_ = std::move(l.agentTopics);
  imsgs_ = std::move(l.inbox);
  agentMsgs_ = std::move(l.agentMsgs);
  offs_.Reset(l.handled);
  lanes_.clear();
  ready_.clear();
}

bool Telegram::isForum() const {
  std::lock_guard lock(mu_);
  return forum_;
}

// The forum chat when there is one, else the owner, who may not be paired yet, so callers must
// expect none. mu_ is released before b is asked.
std::optional<int64_t> Telegram::target() const {
  {
    std::lock_guard lock(mu_);
    if (forum_) return chatID_;
  }
  return b.OwnerID();
}

// A missing or private chat is never outside. With forum -100 configured, -100 is inside and -200
// outside; without a forum every other chat is outside.
bool Telegram::isOutside(const std::optional<botapi::Chat>& chat) const {
  if (!chat || chat->Type == "private") return false;
  std::lock_guard lock(mu_);
  if (forum_ && chatID_ && chat->ID == *chatID_) return false;
  return true;
}

// An adder of 0 means unknown and keeps the recorded one, as LastUsed is kept.
void Telegram::noteGroupBy(const botapi::Chat& chat, bool present, int64_t adder) {
  if (!isOutside(chat)) return;
  bool changed = false;
  std::string title;
  {
    std::lock_guard lock(mu_);
    if (present) {
      // Falls back from title to username to id: a chat -5 with neither is listed as "-5".
      title = !chat.Title.empty() ? chat.Title : !chat.Username.empty() ? chat.Username : std::to_string(chat.ID);
      auto it = groups_.rows.find(chat.ID);
      GroupRow row{title, chat.Type, it == groups_.rows.end() ? 0 : it->second.AddedBy,
                   it == groups_.rows.end() ? 0 : it->second.LastUsed};
      if (adder != 0) row.AddedBy = adder;
      if (it == groups_.rows.end()) groups_.order.push_back(chat.ID);
      // A group seen again with nothing new causes no save and no notice to the host.
      if (it == groups_.rows.end() || !(it->second == row)) {
        groups_.rows[chat.ID] = row;
        changed = true;
      }
    } else if (groups_.rows.erase(chat.ID) > 0) {
      std::erase(groups_.order, chat.ID);
      changed = true;
    }
  }
  if (!changed) return;
  if (present) {
    base::Logf(b.Logf, "{}: noted {} {} ({})", b.Name, chat.Type, chat.ID, title);
  } else {
    base::Logf(b.Logf, "{}: left {}", b.Name, chat.ID);
  }
  // Outside the block above, because saving locks mu_ again to copy the tables.
  save();
  if (auto* ch = dynamic_cast<ChangeHost*>(b.host)) ch->Changed(b.Name);
}

std::vector<Group> Telegram::ListGroups() {
  std::lock_guard lock(mu_);
  std::vector<Group> out;
  for (int64_t id : groups_.order) {
    auto it = groups_.rows.find(id);
    if (it == groups_.rows.end()) continue;
    out.push_back(Group{id, it->second.Title, it->second.Type});
  }
  return out;
}

// Queued lanes are dropped before tracked work is cancelled, so a lane worker finds nothing more
// to take up. The wait is short; the destructor waits for what is left.
void Telegram::Stop(const base::Context&) {
  {
    std::lock_guard lock(mu_);
    for (auto& [id, cancel] : typing_) cancel.Cancel();
    typing_.clear();
    lanes_.clear();
    ready_.clear();
  }
  b.EndLoops();
  b.Cancel();
  (void)b.WaitIdle(std::chrono::seconds(1));
}

json::Obj Telegram::Status() {
  json::Obj o{{"mode", isForum() ? "forum" : "dm"}};
  if (auto g = groupStatus()) {
    for (auto& m : *g) o.Add(m.Key, std::move(m.Val));
  }
  return o;
}

Result<json::Obj> Telegram::Test(const base::Context& ctx, const std::string& text) {
  const auto to = target();
  if (!to) return json::Obj{{"ok", false}, {"error", "no owner paired yet"}};
  const sendResult r = send(ctx, text, std::nullopt, std::nullopt, *to, false);
  return json::Obj{{"ok", r.ok}};
}

// Copies all under one lock, so the tables agree with each other. The change count comes from the
// same KeptAt call as the handled list, so it never claims a change the copy lacks.
Loaded Telegram::tables(uint64_t* change) const {
  std::lock_guard lock(mu_);
  Loaded l;
  l.topics = topics_;
  l.questions = qmsgs_;
  l.mediaHint = mediaHint_;
  auto [kept, at] = offs_.KeptAt();
  l.handled = std::move(kept);
  if (change != nullptr) *change = at;
  l.groups = groups_;
  l.agentTopics = agentTopics_;
  l.inbox = imsgs_;
  l.agentMsgs = agentMsgs_;
  return l;
}

// Change 0 rules out both shortcuts, so this waits for a save that begins after the call.
void Telegram::save() { saveCovering(0); }

// Say save 4 is running, so begun_ is 4. Two callers arriving now both need save 5, as save 4 may
// have copied the tables too early, and that one save serves both.
void Telegram::saveCovering(uint64_t change) {
  std::unique_lock lock(saveMu_);
  // A change that a finished save held is saved already.
  if (change != 0 && savedChange_ >= change) return;
  // Otherwise a save that begins from now on holds it (a save under way
  // may have read the tables before it). Callers that ask while a save is
  // under way so share the next one.
  const uint64_t need = begun_ + 1;
  wanted_ = std::max(wanted_, need);
  if (!saver_) {
    saver_ = true;
    lock.unlock();
    runSaves(true);
    lock.lock();
  }
  // The second condition lets a caller go early when the save under way turns out to hold its
  // change.
  saveCv_.wait(lock, [&] { return finished_ >= need || (change != 0 && savedChange_ >= change); });
}

// One thread at a time runs this, the one for which saver_ was set. saveMu_ is released during the
// write, so further requests can raise wanted_ meanwhile.
void Telegram::runSaves(bool caller) {
  std::unique_lock lock(saveMu_);
  while (wanted_ > begun_) {
    const uint64_t seq = ++begun_;
    lock.unlock();
    uint64_t at = 0;
    try {
      const json::Obj state = tgState(tables(&at));
      b.Save(json::Value(state));
    } catch (const std::exception& e) {
      base::Logf(b.Logf, "bridge {}: saving its state failed: {}", b.Name, e.what());
      // A failed save must not count as holding any change. finished_ still moves on below, so
      // waiting callers are released instead of hanging.
      at = 0;
    } catch (...) {
      base::Logf(b.Logf, "bridge {}: saving its state failed: {}", b.Name, "unknown exception");
      at = 0;
    }
    lock.lock();
    savedChange_ = std::max(savedChange_, at);
    finished_ = seq;
    saveCv_.notify_all();
    if (!caller || wanted_ <= begun_) continue;
    // More was asked for meanwhile: a saver of the bridge's own takes the
    // rest, one save right after the other, so that the caller goes back
    // to its lane. When the bridge takes no work any more the caller goes
    // on saving.
    lock.unlock();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto ended = b.Track([this, ran](const base::Context&) {
      ran->store(true);
      runSaves(false);
    });
    // Fired without having run means the work was refused, so the caller keeps saving. In the
    // other cases the new saver owns saver_ and clears it, so this thread returns without touching
    // it.
    if (!ended->Fired() || ran->load()) return;
    lock.lock();
  }
  // Cleared under the same lock as the loop's last check, so no request slips between: it is
  // either seen by the loop or finds saver_ false and saves itself.
  saver_ = false;
}

}  // namespace orim::bridges
