/*
 * Checks the desktop's log, its crash marker and its saved UI state against real files in a
 * temporary folder. Each test clears and makes its own folder, runs the code, then reads back
 * bytes, permission bits and leftover files. Expected JSON is compared as exact text, so key order
 * and omitted keys are part of what is fixed here. Log rotation runs on a manual clock, so the
 * hour passes without waiting. Steps inside a test build on the file the earlier steps left, so
 * their order matters.
 */
#include "desktop/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "fakes/clocks.h"

namespace orim::desktop {
namespace {

namespace fs = std::filesystem;

std::string TempDir(const char* name) {
  // The process id keeps test processes running at the same time apart; the remove clears what an
  // earlier run with the same id left.
  auto d = fs::temp_directory_path() / ("desktop-files-" + std::string(name) + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d.string();
}

// A missing file reads as an empty string, so a comparison with expected text fails rather than
// throws.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t Mode(const fs::path& p) {
  // Zeroed first, so a missing file gives mode 0 and fails the permission checks.
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Log, LinesGoToTheFileAndStandardError) {
  const std::string dir = TempDir("log");
  struct Case {
    const char* name;
    std::string log_dir;
    fs::path expect;
  } cases[] = {
      {"empty log folder: data folder", "", fs::path(dir) / "data" / "desktop.log"},
      {"own log folder", dir + "/logs/deep", fs::path(dir) / "logs" / "deep" / "desktop.log"},
  };
  for (const auto& c : cases) {
    std::string err;
    Log log;
    log.Stderr = [&](std::string_view s) { err += s; };
    // There is no file yet, so this line can reach standard error only.
    log.Print("desktop: before open");
    log.Open(c.log_dir, dir + "/data");
    EXPECT_EQ(log.Path(), c.expect.string()) << c.name;
    log.Print("desktop: hello");
    const std::string file = Read(c.expect);
    // regex_match has to cover the whole file, so this also proves that the line printed before
    // Open was not written to it later.
    EXPECT_TRUE(std::regex_match(file, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} desktop: hello\n)")))
        << c.name << ": " << file;
    EXPECT_NE(err.find(" desktop: before open\n"), std::string::npos) << c.name;
    EXPECT_NE(err.find(" desktop: hello\n"), std::string::npos) << c.name;
    EXPECT_EQ(Mode(c.expect), 0600u) << c.name;
    EXPECT_EQ(Mode(c.expect.parent_path()), 0700u) << c.name;
  }
}

// One line per message: line breaks inside a message become separators, a
// trailing one goes.
TEST(Log, OneLinePerMessage) {
  const std::string dir = TempDir("logline");
  // In the third case "\r\n" counts as one break, the lone "\r" as another and the last "\n" is
  // dropped, giving "a; b; c". In the fourth the text before the break already ends in a colon, so
  // a space follows instead of "; ", and the double break counts once.
  struct Case {
    std::string msg, line;
  } cases[] = {
      {"desktop: plain", "desktop: plain"},
      {"desktop: update check: first\nsecond", "desktop: update check: first; second"},
      {"desktop: a\r\nb\rc\n", "desktop: a; b; c"},
      {"desktop: couldn't:\n\nwhy", "desktop: couldn't: why"},
  };
  std::string err;
  Log log;
  log.Stderr = [&](std::string_view s) { err += s; };
  log.Open("", dir);
  std::string want;
  for (const auto& c : cases) {
    log.Print(c.msg);
    want += c.line + "\n";
  }
  // The stamp ("YYYY/MM/DD HH:MM:SS ") is 20 characters.
  auto bodies = [](const std::string& text) {
    std::string out;
    std::istringstream in(text);
    // A line of 20 characters or fewer has no room for a stamp and a message. It is marked as
    // short, so the comparison fails and shows it.
    for (std::string l; std::getline(in, l);) out += (l.size() > 20 ? l.substr(20) : "<short: " + l + ">") + "\n";
    return out;
  };
  EXPECT_EQ(bodies(Read(fs::path(dir) / "desktop.log")), want);
  EXPECT_EQ(bodies(err), want);
}

TEST(Log, UnopenableFolderLeavesStandardError) {
  const std::string dir = TempDir("logbad");
  // A regular file stands where a parent folder is needed, so making the folder fails whatever the
  // user's rights.
  std::ofstream(dir + "/file") << "x";
  std::string err;
  Log log;
  log.Stderr = [&](std::string_view s) { err += s; };
  log.Open(dir + "/file/sub", "");
  EXPECT_EQ(log.Path(), "");
  log.Print("still here");
  EXPECT_NE(err.find("still here"), std::string::npos);
}

TEST(Log, RotatesAboveSixteenMiBAtOpenAndHourly) {
  const std::string dir = TempDir("rotate");
  const fs::path path = fs::path(dir) / "desktop.log";
  // One byte over the limit, so the check at open has to rotate.
  const std::string big(static_cast<size_t>(kLogRotateBytes) + 1, 'x');
  {
    std::ofstream(path) << big;
  }
  fakes::ManualClocks clocks(std::chrono::system_clock::now());
  Log log;
  log.Stderr = [](std::string_view) {};
  // Set before Open, so the hour is measured on the clock the test moves.
  log.Clocks = &clocks;
  log.Open("", dir);  // checked at open: rotated
  EXPECT_EQ(fs::file_size(fs::path(dir) / "desktop.log.1"), big.size());
  log.Print("first");
  // The new file holds one line: a 20-character stamp, "first" and a line break, 26 bytes.
  EXPECT_LT(fs::file_size(path), 100u);
  // Grown past the limit again: nothing happens within the hour...
  {
    std::ofstream(path, std::ios::app) << big;
  }
  clocks.Advance(std::chrono::minutes(59));
  log.Print("second");
  // Now 59 minutes after the open, so "second" is still appended to the oversized file.
  EXPECT_GT(fs::file_size(path), big.size());
  // ...and the first line after the hour rotates first.
  clocks.Advance(std::chrono::minutes(2));
  log.Print("third");
  // At 61 minutes the file with "first", the filler and "second" has moved here. The earlier
  // rotated file was exactly as long as the filler, so a larger size shows that it was replaced.
  EXPECT_GT(fs::file_size(fs::path(dir) / "desktop.log.1"), big.size());
  EXPECT_NE(Read(path).find("third"), std::string::npos);
  EXPECT_EQ(Read(path).find("second"), std::string::npos);
  // A small file is left alone.
  Log again;
  again.Stderr = [](std::string_view) {};
  again.Open("", dir);
  EXPECT_NE(Read(path).find("third"), std::string::npos);
}

TEST(CrashMarker, WriteTakeOnce) {
  const std::string dir = TempDir("crash");
  // The "sub" folder does not exist yet and WriteCrashMarker has to make it. The later cases write
  // with a plain ofstream, which makes no folders, so the "written" case must stay first.
  const std::string path = dir + "/sub/desktop-crash.json";
  struct Case {
    const char* name;
    std::string content;  // empty: written by WriteCrashMarker
    bool found;
    std::string reason;
  } cases[] = {
      {"written", "", true, "the agent stopped with exit code 2"},
      {"not JSON", "{oops", true, "unknown"},
      {"reason not text", R"({"time":"2026-03-07T09:05:00Z","reason":7})", true, "unknown"},
  };
  for (const auto& c : cases) {
    if (c.content.empty()) {
      ASSERT_TRUE(WriteCrashMarker(path, c.reason)) << c.name;
      EXPECT_EQ(Mode(path), 0600u);
      const std::string text = Read(path);
      EXPECT_TRUE(std::regex_match(
          text, std::regex(R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z","reason":"[^"]+"\})")))
          << text;
    } else {
      std::ofstream(path) << c.content;
    }
    auto m = TakeCrashMarker(path);
    // A damaged marker still counts as found, with the reason "unknown": that it exists is enough
    // to report a crash.
    EXPECT_EQ(m.Found, c.found) << c.name;
    EXPECT_EQ(m.Reason, c.reason) << c.name;
    EXPECT_FALSE(fs::exists(path)) << c.name;
    EXPECT_FALSE(TakeCrashMarker(path).Found) << c.name;  // reported once
  }
  auto m = TakeCrashMarker(dir + "/none.json");
  EXPECT_FALSE(m.Found);
  EXPECT_FALSE(WriteCrashMarker("", "x"));
  EXPECT_EQ(WriteCrashMarker("", "x").error().What(), "no crash marker path");
}

TEST(StateFile, KeysDefaultsAndReplacement) {
  const std::string dir = TempDir("state");
  const std::string path = dir + "/desktop-state.json";
  StateStore st;
  // Without a path the update reports success, yet nothing is kept: the load after setPath still
  // sees FirstRunDone false.
  EXPECT_TRUE(st.update([](UIState& s) { s.FirstRunDone = true; }));  // no path: nothing
  EXPECT_FALSE(fs::exists(path));
  st.setPath(path);
  EXPECT_FALSE(st.load().FirstRunDone);
  ASSERT_TRUE(st.update([](UIState& s) { s.ServiceNoticeShown = true; }));
  // The three flags and the time are written even at their defaults. update_notified,
  // auto_update_off and idle_update_tried appear only once they are set, as in the next update.
  EXPECT_EQ(Read(path),
            R"({"first_run_done":false,"trayless_notice_shown":false,"service_notice_shown":true,)"
            R"("idle_update_at":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(Mode(path), 0600u);
  ASSERT_TRUE(st.update([](UIState& s) {
    s.UpdateNotified = "0.0.45";
    s.AutoUpdateOff = true;
    s.IdleUpdateTried = "0.0.45";
    // These seconds are 2026-03-07 09:05:00 UTC. The half second is written as ".5", without
    // trailing zeros.
    s.IdleUpdateAt = base::Stamp{1772874300, 500000000};
  }));
  EXPECT_EQ(Read(path),
            R"({"first_run_done":false,"trayless_notice_shown":false,"service_notice_shown":true,)"
            R"("update_notified":"0.0.45","auto_update_off":true,"idle_update_tried":"0.0.45",)"
            R"("idle_update_at":"2026-03-07T09:05:00.5Z"})");
  UIState s = st.load();
  EXPECT_TRUE(s.ServiceNoticeShown);
  EXPECT_EQ(s.IdleUpdateAt, (base::Stamp{1772874300, 500000000}));
  // Not JSON: defaults, and the next update replaces the file.
  std::ofstream(path) << "not json";
  EXPECT_FALSE(st.load().ServiceNoticeShown);
  ASSERT_TRUE(st.update([](UIState& s) { s.TraylessNoticeShown = true; }));
  // The update started from defaults, so the service notice and the update fields saved earlier
  // are gone.
  EXPECT_EQ(Read(path),
            R"({"first_run_done":false,"trayless_notice_shown":true,"service_notice_shown":false,)"
            R"("idle_update_at":"0001-01-01T00:00:00Z"})");
  // No temporary file may remain beside the state file after an update.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // Unknown keys are ignored, missing ones read as defaults.
  EXPECT_TRUE(DecodeState(R"({"first_run_done":true,"extra":1})").FirstRunDone);
  EXPECT_EQ(DecodeState(R"({"first_run_done":true})").IdleUpdateAt, kZeroTime);
}

}  // namespace
}  // namespace orim::desktop
