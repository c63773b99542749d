// The audio tools against the real ffmpeg of the machine (with test media
// it makes at the start) and against the stand-in scripts of
// tests/fakes/ffmpeg for the behaviours a real program cannot be made to
// show.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/utf8.h"
#include "fakes/waitfor.h"
#include "media/ffmpeg.h"
#include "media_fixture.h"

namespace orim::media {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

// Real test media, made once per test program with the real ffmpeg.
class RealMedia : public ::testing::Test {
 protected:
  // gtest runs this once, before the first test of the suite, so the slow encoding is paid for
  // once. When a program is missing it returns early with empty paths, and SetUp then skips each
  // test.
  static void SetUpTestSuite() {
    ffmpeg_ = new std::string(Find("ffmpeg", "", std::vector<std::string>{}));
    ffprobe_ = new std::string(Find("ffprobe", "", std::vector<std::string>{}));
    dir_ = new TempDir();
    if (ffmpeg_->empty() || ffprobe_->empty()) return;
    // A failed ASSERT returns from this lambda only: the failure is recorded, and the next call of
    // make still runs.
    auto make = [](std::vector<std::string> args) {
      args.insert(args.begin(), {*ffmpeg_, "-nostdin", "-hide_banner", "-loglevel", "error", "-y"});
      auto r = run(base::Context(), args, std::chrono::seconds(60));
      ASSERT_EQ(r.kind, RunOutcome::Kind::kExited) << r.failure;
      ASSERT_EQ(r.code, 0) << r.err;
    };
    // The picture has to be made first, because the command for song.mp3 reads it as its second
    // input.
    make({"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1", dir_->File("cover.png")});
    // Takes the sound of input 0 and the picture of input 1. The attached_pic mark makes the
    // picture a cover instead of a film, which is the difference ProbeKinds relies on.
    make({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-i", dir_->File("cover.png"), "-map", "0:a",
          "-map", "1:v", "-c:a", "libmp3lame", "-c:v", "copy", "-id3v2_version", "3", "-disposition:v",
          "attached_pic", dir_->File("song.mp3")});
    // No audio input is given, so this file serves as the video that has nothing to convert.
    make({"-f", "lavfi", "-i", "color=c=blue:s=32x32:d=1", "-c:v", "mpeg4", dir_->File("silent.mp4")});
    make({"-f", "lavfi", "-i", "sine=frequency=300:duration=1", dir_->File("clip.wav")});
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete ffmpeg_;
    delete ffprobe_;
  }
  // Skipping has to happen here, per test: GTEST_SKIP ends SetUp, and gtest then leaves out the
  // test body.
  void SetUp() override {
    if (ffmpeg_->empty() || ffprobe_->empty()) GTEST_SKIP() << "ffmpeg is not installed (scripts/setup)";
    ff_.Set(*ffmpeg_, *ffprobe_);
  }

  // The first audio stream of a file as ffprobe shows it.
  json::Value AudioStream(const std::string& path) {
    auto r = run(base::Context(),
                 {*ffprobe_, "-v", "error", "-print_format", "json", "-show_format", "-show_streams", path},
                 std::chrono::seconds(20));
    // ASSERT macros need a function that returns void, so failures are recorded with EXPECT and an
    // empty value goes back to the caller, whose own comparisons then fail too.
    EXPECT_EQ(r.code, 0) << r.err;
    auto doc = json::ParseJSON(r.out);
    EXPECT_TRUE(doc && doc->IsObj());
    if (!doc) return {};
    // The callers pass converted files only, so the Ogg container is checked here once for all of
    // them.
    EXPECT_EQ(doc->Val("format").Val("format_name").Str(), "ogg");
    for (const auto& s : *doc->Val("streams").IfList()) {
      if (s.Val("codec_type").Str() == "audio") return s;
    }
    ADD_FAILURE() << "no audio stream in " << path;
    return {};
  }

