/*
 * Checks the handle rules from single strings up to the search for a free name. Tables cover
 * normalising, validation, slugs and numbered candidates. The searches then run against
 * FakeAgents, an in-memory table whose lookup callback records each candidate, so the tests can
 * check which names were asked for and how often, as well as the result. The same callback can be
 * made to fail, to show that an error ends the search.
 */
#include "handles/handles.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace orim::handles {
namespace {

TEST(HandleRulesTest, NormHandle) {
  // White space around the name goes first, then a single "@", so "@@x" keeps its second one.
  // Lower-casing covers more than ASCII and can change the byte length: the three-byte Kelvin sign
  // becomes a one-byte k. That literal is split because the "e" of "elmo" would otherwise be read
  // as part of the hex escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" @Writer ", "writer"},
      {"@@x", "@x"},
      {"\t\n@Bob\r", "bob"},
      {"\xC2\xA0@Nbsp\xE3\x80\x80", "nbsp"},  // no-break space and ideographic space
      {"Wr iter", "wr iter"},                 // inner space stays
      {"@", ""},
      {"", ""},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ
      {"\xE2\x84\xAA" "elmo", "kelmo"},            // Kelvin sign lower-cases to k
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(NormHandle(in), want) << in;
  }
}

TEST(HandleRulesTest, ErrorsAndShape) {
  struct Case {
    std::string h;
    std::string error;
    bool shaped;
  };
  const std::string shape(kShapeReason);
  // Shape means 3 to 32 characters, and the two checks are separate: "all" is well shaped but
  // reserved. The reserved list is consulted first, since "me" is too short and yet reported as
  // reserved. Nothing is normalised here, so "Manager" fails on its shape.
  const std::vector<Case> cases = {
      {"writer", "", true},
      {"abc", "", true},
      {"a_1", "", true},
      {std::string(32, 'a'), "", true},
      {std::string(33, 'a'), shape, false},
      {"ab", shape, false},
      {"me", "'me' is reserved", false},
      {"all", "'all' is reserved", true},
      {"manager", "'manager' is reserved", true},
      {"main", "'main' is reserved", true},
      {"everyone", "'everyone' is reserved", true},
      {"owner", "'owner' is reserved", true},
      {"kelmo", "'kelmo' is reserved", true},
      {"admin", "'admin' is reserved", true},
      {"Manager", shape, false},
      {"1abc", shape, false},
      {"_abc", shape, false},
      {"ab-c", shape, false},
      {"writer\n", shape, false},
      {"wr\xC3\xAFter", shape, false},
      {"", shape, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HandleError(c.h), c.error) << c.h;
    EXPECT_EQ(ValidHandle(c.h), c.error.empty()) << c.h;
    EXPECT_EQ(HandleShaped(c.h), c.shaped) << c.h;
  }
}

TEST(HandleRulesTest, SlugHandle) {
  // Hyphens become underscores and letters are lower-cased; if the result is still no valid
  // handle, for its shape or because it is reserved, the answer is the empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"my-writer", "my_writer"},
      {"My-Writer", "my_writer"},
      {"9lives", ""},
      {"my writer", ""},
      {"manager", ""},
      {"ab", ""},
      {"a-b", "a_b"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(SlugHandle(in), want) << in;
  }
}

