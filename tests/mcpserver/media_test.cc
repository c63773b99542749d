// transcribe_media and speak through the MCP server over a real core: the
// media client against the media stand-in and the audio tools against the
// scripted ffmpeg, so the flags core is called with show in what the
// service is sent and what the owner is charged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/clocks.h"
#include "fakes/media/media.h"
#include "mcpserver/harness.h"
#include "media/ffmpeg.h"
#include "media/media.h"
#include "registry/registry_fixture.h"

namespace orim::mcpserver {
namespace {

namespace fs = std::filesystem;
using fakes::MediaFake;
using fakes::MediaReply;
using testing::FakeCore;
using testing::Fixture;

// The scripted core's runs, with the task folder on disk and media paths
// checked by the real core (afterCheck runs once a path has passed).
class DiskCore : public FakeCore {
 public:
  DiskCore(std::string dir, core::Core* core) : dir_(std::move(dir)), core_(core) {}
  Result<std::string> TaskDir(const base::Context&, int64_t) override { return dir_; }
  Result<std::shared_ptr<const core::MediaFile>> MediaPath(const base::Context& ctx, const std::string& path) override {
    auto r = core_->Files().MediaPath(ctx, path);
    if (r && afterCheck) afterCheck(path);
    return r;
  }
  std::function<void(const std::string& path)> afterCheck;

 private:
  std::string dir_;
  core::Core* core_;
};

class MediaTools : public registry::testing::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    task_dir_ = dir_.File("tasks/1");
    fs::create_directories(task_dir_);
    const std::string script = std::string(ORIM_SOURCE_DIR) + "/tests/fakes/ffmpeg/fake.sh";
    for (const char* n : {"ffmpeg", "ffprobe"}) fs::create_symlink(script, dir_.File(n));
    ff_.Set(dir_.File("ffmpeg"), dir_.File("ffprobe"));

    config::Config cfg;
    cfg.DataDir = dir_.path();
    cfg.TasksRoot = dir_.File("tasks");
    std::shared_ptr<media::Client> client = media::New(reg_.get(), nullptr);
    core::Deps deps;
    deps.Cfg = cfg;
    deps.Store = st_.get();
    deps.Reg = reg_.get();
    deps.Clients = core::CloudClients(reg_.get(), nullptr, nullptr);
    deps.Clients.Audio = core::AudioOf(ff_);
    deps.Clients.Media = core::MediaOf(client);
    core_ = core::New(std::move(deps));
    media::Client& mc = *client;
    mc.BaseURL = [this] { return fake_.URL(); };
    mc.Token = [](const base::Context&) -> Result<std::string> { return std::string("media-key"); };
    mc.SignedIn = [](const base::Context&) { return true; };
    mc.Clocks = &clocks_;

    auto fc = std::make_shared<DiskCore>(task_dir_, core_.get());
    disk_ = fc.get();
    fc->AddRun(std::string(testing::kSecret), testing::MainChat(1));
    Options o;
    o.Core = fc;
    o.Media = CoreMedia(&core_->Voice());
    srv_ = New(o);
  }
  void TearDown() override {
    srv_.reset();
    core_.reset();
    RegistryTest::TearDown();
  }

  std::pair<std::string, bool> Tool(const std::string& name, const std::string& args) {
    return Fixture::ToolOn(srv_->Handler(), name, args);
  }
  void Mode(const std::string& tool, const std::string& mode) { std::ofstream(dir_.File(tool + ".mode")) << mode; }
  std::string Audio() {
    const std::string p = task_dir_ + "/note.ogg";
    std::ofstream(p, std::ios::binary) << "OggS audio bytes";
    return p;
  }
  // The spend recorded for the day ("-" when none).
  std::string Spent() { return Row("media.spend"); }

  // 2026-01-02 12:00 UTC: the spend is recorded on that day.
  fakes::ManualClocks clocks_{1767355200.0};
  MediaFake fake_;
  media::FFmpeg ff_;
  std::string task_dir_;
  std::unique_ptr<core::Core> core_;
  DiskCore* disk_ = nullptr;
  std::unique_ptr<Server> srv_;
};

