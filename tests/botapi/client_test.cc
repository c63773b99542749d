// The Bot API client against the fake Bot API on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "botapi/botapi.h"
#include "fakes/botapi/botapi.h"

namespace orim::botapi {
namespace {

using fakes::BotReply;
using fakes::FakeBotAPI;

// googletest builds a new fixture for each test, so scripted replies, stored files and recorded
// calls don't carry over from one test to the next.
class ClientTest : public ::testing::Test {
 protected:
  // Gives a client that talks to this test's fake with the fake's own token. The check is an
  // EXPECT because ASSERT returns without a value and would not compile in a function that returns
  // a Client.
  Client Make() {
    auto c = Client::New(api_.Base(), api_.Token());
    EXPECT_TRUE(c) << c.error().What();
    return *c;
  }
  FakeBotAPI api_;
  base::Context ctx_;
};

// The token goes into the URL path as it is, which is why a slash, a space, a percent sign or a
// control character in it is refused when the client is made. The rows with an empty base fail on
// the token alone, since an empty base is valid and stands for the public Bot API host.
TEST(ClientNew, RefusesBadTokensAndAddresses) {
  struct Case {
    std::string base, token, want;
  } cases[] = {
      {"", "", "no bot token"},
      {"", "12:ab/cd", "the bot token has characters a token can't have"},
      {"", "12:ab cd", "the bot token has characters a token can't have"},
      {"", "12:ab%cd", "the bot token has characters a token can't have"},
      {"", std::string("12:ab\x7f"), "the bot token has characters a token can't have"},
      {"ftp://api.example", "12:abc", "invalid Bot API base URL \"ftp://api.example\""},
      {"https://", "12:abc", "invalid Bot API base URL \"https://\""},
      {"not a url", "12:abc", "invalid Bot API base URL \"not a url\""},
  };
  for (const auto& c : cases) {
    auto r = Client::New(c.base, c.token);
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error().What(), c.want);
  }
  auto ok = Client::New("", "12:ab\xc3\xa9");  // characters above 127 are accepted
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->MethodURL("getMe"), "https://api.telegram.org/bot12:ab\xc3\xa9/getMe");
  // Trailing slashes of the base are dropped, so both spellings build the same URLs. File URLs put
  // "file/" between the base and the bot part, and the leading slash of the path is not doubled.
  auto a = Client::New("http://h.example/api//", "1:x");
  auto b = Client::New("http://h.example/api", "1:x");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->MethodURL("getMe"), b->MethodURL("getMe"));
  EXPECT_EQ(a->FileURL("/docs/f.ogg"), "http://h.example/api/file/bot1:x/docs/f.ogg");
}

