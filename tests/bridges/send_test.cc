// Sending on the fake Bot API with the waits recorded instead of slept.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/utf8.h"
#include "bridges/format.h"
#include "bridges/telegram.h"
#include "fakes/botapi/botapi.h"
#include "fixture.h"

namespace orim::bridges {
namespace {

using fakes::BotReply;
using fakes::FakeBotAPI;
using testing::FakeCore;
using testing::LogLines;
using testing::RecordingHost;
using std::chrono::milliseconds;

// Fixture for sending. The bridge reaches the fake API through the host's endpoint and finds
// stored files through core_, which SetUp links to the host before a test calls Make.
class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep two tests, or two runs at once, from writing into the
    // same directory, which TearDown removes whole.
    dir_ = ::testing::TempDir() + "/send-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
    host_.core = &core_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Builds and starts a bridge whose owner is chat 7. A `chat` value is passed on as the chat id,
  // which puts Telegram in forum mode. The bridge holds a pointer to host_, so it must not outlive
  // the fixture.
  std::unique_ptr<Telegram> Make(bool bale = false, std::optional<int64_t> chat = std::nullopt) {
    host_.endpoint = api_.Base();
    auto t = bale ? NewBale(&host_, "bale") : NewTelegram(&host_, "telegram");
    t->b.Logf = log_.Func();
    // Takes the place of real sleeping: the length is recorded and the call returns at once. It
    // returns false once the context is done, so a cancelled wait can still be told from a
    // finished one.
    t->Sleep = [this](const base::Context& ctx, milliseconds d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      return !ctx.Done();
    };
    Config c;
    c.Token = api_.Token();
    c.OwnerID = 7;
    c.ChatID = chat;
    // EXPECT and not ASSERT, since a gtest ASSERT can't be used in a function that returns a
    // value.
    EXPECT_TRUE(t->Start(ctx_, c));
    // Starting already makes API calls and writes log lines. Both are cleared here, so a test's
    // counts and its checks for an empty log cover only what it does itself.
    api_.ClearLog();
    // The lines are cleared directly, not through a method of LogLines, so its mutex has to be
    // taken here.
    std::lock_guard lock(log_.mu);
    log_.lines.clear();
    return t;
  }
  // A stored file of `size` bytes beginning with `head`.
  void AddFile(const std::string& id, const std::string& name, const std::string& mime, int64_t size,
               const std::string& head = "") {
    // On disk the file is named by its id. The display name goes only into the record below, so it
    // needn't be a valid or unique path.
    const std::string path = dir_ + "/" + id;
    {
      // The inner block closes the stream, which flushes `head` before the file is resized.
      std::ofstream(path, std::ios::binary) << head;
    }
    // Growing the file fills it with zero bytes: a 4-byte head and a size of 100 give 96 zeros
    // after it. A size below the head's length would cut the head.
    std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
    core_.files[id] = {store::File{id, 1, name, mime, size, 0}, path};
  }
  // Returns a copy made under the lock, so the caller can compare it while the bridge might still
  // add waits.
  std::vector<milliseconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  // The fakes are declared before what points to them: host_ holds the address of core_, and
  // members are destroyed in reverse order.
  FakeBotAPI api_;
  FakeCore core_;
  RecordingHost host_;
  LogLines log_;
  base::Context ctx_;
  std::string dir_;
  // Guards waits_, which the Sleep hook fills and Waits() reads.
  std::mutex mu_;
  std::vector<milliseconds> waits_;
};

TEST_F(SendTest, RetryWaitFromThePlatform) {
  auto t = Make();
  // A scripted reply is used up by one call. The retry then gets the fake's ordinary answer, which
  // is why the send ends well.
  api_.Script("sendMessage", BotReply::Refuse(429, "Too Many Requests: retry after 2", 2));
  auto r = t->send(ctx_, "hello", std::nullopt, std::nullopt, std::nullopt, false);
  EXPECT_TRUE(r.ok);
  // The platform asked for 2 seconds and the bridge waits 2,500 ms, half a second more than it was
  // told.
  EXPECT_EQ(Waits(), std::vector<milliseconds>{milliseconds(2500)});
  EXPECT_EQ(api_.Count("sendMessage"), 2u);  // one refused, one delivered
  // A wait the platform asked for is not logged as a failure, unlike the network failures in the
  // next test.
  EXPECT_TRUE(log_.All().empty());
  ASSERT_TRUE(r.msg) << r.raw;
  EXPECT_EQ(r.msg->Text, "hello");
}

TEST_F(SendTest, NetworkFailuresBackOffThenGiveUp) {
  auto t = Make();
  // Always answers every call the same way, where Script would cover one. An HTML body is no Bot
  // API answer, so the bridge treats it as a network failure and retries.
  api_.Always("sendMessage", BotReply::Http(502, "<html>down</html>"));
  auto r = t->send(ctx_, "hello", std::nullopt, std::nullopt, std::nullopt, false);
  EXPECT_FALSE(r.ok);
  // There is no Bot API error code to report, so the code stays 0 and does not become 502.
  EXPECT_EQ(r.code, 0);
  // The wait starts at one second and doubles. Five tries give five waits, so one is recorded
  // after the last try as well, 31 seconds in all.
  EXPECT_EQ(Waits(), (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                                milliseconds(8000), milliseconds(16000)}));
  EXPECT_EQ(api_.Count("sendMessage"), 5u);
  // With no description in the body, the text of the HTTP status stands in for it.
  EXPECT_TRUE(log_.Has("telegram sendMessage failed (try 1): sendMessage: Bad Gateway"));
  EXPECT_EQ(log_.All().back(), "telegram sendMessage gave up after 5 tries");
}

