// J parses JSON text in a test; a text that does not parse fails the test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "json/json.h"

namespace orim::rules::testing {

inline json::Value J(const std::string& text) {
  auto v = json::ParseJSON(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

}  // namespace orim::rules::testing
