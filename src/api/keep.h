// Answers a route keeps between requests while nothing they were made from
// has changed: each is filed under a stamp (the source it was read from and
// the counts that move on with every change of what it read) and a key of
// the request (its query text, a flag), and is served only under the same
// stamp, younger than the keep's lifetime when it has one. A new stamp
// drops every answer made under an older one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace orim::api {

struct KeepStamp {
  const void* source = nullptr;  // what the answer was read through
  uint64_t version = 0;          // e.g. the store's commit count
  uint64_t settings = 0;         // e.g. the settings generation
  bool operator==(const KeepStamp&) const = default;
};

template <class T>
class Keep {
 public:
  using Clock = std::chrono::steady_clock;
  // At most `most` keys are kept under one stamp; past that a new key
  // replaces them all.
  explicit Keep(std::optional<Clock::duration> max_age = std::nullopt, size_t most = 16)
      : max_age_(max_age), most_(most) {}

  std::optional<T> Find(const KeepStamp& stamp, std::string_view key) const {
    std::lock_guard lock(mu_);
    const Entry* e = find(stamp, key);
    if (e == nullptr) return std::nullopt;
    return e->value;
  }

  // Files value under stamp, which the caller took before it began to read.
  // An answer of an older stamp than the one kept is not filed.
  void Put(const KeepStamp& stamp, std::string key, T value) {
    std::lock_guard lock(mu_);
    if (!(stamp == stamp_)) {
      if (stamp.source == stamp_.source &&
          std::tie(stamp.version, stamp.settings) < std::tie(stamp_.version, stamp_.settings) && !kept_.empty()) {
        return;
      }
      kept_.clear();
      stamp_ = stamp;
    }
    if (kept_.size() >= most_ && !kept_.contains(key)) kept_.clear();
    kept_.insert_or_assign(std::move(key), Entry{std::move(value), Clock::now()});
  }

 private:
  struct Entry {
    T value;
    Clock::time_point made;
  };
  const Entry* find(const KeepStamp& stamp, std::string_view key) const {
    if (!(stamp == stamp_)) return nullptr;
    auto it = kept_.find(key);
    if (it == kept_.end()) return nullptr;
    if (max_age_ && Clock::now() - it->second.made >= *max_age_) return nullptr;
    return &it->second;
  }

  mutable std::mutex mu_;
  std::optional<Clock::duration> max_age_;
  size_t most_;
  KeepStamp stamp_;
  std::map<std::string, Entry, std::less<>> kept_;
};

}  // namespace orim::api
