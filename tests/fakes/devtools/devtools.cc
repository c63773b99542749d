/*
 * Serves the DevTools HTTP documents and WebSockets from canned state that a test may change while
 * clients are connected. One mutex guards the script, the logs, the open sockets and the frame
 * counters; handlers copy what they need under it and send after letting it go. A received message
 * goes from ServeSocket into the log and then to Handle, where the hook, the screencast or the
 * scripted answer takes it. Waiting tests are woken through cv_ once a message is logged.
 */
#include "fakes/devtools/devtools.h"

#include <algorithm>

#include "base/wait.h"
#include "fakes/poll.h"

namespace orim::fakes {

// Held by shared_ptr: a delayed answer or an Emit under way can still use the socket after
// ServeSocket has taken it off the list.
struct FakeDevTools::Socket {
  std::string conn, page;
  std::unique_ptr<httpd::WebSocket> ws;
  base::Context ctx;
  void SendText(const std::string& text) { (void)ws->Send(ctx, text); }
};

namespace {
std::string Text(const json::Value& v) {
  auto s = json::Marshal(v);
  return s ? *s : std::string("null");
}
}  // namespace

FakeDevTools::FakeDevTools() {
  targets_ = json::List{};
  version_ = json::Obj{{"Browser", "Fake/1.0"}};
  httpd::Router r;
  // The status is looked up by the route's own path, so a status set for "/json" leaves
  // "/json/list" at 200.
  auto http = [this](const std::string& path) {
    return [this, path](httpd::Request& req, httpd::ResponseWriter& w) {
      json::Value body;
      int status = 200;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req.path);
        if (auto it = status_.find(path); it != status_.end()) status = it->second;
        body = path == "/json" || path == "/json/list" ? targets_ : version_;
      }
      cv_.notify_all();
      if (status != 200) {
        (void)w.Reply(status, "");
        return;
      }
      w.Header().Set("Content-Type", "application/json");
      (void)w.Reply(200, Text(body));
    };
  };
  (void)r.Handle("GET /json", http("/json"));
  (void)r.Handle("GET /json/version", http("/json/version"));
  (void)r.Handle("GET /json/list", http("/json/list"));
  (void)r.Handle("GET /json/close/{id}", [this](httpd::Request& req, httpd::ResponseWriter& w) {
    int status = 200;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req.path);
      // The key has no id: one status covers the closing of every target.
      if (auto it = status_.find("/json/close"); it != status_.end()) status = it->second;
    }
    cv_.notify_all();
    (void)w.Reply(status, status == 200 ? "Target is closing" : "");
  });
  (void)r.Handle("GET /devtools/page/{id}", [this](httpd::Request& req, httpd::ResponseWriter& w) {
    const std::string id(req.PathValue("id"));
    ServeSocket("page/" + id, id, w, req.Ctx());
  });
  (void)r.Handle("GET /devtools/browser/{id}", [this](httpd::Request& req, httpd::ResponseWriter& w) {
    const std::string id(req.PathValue("id"));
    // Browser connections have an empty page, so Emit("", …) and DropPage("") reach them.
    ServeSocket("browser/" + id, "", w, req.Ctx());
  });
  httpd::ServerOptions o;
  o.name = "fake devtools";
  server_ = std::make_unique<httpd::Server>(std::move(r), o);
  // Port 0 lets the kernel pick a free port; when listening fails, port_ stays 0.
  auto b = server_->ListenTCP("127.0.0.1", 0);
  if (b) port_ = b->port;
}

FakeDevTools::~FakeDevTools() {
  server_->Shutdown(base::Clock::now() + std::chrono::seconds(2));
  std::vector<std::thread> ts;
  {
    // The threads are moved out so that the joins run without mu_. They must be joined: destroying
    // a joinable std::thread ends the program.
    std::lock_guard lock(mu_);
    ts.swap(delayed_);
  }
  for (auto& t : ts) t.join();
}

