// Reading and writing the task-secret header: every form a request can
// carry it in, and Set over a map that already held values.
#include "taskauth/taskauth.h"

#include <gtest/gtest.h>

namespace orim::taskauth {
namespace {

// S and T differ so that a result shows which value was read, and that two names with unlike
// values count as a conflict.
const std::string S = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-";
const std::string T = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb_";

// One value under either name is returned, as is the same value under both. An empty primary falls
// back to the older name. Unlike values, or a name given twice in one spelling or two, yield the
// empty string even when the repeats are equal.
TEST(TaskAuth, GetReadsEveryForm) {
  struct Case {
    const char* name;
    Header h;
    std::string want;
  } cases[] = {
      {"neither", {}, ""},
      {"older only", {{"X-Kelmo-Agent-Task", {S}}}, S},
      {"primary only", {{"X-Orim-Agent-Task", {S}}}, S},
      {"both the same", {{"X-Orim-Agent-Task", {S}}, {"X-Kelmo-Agent-Task", {S}}}, S},
      {"both differ", {{"X-Orim-Agent-Task", {S}}, {"X-Kelmo-Agent-Task", {T}}}, ""},
      {"empty primary", {{"X-Orim-Agent-Task", {""}}, {"X-Kelmo-Agent-Task", {S}}}, S},
      {"primary twice", {{"X-Orim-Agent-Task", {S, S}}}, ""},
      {"lower case", {{"x-orim-agent-task", {S}}, {"x-kelmo-agent-task", {S}}}, S},
      {"lower case conflict", {{"x-orim-agent-task", {S}}, {"X-KELMO-AGENT-TASK", {T}}}, ""},
      {"split over two spellings", {{"x-orim-agent-task", {S}}, {"X-Orim-Agent-Task", {S}}}, ""},
      {"case matters in the value", {{"X-Orim-Agent-Task", {"abc"}}, {"X-Kelmo-Agent-Task", {"ABC"}}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.h), c.want) << c.name;
  EXPECT_EQ(Get(nullptr), "");
}

TEST(TaskAuth, SetReplacesWhatWasThere) {
  Header h{{"X-Orim-Agent-Task", {T, T}}, {"x-kelmo-agent-task", {T}}, {"Other", {"x"}}};
  Set(h, S);
  // Three entries before and after: the lower-case key must go, since left beside the capitalised
  // one it would make four.
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(h["X-Orim-Agent-Task"], std::vector<std::string>{S});
  EXPECT_EQ(h["X-Kelmo-Agent-Task"], std::vector<std::string>{S});
  EXPECT_EQ(h["Other"], std::vector<std::string>{"x"});
  // Reading back works only if both names now agree.
  EXPECT_EQ(Get(h), S);
}

}  // namespace
}  // namespace orim::taskauth