// When formatted text is refused, it may go again as plain text. Telegram does so for a parse
// error but not for a missing chat. Bale does so for an unfamiliar 400 too, but not for "chat not
// found" or "message is not modified". The last of these counts as success after a single call.
TEST_F(SendTest, PlainTextFallbackPerPlatform) {
  struct Case {
    const char* name;
    bool bale;
    std::string description;
    size_t calls;  // sends made
    bool ok;
  } cases[] = {
      {"telegram parse entities", false, "Bad Request: can't parse entities: bad tag", 2, true},
      {"telegram other refusal", false, "Bad Request: chat not found", 1, false},
      {"bale any refusal", true, "Bad Request: something odd", 2, true},
      {"bale not found", true, "Bad Request: chat not found", 1, false},
      {"bale not modified", true, "Bad Request: message is not modified", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Make(c.bale);
    // Only the first send is refused. Where a second one follows, it gets the fake's normal
    // answer, so `ok` shows whether the fallback was tried.
    api_.Script("sendMessage", BotReply::Refuse(400, c.description));
    auto r = t->send(ctx_, "**b** x", std::nullopt, std::nullopt, std::nullopt, false);
    EXPECT_EQ(r.ok, c.ok);
    auto calls = api_.Calls("sendMessage");
    ASSERT_EQ(calls.size(), c.calls);
    EXPECT_TRUE(calls[0].Has("parse_mode"));
    // The second send carries the markdown as it was written, not the HTML made from it: without a
    // parse mode the reader would see the tags.
    if (c.calls == 2) {
      EXPECT_FALSE(calls[1].Has("parse_mode"));
      EXPECT_EQ(calls[1].Param("text"), "**b** x");
    }
    if (!c.ok) {
      EXPECT_EQ(r.code, 400);
    }
    // The fake is shared by all rows, so the calls of one must not be counted in the next.
    api_.ClearLog();
  }
}

TEST_F(SendTest, EditToTheSameTextIsSuccess) {
  auto t = Make();
  api_.Script("editMessageText", BotReply::Refuse(400, "Bad Request: message is not modified"));
  // The refusal means the message already shows this text, so edit returns true and makes no
  // second call.
  EXPECT_TRUE(t->edit(ctx_, 7, 100, "same"));
  auto calls = api_.Calls("editMessageText");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Param("message_id"), "100");
}