  // gtest builds a new fixture object for each test, so what SetUpTestSuite makes must be static.
  // The FFmpeg object is an ordinary member and starts fresh every time.
  static std::string* ffmpeg_;
  static std::string* ffprobe_;
  static TempDir* dir_;
  FFmpeg ff_;
};
std::string* RealMedia::ffmpeg_;
std::string* RealMedia::ffprobe_;
TempDir* RealMedia::dir_;

TEST_F(RealMedia, ProbeKinds) {
  auto song = ff_.Probe(base::Context(), dir_->File("song.mp3"));
  ASSERT_TRUE(song.OK()) << song.Detail;
  EXPECT_EQ(song.Kind, "audio");  // the cover is an attached picture
  EXPECT_EQ(song.HasAudio, true);
  EXPECT_EQ(song.Path, dir_->File("song.mp3"));
  ASSERT_TRUE(song.Duration);
  // MP3 holds whole frames, so one second of sound does not come back as exactly 1.0.
  EXPECT_NEAR(*song.Duration, 1.0, 0.1);

  auto video = ff_.Probe(base::Context(), dir_->File("silent.mp4"));
  ASSERT_TRUE(video.OK()) << video.Detail;
  EXPECT_EQ(video.Kind, "video");
  // HasAudio is an optional. An empty one does not equal false, so this also checks that the
  // answer is known.
  EXPECT_EQ(video.HasAudio, false);

  auto missing = ff_.Probe(base::Context(), dir_->File("nothing-here.mp3"));
  EXPECT_EQ(missing.Status, "failed");
  EXPECT_NE(missing.Detail.find("nothing-here.mp3"), std::string::npos) << missing.Detail;
}

TEST_F(RealMedia, ConversionsWriteMonoOpusInOgg) {
  TempDir out;
  auto a = ff_.ToOpus(base::Context(), dir_->File("song.mp3"), out.File("t.ogg"));
  ASSERT_TRUE(a.OK()) << a.Detail;
  EXPECT_EQ(a.Path, out.File("t.ogg"));
  EXPECT_EQ(a.Kind, "audio");
  auto as = AudioStream(a.Path);
  EXPECT_EQ(as.Val("codec_name").Str(), "opus");
  EXPECT_EQ(as.Val("channels").Int(), 1);

  auto v = ff_.Mp3ToVoice(base::Context(), dir_->File("song.mp3"), out.File("v.ogg"));
  ASSERT_TRUE(v.OK()) << v.Detail;
  auto vs = AudioStream(v.Path);
  EXPECT_EQ(vs.Val("codec_name").Str(), "opus");
  EXPECT_EQ(vs.Val("channels").Int(), 1);
  // ffprobe prints the sample rate as text but the channel count as a number, hence Str here and
  // Int above.
  EXPECT_EQ(vs.Val("sample_rate").Str(), "48000");

  // Only the outputs are left: no temporary file.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out.path())) names.push_back(e.path().filename());
  // A directory iterator gives names in no fixed order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"t.ogg", "v.ogg"}));
}

TEST_F(RealMedia, NewNameBesideTheSource) {
  TempDir d;
  // The output lands beside the source, so the source is copied to a folder of this test's own.
  // Working in the shared folder would leave files there for other tests to trip over.
  fs::copy_file(dir_->File("clip.wav"), d.File("clip.wav"));
  { std::ofstream(d.File("clip-audio.ogg")) << "taken"; }
  // Without a destination the name comes from the source: clip.wav gives clip-audio.ogg, and as
  // that is taken, clip-audio-1.ogg. The check after it shows that the existing file keeps its
  // content.
  auto r = ff_.ToOpus(base::Context(), d.File("clip.wav"));
  ASSERT_TRUE(r.OK()) << r.Detail;
  EXPECT_EQ(r.Path, d.File("clip-audio-1.ogg"));
  EXPECT_EQ(ReadFile(d.File("clip-audio.ogg")), "taken");

  // The voice profile has its own suffix, so the two audio names already in the folder do not push
  // it to a number.
  auto voice = ff_.Mp3ToVoice(base::Context(), d.File("clip.wav"));
  ASSERT_TRUE(voice.OK()) << voice.Detail;
  EXPECT_EQ(voice.Path, d.File("clip-voice.ogg"));
}

// A source given as one of this process's open files is that file, even
// once its name leads to another: the programs read the open file (an MP4
// with its index at the end, so it is read with seeks, not as a stream).
TEST_F(RealMedia, AnOpenFileIsReadWhateverItsNameLeadsTo) {
  TempDir d;
  // Each name is turned into a link to a file of the other kind.
  struct Case {
    std::string file, prefix, kind, other;
  };
  // Both spellings of an open file's path are covered, one in each row.
  const std::vector<Case> cases = {
      {"silent.mp4", "/proc/self/fd/", "video", "song.mp3"},
      {"song.mp3", "/dev/fd/", "audio", "silent.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string name = d.File(c.file);
    fs::copy_file(dir_->File(c.file), name);
    // O_CLOEXEC closes this descriptor in any program that is started, and /proc/self there means
    // the started program. Handing over the path text alone would therefore not reach the file.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Closes the descriptor on every way out of the loop body: the end, the continue for the
    // video, and the return of a failed ASSERT.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    // The data outlives its name while the descriptor is open. The name then leads to media of the
    // other kind, so a tool that went back to the name would be noticed: silent.mp4 would probe as
    // "audio".
    fs::remove(name);
    fs::create_symlink(dir_->File(c.other), name);
    const std::string open = c.prefix + std::to_string(fd);

    auto p = ff_.Probe(base::Context(), open);
    ASSERT_TRUE(p.OK()) << p.Detail;
    EXPECT_EQ(p.Kind, c.kind);
    // The result names the source as the caller gave it, not the file behind it.
    EXPECT_EQ(p.Path, open);
    ASSERT_TRUE(p.Duration);
    EXPECT_NEAR(*p.Duration, 1.0, 0.1);
    auto conv = ff_.ToOpus(base::Context(), open, d.File("out.ogg"));
    if (c.kind == "video") {
      EXPECT_EQ(conv.Status, "failed");  // no sound to convert
      // The remaining checks need a source with sound, which only the second row has.
      continue;
    }
    ASSERT_TRUE(conv.OK()) << conv.Detail;
    EXPECT_EQ(AudioStream(conv.Path).Val("codec_name").Str(), "opus");
    // An open file has no folder for a new name beside it.
    auto nowhere = ff_.ToOpus(base::Context(), open);
    EXPECT_EQ(nowhere.Status, "failed");
    EXPECT_EQ(nowhere.Detail, open + ": no destination for an open file");
  }
}

TEST_F(RealMedia, TwoConversionsOfOneSourceGetTwoFiles) {
  TempDir d;
  fs::copy_file(dir_->File("clip.wav"), d.File("clip.wav"));
  Result r[2];
  // Each thread writes its own element, and the results are read only after both joins, so no lock
  // is needed. Both runs may look for a free name before either output exists, so checking the
  // disk alone could give them the same one.
  std::thread t0([&] { r[0] = ff_.ToOpus(base::Context(), d.File("clip.wav")); });
  std::thread t1([&] { r[1] = ff_.ToOpus(base::Context(), d.File("clip.wav")); });
  t0.join();
  t1.join();
  ASSERT_TRUE(r[0].OK()) << r[0].Detail;
  ASSERT_TRUE(r[1].OK()) << r[1].Detail;
  EXPECT_NE(r[0].Path, r[1].Path);
  std::set<std::string> got = {r[0].Path, r[1].Path};
  // Which thread gets the plain name is a matter of timing, so the two paths are compared as a
  // set.
  EXPECT_EQ(got, (std::set<std::string>{d.File("clip-audio.ogg"), d.File("clip-audio-1.ogg")}));
  for (const auto& p : got) EXPECT_EQ(AudioStream(p).Val("codec_name").Str(), "opus");
}

TEST_F(RealMedia, FolderIsNotASource) {
  TempDir d;
  auto r = ff_.ToOpus(base::Context(), d.path());
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Detail, d.path() + ": not a file");
}

// ---- the stand-ins

// A folder with the stand-in script linked as ffmpeg and ffprobe.
class FakeTools : public ::testing::Test {
 protected:
  // The links, the mode files and the record of calls all live in this test's own folder, so no
  // test sees the mode or calls of another.
  void SetUp() override {
    const std::string script = std::string(ORIM_SOURCE_DIR) + "/tests/fakes/ffmpeg/fake.sh";
    for (const char* n : {"ffmpeg", "ffprobe"}) fs::create_symlink(script, dir_.File(n));
    ff_.Set(dir_.File("ffmpeg"), dir_.File("ffprobe"));
  }
  // The temporary stream is closed at the end of the statement, so the mode is on disk before the
  // next run starts. A second call for the same name replaces the earlier mode.
  void Mode(const std::string& name, const std::string& mode) { std::ofstream(dir_.File(name + ".mode")) << mode; }
  // The calls the scripts saw, one per line.
  std::vector<std::string> Calls() {
    // Before the first run there is no file of calls, and the list is then empty.
    std::vector<std::string> out;
    std::ifstream in(dir_.File("calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string Source() {
    std::ofstream(dir_.File("in.wav")) << "RIFF";
    return dir_.File("in.wav");
  }

  TempDir dir_;
  FFmpeg ff_;
};

TEST_F(FakeTools, ProbeAnswers) {
  struct Case {
    // In the rows, a probe that succeeds without finding streams has HasAudio false, while a
    // failed probe leaves it unset. "exit 3" is the text that reason falls back to when the error
    // output has no usable line.
    std::string mode;
    std::string status, kind, detail;
    std::optional<double> duration;
    std::optional<bool> has_audio;
  };
  const Case cases[] = {
      {"empty", "ok", "other", "", std::nullopt, false},
      {"na-duration", "ok", "audio", "", 12.5, true},
      {"three-lines", "failed", "", "second line", std::nullopt, std::nullopt},
      {"exit3", "failed", "", "exit 3", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Mode("ffprobe", c.mode);
    // This path does not exist. Probe still runs ffprobe on it, so the answer depends on the mode
    // alone.
    auto r = ff_.Probe(base::Context(), "/some/file.mp3");
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Kind, c.kind);
    EXPECT_EQ(r.Detail, c.detail);
    EXPECT_EQ(r.Duration, c.duration);
    EXPECT_EQ(r.HasAudio, c.has_audio);
  }
  // The "--" ends the options, so a path that begins with a dash is still read as a file name.
  EXPECT_EQ(Calls().back(),
            "ffprobe -v error -print_format json -show_format -show_streams -- /some/file.mp3");
}

TEST_F(FakeTools, ConversionFailures) {
  const std::string src = Source();
  Mode("ffmpeg", "nowrite");
  auto r = ff_.ToOpus(base::Context(), src);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Detail, "ffmpeg wrote no audio");
  Mode("ffmpeg", "exit3");
  r = ff_.Mp3ToVoice(base::Context(), src, dir_.File("named.ogg"));
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Detail, "exit 3");
  // Nothing but the fixture is left behind: no temporary or output file.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    // The iterator also lists names that begin with a dot, so a forgotten temporary such as
    // ".named.ogg.<pid>.…" would fail here.
    std::string n = e.path().filename();
    EXPECT_TRUE(n == "ffmpeg" || n == "ffprobe" || n == "calls" || n == "in.wav" || n.ends_with(".mode")) << n;
  }
}

