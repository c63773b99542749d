// The real engine started directly by a probe: once with all its input
// (RunEngine), or kept open and fed line by line (LiveEngine). Each engine
// is the leader of its own process group.
//
// Test helper tests/realengine: the real engine end to end, in the loopback-only network namespace of
// tests/fakes/gateway/netns.cc: flows through the runner and core with the end-to-end gateway override,
// account mode on the fake /token and the command line as its own program (realengine_agent: key helper and
// hooks) (flow_test.cc), and the engine-contract probes of docs/engine-contract.md (contract_test.cc,
// probe_test.cc; engine.h starts an engine once or keeps it open line by line).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/json.h"

namespace orim::testing {

// The JSON lines of one engine's standard output.
struct EngineLines {
  std::vector<json::Value> lines;
  // The lines of one type (and subtype, when given).
  std::vector<json::Value> Of(std::string_view type, std::string_view subtype = "") const;
  // "type" or "type/subtype" of every line, in order.
  std::vector<std::string> Kinds() const;
  // The texts of the text blocks of the assistant lines, in order.
  std::vector<std::string> AssistantTexts() const;
};

struct EngineRun : EngineLines {
  int exit_code = -1;  // 128 + the signal when one ended it
  std::string stderr_text;
};

// Runs the engine once in `dir`: writes the input lines, closes its input,
// reads its output to the end. A hung engine is ended after two minutes.
EngineRun RunEngine(const std::string& bin, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::string& dir,
                    const std::vector<std::string>& input);

class LiveEngine {
 public:
  LiveEngine(const std::string& bin, const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& dir);
  ~LiveEngine();  // ends the group if it still runs
  LiveEngine(const LiveEngine&) = delete;
  LiveEngine& operator=(const LiveEngine&) = delete;

  bool Started() const { return pid_ > 0; }
  int Pid() const { return pid_; }
  bool Send(const std::string& line);
  void CloseInput();
  // Waits (at most `limit`) until pred holds for the lines read so far
  // (false at once when the output ended without it).
  bool WaitFor(const std::function<bool(const EngineLines&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until this many result lines came.
  bool WaitResults(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));
  EngineLines Lines();
  void SignalGroup(int sig);
  // The exit code (128 + signal) once the engine ended, -1 when it still
  // runs after `limit`.
  int Wait(std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  int in_ = -1;
  int status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  EngineLines lines_;
  bool eof_ = false;
};

// A user line with a text content.
std::string UserLine(const std::string& text);

}  // namespace orim::testing
