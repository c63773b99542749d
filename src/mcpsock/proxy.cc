// The stdio bridge of a run's MCP connection: JSON-RPC lines from the
// engine become HTTP POSTs on the local MCP socket; answers (JSON or an
// event stream) go back one compact message a line.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/taskgroup.h"
#include "base/wait.h"
#include "json/json.h"
#include "mcpsock/mcpsock.h"
#include "taskauth/taskauth.h"

namespace orim::mcpsock {

namespace {

// Waits and reads in turn, so a blocked wait ends with the context. An interrupted or not-ready
// read goes back to the wait, not to the caller as a failure, and a read of 0 bytes is the end of
// input.
class FD : public ByteSource {
 public:
  explicit FD(int fd) : fd_(fd) {}
  Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    while (true) {
      TRY(base::WaitFD(ctx, fd_, POLLIN));
      ssize_t r = ::read(fd_, buf, n);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r < 0) return Errorf("read: {}", std::strerror(errno));
      return static_cast<size_t>(r);
    }
  }

 private:
  int fd_;
};

// The context is checked only before the read: a stream read that already blocks runs on until it
// has n bytes or meets the end.
class IStream : public ByteSource {
 public:
  explicit IStream(std::istream& in) : in_(in) {}
  Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    TRY(ctx.Err());
    in_.read(buf, static_cast<std::streamsize>(n));
    const auto got = in_.gcount();
    if (got > 0) {
      // A last short piece sets the stream's end and fail flags. Clearing them lets the caller
      // have these bytes first; the next call then gets nothing and reports the end with 0.
      in_.clear();
      return static_cast<size_t>(got);
    }
    if (in_.bad()) return Errorf("read error");
    return size_t{0};
  }

 private:
  std::istream& in_;
};

