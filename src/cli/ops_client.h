// The operator-socket client: how a command finds the running server's
// ops.sock (through daemon.json), sends one JSON call, and tells a live
// server from a leftover socket file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "mcpsock/mcpsock.h"

namespace orim::cli {

// opsSocket: the ops_socket that the data folder's daemon.json names. No
// file: "the agent is not running (no daemon.json in DIR)"; a file without
// the key: the "no operator socket" error; an unreadable, broken or
// incomplete file: the usual place, run/ops.sock of the data folder.
Result<std::string> opsSocket(const std::string& data_dir);

// A socket client: the transport checks the socket's folder before every
// dial and connects to the socket whatever host the URL names.
std::unique_ptr<mcpsock::Transport> opsClient(const std::string& socket);

// One answer: its status and at most the cap of its body.
struct Answer {
  int Status = 0;
  std::string Body;
};
// opsCall sends the request through the client and reads at most `cap`
// bytes of the answer (the rest is ignored).
Result<Answer> opsCall(const base::Context& ctx, const mcpsock::Transport& client, const outbound::Request& req,
                       size_t cap);

// opsJSON sends method path (no body) and decodes a 200 answer; another
// status gives the envelope's "error" text, or "HTTP %d".
Result<json::Value> opsJSON(const base::Context& ctx, const std::string& socket, std::string_view method,
                            std::string_view path);

// The error of a refused answer: the envelope's text, or "HTTP %d".
Error opsRefusal(int status, std::string_view body);

// opsReachable: a client when a server answers on the socket; none and no
// error when no server runs (no daemon.json, no socket file, or nobody
// listening); the two-language "not answering" error otherwise.
Result<std::unique_ptr<mcpsock::Transport>> opsReachable(const base::Context& ctx, const std::string& data_dir);

// deadDial: the failed request means nobody listens on the socket
// (connection refused, or the socket file is gone).
bool deadDial(const Error& err);

}  // namespace orim::cli