TEST_F(SendTest, DeletedTopic) {
  // A chat id of -100 puts the bridge in forum mode, where a send can name a topic.
  auto t = Make(false, -100);
  api_.DeleteTopic(9);
  // The last argument decides what a missing topic means. With true the send stops after the
  // refusal and reports threadGone, which leaves the choice to the caller.
  auto strict = t->send(ctx_, "x", 9, std::nullopt, std::nullopt, true);
  EXPECT_TRUE(strict.threadGone);
  EXPECT_FALSE(strict.ok);
  EXPECT_EQ(api_.Count("sendMessage"), 1u);
  api_.ClearLog();
  // With false the same text is sent again without the topic, so it still reaches the forum chat.
  auto loose = t->send(ctx_, "x", 9, std::nullopt, std::nullopt, false);
  EXPECT_TRUE(loose.ok);
  auto calls = api_.Calls("sendMessage");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Param("message_thread_id"), "9");
  EXPECT_FALSE(calls[1].Has("message_thread_id"));
  EXPECT_EQ(calls[1].Param("chat_id"), "-100");
}

TEST_F(SendTest, LongRenderingsGoUnrendered) {
  // body turns one text into what is sent and its parse mode. It gives HTML while the rendering
  // fits in 4,000, the markdown itself with an empty mode when only that fits, and a cut text when
  // neither does.
  auto t = Make();
  // 3,900 characters that render to 4,100: fifty "&" become "&amp;".
  const std::string md = std::string(50, '&') + std::string(3850, 'a');
  // Checks the premise: 50 times 5 plus 3,850 is 4,100. If the escaping changed, the cases below
  // would no longer test the limit.
  ASSERT_EQ(MDToHTML(md).size(), 4100u);
  auto [text, mode] = t->body(md);
  EXPECT_EQ(text, md);
  EXPECT_EQ(mode, "");
  // 5,000 in one piece: 3,999 and "…".
  auto [cut, cut_mode] = t->body(std::string(5000, 'b'));
  // The ellipsis is one character but three bytes in UTF-8, so the result is 4,000 characters and
  // 4,002 bytes.
  EXPECT_EQ(cut, std::string(3999, 'b') + "\u2026");
  EXPECT_EQ(cut_mode, "");
  auto r = t->send(ctx_, md, std::nullopt, std::nullopt, std::nullopt, false);
  EXPECT_TRUE(r.ok);
  auto calls = api_.Calls("sendMessage");
  // send splits before it renders. A cut at 3,500 leaves all fifty "&" in the first piece, which
  // renders to 250 + 3,450 = 3,700 and so fits.
  ASSERT_EQ(calls.size(), 2u);  // split at 3,500
  for (const auto& c : calls) EXPECT_LE(c.Param("text").size(), 4000u);
}

TEST_F(SendTest, LimitsCountUTF16Units) {
  auto t = Make();
  // 2,100 emoji: 2,100 code points but 4,200 UTF-16 units, over one message.
  std::string md;
  // Each of these is four bytes in UTF-8 and a surrogate pair, two units, in UTF-16. Counting
  // bytes, code points or units gives 8,400, 2,100 or 4,200.
  for (int i = 0; i < 2100; ++i) md += "\U0001F600";
  ASSERT_TRUE(t->send(ctx_, md, std::nullopt, std::nullopt, std::nullopt, false).ok);
  auto calls = api_.Calls("sendMessage");
  ASSERT_EQ(calls.size(), 2u);
  // 3,500 units hold 1,750 emoji, so the other 350 need the second message.
  for (const auto& c : calls) EXPECT_LE(UTF16Len(c.Param("text")), 3500u);
  // A body over 4,000 units is cut to 3,999 and "…" without splitting a character.
  std::string big;
  for (int i = 0; i < 2500; ++i) big += "\U0001F600";
  auto [text, mode] = t->body(big);
  // The text may take 3,999 units, but 1,999 emoji fill 3,998 and half a pair can't be used. With
  // the ellipsis that makes 3,999, one under the limit.
  EXPECT_EQ(UTF16Len(text), 3999u);  // 1,999 emoji and the ellipsis
  EXPECT_TRUE(base::ValidUTF8(text));
  // BMP text: the same as counting characters.
  auto [bmp, bmp_mode] = t->body(std::string(4000, 'x'));
  // Exactly 4,000 units are still within the limit, so the text is rendered and not cut.
  EXPECT_EQ(bmp_mode, "HTML");
}