// Removes the white space outside strings of a valid JSON text.
std::optional<std::string> Compact(std::string_view text) {
  // The scan below only tracks quotes and backslashes, so it relies on this check that the text is
  // valid.
  if (!json::ParseJSON(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  bool in_str = false, esc = false;
  for (char c : text) {
    if (in_str) {
      out += c;
      // The byte after a backslash is copied without a look, so the quote in "a\" b" doesn't end
      // the string and the blank after it stays.
      if (esc) {
        esc = false;
      } else if (c == '\\') {
        esc = true;
      } else if (c == '"') {
        in_str = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_str = true;
    out += c;
  }
  return out;
}

// The id key: the compact JSON of an id; "" for none or null.
std::string IDKey(const json::Value* id) {
  // A null id counts as no id. Quotes stay in the key, so the string "1" and the number 1 are
  // different calls.
  if (id == nullptr || id->IsNull()) return "";
  auto m = json::Marshal(*id);
  return m ? *m : "";
}

// Splits bytes into lines (LF, one CR before it removed) with a cap.
class Lines {
 public:
  explicit Lines(size_t max) : max_(max) {}
  // Feeds bytes; each complete line goes to fn. Returns false when a line
  // ran over the cap (and the caller asked to stop on that).
  template <class F, class Over>
  void Feed(std::string_view data, F&& fn, Over&& over) {
    // A line may span several calls: "ab\r\ncd" gives fn "ab" and keeps "cd", and a following
    // "e\n" completes "cde".
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view part = nl == std::string_view::npos ? data : data.substr(0, nl);
      if (!skipping_) {
        // The one byte above the cap leaves room for the CR of a line of exactly max_ bytes, which
        // is removed only later.
        if (buf_.size() + part.size() > max_ + 1) {
          // From here the line's bytes are dropped up to its line feed, so memory stays bounded;
          // over is called once, when that line feed or the end comes.
          skipping_ = true;
          buf_.clear();
        } else {
          buf_.append(part);
        }
      }
      if (nl == std::string_view::npos) return;
      data.remove_prefix(nl + 1);
      if (skipping_) {
        skipping_ = false;
        if (!over()) return;
        continue;
      }
      std::string line = std::move(buf_);
      buf_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A false from fn drops what is left of data, so the caller has to be done with the stream
      // by then.
      if (!fn(std::move(line))) return;
    }
  }
  // The last line without its line feed, if any.
  template <class F, class Over>
  void End(F&& fn, Over&& over) {
    // An oversized last line has no line feed to trigger over, so it is reported here.
    if (skipping_) {
      skipping_ = false;
      over();
      return;
    }
    if (buf_.empty()) return;
    std::string line = std::move(buf_);
    buf_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    fn(std::move(line));
  }
  bool Skipping() const { return skipping_; }

 private:
  size_t max_;
  std::string buf_;
  bool skipping_ = false;
};

// One request in flight. It is shared so that a finishing call can tell by its pointer whether the
// entry under its id is still its own.
struct Call {
  base::Canceller cancel;
};

// Handle runs on the main loop and gives each call a thread; these threads share the outputs, the
// table of calls and the protocol version, each under its own mutex.
class Bridge {
 public:
  Bridge(ProxyOptions o, const Transport* client) : o_(std::move(o)), client_(client) {
    // A socket transport connects to its path, so there the host only completes the URL.
    url_ = "http://127.0.0.1" + o_.Path;
  }

  void Write(const std::string& line) {
    // The lock spans text, line feed and flush: answers of calls running side by side can't mix
    // within a line.
    std::lock_guard l(outMu_);
    *o_.Stdout << line << '\n' << std::flush;
  }
  void Err(const std::string& line) {
    std::lock_guard l(outMu_);
    *o_.Stderr << line << '\n' << std::flush;
  }

  // The id is JSON text as IDKey makes it and goes in without further quoting; an empty one
  // becomes null. Id 7 with message "x" gives
  // {"error":{"code":-32603,"message":"x"},"id":7,"jsonrpc":"2.0"}.
  void WriteError(const std::string& id, int code, const std::string& message) {
    std::string line = "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":";
    json::AppendQuoted(line, message, false);
    line += "},\"id\":" + (base::TrimSpace(id).empty() ? std::string("null") : id) + ",\"jsonrpc\":\"2.0\"}";
    std::string out;
    for (char c : line) {
      if (c == '<') {
        out += "\\u003c";
      } else if (c == '>') {
        out += "\\u003e";
      } else if (c == '&') {
        out += "\\u0026";
      } else {
        out += c;
      }
    }
    Write(out);
  }

  outbound::Request Post(const std::string& line, bool initialize) {
    outbound::Request req;
    req.Method = "POST";
    req.URL = url_;
    req.Body = line;
    outbound::HeaderSet(req.Header, "Content-Type", "application/json");
    outbound::HeaderSet(req.Header, "Accept", "application/json, text/event-stream");
    taskauth::Set(req.Header, o_.Secret);
    // The version comes from the answer to initialize, so that request goes without it, as does
    // any message sent before the answer is in.
    if (!initialize) {
      std::string v;
      {
        std::lock_guard l(verMu_);
        v = version_;
      }
      if (!v.empty()) outbound::HeaderSet(req.Header, "Mcp-Protocol-Version", v);
    }
    return req;
  }

  // Takes whatever has no answer to wait for: notifications, and the engine's own replies to the
  // server, which have an id but no method. The response body is counted and dropped, and trouble
  // goes to Stderr only, since there is no id to answer.
  void Notify(const base::Context& ctx, const std::string& line) {
    int status = 0;
    size_t read = 0;
    StreamHandler h;
    h.OnResponse = [&](int s, const outbound::Header&) { status = s; };
    h.OnData = [&](std::string_view d) {
      read += d.size();
      return read <= kMaxMessage;
    };
    auto r = client_->Stream(ctx, Post(line, false), h);
    if (!r) {
      // A cancelled call fails too, but that is expected and stays quiet.
      if (!ctx.Done()) Err("orim-agent mcp-proxy: " + r.error().What());
      return;
    }
    if (status >= 300) Err(fmt::format("orim-agent mcp-proxy: notification: HTTP {}", status));
  }

  // Delivers one message of the server; false: stop reading.
  bool Deliver(const base::Context& ctx, std::string_view data, const std::string& key, bool initialize,
               bool& answered) {
    // An event's data may hold line breaks, while Stdout takes one message a line; compacting
    // removes them.
    auto compact = Compact(data);
    if (!compact) {
      auto err = json::ParseJSON(data);
      Err("orim-agent mcp-proxy: the agent sent invalid JSON: " + (err ? std::string("?") : err.error().What()));
      // A broken message is reported and skipped; the real answer may still follow.
      return true;
    }
    auto v = json::ParseJSON(*compact);
    if (v && v->IsObj()) {
      const json::Value* m = v->Get("method");
      // The server's own requests may use the same id as this call. Having a method tells them
      // apart, so they are passed on without ending the call.
      const bool no_method = m == nullptr || (m->IsString() && m->Str().empty()) || m->IsNull();
      if (no_method && IDKey(v->Get("id")) == key) {
        answered = true;
        if (initialize) {
          const json::Value* res = v->Get("result");
          if (res != nullptr && res->IsObj()) {
            const json::Value* pv = res->Get("protocolVersion");
            if (pv != nullptr && pv->IsString() && !pv->Str().empty()) {
              // Stored before the answer is written out, so the message the engine sends after
              // seeing it already carries the version.
              std::lock_guard l(verMu_);
              version_ = std::string(pv->Str());
            }
          }
        }
      }
    }
    // Nothing of a cancelled call reaches Stdout from here on.
    if (ctx.Done()) return false;
    Write(*compact);
    return !answered;
  }

  // Runs one request to its end on the call's thread. The engine gets the server's answer or,
  // failing that, one error with the request's id; a cancelled call ends without that error.
  void Request(const base::Context& ctx, const std::string& line, const std::string& id, const std::string& key,
               bool initialize) {
    int status = 0;
    std::string ctype;
    bool started = false;
    bool answered = false;
    std::optional<std::string> failure;
    std::string body;
    // The event stream's state.
    Lines sse_lines(kMaxMessage);
    std::string data, event;
    bool has_data = false;
    bool stop = false;
    // Closes the event gathered so far. Events of another type than "message" and blank ones are
    // dropped, and the state is reset in each case so that nothing leaks into the next event.
    auto end_event = [&]() {
      bool more = true;
      if (has_data && !base::TrimSpace(data).empty() && (event.empty() || event == "message")) {
        more = Deliver(ctx, data, key, initialize, answered);
      }
      data.clear();
      event.clear();
      has_data = false;
      if (!more) stop = true;
      return more;
    };
    // One line of the event stream: an empty line ends the event, a leading colon marks a comment,
    // and the rest is "field: value". Fields other than data and event are ignored.
    auto sse_line = [&](std::string l) {
      if (l.empty()) return end_event();
      if (l[0] == ':') return true;
      size_t colon = l.find(':');
      std::string field = colon == std::string::npos ? l : l.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : l.substr(colon + 1);
      // Only one blank belongs to the syntax: "data:x" and "data: x" both give "x", and further
      // blanks are part of the value.
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      if (field == "data") {
        // Several data lines make one text joined by line feeds; has_data also records a first
        // line that was empty.
        if (has_data) data += '\n';
        data += value;
        has_data = true;
        // Lines caps only a single line; many short data lines can still add up to too much.
        if (data.size() > kMaxMessage) {
          failure = fmt::format("an event over {} bytes", kMaxMessage);
          stop = true;
          return false;
        }
      } else if (field == "event") {
        event = value;
      }
      return true;
    };
    auto sse_over = [&]() {
      failure = fmt::format("an event over {} bytes", kMaxMessage);
      stop = true;
      return false;
    };
    enum class Mode { kNone, kStatus, kSSE, kJSON, kOther } mode = Mode::kNone;
    StreamHandler h;
    h.OnResponse = [&](int s, const outbound::Header& hd) {
      started = true;
      status = s;
      ctype = base::ToLowerASCII(outbound::HeaderGet(hd, "Content-Type"));
      // The status is looked at before the type: an error answer with a JSON body is reported as
      // an HTTP failure, not passed on as a message.
      if (status != 200) {
        mode = Mode::kStatus;
      } else if (ctype.starts_with("text/event-stream")) {
        // Comparing only the start accepts parameters, as in "application/json; charset=utf-8".
        mode = Mode::kSSE;
      } else if (ctype.starts_with("application/json")) {
        mode = Mode::kJSON;
      } else {
        mode = Mode::kOther;
        failure = fmt::format("unexpected content type {}", base::Quote(ctype));
      }
    };
    h.OnData = [&](std::string_view d) {
      switch (mode) {
        case Mode::kStatus:
          // Keeps the first 4096 bytes for the error text. With 4000 held and 500 arriving, 96 are
          // added and reading stops.
          body.append(d.substr(0, std::min(d.size(), 4096 - std::min<size_t>(4096, body.size()))));
          return body.size() < 4096;
        case Mode::kJSON:
          body.append(d);
          if (body.size() > kMaxMessage) {
            failure = fmt::format("answer over {} bytes", kMaxMessage);
            return false;
          }
          return true;
        case Mode::kSSE:
          sse_lines.Feed(d, sse_line, sse_over);
          return !stop;
        default:
          return false;
      }
    };
    auto r = client_->Stream(ctx, Post(line, initialize), h);
    // Without a response the agent counts as unreachable; after one, the error is kept as the
    // reason, unless a more exact one such as the size cap was noted first.
    if (!r) {
      if (ctx.Done()) return;
      if (!started) {
        WriteError(id, -32603, "orim-agent: the agent is not reachable: " + r.error().What());
        return;
      }
      if (!failure) failure = r.error().What();
    }
    if (mode == Mode::kStatus) {
      if (ctx.Done()) return;
      std::string msg = fmt::format("orim-agent: HTTP {}", status);
      if (auto t = base::TrimSpace(body); !t.empty()) msg += ": " + std::string(t);
      WriteError(id, -32603, msg);
      return;
    }
    // The stream may end without a last line feed or empty line; what has been gathered is still
    // treated as a full event.
    if (mode == Mode::kSSE && !stop) {
      sse_lines.End(sse_line, sse_over);
      if (!stop) end_event();
    }
    // A body cut off by an error or the cap isn't parsed; the failure is reported below instead.
    if (mode == Mode::kJSON && !failure) (void)Deliver(ctx, body, key, initialize, answered);
    // Once the answer is out, a later transport error no longer matters, and a second answer for
    // the same id would confuse the engine.
    if (answered || ctx.Done()) return;
    std::string msg = "orim-agent: the agent closed the call without an answer";
    if (failure) msg += ": " + *failure;
    WriteError(id, -32603, msg);
  }

  void CancelCall(const std::string& key) {
    std::lock_guard l(mu_);
    // Only cancels; the call's own thread removes the entry. A missing or null requestId gives the
    // key "", under which no call is ever stored.
    if (auto it = inflight_.find(key); it != inflight_.end()) it->second->cancel.Cancel();
  }

  void Handle(const base::Context& bridge, std::string line) {
    auto v = json::ParseJSON(line);
    if (!v) {
      WriteError("", -32700, "Parse error");
      return;
    }
    const json::Value* method_v = v->IsObj() ? v->Get("method") : nullptr;
    // A batch, being an array and not an object, is refused here as well. Its ids aren't looked
    // at, so the error carries a null id.
    if (!v->IsObj() || (method_v != nullptr && !method_v->IsString() && !method_v->IsNull())) {
      WriteError("", -32600, "Invalid Request");
      return;
    }
    const std::string method = method_v != nullptr && method_v->IsString() ? std::string(method_v->Str()) : "";
    const std::string key = IDKey(v->Get("id"));
    if (method == "notifications/cancelled") {
      const json::Value* params = v->Get("params");
      if (params != nullptr && params->IsObj()) CancelCall(IDKey(params->Get("requestId")));
      // The cancellation is acted on here and not sent to the server.
      return;
    }
    // Each call gets its own context below the bridge's: it can be cancelled alone, and the end of
    // the bridge cancels them all.
    auto [ctx, cancel] = bridge.WithCancel();
    const bool is_request = !key.empty() && !method.empty();
    std::shared_ptr<Call> call;
    if (is_request) {
      call = std::make_shared<Call>(Call{cancel});
      std::lock_guard l(mu_);
      // A reused id cancels the older call and takes its place in the table.
      if (auto it = inflight_.find(key); it != inflight_.end()) it->second->cancel.Cancel();
      inflight_[key] = call;
    }
    auto body = [this, cancel = cancel, line = std::move(line), key, call, method,
                 is_request](const base::Context& call_ctx) {
      // Cancels the call's context however the body is left.
      struct Done {
        base::Canceller c;
        ~Done() { c.Cancel(); }
      } done{cancel};
      if (is_request) {
        Request(call_ctx, line, key, key, method == "initialize");
        std::lock_guard l(mu_);
        // By now a newer call may hold the same id; comparing the pointers keeps its entry.
        if (auto it = inflight_.find(key); it != inflight_.end() && it->second == call) inflight_.erase(it);
      } else {
        Notify(call_ctx, line);
      }
    };
    if (!calls_.Go(ctx, "mcp-proxy call", std::move(body)) && call) {
      cancel.Cancel();
      std::lock_guard l(mu_);
      if (auto it = inflight_.find(key); it != inflight_.end() && it->second == call) inflight_.erase(it);
    }
  }

  // Waits for every call's thread and joins it.
  void WaitTasks() { calls_.Join(); }

  ProxyOptions o_;
  // Not owned; it has to outlive the calls, so Proxy joins them before it returns.
  const Transport* client_;
  std::string url_;
  std::mutex outMu_;
  std::mutex mu_;
  // Requests in flight by IDKey, guarded by mu_.
  std::map<std::string, std::shared_ptr<Call>> inflight_;
  std::mutex verMu_;
  std::string version_;
  // As the last member it is destroyed first, while the mutexes and the table its threads use
  // still exist.
  base::TaskGroup calls_;  // one thread per call; last
};

// The hand-off between the reader and the main loop: one line at a time.
struct Handoff {
  std::mutex mu;
  std::condition_variable_any cv;
  // Filled by the reader and emptied by the main loop; while it is set, the reader waits. All
  // fields here are guarded by mu, and cv serves both directions.
  std::optional<std::string> line;
  bool done = false;
  std::optional<Error> err;
};

}  // namespace

std::shared_ptr<ByteSource> FDSource(int fd) { return std::make_shared<FD>(fd); }
std::shared_ptr<ByteSource> StreamSource(std::istream& in) { return std::make_shared<IStream>(in); }

bool ValidPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.find_first_of("?#%\\ \t\r\n") != std::string_view::npos) return false;
  // Clean form: no empty, "." or ".." segments and no trailing slash.
  if (path != "/") {
    if (path.back() == '/') return false;
    // The leading slash is cut off first, as it would give an empty segment. "/mcp" passes;
    // "/a//b" and "/a/../b" don't.
    for (const auto& seg : base::Split(path.substr(1), "/")) {
      if (seg.empty() || seg == "." || seg == "..") return false;
    }
  }
  return true;
}

