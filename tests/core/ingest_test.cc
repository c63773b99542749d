// Upload ingest and voice against a scripted media service and scripted
// audio tools, and against Debian's real ffmpeg where the audio itself
// matters (a real video without sound, a real voice note). Media
// fixtures are made with ffmpeg when the test starts.
#include <sys/wait.h>

#include <deque>

#include "core/files_fixture.h"
#include "media/media.h"

namespace orim::core {
namespace {

using testing::FilesTest;

// Builds a tool result. An empty duration or audio flag means not known, which differs from false.
// Path stays empty, and the fakes fill it in with the destination they are given.
media::Result R(std::string status, std::string kind = "", std::optional<double> d = std::nullopt,
                std::optional<bool> audio = std::nullopt, std::string detail = "") {
  media::Result r;
  r.Status = std::move(status);
  r.Kind = std::move(kind);
  r.Duration = d;
  r.HasAudio = audio;
  r.Detail = std::move(detail);
  return r;
}

media::Transcript Said(std::string text, std::optional<std::string> lang, std::optional<double> d) {
  media::Transcript t;
  t.Text = std::move(text);
  t.Language = std::move(lang);
  t.Duration = d;
  return t;
}

// With agent set, the ingest follows the agent's stricter rules on budget and file type; by
// default it runs as the owner's.
IngestOptions Opt(std::string kind, bool agent = false) {
  IngestOptions o;
  o.Kind = std::move(kind);
  o.Agent = agent;
  return o;
}

// Stands in for the media service. It records what each call was given before it answers, so tests
// can check requests that failed as well, and it answers from the public fields, which a test may
// change between runs.
class FakeMedia : public MediaAPI {
 public:
  int64_t BudgetLeft(const base::Context&) override { return budget; }
  bool HasKey(const base::Context&) override { return key; }
  Result<std::string> Synthesize(const base::Context&, const std::string& text, const std::string& folder,
                                 const std::string&, bool, std::chrono::nanoseconds) override {
    spoken.push_back(text);
    if (synthErr) return std::unexpected(*synthErr);
    const std::string out = folder + "/speech-0000abcd.mp3";
    // Overwriting matters because the output name is fixed: a second call into the same folder may
    // find the MP3 that the first one kept, and copy_file would otherwise throw.
    std::filesystem::copy_file(synthSource, out, std::filesystem::copy_options::overwrite_existing);
    return out;
  }
  // The answer is chosen in a fixed order: cancellation first, then a scripted error, then the
  // transcript. The path that is read and the name the file goes by are recorded apart, since an
  // already opened file can be read through one and known by the other.
  Result<media::Transcript> TranscribeFile(const base::Context& ctx, const std::string& path,
                                           const std::string& known_as, const std::string&, const std::string&,
                                           bool) override {
    sent.push_back(path);
    sentAs.push_back(known_as);
    // The bytes are read during the call because a converted file is removed when the ingest ends;
    // a test looking later would find nothing.
    sentBytes.push_back(FilesTest::Read(path));
    // The hook runs before the context is checked, so a test can cancel from inside it and have
    // this same call report the cancellation.
    if (onTranscribe) onTranscribe();
    if (ctx.Done()) return std::unexpected(ctx.Err().error());
    if (err) return std::unexpected(*err);
    return transcript;
  }
  int64_t budget = 300;
  bool key = true;
  std::optional<Error> err;
  std::optional<Error> synthErr;
  std::function<void()> onTranscribe;
  media::Transcript transcript = Said("hello", "en", 3.0);
  std::vector<std::string> sent;
  std::vector<std::string> sentAs;     // the names they went by
  std::vector<std::string> sentBytes;  // what was read when they were sent
  std::vector<std::string> spoken;
  std::string synthSource;
};

// Stands in for the audio tools. Probe takes its answers from the probes queue first and falls
// back to probe once that is empty, so a test can script a few timeouts followed by a lasting
// result.
class FakeAudio : public AudioTools {
 public:
  bool Available() override { return available; }
  // No file is written here. The result only names the destination, whatever its status, unless
  // the test has set a path itself.
  media::Result Mp3ToVoice(const base::Context&, const std::string&, const std::string& dst,
                           std::chrono::nanoseconds) override {
    media::Result r = voice;
    if (r.Path.empty()) r.Path = dst;
    return r;
  }
  media::Result Probe(const base::Context&, const std::string&, std::chrono::nanoseconds limit) override {
    limits.push_back(limit);
    // The hook runs before a result is picked; it may cancel the context or throw, and a throw
    // leaves the queue untouched.
    if (onProbe) onProbe();
    if (probes.empty()) return probe;
    media::Result r = probes.front();
    probes.pop_front();
    return r;
  }
  // Writes "OggS" and what it read of the source to the destination.
  media::Result ToOpus(const base::Context&, const std::string& src, const std::string& dst,
                       std::chrono::nanoseconds) override {
    // Attempts are counted even when the conversion is scripted to fail; a file appears only on
    // "ok".
    converted.push_back(src);
    media::Result r = conv;
    if (r.Status == "ok") {
      r.Path = dst;
      FilesTest::Write(r.Path, "OggS" + FilesTest::Read(src));
    }
    return r;
  }
  bool available = true;
  media::Result probe = R("ok", "audio", 12.0, true, "");
  std::deque<media::Result> probes;
  media::Result conv = R("ok", "", std::nullopt, std::nullopt, "");
  media::Result voice = R("ok", "", std::nullopt, std::nullopt, "");
  std::function<void()> onProbe;
  std::vector<std::chrono::nanoseconds> limits;
  std::vector<std::string> converted;
};

// Runs ffmpeg quietly; true when it exited 0.
bool FFmpeg(const std::vector<std::string>& args) {
  std::string cmd = "ffmpeg -hide_banner -loglevel error -y";
  for (const auto& a : args) cmd += " '" + a + "'";
  return std::system(cmd.c_str()) == 0;
}

// Runs the core's voice code with both fakes in place. The tests hold on to the fakes through
// shared pointers, so they can change the answers and read the records after the core has been
// rebuilt around them.
class IngestTest : public FilesTest {
 public:
  void SetUp() override {
    FilesTest::SetUp();
    media_ = std::make_shared<FakeMedia>();
    audio_ = std::make_shared<FakeAudio>();
    Rebuild([this](Deps& d) {
      d.Clients.Media = media_;
      d.Clients.Audio = audio_;
      // Records the pause instead of sleeping, so retry tests take no real time. It returns false
      // once the context is done, which tells the caller that the wait was cut short.
      d.Pause = [this](const base::Context& ctx, std::chrono::nanoseconds p) {
        pauses_.push_back(p);
        return !ctx.Done();
      };
    });
    task_ = NewTask();
  }
  IngestOutcome Run(const std::string& path, IngestOptions opt = {}) { return core_->Voice().IngestFile(ctx_, path, opt); }
  static void ExpectCode(const IngestOutcome& o, const std::string& code, const std::string& reason) {
    EXPECT_FALSE(o.err);
    EXPECT_FALSE(o.in.Transcript);
    EXPECT_EQ(o.in.Code.value_or("<none>"), code);
    EXPECT_EQ(o.in.Reason.value_or("<none>"), reason);
  }
  std::shared_ptr<FakeMedia> media_;
  std::shared_ptr<FakeAudio> audio_;
  std::vector<std::chrono::nanoseconds> pauses_;
  int64_t task_ = 0;
};

TEST(Describe, Clock) {
  struct Case {
    std::string kind;
    std::optional<double> d;
    std::string want;
  };
  const Case cases[] = {
      {"voice", 75.5, "voice message, 1:16"}, {"voice", 59.5, "voice message, 1:00"},
      {"audio", 0.5, "audio, 0:00"},          {"video", 3600, "video, 1:00:00"},
      {"video_note", 1.5, "video message, 0:02"}, {"document", std::nullopt, "document"},
      {"", 61, "1:01"},
  };
  for (const Case& c : cases) {
    Ingest in;
    in.Kind = c.kind;
    in.Duration = c.d;
    EXPECT_EQ(Describe(in), c.want) << c.kind;
  }
}

TEST(AttachmentEntry, Forms) {
  Ingest in;
  in.Path = "/t/1/a.ogg";
  in.Kind = "voice";
  in.Duration = 3;
  // CRLF and a lone CR both count as line breaks. Each line is indented by two spaces to stay
  // inside the list item, except that an empty line stays empty, and the final break is dropped.
  in.Transcript = "hello\r\n\r\nworld\n";
  EXPECT_EQ(AttachmentEntry(in), "- `/t/1/a.ogg` (voice message, 0:03), transcript:\n  hello\n\n  world");
  in.Transcript = "a\rb";
  EXPECT_EQ(AttachmentEntry(in), "- `/t/1/a.ogg` (voice message, 0:03), transcript:\n  a\n  b");
  in.Transcript.reset();
  // With no transcript the entry gives the reason, failing that the code, and failing that nothing
  // after the colon.
  EXPECT_EQ(AttachmentEntry(in), "- `/t/1/a.ogg` (voice message, 0:03), not transcribed: ");
  in.Code = "busy";
  EXPECT_EQ(AttachmentEntry(in), "- `/t/1/a.ogg` (voice message, 0:03), not transcribed: busy");
  in.Reason = "Busy.";
  EXPECT_EQ(AttachmentEntry(in), "- `/t/1/a.ogg` (voice message, 0:03), not transcribed: Busy.");
}

TEST(UploadResult, Forms) {
  const Saved s{"/t/1/a.ogg", "a.ogg", 4};
  // Without an ingest the MIME type is left out although it was passed in, and the entry is the
  // bare path. The JSON is compared as text, so the order of the keys is checked too.
  EXPECT_EQ(json::Marshal(json::Value(UploadResult(s, "audio/ogg", std::nullopt))).value(),
            "{\"path\":\"/t/1/a.ogg\",\"name\":\"a.ogg\",\"size\":4,\"entry\":\"- `/t/1/a.ogg`\"}");
  Ingest in;
  in.Path = s.Path;
  in.Kind = "audio";
  in.Code = "no_audio";
  in.Reason = "x";
  // An unknown duration is written as null, while the transcript has no key at all when there is
  // none.
  EXPECT_EQ(json::Marshal(json::Value(UploadResult(s, "audio/ogg", in))).value(),
            "{\"path\":\"/t/1/a.ogg\",\"name\":\"a.ogg\",\"size\":4,\"mime\":\"audio/ogg\",\"kind\":\"audio\","
            "\"duration\":null,\"code\":\"no_audio\",\"reason\":\"x\",\"entry\":\"- `/t/1/a.ogg` (audio), not "
            "transcribed: x\"}");
}

// Walks through the ingest's stages in order: file, account, probe, conversion, service. The fakes
// keep their settings from one check to the next, so each block must restore what it changed
// before the following one relies on it.
TEST_F(IngestTest, CodesAndReasons) {
  const std::string ogg = Write(TaskFile(task_, "a.ogg"), "OggS\0\x02rest");
  const std::string pdf = Write(TaskFile(task_, "doc.pdf"), "%PDF-1.4\n");
  // A vanished file.
  ExpectCode(Run(TaskFile(task_, "gone.ogg")), "unreadable", "Couldn't read the file.");
  // No account: before any probe.
  media_->key = false;
  ExpectCode(Run(ogg), "no_key", std::string(media::StandardMessage(media::kNoKey)));
  // No recorded limit means no probe: the missing key is reported before any tool has run.
  EXPECT_TRUE(audio_->limits.empty());
  media_->key = true;
  media_->budget = 0;
  ExpectCode(Run(ogg, Opt("", true)), "budget_reached", std::string(media::StandardMessage(media::kBudgetReached)));
  EXPECT_FALSE(Run(ogg).in.Code);  // the owner is not held to the budget
  media_->budget = 300;
  // Without the audio tool: an agent's PDF is refused, the owner's needs a conversion.
  audio_->probe = media::Missing();
  audio_->conv = media::Missing();
  ExpectCode(Run(pdf, Opt("", true)), "no_audio", "Not an audio or video file.");
  ExpectCode(Run(pdf), "ffmpeg_missing", "Install ffmpeg on the server to transcribe this.");
  audio_->conv = R("ok", "", std::nullopt, std::nullopt, "");
  // Probe outcomes.
  audio_->probe = R("ok", "video", 4.0, false, "");
  auto silent = Run(ogg);
  ExpectCode(silent, "no_audio", "There is no sound to transcribe.");
  EXPECT_EQ(silent.in.Duration, 4.0);
  // The kind is enough to refuse the file, even though the probe reports sound.
  audio_->probe = R("ok", "other", std::nullopt, true, "");
  ExpectCode(Run(ogg), "no_audio", "There is no sound to transcribe.");
  // A failed probe ends the ingest, unlike a missing tool or repeated timeouts, after which it
  // goes on without probe data.
  audio_->probe = R("failed", "", std::nullopt, std::nullopt, "bad header");
  ExpectCode(Run(ogg), "unreadable", "Couldn't read the audio in this file.");
  EXPECT_TRUE(Logged("ingest: probe " + ogg + ": failed bad header"));
  // Ten minutes is the longest length allowed: 600.5 seconds is refused and 600.0 passes.
  audio_->probe = R("ok", "audio", 600.5, true, "");
  ExpectCode(Run(ogg), "too_long", "Too long to transcribe (over 10 minutes).");
  audio_->probe.Duration = 600.0;
  EXPECT_EQ(Run(ogg).in.Transcript, "hello");
  // Conversion outcomes (a PDF always needs one).
  audio_->probe = R("ok", "audio", 2.0, true, "");
  // A timeout is reported as a busy server, which invites another try; a failed conversion is
  // blamed on the file.
  audio_->conv = R("timeout", "", std::nullopt, std::nullopt, "ffmpeg took longer than 180s");
  ExpectCode(Run(pdf), "busy", "The server is busy right now. Try again in a moment.");
  EXPECT_TRUE(Logged("ingest: converting " + pdf + ": timeout ffmpeg took longer than 180s"));
  audio_->conv = R("failed", "", std::nullopt, std::nullopt, "x");
  ExpectCode(Run(pdf), "unreadable", "Couldn't read the audio in this file.");
  audio_->conv = R("ok", "", std::nullopt, std::nullopt, "");
  // Service outcomes.
  media_->err = media::fresh(media::kTooLong);
  ExpectCode(Run(ogg), "too_long", "Too long to transcribe (over 10 minutes).");
  media_->err = media::with(media::kInvalidKey, "The key was refused.");
  ExpectCode(Run(ogg), "invalid_key", "The key was refused.");
  media_->err = Error("connection reset");
  ExpectCode(Run(ogg), "provider_failed", std::string(media::StandardMessage(media::kProviderFailed)));
  EXPECT_TRUE(Logged("ingest: " + ogg + " failed: connection reset"));
  media_->err.reset();
  media_->transcript.Text = "";
  ExpectCode(Run(ogg), "no_speech", std::string(media::StandardMessage(media::kNoSpeech)));
  media_->transcript.Text = "hi";
  media_->transcript.Language.reset();
  // The kind passed in wins over the probe's "audio", and the transcript's 3.0 seconds replace the
  // probe's 2.0.
  auto ok = Run(ogg, Opt("voice"));
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.in.Transcript, "hi");
  EXPECT_EQ(ok.in.Kind, "voice");
  EXPECT_EQ(ok.in.Duration, 3.0);  // the transcript's duration wins
  EXPECT_FALSE(ok.in.Language);
  EXPECT_FALSE(ok.in.Code);
}

TEST_F(IngestTest, WhatIsSentAsIs) {
  // One file has exactly the largest size that is sent unconverted and the other is a single byte
  // over it, so the limit itself still counts as fitting.
  const std::string edge = Sized(TaskFile(task_, "edge.ogg"), kMaxUnconverted, "OggS");
  const std::string over = Sized(TaskFile(task_, "over.ogg"), kMaxUnconverted + 1, "OggS");
  // The length is given because the data begins with a zero byte; without it the string would end
  // up empty.
  const std::string video = Write(TaskFile(task_, "v.mp4"), std::string("\0\0\0\x18" "ftypisom", 12));
  EXPECT_FALSE(Run(edge).in.Code);
  EXPECT_TRUE(audio_->converted.empty());
  EXPECT_EQ(media_->sent.back(), edge);
  EXPECT_FALSE(Run(over).in.Code);
  ASSERT_EQ(audio_->converted.size(), 1u);
  EXPECT_EQ(media_->sent.back(), TaskFile(task_, "over-audio.ogg"));  // beside the source
  EXPECT_FALSE(std::filesystem::exists(TaskFile(task_, "over-audio.ogg")));  // removed when the ingest ends
  // This file is only 12 bytes long, so it is the video that calls for a conversion here, not the
  // size.
  audio_->probe = R("ok", "video", 2.0, true, "");
  auto v = Run(video);
  EXPECT_FALSE(v.in.Code);
  EXPECT_EQ(v.in.Kind, "video");
  EXPECT_EQ(audio_->converted.size(), 2u);
  // Without probe data a video type or kind still means a conversion.
  audio_->probe = media::Missing();
  // The same file went out unconverted above; only the kind passed in is different.
  Run(edge, Opt("video_note"));
  EXPECT_EQ(audio_->converted.size(), 3u);
}

// An agent's file is ingested through the file it was checked and opened
// as: what is sent is that file's bytes (converted beside its name when
// it has to be), under its own name, even once the name leads elsewhere.
TEST_F(IngestTest, AnOpenFileGoesByItsName) {
  const std::string outside = Write(dir_.File("outside.bin"), "other bytes");
  struct Case {
    std::string name, head;
    std::string sent;  // as what it goes to the service
  };
  const std::vector<Case> cases = {
      {"note.ogg", "OggS", "note.ogg"},                          // as it is
      {"clip.mkv", "\x1a\x45\xdf\xa3", "clip-audio.ogg"},  // converted first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(TaskFile(task_, c.name), c.head + " checked");
    auto file = core_->Files().MediaPath(ctx_, path);
    ASSERT_TRUE(file) << file.error().What();
    // The name now leads to a different file while the opened one keeps its contents. An ingest
    // that went back to the name would send "other bytes".
    std::filesystem::remove(path);
    std::filesystem::create_symlink(outside, path);
    IngestOptions opt = Opt("", true);
    // The path handed to Run leads to the open file and is no name to show, so the real one
    // travels in the options and comes back as the result's path.
    opt.Name = (*file)->real;
    auto r = Run((*file)->Path(), opt);
    EXPECT_EQ(r.in.Transcript, "hello");
    EXPECT_EQ(r.in.Path, (*file)->real);
    EXPECT_EQ(r.in.Kind, "audio");
    const std::string& real = (*file)->real;
    // The expected name sits in the source's own folder: clip.mkv goes out as clip-audio.ogg
    // there, while note.ogg keeps its name.
    const std::string as = real.substr(0, real.rfind('/') + 1) + c.sent;
    EXPECT_EQ(media_->sentAs.back(), as);
    // The fake conversion puts "OggS" in front of what it read, so the checked bytes are looked
    // for anywhere in what was sent, not just at its start.
    EXPECT_NE(media_->sentBytes.back().find(c.head + " checked"), std::string::npos) << media_->sentBytes.back();
    EXPECT_FALSE(std::filesystem::exists(TaskFile(task_, "clip-audio.ogg")));
  }
}

TEST_F(IngestTest, ProbeRetriesWithPauses) {
  const std::string ogg = Write(TaskFile(task_, "a.ogg"), "OggS");
  const media::Result to = R("timeout", "", std::nullopt, std::nullopt, "ffprobe took longer than 20s");
  // Three timeouts use up all the tries, so the standing probe answer is never reached in this
  // run.
  audio_->probes = {to, to, to};
  auto r = Run(ogg);
  EXPECT_EQ(r.in.Transcript, "hello");  // going on without probe data
  using std::chrono::seconds;
  // Each try gets 20 seconds more than the last. The pauses fall between tries, so three tries
  // make two pauses and none follows the last.
  EXPECT_EQ(audio_->limits, (std::vector<std::chrono::nanoseconds>{seconds(20), seconds(40), seconds(60)}));
  EXPECT_EQ(pauses_, (std::vector<std::chrono::nanoseconds>{seconds(2), seconds(4)}));
  EXPECT_TRUE(Logged("ingest: probe " + ogg + ": timeout after 40s (try 2 of 3)"));
  EXPECT_TRUE(Logged("ingest: probe " + ogg + ": timeout ffprobe took longer than 20s; going on without it"));
  // A probe that answers on the second try.
  audio_->limits.clear();
  pauses_.clear();
  // One timeout empties the queue and the second try gets the standing "ok": two limits, one
  // pause.
  audio_->probes = {to};
  Run(ogg);
  EXPECT_EQ(audio_->limits.size(), 2u);
  EXPECT_EQ(pauses_.size(), 1u);
}

// A cancelled ingest reports an error instead of a code, so it can't be mistaken for a refused
// file. What was known by then stays in the outcome: the path and kind in the first case, the
// probed duration in the second.
TEST_F(IngestTest, CancelDuringProbe) {
  const std::string ogg = Write(TaskFile(task_, "a.ogg"), "OggS");
  auto [ctx, cancel] = ctx_.WithCancel();
  audio_->onProbe = [c = cancel] { c.Cancel(); };
  // A timeout would normally be tried again; with the context cancelled the ingest has to stop,
  // and nothing may reach the service.
  audio_->probe = R("timeout", "", std::nullopt, std::nullopt, "");
  auto r = core_->Voice().IngestFile(ctx, ogg, Opt("voice"));
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Is(*r.err, kErrCanceled));
  EXPECT_EQ(r.in.Path, ogg);
  EXPECT_EQ(r.in.Kind, "voice");
  EXPECT_FALSE(r.in.Code);
  EXPECT_FALSE(r.in.Reason);
  EXPECT_FALSE(r.in.Transcript);
  EXPECT_TRUE(media_->sent.empty());
  // Cancelled while the service transcribes.
  auto [ctx2, cancel2] = ctx_.WithCancel();
  // The first hook has to go so that the probe can finish normally, leaving the cancellation to
  // the service call.
  audio_->onProbe = nullptr;
  audio_->probe = R("ok", "audio", 5.0, true, "");
  media_->onTranscribe = [c = cancel2] { c.Cancel(); };
  auto r2 = core_->Voice().IngestFile(ctx2, ogg, {});
  ASSERT_TRUE(r2.err);
  EXPECT_EQ(r2.in.Duration, 5.0);
  EXPECT_FALSE(r2.in.Code);
}

