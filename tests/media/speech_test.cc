// Speech synthesis against the media stand-in; poll bounds are small here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "client_fixture.h"
#include "media_fixture.h"
#include "registry/texts.h"

namespace orim::media {
namespace {

namespace fs = std::filesystem;
using fakes::MediaFake;
using fakes::MediaReply;
using testing::ClientTest;

// The extra text goes inside the generation object, right after the status, so it must begin with
// a comma: Gen("failed", R"(,"x":1)") ends in "status":"failed","x":1}}.
std::string Gen(const std::string& status, const std::string& extra = "") {
  return R"({"generation":{"id":"g1","status":")" + status + "\"" + extra + "}}";
}

class SpeechTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // A negative minimum turns the lower bound off, while zero would mean the default of 1 s (see
    // TimeLimitBeforeTheFirstPoll). With the maximum below, no poll waits longer than 10 ms.
    client_.PollMin = std::chrono::nanoseconds(-1);
    client_.PollMax = std::chrono::milliseconds(10);
  }
  // The folder is not made here. The client creates it when it has audio to store, and tests check
  // whether it exists.
  std::string Out() { return dir_.File("voice/out"); }
  // Counts the generate requests from 0 in order of arrival. at() throws if there was no such
  // request.
  json::Value Sent(size_t i = 0) {
    return registry::testing::Parse(fake_.Log(MediaFake::kGenerate).at(i).body);
  }
  // Without a mime argument the field is left out altogether, so the file's extension has to come
  // from the URL.
  std::string Output(const std::string& url, const std::string& mime = "") {
    return Gen("completed", R"(,"outputs":[{"url":")" + url + "\"" +
                                (mime.empty() ? "" : R"(,"mime_type":")" + mime + "\"") + "}]");
  }
};

TEST_F(SpeechTest, CompletedAtOnceIsDownloadedPrivately) {
  // The spaces around the text are removed before sending, and the empty voice is replaced by the
  // first of the list; both show in the request body below.
  auto path = client_.Synthesize(ctx_, "  salaam  ", Out(), "", false);
  ASSERT_TRUE(path) << path.error().What();
  EXPECT_TRUE(fs::path(*path).filename().string().starts_with("speech-"));
  EXPECT_EQ(fs::path(*path).filename().string().size(), std::string("speech-12345678.mp3").size());
  EXPECT_TRUE(path->ends_with(".mp3"));
  EXPECT_EQ(testing::ReadFile(*path), "ID3 fake audio");
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // Only the owner may read the audio, and only the owner may enter its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Out().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fake_.Log(MediaFake::kStatus).empty());  // no poll needed

  auto req = fake_.Log(MediaFake::kGenerate).at(0);
  EXPECT_EQ(req.body, R"({"max_credits":300,"model_slug":"narrator","params":{"voice":")" +
                          registry::TTSVoices().front() + R"("},"prompt":"salaam"})");
  EXPECT_EQ(req.Header("content-type"), "application/json");
  EXPECT_EQ(req.Header("idempotency-key").size(), 32u);
  // The token goes to the API but is not sent along with the download.
  EXPECT_EQ(fake_.Log(MediaFake::kFiles).at(0).Header("authorization"), "");
  EXPECT_EQ(Row("media.spend"), "-");  // uncharged
}

