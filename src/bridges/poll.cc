// The bridge's Run: start-of-run bookkeeping, then the long poll of
// "getUpdates" whose updates go through the ledger into one lane per chat
// (and forum topic), handled in order within a lane and in parallel across
// lanes.
#include <algorithm>
#include <atomic>
#include <exception>

#include "base/wait.h"
#include "bridges/counting.h"
#include "bridges/telegram.h"

namespace orim::bridges {

namespace {

constexpr int kPollTimeout = 50;     // seconds the platform holds a poll
constexpr size_t kFullBatch = 100;   // the most updates one poll returns

// A duration as "1s", "1.5s" or "500ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() < 1000) return fmt::format("{}ms", d.count());
  return fmt::format("{}s", static_cast<double>(d.count()) / 1000.0);
}

// The chat and topic of an update's message, none without one.
std::optional<botapi::Message> messageOf(const botapi::Update& u) {
  const json::Value& m = u.Raw.Val("message");
  if (!m.IsObj()) return std::nullopt;
  auto msg = botapi::DecodeMessageValue(m);
  if (!msg) return std::nullopt;
  return *msg;
}

}  // namespace

int64_t Telegram::chatTID() const {
  std::lock_guard lock(mu_);
  return chatTID_;
}

Result<void> Telegram::Run(const base::Context& ctx) {
  if (b.Core == nullptr) return Errorf("{}: no core to talk to", b.Name);
  auto chat = b.Core->ChatTask(ctx, std::nullopt);
  if (!chat) return chat.error();
  {
    std::lock_guard lock(mu_);
    chatTID_ = chat->ID;
  }
  auto tasks = b.Core->ListTasks(ctx, 500);
  if (!tasks) return tasks.error();
  {
    std::lock_guard lock(mu_);
    for (const store::Task& t : *tasks) {
      seen_[t.ID] = t.Status;
      if (t.Status != "queued") started_.insert(t.ID);
    }
  }
  if (target()) catchUp(ctx);
  return pollLoop(ctx);
}

Result<void> Telegram::pollLoop(const base::Context& ctx) {
  bool skipPinned = false;
  while (!ctx.Done()) {
    int64_t o = offs_.Next();
    if (!skipPinned && offs_.RepeatsAhead(kFullBatch)) {
      // A poll from the pinned offset would only answer a whole batch of
      // the updates in hand (as after a fresh batch while an older update
      // is still in a lane): ask past them at once, as that answer would
      // have made the loop do.
      logRepeats(kFullBatch);
      skipPinned = true;
    }
    if (skipPinned) {
      o = offs_.ServedOffset();
      skipPinned = false;
    }
    {
      std::lock_guard lock(progressMu_);
      progress_ = false;
    }
    botapi::GetUpdatesParams params;
    params.Offset = o;
    params.Timeout = kPollTimeout;
    params.AllowedUpdates = p.allowedUpdates;
    auto got = client_->GetUpdates(ctx, params);
    CountPoll(b.Name, got.has_value() || ctx.Done());
    if (!got) {
      if (ctx.Done()) return {};
      const Error& err = got.error();
      const botapi::APIError* api = botapi::AsAPIError(err);
      if (api != nullptr && api->RetryAfter.count() > 0) {
        if (!wait(ctx, std::chrono::duration_cast<std::chrono::milliseconds>(api->RetryAfter) +
                           std::chrono::milliseconds(500))) {
          return {};
        }
        continue;
      }
      if (botapi::Matches(err, botapi::kErrUnauthorized)) return MakeBridgeError("auth_failed", err.What());
      if (botapi::Matches(err, botapi::kErrConflict)) return MakeBridgeError("conflict", err.What());
      if (botapi::Matches(err, botapi::kErrNetwork)) return MakeBridgeError("network_error", err.What());
      base::Logf(b.Logf, "getUpdates failed: {}; retry in {}", err.What(), durationText(Backoff));
      if (!wait(ctx, Backoff)) return {};
      continue;
    }
    if (uint64_t change = 0; offs_.Confirm(o, &change)) saveCovering(change);
    std::vector<int64_t> ids;
    ids.reserve(got->size());
    bool fresh = false;
    std::vector<newLane> starting;
    for (botapi::Update& u : *got) {
      ids.push_back(u.UpdateID);
      if (offs_.Known(u.UpdateID)) continue;
      fresh = true;
      dispatch(ctx, std::move(u), starting);
    }
    startLanes(starting);
    if (!ids.empty()) offs_.Served(ids);
    if (ids.empty() || fresh) continue;
    if (ids.size() >= kFullBatch) {
      // A whole batch of repeats: the platform has nothing newer to give
      // while the oldest update in flight pins the offset, so every other
      // chat would wait on it. Ask past what was served instead.
      logRepeats(ids.size());
      skipPinned = true;
      continue;
    }
    // Only repeats of updates still in flight: wait for a lane to move on.
    std::unique_lock lock(progressMu_);
    const auto until = std::chrono::steady_clock::now() + RedeliverWait;
    while (!progress_ && !ctx.Done() && std::chrono::steady_clock::now() < until) {
      progressCv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                     until - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
    }
  }
  return {};
}