// An exception from a tool must not leave IngestFile. The caller gets the standard message, and
// the exception's text appears only in the log.
TEST_F(IngestTest, ExceptionBecomesProviderFailed) {
  const std::string ogg = Write(TaskFile(task_, "a.ogg"), "OggS");
  audio_->onProbe = [] { throw std::runtime_error("boom"); };
  ExpectCode(Run(ogg), "provider_failed", std::string(media::StandardMessage(media::kProviderFailed)));
  EXPECT_TRUE(Logged("ingest: " + ogg + " failed: boom"));
}

TEST_F(IngestTest, RealFFmpegProbe) {
  if (!ProcessFFmpeg().Available()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string silent = TaskFile(task_, "silent.mp4");
  const std::string voice = TaskFile(task_, "voice.ogg");
  // ffmpeg doesn't create folders, and nothing has been written to this task's folder yet.
  std::filesystem::create_directories(tasks_ + "/" + std::to_string(task_));
  ASSERT_TRUE(FFmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=5", "-t", "1", "-pix_fmt", "yuv420p", silent}));
  ASSERT_TRUE(FFmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "libopus", voice}));
  // Only the audio tools become real. The media service is still the fake, which is why the voice
  // note, a plain tone, comes back as "hello".
  Rebuild([](Deps& d) { d.Clients.Audio = AudioOf(ProcessFFmpeg()); });
  ExpectCode(Run(silent), "no_audio", "There is no sound to transcribe.");
  auto r = Run(voice, Opt("voice"));
  EXPECT_EQ(r.in.Transcript, "hello");
  EXPECT_EQ(media_->sent.back(), voice);  // a small Ogg file goes as it is
}