TEST_F(MediaTools, Transcription) {
  const std::string path = Audio();
  fake_.Script(MediaFake::kTranscribe, {MediaReply{.body = R"({"text":"salaam","language":"fa","credits":2})"}});
  EXPECT_EQ(Tool("transcribe_media", R"({"path":")" + path + R"(","language":" fa "})"),
            std::make_pair("Transcript of " + path + " (audio, 0:01, language fa):\n\nsalaam", false));
  // The given language reached the service, and the agent's call was
  // charged to the daily budget.
  auto sent = fake_.Log(MediaFake::kTranscribe);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("name=\"language\"\r\n\r\nfa\r\n"), std::string::npos) << sent[0].body;
  EXPECT_EQ(Spent(), R"({"credits":2,"day":"2026-01-02"})");

  struct Case {
    std::string name, ffprobe, budget, want;
  };
  const std::vector<Case> cases = {
      // The probe cannot read it: not audio as far as the agent is told.
      {"unreadable", "three-lines", "300", path + ": not an audio or video file"},
      // The owner's budget is spent: core's reason, nothing sent.
      {"budget", "ok", "0",
       path + ": not transcribed: Today's media budget for the agent is used up: raise it in Settings → Orim or "
              "wait until tomorrow."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mode("ffprobe", c.ffprobe);
    ASSERT_EQ(Apply(R"({"media.daily_budget":)" + c.budget + "}").rfind("error", 0), std::string::npos);
    EXPECT_EQ(Tool("transcribe_media", R"({"path":")" + path + R"("})"),
              std::make_pair("Error executing tool transcribe_media: " + c.want, true));
  }
  EXPECT_EQ(fake_.Log(MediaFake::kTranscribe).size(), 1u);
}

// A file swapped for a link to another file after its check is not what
// is read: the service is sent the bytes of the file that was checked,
// whether it goes as it is or through ffmpeg first.
TEST_F(MediaTools, TranscribesTheFileThatWasChecked) {
  const std::string outside = dir_.File("elsewhere.bin");
  struct Case {
    std::string name, head;
  };
  const std::vector<Case> cases = {
      {"note.ogg", "OggS"},                  // sent as it is
      {"clip.mkv", "\x1a\x45\xdf\xa3"},  // converted first
  };
  Mode("ffmpeg", "copy");
  fake_.Script(MediaFake::kTranscribe, {MediaReply{.body = R"({"text":"salaam"})"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = task_dir_ + "/" + c.name;
    std::ofstream(path, std::ios::binary) << c.head << " checked bytes";
    std::ofstream(outside, std::ios::binary) << c.head << " other bytes";
    disk_->afterCheck = [&](const std::string& p) {
      fs::remove(p);
      fs::create_symlink(outside, p);
    };
    const size_t before = fake_.Log(MediaFake::kTranscribe).size();
    auto [text, failed] = Tool("transcribe_media", R"({"path":")" + path + R"("})");
    disk_->afterCheck = nullptr;
    auto sent = fake_.Log(MediaFake::kTranscribe);
    ASSERT_EQ(sent.size(), before + 1) << text;
    EXPECT_FALSE(failed) << text;
    EXPECT_NE(sent.back().body.find(c.head + " checked bytes"), std::string::npos) << sent.back().body;
    EXPECT_EQ(sent.back().body.find("other bytes"), std::string::npos) << sent.back().body;
    fs::remove(path);
  }
}

TEST_F(MediaTools, Speech) {
  struct Case {
    std::string name, ffmpeg, budget;
    std::string ext;   // of the file left in the task folder
    std::string desc;  // "" for a failure
  };
  const std::vector<Case> cases = {
      {"voice note", "ok", "300", ".ogg", "an OGG/Opus voice note"},
      // The conversion fails: the MP3 is kept and said to be one.
      {"mp3 kept", "exit3", "300", ".mp3",
       "an MP3 (converting it to a voice note failed), so it goes out as an audio file, not a voice bubble"},
      // The budget is spent: the synthesis is refused before any request.
      {"budget", "ok", "0", "", ""},
  };
  int charged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(task_dir_);
    fs::create_directories(task_dir_);
    Mode("ffmpeg", c.ffmpeg);
    ASSERT_EQ(Apply(R"({"media.daily_budget":)" + c.budget + "}").rfind("error", 0), std::string::npos);
    const size_t before = fake_.Log(MediaFake::kGenerate).size();
    auto [text, failed] = Tool("speak", R"({"text":"salaam"})");
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(task_dir_)) files.push_back(e.path().string());
    if (c.desc.empty()) {
      EXPECT_TRUE(failed);
      EXPECT_EQ(text, "Error executing tool speak: Today's media budget for the agent is used up: raise it in "
                      "Settings → Orim or wait until tomorrow. Send the text to the owner with notify_owner instead "
                      "(it reaches their Telegram direct chat too).");
      EXPECT_EQ(fake_.Log(MediaFake::kGenerate).size(), before);
      EXPECT_TRUE(files.empty());
      continue;
    }
    ASSERT_EQ(files.size(), 1u) << text;
    EXPECT_TRUE(files[0].ends_with(c.ext)) << files[0];
    EXPECT_EQ(text, "Saved " + files[0] + ": " + c.desc + ". To send it to the owner, call notify_owner with files=[\"" +
                        files[0] + "\"] (text may be empty), or send_to_group to post it into a group.");
    EXPECT_FALSE(failed);
    // Charged to the daily budget: the service's 2 credits are recorded.
    charged += 2;
    EXPECT_EQ(Spent(), fmt::format(R"({{"credits":{},"day":"2026-01-02"}})", charged));
  }
}

}  // namespace
}  // namespace orim::mcpserver
