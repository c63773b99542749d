// WaitFor: polls a predicate (fakes/poll.h: a short back-off, the budget
// scaled by ORIM_TEST_TIME_SCALE) until it holds, and fails the test with
// the place and what was waited for when the budget runs out. Every wait
// for a state a test can observe goes through it (or through Poll, where
// "not yet" is an answer the caller reports itself).
#pragma once

#include <chrono>
#include <functional>
#include <source_location>
#include <string>

#include <gtest/gtest.h>

#include "fakes/poll.h"

namespace orim::fakes {

// Poll, and a test failure naming what and where when the budget ran out.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds budget = std::chrono::seconds(30),
                    const std::string& what = "", std::source_location at = std::source_location::current()) {
  if (Poll(pred, budget)) return true;
  ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line()))
      << "waited " << Scaled(budget).count() << " ms" << (what.empty() ? std::string() : " for " + what)
      << " in vain (ORIM_TEST_TIME_SCALE gives slow machines more time)";
  return false;
}

}  // namespace orim::fakes