TEST_F(FakeTools, ProfileArguments) {
  const std::string src = Source();
  auto a = ff_.ToOpus(base::Context(), src, dir_.File("a.ogg"));
  ASSERT_TRUE(a.OK()) << a.Detail;
  auto v = ff_.Mp3ToVoice(base::Context(), src, dir_.File("v.ogg"));
  ASSERT_TRUE(v.OK()) << v.Detail;
  EXPECT_EQ(ReadFile(dir_.File("a.ogg")), "OggS fake audio");
  auto calls = Calls();
  // An ASSERT, because the lines below index the list and must not run when a call is missing.
  ASSERT_EQ(calls.size(), 2u);
  const std::string head = "ffmpeg -nostdin -hide_banner -loglevel error -y -threads 2 -i " + src + " ";
  // ffmpeg writes to a hidden name in the destination's folder, and the result is found under the
  // final name afterwards. With process id 4321, a.ogg is written as ".a.ogg.4321." plus a tail
  // that is not predictable, so the calls are matched by their start only.
  auto part = [&](const std::string& name) { return dir_.path() + "/." + name + "." + std::to_string(::getpid()); };
  EXPECT_TRUE(calls[0].starts_with(head + "-map 0:a:0 -vn -sn -dn -map_metadata -1 -c:a libopus -b:a 32k -ac 1 "
                                          "-threads 2 -f ogg " + part("a.ogg") + "."))
      << calls[0];
  EXPECT_TRUE(calls[1].starts_with(head + "-map 0:a:0 -vn -map_metadata -1 -c:a libopus -b:a 48k -ac 1 -ar 48000 "
                                          "-application voip -threads 2 -f ogg " + part("v.ogg") + "."))
      << calls[1];
}