TEST_F(SpeechTest, TextLengthAndVoice) {
  std::string persian;
  // Each letter takes two bytes, so this text has 10000 bytes and is still accepted: the limit of
  // 5000 counts characters.
  for (int i = 0; i < 5000; ++i) persian += "\u0633";
  ASSERT_TRUE(client_.Synthesize(ctx_, persian, Out(), "", false));
  auto longer = client_.Synthesize(ctx_, persian + "\u0633", Out(), "", true);
  ASSERT_FALSE(longer);
  EXPECT_TRUE(Is(longer.error(), kTooLong));
  EXPECT_EQ(longer.error().What(), "Too long to speak: at most 5000 characters.");
  // Still the one request from before: the longer text was refused without asking the service.
  EXPECT_EQ(fake_.Log(MediaFake::kGenerate).size(), 1u);
  auto empty = client_.Synthesize(ctx_, " \n", Out(), "", false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "nothing to say");

  const auto& voices = registry::TTSVoices();
  // An unknown voice is no error; the first of the list is used in its place.
  ASSERT_TRUE(client_.Synthesize(ctx_, "a", Out(), "no-such-voice", false));
  EXPECT_EQ(Sent(1).Val("params").Val("voice").Str(), voices.front());
  Set(R"({"media.tts_voice":")" + voices[2] + "\"}");
  ASSERT_TRUE(client_.Synthesize(ctx_, "a", Out(), "", false));
  EXPECT_EQ(Sent(2).Val("params").Val("voice").Str(), voices[2]);
  // The setting still names voices[2] here, so the argument is shown to win over it.
  ASSERT_TRUE(client_.Synthesize(ctx_, "a", Out(), voices[1], false));
  EXPECT_EQ(Sent(3).Val("params").Val("voice").Str(), voices[1]);
}

TEST_F(SpeechTest, PollWaits) {
  Client c;  // default bounds: 1 s to 5 s
  auto wait = [&](const std::string& extra) {
    auto g = c.generation(R"({"generation":{"id":"x","status":"pending"})" + extra + "}");
    // No valid wait is negative, so -1 marks a body that generation refused.
    return g ? g->second : std::chrono::nanoseconds(-1);
  };
  // Without a hint the wait is the upper bound. A hint is held between the bounds: 0.2 becomes 1 s
  // and 30 becomes 5 s. A hint of 0 counts as none and gives 5 s, not the 1 s minimum.
  EXPECT_EQ(wait(""), std::chrono::seconds(5));
  EXPECT_EQ(wait(R"(,"poll_after_seconds":0.2)"), std::chrono::seconds(1));
  EXPECT_EQ(wait(R"(,"poll_after_seconds":30)"), std::chrono::seconds(5));
  EXPECT_EQ(wait(R"(,"poll_after_seconds":"2.5")"), std::chrono::milliseconds(2500));
  EXPECT_EQ(wait(R"(,"poll_after_seconds":0)"), std::chrono::seconds(5));
  // A hint that cannot be read as a number fails the whole answer, even though the generation
  // itself has an id.
  auto bad = c.generation(R"({"generation":{"id":"x"},"poll_after_seconds":"soon"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kProviderFailed));
  for (const char* body : {"[]", R"({"generation":{}})", R"({"generation":{"id":0}})", R"({"generation":[1]})"}) {
    EXPECT_FALSE(c.generation(body)) << body;
  }
  // With the lower bound off, the same hint of 0.2 is kept as 200 ms.
  c.PollMin = std::chrono::nanoseconds(-1);
  EXPECT_EQ(wait(R"(,"poll_after_seconds":0.2)"), std::chrono::milliseconds(200));
}

TEST_F(SpeechTest, PollingToTheEnd) {
  // The answer is only "pending", so the audio must come from polling. The scripted status replies
  // are used in order: one "running", then the finished output.
  fake_.Script(MediaFake::kGenerate, {MediaReply{.status = 202, .body = Gen("pending")}});
  fake_.Script(MediaFake::kStatus, {MediaReply{.body = Gen("running")},
                                    MediaReply{.body = Output(fake_.URL("/files/x.OGG"), "audio/ogg")}});
  auto path = client_.Synthesize(ctx_, "hello", Out(), "", false);
  ASSERT_TRUE(path) << path.error().What();
  // The mime type decides the extension, before the .OGG at the end of the URL.
  EXPECT_TRUE(path->ends_with(".oga"));
  auto polls = fake_.Log(MediaFake::kStatus);
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].target, "/v1/media/generations/g1");
  EXPECT_EQ(polls[0].Header("authorization"), std::string("Bearer ") + testing::kToken);
}