TEST_F(ClientTest, AnswersAndRefusals) {
  // A code of 0 means that no APIError is looked for. The matches list is complete: a kind that is
  // not in it must not match.
  struct Case {
    std::string name;
    BotReply reply;
    std::string want_text;  // the error's text; empty: success
    int code;
    int retry_after;
    std::vector<const ErrorKind*> matches;
  } cases[] = {
      {"ok without result", BotReply{}, "", 0, 0, {}},
      {"429 as text with retry_after 7.0",
       [] {
         // The code arrives as the text "429" and the delay as the fraction 7.0; both must still
         // be read as whole numbers, giving code 429 and 7 seconds.
         BotReply r = BotReply::Refuse(0, "Too Many Requests: retry later", 7.0);
         r.ErrorCode = "429";
         r.Status = 429;
         return r;
       }(),
       "getMe: Too Many Requests: retry later (retry after 7s)", 429, 7, {&kErrRetryAfter}},
      {"401 without code",
       [] {
         // With error_code empty, the expected 401 has to come from the HTTP status.
         BotReply r = BotReply::Refuse(401, "Unauthorized");
         r.ErrorCode = json::Value();
         return r;
       }(),
       "getMe: Unauthorized", 401, 0, {&kErrUnauthorized}},
      {"404 without code",
       [] {
         // A 404 is classed with the 401 as kErrUnauthorized, not as a bad request.
         BotReply r = BotReply::Refuse(404, "Not Found");
         r.ErrorCode = json::Value();
         return r;
       }(),
       "getMe: Not Found", 404, 0, {&kErrUnauthorized}},
      {"403", BotReply::Refuse(403, "Forbidden: bot was blocked"), "getMe: Forbidden: bot was blocked", 403, 0,
       {&kErrForbidden}},
      {"409", BotReply::Refuse(409, "Conflict: terminated"), "getMe: Conflict: terminated", 409, 0, {&kErrConflict}},
      {"400 empty description", BotReply::Refuse(400, ""), "getMe: HTTP 400", 400, 0, {&kErrBadRequest}},
      {"html 502", BotReply::Http(502, "<html><body>Bad Gateway</body></html>"), "getMe: Bad Gateway", 502, 0,
       {&kErrNetwork}},
      {"html 200", BotReply::Http(200, "<html>hello</html>"), "getMe: invalid server response", 0, 0,
       {&kErrInvalidResponse}},
  };
  const ErrorKind* all[] = {&kErrUnauthorized, &kErrForbidden, &kErrConflict,       &kErrBadRequest,
                            &kErrRetryAfter,   &kErrNetwork,   &kErrInvalidResponse};
  Client c = Make();
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The reply is set just before the call that takes it, so each row sees its own.
    api_.Script("getMe", tc.reply);
    auto r = c.Call(ctx_, "getMe");
    if (tc.want_text.empty()) {
      ASSERT_TRUE(r) << r.error().What();
      // Call hands back the result as raw JSON text. A bare true is a success but no message, so
      // DecodeMessage yields nothing.
      EXPECT_EQ(*r, "true");
      EXPECT_FALSE(DecodeMessage(*r));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), tc.want_text);
    if (tc.code != 0) {
      const APIError* e = AsAPIError(r.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Code, tc.code);
      EXPECT_EQ(e->RetryAfter, std::chrono::seconds(tc.retry_after));
    }
    for (const ErrorKind* k : all) {
      // Each kind is tested in both directions, so a kind that starts to match too much fails here
      // just like one that stops matching.
      const bool want = std::find(tc.matches.begin(), tc.matches.end(), k) != tc.matches.end();
      EXPECT_EQ(Matches(r.error(), *k), want) << k->name;
    }
  }
}

// The prefixes are tried in one order, each once: "Error: ", "[Error]: ", then "Bad Request: ". In
// "Bad Request: Error: y" the turn of "Error: " has passed when it comes to the front, so it
// stays. Text, unlike Message, keeps the whole description and adds the delay, with 90 seconds
// written as 1m30s.
TEST(APIErrorText, MessageDropsPrefixesOnce) {
  APIError e{"sendMessage", 400, "Bad Request: can't parse entities"};
  EXPECT_EQ(e.Message(), "can't parse entities");
  e.Description = "Error: [Error]: Bad Request: x";
  EXPECT_EQ(e.Message(), "x");
  e.Description = "Bad Request: Error: y";
  EXPECT_EQ(e.Message(), "Error: y");
  e.RetryAfter = std::chrono::seconds(90);
  EXPECT_EQ(e.Text(), "sendMessage: Bad Request: Error: y (retry after 1m30s)");
}

// Fractions are cut toward zero, so -7.9 gives -7, and whatever is no number gives 0, even " 5"
// with its leading space. 9.21e18 lies just under the int64 limit of about 9.223e18 and must come
// through exactly, which catches a clamp that sets in too early; 1e19 is beyond the limit and
// becomes INT64_MAX.
TEST(LenientIntTest, Forms) {
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {{"5", 5}, {"\"5\"", 5}, {"5.0", 5}, {"-7.9", -7}, {"1e3", 1000}, {"null", 0},
               {"\"\"", 0}, {"\"x\"", 0}, {"true", 0}, {"\" 5\"", 0},
               // Near the ends of the range: truncated while it fits, clamped only beyond.
               {"9.21e18", 9'210'000'000'000'000'000}, {"-9.21e18", -9'210'000'000'000'000'000},
               {"\"9.21e18\"", 9'210'000'000'000'000'000}, {"-9.223372036854775808e18", INT64_MIN},
               {"9.223372036854775807e18", INT64_MAX}, {"1e19", INT64_MAX}, {"-1e19", INT64_MIN},
               {"99999999999999999999", INT64_MAX}, {"9223372036854775807", INT64_MAX}};
  for (const auto& c : cases) {
    auto v = json::ParseJSON(c.json);
    ASSERT_TRUE(v);
    EXPECT_EQ(LenientInt(*v), c.want) << c.json;
  }
}

