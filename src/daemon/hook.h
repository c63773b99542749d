// Hook: a function that is set once, after the services that call it were
// made. The daemon builds its services in dependency order; where an
// earlier service must call into a later one (the account manager's change
// notice reaching the core, the runner's engine note read from the
// background installer), the earlier one is handed a call through a Hook
// made before both, and the wiring sets the Hook once the later service
// stands (layers.h lists every such binding). Until then a call does
// nothing (and answers R{}).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace orim::daemon {

template <class Sig>
class Hook;

template <class R, class... Args>
class Hook<R(Args...)> {
 public:
  // Sets the function; a second Set is a wiring error.
  void Set(std::function<R(Args...)> f) {
    std::lock_guard lock(mu_);
    if (f_) throw std::logic_error("daemon: hook set twice");
    f_ = std::move(f);
  }

  R operator()(Args... args) const {
    std::function<R(Args...)> f;
    {
      std::lock_guard lock(mu_);
      f = f_;
    }
    if (!f) return R();
    return f(std::forward<Args>(args)...);
  }

  // The call the earlier service is handed; it holds the hook alive.
  static std::function<R(Args...)> Call(const std::shared_ptr<Hook>& h) {
    return [h](Args... args) { return (*h)(std::forward<Args>(args)...); };
  }

 private:
  mutable std::mutex mu_;
  std::function<R(Args...)> f_;
};

}  // namespace orim::daemon
