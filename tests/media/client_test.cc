// The media client's shared parts against the stand-in: the access check,
// the failure table, the answer caps, the logs, and the daily budget.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client_fixture.h"

namespace orim::media {
namespace {

using fakes::MediaFake;
using fakes::MediaReply;
using testing::ClientTest;
using testing::kToken;

// Pins the user-visible texts, so a wording change must be made here too. Each kind is also
// checked through Is, CodeOf and AsMedia, which must agree on the same error.
TEST(Messages, EveryStandardTextByteForByte) {
  const std::pair<const ErrorKind*, std::string> table[] = {
      {&kNoKey, "Voice and transcription are not enabled for this agent's Orim account yet."},
      {&kInvalidKey, "Orim did not accept this agent's media access."},
      {&kOutOfCredit, "The Orim Media account is out of credit: top it up in your Orim account."},
      {&kCreditCap,
       "\u0633\u0642\u0641 \u0627\u0639\u062a\u0628\u0627\u0631 "
       "\u0631\u0648\u0632\u0627\u0646\u0647\u200c\u0627\u06cc \u06a9\u0647 \u062e\u0648\u062f\u062a "
       "\u062a\u0639\u06cc\u06cc\u0646 \u06a9\u0631\u062f\u0647\u200c\u0627\u06cc \u067e\u0631 \u0634\u062f\u0647 "
       "(The daily credit cap you set for Orim AI on orim.ai is reached: raise it on orim.ai, Orim account \u203a "
       "daily credit limit.)"},
      {&kTooLong, "Too long for Orim Media to process."},
      {&kTooLarge, "The file is too large to send to Orim Media."},
      {&kNoSpeech, "No speech was detected."},
      {&kBudgetReached,
       "Today's media budget for the agent is used up: raise it in Settings \u2192 Orim or wait until tomorrow."},
      {&kProviderFailed, "Orim Media couldn't process this right now. Try again later."},
      {&kTimeout, "Orim Media took too long to answer."},
  };
  for (const auto& [code, text] : table) {
    SCOPED_TRACE(code->name);
    orim::Error e = fresh(*code);
    EXPECT_EQ(e.What(), text);
    EXPECT_TRUE(Is(e, *code));
    EXPECT_EQ(CodeOf(e), code->name);
    // ASSERT, because the next line dereferences the result.
    ASSERT_NE(AsMedia(e), nullptr);
    EXPECT_EQ(AsMedia(e)->Message, text);
  }
  // The credit-cap sentence names the one web domain constant.
  EXPECT_NE(std::string(StandardMessage(kCreditCap)).find(std::string(kWebDomain) + " is reached"),
            std::string::npos);
  // A custom message keeps the kind: Is matches on the kind and not on the text. An error that
  // isn't a media error has an empty code.
  orim::Error other = with(kTooLong, "x");
  EXPECT_TRUE(Is(other, kTooLong));
  EXPECT_FALSE(Is(other, kTooLarge));
  EXPECT_EQ(CodeOf(Errorf("plain")), "");
}

// Separates two refusals: kNoKey when access isn't set up or the owner isn't signed in, and
// kInvalidKey when the token source fails or returns only whitespace.
TEST_F(ClientTest, AccessCheck) {
  Client bare;
  EXPECT_FALSE(bare.HasKey(ctx_));
  EXPECT_TRUE(Is(bare.key(ctx_).error(), kNoKey));
  EXPECT_TRUE(client_.HasKey(ctx_));
  EXPECT_EQ(client_.key(ctx_).value(), kToken);

  // The token source still works here, so the sign-in state alone is enough to refuse.
  client_.SignedIn = [](const base::Context&) { return false; };
  EXPECT_TRUE(Is(client_.key(ctx_).error(), kNoKey));
  client_.SignedIn = [](const base::Context&) { return true; };

  // The source's error text contains the token on purpose: the log check below then shows that
  // this text isn't copied into the log.
  client_.Token = [](const base::Context&) -> orim::Result<std::string> { return Errorf("refresh {}", kToken); };
  EXPECT_TRUE(Is(client_.key(ctx_).error(), kInvalidKey));
  client_.Token = [](const base::Context&) -> orim::Result<std::string> { return std::string(" \n"); };
  EXPECT_TRUE(Is(client_.key(ctx_).error(), kInvalidKey));
  // Exactly two lines, so the kNoKey refusal logged nothing. The blank token has no error behind
  // it, hence "<nil>".
  EXPECT_EQ(Logs(), (std::vector<std::string>{"no Orim access token for media (error)",
                                              "no Orim access token for media (<nil>)"}));
  ExpectCleanLogs();
  // Nothing was sent.
  EXPECT_TRUE(client_.Transcribe(ctx_, "x", "a.ogg", "", "", false).error().Kind().name == kInvalidKey.name);
  // The blank token is still in place, so Transcribe fails before any request goes out.
  EXPECT_TRUE(fake_.Log().empty());
}

// Maps each kind of bad answer to an error kind and a user text. Rows that look alike mark the
// borders: a credit-cap code wins over the plain 402 meaning, and "too_long" counts as kTooLong
// with status 422 but not with 400.
TEST_F(ClientTest, FailureTable) {
  struct Case {
    const char* what;
    MediaReply reply;
    const ErrorKind* code;
    std::string message;  // empty: the code's standard message
  };
  // The detail field carries BODY-MARK, which ExpectCleanLogs searches for, so a log line quoting
  // the answer body fails the test.
  auto json = [](int status, std::string code) {
    return MediaReply{.status = status, .body = R"({"error":{"code":")" + code + R"(","detail":"BODY-MARK"}})"};
  };
  const Case cases[] = {
      {"401", json(401, "x"), &kInvalidKey, ""},
      {"403", json(403, "x"), &kInvalidKey, "This agent's media access isn't allowed to do that on your Orim account."},
      {"credit cap before 402", json(402, "credit_budget_exceeded"), &kCreditCap, ""},
      {"402", json(402, "x"), &kOutOfCredit, ""},
      {"insufficient credits", json(400, "insufficient_credits"), &kOutOfCredit, ""},
      {"413", json(413, "x"), &kTooLarge, ""},
      {"422 duration", json(422, "max_duration_exceeded"), &kTooLong, ""},
      {"422 too_long", json(422, "audio_too_long"), &kTooLong, ""},
      {"422 other", json(422, "bad_language"), &kProviderFailed, ""},
      {"400 too_long", json(400, "too_long"), &kProviderFailed, ""},
      {"no speech", json(400, "no_speech_detected"), &kNoSpeech, ""},
      {"invalid audio", json(400, "invalid_audio"), &kProviderFailed, "Orim Media couldn't read this audio."},
      {"404 transcription", json(404, "x"), &kProviderFailed, "Orim Media transcription isn't available yet."},
      {"429", json(429, "x"), &kProviderFailed, "Orim Media is busy: try again in a minute."},
      {"500", MediaReply{.status = 500, .body = "BODY-MARK"}, &kProviderFailed, ""},
      {"numeric code", MediaReply{.status = 400, .body = R"({"error":{"code":413}})"}, &kProviderFailed, ""},
      {"302", MediaReply{.status = 302, .headers = {{"Location", "/files/moved"}}}, &kProviderFailed, ""},
      {"declared 2 MiB",
       MediaReply{.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2097152\r\n\r\n{}"},
       &kProviderFailed, ""},
      {"streamed past the cap", MediaReply{.stream_bytes = 2 << 20}, &kProviderFailed, ""},
      {"200 not an object", MediaReply{.body = "[1]"}, &kProviderFailed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.Script(MediaFake::kTranscribe, {c.reply});
    auto r = client_.Transcribe(ctx_, "audio", "a.ogg", "", "", false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), *c.code)) << CodeOf(r.error());
    EXPECT_EQ(r.error().What(), c.message.empty() ? std::string(StandardMessage(*c.code)) : c.message);
  }
  EXPECT_TRUE(fake_.Log(MediaFake::kFiles).empty());  // the redirect was not followed
  auto logs = Logs();
  // The log keeps the status and the service's error code, which the user text leaves out.
  EXPECT_NE(std::find(logs.begin(), logs.end(), "media transcription failed: HTTP 422 max_duration_exceeded"),
            logs.end());
  // From the row with a numeric code: 413 inside the body is logged as text but doesn't select
  // kTooLarge, since the HTTP status is 400.
  EXPECT_NE(std::find(logs.begin(), logs.end(), "media transcription failed: HTTP 400 413"), logs.end());
  // Two rows exceed the cap, one by its declared length with only two bytes sent, the other by
  // streaming 2 << 20 = 2097152 bytes. Both must be stopped, so checking Content-Length alone
  // wouldn't do.
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "media transcription: response too large"), 2);
  ExpectCleanLogs();

