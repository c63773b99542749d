/*
 * Runs the outside programs a real-engine test needs and reads back what they leave. The engine's
 * path comes from a shell script's output. The gateway is a python child that shares files with
 * the test in one directory: the script goes in, the port and the request log come out. The
 * constructor returns once the port is known, the child has exited or the wait has run out, so
 * check Ok before using the URL.
 */
#include "fakes/gateway/gateway.h"

#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/poll.h"

extern char** environ;

namespace orim::testing {
namespace {

// A file that is missing gives an empty string, which the wait for the port file takes as "not
// yet".
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The pointers borrow from argv, which outlives the call. posix_spawn does not search PATH, so the
// first argument must be a full path.
int Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

}  // namespace

bool RealEngineRequired() {
  const char* v = std::getenv("ORIM_REQUIRE_REAL_ENGINE");
  return v != nullptr && std::string(v) == "1";
}

RealEngine FindRealEngine() {
  const std::string script = std::string(ORIM_SOURCE_DIR) + "/tests/fakes/gateway/real-engine.sh";
  const std::string version = std::string(ORIM_SOURCE_DIR) + "/tests/data/realengine/claude-code-version";
  // The quotes keep paths with spaces whole; stderr is joined in so that a failure's text ends up
  // in the skip reason.
  const std::string cmd = "'" + script + "' '" + version + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {"", "cannot run real-engine.sh"};
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int status = ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (status != 0) return {"", "real engine not available: " + out};
  // The last line is the path and anything before it is progress: "fetching\n/c/engine" gives
  // "/c/engine".
  auto nl = out.rfind('\n');
  return {nl == std::string::npos ? out : out.substr(nl + 1), ""};
}

// Returns a reference so that other code can set the flag; it is false until then.
bool& InLoopbackNamespace() {
  static bool in = false;
  return in;
}

const RealEngine& SharedRealEngine() {
  // A failure is kept as well: the script is not run again in this process.
  static const RealEngine engine = FindRealEngine();
  return engine;
}

FakeGateway::FakeGateway(const std::string& dir, const std::string& script_json, const std::string& upstream)
    : dir_(dir) {
  {
    // The block closes the file, and so flushes it, before the child starts and reads it.
    std::ofstream f(dir_ + "/gateway-script.json");
    f << script_json;
  }
  // An old port file must go first, or the wait below would take the port of an earlier gateway.
  const std::string port_file = dir_ + "/gateway.port";
  ::unlink(port_file.c_str());
  ::unlink((dir_ + "/gateway-log.jsonl").c_str());  // a new gateway starts a new log
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(ORIM_SOURCE_DIR) + "/tests/fakes/gateway/gateway.py",
                                   "--port-file", port_file, "--script", dir_ + "/gateway-script.json", "--log",
                                   dir_ + "/gateway-log.jsonl"};
  if (!upstream.empty()) argv.insert(argv.end(), {"--upstream", upstream});
  pid_ = Spawn(argv);
  if (pid_ <= 0) return;
  // The port file appears (by rename) once the socket listens.
  (void)fakes::Poll([&] {
    std::string text = ReadFile(port_file);
    if (!text.empty()) {
      port_ = std::atoi(text.c_str());
      return true;
    }
    int status = 0;
    // The child ended before it gave a port. It is reaped here, so pid_ is cleared to keep the
    // destructor from signalling a number that may belong to another process; port_ stays 0 and Ok
    // is false.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }, std::chrono::seconds(10));
}

FakeGateway::~FakeGateway() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waiting for the exit leaves no zombie and no writer on the log.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string FakeGateway::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<json::Value> FakeGateway::Requests() const {
  std::vector<json::Value> out;
  std::ifstream f(dir_ + "/gateway-log.jsonl");
  std::string line;
  while (std::getline(f, line)) {
    auto v = json::ParseJSON(line);
    // A line that does not parse is passed over, such as one the child has only half written; a
    // later call reads the file from the start again.
    if (v) out.push_back(*v);
  }
  return out;
}

std::vector<json::Value> FakeGateway::MessageCalls() const {
  std::vector<json::Value> out;
  for (auto& r : Requests()) {
    std::string path(r["path"].Str());
    // "/v1/messages?beta=true" is cut to "/v1/messages" and counts; "/v1/messages/count_tokens"
    // does not end that way and is left out.
    path = path.substr(0, path.find('?'));
    if (r["method"].Str() == "POST" && path.ends_with("/v1/messages")) out.push_back(r);
  }
  return out;
}

bool FakeGateway::WaitForCalls(size_t n, std::chrono::seconds limit) const {
  // The log is a file the python child appends to: read it until it holds
  // enough calls.
  return fakes::Poll([&] { return MessageCalls().size() >= n; }, limit);
}

std::vector<std::string> OfflineEngineEnv(const std::string& dir, const std::string& gateway_url) {
  ::mkdir((dir + "/home").c_str(), 0700);
  ::mkdir((dir + "/tmp").c_str(), 0700);
  // This is a whole environment, with nothing taken over from the test process, so a key or proxy
  // set there does not get in through it.
  return {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=" + dir + "/home",
      "TMPDIR=" + dir + "/tmp",
      "ANTHROPIC_BASE_URL=" + gateway_url,
      "ANTHROPIC_API_KEY=sk-test-offline",
      "DISABLE_TELEMETRY=1",
      "DISABLE_AUTOUPDATER=1",
      "DISABLE_UPDATES=1",
      "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
      "CLAUDE_CODE_MAX_RETRIES=0",
  };
}

}  // namespace orim::testing
