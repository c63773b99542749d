// Transcription against the media stand-in.
#include <gtest/gtest.h>

#include <fstream>

#include "client_fixture.h"

namespace orim::media {
namespace {

using fakes::MediaFake;
using fakes::MediaReply;
using testing::ClientTest;

std::string BoundaryOf(const fakes::HttpRequest& req) {
  const std::string ct = req.Header("content-type");
  const std::string prefix = "multipart/form-data; boundary=";
  EXPECT_TRUE(ct.starts_with(prefix)) << ct;
  return ct.substr(prefix.size());
}

TEST_F(ClientTest, MultipartForm) {
  ASSERT_TRUE(client_.Transcribe(ctx_, "BYTES", "say \"hi\"\\.OGG", "fa", "m1", false));
  auto req = fake_.Log(MediaFake::kTranscribe).at(0);
  const std::string b = BoundaryOf(req);
  EXPECT_GE(b.size(), 16u);
  EXPECT_EQ(req.Header("authorization"), std::string("Bearer ") + testing::kToken);
  EXPECT_EQ(req.body, "--" + b + "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nfa\r\n" +
                          "--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm1\r\n" +
                          "--" + b +
                          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"say %22hi%22\\\\.OGG\"\r\n"
                          "Content-Type: audio/ogg\r\n\r\nBYTES\r\n--" +
                          b + "--\r\n");

  // No language, no model, no name: the file part alone, as "audio".
  ASSERT_TRUE(client_.Transcribe(ctx_, "B2", "", "", "", false));
  req = fake_.Log(MediaFake::kTranscribe).at(1);
  const std::string b2 = BoundaryOf(req);
  EXPECT_NE(b2, b);
  EXPECT_EQ(req.body, "--" + b2 +
                          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\nB2\r\n--" +
                          b2 + "--\r\n");
}

TEST(Upload, TypesAndQuotes) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.OGG", "audio/ogg"},         {"a.opus", "audio/ogg"},   {"a.wav", "audio/x-wav"},
      {"a.webm", "video/webm"},       {"a.weba", "audio/webm"},  {"a.m4a", "audio/mp4"},
      {"a.mp3", "audio/mpeg"},        {"a.flac", "audio/flac"},  {"notes.txt", "text/plain"},
      {"clip.MKV", "video/x-matroska"}, {"audio", "application/octet-stream"},
      {"a.tar/file", "application/octet-stream"}, {"a.unknownext", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(guessType(name), type) << name;
  EXPECT_EQ(escapeQuotes(R"(a"b\c)"), R"(a%22b\\c)");
}

TEST_F(ClientTest, AnswerFields) {
  fake_.Script(MediaFake::kTranscribe, {MediaReply{.body = "{\"text\":\" \\n word \\n\"}"}});
  auto t = client_.Transcribe(ctx_, "x", "a.ogg", "", "", false);
  ASSERT_TRUE(t) << t.error().What();
  EXPECT_EQ(json::Marshal(t->ToJSON()).value(),
            R"({"text":"word","language":null,"duration":null,"credits":0,"model":null})");

  fake_.Script(MediaFake::kTranscribe,
               {MediaReply{.body = R"({"text":"salaam","language":"fa","duration_seconds":"12.5","credits":"3",)"
                                   R"("model":"whisper"})"}});
  t = client_.Transcribe(ctx_, "x", "a.ogg", "", "", false);
  ASSERT_TRUE(t);
  EXPECT_EQ(json::Marshal(t->ToJSON()).value(),
            R"({"text":"salaam","language":"fa","duration":12.5,"credits":"3","model":"whisper"})");

  fake_.Script(MediaFake::kTranscribe,
               {MediaReply{.body = R"({"text":5,"language":7,"duration_seconds":"long","credits":null,"model":[]})"}});
  t = client_.Transcribe(ctx_, "x", "a.ogg", "", "", true);
  ASSERT_TRUE(t);
  EXPECT_EQ(json::Marshal(t->ToJSON()).value(),
            R"({"text":"5","language":null,"duration":null,"credits":0,"model":null})");
  EXPECT_EQ(Row("media.spend"), "-");  // null credits record nothing
  EXPECT_EQ(client_.Reserved(), 0);
}

TEST_F(ClientTest, ChargedCallsAndTheBudget) {
  // A budget of 0: a charged call is refused unsent, an uncharged one works
  // and records nothing.
  Set(R"({"media.daily_budget":0})");
  auto refused = client_.Transcribe(ctx_, "x", "a.ogg", "", "", true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kBudgetReached));
  EXPECT_TRUE(fake_.Log().empty());
  ASSERT_TRUE(client_.Transcribe(ctx_, "x", "a.ogg", "", "", false));
  EXPECT_EQ(Row("media.spend"), "-");

  // 10 left: granted 10, still sent, and what the service reports is
  // recorded even above the grant.
  Set(R"({"media.daily_budget":300,"media.spend":{"day":"2024-05-02","credits":290}})");
  fake_.Script(MediaFake::kTranscribe, {MediaReply{.body = R"({"text":"hi","credits":25})"}});
  ASSERT_TRUE(client_.Transcribe(ctx_, "x", "a.ogg", "", "", true));
  EXPECT_EQ(Row("media.spend"), R"({"credits":315,"day":"2024-05-02"})");
  EXPECT_EQ(client_.Reserved(), 0);

  // A failed charged call releases its grant and records nothing.
  Set(R"({"media.spend":{}})");
  fake_.Script(MediaFake::kTranscribe, {MediaReply{.status = 500}});
  ASSERT_FALSE(client_.Transcribe(ctx_, "x", "a.ogg", "", "", true));
  EXPECT_EQ(client_.Reserved(), 0);
  EXPECT_EQ(Row("media.spend"), "{}");
}

TEST_F(ClientTest, FilesAndTheUploadCap) {
  client_.MaxUpload = 1000;
  const std::string exact = dir_.File("exact.mp3"), over = dir_.File("over.mp3");
  std::ofstream(exact) << std::string(1000, 'a');
  std::ofstream(over) << std::string(1001, 'a');
  ASSERT_TRUE(client_.TranscribeFile(ctx_, exact, "", "", false));
  auto req = fake_.Log().at(0);
  EXPECT_NE(req.body.find("filename=\"exact.mp3\"\r\nContent-Type: audio/mpeg\r\n\r\n" + std::string(1000, 'a') +
                          "\r\n"),
            std::string::npos);

  auto big = client_.TranscribeFile(ctx_, over, "", "", true);
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), kTooLarge));
  EXPECT_EQ(big.error().What(), StandardMessage(kTooLarge));
  EXPECT_EQ(fake_.Log().size(), 1u);
  EXPECT_EQ(client_.Reserved(), 0);

  for (const std::string& p : {dir_.File("missing.mp3"), dir_.path()}) {
    auto gone = client_.TranscribeFile(ctx_, p, "", "", false);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(Is(gone.error(), kProviderFailed));
    EXPECT_EQ(gone.error().What(), "The file couldn't be read.");
  }
  EXPECT_EQ(fake_.Log().size(), 1u);

  // Without an account the file is not even opened.
  client_.SignedIn = [](const base::Context&) { return false; };
  EXPECT_TRUE(Is(client_.TranscribeFile(ctx_, dir_.File("missing.mp3"), "", "", false).error(), kNoKey));
}

}  // namespace
}  // namespace orim::media
