#include "base/wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "base/syserr.h"

namespace orim::base {

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  n_ += n;
  if (n_ <= 0) cv_.notify_all();
}

bool WaitGroup::Wait(const Context& ctx) const {
  std::unique_lock lock(mu_);
  return base::Wait(cv_, lock, ctx, [&] { return n_ <= 0; });
}

namespace {

// One eventfd per thread, written by a stop callback to wake that thread's
// poll. The callback is destroyed (and so finished) before the descriptor is
// drained, so no wake-up of one wait leaks into the next.
struct Waker {
  int fd = -1;
  Waker() { fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  ~Waker() {
    if (fd >= 0) close(fd);
  }
  void Drain() const {
    uint64_t v;
    while (read(fd, &v, sizeof v) == sizeof v) {
    }
  }
};

int PollTimeout(std::optional<Clock::time_point> end) {
  if (!end) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

}  // namespace

Result<short> WaitFD(const Context& ctx, int fd, short events,
                     std::optional<Clock::time_point> until) {
  TRY(ctx.Err());
  thread_local Waker waker;
  if (waker.fd < 0) return Error(fmt::format("wait: eventfd: {}", ErrnoText(errno)));
  auto end = EarlierDeadline(ctx, until);
  auto token = ctx.StopToken();
  struct Drainer {
    ~Drainer() { waker.Drain(); }
  };
  Drainer drain_after;  // runs after the callback below is gone
  std::optional<std::stop_callback<std::function<void()>>> wake;
  if (token.stop_possible()) {
    int wfd = waker.fd;
    wake.emplace(token, std::function<void()>([wfd] {
                   uint64_t one = 1;
                   ssize_t n = write(wfd, &one, sizeof one);
                   (void)n;
                 }));
  }
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {waker.fd, POLLIN, 0}};
    int n = poll(p, 2, PollTimeout(end));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("wait: poll: {}", ErrnoText(errno)));
    }
    if (p[0].revents != 0) return p[0].revents;
    if (token.stop_requested() || (ctx.Deadline() && Clock::now() >= *ctx.Deadline())) {
      TRY(ctx.Err());
    }
    if (end && Clock::now() >= *end) {
      return Error(kErrDeadlineExceeded, "wait: deadline passed");
    }
  }
}

}  // namespace orim::base