// typedSend picks the API method and the form field for the upload from the MIME type, the size
// and, for Ogg, the content. An empty result means that no typed method fits, as for a PDF or for
// media that is too large. An Ogg file is voice only when "OpusHead" stands near its start: found
// at byte 28, where the first packet of a usual Ogg stream begins, but not at byte 130.
TEST_F(SendTest, TypedSendTable) {
  auto t = Make();
  struct Case {
    const char* name;
    std::string mime;
    std::string data;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"small image", "image/png", "png", std::make_pair("sendPhoto", "photo")},
      {"12 MiB image", "image/jpeg", std::string(12 << 20, 'x'), std::nullopt},
      {"opus voice", "audio/ogg", std::string(28, 'o') + "OpusHead" + std::string(50, 'x'),
       std::make_pair("sendVoice", "voice")},
      {"ogg without OpusHead", "audio/ogg", "OggS vorbis", std::make_pair("sendAudio", "audio")},
      {"OpusHead too far in", "audio/ogg", std::string(130, 'x') + "OpusHead", std::make_pair("sendAudio", "audio")},
      {"mp3", "audio/mpeg", "ID3", std::make_pair("sendAudio", "audio")},
      {"video", "video/mp4", "mp4", std::make_pair("sendVideo", "video")},
      {"pdf", "application/pdf", "%PDF", std::nullopt},
      {"60 MiB video", "video/mp4", std::string(60 << 20, 'v'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(t->typedSend(c.mime, c.data), c.want) << c.name;
}

TEST_F(SendTest, PostCaptionsFilesAndNotices) {
  auto t = Make();
  AddFile("p1", "pic.png", "image/png", 100, "\x89PNG");
  // 1,000 characters: one captioned photo.
  const std::string caption(1000, 'c');
  // A text that fits as a caption travels with the photo, so no separate message is sent.
  auto r = t->post(ctx_, caption, {FileRef{"p1", "pic.png", "image/png", 100}}, std::nullopt, std::nullopt, false);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(api_.Count("sendMessage"), 0u);
  auto photos = api_.Calls("sendPhoto");
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(photos[0].Param("caption"), caption);
  EXPECT_EQ(photos[0].Param("parse_mode"), "HTML");
  ASSERT_EQ(photos[0].Files.size(), 1u);
  EXPECT_EQ(photos[0].Files[0].Field, "photo");
  EXPECT_EQ(photos[0].Files[0].Name, "pic.png");
  // The whole stored file is uploaded: the 4 bytes of the head and the 96 zeros after it.
  EXPECT_EQ(photos[0].Files[0].Data.size(), 100u);
  api_.ClearLog();
  // 1,100: the text first, then the photo without caption.
  ASSERT_TRUE(t->post(ctx_, std::string(1100, 'c'), {FileRef{"p1"}}, std::nullopt, std::nullopt, false).ok);
  auto calls = api_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Method, "sendMessage");
  EXPECT_EQ(calls[1].Method, "sendPhoto");
  EXPECT_FALSE(calls[1].Has("caption"));
  api_.ClearLog();
  // Too large to send: the notice, after the markdown when it was the caption.
  AddFile("big", "x", "video/mp4", int64_t{60} << 20);
  ASSERT_TRUE(t->post(ctx_, "look", {FileRef{"big"}}, std::nullopt, std::nullopt, false).ok);
  auto notice = api_.Calls("sendMessage");
  ASSERT_EQ(notice.size(), 1u);
  // "look" was meant as the caption, and with no upload to carry it the notice is joined to it in
  // one message. The name "x" comes from the stored record, and 62,914,560 bytes divided by
  // 1,048,576 give the 60.
  EXPECT_EQ(notice[0].Param("text"),
            "look\n\n\U0001F4CE x (60 MB) is too large to send here; see the web UI.");
  EXPECT_EQ(api_.Count("sendVideo"), 0u);
  api_.ClearLog();
  // A refused typed upload goes again as a document.
  AddFile("a1", "a.mp3", "audio/mpeg", 10, "ID3");
  // One refusal is enough for the bridge to change method; it does not try sendAudio again.
  api_.Script("sendAudio", BotReply::Refuse(400, "Bad Request: wrong type"));
  ASSERT_TRUE(t->post(ctx_, "", {FileRef{"a1"}}, std::nullopt, std::nullopt, false).ok);
  auto docs = api_.Calls("sendDocument");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].Files.at(0).Field, "document");
}