  // The same 404 on a speech request is the standard text.
  fake_.Script(MediaFake::kGenerate, {json(404, "x")});
  // The special 404 text belongs to transcription only, so the message depends on the operation as
  // well as on the status.
  auto s = client_.Synthesize(ctx_, "salaam", "/nonexistent", "", false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), StandardMessage(kProviderFailed));
}

// Covers calls that end without an HTTP answer. A failed connection becomes a media error with its
// own text, while the caller's own deadline is passed back as it is.
TEST_F(ClientTest, TransportFailures) {
  fakes::DeadPort dead;
  client_.BaseURL = [&] { return "http://127.0.0.1:" + std::to_string(dead.Port()); };
  auto r = client_.Transcribe(ctx_, "audio", "a.ogg", "", "", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kProviderFailed));
  EXPECT_EQ(r.error().What(), "Couldn't reach Orim Media: check the server's network or proxy.");
  ASSERT_FALSE(Logs().empty());
  EXPECT_TRUE(Logs().back().starts_with("media transcription: ")) << Logs().back();

  // A caller that gives up gets its own context's error back.
  client_.BaseURL = [this] { return fake_.URL(); };
  // The reply takes 1500 ms and the caller allows 200 ms, so the deadline passes first by a wide
  // margin.
  fake_.Script(MediaFake::kTranscribe, {MediaReply{.body = "{}", .delay = std::chrono::milliseconds(1500)}});
  auto [ctx, cancel] = ctx_.WithTimeout(std::chrono::milliseconds(200));
  auto late = client_.Transcribe(ctx, "audio", "a.ogg", "", "", false);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), kErrDeadlineExceeded)) << late.error().What();
  // An empty code shows that the deadline wasn't turned into kTimeout or another media kind.
  EXPECT_EQ(CodeOf(late.error()), "");
  ExpectCleanLogs();
}

