// The desktop window's message streams: "live" (the bus events /ws sends)
// and "browser" (the agent browser's live view), served over the window
// shell's stream connections through the same loops as the websockets.
#include <charconv>
#include <condition_variable>
#include <mutex>

#include "api/desktop.h"
#include "api/errors.h"
#include "api/server.h"
#include "api/web.h"
#include "auth/secret.h"
#include "base/wait.h"
#include "store/store.h"

namespace orim::api {

namespace {

class realClock final : public StreamClock {
 public:
  std::pair<base::Context, base::Canceller> After(const base::Context& ctx, base::Clock::duration d) override {
    return ctx.WithTimeout(d);
  }
};

// Cancels when the scope ends.
struct cancelAtEnd {
  base::Canceller c;
  ~cancelAtEnd() { c.Cancel(); }
};

constexpr auto kHelloWait = std::chrono::seconds(10);
constexpr auto kCloseWait = std::chrono::seconds(1);

struct streamHello {
  std::string type, tab, token;
  int64_t width = 0, height = 0;
  bool tabs = false;
  std::optional<int64_t> agent;
};

// The hello as the earlier reader decoded it: an object whose known keys
// are null or of their type (integers without fraction or exponent);
// other keys are ignored.
std::optional<streamHello> parseHello(std::string_view text) {
  auto v = json::ParseJSON(text);
  if (!v) return std::nullopt;
  if (v->IsNull()) return streamHello{};
  const json::Obj* o = v->IfObj();
  if (o == nullptr) return std::nullopt;
  auto present = [&](std::string_view key) -> const json::Value* {
    const json::Value* x = o->Get(key);
    return x == nullptr || x->IsNull() ? nullptr : x;
  };
  auto text_of = [&](std::string_view key, std::string& out) {
    const json::Value* x = present(key);
    if (x == nullptr) return true;
    if (!x->IsString()) return false;
    out = x->Str();
    return true;
  };
  auto int_of = [&](std::string_view key) -> std::optional<std::optional<int64_t>> {
    const json::Value* x = present(key);
    if (x == nullptr) return std::optional<int64_t>();
    const json::Number* n = x->IfNumber();
    if (n == nullptr) return std::nullopt;
    int64_t out = 0;
    const char* end = n->Text.data() + n->Text.size();
    auto [p, ec] = std::from_chars(n->Text.data(), end, out);
    if (ec != std::errc() || p != end) return std::nullopt;
    return std::optional<int64_t>(out);
  };
  streamHello h;
  if (!text_of("type", h.type) || !text_of("tab", h.tab) || !text_of("token", h.token)) return std::nullopt;
  auto w = int_of("width"), ht = int_of("height"), agent = int_of("agent");
  if (!w || !ht || !agent) return std::nullopt;
  h.width = w->value_or(0);
  h.height = ht->value_or(0);
  h.agent = *agent;
  if (const json::Value* t = present("tabs")) {
    if (!t->IsBool()) return std::nullopt;
    h.tabs = t->Bool();
  }
  return h;
}

std::string closeMessage(int code) {
  return encodeJSON(json::Value(json::Obj{{"type", "close"}, {"code", code}})).value_or("");
}

}  // namespace

std::shared_ptr<StreamClock> RealStreamClock() {
  static const std::shared_ptr<StreamClock> clock = std::make_shared<realClock>();
  return clock;
}

// ---- the adapter ---------------------------------------------------------------

class streamConn final : public liveConn {
 public:
  streamConn(StreamConn& c, StreamClock& clock) : c_(c), clock_(clock) {}

  // Whether the page's messages are input (the browser view's commands).
  std::atomic<bool> input{false};

  Result<void> Ping(const base::Context&) override { return Ok(); }

  Result<Message> Read() override {
    auto m = c_.Receive();
    if (!m) return m.error();
    return Message{input.load(), std::move(*m)};
  }

