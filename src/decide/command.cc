// The decide command: scripts inside a run pipe one decision request in
// and read one JSON answer line. The command never talks to the maker's
// service: it posts the request to the local agent's /decide endpoint with
// the run's task secret.
#include <istream>
#include <ostream>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "decide/decide.h"
#include "base/strings.h"
#include "mcpsock/mcpsock.h"
#include "netproxy/ip.h"
#include "taskauth/taskauth.h"

namespace orim::decide {

// Main prints this to the error stream for any argument, "--help" included, and exits with 2.
const char* const kUsage =
    "usage: orim-agent decide < request.json\n"
    "\n"
    "Asks the Orim decision layer one batch of typed questions about a state and prints the answers as JSON.\n"
    "Use it inside a run's Bash or browser scripts; it goes through the local agent, never straight to Orim.\n"
    "\n"
    "Request: {\"state\": {...}, \"instructions\": \"optional\", \"questions\": {\n"
    "  \"<id>\": {\"type\": \"yes_no\", \"ask\": \"...\", \"true_when\": \"...\", \"false_when\": \"...\"},\n"
    "  \"<id>\": {\"type\": \"choice\", \"ask\": \"...\", \"options\": {\"<name>\": \"description or null\", ...}},\n"
    "  \"<id>\": {\"type\": \"score\", \"ask\": \"...\", \"levels\": [\"low\", \"mid\", \"high\"]}}}\n"
    "\n"
    "Answer: {\"status\": \"ok\", \"answers\": {\"<id>\": {\"type\": ..., \"act\": ..., ...}}}. Follow act: "
    "confident_yes,\n"
    "confident_no, an option or level name, or unsure (then judge it yourself). Any other status\n"
    "(unavailable, rate_limited, invalid, too_large) comes with a hint: decide yourself.\n"
    "Exit status 0 whenever an answer is printed; 2 when stdin is not one JSON object.\n";

namespace {

// Limits the whole exchange through the context, and the URL client's own timeout as well.
constexpr std::chrono::seconds kAskTimeout{10};

// Unset and empty variables both come back as "", so callers test for empty alone.
std::string Var(const base::LookupEnv& lookup, std::string_view name) {
  if (!lookup) return {};
  auto v = lookup(std::string(name));
  return v ? *v : std::string();
}

// Refusals such as "unavailable" pass through here too, so they also exit with 0.
int Emit(std::ostream& out, const json::Obj& answer) {
  out << Encode(answer) << "\n";
  out.flush();
  return 0;
}

// The task secret only goes to this machine: a plain http URL whose host
// is a loopback address or localhost.
bool LoopbackHTTP(const boost::urls::url_view& u) {
  if (base::ToLowerASCII(u.scheme()) != "http") return false;
  std::string host(u.encoded_host());
  // A URL holds an IPv6 host in brackets, while the address parser is given the bare form.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (base::ToLowerASCII(host) == "localhost") return true;
  // Names other than localhost are not resolved: they don't parse as an address and are refused.
  auto ip = netproxy::IP::Parse(host);
  return ip && ip->IsLoopback();
}

}  // namespace

// Turns each failure into an "unavailable" answer, so callers have no error to handle. The request
// is sent byte for byte; its fields are not checked here.
json::Obj Ask(const base::Context& ctx0, const base::LookupEnv& lookup, std::string_view request) {
  const std::string secret = Var(lookup, taskauth::kSecretEnv);
  const std::string socket = Var(lookup, "ORIM_AGENT_MCP_SOCKET");
  // A socket takes precedence over the URL variable; the fixed address then just supplies a URL to
  // build the request from.
  const std::string target = socket.empty() ? Var(lookup, "ORIM_AGENT_MCP_URL") : "http://127.0.0.1/mcp";
  if (secret.empty() || target.empty()) return Fail("unavailable", "orim-agent decide only works inside an Orim AI run");
  auto parsed = boost::urls::parse_absolute_uri(target);
  if (!parsed) return Fail("unavailable");
  boost::urls::url endpoint(*parsed);
  endpoint.set_encoded_path("/decide");
  endpoint.remove_query();
  endpoint.remove_fragment();
  // Has to come before the secret is put into the request header.
  if (socket.empty() && !LoopbackHTTP(endpoint)) return Fail("unavailable");

  auto [ctx, cancel] = ctx0.WithTimeout(kAskTimeout);
  // Cancels the timeout context on each way out, the early returns included.
  struct Cancel {
    base::Canceller c;
    ~Cancel() { c(); }
  } on_exit{cancel};
  outbound::Request req;
  req.Method = "POST";
  req.URL = std::string(endpoint.buffer());
  req.Body = std::string(request);
  outbound::HeaderSet(req.Header, "Content-Type", "application/json");
  taskauth::Set(req.Header, secret);

  int status = 0;
  std::string body;
  if (!socket.empty()) {
    mcpsock::Transport tr(socket);
    tr.KeepAlive = false;
    auto resp = tr.RoundTrip(ctx, req, kMaxAnswer);
    if (!resp) return Fail("unavailable");
    status = resp->StatusCode;
    body = std::move(resp->Body);
  } else {
    outbound::Options o;
    o.Timeout = kAskTimeout;
    o.MaxResponse = kMaxAnswer;
    auto client = outbound::New(std::move(o));
    auto resp = client.Transport().RoundTrip(ctx, req);
    if (!resp) return Fail("unavailable");
    auto text = outbound::ReadCapped(*resp, kMaxAnswer);
    if (!text) return Fail("unavailable");
    status = resp->StatusCode;
    body = std::move(*text);
  }
  if (status != 200) return Fail("unavailable");
  auto v = json::ParseJSON(body);
  if (!v || !v->IsObj()) return Fail("unavailable");
  const json::Obj& o = *v->IfObj();
  // An answer is recognised by "status" being its first member, with a string value. Fail and
  // Prepared::Answer build their objects in that order, and a change there would make this refuse
  // them.
  if (o.empty() || o.Members().front().Key != "status" || !o.Members().front().Val.IsString()) {
    return Fail("unavailable");
  }
  return o;
}

int Main(const base::Context& ctx, const base::LookupEnv& lookup, const std::vector<std::string>& args,
         std::istream& in, std::ostream& out, std::ostream& err) {
  if (!args.empty()) {
    err << kUsage;
    return 2;
  }
  std::string data;
  // One byte over the limit, so that a request of exactly kMaxRequest bytes can be told from a
  // longer one without reading the rest.
  data.resize(kMaxRequest + 1);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // Input shorter than the buffer sets the stream's eof and fail bits, which is the normal case;
  // bad means a real read error.
  if (in.bad()) {
    err << "orim-agent decide: can't read stdin\n";
    return 2;
  }
  data.resize(static_cast<size_t>(in.gcount()));
  // Checked before parsing, since a request cut off at the limit would be reported as broken JSON.
  // Too large is an answer with exit status 0, malformed input exits with 2.
  if (data.size() > kMaxRequest) return Emit(out, Fail("too_large", "The request is over 1 MiB"));
  auto v = json::ParseJSON(data);
  if (!v) {
    err << "orim-agent decide: stdin is not valid JSON\n";
    return 2;
  }
  if (!v->IsObj()) {
    err << "orim-agent decide: stdin must be one JSON object with state and questions\n";
    return 2;
  }
  // Parsing served as a check; the original text is what gets sent.
  return Emit(out, Ask(ctx, lookup, data));
}

}  // namespace orim::decide