void Telegram::logRepeats(size_t n) {
  base::Logf(b.Logf, "{}: {} repeated updates behind update {}; polling from {}", b.Name, n, offs_.OldestInflight(),
             offs_.ServedOffset());
}

void Telegram::dispatch(const base::Context& ctx, botapi::Update u, std::vector<newLane>& starting) {
  if (offs_.Known(u.UpdateID)) return;
  const auto msg = messageOf(u);
  if (!msg || (isOutside(msg->Chat) && !askOf(*msg))) {
    // Handled here, on the poll task: the lanes made so far start first, so
    // that their messages do not wait for it.
    startLanes(starting);
    handle(ctx, u);
    done(u.UpdateID);
    return;
  }
  if (!offs_.Start(u.UpdateID)) return;
  const laneKey key{msg->Chat.ID, u.Raw.Val("message").Val("is_topic_message").Bool() ? msg->MessageThreadID : 0};
  std::lock_guard lock(mu_);
  auto it = lanes_.find(key);
  if (it != lanes_.end()) {
    it->second->queue.push_back(std::move(u));
    return;
  }
  auto fresh = std::make_shared<lane>();
  fresh->queue.push_back(std::move(u));
  lanes_[key] = fresh;
  starting.push_back({key, std::move(fresh)});
}

void Telegram::startLanes(std::vector<newLane>& starting) {
  if (starting.empty()) return;
  size_t woken = 0;
  size_t fresh = 0;
  {
    std::lock_guard lock(mu_);
    for (auto& n : starting) ready_.push_back(std::move(n));
    // Workers waiting for a lane take these first; threads are started
    // only for the rest.
    woken = laneWorkers_.claim(starting.size());
    fresh = starting.size() - woken;
  }
  starting.clear();
  if (woken > 0) laneWorkers_.cv.notify_all();
  for (size_t i = 0; i < fresh; ++i) b.Track([this](const base::Context& work) { laneLoop(work); });
}

void Telegram::laneLoop(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  while (!ctx.Done()) {
    if (!ready_.empty()) {
      newLane n = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      laneWorker(ctx, n.key, std::move(n.l));
      lock.lock();
      continue;
    }
    // No lane ready: wait a little for the next poll's before ending.
    if (!laneWorkers_.wait(lock, ctx)) return;
  }
}

size_t Telegram::lingering::claim(size_t n) {
  const size_t k = std::min(idle, n);
  idle -= k;
  wakes += k;
  return k;
}

bool Telegram::lingering::wait(std::unique_lock<std::mutex>& lock, const base::Context& ctx) {
  ++idle;
  (void)base::Wait(cv, lock, ctx, [&] { return wakes > 0; }, std::chrono::steady_clock::now() + kLinger);
  if (wakes > 0) {
    // Counted for work by claim, which took it off the idle count.
    --wakes;
    return true;
  }
  --idle;
  return false;
}

