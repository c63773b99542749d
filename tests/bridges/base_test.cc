// The shared bridge record: the owner check, fingerprints, tracked work and
// the white-space helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "bridges/base.h"
#include "fakes/waitfor.h"

namespace orim::bridges {
namespace {

// Stands in for the host so that Base can be tested alone: TryPair records each code and sender
// and answers with accept, and the other calls do nothing. The admit table feeds Base one message
// per row and compares the verdict, the reply and what reached TryPair. The work tests pass no
// host at all and drive Track, Cancel and WaitIdle across threads, so what their callbacks share
// is atomic or under a mutex. The rest pins pure functions to fixed inputs and outputs.
class PairHost : public Host {
 public:
  std::vector<std::pair<std::string, int64_t>> tries;
  bool accept = true;
  bool Claim(const base::Context&, const std::string&, const Candidate&, double) override { return false; }
  void SaveState(const std::string&, const json::Value&) override {}
  std::string State(const std::string&) override { return "{}"; }
  bool TryPair(const base::Context&, const std::string& name, const std::string& code, int64_t sender) override {
    EXPECT_EQ(name, "telegram");
    tries.emplace_back(code, sender);
    return accept;
  }
};

TEST(BaseAdmit, Table) {
  struct Case {
    const char* name;
    std::optional<int64_t> owner, sender;
    std::string text;
    // What TryPair answers; it matters only in rows where a code is handed over.
    bool accept;
    bool admitted;
    // Unset means the bridge stays silent, as it does for a stranger's plain message.
    std::optional<std::string> reply;
    std::optional<std::string> code;  // handed to TryPair
  } cases[] = {
      {"owner's message", 7, 7, "hello", true, true, std::nullopt, std::nullopt},
      {"stranger's message", 7, 8, "hello", true, false, std::nullopt, std::nullopt},
      {"no owner yet", std::nullopt, 8, "hello", true, false, std::nullopt, std::nullopt},
      {"no sender", 7, std::nullopt, "hello", true, false, std::nullopt, std::nullopt},
      {"pair with a good code", std::nullopt, 8, "  /PAIR@bot  ab12cd34", true, false,
       "\u2705 Paired. This account now owns the bot.", "ab12cd34"},
      {"pair with a bad code", 7, 8, "/pair zz", false, false, "Invalid or expired pairing code.", "zz"},
      {"a longer word is a message", 7, 7, "/pairing x", true, true, std::nullopt, std::nullopt},
      {"pair without a sender", 7, std::nullopt, "/pair x", true, false, std::nullopt, std::nullopt},
  };
  // A pairing message is used up by the owner check, so admitted is false even when pairing
  // succeeds. In the good-code row, "  /PAIR@bot  ab12cd34" loses its outer spaces, letter case
  // and "@bot", and TryPair gets "ab12cd34" with sender 8.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairHost host;
    host.accept = c.accept;
    Base b(&host, "telegram");
    Config cfg;
    cfg.OwnerID = c.owner;
    b.SetCfg(cfg);
    auto [ok, reply] = b.Admit(base::Context(), c.sender, c.text);
    EXPECT_EQ(ok, c.admitted);
    EXPECT_EQ(reply, c.reply);
    if (c.code) {
      ASSERT_EQ(host.tries.size(), 1u);
      EXPECT_EQ(host.tries[0].first, *c.code);
      // Reading the sender is valid because each row with a code also has one; a pair command
      // without a sender must not reach TryPair.
      EXPECT_EQ(host.tries[0].second, *c.sender);
    } else {
      EXPECT_TRUE(host.tries.empty());
    }
  }
}

TEST(BaseFingerprints, FixedVectors) {
  // The two functions treat an empty token differently: Fingerprint gives no value,
  // HealthFingerprint an empty string.
  EXPECT_FALSE(Fingerprint(""));
  EXPECT_EQ(HealthFingerprint(""), "");
  // sha256sum of "123456:ABC", and of "orim-agent/bridge-token/v1", a NUL and the token, cut.
  EXPECT_EQ(Fingerprint("123456:ABC").value(), "3289c6313efc819f");
  // This one keeps 32 hex digits, Fingerprint 16. Changing the prefix, the NUL or the cut changes
  // the value.
  EXPECT_EQ(HealthFingerprint("123456:ABC"), "4e876eab3a136675f48b191934e19399");
}

TEST(BaseWork, WaitIdleAndCancel) {
  Base b(nullptr, "bale");
  EXPECT_TRUE(b.WaitIdle(std::chrono::milliseconds(0)));
  std::atomic<bool> saw_end{false};
  auto done = b.Track([&](const base::Context& ctx) {
    auto token = ctx.StopToken();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true and nobody notifies, so only the context's stop request ends
    // this wait.
    cv.wait(lock, token, [] { return false; });
    saw_end = ctx.Done();
  });
  // The work is counted by the time Track returns, so a WaitIdle right after it cannot miss it.
  EXPECT_EQ(b.Inflight(), 1);
  EXPECT_FALSE(b.WaitIdle(std::chrono::milliseconds(50)));
  EXPECT_FALSE(done->Fired());
  b.Cancel();
  EXPECT_TRUE(b.WaitIdle(std::chrono::seconds(30)));
  // Waits under a fresh background context, since the bridge's own has just been cancelled.
  EXPECT_TRUE(done->Wait(base::Context::Background(), base::Clock::now() + fakes::Scaled(std::chrono::seconds(30))));
  EXPECT_TRUE(saw_end);
  EXPECT_EQ(b.Inflight(), 0);
  // Work started after Cancel gets the ended context.
  std::atomic<bool> late_done{false};
  b.Track([&](const base::Context& ctx) { late_done = ctx.Done(); })
      ->Wait(base::Context::Background(), base::Clock::now() + fakes::Scaled(std::chrono::seconds(30)));
  EXPECT_TRUE(late_done);
}

TEST(BaseWork, ACrashStillFinishes) {
  std::vector<std::string> lines;
  // Declared before b, as lines is, so both outlive it; the logger may run on the work's thread,
  // hence the lock.
  std::mutex mu;
  Base b(nullptr, "telegram");
  b.Logf = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  auto done = b.Track([](const base::Context&) { throw std::runtime_error("boom"); });
  EXPECT_TRUE(done->Wait(base::Context::Background(), base::Clock::now() + fakes::Scaled(std::chrono::seconds(30))));
  EXPECT_TRUE(b.WaitIdle(std::chrono::seconds(30)));
  EXPECT_EQ(b.Inflight(), 0);
  std::lock_guard lock(mu);
  // Comparing the whole list also proves the exception is logged exactly once.
  EXPECT_EQ(lines, std::vector<std::string>{"bridge telegram: tracked work panicked: boom"});
}

TEST(BaseText, Helpers) {
  // The literal is split after \x1f because the compiler would otherwise read the "b" as a further
  // hex digit. Both 0x1f and the no-break space count as white space here.
  EXPECT_EQ(fieldsPy("  a\x1f" "b \t c\u00a0"), "a b c");
  EXPECT_EQ(cutSpace("abc"), (std::pair<std::string_view, std::string_view>{"abc", ""}));
  EXPECT_EQ(cutSpace("a b c"), (std::pair<std::string_view, std::string_view>{"a", "b c"}));
  // Only a plain space cuts; a tab stays in the word, unlike in fieldsPy.
  EXPECT_EQ(cutSpace("a\tb").first, "a\tb");
  EXPECT_EQ(cutAt("/pair@bot"), "/pair");
  EXPECT_EQ(cutAt("x"), "x");
  EXPECT_TRUE(isSpacePy(0x1c));
  EXPECT_TRUE(isSpacePy(0x85));
  EXPECT_FALSE(isSpacePy('a'));
}

}  // namespace
}  // namespace orim::bridges
