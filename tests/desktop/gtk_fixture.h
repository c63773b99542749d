// Helpers of the tests that run the real GTK shell: a server that answers
// every page with a blank one, and a bounded wait for what the shell does
// on its own thread.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "desktop/app.h"
#include "fakes/waitfor.h"

namespace orim::desktop::testing {

class BlankServer : public PageServer {
 public:
  PageResponse Serve(const PageRequest&) override { return {200, {}, "<!doctype html><title>Orim AI</title>"}; }
  void Stream(const base::Context&, std::string_view, const std::string&, StreamConn&) override {}
};

// Whether f holds within 30 s (scaled like every wait of the suite).
template <class F>
bool Eventually(F f) {
  return fakes::Poll(f, std::chrono::seconds(30));
}

}  // namespace orim::desktop::testing
