// The update ledger of one bridge instance: which offset to poll from and
// which updates were already handled, so that each update is handed to the
// handlers once, also across a restart as far as the kept ids reach.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <set>
#include <vector>

namespace orim::bridges {

class Offsets {
 public:
  static constexpr size_t kMaxHandled = 1000;

  Offsets() = default;
  // A ledger whose handled ids (and kept list) are the saved ones, each
  // once in saved order.
  explicit Offsets(const std::vector<int64_t>& saved) { Reset(saved); }
  // Starts over from the saved handled ids.
  void Reset(const std::vector<int64_t>& saved);

  // The offset to ask for: the oldest update in flight, else 1 + the
  // highest served id.
  int64_t Next() const;
  // 1 + the highest served id, whatever is in flight.
  int64_t ServedOffset() const;
  // Records a successful poll's offset; whether the kept list changed (and
  // then, in change, the count of changes that includes this one).
  bool Confirm(int64_t offset, uint64_t* change = nullptr);
  bool Known(int64_t id) const;
  // Claims an id for a lane; false when it is already known.
  bool Start(int64_t id);
  // Finishes an id; whether the kept list changed (and then, in change, the
  // count of changes that includes this one).
  bool Done(int64_t id, uint64_t* change = nullptr);
  void Served(const std::vector<int64_t>& ids);
  std::vector<int64_t> Kept() const;
  // The kept ids and the count of their changes so far (it grows by one
  // with every change), read together.
  std::pair<std::vector<int64_t>, uint64_t> KeptAt() const;
  // How many times the kept list has changed so far.
  uint64_t Changes() const;
  // The oldest id in flight, 0 when none is.
  int64_t OldestInflight() const;
  // Whether a poll from Next would bring back a whole batch (`batch`
  // updates) of updates already known: one is in flight, and at least
  // `batch` updates from Next on, of those the platform still holds, were
  // served already. The platform answers from an offset in id order without
  // gaps, and every update it held from the first poll's offset on was in
  // some answer, so it holds nothing unknown below the served offset.
  bool RepeatsAhead(size_t batch) const;

 private:
  bool known(int64_t id) const { return inflight_.contains(id) || isHandled_.contains(id); }
  bool recompute(uint64_t* change);

  mutable std::mutex mu_;
  int64_t offset_ = 0;
  int64_t confirmed_ = 0;
  int64_t told_ = 0;  // the highest offset confirmed: the platform holds nothing below it
  std::set<int64_t> inflight_;
  std::deque<int64_t> handled_;
  std::set<int64_t> isHandled_;
  std::vector<int64_t> kept_;
  std::vector<int64_t> isKept_;  // the ids of kept_, sorted
  uint64_t changes_ = 0;
  // Whether kept_ is what a recompute would give as things stand, so that
  // a Done that only adds its own id can skip the walk; and the oldest id
  // in flight at the last recompute (the largest id when none was).
  bool exact_ = false;
  int64_t lastOldest_ = 0;
};

}  // namespace orim::bridges