// The process ids of a process group that are still running (not zombies).
std::vector<int> LiveInGroup(int pgid) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string n = e.path().filename();
    // Only the folders of processes have names that begin with a digit.
    if (n.empty() || !std::isdigit(static_cast<unsigned char>(n[0]))) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    // A process can end between the listing and this read, so a file that cannot be read is
    // skipped and is not an error.
    if (!std::getline(f, line)) continue;
    // The second field is the program's name in parentheses, and it may itself hold spaces or a
    // ")". Parsing starts after the last one: for "12 (a) b) S 1 12" that leaves state S, parent 1
    // and group 12.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    // A zombie has stopped running but stays listed until its parent collects it, so it does not
    // count as live.
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(std::stoi(n));
  }
  return out;
}

TEST_F(FakeTools, TimeLimitEndsTheWholeTree) {
  Mode("ffprobe", "hang");
  // The mode makes the script hang, so the one-second limit is what ends the run.
  auto r = ff_.Probe(base::Context(), "/x.mp3", std::chrono::seconds(1));
  EXPECT_EQ(r.Status, "timeout");
  EXPECT_EQ(r.Detail, "ffprobe took longer than 1s");
  // The number the script wrote as leader is used below as a process group id, which holds only if
  // the tool is started as the leader of a group of its own.
  const int leader = std::stoi(ReadFile(dir_.File("leader")));
  const int grandchild = std::stoi(ReadFile(dir_.File("grandchild")));
  // The kill went to the whole group before the leader was reaped; a
  // member that is not ours finishes dying on its own time (the script's
  // sleeps run 300 s, so one the kill missed would still be there).
  EXPECT_TRUE(fakes::WaitFor([&] { return LiveInGroup(leader).empty(); }, std::chrono::seconds(20),
                             "the killed group to end"));
  std::string state = ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
  auto close = state.rfind(')');
  // ReadFile gives empty text once the process is gone. Otherwise the state letter stands two
  // places after the last ")", as in ") Z".
  EXPECT_TRUE(state.empty() || (close != std::string::npos && state[close + 2] == 'Z')) << state;
}