std::string FakeDevTools::Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeDevTools::SetTargets(json::Value list) {
  std::lock_guard lock(mu_);
  targets_ = std::move(list);
}
void FakeDevTools::SetVersion(json::Value doc) {
  std::lock_guard lock(mu_);
  version_ = std::move(doc);
}
void FakeDevTools::SetStatus(const std::string& path, int status) {
  std::lock_guard lock(mu_);
  status_[path] = status;
}
void FakeDevTools::On(const std::string& method, CDPAnswer a) {
  std::lock_guard lock(mu_);
  answers_[method] = std::move(a);
}
void FakeDevTools::SetHook(Hook h) {
  std::lock_guard lock(mu_);
  hook_ = std::move(h);
}
void FakeDevTools::StreamFrames(int64_t count, size_t bytes) {
  std::lock_guard lock(mu_);
  frame_count_ = count;
  frame_bytes_ = bytes;
}
int FakeDevTools::MaxUnacked() const {
  std::lock_guard lock(mu_);
  return max_unacked_;
}
std::vector<std::chrono::steady_clock::time_point> FakeDevTools::FrameTimes() const {
  std::lock_guard lock(mu_);
  return frame_times_;
}

int64_t FakeDevTools::FramesSent() const {
  std::lock_guard lock(mu_);
  return frames_sent_;
}

void FakeDevTools::ServeSocket(const std::string& conn, const std::string& page, httpd::ResponseWriter& w,
                               const base::Context& ctx) {
  httpd::UpgradeOptions uo;
  uo.max_message = 64 << 20;
  auto ws = w.Upgrade(uo);
  if (!ws) return;
  auto s = std::make_shared<Socket>();
  s->conn = conn;
  s->page = page;
  s->ws = std::move(*ws);
  s->ctx = ctx;
  {
    // Listed before the first Recv, so a hook run for the first message already finds the socket
    // through Reply or Emit.
    std::lock_guard lock(mu_);
    requests_.push_back("/devtools/" + conn);
    sockets_.push_back(s);
  }
  cv_.notify_all();
  for (;;) {
    auto m = s->ws->Recv(ctx);
    if (!m) break;
    auto v = json::ParseJSON(m->data);
    CDPRecord rec;
    rec.conn = conn;
    // A message that is not a JSON object is still logged, with id 0 and an empty method.
    if (v && v->IfObj()) {
      rec.id = (*v)["id"].Int().value_or(0);
      rec.method = std::string((*v)["method"].Str());
      rec.params = (*v)["params"];
    }
    {
      // Logged before it is handled: WaitCalls can return before the answer has gone out.
      std::lock_guard lock(mu_);
      log_.push_back(rec);
    }
    cv_.notify_all();
    Handle(s, rec);
  }
  {
    std::lock_guard lock(mu_);
    sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), s), sockets_.end());
  }
  cv_.notify_all();
}

void FakeDevTools::Handle(const std::shared_ptr<Socket>& s, const CDPRecord& rec) {
  Hook hook;
  CDPAnswer a;
  int64_t count;
  {
    // The hook and the answer are copied because the hook must run without mu_: it may call Reply,
    // Emit or On, which lock it again.
    std::lock_guard lock(mu_);
    hook = hook_;
    if (auto it = answers_.find(rec.method); it != answers_.end()) {
      a = it->second;
    } else {
      a.result = json::Obj{};
    }
    count = frame_count_;
  }
  if (hook && hook(*this, rec)) return;
  // A count of -1 turns the screencast off and leaves both methods to the plain answer. The answer
  // to the start goes out before frame 1.
  if (count >= 0 && rec.method == "Page.startScreencast") {
    Answer(s, rec, a);
    SendFrame(s, 1);
    return;
  }
  if (count >= 0 && rec.method == "Page.screencastFrameAck") {
    const int64_t k = rec.params["sessionId"].Int().value_or(0);
    {
      std::lock_guard lock(mu_);
      --unacked_;
    }
    Answer(s, rec, a);
    // With count 3, the acknowledgement of frame 2 sends frame 3 (3 <= 3) and that of frame 3
    // sends nothing (4 > 3).
    if (count == 0 || k + 1 <= count) SendFrame(s, k + 1);
    return;
  }
  Answer(s, rec, a);
}