TEST_F(SpeechTest, StatusRetries) {
  fake_.Script(MediaFake::kGenerate, {MediaReply{.body = Gen("pending")}});
  fake_.Script(MediaFake::kStatus, {MediaReply{.status = 503}, MediaReply{.body = Output(fake_.URL("/files/a"))}});
  ASSERT_TRUE(client_.Synthesize(ctx_, "hello", Out(), "", false));
  EXPECT_EQ(fake_.Log(MediaFake::kStatus).size(), 2u);

  // The last scripted reply repeats, so this single 503 answers both polls, as the "pending"
  // scripted at the top answers this second request. Two failures in a row end the call, and the
  // count goes from 2 to 4.
  fake_.Script(MediaFake::kStatus, {MediaReply{.status = 503}});
  auto twice = client_.Synthesize(ctx_, "hello", Out(), "", false);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(Is(twice.error(), kProviderFailed));
  EXPECT_EQ(twice.error().What(), StandardMessage(kProviderFailed));
  EXPECT_EQ(fake_.Log(MediaFake::kStatus).size(), 4u);
}

TEST_F(SpeechTest, OneResendWithTheSameKey) {
  // The first reply is not HTTP, so the client cannot know whether its request was handled. It
  // sends the same body again with the same idempotency key, by which a service can recognise the
  // repeat.
  fake_.Script(MediaFake::kGenerate, {MediaReply{.raw = "garbage\r\n\r\n"}, MediaReply{.body = Output(fake_.URL("/files/a.mp3"))}});
  ASSERT_TRUE(client_.Synthesize(ctx_, "hello", Out(), "", false));
  auto posts = fake_.Log(MediaFake::kGenerate);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].Header("idempotency-key"), posts[1].Header("idempotency-key"));
  EXPECT_EQ(posts[0].body, posts[1].body);

  // The one garbage reply repeats for the resend as well. There is no third try: 2 earlier
  // requests and 2 now make 4.
  fake_.Script(MediaFake::kGenerate, {MediaReply{.raw = "garbage\r\n\r\n"}});
  auto failed = client_.Synthesize(ctx_, "hello", Out(), "", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "Couldn't reach Orim Media: check the server's network or proxy.");
  EXPECT_EQ(fake_.Log(MediaFake::kGenerate).size(), 4u);
}

TEST_F(SpeechTest, TimeLimitBeforeTheFirstPoll) {
  Client& c = client_;
  // Zero bounds stand for the defaults, which undoes the small values set in SetUp.
  c.PollMin = {};
  c.PollMax = {};  // the default 5 s wait is past a 3 s limit
  fake_.Script(MediaFake::kGenerate, {MediaReply{.body = Gen("pending")}});
  auto r = c.Synthesize(ctx_, "hello", Out(), "", true, std::chrono::seconds(3));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kTimeout));
  EXPECT_EQ(r.error().What(),
            "Orim Media didn't finish the speech in time. It may still be made and charged, so don't retry right away.");
  EXPECT_TRUE(fake_.Log(MediaFake::kStatus).empty());
  // Whether the speech gets made is unknown at this point, so the whole ceiling of 300 is booked
  // as spent, and the reservation is then given up.
  EXPECT_EQ(Row("media.spend"), R"({"credits":300,"day":"2024-05-02"})");  // the ceiling
  EXPECT_EQ(c.Reserved(), 0);
}

