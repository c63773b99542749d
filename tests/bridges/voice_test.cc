// The spoken-turn path of a bridge over the core adapter on a real core:
// the owner's voice note downloaded from the fake Bot API, saved in the
// main chat's folder, transcribed through the media stand-in with the
// scripted ffmpeg, and the agent's reply sent back as a voice note.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bridges/format.h"
#include "bridges/telegram.h"
#include "core/core.h"
#include "core/core_fixture.h"
#include "fakes/botapi/botapi.h"
#include "fakes/clocks.h"
#include "fakes/media/media.h"
#include "fixture.h"
#include "media/ffmpeg.h"
#include "media/media.h"

namespace orim::bridges {
namespace {

namespace fs = std::filesystem;
using fakes::MediaFake;

class SpokenTurn : public core::testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // The process id in the name keeps test processes that run side by side out of each other's
    // folder.
    tools_ = fs::temp_directory_path() / ("orim-bridge-voice-" + std::to_string(::getpid()));
    fs::create_directories(tools_);
    const std::string script = std::string(ORIM_SOURCE_DIR) + "/tests/fakes/ffmpeg/fake.sh";
    for (const char* n : {"ffmpeg", "ffprobe"}) {
      // create_symlink throws if the name already exists, as after a crashed run with the same
      // process id. Removing a missing file is no error.
      fs::remove(tools_ / n);
      fs::create_symlink(script, tools_ / n);
    }
    ff_.Set((tools_ / "ffmpeg").string(), (tools_ / "ffprobe").string());

    std::shared_ptr<media::Client> client = media::New(reg_.get(), nullptr);
    client->Logf = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    };
    // The lambda holds its own copy of the shared pointer. The hooks set through mc below go on
    // that same object, so the rebuilt core's media client uses them too.
    Rebuild([this, client](core::Deps& d) {
      d.Clients.Audio = core::AudioOf(ff_);
      d.Clients.Media = core::MediaOf(client);
      d.MDToSpeech = [](const std::string& md) { return MDToSpeech(md); };
    });
    media::Client& mc = *client;
    mc.BaseURL = [this] { return media_.URL(); };
    mc.Token = [](const base::Context&) -> Result<std::string> { return std::string("media-key"); };
    mc.SignedIn = [](const base::Context&) { return true; };
    mc.Clocks = &clocks_;
    ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"media.voice_replies", true}}));
    // These are borrowed pointers into core_, so they are taken after Rebuild, and the core has to
    // outlive the bridge that uses them.
    ad_.C = {&core_->Env(), &core_->Chats(), &core_->Tasks(), &core_->Files(), &core_->Voice()};

    host_.endpoint = api_.Base();
    host_.core = &ad_;
    bridge_ = NewTelegram(&host_, "telegram");
    bridge_->b.Core = &ad_;
    bridge_->b.Logf = log_.Func();
    Config c;
    c.Enabled = true;
    c.Token = api_.Token();
    // The same 7 is the chat and the sender of the voice note below; an answer is expected in chat
    // 7.
    c.OwnerID = 7;
    ASSERT_TRUE(bridge_->Start(ctx_, c));
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    cancel_ = cancel;
    runner_ = std::thread([this, ctx] { (void)bridge_->Run(ctx); });
    // Wait for the first poll, so that a test starts with the loop running.
    ASSERT_TRUE(api_.WaitCount("getUpdates", 1));
  }
  void TearDown() override {
    // The order matters: cancel ends Run, the join waits for it, and only then is the bridge
    // stopped and destroyed, before CoreTest takes the core down. The joinable check covers a
    // failed Start, where SetUp returns before the thread exists.
    cancel_.Cancel();
    if (runner_.joinable()) runner_.join();
    bridge_->Stop(ctx_);
    bridge_.reset();
    fs::remove_all(tools_);
    CoreTest::TearDown();
  }
  void Event(const std::string& type, json::Obj body) {
    bridge_->OnEvent(ctx_, bus::Event(type, json::Marshal(json::Value(body)).value()));
  }

  fakes::ManualClocks clocks_{1767355200.0};  // 2026-01-02 12:00 UTC
  fakes::FakeBotAPI api_;
  MediaFake media_;
  media::FFmpeg ff_;
  fs::path tools_;
  CoreAdapter ad_;
  testing::RecordingHost host_;
  testing::LogLines log_;
  base::Canceller cancel_;
  std::thread runner_;
  // Declared last, so destroyed first: it holds pointers to host_ and ad_.
  std::unique_ptr<Telegram> bridge_;
};

