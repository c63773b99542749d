#include "base/taskgroup.h"

#include <stop_token>
#include <system_error>
#include <utility>
#include <vector>

#include "base/thread.h"

namespace orim::base {

TaskGroup::TaskGroup(LogFunc log) : log_(std::move(log)) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  Stop();
  Join();
}

bool TaskGroup::Go(std::string_view what, Body body) { return Go(Context::Background(), what, std::move(body)); }

bool TaskGroup::Go(const Context& parent, std::string_view what, Body body) {
  std::unique_lock lock(mu_);
  Reap(lock);
  if (stopped_) return false;
  auto entry = std::make_shared<Entry>();
  threads_.push_back(entry);
  auto it = std::prev(threads_.end());
  ++running_;
  // The thread's context ends with the caller's or with the group.
  auto [ctx, cancel] = parent.WithCancel();
  try {
    entry->thread = std::thread([this, entry, ctx = std::move(ctx), cancel = std::move(cancel),
                              name = std::string(what), body = std::move(body)]() mutable {
      {
        std::stop_callback link(ctx_.StopToken(), [&cancel] { cancel(); });
        Guarded(name, log_, [&] { body(ctx); });
        body = nullptr;  // what the body captured goes before the group learns it ended
      }
      std::lock_guard l(mu_);
      entry->done = true;
      --running_;
      ended_.notify_all();
    });
  } catch (const std::system_error& e) {
    threads_.erase(it);
    --running_;
    ended_.notify_all();
    Logf(log_, "{}: cannot start a thread: {}", what, e.what());
    return false;
  }
  return true;
}

void TaskGroup::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cancel_();
}

bool TaskGroup::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool TaskGroup::Wait(Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return ended_.wait_until(lock, deadline, [&] { return running_ == 0; });
}

void TaskGroup::Join() {
  std::unique_lock lock(mu_);
  for (;;) {
    Reap(lock);
    if (threads_.empty()) return;
    // A thread that ends the group it belongs to cannot join itself: it is
    // the last to run and leaves when its body returns.
    const auto self = std::this_thread::get_id();
    std::vector<std::thread> join;
    for (auto it = threads_.begin(); it != threads_.end();) {
      if ((*it)->thread.get_id() == self) {
        ++it;
        continue;
      }
      join.push_back(std::move((*it)->thread));
      it = threads_.erase(it);
    }
    if (join.empty()) return;  // only the calling thread is left
    lock.unlock();
    for (auto& t : join) t.join();
    lock.lock();
  }
}

void TaskGroup::Reap(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> done;
  for (auto it = threads_.begin(); it != threads_.end();) {
    if ((*it)->done) {
      done.push_back(std::move((*it)->thread));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  if (done.empty()) return;
  lock.unlock();
  for (auto& t : done) t.join();  // each has left its body; the join is short
  lock.lock();
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace orim::base
