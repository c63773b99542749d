// Records the OAuth client's hook calls as lines, for the connector tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "connectors/oauth.h"

namespace orim::connectors::testing {

// Tests compare these lines literally, so their wording is part of the tests.
struct Recorder : Hooks {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string s) {
    // Hooks may be called from several threads at once.
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(std::move(s));
  }
  // Returns a copy made under the lock; reading calls directly is for moments when no hook can
  // run.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }
  void GoogleEvent(const base::Context&, const std::string& s, const std::string& e) override { add("google " + s + " " + e); }
  void NeedsSignin(const base::Context&, const std::string& n, const std::string& m) override { add("needs " + n + " " + m); }
  void SignedIn(const base::Context&, const std::string& n) override { add("signed " + n); }
  void SigninEvent(const base::Context&, const std::string& n, const std::string& s, const std::string& e) override {
    // An empty error adds no trailing space here, unlike in GoogleEvent.
    add("event " + n + " " + s + (e.empty() ? "" : " " + e));
  }
};

}  // namespace orim::connectors::testing
