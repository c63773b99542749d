#include "outbound/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/syserr.h"
#include "base/thread.h"
#include "base/wait.h"

namespace orim::outbound {

using netproxy::IP;

namespace {

// The system pool: a few threads are enough for the lookups of guarded
// requests through a proxy, and the queue bounds what piles up behind a
// resolver that hangs.
constexpr size_t kSystemThreads = 4;
constexpr size_t kSystemQueue = 64;

}  // namespace

struct ResolverPool::Job {
  std::string host;
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  bool abandoned = false;  // the caller stopped waiting before it started
  std::optional<Result<std::vector<IP>>> result;
};

ResolverPool::ResolverPool(size_t threads, size_t queue_cap, LookupFn fn, base::LogFunc log)
    : fn_(std::move(fn)), log_(std::move(log)), queue_cap_(queue_cap), threads_(log_) {
  threads = std::max<size_t>(threads, 1);
  for (size_t i = 0; i < threads; ++i) threads_.Go("outbound resolver", [this](const base::Context&) { Run(); });
}

ResolverPool::~ResolverPool() {
  std::deque<std::shared_ptr<Job>> left;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    left.swap(queue_);
  }
  cv_.notify_all();
  for (auto& j : left) {
    {
      std::lock_guard lock(j->mu);
      j->result = Errorf("lookup {}: resolver stopped", j->host);
      j->done = true;
    }
    j->cv.notify_all();
  }
  threads_.Join();
}

void ResolverPool::Run() {
  base::Guarded("outbound resolver", log_, [this] {
    while (true) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
      }
      bool skip = false;
      {
        std::lock_guard lock(job->mu);
        skip = job->abandoned;
      }
      if (skip) {
        std::lock_guard lock(mu_);
        --running_;
        continue;
      }
      Result<std::vector<IP>> r = Errorf("lookup {}: resolver failed", job->host);
      // A lookup that throws must not end the thread: the caller gets an
      // error and the thread takes the next one.
      if (!base::Guarded("outbound resolver lookup", log_, [&] { r = fn_(job->host); })) {
        r = Errorf("lookup {}: resolver failed", job->host);
      }
      {
        std::lock_guard lock(job->mu);
        job->result = std::move(r);
        job->done = true;
      }
      job->cv.notify_all();
      std::lock_guard lock(mu_);
      --running_;
    }
  });
}

Result<std::vector<IP>> ResolverPool::Lookup(const base::Context& ctx, const std::string& host) {
  TRY(ctx.Err());
  auto job = std::make_shared<Job>();
  job->host = host;
  {
    std::lock_guard lock(mu_);
    if (stop_) return Errorf("lookup {}: resolver stopped", host);
    if (queue_.size() >= queue_cap_) return Errorf("lookup {}: too many lookups waiting", host);
    queue_.push_back(job);
  }
  cv_.notify_one();
  std::unique_lock lock(job->mu);
  if (!base::Wait(job->cv, lock, ctx, [&] { return job->done; })) {
    // A lookup already running goes on in the pool and its result is
    // dropped with the job; one still queued leaves the queue, so the
    // queue holds only lookups someone waits for.
    job->abandoned = true;
    lock.unlock();
    {
      std::lock_guard pool_lock(mu_);
      if (auto it = std::find(queue_.begin(), queue_.end(), job); it != queue_.end()) queue_.erase(it);
    }
    auto err = ctx.Err();
    return err ? Errorf("lookup {}: interrupted", host) : err.error();
  }
  return std::move(*job->result);
}

size_t ResolverPool::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size() + running_;
}

ResolverPool& ResolverPool::System() {
  // Never destroyed: a lookup hanging in the system resolver must not hold
  // up the end of the process.
  static ResolverPool* pool = new ResolverPool(kSystemThreads, kSystemQueue, SystemLookup);
  return *pool;
}

Result<std::vector<IP>> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    const int err = errno;
    if (rc == EAI_NONAME) return Errorf("lookup {}: no such host", host);
    if (rc == EAI_SYSTEM) return Errorf("lookup {}: {}", host, base::ErrnoText(err));
    return Errorf("lookup {}: {}", host, ::gai_strerror(rc));
  }
  std::vector<IP> addrs;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (auto ip = IP::FromSockaddr(a->ai_addr)) {
      if (std::find(addrs.begin(), addrs.end(), *ip) == addrs.end()) addrs.push_back(*ip);
    }
  }
  ::freeaddrinfo(res);
  return addrs;
}

}  // namespace orim::outbound
