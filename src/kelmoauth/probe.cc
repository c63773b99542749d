// The limit probe: the subscription and usage answers fetched in parallel
// and read into a Limit, and the token rule shared with the wallet.
#include "base/taskgroup.h"
#include "kelmoauth/manager.h"

namespace orim::kelmoauth {

Result<void> Manager::WithToken(const base::Context& ctx, std::string_view resource,
                                const std::function<Result<void>(const std::string& token)>& call) {
  for (int run = 0;; ++run) {
    std::string tok = TRY(accessToken(ctx, resource, ""));
    auto r = call(tok);
    if (!r && run == 0 && HasCode(r.error(), "unauthorized")) {
      Forget(resource);
      continue;
    }
    return r;
  }
}

Result<MaybeLimit> Manager::ProbeLimit(const base::Context& ctx) {
  StoredSignin st = TRY(stored(ctx));
  if (!st.account) return MaybeLimit{};
  const Time t = now();
  if (st.account->Invalid) {
    Limit l;
    l.Kind = "signin";
    l.Since = t;
    return MaybeLimit{l};
  }
  auto client = TRY(Client(ctx));
  const std::string api = client.GetOrigins().API;
  std::optional<Subscription> sub;
  std::optional<Usage> usage;
  Result<void> sub_r = Ok(), usage_r = Ok();
  auto sub_task = [&] {
    sub_r = WithToken(ctx, api, [&](const std::string& tok) -> Result<void> {
      sub = TRY(client.GetSubscription(ctx, tok));
      return Ok();
    });
  };
  {
    // The subscription on a thread of its own while this one reads the
    // usage (refused a thread, it is read here first).
    base::TaskGroup side(Logf);
    (void)side.GoOrHere("kelmo limit probe", [&](const base::Context&) { sub_task(); });
    usage_r = WithToken(ctx, api, [&](const std::string& tok) -> Result<void> {
      usage = TRY(client.GetUsage(ctx, tok));
      return Ok();
    });
    side.Join();
  }
  if ((!sub_r && Is(sub_r.error(), kErrNotSignedIn)) || (!usage_r && Is(usage_r.error(), kErrNotSignedIn))) {
    return MaybeLimit{};
  }
  const Error* sub_err = sub_r ? nullptr : &sub_r.error();
  const Error* usage_err = usage_r ? nullptr : &usage_r.error();
  if (auto l = Classify(sub ? &*sub : nullptr, sub_err, usage ? &*usage : nullptr, usage_err, t)) return MaybeLimit{l};
  if (!usage) {
    if (usage_err) return *usage_err;
    return Errorf("kelmo: no usage answer");
  }
  return MaybeLimit{};
}

}  // namespace orim::kelmoauth
