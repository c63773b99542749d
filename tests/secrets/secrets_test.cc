/*
 * Checks Secrets, which encrypts JSON values with the key from one file and keeps them in the
 * store, and CheckStartup, which looks at the key beforehand. The key is made on first use, but
 * not when the database already holds encrypted values, since a new key could not read them.
 * Encrypt returns such a failure to its caller, while Status and Decrypt log it and answer with a
 * re-entry flag or with nothing. The last tests race threads for the first key and expect one
 * result.
 */
#include "secrets/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "fakes/clocks.h"
#include "store/store_fixture.h"

namespace orim::secrets {
namespace {

namespace fs = std::filesystem;
using store::testing::StoreTest;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SecretsTest : public StoreTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp runs, so that the store it prepares uses these clocks.
    store_clocks_ = &clocks_;
    StoreTest::SetUp();
    key_path_ = dir_.File("conf/secret.key");
  }
  // A Secrets over the fixture's store that collects its log lines.
  std::unique_ptr<Secrets> Make() {
    auto s = New(key_path_, st_.get());
    // Secrets may log from several threads in the race tests, hence the lock. The line is a view,
    // so it is copied into the vector. The function holds the fixture's address, so the Secrets
    // must not outlive the fixture.
    s->Logf = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
    return s;
  }
  // Returns a copy made under the lock, so a test can look at it while logging goes on.
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  // Stores the text as it is, without encrypting, which lets a test plant a value that the key
  // cannot read.
  void StoreRawSecret(const std::string& name, const std::string& token) {
    ASSERT_TRUE(st_->SetSecret(ctx_, name, token));
  }

  // The store's clocks: the secrets' update times.
  fakes::ManualClocks clocks_;
  std::string key_path_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(SecretsTest, FirstUseCreatesTheKeyAndLaterUsesShareIt) {
  auto a = Make();
  // Making a Secrets does not touch the file; the first Encrypt creates it.
  ASSERT_FALSE(fs::exists(key_path_));
  auto token = a->Encrypt(ctx_, "hello");
  ASSERT_TRUE(token) << token.error().What();
  EXPECT_EQ(ReadFile(key_path_).size(), 45u);
  EXPECT_EQ(Log(), (std::vector<std::string>{"generated secret key " + key_path_}));

  auto b = Make();
  auto back = b->Decrypt(ctx_, *token);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, json::Value("hello"));
  EXPECT_EQ(Log().size(), 1u) << "the second value must read the key, not make one";
  ASSERT_TRUE(CheckStartup(ctx_, key_path_, *st_, nullptr));
}

TEST_F(SecretsTest, MissingKeyWithStoredSecretsIsRefused) {
  // The texts need not be real tokens: the refusal depends on how many values are stored, not on
  // reading them.
  for (const char* name : {"a", "b", "c"}) StoreRawSecret(name, "gAAAA-old");
  auto s = Make();
  auto token = s->Encrypt(ctx_, "x");
  ASSERT_FALSE(token);
  EXPECT_TRUE(Is(token.error(), kErrKeyMissing));
  EXPECT_EQ(token.error().What(),
            "secret key missing: " + key_path_ + " (the database holds 3 encrypted secrets)");
  // The refusal must not leave a new key behind, or the next start would take it for the right
  // one.
  EXPECT_FALSE(fs::exists(key_path_));

  auto check = CheckStartup(ctx_, key_path_, *st_, nullptr);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().What(),
            "the secret key " + key_path_ +
                " is missing but the database holds 3 encrypted secrets: restore the key file "
                "from a backup (a new key cannot read them)");

  // Reads report the secrets as needing re-entry, and nothing else fails.
  auto st = s->Status(ctx_, "a");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Set);
  EXPECT_TRUE(st->NeedsReentry);
  EXPECT_FALSE(st->Hint.has_value());
  EXPECT_FALSE(s->Decrypt(ctx_, "gAAAA-old").has_value());
  auto log = Log();
  // Two lines, from Status and Decrypt. The failed Encrypt returned its error instead of logging
  // it.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "secret a unreadable (" + token.error().What() + "): needs re-entry");
  EXPECT_EQ(log[1], "encrypted value unreadable (" + token.error().What() + ")");
}

// With the key gone and only OAuth ciphertexts stored, a fresh key would
// silently make every connector's tokens unreadable.
TEST_F(SecretsTest, MissingKeyWithOnlyOAuthValuesIsRefusedToo) {
  store::NewOAuthToken t;
  t.Name = "mcp";
  t.Tokens = "gAAAA-tokens";
  ASSERT_TRUE(st_->SetOAuthToken(ctx_, t));
  ASSERT_TRUE(st_->SetOAuthClient(ctx_, "https://as", "cb", "id", "client_secret_post",
                                  std::string("gAAAA-secret"), std::nullopt));
  // The count of plain secrets is 0 here, so that number alone would allow a new key. The 2 in the
  // message are the OAuth tokens and the client's secret.
  ASSERT_EQ(*st_->SecretCount(ctx_), 0);

  auto s = Make();
  auto token = s->Encrypt(ctx_, "x");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().What(),
            "secret key missing: " + key_path_ + " (the database holds 2 encrypted secrets)");
  EXPECT_FALSE(fs::exists(key_path_));
  auto check = CheckStartup(ctx_, key_path_, *st_, nullptr);
  ASSERT_FALSE(check);
  EXPECT_TRUE(base::HasPrefix(check.error().What(), "the secret key " + key_path_ +
                                                        " is missing but the database holds 2 "));
}

