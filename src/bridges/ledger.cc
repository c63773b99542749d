// The update ledger.
#include "bridges/ledger.h"

#include <algorithm>

namespace orim::bridges {

void Offsets::Reset(const std::vector<int64_t>& saved) {
  std::lock_guard lock(mu_);
  offset_ = 0;
  confirmed_ = 0;
  inflight_.clear();
  handled_.clear();
  isHandled_.clear();
  kept_.clear();
  for (int64_t id : saved) {
    if (!isHandled_.insert(id).second) continue;
    handled_.push_back(id);
    kept_.push_back(id);
  }
}

int64_t Offsets::Next() const {
  std::lock_guard lock(mu_);
  if (!inflight_.empty()) return *inflight_.begin();
  return offset_;
}

int64_t Offsets::ServedOffset() const {
  std::lock_guard lock(mu_);
  return offset_;
}

int64_t Offsets::OldestInflight() const {
  std::lock_guard lock(mu_);
  return inflight_.empty() ? 0 : *inflight_.begin();
}

void Offsets::Served(const std::vector<int64_t>& ids) {
  std::lock_guard lock(mu_);
  for (int64_t id : ids) offset_ = std::max(offset_, id + 1);
}

bool Offsets::Known(int64_t id) const {
  std::lock_guard lock(mu_);
  return known(id);
}

bool Offsets::Start(int64_t id) {
  std::lock_guard lock(mu_);
  if (known(id)) return false;
  inflight_.insert(id);
  return true;
}

bool Offsets::Confirm(int64_t offset) {
  std::lock_guard lock(mu_);
  confirmed_ = offset;
  return recompute();
}

bool Offsets::Done(int64_t id) {
  std::lock_guard lock(mu_);
  inflight_.erase(id);
  if (isHandled_.insert(id).second) handled_.push_back(id);
  // Past the bound the oldest ids go, but never one above the oldest update
  // in flight: the platform delivers everything after a pinned update again
  // and each of those must still be recognised.
  const int64_t pinned = inflight_.empty() ? 0 : *inflight_.begin();
  while (handled_.size() > kMaxHandled) {
    auto it = handled_.begin();
    if (pinned != 0) {
      it = std::find_if(handled_.begin(), handled_.end(), [&](int64_t h) { return h < pinned; });
      if (it == handled_.end()) break;
    }
    isHandled_.erase(*it);
    handled_.erase(it);
  }
  return recompute();
}

bool Offsets::recompute() {
  const bool busy = !inflight_.empty();
  const int64_t oldest = busy ? *inflight_.begin() : 0;
  std::vector<int64_t> next;
  for (int64_t b : handled_) {
    if (b < confirmed_) continue;
    const bool was = std::find(kept_.begin(), kept_.end(), b) != kept_.end();
    if (was || (busy && oldest < b)) next.push_back(b);
  }
  if (next == kept_) return false;
  kept_ = std::move(next);
  return true;
}

std::vector<int64_t> Offsets::Kept() const {
  std::lock_guard lock(mu_);
  return kept_;
}

}  // namespace orim::bridges
