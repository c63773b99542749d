#include "buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace orim::buildinfo {
namespace {

TEST(BuildInfoTest, VersionLine) {
  Stamp s{"0.0.44", "abc123", "2024-05-01T10:00:00+03:30", "fff", "linux", "amd64", "gcc 12.2.0"};
  EXPECT_EQ(StringOf(s), "orim-agent 0.0.44 (abc123, 2024-05-01T10:00:00+03:30) linux/amd64 gcc 12.2.0");
  s.commit = "";
  EXPECT_EQ(RevisionOf(s), "fff");
  s.vcs_revision = "";
  s.date = "";
  EXPECT_EQ(RevisionOf(s), "unknown");
  EXPECT_EQ(StringOf(s), "orim-agent 0.0.44 (unknown) linux/amd64 gcc 12.2.0");
  s.version = "dev";
  EXPECT_TRUE(StringOf(s).starts_with("orim-agent dev (unknown) "));
}

TEST(BuildInfoTest, DevMode) {
  Stamp dev{"dev", "", "", "", "linux", "amd64", "gcc"};
  EXPECT_TRUE(DevModeOf(dev, base::MapEnv({{"ORIM_AGENT_DEV", "0"}})));
  EXPECT_TRUE(DevModeOf(dev, nullptr));
  Stamp rel{"0.0.44", "", "", "", "linux", "amd64", "gcc"};
  const std::pair<const char*, bool> cases[] = {
      {" Yes ", true}, {"1", true}, {"ON", true}, {"true", true}, {"2", false}, {"y", false}, {"", false}};
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(DevModeOf(rel, base::MapEnv({{"ORIM_AGENT_DEV", v}})), want) << v;
  }
  EXPECT_FALSE(DevModeOf(rel, base::MapEnv({})));
}

TEST(BuildInfoTest, ThisBuildIsStamped) {
  const Stamp& s = Stamped();
  EXPECT_FALSE(s.version.empty());
  EXPECT_EQ(s.os, "linux");
  EXPECT_EQ(s.arch, "amd64");
  // The build time is RFC 3339 in UTC.
  ASSERT_EQ(s.date.size(), 20u) << s.date;
  EXPECT_EQ(s.date[4], '-');
  EXPECT_EQ(s.date[10], 'T');
  EXPECT_EQ(s.date.back(), 'Z');
  EXPECT_TRUE(s.toolchain.starts_with("gcc ")) << s.toolchain;
  EXPECT_EQ(String(), StringOf(s));
  EXPECT_NE(Revision(), "");
}

}  // namespace
}  // namespace orim::buildinfo