TEST_F(SendTest, AnyLostPartMeansNotSent) {
  auto t = Make();
  AddFile("d1", "a.txt", "text/plain", 5, "hello");
  // The second file is gone from the store: the first is still sent, but
  // the post does not count as delivered.
  auto r = t->post(ctx_, "", {FileRef{"d1"}, FileRef{"gone"}}, std::nullopt, std::nullopt, false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(api_.Count("sendDocument"), 1u);
  api_.ClearLog();
  // A text of three pieces whose middle one is refused.
  const std::string md = std::string(3000, 'a') + "\n\n" + std::string(3000, 'b') + "\n\n" + std::string(3000, 'c');
  // The first answer is scripted as well, only so that the refusal falls on the second call. The
  // third call gets the fake's normal answer.
  api_.Script("sendMessage", BotReply::OkWith(json::Obj{{"message_id", 1}, {"chat", json::Obj{{"id", 7}}}}));
  api_.Script("sendMessage", BotReply::Refuse(403, "Forbidden: bot was blocked by the user"));
  auto s = t->send(ctx_, md, std::nullopt, std::nullopt, std::nullopt, false);
  // Three calls mean that the 403 was not retried and that the last piece was still sent after it.
  EXPECT_EQ(api_.Count("sendMessage"), 3u);
  EXPECT_FALSE(s.ok);
  // The result keeps the code of the piece that failed, though a later piece succeeded.
  EXPECT_EQ(s.code, 403);
  EXPECT_TRUE(log_.Has("telegram sendMessage forbidden: sendMessage: Forbidden: bot was blocked by the user"));
}

TEST_F(SendTest, OnlyTheFirstSendOfAReplyContextReplies) {
  auto t = Make();
  // The same context is passed to all three calls, so the fact that its reply was used has to be
  // remembered through the context itself.
  base::Context ctx = WithReplyTo(ctx_, 55);
  // A chat action is no message: it carries no reply and must not use it up before the first real
  // send.
  ASSERT_TRUE(t->call(ctx, "sendChatAction", json::Obj{{"chat_id", 7}, {"action", "typing"}}, std::nullopt, false)
                  .ok);
  ASSERT_TRUE(t->send(ctx, "one", std::nullopt, std::nullopt, std::nullopt, false).ok);
  ASSERT_TRUE(t->send(ctx, "two", std::nullopt, std::nullopt, std::nullopt, false).ok);
  auto calls = api_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].Has("reply_parameters"));
  // The second member lets the message go out even when message 55 has been deleted.
  EXPECT_EQ(calls[1].Param("reply_parameters"), R"({"message_id":55,"allow_sending_without_reply":true})");
  EXPECT_FALSE(calls[2].Has("reply_parameters"));
}

