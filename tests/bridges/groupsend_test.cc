// The group service over a stand-in of the bridge manager: finding a group
// by id or name, and sending into it.
#include <gtest/gtest.h>

#include "bridges/groupsend.h"
#include "fixture.h"

namespace orim::bridges {
namespace {

// The fake hub below treats this kind, and no other, as "not connected". It lets a case fail with
// an error that the service can classify only by asking the hub.
inline constexpr ErrorKind kErrOffline{"offline"};

class FakeHub : public GroupHub {
 public:
  std::vector<json::Obj> groups;
  json::List statuses;
  std::vector<std::string> sends;
  // What the next send returns: true for posted, false for not posted, or an error for a send that
  // failed. Cases overwrite it between calls.
  Result<bool> answer = true;

  std::vector<json::Obj> Groups() override { return groups; }
  json::List List(const base::Context&) override { return statuses; }
  // The send is recorded before the answer is given, so a refused or failed one also shows up in
  // sends. The files are not part of the record.
  Result<bool> SendTo(const base::Context&, const std::string& name, int64_t chat, const std::string& text,
                      const std::vector<FileRef>&) override {
    sends.push_back(fmt::format("{} {} {}", name, chat, text));
    return answer;
  }
  bool NotConnected(const Error& err) const override { return orim::Is(err, kErrOffline); }
};

// The tests compare marshalled text, so the order of the keys here has to match the expected JSON
// strings.
json::Obj G(std::string bridge, int64_t id, std::string title) {
  return json::Obj{{"bridge", std::move(bridge)}, {"id", id}, {"title", std::move(title)}, {"type", "supergroup"}};
}
json::Obj St(std::string name, std::string state) { return json::Obj{{"name", std::move(name)}, {"state", std::move(state)}}; }

TEST(FindGroup, ByIdOrName) {
  FakeHub hub;
  // The titles overlap on purpose. "family" equals one title apart from case, so it wins over
  // "Family Trip", while "fam" equals none and fits two. "team" fits one group on each bridge, so
  // naming bale settles it.
  hub.groups = {G("telegram", -100, "Family"), G("telegram", -200, "Family Trip"), G("telegram", -300, "Work Team"),
                G("bale", -400, "Team B")};
  hub.statuses = {St("telegram", "ok"), St("bale", "ok")};
  // Both the several-matches and the no-match errors list all groups in the hub's order, not just
  // the fitting ones: "team" fits two titles, yet its error names all four.
  const std::string known =
      "telegram:Family (-100), telegram:Family Trip (-200), telegram:Work Team (-300), bale:Team B (-400)";
  // An id is trimmed and must be negative, even when a bridge is named. With a bridge named, an id
  // that bridge has no group for is still accepted: -300 belongs to telegram, but asked of bale it
  // yields an entry titled "-300" of type "unknown". A lone "-" and a number too long for 64 bits
  // are not ids, so they are looked up as names.
  struct Case {
    std::string text;
    // Without a value the search covers the groups of all bridges.
    std::optional<std::string> bridge;
    std::string want;  // the group as JSON, or "error: " and its text
  } cases[] = {
      {" -200 ", std::nullopt, R"({"bridge":"telegram","id":-200,"title":"Family Trip","type":"supergroup"})"},
      {"family", std::nullopt, R"({"bridge":"telegram","id":-100,"title":"Family","type":"supergroup"})"},
      {"@@FAMILY TRIP", std::nullopt, R"({"bridge":"telegram","id":-200,"title":"Family Trip","type":"supergroup"})"},
      {"work", std::nullopt, R"({"bridge":"telegram","id":-300,"title":"Work Team","type":"supergroup"})"},
      {"team", std::nullopt, "error: 'team' matches several groups: " + known + "; use the id or the bridge"},
      {"team", "bale", R"({"bridge":"bale","id":-400,"title":"Team B","type":"supergroup"})"},
      {"fam", std::nullopt, "error: 'fam' matches several groups: " + known + "; use the id or the bridge"},
      {"choir", std::nullopt,
       "error: no group matches 'choir'; known: " + known +
           ". Add the bot to the group (or send /start there) so it learns the group, or pass its numeric id"},
      {"-999", std::nullopt, "error: unknown group id -999: name the bridge (telegram, bale)"},
      {"-999", "bale", R"({"bridge":"bale","id":-999,"title":"-999","type":"unknown"})"},
      {"-300", "bale", R"({"bridge":"bale","id":-300,"title":"-300","type":"unknown"})"},
      {"12345", std::nullopt, "error: 12345 is not a group id: group ids are negative"},
      {"0", "telegram", "error: 0 is not a group id: group ids are negative"},
      {"-", std::nullopt,
       "error: no group matches '-'; known: " + known +
           ". Add the bot to the group (or send /start there) so it learns the group, or pass its numeric id"},
      {"-99999999999999999999", std::nullopt,
       "error: no group matches '-99999999999999999999'; known: " + known +
           ". Add the bot to the group (or send /start there) so it learns the group, or pass its numeric id"},
  };
  base::Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto g = FindGroup(ctx, hub, c.text, c.bridge);
    if (!g) {
      // A failed lookup must be a group error. The assertion ends the test at the first one that
      // is not.
      ASSERT_NE(AsGroupError(g.error()), nullptr);
      EXPECT_EQ("error: " + g.error().What(), c.want);
    } else {
      EXPECT_EQ(json::Marshal(json::Value(*g)).value(), c.want);
    }
  }
  // One connected bridge takes an id no group has; none connected names none.
  hub.statuses = {St("telegram", "ok"), St("bale", "network_error")};
  // A bridge in network_error does not count as connected, so telegram is the sole choice and need
  // not be named.
  EXPECT_EQ(json::Marshal(json::Value(*FindGroup(ctx, hub, "-999", std::nullopt))).value(),
            R"({"bridge":"telegram","id":-999,"title":"-999","type":"unknown"})");
  hub.statuses = {St("telegram", "disabled")};
  // With no groups left, the name lookup further down reports "none yet" instead of a list.
  hub.groups.clear();
  EXPECT_EQ(FindGroup(ctx, hub, "-999", std::nullopt).error().What(), "unknown group id -999: name the bridge (none connected)");
  EXPECT_EQ(FindGroup(ctx, hub, "x", std::nullopt).error().What(),
            "no group matches 'x'; known: none yet. Add the bot to the group (or send /start there) so it learns the "
            "group, or pass its numeric id");
}

TEST(SendToGroup, Outcomes) {
  FakeHub hub;
  hub.groups = {G("telegram", -100, "Family")};
  hub.statuses = {St("telegram", "ok")};
  testing::LogLines log;
  // The service holds a pointer to the hub, so a later change to hub.answer takes effect without
  // building a new service. The hub and the log are declared first and so outlive it.
  GroupService groups{&hub, nullptr, nullptr, log.Func()};
  base::Context ctx;

  auto r = groups.SendToGroup(ctx, 0, "family", "dinner at 8", {}, std::nullopt);
  ASSERT_TRUE(r);
  // The result is the group that was found, with "sent" put in front of its fields.
  EXPECT_EQ(json::Marshal(json::Value(*r)).value(),
            R"({"sent":true,"bridge":"telegram","id":-100,"title":"Family","type":"supergroup"})");
  // The hub receives the id found for "family", not the name the caller gave.
  EXPECT_EQ(hub.sends, (std::vector<std::string>{"telegram -100 dinner at 8"}));
  EXPECT_TRUE(log.Has("send_to_group telegram:-100 -> sent"));
  json::List listed;
  for (json::Obj& g : groups.List(ctx)) listed.emplace_back(std::move(g));
  EXPECT_EQ(json::Marshal(json::Value(std::move(listed))).value(),
            R"([{"bridge":"telegram","id":-100,"title":"Family","type":"supergroup"}])");

  struct Case {
    std::string name;
    std::string text;
    Result<bool> answer;
    std::string err;
    // Whether AsGroupError should recognise the failure.
    bool group_error;
  } cases[] = {
      {"nothing to send", " \n ", true, "nothing to send", true},
      {"not posted", "hi", false, "telegram could not post to Family (-100); is the bot still in it and allowed to post?",
       true},
      {"not connected", "hi", Error(kErrOffline, "telegram is not connected (network_error)"),
       "telegram is not connected (network_error)", true},
      {"another failure", "hi", Errorf("context canceled"), "context canceled", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The blank-text case keeps the answer at true, so its error can only come from the check on
    // the text, not from the hub.
    hub.answer = c.answer;
    auto got = groups.RulesSender(ctx, "-100", c.text, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), c.err);
    // An error the hub does not call "not connected" keeps its text but is no group error, as
    // "context canceled" shows.
    EXPECT_EQ(AsGroupError(got.error()) != nullptr, c.group_error);
  }
  EXPECT_TRUE(log.Has("send_to_group telegram:-100 -> failed"));
}

}  // namespace
}  // namespace orim::bridges
