// Folding the proxy keys of older releases into network.proxy and
// network.no_proxy.
#include <set>
#include <string>
#include <vector>

#include <unicode/uchar.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "registry/memo.h"
#include "registry/registry.h"
#include "registry/validators.h"

namespace orim::registry {

namespace {

// The old proxies (the agent's own, then each bridge's) in the order they
// are read, and the old bypass list.
constexpr std::string_view kOldProxyKeys[] = {"proxy.agent_http", "bridges.telegram.proxy",
                                              "bridges.bale.proxy"};
constexpr std::string_view kOldNoProxyKey = "proxy.no_proxy";

// The owner's inbox alert when a proxy in use had to be given up.
constexpr std::string_view kAlertTitle = "پراکسیها یکی شدند";
constexpr std::string_view kAlertIntro = "تنظیم پراکسی حالا یکی است و همهچیز (اوریم، پلهای تلگرام و بله، اتصالها، اجراها و مرورگر) از آن رد میشود. پراکسیهای جدای قبلی یکی نبودند؛ این یکی ماند: ";
constexpr std::string_view kAlertDropped = "اینها دیگر به کار نمیروند:";
constexpr std::string_view kAlertOutro = "اگر درست نیست، در تنظیمات › شبکه عوضش کن.";
constexpr std::string_view kLabelTelegram = "پراکسی Telegram";
constexpr std::string_view kLabelBale = "پراکسی Bale";
constexpr std::string_view kLabelAgent = "پراکسی ایجنت (";

struct Candidate {
  std::string key;
  std::string url;
};

// An old value: the row decoded as a JSON string and trimmed; a row that is
// not a JSON string counts as empty.
std::string OldValue(const std::string& raw) {
  auto v = json::ParseJSON(raw);
  if (!v || !v->IsString()) return {};
  return std::string(TrimSpace(v->Str()));
}

std::string Label(const std::string& key) {
  if (key == "bridges.telegram.proxy") return std::string(kLabelTelegram);
  if (key == "bridges.bale.proxy") return std::string(kLabelBale);
  return std::string(kLabelAgent) + key + ")";
}

std::string Lower(std::string_view s) { return base::ToLowerSimple(s); }

}  // namespace

std::string mergeList(std::string_view current, std::string_view more) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (std::string_view list : {current, more}) {
    for (const std::string& item : base::Split(list, ",")) {
      std::string_view entry = TrimSpace(item);
      if (entry.empty() || !taken.insert(Lower(entry)).second) continue;
      out.emplace_back(entry);
    }
  }
  return base::Join(out, ",");
}

Result<bool> Registry::MigrateProxy(const base::Context& ctx, const base::LogFunc& logf) {
  auto log = [&](const std::string& line) {
    if (logf) logf(line);
  };
  std::map<std::string, std::string> rows_now = TRY(Store->Settings(ctx));

  std::vector<std::string> old_keys;
  std::vector<Candidate> candidates;
  for (std::string_view key : kOldProxyKeys) {
    auto it = rows_now.find(std::string(key));
    if (it == rows_now.end()) continue;
    old_keys.emplace_back(key);
    std::string url = OldValue(it->second);
    if (url.empty()) continue;
    if (auto ok = netproxy::Validate(url); !ok) {
      log(fmt::format("proxy migration: {} ({}) is not a valid proxy URL, dropped: {}", key,
                      netproxy::Redact(url), ok.error().What()));
      continue;
    }
    candidates.push_back(Candidate{std::string(key), std::move(url)});
  }
  std::string old_no_proxy;
  if (auto it = rows_now.find(std::string(kOldNoProxyKey)); it != rows_now.end()) {
    old_keys.emplace_back(kOldNoProxyKey);
    old_no_proxy = OldValue(it->second);
  }
  if (old_keys.empty()) return false;

  json::Value current = TRY(Value(ctx, netproxy::kProxyKey));
  std::string proxy(current.Str());
  json::Obj planned;
  if (proxy.empty() && !candidates.empty()) {
    proxy = candidates.front().url;
    planned.Add(std::string(netproxy::kProxyKey), proxy);
    log(fmt::format("proxy migration: {} now comes from {}", netproxy::kProxyKey,
                    candidates.front().key));
  }
  if (!old_no_proxy.empty() && !proxy.empty()) {
    std::string no_proxy = TRY(Str(ctx, netproxy::kNoProxyKey));
    std::string merged = mergeList(no_proxy, old_no_proxy);
    if (merged != no_proxy) planned.Add(std::string(netproxy::kNoProxyKey), merged);
  }
  std::vector<const Candidate*> given_up;
  for (const Candidate& c : candidates) {
    if (c.url == proxy) continue;
    given_up.push_back(&c);
    log(fmt::format("proxy migration: {} ({}) differs from {} ({}) and is no longer used", c.key,
                    netproxy::Redact(c.url), netproxy::kProxyKey, netproxy::Redact(proxy)));
  }

  if (!planned.empty()) TRY(Update(ctx, planned));

  // The old keys go in the same transaction as the alert: when the alert
  // cannot be filed the keys stay, and the next start tries again.
  TRY(Store->Do(ctx, [&](const base::Context& tx) -> Result<void> {
    TRY(Store->DelSettings(tx, old_keys));
    if (given_up.empty()) return Ok();
    std::string body(kAlertIntro);
    body += netproxy::Redact(proxy);
    body += "\n";
    body += kAlertDropped;
    for (const Candidate* c : given_up) {
      body += "\n- " + Label(c->key) + ": " + netproxy::Redact(c->url);
    }
    body += "\n";
    body += kAlertOutro;
    store::NewInboxItem item;
    item.Kind = "alert";
    item.Title = std::string(kAlertTitle);
    item.Body = std::move(body);
    TRY(Store->AddInboxItem(tx, item));
    return Ok();
  }));
  SettingsChanged();
  return true;
}

}  // namespace orim::registry
