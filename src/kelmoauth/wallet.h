// The account's wallet summary for the web UI: plan, balance, billing and
// usage windows, read by three calls at once and cached (60 s when every
// part was read, 15 s otherwise).
#pragma once

#include <optional>
#include <string>

#include "json/json.h"
#include "kelmoauth/client.h"

namespace orim::kelmoauth {

struct WalletPlan {
  std::string Name;
  Time StartedAt{};
  Time ExpiresAt{};
  std::string Tier;
};

struct WalletLimits {
  std::optional<UsageWindow> FiveHour;
  std::optional<UsageWindow> Weekly;
};

struct Wallet {
  bool SignedIn = false;
  bool PlanKnown = false;
  std::optional<WalletPlan> Plan;
  std::optional<double> Balance;
  std::string Billing;
  std::optional<WalletLimits> Limits;
  bool usageRead = false;
  Time CheckedAt{};

  bool complete() const { return PlanKnown && Balance.has_value() && usageRead; }
  json::Obj JSON() const;
};

}  // namespace orim::kelmoauth