TEST(ClientNetwork, TransportErrorsHideTheToken) {
  const std::string token = "777:SuperSecretHalf";
  outbound::Options o;
  // The dial fails by itself, so nothing is connected. Its message holds the token twice, once
  // whole and once only the part after the colon, and the client has to mask both before the error
  // leaves Call.
  o.Dial = [token](const outbound::Endpoint&) -> Result<outbound::Endpoint> {
    return Errorf("dial refused for {} and again SuperSecretHalf", token);
  };
  auto c = Client::New("http://127.0.0.1:9", token, outbound::New(o));
  ASSERT_TRUE(c);
  auto r = c->Call(base::Context(), "getMe");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Matches(r.error(), kErrNetwork));
  const std::string text = r.error().What();
  EXPECT_TRUE(text.starts_with("getMe: ")) << text;
  EXPECT_EQ(text.find("SuperSecretHalf"), std::string::npos) << text;
  EXPECT_EQ(text.find("777:"), std::string::npos) << text;
  EXPECT_NE(text.find("***"), std::string::npos) << text;
}

TEST_F(ClientTest, CancelledCallStillMatchesCancellation) {
  BotReply slow = BotReply::OkWith(true);
  // The reply is held back far longer than the test needs, so only the cancel can end the call.
  slow.Delay = std::chrono::seconds(30);
  api_.Script("getMe", slow);
  auto [ctx, cancel] = ctx_.WithCancel();
  std::thread t([&] {
    // Waits until the fake has the request; a cancel before that would test a call that never went
    // out.
    api_.WaitCount("getMe", 1);
    cancel();
  });
  auto r = Make().Call(ctx, "getMe");
  // Joined before the first ASSERT, which may leave the test: destroying a std::thread that is
  // still joinable ends the program.
  t.join();
  ASSERT_FALSE(r);
  // Both must hold: the failure counts as a network error, and the cancel stays findable
  // underneath, so a caller can tell its own stop from a broken connection.
  EXPECT_TRUE(Matches(r.error(), kErrNetwork));
  EXPECT_TRUE(orim::Is(r.error(), kErrCanceled)) << r.error().What();
}

TEST_F(ClientTest, CallSendsJSONAndDecodes) {
  Client c = Make();
  auto u = c.GetMe(ctx_);
  ASSERT_TRUE(u) << u.error().What();
  EXPECT_EQ(u->Username, "orim_test_bot");
  auto m = c.SendMessage(ctx_, json::Obj{{"chat_id", 5}, {"text", "<b>x</b> & y"}});
  // Two layers are checked: the call succeeded, and its result decoded to a message.
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->Chat.ID, 5);
  auto calls = api_.Calls("sendMessage");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ContentType, "application/json");
  // The markup characters must arrive unchanged once the fake has decoded the JSON body.
  EXPECT_EQ(calls[0].Param("text"), "<b>x</b> & y");
  // A result that is no user.
  api_.Script("getMe", BotReply::OkWith("nope"));
  // The fake answers ok with a string as the result, so this failure comes from decoding and not
  // from a refusal.
  auto bad = c.GetMe(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Matches(bad.error(), kErrInvalidResponse));
  EXPECT_TRUE(bad.error().What().starts_with("getMe: invalid server response: ")) << bad.error().What();
}