TEST_F(SpeechTest, SettledAfterTheCallerGaveUp) {
  client_.PollMax = std::chrono::milliseconds(20);
  fake_.Script(MediaFake::kGenerate, {MediaReply{.body = Gen("pending")}});
  // The reply is held back for 2 s, so the cancel arrives while the status request is still open.
  fake_.Script(MediaFake::kStatus, {MediaReply{.body = Gen("running"), .delay = std::chrono::milliseconds(2000)}});
  auto [ctx, cancel] = ctx_.WithCancel();
  // Runs when the fake receives a request. Cancelling on the first status request makes sure that
  // the generation was already accepted.
  fake_.OnRequest([c = cancel](const std::string& route) {
    if (route == MediaFake::kStatus) c.Cancel();
  });
  // With 100 of the 300 credits spent, the call can be granted only 200.
  Set(R"({"media.spend":{"day":"2024-05-02","credits":100}})");
  auto r = client_.Synthesize(ctx, "hello", Out(), "", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrCanceled)) << r.error().What();
  EXPECT_EQ(Row("media.spend"), R"({"credits":300,"day":"2024-05-02"})");  // 100 + the 200 granted
  EXPECT_EQ(client_.Reserved(), 0);
}

TEST_F(SpeechTest, PriceOverTheCeiling) {
  fake_.Script(MediaFake::kGenerate, {MediaReply{.status = 409, .body = R"({"error":{"code":"price_exceeds_limit"}})"}});
  // This leaves 300 - 250 = 50 credits, which is the ceiling sent with the charged request.
  Set(R"({"media.spend":{"day":"2024-05-02","credits":250}})");
  auto charged = client_.Synthesize(ctx_, "hello", Out(), "", true);
  ASSERT_FALSE(charged);
  EXPECT_TRUE(Is(charged.error(), kBudgetReached));
  EXPECT_EQ(Sent(0).Val("max_credits").Int(), 50);
  auto free = client_.Synthesize(ctx_, "hello", Out(), "", false);
  ASSERT_FALSE(free);
  // The same refusal now has another cause: an uncharged call sends the full 300, so the text is
  // blamed and not the budget.
  EXPECT_TRUE(Is(free.error(), kTooLong));
  EXPECT_EQ(Sent(1).Val("max_credits").Int(), 300);
  EXPECT_EQ(client_.Reserved(), 0);
  auto logs = Logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "media speech: price over max_credits 50"), logs.end());
}

TEST_F(SpeechTest, FinalStatesAndCredits) {
  // net_credits is used in preference to charged_credits, and it may be a number in text: 4 is
  // booked, not 9. A failed generation can still cost credits.
  fake_.Script(MediaFake::kGenerate,
               {MediaReply{.body = Gen("failed", R"(,"net_credits":"4","charged_credits":9,"error":{"code":"tts_down"},)"
                                                 R"("request_id":"r-1")")}});
  auto r = client_.Synthesize(ctx_, "hello", Out(), "", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "Orim Media couldn't synthesize the speech.");
  EXPECT_EQ(Row("media.spend"), R"({"credits":4,"day":"2024-05-02"})");
  EXPECT_EQ(Logs().back(), "media speech g1: failed tts_down (request r-1)");

  // The generation is complete, but neither output has a URL. Its 3 credits are booked all the
  // same, which makes 4 + 3 = 7.
  fake_.Script(MediaFake::kGenerate, {MediaReply{.body = Gen("completed", R"(,"charged_credits":3,"outputs":[{"x":1},"y"])")}});
  r = client_.Synthesize(ctx_, "hello", Out(), "", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "Orim Media returned no audio.");
  EXPECT_EQ(Row("media.spend"), R"({"credits":7,"day":"2024-05-02"})");
  ExpectCleanLogs();
}

