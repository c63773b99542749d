// The token helpers the engine runs back (the LLM key helper and the MCP
// headers helper) and the one-off engine check session.
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "mcpsock/mcpsock.h"
#include "runner/runfiles.h"
#include "runner/runner.h"
#include "taskauth/taskauth.h"
#include "winacl/winacl.h"

namespace orim::runner {

namespace {

inline constexpr int64_t kMaxHelperAnswer = 65536;

std::string Look(const base::LookupEnv& lookup, const std::string& name) {
  return lookup ? lookup(name).value_or("") : std::string();
}

// The base URL of the MCP endpoint and the transport that reaches it: the
// socket when one is named (checked before each connection), else the URL.
std::pair<std::string, std::unique_ptr<mcpsock::Transport>> helperTarget(const base::LookupEnv& lookup) {
  const std::string sock = Look(lookup, "ORIM_AGENT_MCP_SOCKET");
  if (!sock.empty()) {
    auto tr = mcpsock::NewTransport(sock);
    tr->KeepAlive = false;
    return {"http://127.0.0.1/mcp", std::move(tr)};
  }
  auto tr = mcpsock::NewTransport("");
  tr->KeepAlive = false;
  return {Look(lookup, "ORIM_AGENT_MCP_URL"), std::move(tr)};
}

// The path and query resolved against base; empty when base does not parse.
std::string Resolve(const std::string& base, const std::string& ref) {
  auto b = boost::urls::parse_uri(base);
  if (!b) return "";
  auto r = boost::urls::parse_uri_reference(ref);
  if (!r) return "";
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *r, out)) return "";
  return std::string(out.buffer());
}

Result<std::string> Get(const base::Context& ctx, const mcpsock::Transport& tr, const std::string& url,
                        const std::string& secret, bool only_200) {
  outbound::Request req;
  req.Method = "GET";
  req.URL = url;
  taskauth::Set(req.Header, secret);
  auto resp = TRY(tr.RoundTrip(ctx, req, kMaxHelperAnswer));
  const bool ok = only_200 ? resp.StatusCode == 200 : resp.StatusCode >= 200 && resp.StatusCode <= 299;
  if (!ok) return Errorf("HTTP {}", resp.StatusCode);
  return resp.Body;
}

}  // namespace

std::string pyQuote(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string TokenURL(const std::string& base, const std::string& name, const std::string& server_url) {
  std::string u = Resolve(base, "/token");
  if (u.empty()) return "";
  u += "?server=" + pyQuote(name);
  if (!server_url.empty()) u += "&url=" + pyQuote(server_url);
  return u;
}

std::string LLMToken(const base::Context& ctx, const base::LookupEnv& lookup, std::chrono::milliseconds budget) {
  const std::string secret = Look(lookup, "ORIM_AGENT_TASK_SECRET");
  auto [base, tr] = helperTarget(lookup);
  if (secret.empty() || base.empty()) return "";
  const std::string url = Resolve(base, "/token?kind=llm");
  if (url.empty()) return "";
  auto [c, cancel] = ctx.WithTimeout(budget);
  auto body = Get(c, *tr, url, secret, true);
  cancel();
  if (!body) return "";
  auto v = json::ParseJSON(*body);
  if (!v || !v->IsObj()) return "";
  const json::Value* t = v->Get("token");
  if (t == nullptr || !t->IsString()) return "";
  std::string tok(t->Str());
  if (tok.find_first_of(" \t\r\n") != std::string::npos) return "";
  return tok;
}

std::optional<std::map<std::string, std::string>> TokenHeaders(const base::Context& ctx, const base::LookupEnv& lookup,
                                                              std::chrono::milliseconds budget) {
  const std::string name = Look(lookup, "CLAUDE_CODE_MCP_SERVER_NAME");
  const std::string secret = Look(lookup, "ORIM_AGENT_TASK_SECRET");
  auto [base, tr] = helperTarget(lookup);
  if (name.empty() || secret.empty() || base.empty()) return std::nullopt;
  const std::string url = TokenURL(base, name, Look(lookup, "CLAUDE_CODE_MCP_SERVER_URL"));
  if (url.empty()) return std::nullopt;
  auto [c, cancel] = ctx.WithTimeout(budget);
  auto body = Get(c, *tr, url, secret, false);
  cancel();
  if (!body) return std::nullopt;
  auto v = json::ParseJSON(*body);
  if (!v || !v->IsObj()) return std::nullopt;
  const json::Value* h = v->Get("headers");
  if (h == nullptr || !h->IsObj()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& m : *h->IfObj()) {
    if (!m.Val.IsString()) return std::nullopt;
    out[m.Key] = std::string(m.Val.Str());
  }
  return out;
}

int LLMTokenMain(const base::Context& ctx, const base::LookupEnv& lookup, std::ostream& out, std::ostream& err) {
  std::string tok = LLMToken(ctx, lookup, kHelperBudget);
  if (!tok.empty()) {
    out << tok << "\n" << std::flush;
    return 0;
  }
  err << "orim-agent token helper: no Orim sign-in token\n" << std::flush;
  return 1;
}

int TokenHelperMain(const base::Context& ctx, const base::LookupEnv& lookup, std::ostream& out, std::ostream& err) {
  auto headers = TokenHeaders(ctx, lookup, kHelperBudget);
  json::Obj o;
  if (headers) {
    for (const auto& [k, v] : *headers) o.Add(k, v);  // std::map: sorted
  }
  auto text = json::PyDumps(o, true);
  out << (text ? *text : std::string("{}")) << "\n" << std::flush;
  if (!headers) err << "orim-agent token helper: no token\n" << std::flush;
  return headers && !headers->empty() ? 0 : 1;
}

Result<Runner::CheckSessionResult> Runner::CheckSession(const base::Context& ctx, const std::vector<std::string>& args) {
  runner::Auth a = TRY(Auth(ctx));
  const std::string secret = newSecret();
  auto unregister = AddSecret(secret, 0);
  auto env = RunEnv(ctx, secret);
  if (!env) {
    unregister();
    return Fail(env.error());
  }
  const std::string dir = Cfg.DataDir + "/run";
  if (auto r = winacl::MkdirAll(dir, 0700); !r) {
    unregister();
    return Fail(r.error());
  }
  const std::string path = dir + "/check-" + secret.substr(0, 12) + ".settings.json";
  if (auto r = writeJSONFile(path, json::Obj{{"apiKeyHelper", a.Helper}}); !r) {
    unregister();
    return Fail(r.error());
  }
  CheckSessionResult out;
  out.Env = std::move(*env);
  out.Args = args;
  out.Args.push_back("--settings");
  out.Args.push_back(path);
  out.Cleanup = [unregister, path] {
    unregister();
    ::unlink(path.c_str());
  };
  return out;
}

}  // namespace orim::runner