TEST_F(ClientTest, UploadWritesFieldsInNameOrderThenFiles) {
  Client c = Make();
  // Given out of name order on purpose of the check below. The empty caption is still sent as a
  // field, while the null value is left out altogether; the flag and the object travel as JSON
  // text.
  FormParams params{{"zeta", "z"}, {"chat_id", 12}, {"caption", ""}, {"absent", json::Value()},
                    {"flag", true}, {"reply_markup", json::Obj{{"a", 1}}}};
  std::string big(300000, 'q');
  auto r = c.Upload(ctx_, "sendDocument", params,
                    {File{"document", "a \"b\".txt", big}, File{"thumbnail", "", "tiny"}});
  ASSERT_TRUE(r) << r.error().What();
  auto calls = api_.Calls("sendDocument");
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call.FieldOrder, (std::vector<std::string>{"caption", "chat_id", "flag", "reply_markup", "zeta"}));
  EXPECT_EQ(call.Param("chat_id"), "12");
  EXPECT_EQ(call.Param("flag"), "true");
  EXPECT_EQ(call.Param("reply_markup"), "{\"a\":1}");
  ASSERT_EQ(call.Files.size(), 2u);
  EXPECT_EQ(call.Files[0].Field, "document");
  // The quotes in the name must survive the multipart header, where the name itself stands in
  // quotes.
  EXPECT_EQ(call.Files[0].Name, "a \"b\".txt");
  EXPECT_EQ(call.Files[0].ContentType, "application/octet-stream");
  EXPECT_EQ(call.Files[0].Data, big);
  // A file without a name is sent under its field's name.
  EXPECT_EQ(call.Files[1].Name, "thumbnail");
  EXPECT_EQ(call.Files[1].Data, "tiny");
  auto m = DecodeMessage(*r);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Chat.ID, 12);
  // An unencodable value fails the upload before anything is sent.
  auto bad = c.Upload(ctx_, "sendPhoto", {{"n", json::Value::Invalid(Errorf("no form"))}}, {});
  // The value carries its own error, and the text puts the method and the field before it:
  // "sendPhoto: n: ". The count of 0 shows that no request reached the fake.
  ASSERT_FALSE(bad);
  EXPECT_EQ(api_.Count("sendPhoto"), 0u);
  EXPECT_TRUE(bad.error().What().starts_with("sendPhoto: n: ")) << bad.error().What();
}

TEST_F(ClientTest, DownloadAndItsRefusals) {
  Client c = Make();
  api_.AddFile("f1", "voice/file_1.oga", "OggS-bytes");
  // Downloading takes two steps: GetFile turns the file id into a path, and Download fetches that
  // path, passes the bytes to the callback and returns how many there were, here the 10 of
  // "OggS-bytes".
  auto info = c.GetFile(ctx_, "f1");
  ASSERT_TRUE(info) << info.error().What();
  EXPECT_EQ(info->FilePath, "voice/file_1.oga");
  std::string got;
  auto n = c.Download(ctx_, info->FilePath, [&](std::string_view b) -> Result<void> {
    got += b;
    return Ok();
  });
  ASSERT_TRUE(n) << n.error().What();
  EXPECT_EQ(*n, 10);
  EXPECT_EQ(got, "OggS-bytes");

  // File fetches have no Bot API method name, so both the fake's script and the client's error use
  // "download" for them.
  api_.Script("download", BotReply::Refuse(403, "Forbidden: file is gone"));
  auto refused = c.Download(ctx_, "x", [](std::string_view) -> Result<void> { return Ok(); });
  ASSERT_FALSE(refused);
  ASSERT_NE(AsAPIError(refused.error()), nullptr);
  EXPECT_EQ(AsAPIError(refused.error())->Method, "download");
  EXPECT_EQ(refused.error().What(), "download: Forbidden: file is gone");
  // This body has no description to quote, so the error falls back to the standard phrase for
  // status 500.
  api_.Script("download", BotReply::Http(500, "<html>oops</html>"));
  auto plain = c.Download(ctx_, "x", [](std::string_view) -> Result<void> { return Ok(); });
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().What(), "download: Internal Server Error");

  // getFile without a path.
  api_.Script("getFile", BotReply::OkWith(json::Obj{{"file_id", "f2"}}));
  // The answer is ok but useless without a path to fetch, so it counts as an invalid response.
  auto nopath = c.GetFile(ctx_, "f2");
  ASSERT_FALSE(nopath);
  EXPECT_EQ(nopath.error().What(), "getFile: invalid server response: no file_path");
  EXPECT_TRUE(Matches(nopath.error(), kErrInvalidResponse));

  // A download over the cap fails as a network error.
  auto small = Client::New(api_.Base(), api_.Token(), std::nullopt, 0, 4);
  ASSERT_TRUE(small);
  int64_t written = -1;
  auto over = small->Download(ctx_, "voice/file_1.oga", [](std::string_view) -> Result<void> { return Ok(); },
                              &written);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Matches(over.error(), kErrNetwork));
  // Even when the download fails, the count of bytes passed on may not exceed the cap.
  EXPECT_LE(written, 4);
}