TEST(HandleRulesTest, Candidates) {
  const std::string b32 = "abcdefghijklmnopqrstuvwxyz_a__bc";  // 32 characters
  ASSERT_EQ(b32.size(), 32u);
  struct Case {
    std::string base;
    int64_t n;
    std::string want;
  };
  // From 2 on, the base is cut so that base and suffix fit in 32 characters, then loses its
  // trailing underscores. With 30 x and 10, the suffix "_10" takes three, leaving 29. In the last
  // case the cut leaves "abc" and 27 underscores, which all go.
  const std::vector<Case> cases = {
      {"writer", 1, "writer"},
      {"writer", 2, "writer_2"},
      {"writer", 10, "writer_10"},
      {b32, 1, b32},
      {b32, 2, "abcdefghijklmnopqrstuvwxyz_a_2"},  // cut to 30, then "__" stripped
      {std::string(31, 'x'), 2, std::string(30, 'x') + "_2"},
      {std::string(29, 'x'), 2, std::string(29, 'x') + "_2"},  // 31 characters, fits
      {std::string(30, 'x'), 2, std::string(30, 'x') + "_2"},  // exactly 32
      {std::string(30, 'x'), 10, std::string(29, 'x') + "_10"},
      {"abc" + std::string(27, '_') + "de", 2, "abc_2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handleCandidate(c.base, c.n), c.want) << c.base << " " << c.n;
    EXPECT_LE(handleCandidate(c.base, c.n).size(), kMaxLen);
  }
}

// A stand-in for the agents table: handle -> id, with the store's test
// "lower(handle)=? AND id!=?".
struct FakeAgents {
  std::map<std::string, int64_t> handles;
  std::vector<std::string> asked;
  std::string fail_on;

  // The callback holds a pointer to this object, which must outlive it, and reads the table at
  // each call, so changes made between searches are seen.
  TakenFunc Taken() {
    return [this](std::string_view candidate, int64_t id) -> Result<bool> {
      // Recorded before the failure check, so a lookup that fails is counted too.
      asked.emplace_back(candidate);
      if (candidate == fail_on) return Error("database is locked");
      for (const auto& [h, holder] : handles) {
        std::string lower = h;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower == candidate && holder != id) return true;
      }
      return false;
    };
  }
};

TEST(FreeHandleTest, SkipsReservedAndTaken) {
  FakeAgents db;
  auto h = freeHandle("manager", 0, db.Taken());
  ASSERT_TRUE(h) << h.error().What();
  EXPECT_EQ(*h, "manager_2");
  EXPECT_EQ(db.asked, std::vector<std::string>{"manager_2"});  // the reserved base is never asked

  // The stored "Writer_3" blocks writer_3 despite its capital, so four names are asked for:
  // writer, writer_2, writer_3 and writer_4.
  db.handles = {{"writer", 1}, {"writer_2", 2}, {"Writer_3", 3}};
  db.asked.clear();
  h = freeHandle("writer", 0, db.Taken());
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "writer_4");
  EXPECT_EQ(db.asked.size(), 4u);

  // The agent that holds a candidate may keep it.
  h = freeHandle("writer", 2, db.Taken());
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "writer_2");
}

TEST(FreeHandleTest, LongTakenBase) {
  FakeAgents db;
  const std::string base = std::string(29, 'w') + "_ab";  // 32 characters
  db.handles = {{base, 7}};
  auto h = freeHandle(base, 0, db.Taken());
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, std::string(29, 'w') + "_2");  // first 30 are 29 w and "_", stripped
}

TEST(FreeHandleTest, DatabaseErrorEndsTheSearch) {
  FakeAgents db;
  db.handles = {{"writer", 1}};
  db.fail_on = "writer_2";
  auto h = freeHandle("writer", 0, db.Taken());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().What(), "database is locked");
  // The lookups were writer, which is taken, and writer_2, which failed; a failed lookup is
  // neither read as free nor skipped.
  EXPECT_EQ(db.asked.size(), 2u);
}

TEST(AutoHandleTest, SlugThenAgentId) {
  FakeAgents db;
  auto h = autoHandle("my-writer", 12, db.Taken());
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "my_writer");

  // A taken slug is not numbered: the search moves to the agent id and gives agent_12, not
  // my_writer_2. Only that second form gets a number when it is taken as well.
  db.handles = {{"My_Writer", 3}};
  h = autoHandle("my-writer", 12, db.Taken());
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "agent_12");

  db.handles["agent_12"] = 4;
  h = autoHandle("my-writer", 12, db.Taken());
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "agent_12_2");

  // Its own handle is not taken for itself.
  db.handles = {{"my_writer", 12}};
  h = autoHandle("my-writer", 12, db.Taken());
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "my_writer");

  // A slug without a handle form goes straight to the agent_ form.
  db.handles.clear();
  h = autoHandle("9lives", 5, db.Taken());
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "agent_5");
}

TEST(AutoHandleTest, ErrorOfTheSlugTest) {
  FakeAgents db;
  // A failed lookup of the slug must come back as an error and not lead on to agent_1.
  db.fail_on = "my_writer";
  auto h = autoHandle("my-writer", 1, db.Taken());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().What(), "database is locked");
}

}  // namespace
}  // namespace orim::handles
