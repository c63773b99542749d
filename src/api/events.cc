// The event websocket /ws, and the two loops every live connection runs:
// liveLoop (bus events out, pings, revocation) and browserSession (a browser
// live view under the session's revocation). The desktop streams run the
// same loops over their own liveConn.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "api/errors.h"
#include "api/middleware.h"
#include "api/web.h"
#include "auth/auth.h"
#include "base/wait.h"
#include "store/store.h"

namespace orim::api {

LiveTimes& liveTimes() {
  static LiveTimes t;
  return t;
}

base::TickerFactory& wsTickers() {
  static base::TickerFactory f;
  return f;
}

namespace {
// At most this many queued events go out in one write turn.
constexpr size_t kLiveBatch = 64;
}  // namespace

int liveLoop(const base::Context& ctx, liveConn& conn, const base::Context& revoked, bus::Subscription& sub,
             base::Ticker* ticker, const std::function<bool()>& alive) {
  const auto limit = liveTimes().limit;
  auto [loop_ctx, loop_cancel] = ctx.WithCancel();
  // Every wake-up source ends the current wait context: the revocation and
  // the end of ctx (through loop_ctx) and each tick (through wake_cancel).
  std::stop_callback on_revoke(revoked.StopToken(), [c = loop_cancel] { c.Cancel(); });
  std::mutex mu;
  bool tick_pending = false;
  base::Context wait_ctx;
  base::Canceller wake_cancel;
  bool have_wait = false;
  // The ticker's thread runs under loop_ctx; the group ends and joins it
  // when the loop returns.
  base::TaskGroup ticks;
  if (ticker) {
    const bool ticking = ticks.Go(loop_ctx, "live ticker", [&](const base::Context& lctx) {
      while (ticker->Wait(lctx)) {
        std::lock_guard lock(mu);
        tick_pending = true;
        wake_cancel.Cancel();
      }
    });
    if (!ticking) {
      loop_cancel.Cancel();
      return kCloseTryAgain;
    }
  }
  // The loop's context ends before the group joins.
  atScopeEnd end_loop{[&] { loop_cancel.Cancel(); }};

  // The feed: the I/O thread takes the events and ends the loop with a code
  // (1013 for a drop, 0 for a failed or slow write).
  std::condition_variable_any fed_cv;
  std::optional<int> fed_end;  // under mu
  auto end_feed = [&](int code) {
    std::lock_guard lock(mu);
    if (!fed_end) fed_end = code;
    fed_cv.notify_all();
  };
  httpd::WSFeedOptions fo;
  fo.pull = [&](std::vector<httpd::WSText>& out, size_t max) {
    if (sub.Dropped() > 0) {
      end_feed(kCloseTryAgain);
      return false;
    }
    while (out.size() < max) {
      auto e = sub.C.TryRecv();
      if (!e) break;
      auto text = e->Shared();
      out.push_back({*text, std::move(text)});
    }
    // A dropped event leaves the client's view stale: make it reconnect.
    if (sub.Dropped() > 0) {
      end_feed(kCloseTryAgain);
      return false;
    }
    return true;
  };
  fo.failed = [&](const orim::Error&) { end_feed(0); };
  fo.write_timeout = limit;
  fo.batch = kLiveBatch;
  auto feed = conn.StartFeed(std::move(fo));
  struct FeedStop {
    liveConn& conn;
    bus::Subscription& sub;
    const base::Context& ctx;
    bool on;
    ~FeedStop() {
      if (!on) return;
      sub.OnReady({});
      // A connection whose context ended is cut; otherwise the message
      // being written goes out before the close.
      conn.StopFeed(ctx.Done());
    }
  } feed_stop{conn, sub, ctx, feed.has_value()};
  if (feed) sub.OnReady([f = *feed] { f->Kick(); });

  while (true) {
    if (revoked.Done()) return kCloseRevoked;
    if (ctx.Done()) return 0;
    bool tick = false;
    {
      std::lock_guard lock(mu);
      if (fed_end) return *fed_end;
      tick = tick_pending;
      tick_pending = false;
      if (!tick && (wait_ctx.Done() || !have_wait)) {
        have_wait = true;
        auto [c, k] = loop_ctx.WithCancel();
        wait_ctx = c;
        wake_cancel = k;
      }
    }
    if (tick) {
      if (alive && !alive()) return kCloseRevoked;
      auto [pctx, pcancel] = ctx.WithTimeout(limit);
      const auto ok = conn.Ping(pctx);
      pcancel.Cancel();
      if (!ok) return 0;
      continue;
    }
    if (feed) {
      std::unique_lock lock(mu);
      base::Wait(fed_cv, lock, wait_ctx, [&] { return fed_end.has_value(); });
      continue;  // the checks above say why
    }
    // A dropped event leaves the client's view stale: make it reconnect.
    if (sub.Dropped() > 0) return kCloseTryAgain;
    auto ev = sub.C.Recv(wait_ctx);
    if (!ev) continue;  // woken: the checks above say why
    // The events queued behind it go out with it, in one write turn.
    std::vector<bus::Event> batch;
    batch.push_back(std::move(*ev));
    while (batch.size() < kLiveBatch) {
      auto more = sub.C.TryRecv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    if (sub.Dropped() > 0) return kCloseTryAgain;
    std::vector<std::string_view> texts;
    texts.reserve(batch.size());
    for (const auto& e : batch) texts.push_back(e.JSON());
    auto [sctx, scancel] = ctx.WithTimeout(limit);
    const auto ok = conn.SendAll(sctx, texts);
    scancel.Cancel();
    if (!ok) return 0;
  }
}

int browserSession(Server& s, const base::Context& ctx, liveConn& conn, const base::Context& revoked,
                   const browserReq& req) {
  auto [vctx, vcancel] = ctx.WithCancel();
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  int code = 0;
  base::TaskGroup view(s.Logf);
  const bool viewing = view.Go(vctx, "browser view", [&](const base::Context& c) {
    atScopeEnd ended{[&] {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    }};
    const int got = browserView(s, c, conn, req);
    std::lock_guard lock(mu);
    code = got;
  });
  if (!viewing) {
    vcancel.Cancel();
    return kCloseTryAgain;
  }
  std::unique_lock lock(mu);
  const bool ended = base::Wait(cv, lock, revoked, [&] { return done; });
  vcancel.Cancel();
  if (!ended) cv.wait(lock, [&] { return done; });
  lock.unlock();
  view.Join();
  return ended ? code : kCloseRevoked;
}

// ---- the websocket adapter ----------------------------------------------------

namespace {

class wsConn final : public liveConn {
 public:
  explicit wsConn(httpd::WebSocket& ws) : ws_(ws) {}
  Result<void> Ping(const base::Context& ctx) override { return ws_.Ping(ctx); }
  Result<Message> Read() override {
    auto m = TRY(ws_.Recv(base::Context::Background()));
    return Message{m.text, std::move(m.data)};
  }
  Result<void> Send(const base::Context& ctx, std::string_view data) override { return ws_.Send(ctx, data, true); }
  Result<void> SendAll(const base::Context& ctx, std::span<const std::string_view> data) override {
    return ws_.SendTexts(ctx, data);
  }
  Result<std::shared_ptr<httpd::WSFeed>> StartFeed(httpd::WSFeedOptions opts) override {
    return ws_.StartFeed(std::move(opts));
  }
  void StopFeed(bool drop) override { ws_.StopFeed(drop); }

 private:
  httpd::WebSocket& ws_;
};

void closeWith(httpd::WebSocket& ws, int code, std::string_view reason) {
  auto [cctx, cancel] = base::Context::Background().WithTimeout(liveTimes().limit);
  (void)ws.Close(cctx, code, reason);
  cancel.Cancel();
}

}  // namespace

// wsSession: the common frame of /ws and /ws/browser once the request is an
// upgrade with a principal: the watch, the upgrade, and the drop at the end.
// run gets the connection, its context and the revocation signal and gives
// the close code (0: none).
namespace {

void wsSession(Server& s, httpd::ResponseWriter& w, httpd::Request& r, const std::shared_ptr<bus::Subscription>& sub,
               bool stop_reading,
               const std::function<int(const base::Context&, httpd::WebSocket&, liveConn&, const base::Context&)>& run) {
  auto watch = s.Auth->Watch(*principalOf(r));
  httpd::UpgradeOptions opts;
  opts.max_message = 1 << 20;
  auto up = w.Upgrade(opts);
  if (!up) {
    if (sub) sub->Close();
    watch.Cancel();
    return;
  }
  httpd::WebSocket& ws = **up;
  wsConn conn(ws);
  // The request's context ends only when the server stops: the connection
  // runs under a child of it that the reader ends when the client leaves.
  auto [cctx, ccancel] = r.Ctx().WithCancel();
  base::TaskGroup reader(s.Logf);
  const bool reading = !stop_reading || reader.Go("ws reader", [&, ccancel = ccancel](const base::Context&) {
    atScopeEnd left{[&] { ccancel.Cancel(); }};
    auto m = ws.Recv(base::Context::Background());
    if (m) closeWith(ws, 1008, "unexpected data message");
  });
  // Without its reader the connection would not see the client leave.
  const int code = reading ? run(cctx, ws, conn, watch.Done) : kCloseTryAgain;
  if (code != 0) closeWith(ws, code, "");
  ws.Drop();
  ccancel.Cancel();
  reader.Join();
  conn.JoinAdopted();
  if (sub) sub->Close();
  watch.Cancel();
}

bool refuseUnauthorized(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  if (principalOf(r) && s.Store && s.Auth) return false;
  writeJSON(w, 403, json::Obj{{"detail", "unauthorized"}});
  return true;
}

// The event websocket's route.
class WSRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    s_.Register("GET /ws", Access::kSession, [this](httpd::Request& r, httpd::ResponseWriter& w) {
      if (!isWebSocket(r)) {
        notUpgrade(s_, w, r);
        return;
      }
      if (refuseUnauthorized(s_, w, r)) return;
      auto sub = s_.Store->Bus.Subscribe();
      // A session deleted by another process (reset-password beside this
      // server) fires no watcher here: the loop looks it up at each ping.
      std::function<bool()> alive;
      if (const int64_t id = principalOf(r)->ID; id != 0) {
        alive = [this, id] {
          auto all = s_.Store->Sessions(base::Context::Background());
          if (!all) return true;  // a failed lookup is no proof the session is gone
          return std::any_of(all->begin(), all->end(), [id](const store::SessionInfo& s) { return s.ID == id; });
        };
      }
      wsSession(s_, w, r, sub, true,
                [&](const base::Context& ctx, httpd::WebSocket&, liveConn& conn, const base::Context& revoked) {
                  std::unique_ptr<base::Ticker> ticker;
                  if (wsTickers()) {
                    ticker = wsTickers()(liveTimes().ping);
                  } else {
                    ticker = std::make_unique<base::PeriodTicker>(liveTimes().ping);
                  }
                  return liveLoop(ctx, conn, revoked, *sub, ticker.get(), alive);
                });
    });
  }
};

}  // namespace

std::unique_ptr<GroupHandlers> wsRoutes(Server& s) { return std::make_unique<WSRoutes>(s); }

void wsBrowserSession(Server& s, httpd::ResponseWriter& w, httpd::Request& r, const browserReq& req) {
  if (refuseUnauthorized(s, w, r)) return;
  wsSession(s, w, r, nullptr, false,
            [&](const base::Context& ctx, httpd::WebSocket&, liveConn& conn, const base::Context& revoked) {
              return browserSession(s, ctx, conn, revoked, req);
            });
}

}  // namespace orim::api