TEST_F(SecretsTest, StartupCheckLetsOtherKeyProblemsPass) {
  StoreRawSecret("a", "gAAAA");
  fs::create_directories(key_path_);  // a folder where the key should be
  std::vector<std::string> lines;
  base::LogFunc log = [&](std::string_view l) { lines.emplace_back(l); };
  // A folder in the key's place is not a missing key, so the startup check passes even with a
  // secret stored, and it leaves the trouble to the first use.
  EXPECT_TRUE(CheckStartup(ctx_, key_path_, *st_, log));

  // ...but the key cannot be used, and the failure is not kept.
  auto s = Make();
  auto token = s->Encrypt(ctx_, "x");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().What(), key_path_ + " is not a regular file");
  fs::remove(key_path_);
  std::ofstream(key_path_) << GenerateKey().value() << "\n";
  ::chmod(key_path_.c_str(), 0644);
  EXPECT_TRUE(s->Encrypt(ctx_, "x"));

  EXPECT_TRUE(CheckStartup(ctx_, key_path_, *st_, log));
  // The one line comes from the second check, about the 0644 mode; the first check, with the
  // folder, logged nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(base::HasPrefix(lines[0], "secret key " + key_path_ + ": it also grants access"))
      << lines[0];
  // Secrets reports the same warning through its own Logf when it reads the key.
  EXPECT_TRUE(base::HasSuffix(Log().back(), "; only you should have access"));
}

TEST_F(SecretsTest, StatusOfStoredValues) {
  auto s = Make();
  // A hint shows the last four characters of a string of at least 12: "abcdefgh1234" gives 1234,
  // and the one of 11 gives none. The Persian value has 12 letters in 24 bytes, and its hint is
  // its last four letters, so characters are counted. An object gets no hint, however long its
  // strings are.
  ASSERT_TRUE(s->Put(ctx_, "twelve", "abcdefgh1234"));
  ASSERT_TRUE(s->Put(ctx_, "eleven", "abcdefgh123"));
  ASSERT_TRUE(s->Put(ctx_, "persian", "\u0633\u0644\u0627\u0645\u0633\u0644\u0627\u0645"
                                      "\u0633\u0644\u0627\u0645"));
  ASSERT_TRUE(s->Put(ctx_, "object", json::Obj{{"token", "abcdefghijklmnop"}}));
  SecretKey other = *DecodeKey(*GenerateKey());
  // A well-formed token under another key: it is stored and counts as set, but must be entered
  // again.
  StoreRawSecret("foreign", *EncryptWith(other, "abcdefghijklmnop"));

  struct {
    const char* name;
    bool set;
    std::optional<std::string> hint;
    bool reentry;
  } cases[] = {
      {"twelve", true, "\u20261234", false},
      {"eleven", true, std::nullopt, false},
      {"persian", true, "\u2026\u0633\u0644\u0627\u0645", false},
      {"object", true, std::nullopt, false},
      {"foreign", true, std::nullopt, true},
      {"missing", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = s->Status(ctx_, c.name);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Set, c.set);
    EXPECT_EQ(st->Hint, c.hint);
    EXPECT_EQ(st->NeedsReentry, c.reentry);
    EXPECT_EQ(st->UpdatedAt.has_value(), c.set);
    EXPECT_EQ(*s->NeedsReentry(ctx_, c.name), c.reentry);
  }
  // This is still the last line although "missing" was asked after "foreign": an absent secret is
  // not logged.
  EXPECT_EQ(Log().back(), "secret foreign unreadable (InvalidToken): needs re-entry");

  // The update time comes from the store's clock, so setting it to 100 gives a known updated_at.
  clocks_.SetUnix(100.0);
  ASSERT_TRUE(s->Put(ctx_, "twelve", "abcdefghabcd"));
  EXPECT_EQ(*s->Status(ctx_, "twelve")->ToJSON().MarshalJSON(),
            "{\"set\":true,\"hint\":\"\u2026abcd\",\"updated_at\":100,\"needs_reentry\":false}");
  EXPECT_EQ(*s->Status(ctx_, "missing")->ToJSON().MarshalJSON(),
            R"({"set":false,"hint":null,"updated_at":null,"needs_reentry":false})");
}

