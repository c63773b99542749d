/*
 * Formats Server-Sent Events and the common replies for any ResponseWriter, and answers requests
 * in process with a MemoryWriter that gathers the response instead of sending it. ServeInProcess
 * builds a Request, runs the router or handler against a fresh writer and takes the result out of
 * it. In the writer a status of 0 means not started, and Reply and WriteHeader both refuse once it
 * is set. Body bytes go to the sink if there is one, otherwise into body_, or stay in the owner's
 * memory until Take or a later Write copies them.
 */
#include "httpd/writer.h"

#include <boost/beast/http/status.hpp>

#include "httpd/router.h"
#include "httpd/server.h"

namespace orim::httpd {

std::string FormatSSE(const SSEEvent& ev) {
  std::string out;
  if (!ev.event.empty()) out += "event: " + ev.event + "\n";
  if (!ev.id.empty()) out += "id: " + ev.id + "\n";
  if (ev.retry_ms) out += "retry: " + std::to_string(*ev.retry_ms) + "\n";
  std::string_view d = ev.data;
  // "a\nb" gives two data lines, "a\n" gives "a" and an empty one, and empty data still gives one
  // empty data line.
  for (;;) {
    auto nl = d.find('\n');
    out += "data: ";
    out += d.substr(0, nl);
    out += '\n';
    if (nl == std::string_view::npos) break;
    d.remove_prefix(nl + 1);
  }
  out += '\n';
  return out;
}

Result<void> ResponseWriter::StartSSE() {
  Header().Set("Content-Type", "text/event-stream");
  Header().Set("Cache-Control", "no-cache");
  // An event stream has no length known up front; a leftover Content-Length would stop it from
  // being chunked.
  Header().Del("Content-Length");
  return WriteHeader(200);
}

Result<void> ResponseWriter::SendComment(std::string_view text) {
  std::string line = ": ";
  line += text;
  line += "\n\n";
  return Write(line);
}

std::string_view StatusText(int status) {
  auto s = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return {s.data(), s.size()};
}

Result<void> ReplyJSON(ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  return w.Reply(status, json);
}

Result<void> ReplyStatus(ResponseWriter& w, int status) {
  std::string body(StatusText(status));
  body += '\n';
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  return w.Reply(status, body);
}

// ---- MemoryWriter ------------------------------------------------------

Result<void> MemoryWriter::begin(int status, std::string_view body) {
  // Checked before the headers are touched, so a refused second reply leaves those of the first
  // intact.
  if (status_ != 0) return Error(kErrAlreadyStarted, "response already started");
  if (!body.empty() && !header_.Has("Content-Type")) {
    header_.Set("Content-Type", "text/plain; charset=utf-8");
  }
  header_.Set("Content-Length", std::to_string(body.size()));
  status_ = status;
  if (on_header_) on_header_(status_, header_);
  return Ok();
}

Result<void> MemoryWriter::Reply(int status, std::string_view body) {
  TRY(begin(status, body));
  if (sink_) return sink_(body);
  body_.append(body);
  return Ok();
}

Result<void> MemoryWriter::ReplyHeld(int status, std::string_view body, std::shared_ptr<const void> owner) {
  // A sink is handed the bytes at once, and without an owner nothing would keep them alive, so
  // neither case can hold the body.
  if (sink_ || !owner) return Reply(status, body);
  TRY(begin(status, body));
  held_ = std::move(owner);
  held_body_ = body;
  return Ok();
}

Result<void> MemoryWriter::WriteHeader(int status) {
  if (status_ != 0) return Error(kErrAlreadyStarted, "response already started");
  status_ = status;
  streamed_ = true;
  if (on_header_) on_header_(status_, header_);
  return Ok();
}

Result<void> MemoryWriter::Write(std::string_view data) {
  if (status_ == 0) TRY(WriteHeader(200));
  if (sink_) return sink_(data);
  // The held bytes belong to the owner and cannot be appended to, so they are copied into body_
  // before the owner is released.
  if (held_) {
    body_.assign(held_body_);
    held_.reset();
  }
  body_.append(data);
  return Ok();
}

Result<std::unique_ptr<WebSocket>> MemoryWriter::Upgrade(const UpgradeOptions&) {
  return Error(kErrNotSupported, "websocket upgrade is not supported in process");
}

void MemoryWriter::Reset() {
  header_.Clear();
  status_ = 0;
  streamed_ = false;
  body_.clear();
  held_.reset();
  held_body_ = {};
}

InProcessResponse MemoryWriter::Take() {
  InProcessResponse r;
  // A handler that returned without answering counts as 200 with an empty body.
  r.status = status_ == 0 ? 200 : status_;
  r.headers = std::move(header_);
  r.body = held_ ? std::string(held_body_) : std::move(body_);
  return r;
}

namespace {

InProcessResponse Run(const std::function<void(Request&, ResponseWriter&)>& serve,
                      InProcessRequest in) {
  Request req;
  req.method = std::move(in.method);
  req.target = std::move(in.target);
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  req.headers = std::move(in.headers);
  req.peer = std::move(in.peer);
  req.SetContext(in.ctx);
  req.SetBody(std::move(in.body));
  MemoryWriter w;
  serve(req, w);
  // A body error picks the status only when the handler sent nothing: the int in the error's
  // detail if there is one, otherwise 400.
  if (!w.Started() && req.BodyError()) {
    const int* st = As<int>(*req.BodyError());
    (void)ReplyStatus(w, st ? *st : 400);
  }
  return w.Take();
}

}  // namespace

InProcessResponse ServeInProcess(const Router& router, InProcessRequest req) {
  return Run([&](Request& r, ResponseWriter& w) { router.Serve(r, w); }, std::move(req));
}

InProcessResponse ServeInProcess(const Handler& handler, InProcessRequest req) {
  return Run(handler, std::move(req));
}

}  // namespace orim::httpd