// Trailing slashes on the base address are dropped before the path is added; otherwise the target
// would start with several slashes.
TEST_F(ClientTest, BaseOriginSlashes) {
  client_.BaseURL = [this] { return fake_.URL("///"); };
  ASSERT_TRUE(client_.Transcribe(ctx_, "audio", "a.ogg", "", "", false));
  ASSERT_EQ(fake_.Log().size(), 1u);
  EXPECT_EQ(fake_.Log()[0].target, "/v1/media/transcriptions");
  // A client without a BaseURL function falls back to the default origin.
  Client c;
  EXPECT_EQ(c.base(), kDefaultOrigin);
}

// Checks the calendar day that the budget is counted by. The zone moves the date both ways: 21:00
// UTC is 11:00 the next day in Kiritimati (+14), and 00:00 UTC is 13:00 the day before in Pago
// Pago (-11). One second before the end of 29 February in UTC, it's already 1 March in Tehran.
TEST(Today, ZonesAndFallbacks) {
  auto at = [](int64_t unix) { return base::WallTime(std::chrono::seconds(unix)); };
  const base::WallTime evening = at(1714597200);   // 2024-05-01 21:00 UTC, 00:30 next day in Tehran
  const base::WallTime midnight = at(1714521600);  // 2024-05-01 00:00 UTC
  const base::WallTime leap = at(1709251199);      // 2024-02-29 23:59:59 UTC
  struct Case {
    base::WallTime now;
    const char* tz;
    const char* want;
  };
  const Case cases[] = {
      {evening, "UTC", "2024-05-01"},
      // The empty name, Local and unknown or path-like names: UTC.
      {evening, "", "2024-05-01"},
      {evening, "Local", "2024-05-01"},
      {evening, "No/Such_Zone", "2024-05-01"},
      {evening, "../etc/passwd", "2024-05-01"},
      {evening, "Asia/Tehran", "2024-05-02"},
      {evening, "Pacific/Kiritimati", "2024-05-02"},
      {evening, "Pacific/Pago_Pago", "2024-05-01"},
      {midnight, "UTC", "2024-05-01"},
      {midnight, "Pacific/Pago_Pago", "2024-04-30"},
      {leap, "UTC", "2024-02-29"},
      {leap, "Asia/Tehran", "2024-03-01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(today(c.tz, c.now), c.want) << c.tz << " at " << base::Clocks::SecondsOf(c.now);
  }
}

// The clock reads 21:00 UTC on 1 May, which is 2 May for the owner. The record of 280 therefore
// belongs to yesterday, and the full 300 is available instead of 20.
TEST_F(ClientTest, BudgetOnTheOwnersDay) {
  Set(R"({"media.spend":{"day":"2024-05-01","credits":280}})");
  auto b = client_.Budget(ctx_);
  ASSERT_TRUE(b) << b.error().What();
  EXPECT_EQ(b->budget, 300);
  EXPECT_EQ(b->spent, 0);  // yesterday's record
  // The owner's zone (Asia/Tehran by default) is past midnight: in UTC it
  // is still the day of the old record.
  EXPECT_EQ(b->day, "2024-05-02");
  EXPECT_EQ(client_.BudgetLeft(ctx_), 300);

  // Spending on a new day replaces the old record instead of adding to it: 7, not 287.
  client_.spend(json::Value(7));
  EXPECT_EQ(Row("media.spend"), R"({"credits":7,"day":"2024-05-02"})");

  Set(R"({"media.daily_budget":0})");
  // Seven credits are already spent against a budget of 0, yet the remainder reads 0 and not -7.
  EXPECT_EQ(client_.BudgetLeft(ctx_), 0);
  auto r = client_.reserve(60);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kBudgetReached));

  // The next day the record reads as nothing spent.
  Set(R"({"media.daily_budget":300})");
  clocks_.Advance(std::chrono::hours(24));
  // The stored record still says 7, but its day has passed, so the remainder is 300 and not 293.
  EXPECT_EQ(client_.BudgetLeft(ctx_), 300);
}

