// The saved states of bridges and connectors.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "fakes/clocks.h"
#include "store/store.h"
#include "store_fixture.h"

namespace orim::store {
namespace {

using testing::QueryInt;
using testing::StoreTest;

class SavedStateTest : public StoreTest {
 protected:
  // The store's clock starts at 10, which shows up as `updated` in the rows.
  SavedStateTest() { store_clocks_ = &clock_; }
  fakes::ManualClocks clock_{10};
};

TEST_F(SavedStateTest, StatesAreStoredCompactAndCleaned) {
  // `stored` is the exact text expected in the column: blanks between tokens go, members keep
  // their given order (b before a), and a NUL becomes U+FFFD.
  struct {
    const char* name;
    json::Value state;
    std::string stored;
  } cases[] = {
      {"null", nullptr, "null"},
      {"raw with blanks", json::RawJSON{R"({"offset": 12, "chats": [1, 2]})"},
       R"({"offset":12,"chats":[1,2]})"},
      {"object", json::Obj{{"b", 1.5}, {"a", "x"}}, R"({"b":1.5,"a":"x"})"},
      {"nul in text", json::Obj{{"t", std::string("a\0b", 3)}}, "{\"t\":\"a\uFFFDb\"}"},
      {"empty object", json::Obj{}, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same name in each round, so each state also has to replace the one before.
    ASSERT_TRUE(st_->SetBridgeState(ctx_, "telegram", c.state, std::nullopt));
    auto b = st_->BridgeState(ctx_, "telegram");
    ASSERT_TRUE(b && *b);
    EXPECT_EQ((*b)->State, c.stored);
    ASSERT_TRUE(st_->SetConnectorState(ctx_, "mcp", c.state));
    auto s = st_->ConnectorState(ctx_, "mcp");
    ASSERT_TRUE(s && *s);
    EXPECT_EQ((*s)->State, c.stored);
  }
  // A null state is stored as the JSON text null, never as SQL NULL.
  EXPECT_EQ(QueryInt(*testing::ReaderPool(*st_), "SELECT count(*) FROM bridge_state WHERE state IS NULL"),
            0);
}

TEST_F(SavedStateTest, BridgeStateReplacesFingerprintToo) {
  ASSERT_TRUE(st_->SetBridgeState(ctx_, "bale", json::Obj{{"n", 1}}, std::string("fp-1")));
  auto b = st_->BridgeState(ctx_, "bale");
  EXPECT_EQ((*b)->Fingerprint, "fp-1");
  // The state is embedded as JSON, not as a quoted string.
  EXPECT_EQ(*(*b)->ToJSON().MarshalJSON(),
            R"({"name":"bale","state":{"n":1},"fingerprint":"fp-1","updated":10})");

  clock_.SetUnix(20);
  ASSERT_TRUE(st_->SetBridgeState(ctx_, "bale", json::Obj{{"n", 2}}, std::nullopt));
  b = st_->BridgeState(ctx_, "bale");
  // Passing no fingerprint clears the old "fp-1" instead of keeping it: the call replaces the
  // whole row, and the count below stays at 1.
  EXPECT_FALSE((*b)->Fingerprint.has_value());
  EXPECT_EQ((*b)->State, R"({"n":2})");
  EXPECT_EQ((*b)->Updated, 20);
  EXPECT_EQ(QueryInt(*testing::ReaderPool(*st_), "SELECT count(*) FROM bridge_state"), 1);
  EXPECT_FALSE(*st_->BridgeState(ctx_, "telegram"));
}

TEST_F(SavedStateTest, BadStatesWriteNothing) {
  ASSERT_TRUE(st_->SetConnectorState(ctx_, "c", json::Obj{{"ok", true}}));
  // Three ways to fail: text that does not parse, a number JSON cannot express, and a second value
  // after a complete one.
  EXPECT_FALSE(st_->SetConnectorState(ctx_, "c", json::RawJSON{"{not json"}));
  EXPECT_FALSE(st_->SetConnectorState(
      ctx_, "c", json::Obj{{"x", std::numeric_limits<double>::infinity()}}));
  EXPECT_FALSE(st_->SetBridgeState(ctx_, "telegram", json::RawJSON{"[1] 2"}, std::nullopt));
  // The earlier state survives the two failed writes, and the bridge that never had a good one
  // gets no row.
  EXPECT_EQ((*st_->ConnectorState(ctx_, "c"))->State, R"({"ok":true})");
  EXPECT_FALSE(*st_->BridgeState(ctx_, "telegram"));
}

TEST_F(SavedStateTest, ConnectorStatesListAndDelete) {
  for (const char* name : {"zeta", "Alpha", "beta"}) {
    ASSERT_TRUE(st_->SetConnectorState(ctx_, name, json::Obj{{"name", name}}));
  }
  auto names = [&] {
    std::vector<std::string> out;
    auto list = st_->ConnectorStates(ctx_);
    EXPECT_TRUE(list);
    if (list) {
      for (const auto& s : *list) out.push_back(s.Name);
    }
    return out;
  };
  // Sorted by name, not by the order of writing.
  EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  // An empty list deletes nothing, and an unknown name next to a known one is no error.
  ASSERT_TRUE(st_->DelConnectorStates(ctx_, {}));
  ASSERT_TRUE(st_->DelConnectorStates(ctx_, {"beta", "missing"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "zeta"}));
  EXPECT_FALSE(*st_->ConnectorState(ctx_, "beta"));
}

}  // namespace
}  // namespace orim::store