void Telegram::laneWorker(const base::Context& ctx, laneKey key, std::shared_ptr<lane> l) {
  auto drop = [&] {
    auto it = lanes_.find(key);
    if (it != lanes_.end() && it->second == l) lanes_.erase(it);
  };
  for (;;) {
    botapi::Update head;
    {
      std::lock_guard lock(mu_);
      if (l->queue.empty()) {
        drop();
        return;
      }
      head = l->queue.front();
    }
    handle(ctx, head);
    if (ctx.Done()) {
      std::lock_guard lock(mu_);
      drop();
      return;
    }
    done(head.UpdateID);
    std::lock_guard lock(mu_);
    l->queue.pop_front();
  }
}

std::shared_ptr<Signal> Telegram::react(const base::Context& ctx, json::Obj params) {
  auto sent = std::make_shared<Signal>();
  bool start = false;
  bool wake = false;
  {
    std::lock_guard lock(eyesMu_);
    const auto now = std::chrono::steady_clock::now();
    eyes_.push_back(eyesJob{ctx, std::move(params), sent, now});
    if (eyesIdle_.claim(1) == 1) {
      wake = true;
    } else {
      start = moreEyes(now);
    }
  }
  if (wake) eyesIdle_.cv.notify_one();
  // No work is taken any more (the bridge stops): nothing is sent.
  if (start && !startEyes()) sent->Fire();
  return sent;
}

bool Telegram::moreEyes(std::chrono::steady_clock::time_point now) {
  if (eyesSenders_ >= kEyesSenders || eyes_.empty()) return false;
  if (eyesSenders_ > 0 && now - eyes_.front().queued < kEyesPatience) return false;
  ++eyesSenders_;
  return true;
}

bool Telegram::startEyes() {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto ended = b.Track([this, ran](const base::Context& work) {
    ran->store(true);
    sendEyes(work);
  });
  if (!ended->Fired() || ran->load()) return true;
  std::deque<eyesJob> left;
  {
    std::lock_guard lock(eyesMu_);
    --eyesSenders_;
    if (eyesSenders_ == 0) left.swap(eyes_);
  }
  for (auto& j : left) j.sent->Fire();
  return false;
}

void Telegram::sendEyes(const base::Context& ctx) {
  std::unique_lock lock(eyesMu_);
  for (;;) {
    if (!eyes_.empty()) {
      eyesJob j = std::move(eyes_.front());
      eyes_.pop_front();
      // Reactions that wait long for a sender get another one.
      const bool start = moreEyes(std::chrono::steady_clock::now());
      lock.unlock();
      if (start) (void)startEyes();
      sendReaction(j);
      lock.lock();
      continue;
    }
    // None waiting: wait a little for the next lane's before ending (as the
    // lane workers do). The stop ends the wait at once.
    if (eyesIdle_.wait(lock, ctx)) continue;
    --eyesSenders_;
    return;
  }
}

void Telegram::awaitEyes(const base::Context& ctx, const std::shared_ptr<Signal>& sent) {
  std::optional<eyesJob> mine;
  {
    std::lock_guard lock(eyesMu_);
    auto it = std::find_if(eyes_.begin(), eyes_.end(), [&](const eyesJob& j) { return j.sent == sent; });
    if (it != eyes_.end()) {
      mine = std::move(*it);
      eyes_.erase(it);
    }
  }
  if (!mine) {
    (void)sent->Wait(ctx);
    return;
  }
  sendReaction(*mine);
}

void Telegram::sendReaction(eyesJob& j) {
  (void)call(j.ctx, "setMessageReaction", std::move(j.params), std::nullopt, false);
  j.sent->Fire();
}

void Telegram::handle(const base::Context& ctx, const botapi::Update& u) {
  try {
    onUpdate(ctx, u);
  } catch (const std::exception& e) {
    base::Logf(b.Logf, "update {} failed: {}", u.UpdateID, e.what());
  } catch (...) {
    base::Logf(b.Logf, "update {} failed: unknown exception", u.UpdateID);
  }
}

void Telegram::done(int64_t id) {
  if (uint64_t change = 0; offs_.Done(id, &change)) saveCovering(change);
  {
    std::lock_guard lock(progressMu_);
    progress_ = true;
  }
  progressCv_.notify_all();
}

}  // namespace orim::bridges
