// The runner tests' fixture: a store and a registry in a private folder,
// the fake engine behind a "claude" script, and helpers that wait for task
// states and read what the engine saw.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/clocks.h"
#include "json/json.h"
#include "registry/registry.h"
#include "runner/runner.h"
#include "runner/runner_access.h"
#include "store/store_fixture.h"
#include "winproc/proc_fixture.h"

namespace orim::runner {

namespace testing {

using store::testing::TempDir;

// A python3 that runs the fake engine.
std::string Python();
std::string EnginePy();

using runner::GroupMembers;
using winproc::testing::WaitGone;

// Stand-ins of the account seams: a limit probe answering what it was
// told, and a token source handing out fixed tokens.
class FakeLimits : public LimitSource {
 public:
  void DropWallet() override { ++drops; }
  Result<std::optional<Limit>> ProbeLimit(const base::Context&) override {
    ++probes;
    if (err) return *err;
    return limit;
  }
  std::optional<Limit> limit;
  std::optional<Error> err;
  int probes = 0;
  int drops = 0;
};

class FakeTokens : public KelmoTokens {
 public:
  Result<std::string> APIToken(const base::Context&) override { return std::string("api-token"); }
  Result<std::string> LLMToken(const base::Context&) override { return std::string("llm-token"); }
  Result<std::string> MCPToken(const base::Context&) override { return std::string("mcp-token"); }
};

// A limit of the kind, every other field at its zero.
inline Limit LimitOf(const std::string& kind) {
  Limit l;
  l.Kind = kind;
  return l;
}

// This test program started again for one test (winproc's test fixture).
using winproc::testing::SelfRun;
using winproc::testing::StartSelf;

// The configuration of a test folder (its fake engine at bin/claude).
config::Config TestConfig(const std::string& dir);
// The environment and helper hooks every test runner gets.
void FillRunner(Runner& r);

// Ends every run before the runner goes (its threads hold it).
struct RunnerDeleter {
  void operator()(Runner* r) const;
};
using RunnerPtr = std::unique_ptr<Runner, RunnerDeleter>;

// The server of a child started by StartSelf: a runner over the store of
// the parent's folder that has made one scheduling pass. On failure it
// prints why (on standard output, which the parent reads) and is empty.
struct ChildServer {
  std::unique_ptr<store::Store> st;
  std::unique_ptr<registry::Registry> reg;
  RunnerPtr r;  // its runs end with it
};
std::optional<ChildServer> ServeChild(const std::string& dir);
// The process id written in the file (0 when none).
int ReadPidFile(const std::string& path);

class RunnerTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // In a child started by StartSelf: drops the fixture's store and folder
  // (the child is killed, so they would stay behind).
  void DropFixture();
  // A runner over the fixture's store and registry, with hooks that record
  // log lines and ends.
  RunnerPtr NewRunner();
  // Writes the scenario (its "log" is set to the fixture's engine log).
  void Scenario(std::string_view json_text);
  // Adds a queued task (kind "task" or "chat") and gives its id.
  int64_t AddTask(const std::string& kind = "task", const std::string& prompt = "hello",
                  bool batch = false, std::optional<int64_t> agent = std::nullopt, const std::string& model = "");
  store::Task Task(int64_t id);
  // Starts the task through one scheduling pass of a new runner.
  RunnerPtr StartOne(int64_t id);
  // The process id the engine wrote into the file in its task folder.
  int ReadPid(int64_t task, const std::string& name);
  // Waits until the task has the status (at most 20 s).
  bool WaitStatus(int64_t id, const std::string& status);
  // Waits until no run of the runner is live (at most 20 s).
  bool WaitIdle(Runner& r);
  // The engine's records of one kind, in order.
  std::vector<json::Value> EngineLog(const std::string& kind);
  std::vector<std::string> Logs();
  int Ends(int64_t id);

  fakes::ManualClocks clocks_;  // for the tests that fix the runner's time
  TempDir dir_;
  // The store's clocks; a test sets them before SetUp.
  base::Clocks* store_clocks_ = &base::RealClocks();
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<registry::Registry> reg_;
  config::Config cfg_;
  base::Context ctx_;
  std::string scenario_;
  std::string engine_log_;
  std::string claude_;  // the fake engine's script
  std::shared_ptr<bus::Subscription> sub_;

  std::mutex mu_;
  std::vector<std::string> logs_;
  std::map<int64_t, int> ends_;
};

}  // namespace testing
}  // namespace orim::runner
