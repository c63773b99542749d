#include "base/taskgroup.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread.h"

namespace orim::base {

struct TaskGroup::State {
  struct Entry {
    std::thread thread;
    bool done = false;
  };
  std::mutex mu;
  std::condition_variable ended;
  std::list<std::shared_ptr<Entry>> threads;
  std::size_t running = 0;
  bool stopped = false;

  // Joins the threads that have left their bodies; the join is short.
  void Reap(std::unique_lock<std::mutex>& lock) {
    std::vector<std::thread> done;
    for (auto it = threads.begin(); it != threads.end();) {
      if ((*it)->done) {
        done.push_back(std::move((*it)->thread));
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
    if (done.empty()) return;
    lock.unlock();
    for (auto& t : done) t.join();
    lock.lock();
  }

  // Joins every thread but the calling one; returns the calling one's
  // thread when it belongs to the group.
  std::thread JoinOthers() {
    std::unique_lock lock(mu);
    const auto self = std::this_thread::get_id();
    std::thread mine;
    for (;;) {
      Reap(lock);
      std::vector<std::thread> join;
      for (auto it = threads.begin(); it != threads.end();) {
        if (!(*it)->thread.joinable()) {  // the calling thread, taken out before
          ++it;
          continue;
        }
        if ((*it)->thread.get_id() == self) {
          mine = std::move((*it)->thread);
          ++it;  // stays counted until its body returns
          continue;
        }
        join.push_back(std::move((*it)->thread));
        it = threads.erase(it);
      }
      if (join.empty()) return mine;
      lock.unlock();
      for (auto& t : join) t.join();
      lock.lock();
    }
  }
};

TaskGroup::TaskGroup(LogFunc log) : log_(std::move(log)), st_(std::make_shared<State>()) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  Stop();
  std::thread mine = st_->JoinOthers();
  // The calling thread is one of the group's: it only returns from its body
  // now, touching nothing but the shared state.
  if (mine.joinable()) mine.detach();
}

bool TaskGroup::Go(std::string_view what, Body body) { return Go(Context::Background(), what, std::move(body)); }

bool TaskGroup::Go(const Context& parent, std::string_view what, Body body) {
  std::unique_lock lock(st_->mu);
  st_->Reap(lock);
  if (st_->stopped) return false;
  auto entry = std::make_shared<State::Entry>();
  st_->threads.push_back(entry);
  ++st_->running;
  // The thread's context ends with the caller's or with the group.
  auto [ctx, cancel] = parent.WithCancel();
  try {
    entry->thread = std::thread([st = st_, entry, group = ctx_.StopToken(), log = log_, ctx = std::move(ctx),
                                 cancel = std::move(cancel), name = std::string(what),
                                 body = std::move(body)]() mutable {
      {
        std::stop_callback link(group, [&cancel] { cancel(); });
        Guarded(name, log, [&] { body(ctx); });
        body = nullptr;  // what the body captured goes before the group learns it ended
      }
      std::lock_guard l(st->mu);
      entry->done = true;
      --st->running;
      st->ended.notify_all();
    });
  } catch (const std::system_error& e) {
    st_->threads.remove(entry);
    --st_->running;
    st_->ended.notify_all();
    Logf(log_, "{}: cannot start a thread: {}", what, e.what());
    return false;
  }
  return true;
}

bool TaskGroup::GoOrHere(std::string_view what, Body body) {
  // Held apart from the thread's copy: a thread refused leaves it here.
  auto held = std::make_shared<Body>(std::move(body));
  if (Go(what, [held](const Context& ctx) { (*held)(ctx); })) return true;
  Guarded(what, log_, [&] { (*held)(ctx_); });
  return false;
}

void TaskGroup::Stop() {
  {
    std::lock_guard lock(st_->mu);
    st_->stopped = true;
  }
  cancel_();
}

bool TaskGroup::Stopped() const {
  std::lock_guard lock(st_->mu);
  return st_->stopped;
}

bool TaskGroup::Wait(Clock::time_point deadline) const {
  std::unique_lock lock(st_->mu);
  return st_->ended.wait_until(lock, deadline, [&] { return st_->running == 0; });
}

void TaskGroup::Join() {
  std::thread mine = st_->JoinOthers();
  if (mine.joinable()) {
    // Put the calling thread back: it is joined once it has ended.
    std::lock_guard lock(st_->mu);
    for (auto& e : st_->threads) {
      if (!e->thread.joinable() && !e->done) {
        e->thread = std::move(mine);
        break;
      }
    }
  }
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(st_->mu);
  return st_->running;
}

}  // namespace orim::base