TEST_F(SpokenTurn, AVoiceNoteIsHeardAndAnsweredAloud) {
  fakes::MediaReply heard;
  heard.body = R"({"text":"what is on today","credits":1})";
  media_.Script(MediaFake::kTranscribe, {heard});
  // The id "v1" links the note in the message to these 16 bytes, the file_size it announces.
  api_.AddFile("v1", "voice/file_9.oga", "OggS voice bytes");
  json::Obj voice{{"message_id", 9},
                  {"date", 1000},
                  {"chat", json::Obj{{"id", 7}, {"type", "private"}}},
                  {"from", json::Obj{{"id", 7}, {"is_bot", false}, {"first_name", "Sara"}}},
                  {"voice", json::Obj{{"file_id", "v1"}, {"file_size", 16}, {"duration", 1}}}};
  // Handed over directly, not through getUpdates. The checks that follow do not wait, so they rely
  // on the transcription being done when onUpdate returns.
  bridge_->onUpdate(ctx_, botapi::Update{1, json::Value(json::Obj{{"update_id", 1}, {"message", voice}})});

  // The owner saw the transcript in place of the progress message.
  ASSERT_EQ(api_.Count("sendMessage"), 1u);
  EXPECT_EQ(api_.Calls("sendMessage")[0].Param("text"), "🎤 Transcribing…");
  ASSERT_EQ(api_.Count("editMessageText"), 1u);
  EXPECT_EQ(api_.Calls("editMessageText")[0].Param("text"), "🎤 «what is on today»");
  ASSERT_EQ(media_.Log(MediaFake::kTranscribe).size(), 1u);

  // The main chat got the saved file and what it says.
  const int64_t chat = core_->Chats().ChatTask(ctx_, std::nullopt).value().ID;
  // The name comes from message_id 9, and the extension is .ogg although the served path ends in
  // .oga.
  const std::string saved = (fs::path(cfg_.TasksRoot) / std::to_string(chat) / "voice-9.ogg").lexically_normal();
  EXPECT_TRUE(fs::exists(saved));
  const auto msgs = Msgs(chat, "user");
  ASSERT_FALSE(msgs.empty());
  // The Persian heading means "attached files". The duration of 1 second is shown as 0:01, and the
  // transcript is indented under its file.
  EXPECT_EQ(msgs.back().Text,
            "فایلهای پیوست:\n- `" + saved + "` (voice message, 0:01), transcript:\n  what is on today");

  // The agent answers and its turn ends: the answer goes out as text and
  // as a voice note made from its spoken form.
  Event("message", json::Obj{{"message", json::Obj{{"task_id", chat}, {"role", "assistant"}, {"text", "**Two** meetings."}}}});
  // This step closes the turn. It must follow the message event, which brings the text to be
  // spoken.
  Event("step", json::Obj{{"task_id", chat}, {"step", json::Obj{{"type", "result/success"}, {"payload", json::Obj{{"is_error", false}}}}}});
  // Waited for, so the test does not depend on the voice note being sent before Event returns.
  ASSERT_TRUE(api_.WaitCount("sendVoice", 1));
  const auto note = api_.Calls("sendVoice")[0];
  EXPECT_EQ(note.Param("chat_id"), "7");
  ASSERT_EQ(note.Files.size(), 1u);
  EXPECT_EQ(note.Files[0].Field, "voice");
  EXPECT_TRUE(note.Files[0].Name.ends_with(".ogg")) << note.Files[0].Name;
  EXPECT_FALSE(note.Files[0].Data.empty());
  const auto asked = media_.Log(MediaFake::kGenerate);
  ASSERT_EQ(asked.size(), 1u);
  // The speech request must carry the text after MDToSpeech: "**Two** meetings." becomes "Two
  // meetings.", with no asterisks left to be read aloud.
  EXPECT_NE(asked[0].body.find("Two meetings."), std::string::npos) << asked[0].body;
  EXPECT_EQ(asked[0].body.find("**"), std::string::npos) << asked[0].body;
  // One record_voice among the chat actions is enough; their number and order are left open.
  bool recording = false;
  for (const auto& c : api_.Calls("sendChatAction")) recording = recording || c.Param("action") == "record_voice";
  EXPECT_TRUE(recording);
}

}  // namespace
}  // namespace orim::bridges