int Proxy(const base::Context& parent, ProxyOptions o) {
  if (o.Path.empty()) o.Path = "/mcp";
  std::ostream& err = *o.Stderr;
  // The settings are checked before any thread starts, and a socket is required even when the
  // caller brings its own client.
  if (o.Socket.empty()) {
    err << "orim-agent mcp-proxy: no socket (ORIM_AGENT_MCP_SOCKET is not set)\n" << std::flush;
    return 2;
  }
  if (o.Secret.empty()) {
    err << "orim-agent mcp-proxy: no task secret (ORIM_AGENT_TASK_SECRET is not set)\n" << std::flush;
    return 2;
  }
  if (!ValidPath(o.Path)) {
    err << "orim-agent mcp-proxy: bad path " << base::Quote(o.Path) << "\n" << std::flush;
    return 2;
  }
  std::unique_ptr<Transport> own;
  const Transport* client = o.Client;
  if (client == nullptr) {
    own = NewTransport(o.Socket);
    client = own.get();
  }
  auto [ctx, cancel] = parent.WithCancel();
  auto source = o.Stdin;
  auto bridge = std::make_shared<Bridge>(o, client);
  auto hand = std::make_shared<Handoff>();

  // The reader: lines from standard input, handed over one at a time.
  base::TaskGroup reader;
  // The reader follows the bridge's context, captured here, not the one its group passes in.
  const bool reading = reader.Go("mcp-proxy stdin", [bridge, hand, source, ctx = ctx](const base::Context&) {
    Lines lines(kMaxMessage);
    auto give = [&](std::string l) {
      std::string t(base::TrimSpace(l));
      if (t.empty()) return true;
      std::unique_lock lk(hand->mu);
      hand->line = std::move(t);
      hand->cv.notify_all();
      // Waits until the main loop has taken the line, so input is read no faster than it is
      // handled. At the end of the context this stops the feeding.
      return base::Wait(hand->cv, lk, ctx, [&] { return !hand->line.has_value(); });
    };
    auto over = [&] {
      bridge->Err(fmt::format("orim-agent mcp-proxy: a message over {} bytes was dropped", kMaxMessage));
      // The dropped message's id is unknown, so no answer is possible; reading goes on with the
      // next line.
      return true;
    };
    std::vector<char> buf(64 * 1024);
    std::optional<Error> fail;
    while (!ctx.Done()) {
      // Without a source the input counts as ended.
      auto n = source ? source->Read(ctx, buf.data(), buf.size()) : Result<size_t>(size_t{0});
      if (!n) {
        if (!ctx.Done()) fail = n.error();
        break;
      }
      if (*n == 0) {
        lines.End(give, over);
        break;
      }
      lines.Feed(std::string_view(buf.data(), *n), give, over);
    }
    std::lock_guard lk(hand->mu);
    hand->done = true;
    hand->err = fail;
    hand->cv.notify_all();
  });
  if (!reading) {
    std::lock_guard lk(hand->mu);
    // With no reader to set done, the main loop would wait for it until the context ends.
    hand->done = true;
    hand->err = Errorf("cannot start its reader");
  }

  while (true) {
    std::string line;
    {
      std::unique_lock lk(hand->mu);
      (void)base::Wait(hand->cv, lk, ctx, [&] { return hand->line.has_value() || hand->done; });
      if (ctx.Done()) break;
      // The line is looked at before done, so one handed over just before the end isn't lost.
      if (hand->line) {
        line = std::move(*hand->line);
        hand->line.reset();
        hand->cv.notify_all();
      } else {
        if (hand->err) bridge->Err("orim-agent mcp-proxy: stdin: " + hand->err->What());
        break;
      }
    }
    // Called without the hand-off's lock, so the reader can already put the next line in place.
    bridge->Handle(ctx, std::move(line));
  }
  // Has to come before the joins: it ends calls still in flight and a waiting reader, which could
  // otherwise block them for long. So the end of input also cancels unanswered requests.
  cancel();
  bridge->WaitTasks();
  reader.Join();
  client->CloseIdle();
  return 0;
}

}  // namespace orim::mcpsock
