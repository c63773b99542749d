// The browser sign-in: start, the answer (pasted or through the loopback
// callback), its redemption, the owner's confirmation, cancel and expiry.
#include "base/strings.h"
#include "kelmoauth/flow.h"
#include "kelmoauth/manager.h"
#include "redact/redact.h"

namespace orim::kelmoauth {

namespace {

Error NoPending() { return Error(kErrNoPendingSignin, kErrNoPendingSignin.name); }

// Going byte by byte is right for UTF-8 too, as the bytes of a multi-byte character never equal
// these five ASCII ones. "<b>" becomes "&lt;b&gt;".
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Builds the new flow and makes its request before touching flow_, so a failed start leaves an
// earlier sign-in as it was.
Result<StartResult> Manager::Start(const base::Context& ctx, bool loopback) {
  auto client = TRY(Client(ctx));
  auto f = std::make_shared<Flow>();
  f->verifier = TRY(Random32());
  f->oauthState = TRY(Random32());
  f->state = "pending";
  f->mode = "paste";
  f->redirect = client.PasteRedirect();
  f->expires = now() + kFlowLifetime;
  if (loopback) {
    // Port 0 lets the system pick a free port. The listener must be open before the request is
    // pushed, because the redirect address names the port it got.
    auto ln = Listen ? Listen("tcp", "127.0.0.1:0") : ListenLoopback("tcp", "127.0.0.1:0");
    if (!ln) {
      return Error(kErrGeneric, "kelmo sign-in: cannot open the local callback: " + ln.error().What(), ln.error());
    }
    f->ln = *ln;
    f->mode = "loopback";
    f->redirect = fmt::format("http://127.0.0.1:{}/callback", (*ln)->Port());
  }
  AuthorizeRequest req;
  req.RedirectURI = f->redirect;
  req.Challenge = S256(f->verifier);
  req.State = f->oauthState;
  req.DeviceName = DeviceName();
  req.Platform = PlatformName();
  auto par = client.PushAuthorization(ctx, req);
  if (!par) {
    // The flow is not in flow_ yet, so no later Cancel would close its listener.
    f->CloseListener();
    return par.error();
  }
  f->authorizeURL = client.AuthorizeURL(par->first);
  {
    std::lock_guard l(mu_);
    // A new start replaces the earlier flow and queues a revocation of any tokens that still
    // awaited confirmation.
    dropLocked();
    flow_ = f;
    // The flow owns its timer, so a strong pointer in the timer's function would keep the flow
    // alive through itself.
    std::weak_ptr<Flow> w = f;
    f->timer = after(kFlowLifetime, [this, w] {
      if (auto sf = w.lock()) expire(sf);
    });
  }
  // Started after flow_ is set, since answer refuses a flow that is not the current one.
  if (f->mode == "loopback") go([this, f] { serveCallback(f); });
  StartResult r;
  r.AuthorizeURL = f->authorizeURL;
  r.Mode = f->mode;
  r.ExpiresIn = static_cast<int>(kFlowLifetime.count());
  return r;
}

void Manager::serveCallback(const std::shared_ptr<Flow>& f) {
  std::shared_ptr<CallbackListener> ln;
  {
    std::lock_guard l(mu_);
    // Copied so that Serve runs without mu_; its handler reaches answer, which takes that lock.
    // The pointer is null if the flow was closed before this thread got here.
    ln = f->ln;
  }
  if (!ln) return;
  ln->Serve([this, f](const CallbackRequest& req) { return callback(f, req); });
}

CallbackReply Manager::callback(const std::shared_ptr<Flow>& f, const CallbackRequest& req) {
  CallbackReply reply;
  // The address of this page carries the authorization code, so the page must not be cached or
  // send its address on as a referrer.
  reply.Headers = {{"Cache-Control", "no-store"},
                   {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"},
                   {"Referrer-Policy", "no-referrer"},
                   {"Content-Type", "text/html; charset=utf-8"}};
  std::optional<Error> err;
  auto a = AnswerOf(req.Query);
  if (!a) {
    err = a.error();
  } else if (auto r = answer(req.Ctx, f, *a); !r) {
    err = r.error();
  }
  std::string text;
  if (!err) {
    text = "اوریم AI ورودت را گرفت. برای تمام کردن به برنامه برگرد.";
  } else {
    reply.Status = 400;
    text = "اوریم AI نتوانست از این ورود استفاده کند: " + err->What();
  }
  reply.Body = "<!doctype html><html lang=fa dir=rtl><meta charset=utf-8><title>اوریم AI</title><p>" +
               HTMLEscape(text) + "</p>";
  // A malformed answer, or one for another sign-in, leaves the listener open so that the right
  // redirect can still arrive. Any other outcome closes it.
  if (!err || !(Is(*err, kErrBadAnswer) || Is(*err, kErrOtherSignin))) {
    go([this, f] {
      std::lock_guard l(mu_);
      f->CloseListener();
    });
  }
  return reply;
}

// Looks at the text before the flow, so unreadable text gives a parse error even when nothing is
// pending. It also serves a loopback sign-in, as the mode is not checked.
Result<json::Obj> Manager::Paste(const base::Context& ctx, std::string_view text) {
  Answer a = TRY(ParseAnswer(text));
  std::shared_ptr<Flow> f;
  {
    std::lock_guard l(mu_);
    f = flow_;
  }
  if (!f) return NoPending();
  return answer(ctx, f, a);
}

Result<json::Obj> Manager::answer(const base::Context& ctx, const std::shared_ptr<Flow>& f, const Answer& a) {
  (void)ctx;  // the redemption keeps its own budget past the caller's end
  {
    std::lock_guard l(mu_);
    // The busy flag turns away a second answer, say a paste during the callback's redemption, so
    // the code is redeemed once.
    if (flow_ != f || f->state != "pending" || f->busy) return NoPending();
    auto chk = CheckAnswer(a, f->oauthState, Origins().Issuer);
    if (!chk) {
      // An answer that names another issuer ends the flow; after any other failed check it stays
      // pending and can take a further answer.
      if (Is(chk.error(), kErrWrongIssuer) && a.HasIss) {
        f->state = "error";
        f->err = "the sign-in answer came from another issuer than Orim; start again";
        f->StopTimer();
        f->CloseListener();
        logf("an answer with this sign-in's state came from another issuer; ended");
      }
      return chk.error();
    }
    // Set so that mu_ can be released during the requests, which may take up to 45 seconds.
    f->busy = true;
  }
  auto red = redeem(f, a);
  std::lock_guard l(mu_);
  f->busy = false;
  // Checked again because a cancel, an expiry or a new start may have come while the lock was
  // free.
  if (flow_ == f && f->state == "pending") {
    f->CloseListener();
    if (red) {
      f->state = "confirm";
      f->tokens = red->tokens;
      f->account = red->account;
      // The owner gets a fresh 600 seconds from the redemption, whatever was left of the first
      // deadline; the new timer follows it.
      f->confirmBy = now() + kFlowLifetime;
      f->StopTimer();
      std::weak_ptr<Flow> w = f;
      f->timer = after(kFlowLifetime, [this, w] {
        if (auto sf = w.lock()) expire(sf);
      });
    } else if (HasCode(red.error(), "access_denied")) {
      f->state = "denied";
    } else if (HasCode(red.error(), "invalid_grant")) {
      f->state = "expired";
      f->err.clear();
    } else {
      f->state = "error";
      f->err = redact::Keys(red.error().What());
      logf("finishing the sign-in failed: {}", red.error().What());
    }
    return flowStatusLocked();
  }
  // The flow is gone, so no one can confirm these tokens. They are queued because mu_ is held
  // here.
  if (red) revokeLater(red->tokens.Refresh);
  return NoPending();
}

Result<Manager::Redeemed> Manager::redeem(const std::shared_ptr<Flow>& f, const Answer& a) {
  if (!a.Error.empty()) {
    if (a.Error == "access_denied") return CodeError("access_denied");
    ServiceError e;
    e.Code = a.Error;
    return MakeServiceError(std::move(e));
  }
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(45));
  // Cancels the context on every way out, including the early returns inside TRY.
  struct CancelAtEnd {
    base::Canceller c;
    ~CancelAtEnd() { c.Cancel(); }
  } at_end{cancel};
  auto client = TRY(Client(ctx));
  // The verifier and redirect must be those behind the pushed request, or the service refuses the
  // code.
  Tokens t = TRY(client.Exchange(ctx, a.Code, f->verifier, f->redirect, client.GetOrigins().API));
  auto me = client.GetMe(ctx, t.Access);
  if (!me) {
    // From the exchange on, the service holds a live sign-in, so each failing exit has to revoke
    // it.
    revokeLater(t.Refresh);
    return me.error();
  }
  auto sub = client.GetSubscription(ctx, t.Access);
  if (!sub) {
    revokeLater(t.Refresh);
    return sub.error();
  }
  Redeemed r;
  r.tokens = std::move(t);
  r.account.Display = MaskDisplay(me->Display);
  r.account.Plan = sub->Plan;
  r.account.DeviceName = DeviceName();
  r.account.ConnectedAt = now();
  return r;
}

Result<json::Obj> Manager::Confirm(const base::Context& ctx, bool accept) {
  std::shared_ptr<Flow> f;
  Tokens t;
  Account acc;
  {
    std::lock_guard l(mu_);
    if (!flow_ || flow_->state != "confirm" || !flow_->tokens) {
      return Error(kErrNothingToConfirm, kErrNothingToConfirm.name);
    }
    f = flow_;
    // Taken out under the lock, so a second Confirm finds nothing to confirm and a Cancel cannot
    // revoke tokens that are being stored.
    t = std::move(*f->tokens);
    f->tokens.reset();
    if (f->account) acc = *f->account;
    f->StopTimer();
    if (!accept) flow_.reset();
  }
  if (!accept) {
    revokeWithNewClient(t.Refresh);
    return json::Obj{{"state", "idle"}};
  }
  std::string previous;
  {
    // Held from the read of the old sign-in to the new cache entry, so no token look-up can mix
    // the two sign-ins.
    std::unique_lock tl(tokMu_);
    acc.Invalid = false;
    auto st = stored(ctx);
    Result<void> wrote = Ok();
    // If the old sign-in cannot be read, nothing is written: its refresh token would be
    // overwritten without being known for revocation.
    if (!st) {
      wrote = st.error();
    } else {
      json::Obj changes{{std::string(kRefreshTokenKey), t.Refresh}, {std::string(kAccountKey), acc.Stored()}};
      if (auto u = Reg->Update(ctx, changes); !u) wrote = u.error();
    }
    if (!wrote) {
      tl.unlock();
      std::lock_guard l(mu_);
      // After a failed write the tokens go back to the flow, so the owner can confirm again.
      if (flow_ == f && f->state == "confirm") {
        f->tokens = std::move(t);
      } else {
        revokeLater(t.Refresh);  // the flow went away meanwhile: nothing will confirm these
      }
      return wrote.error();
    }
    previous = !pendingRT_.empty() ? pendingRT_ : st->refresh;
    pendingRT_.clear();
    // The cached tokens belong to the sign-in just replaced. The count moves on so that
    // LLMTokenStamp shows the change.
    cache_.clear();
    ++tokGen_;
    // Seeds the API token under the key that Origins() builds as apiKey_, sparing the first call a
    // refresh.
    cache_[Origins().API + '\0'] = Access{t.Access, t.Expires};
  }
  {
    std::lock_guard l(mu_);
    // A flow replaced meanwhile is left alone, though the sign-in is already stored and stands.
    if (flow_ == f) f->state = "done";
    lastCheck_ = AccountCheck{acc.ID(), "ok", acc.Plan, now(), false};
  }
  logf("signed in as {}", acc.Display);
  // The old token is revoked only once the new one is stored; an equal token is spared, as
  // revoking it would end the new sign-in.
  if (!previous.empty() && previous != t.Refresh) revokeLater(previous);
  changed();
  Kick();
  return json::Obj{{"state", "done"}, {"account", acc.Public()}};
}

void Manager::Cancel() {
  std::lock_guard l(mu_);
  dropLocked();
}

// The caller holds mu_. Tokens are present only while a confirmation is awaited.
void Manager::dropLocked() {
  if (!flow_) return;
  flow_->StopTimer();
  flow_->CloseListener();
  if (flow_->tokens) revokeLater(flow_->tokens->Refresh);
  flow_->tokens.reset();
  flow_.reset();
}

void Manager::expire(const std::shared_ptr<Flow>& f) {
  std::optional<Tokens> t;
  {
    std::lock_guard l(mu_);
    // A timer still running after a denied, failed or finished flow changes nothing.
    if (flow_ != f || (f->state != "pending" && f->state != "confirm")) return;
    t = std::move(f->tokens);
    // Moving from an optional leaves it engaged, so without the reset a later dropLocked would
    // queue a revocation for a moved-from token.
    f->tokens.reset();
    f->state = "expired";
    f->CloseListener();
  }
  // Runs after mu_ is released, since the revocation takes it. The flow stays in flow_, so the
  // status reads "expired" until it is dropped.
  if (t) revokeWithNewClient(t->Refresh);
}

json::Obj Manager::FlowStatus() {
  std::lock_guard l(mu_);
  return flowStatusLocked();
}

// The caller holds mu_. The states "denied", "expired" and "done" carry no more than state and
// mode.
json::Obj Manager::flowStatusLocked() const {
  if (!flow_) return json::Obj{{"state", "idle"}};
  const Flow& f = *flow_;
  json::Obj o{{"state", f.state}, {"mode", f.mode}};
  if (f.state == "pending") {
    o.Add("authorize_url", f.authorizeURL);
    o.Add("expires_at", UnixSeconds(f.expires));
  } else if (f.state == "confirm") {
    o.Add("account", f.account ? json::Value(f.account->Public()) : json::Value());
    o.Add("confirm_by", UnixSeconds(f.confirmBy));
  } else if (f.state == "error") {
    o.Add("error", f.err);
  }
  return o;
}

}  // namespace orim::kelmoauth
