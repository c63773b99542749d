// The update ledger.
#include "bridges/ledger.h"

#include <algorithm>
#include <limits>

namespace orim::bridges {

void Offsets::Reset(const std::vector<int64_t>& saved) {
  std::lock_guard lock(mu_);
  offset_ = 0;
  confirmed_ = 0;
  told_ = 0;
  inflight_.clear();
  handled_.clear();
  isHandled_.clear();
  kept_.clear();
  isKept_.clear();
  exact_ = false;
  ++changes_;
  for (int64_t id : saved) {
    if (!isHandled_.insert(id).second) continue;
    handled_.push_back(id);
    kept_.push_back(id);
  }
  isKept_ = kept_;
  std::sort(isKept_.begin(), isKept_.end());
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

bool Offsets::RepeatsAhead(size_t batch) const {
  std::lock_guard lock(mu_);
  if (inflight_.empty() || batch == 0) return false;
  const int64_t from = std::max(told_, *inflight_.begin());
  // In flight and handled hold no id in common.
  size_t n = 0;
  for (auto it = inflight_.lower_bound(from); it != inflight_.end() && *it < offset_ && n < batch; ++it) ++n;
  for (auto it = isHandled_.lower_bound(from); it != isHandled_.end() && *it < offset_ && n < batch; ++it) ++n;
  return n >= batch;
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
  // Below the oldest id in flight at the last recompute, a handled id that
  // was not kept then may qualify now.
  if (id < lastOldest_) exact_ = false;
  return true;
}

bool Offsets::Confirm(int64_t offset, uint64_t* change) {
  std::lock_guard lock(mu_);
  confirmed_ = offset;
  told_ = std::max(told_, offset);
  return recompute(change);
}

bool Offsets::Done(int64_t id, uint64_t* change) {
  std::lock_guard lock(mu_);
  inflight_.erase(id);
  const bool appended = isHandled_.insert(id).second;
  if (appended) handled_.push_back(id);
  bool dropped = false;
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
    dropped = true;
  }
  if (!exact_ || dropped) return recompute(change);
  // Nothing left the handled ids, the confirmed offset stands and the
  // oldest id in flight has not gone below what the last recompute saw: the
  // ids it did not keep still do not qualify, and those it kept stay. Only
  // this id may join, at the end.
  const bool busy = !inflight_.empty();
  const int64_t oldest = busy ? *inflight_.begin() : 0;
  lastOldest_ = busy ? oldest : std::numeric_limits<int64_t>::max();
  if (!appended || id < confirmed_ || !(busy && oldest < id)) return false;
  kept_.push_back(id);
  isKept_.insert(std::upper_bound(isKept_.begin(), isKept_.end(), id), id);
  ++changes_;
  if (change != nullptr) *change = changes_;
  return true;
}

bool Offsets::recompute(uint64_t* change) {
  const bool busy = !inflight_.empty();
  const int64_t oldest = busy ? *inflight_.begin() : 0;
  exact_ = true;
  lastOldest_ = busy ? oldest : std::numeric_limits<int64_t>::max();
  // The new list is a subsequence of handled_; it equals the old one only
  // when it takes exactly the old ids in the old order, which is checked
  // while it is built so that no copy is made when nothing changed.
  std::vector<int64_t> next;
  size_t same = 0;  // how many leading ids of next match kept_
  for (int64_t b : handled_) {
    if (b < confirmed_) continue;
    if (!(busy && oldest < b) && !std::binary_search(isKept_.begin(), isKept_.end(), b)) continue;
    if (same == next.size() && same < kept_.size() && kept_[same] == b) ++same;
    next.push_back(b);
  }
  if (same == next.size() && same == kept_.size()) return false;
  kept_ = std::move(next);
  isKept_ = kept_;
  std::sort(isKept_.begin(), isKept_.end());
  ++changes_;
  if (change != nullptr) *change = changes_;
  return true;
}

std::vector<int64_t> Offsets::Kept() const {
  std::lock_guard lock(mu_);
  return kept_;
}

std::pair<std::vector<int64_t>, uint64_t> Offsets::KeptAt() const {
  std::lock_guard lock(mu_);
  return {kept_, changes_};
}

uint64_t Offsets::Changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

}  // namespace orim::bridges