TEST_F(SpeechTest, ForeignOutputsAreRefusedUnrequested) {
  fakes::DeadPort dead;
  const std::string port = std::to_string(fake_.Port());
  // The addresses differ from the fake's own in one respect each: host name, port, no port, user
  // info, scheme, and no URL at all. Even localhost is refused, although it may lead to the same
  // machine, because the name is not the same.
  for (const std::string& url : {"http://localhost:" + port + "/files/a.mp3",
                                 "http://127.0.0.1:" + std::to_string(dead.Port()) + "/files/a.mp3",
                                 std::string("http://127.0.0.1/files/a.mp3"), "http://u:p@127.0.0.1:" + port + "/files/a.mp3",
                                 "https://127.0.0.1:" + port + "/files/a.mp3", std::string("not a url")}) {
    SCOPED_TRACE(url);
    fake_.Script(MediaFake::kGenerate, {MediaReply{.body = Output(url)}});
    auto r = client_.Synthesize(ctx_, "hello", Out(), "", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "Orim Media returned audio from an unexpected address; it was not downloaded.");
  }
  EXPECT_TRUE(fake_.Log(MediaFake::kFiles).empty());
  // The address is checked before the folder is made, so a refusal leaves no trace on disk.
  EXPECT_FALSE(fs::exists(Out()));
  EXPECT_EQ(Logs().back(), "media speech g1: output on a host that isn't Orim's, refused");
  EXPECT_TRUE(client_.downloadOK(fake_.URL("/files/a.mp3")));
  // The scheme is compared without regard to case, and the path plays no part.
  EXPECT_TRUE(client_.downloadOK("HTTP://127.0.0.1:" + port + "/x"));
}

TEST(Speech, Extensions) {
  // A null mime leaves the field out, while "" sends it empty. In both cases the URL decides.
  auto out = [](const char* mime) {
    return mime ? json::Value(json::Obj{{"mime_type", mime}}) : json::Value(json::Obj{});
  };
  struct Case {
    const char* mime;
    const char* url;
    const char* ext;
  };
  // The mime type is tried first, then the extension in the URL's path, and .mp3 is the last
  // resort. The query is ignored, a dot in a folder name doesn't count (a.b/noext), and neither
  // does an ending with other signs in it (.m-4).
  const Case cases[] = {
      {"audio/ogg", "https://h/a.mp3", ".oga"},  {"AUDIO/MPEG", "https://h/a", ".mp3"},
      {"audio/x-wav", "", ".wav"},             {nullptr, "https://h/a/b.MPGA", ".mp3"},
      {nullptr, "https://h/a/b.mp2", ".mp3"},  {nullptr, "https://h/a.b/noext", ".mp3"},
      {nullptr, "https://h/x.FLAC?q=1", ".flac"}, {"", "https://h/x.wav", ".wav"},
      {nullptr, "https://h/x.m-4", ".mp3"},    {nullptr, "https://h/x.", ".mp3"},
      {"video/x-matroska", "", ".mpv"},        {"application/x-none", "https://h/y.aac", ".aac"},
      {nullptr, "%zz", ".mp3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extOf(out(c.mime), c.url), c.ext) << (c.mime ? c.mime : "-") << " " << c.url;
  }
  EXPECT_EQ(newID().size(), 32u);
  EXPECT_NE(newID(), newID());
}

TEST_F(SpeechTest, DownloadFailuresLeaveNoFile) {
  struct Case {
    MediaReply reply;
    std::string message;
  };
  client_.MaxDownload = 1000;
  // With the limit at 1000, a declared length of 5000 is refused although only 3 bytes follow. A
  // declared 500 is within the limit, but the body stops after 3 bytes, so it counts as a broken
  // connection and not as a short file.
  const Case cases[] = {
      {MediaReply{.stream_bytes = 5000}, "The synthesized audio is larger than expected."},
      {MediaReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\nID3"},
       "The synthesized audio is larger than expected."},
      {MediaReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\nID3"},
       "Couldn't reach Orim Media: check the server's network or proxy."},
      {MediaReply{.status = 404, .body = "missing"}, std::string(StandardMessage(kProviderFailed))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fake_.Script(MediaFake::kFiles, {c.reply});
    auto r = client_.Synthesize(ctx_, "hello", Out(), "", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.message);
    EXPECT_TRUE(fs::is_empty(Out()));  // the folder stays, nothing in it
  }
}

}  // namespace
}  // namespace orim::media