void FakeDevTools::Answer(const std::shared_ptr<Socket>& s, const CDPRecord& rec, const CDPAnswer& a) {
  if (a.none) return;
  json::Obj msg{{"id", rec.id}};
  // An error wins over a result; with neither set, the answer holds just the id.
  if (!a.error.empty()) {
    msg.Add("error", json::Obj{{"code", -32000}, {"message", a.error}});
  } else if (a.result) {
    msg.Add("result", *a.result);
  }
  const std::string text = Text(json::Value(msg));
  if (a.delay.count() == 0) {
    s->SendText(text);
    return;
  }
  // The thread has its own copies of the text and the socket pointer, so the read loop goes on at
  // once and later answers can overtake this one.
  std::lock_guard lock(mu_);
  delayed_.emplace_back([s, text, d = a.delay, ctx = server_->Ctx()] {
    if (base::Sleep(ctx, d)) s->SendText(text);
  });
}

void FakeDevTools::SendFrame(const std::shared_ptr<Socket>& s, int64_t n) {
  size_t bytes;
  {
    // Counted before the send, or a quick acknowledgement could lower unacked_ first. A client
    // that acknowledges each frame once moves it 1, 0, 1, 0, so the maximum stays 1. The counters
    // are shared by all connections.
    std::lock_guard lock(mu_);
    bytes = frame_bytes_;
    ++unacked_;
    ++frames_sent_;
    max_unacked_ = std::max(max_unacked_, unacked_);
    frame_times_.push_back(std::chrono::steady_clock::now());
  }
  // Built by hand: a run of 'A' is valid base64 text and needs no escaping.
  std::string text = R"({"method":"Page.screencastFrame","params":{"data":")";
  text.append(bytes, 'A');
  text += R"(","metadata":{"offsetTop":0,"pageScaleFactor":1,"deviceWidth":800,"deviceHeight":600},"sessionId":)";
  text += std::to_string(n) + "}}";
  s->SendText(text);
}

// True means that a matching socket was listed; the result of the send itself is not looked at.
bool FakeDevTools::Emit(const std::string& page, const json::Obj& msg) {
  std::vector<std::shared_ptr<Socket>> targets;
  {
    std::lock_guard lock(mu_);
    for (auto& s : sockets_) {
      if (s->page == page) targets.push_back(s);
    }
  }
  const std::string text = Text(json::Value(msg));
  for (auto& s : targets) s->SendText(text);
  return !targets.empty();
}

// Matches by connection name, so two sockets open on "page/7" both get the answer.
void FakeDevTools::Reply(const CDPRecord& rec, const json::Value& result) {
  std::vector<std::shared_ptr<Socket>> targets;
  {
    std::lock_guard lock(mu_);
    for (auto& s : sockets_) {
      if (s->conn == rec.conn) targets.push_back(s);
    }
  }
  const std::string text = Text(json::Value(json::Obj{{"id", rec.id}, {"result", result}}));
  for (auto& s : targets) s->SendText(text);
}

void FakeDevTools::DropPage(const std::string& page) {
  std::vector<std::shared_ptr<Socket>> targets;
  {
    std::lock_guard lock(mu_);
    for (auto& s : sockets_) {
      if (s->page == page) targets.push_back(s);
    }
  }
  // The list is not touched here: ServeSocket removes each socket when its Recv ends, so
  // OpenSockets may drop a little later.
  for (auto& s : targets) s->ws->Drop();
}

std::vector<CDPRecord> FakeDevTools::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<CDPRecord> FakeDevTools::Calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<CDPRecord> out;
  for (const auto& r : log_) {
    if (r.method == method) out.push_back(r);
  }
  return out;
}

bool FakeDevTools::WaitLog(const std::function<bool(const std::vector<CDPRecord>&)>& pred,
                           std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // pred sees log_ itself under mu_, so it must use the list it is given; calling Log or Calls
  // from it would lock mu_ a second time.
  return base::Wait(cv_, lock, base::Context(), [&] { return pred(log_); }, base::Clock::now() + fakes::Scaled(limit));
}

bool FakeDevTools::WaitCalls(const std::string& method, size_t n, std::chrono::milliseconds limit) const {
  return WaitLog(
      [&](const std::vector<CDPRecord>& log) {
        // Counts from the start of the log, not from this call: to wait for one more call after
        // two, pass 3.
        return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const CDPRecord& r) { return r.method == method; })) >= n;
      },
      limit);
}

std::vector<std::string> FakeDevTools::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int FakeDevTools::OpenSockets() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(sockets_.size());
}

}  // namespace orim::fakes