TEST_F(SecretsTest, PlaintextIsASCIIOnlyPythonJSON) {
  auto s = Make();
  SecretKey key = *s->Key(ctx_);
  auto token = s->Encrypt(ctx_, json::Obj{{"t", "h\u00e9llo \U0001F44B"}, {"n", 1.5}});
  ASSERT_TRUE(token);
  // The stored text has a space after each colon and comma and escapes what is not ASCII. U+1F44B
  // lies above U+FFFF, so it becomes the pair d83d dc4b: 0xF44B remains after taking off 0x10000,
  // its upper bits 0x3D go to the first and its lower ten bits 0x4B to the second.
  EXPECT_EQ(FernetDecrypt(key, *token),
            R"({"t": "h\u00e9llo \ud83d\udc4b", "n": 1.5})");
  auto back = DecryptWith(key, *token);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Val("t").Str(), "h\u00e9llo \U0001F44B");

  // Numbers come back as their exact text; a token of any age decrypts.
  FernetIV iv{};
  // This number is too big for a signed 64-bit integer and not exact as a double, so only keeping
  // its text brings it back whole. The token's time is 0, the start of 1970.
  auto old = FernetEncryptAt(key, "12345678901234567890", 0, iv);
  auto n = DecryptWith(key, *old);
  ASSERT_TRUE(n && n->IsNumber());
  EXPECT_EQ(n->IfNumber()->Text, "12345678901234567890");

  // These tokens decrypt well, but their text is not exactly one JSON value: something follows it,
  // it is empty, or it is cut off. Space around a value is allowed, as the check after the loop
  // shows.
  for (const char* bad : {"1 2", "{} x", "", "{\"a\":"}) {
    EXPECT_FALSE(DecryptWith(key, *FernetEncrypt(key, bad)).has_value()) << bad;
  }
  EXPECT_TRUE(DecryptWith(key, *FernetEncrypt(key, " 7 \n")).has_value());
}

TEST_F(SecretsTest, PutDeletesOnAbsentAndDecryptIsQuietOnEmpty) {
  auto s = Make();
  ASSERT_TRUE(s->Put(ctx_, "bot", "123456:ABCDEF"));
  EXPECT_EQ(*s->Reveal(ctx_, "bot"), json::Value("123456:ABCDEF"));
  // An absent value deletes the stored row; it does not store an empty one.
  ASSERT_TRUE(s->Put(ctx_, "bot", std::nullopt));
  EXPECT_FALSE(*st_->Secret(ctx_, "bot"));
  ASSERT_TRUE(s->Put(ctx_, "bot", "v"));
  // A JSON null counts as absent too.
  const std::optional<json::Value> null_value(std::in_place);
  ASSERT_TRUE(s->Put(ctx_, "bot", null_value));
  EXPECT_FALSE(*st_->Secret(ctx_, "bot"));
  EXPECT_FALSE(s->Reveal(ctx_, "bot")->has_value());

  size_t before = Log().size();
  // An empty text gives nothing and no log line, while a text that is not a token gives nothing
  // and is logged.
  EXPECT_FALSE(s->Decrypt(ctx_, "").has_value());
  EXPECT_EQ(Log().size(), before);
  EXPECT_FALSE(s->Decrypt(ctx_, "not a token").has_value());
  EXPECT_EQ(Log().back(), "encrypted value unreadable (InvalidToken)");

  // A value without a JSON form writes nothing.
  EXPECT_FALSE(s->Put(ctx_, "nan", std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(*st_->Secret(ctx_, "nan"));
}

TEST_F(SecretsTest, ConcurrentFirstUsesOfOneValueShareOneKey) {
  constexpr int kThreads = 4;
  auto s = Make();
  // Each thread writes its own slot, so the vector needs no lock.
  std::vector<Result<SecretKey>> got(kThreads);
  // The latch holds the threads until all have arrived, so that their first calls are likely to
  // overlap.
  std::latch start(kThreads);
  {
    // A jthread joins when it is destroyed, so at the end of this block all results are written
    // and can be read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = s->Key(base::Context());
      });
    }
  }
  SecretKey file_key = *ReadKeyFile(key_path_).key;
  for (auto& k : got) {
    ASSERT_TRUE(k) << k.error().What();
    EXPECT_EQ(*k, file_key);
  }
  EXPECT_EQ(Log().size(), 1u);  // one "generated secret key" line
}

TEST_F(SecretsTest, SeparateValuesRacingToCreateEndWithOneKey) {
  // Two separate values share nothing in memory, so the creation of the file alone decides whose
  // key counts.
  auto a = Make();
  auto b = Make();
  Result<SecretKey> got_a, got_b;
  std::latch start(2);
  {
    std::jthread ta([&] {
      start.arrive_and_wait();
      got_a = a->Key(base::Context());
    });
    std::jthread tb([&] {
      start.arrive_and_wait();
      got_b = b->Key(base::Context());
    });
  }
  // The exclusive create lets one of them win; the other may fail this once
  // and reads the winner's file on its next call.
  ASSERT_TRUE(got_a || got_b);
  if (!got_a) got_a = a->Key(ctx_);
  if (!got_b) got_b = b->Key(ctx_);
  ASSERT_TRUE(got_a && got_b);
  // Both are compared with the file, which shows that neither kept a key of its own that was not
  // saved.
  SecretKey file_key = *ReadKeyFile(key_path_).key;
  EXPECT_EQ(*got_a, file_key);
  EXPECT_EQ(*got_b, file_key);
}

}  // namespace
}  // namespace orim::secrets