TEST_F(IngestTest, VoiceTextAndBlocks) {
  // The second value says why the text can't be spoken and is empty when it can. Nothing has
  // supplied the Markdown conversion yet, so even a short text is turned down.
  EXPECT_EQ(core_->Voice().VoiceText("hi").second, "voice replies are not available");
  Rebuild([](Deps& d) {
    d.MDToSpeech = [](const std::string& md) {
      std::string out;
      for (char c : md) {
        if (c != '*' && c != '#') out += c;
      }
      return out;
    };
  });
  // The limit is inclusive: 1500 characters pass and 1501 don't.
  EXPECT_EQ(core_->Voice().VoiceText(std::string(1501, 'a')).second, "the answer is 1501 characters (at most 1500)");
  EXPECT_EQ(core_->Voice().VoiceText(std::string(1500, 'a')).second, "");
  EXPECT_EQ(core_->Voice().VoiceText("**##**").second, "nothing to say once formatting is removed");
  // Without a text only the setting, key, tool and budget are tested. Each step below mends one
  // obstacle and sets up the next, ending with the budget.
  EXPECT_EQ(core_->Voice().VoiceReplyBlocked(ctx_, std::nullopt), "voice replies are off");
  reg_->Update(ctx_, json::Obj{{"media.voice_replies", true}}).value();
  media_->key = false;
  EXPECT_EQ(core_->Voice().VoiceReplyBlocked(ctx_, std::nullopt), "no Orim Media key");
  media_->key = true;
  audio_->available = false;
  EXPECT_EQ(core_->Voice().VoiceReplyBlocked(ctx_, std::nullopt), "ffmpeg is not installed");
  audio_->available = true;
  media_->budget = 0;
  EXPECT_EQ(core_->Voice().VoiceReplyBlocked(ctx_, std::nullopt), "the daily media budget is spent");
  // The budget is still 0 here, so the text is judged before the budget is.
  EXPECT_EQ(core_->Voice().VoiceReplyBlocked(ctx_, std::string("**")), "nothing to say once formatting is removed");
  media_->budget = 1;
  EXPECT_EQ(core_->Voice().VoiceReplyBlocked(ctx_, std::string("hello")), "");
  // Force skips the setting, key, tool and budget tests, never the text tests.
  reg_->Update(ctx_, json::Obj{{"media.voice_replies", false}}).value();
  EXPECT_EQ(core_->Voice().VoiceReply(ctx_, "**", true), "");
  EXPECT_TRUE(Logged("voice reply skipped: nothing to say once formatting is removed"));
  EXPECT_EQ(core_->Voice().VoiceReply(ctx_, "hello", false), "");
  EXPECT_TRUE(Logged("voice reply skipped: voice replies are off"));
  // None of the refusals above got as far as asking the service for speech.
  EXPECT_TRUE(media_->spoken.empty());
}