TEST_F(ClientTest, GetUpdatesKeepsUndecodableElementsByID) {
  Client c = Make();
  // Six elements go in and three come out. 5 is whole; 6 has its id as text and loses its unusable
  // message; 7 is kept despite a message_id that is no number. A missing id, an id of 0 and a bare
  // string are dropped. Keeping the broken ones by id matters because the next offset is worked
  // out from the ids: a skipped update at the end would be delivered again and again.
  api_.Script("getUpdates",
              BotReply::OkWith(json::ParseJSON(R"([{"update_id":5,"message":{"message_id":1,"chat":{"id":9},"text":"hi"}},
                  {"update_id":"6","message":"not an object"},
                  {"update_id":7,"message":{"message_id":"x"}},
                  {"message":{"message_id":3}},
                  {"update_id":0},
                  "junk"])")
                                   .value()));
  auto r = c.GetUpdates(ctx_, GetUpdatesParams{.Offset = 5, .Timeout = 0, .AllowedUpdates = {"message"}});
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].UpdateID, 5);
  EXPECT_EQ((*r)[0].Raw["message"]["text"].Str(), "hi");
  EXPECT_EQ((*r)[1].UpdateID, 6);
  EXPECT_EQ(json::Marshal((*r)[1].Raw).value(), "{\"update_id\":6}");
  EXPECT_EQ((*r)[2].UpdateID, 7);
  auto call = api_.Calls("getUpdates").at(0);
  EXPECT_EQ(call.Param("offset"), "5");
  EXPECT_EQ(call.Param("timeout"), "0");
  // A limit that was not set is left out, while a time-out of 0 is sent explicitly.
  EXPECT_FALSE(call.Has("limit"));
  EXPECT_EQ(call.Param("allowed_updates"), "[\"message\"]");

  // An object where the list of updates belongs is refused, not read as an empty list.
  api_.Script("getUpdates", BotReply::OkWith(json::Obj{}));
  auto notlist = c.GetUpdates(ctx_, GetUpdatesParams{});
  ASSERT_FALSE(notlist);
  EXPECT_TRUE(Matches(notlist.error(), kErrInvalidResponse));

  // Refusals and bodies that are no answer, as for every other call.
  api_.Script("getUpdates", BotReply::Refuse(409, "Conflict: terminated"));
  auto refused = c.GetUpdates(ctx_, GetUpdatesParams{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "getUpdates: Conflict: terminated");
  EXPECT_TRUE(Matches(refused.error(), kErrConflict));
  api_.Script("getUpdates", BotReply::Http(200, "<html>hello</html>"));
  auto html = c.GetUpdates(ctx_, GetUpdatesParams{});
  ASSERT_FALSE(html);
  EXPECT_TRUE(Matches(html.error(), kErrInvalidResponse));
}

TEST_F(ClientTest, GetUpdatesWaitsForAnInjectedUpdate) {
  Client c = Make();
  std::thread t([&] {
    // The update is injected only once the poll is at the fake, so it has to wake a poll that is
    // being held. The hold of 50 seconds leaves ample time for that.
    api_.WaitCount("getUpdates", 1);
    api_.Inject(json::Obj{{"message", json::Obj{{"message_id", 1}, {"chat", json::Obj{{"id", 3}}}}}});
  });
  auto r = c.GetUpdates(ctx_, GetUpdatesParams{.Timeout = 50, .AllowedUpdates = {}});
  t.join();
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_EQ(r->size(), 1u);
  // Kept until an offset passes it.
  auto again = c.GetUpdates(ctx_, GetUpdatesParams{.Timeout = 0, .AllowedUpdates = {}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 1u);
  // An offset one above the last id confirms that update, and the fake no longer returns it.
  auto past = c.GetUpdates(ctx_, GetUpdatesParams{.Offset = (*r)[0].UpdateID + 1, .Timeout = 0, .AllowedUpdates = {}});
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->empty());
}

// The long poll's own limit (its hold time and ten seconds) is the only
// one: an HTTP client with a default time-out far below the hold does not
// cut it.
TEST_F(ClientTest, GetUpdatesOutlastsTheHTTPClientsDefaultTimeOut) {
  outbound::Options o;
  // The hold below is 1 second, five times this limit, so a poll that obeyed it would fail. An
  // empty list is the normal end of a hold in which nothing arrived, and no error.
  o.Timeout = std::chrono::milliseconds(200);
  auto c = Client::New(api_.Base(), api_.Token(), outbound::New(o));
  ASSERT_TRUE(c) << c.error().What();
  auto r = c->GetUpdates(ctx_, GetUpdatesParams{.Timeout = 1, .AllowedUpdates = {}});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace orim::botapi