// A reservation holds credits while a call runs, before its real cost is known. It may grant less
// than was asked, so the caller must release the amount granted and not the amount requested.
TEST_F(ClientTest, ReservationsAgainstTheRemainder) {
  Set(R"({"media.spend":{"day":"2024-05-02","credits":250}})");
  auto first = client_.reserve(300);
  ASSERT_TRUE(first);
  // 300 - 250 = 50, so a request for 300 is cut to 50 instead of being refused.
  EXPECT_EQ(*first, 50);
  EXPECT_EQ(client_.Reserved(), 50);
  EXPECT_EQ(client_.BudgetLeft(ctx_), 0);
  // Nothing is left beside the first reservation, and a grant of zero is reported as
  // kBudgetReached.
  auto second = client_.reserve(300);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), kBudgetReached));
  client_.release(*first);
  EXPECT_EQ(client_.reserve(300).value(), 50);
  // Releasing more than is held stops at zero; a negative total would make later remainders too
  // large.
  client_.release(500);
  EXPECT_EQ(client_.Reserved(), 0);
}

// The cost comes from the service's answer, so it may have any JSON type. Values that don't come
// to at least one whole credit write no record at all, and 0.9 is cut to 0.
TEST_F(ClientTest, SettlementReadsCreditsLeniently) {
  for (const char* credits : {"0", "0.9", R"("lots")", "null", "-3", "false"}) {
    client_.spend(registry::testing::Parse(credits));
    EXPECT_EQ(Row("media.spend"), "-") << credits;
  }
  // A number in a string counts. The 12.7 that follows is cut to 12 and added: 12 + 12 = 24.
  client_.spend(json::Value("12"));
  EXPECT_EQ(Row("media.spend"), R"({"credits":12,"day":"2024-05-02"})");
  client_.spend(registry::testing::Parse("12.7"));
  EXPECT_EQ(Row("media.spend"), R"({"credits":24,"day":"2024-05-02"})");
}

// Each settlement reads the record, adds to it and writes it back. Unless those steps happen as
// one, two threads could start from the same total and the sum would fall below 50.
TEST_F(ClientTest, FiftyParallelSettlementsAddUp) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) threads.emplace_back([&] { client_.spend(json::Value(1)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Row("media.spend"), R"({"credits":50,"day":"2024-05-02"})");
}

// Reservations must be taken atomically against the remainder. With 300 - 170 = 130 left, the
// first three overlapping calls get 60, 60 and 10, and further ones are refused until a
// reservation is released.
TEST_F(ClientTest, ParallelChargedCallsNeverReservePastTheRemainder) {
  Set(R"({"media.spend":{"day":"2024-05-02","credits":170}})");  // 130 left
  std::atomic<int64_t> most{0};
  // Samples the reserved total as each request reaches the server, while its call still holds its
  // share.
  fake_.OnRequest([&](const std::string&) {
    int64_t now = client_.Reserved();
    int64_t seen = most.load();
    // Keeps the highest value seen. A failed exchange reloads seen, so the loop ends once this
    // value is stored or another thread has stored one at least as large.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  });
  // The delay keeps the calls overlapping, and a cost of 0 leaves the day's record unchanged.
  fake_.Script(MediaFake::kTranscribe,
               {MediaReply{.body = R"({"text":"hi","credits":0})", .delay = std::chrono::milliseconds(400)}});
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      // Passing true makes the call reserve credits.
      auto r = client_.Transcribe(base::Context(), "audio", "a.ogg", "", "", true);
      if (r) {
        ++ok;
      } else if (Is(r.error(), kBudgetReached)) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 130);
  // A lower bound only: since nothing is actually spent, a call that starts after an earlier one
  // has released its share can succeed too.
  EXPECT_GE(ok.load(), 3);  // 60 + 60 + 10
  // Any other error is counted in neither total, so it would show up here.
  EXPECT_EQ(ok.load() + refused.load(), 10);
  // Refused calls must not reach the server, so requests and successes match.
  EXPECT_EQ(static_cast<int>(fake_.Log().size()), ok.load());
  EXPECT_EQ(client_.Reserved(), 0);
  EXPECT_EQ(Row("media.spend"), R"({"credits":170,"day":"2024-05-02"})");
}

}  // namespace
}  // namespace orim::media
