/*
 * Finds the running agent's operator socket, sends requests over it and turns poor answers into
 * errors a person can read. opsSocket gives the path and opsClient the transport; opsJSON runs a
 * request through opsCall and decodes the answer, or hands a status other than 200 to opsRefusal.
 * opsReachable only probes, with deadDial telling a socket nobody serves from other failures.
 */
#include "cli/ops_client.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/strings.h"
#include "base/syserr.h"
#include "daemon/instance.h"
#include "paths/paths.h"

namespace orim::cli {
namespace {

constexpr size_t kAnswerCap = 1 << 20;

}  // namespace

Result<std::string> opsSocket(const std::string& data_dir) {
  daemon::Instance in;
  auto r = daemon::ReadInstance(data_dir, in);
  if (r) {
    if (!in.OpsSocket.empty()) return in.OpsSocket;
    return Error(
        "the running agent has no operator socket (an older version, or it could not bind one: see its log); "
        "restart it, or use the UI");
  }
  // Only a missing file counts as "not running"; any other read failure falls through to the usual
  // path, so a damaged file does not hide a live server.
  if (base::IsNotExist(r.error())) {
    return Errorf("the agent is not running (no {} in {})", "daemon.json", data_dir);
  }
  // Unreadable, not JSON or incomplete: the socket's usual place.
  return paths::Join({data_dir, "run", "ops.sock"});
}

std::unique_ptr<mcpsock::Transport> opsClient(const std::string& socket) { return mcpsock::NewTransport(socket); }

Error opsRefusal(int status, std::string_view body) {
  auto v = json::ParseJSON(body);
  if (v && v->IsObj()) {
    const std::string_view text = (*v)["error"].Str();
    if (!text.empty()) return Error(std::string(text));
  }
  return Errorf("HTTP {}", status);
}

Result<Answer> opsCall(const base::Context& ctx, const mcpsock::Transport& client, const outbound::Request& req,
                       size_t cap) {
  Answer a;
  mcpsock::StreamHandler h;
  h.OnResponse = [&](int status, const outbound::Header&) { a.Status = status; };
  h.OnData = [&](std::string_view data) {
    // The body never passes the cap, so the subtraction cannot wrap. With a cap of 10 and 7 bytes
    // held, a chunk of 5 adds 3 and the handler returns false.
    a.Body.append(data.substr(0, cap - a.Body.size()));
    return a.Body.size() < cap;  // the rest of a longer answer is ignored
  };
  TRY(client.Stream(ctx, req, h));
  return a;
}

Result<json::Value> opsJSON(const base::Context& ctx, const std::string& socket, std::string_view method,
                            std::string_view path) {
  auto client = opsClient(socket);
  outbound::Request req;
  req.Method = std::string(method);
  // The path is appended as it is, so it must bring its leading slash.
  req.URL = "http://127.0.0.1" + std::string(path);
  auto resp = opsCall(ctx, *client, req, kAnswerCap);
  if (!resp) {
    return Wrap(resp.error(),
                fmt::format("cannot reach the running agent on {} (is it running? orim-agent doctor)", socket));
  }
  if (resp->Status != 200) return opsRefusal(resp->Status, resp->Body);
  auto v = json::ParseJSON(resp->Body);
  if (!v) return Wrap(v.error(), "unreadable answer from the agent");
  return *v;
}

bool deadDial(const Error& err) {
  // Walks the causes, since the dial's errno may sit under wrapping errors; the text is the
  // fallback where no such code is found.
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    const int code = base::PathErrorCode(*e);
    if (code == ECONNREFUSED || code == ENOENT) return true;
    const std::string text = base::ToLowerASCII(e->What());
    if (text.find("connection refused") != std::string::npos ||
        text.find("no such file or directory") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A successful result may hold a null pointer, so callers test both the result and the client.
Result<std::unique_ptr<mcpsock::Transport>> opsReachable(const base::Context& ctx, const std::string& data_dir) {
  auto socket = opsSocket(data_dir);
  if (!socket) return std::unique_ptr<mcpsock::Transport>();
  struct stat st {};
  if (::lstat(socket->c_str(), &st) != 0) return std::unique_ptr<mcpsock::Transport>();
  auto client = opsClient(*socket);
  auto [pctx, cancel] = ctx.WithTimeout(std::chrono::seconds(3));
  outbound::Request req;
  req.URL = "http://127.0.0.1/";
  auto resp = client->RoundTrip(pctx, req, 64 << 10);
  cancel();
  // Whatever its status, an answer within the three seconds proves a live server.
  if (resp) return client;
  if (deadDial(resp.error())) return std::unique_ptr<mcpsock::Transport>();
  return Error(
      "دیمون جواب نمی\u200cدهد؛ دوباره امتحان کن یا آن را متوقف کن (the running agent is not answering on its "
      "operator socket: try again, or stop it first)");
}

}  // namespace orim::cli