  Result<void> Send(const base::Context& ctx, std::string_view data) override {
    // The limit is taken on the stream clock before anything is tried, so
    // that it counts from the start of the send.
    std::pair<base::Context, base::Canceller> lim;
    if (auto dl = ctx.Deadline()) {
      lim = clock_.After(ctx, std::max(base::Clock::duration::zero(), *dl - base::Clock::now()));
    } else {
      lim = ctx.WithCancel();
    }
    cancelAtEnd release{lim.second};
    auto tried = c_.TrySend(data);
    if (tried || c_.Ctx().Done()) return tried;
    struct Sent {
      std::mutex mu;
      std::condition_variable_any cv;
      bool done = false;
      Result<void> result = Ok();
    };
    auto st = std::make_shared<Sent>();
    base::TaskGroup sender;
    const bool sending = sender.Go("desktop stream send", [this, st, msg = std::string(data)](const base::Context&) {
      Result<void> r = Ok();
      atScopeEnd done{[&] {
        std::lock_guard lock(st->mu);
        st->result = std::move(r);
        st->done = true;
        st->cv.notify_all();
      }};
      r = c_.Send(msg);
    });
    // The caller ends the stream on a failed send.
    if (!sending) return orim::Error(kErrGeneric, "desktop stream send: no thread for the send");
    {
      std::unique_lock lock(st->mu);
      if (base::Wait(st->cv, lock, lim.first, [&] { return st->done; })) {
        lock.unlock();
        sender.Join();
        return st->result;
      }
    }
    // The page does not take the message in time: the stream goes.
    (void)c_.Close();
    sender.Join();
    if (auto e = ctx.Err(); !e) return e;
    return orim::Error(kErrDeadlineExceeded, "context deadline exceeded");
  }