TEST_F(IngestTest, SpeechNoteMakesARealVoiceNote) {
  if (!ProcessFFmpeg().Available()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string mp3 = dir_.File("speech.mp3");
  // The fake service hands out this real MP3, so the conversion that follows has true audio to
  // work on.
  ASSERT_TRUE(FFmpeg({"-f", "lavfi", "-i", "sine=frequency=300:duration=1", "-c:a", "libmp3lame", mp3}));
  media_->synthSource = mp3;
  Rebuild([](Deps& d) {
    d.Clients.Audio = AudioOf(ProcessFFmpeg());
    d.MDToSpeech = [](const std::string& md) { return md; };
  });
  const std::string folder = dir_.File("voice");
  std::filesystem::create_directories(folder);
  auto note = core_->Voice().SpeechNote(ctx_, "hello", folder, "", true, false);
  ASSERT_TRUE(note) << note.error().What();
  // The note keeps the MP3's name with a new extension, and the MP3 is removed once the conversion
  // has succeeded.
  EXPECT_EQ(note->first, folder + "/speech-0000abcd.ogg");
  EXPECT_EQ(note->second, "");
  const std::string data = Read(note->first);
  EXPECT_TRUE(data.starts_with("OggS"));
  // "OpusHead" opens the header of an Opus stream, so this tells Opus apart from other audio in an
  // Ogg file.
  EXPECT_NE(data.find("OpusHead"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(folder + "/speech-0000abcd.mp3"));
  // A forced reply goes into the main chat's folder.
  const std::string path = core_->Voice().VoiceReply(ctx_, "hello there", true);
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(Read(path).starts_with("OggS"));
}

TEST_F(IngestTest, SpeechNoteConversionFails) {
  // Three bytes will do, because the fakes on both sides never decode the audio.
  const std::string mp3 = Write(dir_.File("speech.mp3"), "ID3");
  media_->synthSource = mp3;
  const std::string folder = dir_.File("voice");
  std::filesystem::create_directories(folder);
  audio_->voice = media::Missing();
  // The last argument decides what a failed conversion leaves behind: true keeps the MP3 and
  // returns its path, false deletes it and returns an empty one. Either way the call succeeds and
  // the second value says what went wrong.
  auto kept = core_->Voice().SpeechNote(ctx_, "hello", folder, "", true, true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->first, folder + "/speech-0000abcd.mp3");
  EXPECT_EQ(kept->second, "ffmpeg isn't installed");
  audio_->voice = R("failed", "", std::nullopt, std::nullopt, "bad");
  auto dropped = core_->Voice().SpeechNote(ctx_, "hello", folder, "", true, false);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->first, "");
  EXPECT_EQ(dropped->second, "converting it to a voice note failed");
  EXPECT_FALSE(std::filesystem::exists(folder + "/speech-0000abcd.mp3"));
  EXPECT_TRUE(Logged("speech: converting to a voice note: failed bad"));
  // If the speech itself can't be made there is nothing to fall back on, so the call returns an
  // error.
  media_->synthErr = media::fresh(media::kTooLong);
  EXPECT_FALSE(core_->Voice().SpeechNote(ctx_, "hello", folder, "", true, false));
}

}  // namespace
}  // namespace orim::core
