// Folding the proxy keys of older releases into the one proxy setting: what
// is kept, what is given up and reported to the owner, what is logged, and
// that the old keys only go together with the alert.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry/registry_fixture.h"

namespace orim::registry {
namespace {

using store::testing::Drain;
using store::testing::DrainTypes;
using testing::RegistryTest;

const std::string kTelegram = "پراکسی Telegram";
const std::string kBale = "پراکسی Bale";
const std::string kAgent = "پراکسی ایجنت (";

class MigrateProxyTest : public RegistryTest {
 protected:
  // Runs the migration, collecting its log lines; the flag, or "error: ...".
  std::string Migrate() {
    auto r = reg_->MigrateProxy(ctx_, [this](std::string_view line) { log_.emplace_back(line); });
    if (!r) return "error: " + r.error().What();
    return *r ? "true" : "false";
  }
  std::vector<store::InboxItem> Alerts() {
    auto items = st_->InboxItems(ctx_, store::InboxFilter{});
    EXPECT_TRUE(items) << items.error().What();
    return items ? *items : std::vector<store::InboxItem>{};
  }
  std::vector<std::string> log_;
};

TEST_F(MigrateProxyTest, NothingToDoWithoutOldKeys) {
  PutRow("network.proxy", R"("http://p.test:1")");
  EXPECT_EQ(Migrate(), "false");
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(Drain(*sub_).empty());
  EXPECT_TRUE(Alerts().empty());
}

TEST_F(MigrateProxyTest, EmptyOldKeysAreDeletedQuietly) {
  PutRow("proxy.agent_http", R"("")");
  PutRow("bridges.telegram.proxy", R"("  ")");
  PutRow("bridges.bale.proxy", "42");  // not a string: present, but empty
  PutRow("proxy.no_proxy", R"("")");
  EXPECT_EQ(Migrate(), "true");
  for (const char* key : {"proxy.agent_http", "bridges.telegram.proxy", "bridges.bale.proxy",
                          "proxy.no_proxy"}) {
    EXPECT_EQ(Row(key), "-") << key;
  }
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(Drain(*sub_).empty());  // no Update
  EXPECT_TRUE(Alerts().empty());
}

TEST_F(MigrateProxyTest, FirstBridgeProxyWinsAndTheOtherIsReported) {
  PutRow("bridges.telegram.proxy", R"(" socks5://tg:pw1@tg.test:1080 ")");
  PutRow("bridges.bale.proxy", R"("http://bale:pw2@bale.test:3128")");
  EXPECT_EQ(Migrate(), "true");
  EXPECT_EQ(ValueText("network.proxy"), R"("socks5://tg:pw1@tg.test:1080")");
  EXPECT_EQ(Row("network.proxy"), R"("socks5://tg@tg.test:1080")");  // password apart
  EXPECT_EQ(Row("bridges.telegram.proxy"), "-");
  EXPECT_EQ(Row("bridges.bale.proxy"), "-");
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "proxy migration: network.proxy now comes from bridges.telegram.proxy",
                      "proxy migration: bridges.bale.proxy (http://bale:***@bale.test:3128) "
                      "differs from network.proxy (socks5://tg:***@tg.test:1080) and is no "
                      "longer used",
                  }));
  EXPECT_EQ(DrainTypes(*sub_), (std::vector<std::string>{"settings", "inbox"}));

  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  const store::InboxItem& a = alerts[0];
  EXPECT_EQ(a.Kind, "alert");
  EXPECT_EQ(a.Title, "پراکسیها یکی شدند");
  EXPECT_FALSE(a.AgentID.has_value());
  EXPECT_TRUE(a.Ref.IsNull());
  EXPECT_TRUE(a.Files.IsNull());
  EXPECT_EQ(a.Body,
            "تنظیم پراکسی حالا یکی است و همهچیز (اوریم، پلهای تلگرام و بله، اتصالها، اجراها و "
            "مرورگر) از آن رد میشود. پراکسیهای جدای قبلی یکی نبودند؛ این یکی ماند: "
            "socks5://tg:***@tg.test:1080\n"
            "اینها دیگر به کار نمیروند:\n"
            "- " + kBale + ": http://bale:***@bale.test:3128\n"
            "اگر درست نیست، در تنظیمات › شبکه عوضش کن.");
}

TEST_F(MigrateProxyTest, AnExistingProxyIsKept) {
  ASSERT_TRUE(reg_->Update(ctx_, testing::ParseObj(R"({"network.proxy":"http://p.test:1"})")));
  Drain(*sub_);
  struct Case {
    std::string agent_proxy;
    std::string listed;  // the alert's line for it; empty: no alert
  } cases[] = {
      {"http://p.test:1", ""},
      {"http://other.test:2", "- " + kAgent + "proxy.agent_http): http://other.test:2"},
  };
  for (const auto& c : cases) {
    PutRow("proxy.agent_http", "\"" + c.agent_proxy + "\"");
    EXPECT_EQ(Migrate(), "true");
    EXPECT_EQ(Row("proxy.agent_http"), "-");
    EXPECT_EQ(ValueText("network.proxy"), R"("http://p.test:1")");
    auto alerts = Alerts();
    if (c.listed.empty()) {
      EXPECT_TRUE(alerts.empty()) << c.agent_proxy;
    } else {
      ASSERT_EQ(alerts.size(), 1u);
      EXPECT_NE(alerts[0].Body.find(c.listed), std::string::npos) << alerts[0].Body;
    }
  }
  // Nothing was planned: no settings event, only the alert.
  EXPECT_EQ(DrainTypes(*sub_), (std::vector<std::string>{"inbox"}));
}

TEST_F(MigrateProxyTest, InvalidOldURLsAreLoggedAndDropped) {
  PutRow("proxy.agent_http", R"("ftp://ann:secret@old.test")");
  PutRow("bridges.telegram.proxy", R"("http://tg.test:8080")");
  EXPECT_EQ(Migrate(), "true");
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0],
            "proxy migration: proxy.agent_http (ftp://ann:***@old.test) is not a valid proxy URL, "
            "dropped: unsupported proxy scheme \"ftp\" (http, https, socks5, socks5h)");
  EXPECT_EQ(log_[1], "proxy migration: network.proxy now comes from bridges.telegram.proxy");
  EXPECT_EQ(Row("proxy.agent_http"), "-");
  EXPECT_TRUE(Alerts().empty());  // an invalid URL is never listed
}

TEST_F(MigrateProxyTest, OldBypassListIsMergedOnlyWithAProxy) {
  PutRow("bridges.bale.proxy", R"("http://bale.test:1")");
  PutRow("proxy.no_proxy", R"(" , LOCALHOST,.corp , 10.0.0.0/8,.Corp")");
  EXPECT_EQ(Migrate(), "true");
  EXPECT_EQ(ValueText("network.no_proxy"), R"("localhost,127.0.0.1,::1,.corp,10.0.0.0/8")");
  EXPECT_EQ(Row("proxy.no_proxy"), "-");

  // Without any proxy the old list is dropped, not merged.
  ASSERT_TRUE(reg_->Update(ctx_, testing::ParseObj(R"({"network.proxy":null,"network.no_proxy":null})")));
  PutRow("proxy.no_proxy", R"(".intranet")");
  EXPECT_EQ(Migrate(), "true");
  EXPECT_EQ(Row("proxy.no_proxy"), "-");
  EXPECT_EQ(Row("network.no_proxy"), "-");
}

TEST_F(MigrateProxyTest, OldKeysStayWhenTheAlertCannotBeFiled) {
  PutRow("bridges.telegram.proxy", R"("http://tg.test:1")");
  PutRow("bridges.bale.proxy", R"("http://bale.test:2")");
  ASSERT_TRUE(store::testing::WriterPool(*st_)->Exec(ctx_,
                                  "CREATE TRIGGER no_inbox BEFORE INSERT ON inbox_items "
                                  "BEGIN SELECT RAISE(ABORT, 'inbox refused'); END",
                                  {}));
  EXPECT_NE(Migrate().find("inbox refused"), std::string::npos);
  // The proxy was taken over; the old keys wait for the next start.
  EXPECT_EQ(ValueText("network.proxy"), R"("http://tg.test:1")");
  EXPECT_EQ(Row("bridges.telegram.proxy"), R"("http://tg.test:1")");
  EXPECT_EQ(Row("bridges.bale.proxy"), R"("http://bale.test:2")");

  ASSERT_TRUE(store::testing::WriterPool(*st_)->Exec(ctx_, "DROP TRIGGER no_inbox", {}));
  EXPECT_EQ(Migrate(), "true");
  EXPECT_EQ(Row("bridges.bale.proxy"), "-");
  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].Body.find("- " + kBale + ": http://bale.test:2"), std::string::npos);
}

TEST(MergeListTest, CurrentEntriesFirstEachOnceInItsOwnSpelling) {
  struct Case {
    const char* current;
    const char* more;
    const char* want;
  } cases[] = {
      {"localhost,127.0.0.1", " , LOCALHOST ,.corp", "localhost,127.0.0.1,.corp"},
      {"", "a,,b, a", "a,b"},
      {"Shop.Test", "shop.test,ÄBC,äbc", "Shop.Test,ÄBC"},
      {" x ", "", "x"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mergeList(c.current, c.more), c.want) << c.current << " + " << c.more;
  }
}

}  // namespace
}  // namespace orim::registry