 private:
  StreamConn& c_;
  StreamClock& clock_;
};

void endStream(StreamConn& c, int code, StreamClock& clock) {
  if (code != 0 && !c.Ctx().Done()) {
    streamConn conn(c, clock);
    auto [ctx, cancel] = base::Context::Background().WithTimeout(kCloseWait);
    (void)conn.Send(ctx, closeMessage(code));
    cancel.Cancel();
  }
  (void)c.Close();
}

// ---- the stream set ---------------------------------------------------------------

std::optional<std::pair<base::Context, std::function<void()>>> Desktop::addStream(bool request) {
  std::call_once(streams_->hook, [this] { jar_.OnClear([this] { clearStreams(); }); });
  std::lock_guard lock(streams_->mu);
  if (streams_->closed) return std::nullopt;
  const uint64_t id = ++streams_->next;
  auto [done, fire] = base::Context::Background().WithCancel();
  (request ? streams_->requests : streams_->open).emplace(id, fire);
  ++streams_->running;
  return std::pair{done, std::function<void()>([set = streams_, id, request] {
                     std::lock_guard l(set->mu);
                     (request ? set->requests : set->open).erase(id);
                     --set->running;
                     set->left.notify_all();
                   })};
}

bool Desktop::EndStreams(std::chrono::milliseconds wait) {
  std::unique_lock lock(streams_->mu);
  streams_->closed = true;
  for (auto& [id, fire] : streams_->open) fire.Cancel();
  for (auto& [id, fire] : streams_->requests) fire.Cancel();
  return streams_->left.wait_for(lock, wait, [&] { return streams_->running == 0; });
}

void Desktop::clearStreams() {
  std::lock_guard lock(streams_->mu);
  for (auto& [id, fire] : streams_->open) fire.Cancel();
  streams_->open.clear();
}

size_t Desktop::OpenStreams() {
  std::lock_guard lock(streams_->mu);
  return streams_->open.size();
}

// ---- serving ------------------------------------------------------------------------

void Desktop::ServeStream(std::string_view name, std::string_view window, StreamConn& c) {
  streamConn conn(c, *Clock);
  const int code = serveStream(name, window, c, conn);
  endStream(c, code, *Clock);
  // The readers end once the stream is closed.
  conn.JoinAdopted();
}

int Desktop::serveStream(std::string_view name, std::string_view window, StreamConn& c, streamConn& conn) {
  const std::string win(window);
  if (win.empty() || !is_main_ || !is_main_(win)) return kStreamNotMain;
  if (name != "live" && name != "browser") return kStreamUnknown;
  // Taken before the services are touched: once the daemon ended the
  // streams, they may be gone.
  auto added = addStream();
  if (!added) return kCloseRevoked;
  auto [done, remove] = std::move(*added);
  if (s_.Auth == nullptr || s_.Store == nullptr) {
    remove();
    return kCloseRevoked;
  }
  struct removeAtEnd {
    std::function<void()> f;
    ~removeAtEnd() { f(); }
  } remover{remove};
  auto p = Principal(c.Ctx());
  if (!p) return kStreamLookup;
  if (!*p) return kCloseRevoked;
  auth::Watcher watch = s_.Auth->Watch(**p);
  struct stopWatch {
    std::function<void()> f;
    ~stopWatch() {
      if (f) f();
    }
  } unwatch{watch.Cancel};
  // The stream ends with 4401 once its session is revoked or the jar lost it.
  auto [ended, fire] = base::Context::Background().WithCancel();
  std::stop_callback on_revoke(watch.Done.StopToken(), [fire = fire] { fire.Cancel(); });
  std::stop_callback on_done(done.StopToken(), [fire = fire] { fire.Cancel(); });
  if (name == "live") return liveStream(c, conn, ended);
  return browserStream(c, conn, win, ended);
}

int Desktop::liveStream(StreamConn& c, streamConn& conn, const base::Context& ended) {
  auto sub = s_.Store->Bus.Subscribe();
  struct closeAtEnd {
    std::shared_ptr<bus::Subscription> s;
    ~closeAtEnd() { s->Close(); }
  } unsubscribe{sub};
  // Whatever the page sends is read and dropped.
  const bool reading = conn.Adopt("desktop live reader", [&c](const base::Context&) {
    while (c.Receive()) {
    }
  });
  if (!reading) return kCloseTryAgain;
  if (!sendJSON(conn, json::Obj{{"type", "open"}})) return 0;
  return liveLoop(c.Ctx(), conn, ended, *sub, nullptr);
}

int Desktop::browserStream(StreamConn& c, streamConn& conn, const std::string& window, const base::Context& ended) {
  struct First {
    std::mutex mu;
    std::condition_variable_any cv;
    bool got = false;
    Result<std::string> msg = std::string();
  };
  // The limit is set before the reader starts: it counts from here.
  auto [limit, cancel_limit] = Clock->After(c.Ctx(), kHelloWait);
  cancelAtEnd release{cancel_limit};
  auto first = std::make_shared<First>();
  const bool reading = conn.Adopt("desktop browser hello", [&c, first](const base::Context&) {
    Result<std::string> m = std::string();
    atScopeEnd got{[&] {
      std::lock_guard lock(first->mu);
      first->msg = std::move(m);
      first->got = true;
      first->cv.notify_all();
    }};
    m = c.Receive();
  });
  if (!reading) return kCloseTryAgain;
  {
    // Made before the lock is taken and ended after it is let go: it may
    // run at once, and its run takes the lock.
    std::stop_callback wake(ended.StopToken(), [first] {
      std::lock_guard lock(first->mu);
      first->cv.notify_all();
    });
    std::unique_lock lock(first->mu);
    (void)base::Wait(first->cv, lock, limit, [&] { return first->got || ended.Done(); });
  }
  std::optional<streamHello> hello;
  {
    std::lock_guard lock(first->mu);
    if (!first->got) {
      if (c.Ctx().Done()) return 0;
      if (ended.Done()) return kCloseRevoked;
      return kCloseBadRequest;
    }
    if (!first->msg) return 0;
    if (first->msg->size() > kMaxHello) return kCloseBadRequest;
    hello = parseHello(*first->msg);
  }
  if (!hello || hello->type != "hello") return kCloseBadRequest;
  const std::string want = window_token_ ? window_token_(window) : std::string();
  conn.input = !want.empty() && !hello->token.empty() && auth::equalBytes(hello->token, want);
  if (!sendJSON(conn, json::Obj{{"type", "open"}})) return 0;
  browserReq req;
  req.Tab = hello->tab;
  req.Opts.Width = std::max<int64_t>(0, hello->width);
  req.Opts.Height = std::max<int64_t>(0, hello->height);
  req.Tabs = hello->tabs;
  if (hello->agent) {
    req.Agent = std::to_string(*hello->agent);
    req.AgentSet = true;
  }
  return browserSession(s_, c.Ctx(), conn, ended, req);
}

// ---- the late streams ---------------------------------------------------------------

void LateStreams::Set(std::shared_ptr<Desktop> d) { d_.store(std::move(d)); }

void LateStreams::ServeStream(std::string_view name, std::string_view window, StreamConn& c) const {
  if (auto d = d_.load()) return d->ServeStream(name, window, c);
  endStream(c, kStreamNotReady, *RealStreamClock());
}

}  // namespace orim::api
