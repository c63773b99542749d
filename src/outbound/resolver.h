// Host-name lookups under a context. The system resolver blocks and cannot
// be interrupted, so lookups run on a small fixed pool of threads fed by a
// bounded queue: a caller whose context ends returns at once while its
// lookup finishes in the pool, and however many callers give up, the
// number of threads stays fixed. A full queue refuses a lookup at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "netproxy/ip.h"

namespace orim::outbound {

class ResolverPool {
 public:
  // A blocking lookup: the addresses of a host name, or the error text.
  using LookupFn = std::function<Result<std::vector<netproxy::IP>>(const std::string& host)>;

  // threads lookups run at once; at most queue_cap more wait for a thread.
  ResolverPool(size_t threads, size_t queue_cap, LookupFn fn, base::LogFunc log = {});
  // Stops the threads after the lookups they are running; lookups still
  // queued fail. Waits for the running ones.
  ~ResolverPool();
  ResolverPool(const ResolverPool&) = delete;
  ResolverPool& operator=(const ResolverPool&) = delete;

  // Lookup runs fn(host) on a pool thread and waits for it under ctx.
  Result<std::vector<netproxy::IP>> Lookup(const base::Context& ctx, const std::string& host);

  // How many lookups are queued or running now (for tests and benchmarks).
  size_t Pending() const;

  // The process's pool over the system resolver (getaddrinfo), made on
  // first use and kept until the process ends.
  static ResolverPool& System();

 private:
  struct Job;
  void Run();

  LookupFn fn_;
  base::LogFunc log_;
  size_t queue_cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  size_t running_ = 0;
  bool stop_ = false;
  base::TaskGroup threads_;  // last: joined before the queue goes
};

// SystemLookup resolves a host name with getaddrinfo (both families,
// duplicates dropped); it blocks.
Result<std::vector<netproxy::IP>> SystemLookup(const std::string& host);

}  // namespace orim::outbound