TEST_F(FakeTools, CallerCancelEndsTheRun) {
  Mode("ffmpeg", "hang");
  auto [ctx, cancel] = base::Context().WithCancel();
  // The thread holds its own copy of cancel. The result of its wait is ignored on purpose: if the
  // file never appears, the cancel still comes after 20 s and ToOpus is not left hanging.
  std::thread stopper([&, c = cancel] {
    // Cancel once the script has recorded itself as running.
    (void)fakes::WaitFor([&] { return fs::exists(dir_.File("leader")); }, std::chrono::seconds(20),
                         "the script's leader file");
    c.Cancel();
  });
  auto r = ff_.ToOpus(ctx, Source(), dir_.File("o.ogg"));
  // The thread uses the test's folder, and a joinable thread must not be destroyed, so it is
  // joined before any check.
  stopper.join();
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Detail, "context canceled");
  EXPECT_FALSE(fs::exists(dir_.File("o.ogg")));
}

TEST_F(FakeTools, Lookup) {
  std::vector<std::string> log;
  // Logf may be called from any of the eight threads further down, so the log is locked.
  std::mutex log_mu;
  FFmpeg ff;
  ff.Logf = [&](std::string_view line) {
    std::lock_guard lock(log_mu);
    log.emplace_back(line);
  };
  ff.Lookup = [&](const std::string& name) { return dir_.File(name); };

  // A broken ffmpeg: the second message, and off until Reset.
  Mode("ffmpeg", "version-fail");
  EXPECT_FALSE(ff.Available());
  // The second call answers from the stored result: below there is still one log line and one
  // recorded run.
  EXPECT_FALSE(ff.Available());
  EXPECT_EQ(log, std::vector<std::string>{dir_.File("ffmpeg") +
                                          " is installed but doesn't run: voice and video conversion is off"});
  // The one run is that of ffmpeg. Once it fails, ffprobe is not tried.
  EXPECT_EQ(Calls().size(), 1u);
  auto p = ff.Probe(base::Context(), "/x");
  // Callers get the same answer whether ffmpeg is absent or broken; only the log tells the two
  // apart.
  EXPECT_EQ(p.Status, "missing");
  EXPECT_EQ(p.Detail, "ffmpeg is not installed");

  // Concurrent first callers after Reset share one lookup.
  Mode("ffmpeg", "slow-version");
  // Without Reset the stored failure would stand, and the new mode would never be seen.
  ff.Reset();
  std::vector<std::thread> threads;
  std::atomic<int> usable{0};
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { usable += ff.Available() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(usable.load(), 8);
  auto calls = Calls();
  // The first entry is the failed run from before Reset. The eight callers add one pair between
  // them, so there are 1 + 2 = 3 calls and not 1 + 16.
  EXPECT_EQ(calls, (std::vector<std::string>{"ffmpeg -version", "ffmpeg -version", "ffprobe -version"}));
  auto tools = ff.Tools();
  EXPECT_EQ(tools.ffmpeg, dir_.File("ffmpeg"));
  EXPECT_EQ(tools.ffprobe, dir_.File("ffprobe"));

  // ffmpeg without ffprobe: the first message, nothing is run.
  FFmpeg half;
  std::vector<std::string> half_log;
  half.Logf = [&](std::string_view line) { half_log.emplace_back(line); };
  half.Lookup = [&](const std::string& name) { return name == "ffmpeg" ? dir_.File("ffmpeg") : std::string(); };
  EXPECT_FALSE(half.Available());
  auto t = half.Tools();
  // The tools count only as a pair: the ffmpeg that was found is not reported when ffprobe is
  // missing.
  EXPECT_EQ(t.ffmpeg, "");
  EXPECT_EQ(t.ffprobe, "");
  auto m = half.Probe(base::Context(), "/x");
  EXPECT_EQ(m.Status, "missing");
  EXPECT_EQ(m.Detail, "ffmpeg is not installed");
  EXPECT_EQ(m.Kind, "");
  // This tests that the optional is empty, not that it holds false.
  EXPECT_FALSE(m.HasAudio);
  // Available, Tools and Probe each needed the lookup, yet the message was logged once.
  EXPECT_EQ(half_log, std::vector<std::string>{"ffmpeg/ffprobe not found: voice and video conversion is off"});
  EXPECT_EQ(Calls().size(), 3u);
}

TEST(Find, SkipsEmptyAndRelativeEntries) {
  TempDir d;
  fs::create_directory(d.File("bin"));
  // A working script stands both in the current folder and in bin below it, so following an empty
  // or relative entry would find one and fail the test.
  for (const char* p : {"ffmpeg", "bin/ffmpeg"}) {
    std::ofstream(d.File(p)) << "#!/bin/sh\n";
    fs::permissions(d.File(p), fs::perms::owner_all);
  }
  // A newly created file has no execute permission, which is the case wanted here.
  std::ofstream(d.File("bin/ffprobe")) << "not executable";

  const auto cwd = fs::current_path();
  // The current folder belongs to the whole process, so it is set back at the end. The checks
  // between are EXPECTs, which do not return early and skip that.
  fs::current_path(d.path());
  const std::vector<std::string> none;
  EXPECT_EQ(Find("ffmpeg", ":", none), "");            // empty entries: the current folder, skipped
  EXPECT_EQ(Find("ffmpeg", ".:bin", none), "");        // relative entries, skipped
  EXPECT_EQ(Find("ffmpeg", "/no/such:", std::vector<std::string>{"", "."}), "");
  EXPECT_EQ(Find("ffmpeg", "/no/such::" + d.File("bin"), none), d.File("bin/ffmpeg"));
  // The third argument is searched as well when the path list has no match.
  EXPECT_EQ(Find("ffmpeg", "/no/such", std::vector<std::string>{d.File("bin")}), d.File("bin/ffmpeg"));
  EXPECT_EQ(Find("ffprobe", d.File("bin"), none), "");  // not executable
  fs::current_path(cwd);
}

TEST(Find, DefaultFolders) {
  auto env = [](std::map<std::string, std::string> m) {
    // The map is captured by value, since the returned function outlives the parameter m.
    return [m](const std::string& k) -> std::optional<std::string> {
      auto it = m.find(k);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  // With no variables set, the folders that depend on the user are left out, and only ProgramData
  // has a fixed fallback.
  EXPECT_EQ(DefaultFolders(true, env({})),
            (std::vector<std::string>{"C:\\ProgramData\\chocolatey\\bin", "C:\\ffmpeg\\bin"}));
  EXPECT_EQ(DefaultFolders(true, env({{"LOCALAPPDATA", "C:\\Users\\o\\AppData\\Local"},
                                      {"USERPROFILE", "C:\\Users\\o"},
                                      {"ProgramData", "D:\\PD"}})),
            (std::vector<std::string>{"C:\\Users\\o\\AppData\\Local\\Microsoft\\WinGet\\Links",
                                      "C:\\Users\\o\\scoop\\shims", "D:\\PD\\chocolatey\\bin",
                                      "C:\\ffmpeg\\bin"}));
  // Find skips relative entries, so a default folder that was not absolute would never be used.
  for (const auto& f : DefaultFolders(false, env({}))) EXPECT_TRUE(f.starts_with("/")) << f;
}

TEST(DestFor, ReservedNamesAreSkippedUntilReleased) {
  TempDir d;
  const std::string src = d.File("talk.mp3");
  {
    // No file is written in this block. The "-1" therefore comes from the reservation that a still
    // holds, and the end of the block gives both names back.
    Reservation a, b;
    EXPECT_EQ(destFor(src, "", "audio", &a).value(), d.File("talk-audio.ogg"));
    EXPECT_EQ(destFor(src, "", "audio", &b).value(), d.File("talk-audio-1.ogg"));
  }
  Reservation c;
  EXPECT_EQ(destFor(src, "", "audio", &c).value(), d.File("talk-audio.ogg"));
  // A leading dot does not start an extension, so ".hidden" is kept whole. In the next check only
  // the last extension goes: a.b.c becomes a.b.
  EXPECT_EQ(destFor(d.File(".hidden"), "", "voice", nullptr).value(), d.File(".hidden-voice.ogg"));
  EXPECT_EQ(destFor(d.File("a.b.c"), "", "voice", nullptr).value(), d.File("a.b-voice.ogg"));
  EXPECT_EQ(destFor(src, "/given/out.ogg", "audio", nullptr).value(), "/given/out.ogg");

  std::ofstream(d.File("x-audio.ogg")) << "";
  // With the plain name and the numbers 1 to 999, all 1000 candidates are taken, and destFor gives
  // up instead of counting on.
  for (int i = 1; i < 1000; ++i) std::ofstream(d.File("x-audio-" + std::to_string(i) + ".ogg")) << "";
  auto full = destFor(d.File("x.wav"), "", "audio", nullptr);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().What(), "no free file name");
}

TEST(Values, PyFloatAndTruthy) {
  struct Case {
    const char* json;
    std::optional<double> num;
    bool truthy;
  };
  // Numbers in text are trimmed and may hold underscores, so "1_000" gives 1000. The number 0 is
  // false while the text "0" is true: text is judged by being non-empty, not by its value.
  const Case cases[] = {
      {"null", std::nullopt, false},
      {"true", 1, true},
      {"false", 0, false},
      {"0", 0, false},
      {"0.0", 0, false},
      {"12", 12, true},
      {"12.7", 12.7, true},
      {"-1e2", -100, true},
      {R"("")", std::nullopt, false},
      {R"(" 12.5 ")", 12.5, true},
      {R"("12.500000")", 12.5, true},
      {R"("1_000")", 1000, true},
      {R"("N/A")", std::nullopt, true},
      {R"("0x10")", std::nullopt, true},
      {R"("+3")", 3, true},
      {R"(".5")", 0.5, true},
      {R"("5.")", 5, true},
      {R"("e5")", std::nullopt, true},
      {R"("0")", 0, true},
      {"[]", std::nullopt, true},
      {"{}", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = json::ParseJSON(c.json).value();
    EXPECT_EQ(json::PyFloatLenient(v), c.num);
    EXPECT_EQ(pyTruthy(v), c.truthy);
  }
  // JSON has no literal for infinity or NaN, so these two are passed as text values.
  auto inf = json::PyFloatLenient(json::Value("-Infinity"));
  ASSERT_TRUE(inf);
  EXPECT_TRUE(std::isinf(*inf) && *inf < 0);
  auto nan = json::PyFloatLenient(json::Value("nan"));
  ASSERT_TRUE(nan);
  // NaN is not equal to itself, so it cannot stand in the table above, where results are compared
  // with ==.
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_FALSE(pyTruthy(nullptr));
}

TEST(Values, ReasonAndSeconds) {
  // The last line that isn't blank is the reason. When there is none, the exit code is used,
  // negative ones included.
  EXPECT_EQ(reason("a\nb\n\n", 1), "b");
  EXPECT_EQ(reason("  \n \n", 3), "exit 3");
  EXPECT_EQ(reason("", -9), "exit -9");
  EXPECT_EQ(reason("bad \xff byte\n", 1), "bad \xEF\xBF\xBD byte");
  std::string long_line;
  for (int i = 0; i < 400; ++i) long_line += "\xD8\xB3";  // Arabic letter seen, two bytes
  // The limit counts characters, not bytes: 400 letters of two bytes each are cut to 300 letters,
  // and none is split.
  EXPECT_EQ(base::RuneCount(reason(long_line, 1)), 300u);
  EXPECT_EQ(gsec(std::chrono::seconds(20)), "20");
  EXPECT_EQ(gsec(std::chrono::milliseconds(1500)), "1.5");
  EXPECT_EQ(gsec(std::chrono::seconds(180)), "180");
}

}  // namespace
}  // namespace orim::media