TEST_F(SendTest, SendToGroupsAndKeyboards) {
  auto t = Make();
  json::Value kb = json::Obj{{"inline_keyboard", json::List{}}};
  // The text is split in two, and the keyboard goes with the last piece so that the buttons stand
  // below the whole text.
  ASSERT_TRUE(t->send(ctx_, std::string(3000, 'a') + "\n\n" + std::string(3000, 'b'), std::nullopt, kb,
                      std::nullopt, false)
                  .ok);
  auto calls = api_.Calls("sendMessage");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].Has("reply_markup"));
  EXPECT_TRUE(calls[1].Has("reply_markup"));
  EXPECT_FALSE(calls[1].Has("message_thread_id"));  // no topic outside forum mode
  api_.ClearLog();
  // SendTo addresses the chat it is given, not the owner's, and its result reports whether
  // everything arrived: the missing file at the end makes it false.
  EXPECT_TRUE(t->SendTo(ctx_, -5, "hi group", {}));
  EXPECT_EQ(api_.Calls("sendMessage").at(0).Param("chat_id"), "-5");
  AddFile("d1", "a.txt", "text/plain", 5, "hello");
  EXPECT_TRUE(t->SendTo(ctx_, -5, "", {FileRef{"d1"}}));
  EXPECT_FALSE(t->SendTo(ctx_, -5, "", {FileRef{"nope"}}));
}

// A core that keeps the one file it is given.
class SavingCore : public FakeCore {
 public:
  std::string name, data;
  // The data comes as a view of memory the caller owns, so it is copied for the check after the
  // call. The returned path is what saveInbound hands back.
  Result<std::string> SaveFile(const base::Context&, int64_t, const std::string& n, std::string_view d) override {
    name = n;
    data = std::string(d);
    return "/saved/" + n;
  }
};

// The platform's slow answers are waited for up to each call's own limit
// (an upload attempt's, a received file's download's) and are not cut at
// the HTTP client's default time-out, made short here: both transfers
// outlast it.
TEST_F(SendTest, SlowTransfersOutlastTheClientsDefaultTimeOut) {
  // Set before Make, which starts the bridge. The 200 ms limit is a fifth of the delay used below,
  // so a transfer held to it would fail clearly.
  host_.http = [](const netproxy::Settings&) -> Result<outbound::Client> {
    outbound::Options o;
    o.Timeout = milliseconds(200);
    return outbound::New(o);
  };
  auto t = Make();
  const milliseconds slow(1000);

  AddFile("d1", "notes.txt", "text/plain", 5, "notes");
  BotReply sent = BotReply::OkWith(
      json::Obj{{"message_id", 9}, {"date", 1}, {"chat", json::Obj{{"id", 7}, {"type", "private"}}}});
  sent.Delay = slow;
  api_.Script("sendDocument", sent);
  EXPECT_TRUE(t->post(ctx_, "", {FileRef{"d1"}}, std::nullopt, std::nullopt, false).ok);
  // An upload that was cut off and tried again would show as a second call.
  EXPECT_EQ(api_.Count("sendDocument"), 1u);

  SavingCore saving;
  // The core is exchanged only after the upload, because SavingCore has no stored files of its own
  // and could not have found "d1".
  t->b.Core = &saving;
  api_.AddFile("f1", "documents/file_1.txt", "hello");
  BotReply body = BotReply::Http(200, "hello", "application/octet-stream");
  body.Delay = slow;
  api_.Script("download", body);
  botapi::Message m;
  m.MessageID = 5;
  m.Chat.ID = 7;
  m.Chat.Type = "private";
  m.Raw = json::Obj{{"message_id", 5},
                    {"document", json::Obj{{"file_id", "f1"}, {"file_name", "got.txt"}, {"file_size", 5}}}};
  auto got = t->saveInbound(ctx_, m, 1);
  ASSERT_TRUE(got) << got.error().What();
  // The file is saved under the name the sender gave it, "got.txt", and not under the last part of
  // the platform's path, "file_1.txt".
  EXPECT_EQ(got->first, "/saved/got.txt");
  EXPECT_EQ(saving.data, "hello");
}

}  // namespace
}  // namespace orim::bridges
