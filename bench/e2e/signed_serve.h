// A signed-in `orim-agent-e2e serve` for the end-to-end benchmarks: a fresh
// folder, the fake engine (tests/fakes/engine) run with a scenario, the
// fake account service in this process, and the sign-in over the operator
// socket as `orim-agent login` does it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/instance.h"
#include "fakes/kelmo/kelmo.h"
#include "fakes/proc/proc.h"
#include "json/json.h"

namespace orim::e2ebench {

struct Reply {
  int status = 0;
  std::string body;
};

// One request to base + path: over the unix socket `socket`, or plain
// loopback TCP when it is empty. status 0 when it failed (printed).
Reply Call(const std::string& socket, const std::string& base, const std::string& method, const std::string& path,
           const std::string& body);

// The text member `key` of a JSON object body ("" when absent).
std::string Member(const std::string& body, const std::string& key);

struct SignedServe {
  fakes::FakeKelmo kelmo;
  std::unique_ptr<fakes::LineProc> proc;  // the program started (wrapped or not)
  daemon::Instance in;                    // in.PID is the server itself
  void Dump();                            // its output to stderr
};

// Starts serve on a fresh folder under dir with the fake engine playing
// `scenario`, waits until it serves and signs it in. `wrap` goes before the
// program (a profiler, say); `extra_env` is added to its environment. False
// (with the server's output printed) when any step failed.
bool StartSignedServe(SignedServe& s, const std::string& dir, const json::Value& scenario,
                      const std::vector<std::string>& wrap = {}, const std::vector<std::string>& extra_env = {},
                      const std::string& bin = ORIM_AGENT_E2E_BIN);

}  // namespace orim::e2ebench
