/*
 * Brings up a signed-in server for a benchmark and offers the small HTTP helpers that work needs.
 * StartSignedServe writes the scenario and an engine launcher to disk, builds the environment and
 * command line, waits for the server to announce itself, and only then runs the sign-in. The
 * FakeKelmo inside SignedServe ties both halves together: its variables go into the server's
 * environment, and the same object later approves the sign-in.
 */
#include "signed_serve.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "e2e_bench.h"
#include "mcpsock/mcpsock.h"

namespace orim::e2ebench {

// An HTTP error status still comes back as an ordinary Reply with its body; only a failed round
// trip gives status 0. The whole exchange has 30 s and a 16 MiB body limit.
Reply Call(const std::string& socket, const std::string& base, const std::string& method, const std::string& path,
           const std::string& body) {
  mcpsock::Transport t(socket);
  outbound::Request req;
  req.Method = method;
  req.URL = base + path;
  req.Body = body;
  if (!body.empty()) outbound::HeaderSet(req.Header, "Content-Type", "application/json");
  auto [ctx, cancel] = base::Context().WithTimeout(std::chrono::seconds(30));
  auto r = t.RoundTrip(ctx, req, 16 << 20);
  cancel();
  if (!r) {
    std::fprintf(stderr, "%s %s: %s\n", method.c_str(), path.c_str(), r.error().What().c_str());
    return {};
  }
  return {r->StatusCode, r->Body};
}

std::string Member(const std::string& body, const std::string& key) {
  auto v = json::ParseJSON(body);
  // A body that does not parse gives "", so callers test for emptiness instead of handling a parse
  // error.
  return v ? std::string((*v)[key].Str()) : std::string();
}

namespace {

// Each step depends on the one before: start yields the authorize URL, approving it yields the
// location, and the text pasted from that must be accepted before confirm can report "done".
bool SignIn(const daemon::Instance& in, fakes::FakeKelmo& kelmo) {
  const std::string base = "http://127.0.0.1";
  Reply start = Call(in.OpsSocket, base, "POST", "/kelmo/signin/start", "");
  const std::string authorize = Member(start.body, "authorize_url");
  if (start.status != 200 || authorize.empty()) return false;
  const std::string location = kelmo.Approve(authorize);
  json::Value paste = json::Obj{{"code", kelmo.PasteText(location)}};
  if (Call(in.OpsSocket, base, "POST", "/kelmo/signin/paste", *paste.MarshalJSON()).status != 200) return false;
  Reply confirm = Call(in.OpsSocket, base, "POST", "/kelmo/signin/confirm", R"({"accept":true})");
  return confirm.status == 200 && Member(confirm.body, "state") == "done";
}

}  // namespace

void SignedServe::Dump() {
  if (!proc) return;
  for (const auto& l : proc->Lines()) std::fprintf(stderr, "serve: %s\n", l.c_str());
}

bool StartSignedServe(SignedServe& s, const std::string& dir, const json::Value& scenario,
                      const std::vector<std::string>& wrap, const std::vector<std::string>& extra_env,
                      const std::string& bin) {
  const std::string data = dir + "/data";
  std::filesystem::create_directories(dir + "/home");
  std::ofstream(dir + "/scenario.json") << *scenario.MarshalJSON();
  const std::string engine = dir + "/engine.sh";
  // The temporary stream closes at the end of the statement, so the script is complete before
  // anything runs it. exec replaces the shell, leaving Python under the launcher's own process id.
  std::ofstream(engine) << "#!/bin/sh\nFAKE_ENGINE_SCENARIO='" << dir << "/scenario.json' exec /usr/bin/python3 '"
                        << ORIM_SOURCE_DIR << "/tests/fakes/engine/engine.py' \"$@\"\n";
  ::chmod(engine.c_str(), 0755);

  std::vector<std::string> env = ServeEnv(dir, data);
  // Replaces by position, so it relies on the order of the entries ServeEnv returns.
  env[0] = "PATH=/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : {"ORIM_AGENT_KEY_FILE=" + data + "/secret.key", "ORIM_AGENT_CLAUDE_BIN=" + engine,
                        std::string("ORIM_AGENT_E2E=1")}) {
    env.push_back(e);
  }
  for (const auto& [k, v] : s.kelmo.EnvVars()) env.push_back(k + "=" + v);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<std::string> argv = wrap;
  for (const auto& a : {bin, std::string("serve"), std::string("--api-port"), std::string("0"),
                        std::string("--mcp-port"), std::string("0")}) {
    argv.push_back(a);
  }
  s.proc = std::make_unique<fakes::LineProc>(argv, env);
  // The instance is read only after the " serving " line has appeared. With both ports passed as
  // 0, this is where the caller learns the API port.
  if (!s.proc->WaitFor(" serving ", std::chrono::seconds(120)) || !daemon::ReadInstance(data, s.in)) {
    s.Dump();
    return false;
  }
  if (!SignIn(s.in, s.kelmo)) {
    std::fprintf(stderr, "sign-in failed\n");
    s.Dump();
    return false;
  }
  return true;
}

}  // namespace orim::e2ebench
