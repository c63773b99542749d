// HookTicket: what a route's blocks hook found in memory for a request the
// I/O thread answers next. The handler, called on that thread right after,
// takes it instead of looking again, so it answers what the hook saw (a
// change a moment later is not half seen). Kept per thread (thread_local).
// A hook asked without its handler following leaves one behind: Take gives
// it only to the same request (its address and path).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "httpd/request.h"

namespace orim::api {

template <class T>
class HookTicket {
 public:
  void Leave(const httpd::Request& r, T found) {
    req_ = &r;
    path_ = r.path;
    found_ = std::move(found);
  }
  void Clear() {
    req_ = nullptr;
    found_.reset();
  }
  // Leaves what the hook found for r, or clears the ticket when it found
  // nothing; whether it found something (so the request need not block).
  bool Hold(const httpd::Request& r, std::optional<T> found) {
    if (!found) {
      Clear();
      return false;
    }
    Leave(r, std::move(*found));
    return true;
  }
  std::optional<T> Take(const httpd::Request& r) {
    if (req_ != &r || path_ != r.path) return std::nullopt;
    req_ = nullptr;
    return std::exchange(found_, std::nullopt);
  }

 private:
  const httpd::Request* req_ = nullptr;
  std::string path_;
  std::optional<T> found_;
};

}  // namespace orim::api
