// Why hosted work stopped: the account's limit with its kind, its notice
// for the owner in Persian and its JSON form, and the rules that read it
// from the service's subscription and usage answers.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "json/json.h"
#include "kelmoauth/client.h"

namespace orim::kelmoauth {

struct Limit {
  std::string Kind;
  Time ResetsAt{};
  Time Since{};
  std::string Billing;
  bool CanTopup = false;
  Time RetryAt{};
  std::string Window;
  bool Hint = false;
};

// A missing limit is nullopt ("none").
using MaybeLimit = std::optional<Limit>;

bool Blocking(const MaybeLimit& l);
bool Retried(const MaybeLimit& l);
bool Quota(const MaybeLimit& l);
MaybeLimit Copy(const MaybeLimit& l);
// nullopt for none.
std::optional<json::Obj> JSON(const MaybeLimit& l);
std::string Text(const MaybeLimit& l);

MaybeLimit Classify(const Subscription* sub, const Error* sub_err, const Usage* usage, const Error* usage_err,
                    Time now);

}  // namespace orim::kelmoauth
