// The top of every thread the program starts. An exception is a programming
// error, but one that escapes a thread's body would end the whole process;
// Guarded catches it, logs one line naming the thread, and returns.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

#include "base/log.h"

namespace orim::base {

// Guarded runs body(); an exception that escapes is logged as
// "<what>: unexpected exception: <text>" and swallowed. Returns false when
// the body threw.
template <class Body>
bool Guarded(std::string_view what, const LogFunc& log, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (const std::exception& e) {
    Logf(log, "{}: unexpected exception: {}", what, e.what());
  } catch (...) {
    Logf(log, "{}: unexpected exception", what);
  }
  return false;
}

}  // namespace orim::base
