#include <sys/stat.h>

#include <gtest/gtest.h>

#include "selfupdate/fixture.h"

namespace orim::selfupdate {
namespace {

struct SwapEnv : Env {
  std::string Bin() const { return dir + "/bin/orim-agent"; }
  std::string MarkerPath() const { return dir + "/state/pending.json"; }
  // A staged "binary" beside the executable.
  Staged StageFile(const std::string& version = "0.0.45") {
    const std::string path = dir + "/bin/" + std::string(kTempPrefix) + "test";
    std::ofstream(path) << "new";
    Offer o;
    o.Version = *release::ParseVersion(version);
    return Staged{o, path};
  }
  void WriteMarker(const std::string& json) { std::ofstream(MarkerPath()) << json; }
  std::string Pending(const std::string& from, const std::string& to, int starts) const {
    return fmt::format(R"({{"state":"pending","from":"{}","to":"{}","prev":"{}","binary":"{}",)"
                       R"("swapped":"2026-01-02T03:04:05Z","starts":{}}})",
                       from, to, Bin() + ".prev", Bin(), starts);
  }
};

TEST(SelfupdateSwap, KeepsPreviousWritesMarkerReplaces) {
  for (bool link_fails : {false, true}) {
    SCOPED_TRACE(link_fails ? "copy" : "link");
    SwapEnv env;
    auto u = New(env.Opts());
    if (link_fails) {
      u->Link = [](const char*, const char*) {
        errno = EXDEV;
        return -1;
      };
    }
    ASSERT_TRUE(u->Swap(env.StageFile()).has_value());
    EXPECT_EQ(ReadAll(env.Bin()), "new");
    EXPECT_EQ(ReadAll(env.Bin() + ".prev"), "old");
    EXPECT_FALSE(fs::exists(env.Bin() + ".prev.new"));
    EXPECT_TRUE(env.Leftovers().empty());
    struct stat st;
    ASSERT_EQ(::stat(env.MarkerPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto m = u->ReadMarker();
    ASSERT_TRUE(m.has_value() && m->has_value());
    EXPECT_EQ((*m)->State, "pending");
    EXPECT_EQ((*m)->From, "0.0.44");
    EXPECT_EQ((*m)->To, "0.0.45");
    EXPECT_EQ((*m)->Prev, env.Bin() + ".prev");
    EXPECT_EQ((*m)->Binary, env.Bin());
    EXPECT_EQ((*m)->Starts, 0);
    EXPECT_TRUE((*m)->Reason.empty());
    const std::string text = ReadAll(env.MarkerPath());
    EXPECT_TRUE(text.starts_with(R"({"state":"pending","from":"0.0.44","to":"0.0.45","prev":")")) << text;
    EXPECT_EQ(text.find("reason"), std::string::npos);
    // The state folder is made owner-only when missing.
    struct stat sd;
    ASSERT_EQ(::stat((env.dir + "/state").c_str(), &sd), 0);
  }
}

TEST(SelfupdateSwap, FailuresLeaveTheExecutableWhole) {
  struct Case {
    std::string name;
    std::function<void(SwapEnv&, Updater&)> setup;
    std::string err_prefix;
    bool marker_left;
  } cases[] = {
      {"nothing staged", nullptr, "update: nothing staged", false},
      {"keeping fails",
       [](SwapEnv&, Updater& u) {
         u.Link = [](const char*, const char*) { return errno = EXDEV, -1; };
         u.Rename = [](const char*, const char*) { return errno = EACCES, -1; };
       },
       "update: keep the previous binary: ", false},
      {"marker fails",
       [](SwapEnv& e, Updater&) {
         fs::remove_all(e.dir + "/state");
         std::ofstream(e.dir + "/state") << "a file";
       },
       "update: write the update marker: ", false},
      {"replace fails",
       [](SwapEnv& e, Updater& u) {
         std::string staged_prefix = e.dir + "/bin/" + std::string(kTempPrefix);
         u.Rename = [staged_prefix](const char* a, const char* b) {
           if (std::string_view(a).starts_with(staged_prefix)) return errno = EACCES, -1;
           return ::rename(a, b);
         };
       },
       "update: replace the executable: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwapEnv env;
    auto u = New(env.Opts());
    if (c.setup) c.setup(env, *u);
    std::optional<Staged> staged;
    if (c.setup) staged = env.StageFile();
    auto r = u->Swap(staged);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().What().starts_with(c.err_prefix)) << r.error().What();
    EXPECT_EQ(ReadAll(env.Bin()), "old");
    EXPECT_TRUE(env.Leftovers().empty());
    EXPECT_FALSE(fs::exists(env.MarkerPath()));
  }
}

TEST(SelfupdateBoot, MarkerStates) {
  struct Case {
    std::string name;
    std::string running;
    std::string marker;  // empty: none
    BootResult want;
    bool marker_left;
    int64_t starts = -1;     // the count written back
    bool restored = false;   // the previous executable is back
    std::string err;         // an error's text
  };
  SwapEnv proto;
  const std::string bin = proto.Bin();
  std::vector<Case> cases = {
      {"no marker", "0.0.45", "", BootResult::kNone, false},
      {"second start", "0.0.45", proto.Pending("0.0.44", "0.0.45", 2), BootResult::kTrial, true, 3},
      {"first start", "0.0.45", proto.Pending("0.0.44", "0.0.45", 0), BootResult::kTrial, true, 1},
      {"fourth start", "0.0.45", proto.Pending("0.0.44", "0.0.45", 3), BootResult::kRolledBack, true, 4, true},
      {"swap did not take", "0.0.44", proto.Pending("0.0.44", "0.0.45", 1), BootResult::kNone, false},
      {"third version", "0.0.50", proto.Pending("0.0.44", "0.0.45", 1), BootResult::kNone, true, 1},
      {"rolled back earlier", "0.0.44",
       R"({"state":"rolledback","from":"0.0.44","to":"0.0.45","prev":"p","binary":"b","swapped":"2026-01-02T03:04:05Z","starts":4,"reason":"r"})",
       BootResult::kRolledBackEarlier, true, 4},
      {"other state", "0.0.45", R"({"state":"odd","to":"0.0.45"})", BootResult::kNone, false},
      {"broken", "0.0.45", "{", BootResult::kNone, true, -1, false, "update: marker: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwapEnv env;
    // Each case's paths point into its own folder.
    std::string marker = c.marker;
    for (size_t at; (at = marker.find(bin)) != std::string::npos;) marker.replace(at, bin.size(), env.Bin());
    if (!marker.empty()) env.WriteMarker(marker);
    std::ofstream(env.Bin() + ".prev") << "old";
    std::ofstream(env.Bin()) << "new";
    // A marker write the process was killed in left its temporary file.
    const std::string torn = env.dir + "/state/.pending-00aa11bb22cc33dd";
    std::ofstream(torn) << R"({"state":"pend)";
    std::ofstream(env.dir + "/state/skip-version") << "0.0.40\n";
    auto u = New(env.Opts(c.running));
    auto [result, m, err] = u->Boot();
    EXPECT_FALSE(fs::exists(torn));
    EXPECT_TRUE(fs::exists(env.dir + "/state/skip-version"));
    EXPECT_EQ(result, c.want);
    if (c.err.empty()) {
      EXPECT_FALSE(err.has_value()) << err->What();
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_TRUE(err->What().starts_with(c.err)) << err->What();
    }
    EXPECT_EQ(fs::exists(env.MarkerPath()), c.marker_left);
    EXPECT_EQ(m.has_value(), c.want != BootResult::kNone);
    EXPECT_EQ(ReadAll(env.Bin()), c.restored ? "old" : "new");
    if (c.starts >= 0 && c.marker_left) {
      auto back = u->ReadMarker();
      ASSERT_TRUE(back.has_value() && back->has_value());
      EXPECT_EQ((*back)->Starts, c.starts);
    }
    if (c.want == BootResult::kRolledBack) {
      auto back = *u->ReadMarker();
      EXPECT_EQ(back->State, "rolledback");
      EXPECT_EQ(back->Reason, "3 starts in a row did not become healthy");
      EXPECT_EQ(m->Reason, "3 starts in a row did not become healthy");
      EXPECT_FALSE(fs::exists(env.Bin() + ".prev"));
    }
  }
}

TEST(SelfupdateBoot, RollbackRefusals) {
  SwapEnv env;
  auto u = New(env.Opts("0.0.45"));
  EXPECT_EQ(u->Rollback(std::nullopt, "r").error().What(), "update: nothing to roll back to");
  Marker m{.State = "pending", .From = "0.0.44", .To = "0.0.45", .Prev = env.Bin() + ".prev", .Binary = env.Bin()};
  EXPECT_EQ(u->Rollback(Marker{.State = "pending", .Binary = env.Bin()}, "r").error().What(),
            "update: nothing to roll back to");
  auto gone = u->Rollback(m, "r");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().What().starts_with("update: the previous binary is gone: ")) << gone.error().What();
  // A fourth start whose rollback fails is still a trial start, with the
  // error.
  env.WriteMarker(env.Pending("0.0.44", "0.0.45", 3));
  auto [result, marker, err] = u->Boot();
  EXPECT_EQ(result, BootResult::kTrial);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->What().starts_with("update: the previous binary is gone")) << err->What();
  EXPECT_EQ(ReadAll(env.Bin()), "old");
}

TEST(SelfupdateMarker, TimeText) {
  EXPECT_EQ(TimeText(Clock::time_point{}), "0001-01-01T00:00:00Z");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const Clock::time_point t = Clock::time_point(std::chrono::seconds(1767323045)) + std::chrono::milliseconds(250);
  EXPECT_EQ(TimeText(t), "2026-01-02T03:04:05.25Z");
  ::setenv("TZ", "IRST-3:30", 1);
  ::tzset();
  EXPECT_EQ(TimeText(t), "2026-01-02T06:34:05.25+03:30");
  ::unsetenv("TZ");
  ::tzset();
  Status s;
  s.Current = "0.0.44";
  const std::string json = *json::Marshal(json::Value(s.JSON()));
  EXPECT_EQ(json, R"({"current":"0.0.44","newer":false,"configured":false,"checked":"0001-01-01T00:00:00Z"})");
  s.Latest = "0.0.45";
  s.Staged = "0.0.45";
  s.Error = "e";
  s.Newer = true;
  EXPECT_EQ(*json::Marshal(json::Value(s.JSON())),
            R"({"current":"0.0.44","latest":"0.0.45","newer":true,"configured":false,"staged":"0.0.45",)"
            R"("checked":"0001-01-01T00:00:00Z","error":"e"})");
}

}  // namespace
}  // namespace orim::selfupdate
