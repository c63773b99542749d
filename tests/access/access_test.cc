/*
 * Checks how an access policy is normalised, how it judges hosts and addresses, and how it is kept
 * in access.json. The first tests work on values alone. The store tests share a fixture with a
 * temporary folder and a clock moved by hand, so the limit on file checks is tested without
 * sleeping. They often change the file from outside, move the clock on and then call Get; without
 * that move the store still answers from memory. Callbacks run on threads of their own, so a test
 * waits for them before it reads what they recorded.
 */
#include "access/access.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/clocks.h"
#include "store/store_fixture.h"

namespace orim::access {
namespace {

using store::testing::TempDir;

// A file that cannot be opened gives an empty text, so the comparison in the test fails instead of
// this helper.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
// The temporary stream is closed at the end of the statement, so the whole text is in the file
// before the next line stats or reads it.
void WriteFile(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

// A blank name is accepted as "no domain", not refused. One trailing dot is dropped, but a second
// one makes the name invalid.
TEST(Normalize, Domains) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused with msg
    const char* msg;
  } cases[] = {
      {"Agent.Example.COM.", "agent.example.com", nullptr},
      {"  ", "", nullptr},
      {"https://agent.example.com", nullptr, "only the domain name, like agent.example.com (no https://, port or path)"},
      {"agent.example.com:443", nullptr, "only the domain name"},
      {"agent.example.com/x", nullptr, "only the domain name"},
      {"a b.com", nullptr, "only the domain name"},
      {"me@x.com", nullptr, "only the domain name"},
      {"10.0.0.5", nullptr, "an IP address is not a domain"},
      {"localhost", nullptr, "not a valid domain name (use ASCII / punycode, with at least one dot)"},
      {"example.c", nullptr, "not a valid domain name"},
      {"example.com..", nullptr, "not a valid domain name"},
      {"-bad.example.com", nullptr, "not a valid domain name"},
  };
  for (const auto& c : cases) {
    auto r = NormalizeDomain(c.in);
    if (c.want != nullptr) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      // Searching from position 0 only makes this a test of how the message starts, so the table
      // can give a shortened text.
      EXPECT_EQ(r.error().What().rfind(c.msg, 0), 0u) << c.in << ": " << r.error().What();
    }
  }
}

// Bits beyond the prefix are cleared, and IPv4 addresses mapped into IPv6 turn into plain IPv4
// with the prefix reduced by 96: /120 becomes /24.
TEST(Normalize, EntriesAndValidate) {
  struct Case {
    const char* in;
    const char* want;
  } entries[] = {
      {" 10.1.2.3/8 ", "10.0.0.0/8"},     {"::ffff:192.168.0.0/120", "192.168.0.0/24"},
      {"::ffff:10.0.0.1", "10.0.0.1"},    {"2001:db8::1/32", "2001:db8::/32"},
      {"192.0.2.7", "192.0.2.7"},         {"::1", "::1"},
  };
  for (const auto& c : entries) {
    auto e = NormalizeEntry(c.in);
    ASSERT_TRUE(e) << c.in;
    EXPECT_EQ(e->text, c.want);
  }
  EXPECT_EQ(NormalizeEntry("nope").error().What(), "\"nope\" is not a valid IP address");
  EXPECT_EQ(NormalizeEntry("10.0.0.0/33").error().What(), "\"10.0.0.0/33\" is not a valid CIDR");

  // Validate rewrites the policy in place: the domain is normalised, the blank proxy entry
  // disappears, and an empty mode becomes builtin because there is a domain.
  Policy p;
  p.Domain = "Agent.Example.com.";
  p.TLS = "";
  p.TrustedProxies = {" 10.1.2.3/8 ", "  ", "::ffff:192.168.0.0/120"};
  EXPECT_TRUE(p.Validate().empty());
  EXPECT_EQ(p.Domain, "agent.example.com");
  EXPECT_EQ(p.TLS, "builtin");
  EXPECT_EQ(p.TrustedProxies, (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/24"}));
  EXPECT_TRUE(p.Trusted("10.9.9.9"));
  EXPECT_TRUE(p.Trusted("::ffff:192.168.0.9"));
  EXPECT_FALSE(p.Trusted("127.0.0.1"));

  // Without a domain the empty mode becomes proxy instead, and no address is trusted by default.
  Policy none;
  none.TLS = "";
  EXPECT_TRUE(none.Validate().empty());
  EXPECT_EQ(none.TLS, "proxy");
  EXPECT_TRUE(none.trusted().empty());

  // Problems in several fields are reported together, but the proxy list gives only its first bad
  // entry: "x" is named and "y" is not.
  Policy bad;
  bad.Domain = "localhost";
  bad.TLS = "builtin";
  bad.Email = "no-at-sign";
  bad.TrustedProxies = {"1.2.3.4", "x", "y"};
  const Messages m = bad.Validate();
  EXPECT_EQ(m, (Messages{{"domain", "not a valid domain name (use ASCII / punycode, with at least one dot)"},
                         {"tls", "built-in HTTPS needs a domain"},
                         {"email", "not a valid email address"},
                         {"trusted_proxies", "\"x\" is not a valid IP address"}}));
  Policy mode;
  mode.TLS = "acme";
  EXPECT_EQ(mode.Validate(), (Messages{{"tls", "must be proxy or builtin"}}));
}

TEST(Policy, DomainMatchesAndLoopbackDefault) {
  Policy p;
  p.Domain = "agent.example.com";
  p.TLS = "proxy";
  ASSERT_TRUE(p.Validate().empty());
  // A port, upper case, outer spaces and one trailing dot do not prevent a match.
  for (const char* h : {"agent.example.com", "AGENT.example.com:8443", "agent.example.com.", " agent.example.com. "}) {
    EXPECT_TRUE(p.DomainMatches(h)) << h;
  }
  for (const char* h : {"", "example.com", "agent.example.com..", "[::1]"}) EXPECT_FALSE(p.DomainMatches(h)) << h;
  // A domain behind a proxy trusts the loopback addresses by default.
  EXPECT_TRUE(p.Trusted("127.0.0.1"));
  EXPECT_TRUE(p.Trusted("::1"));
  EXPECT_FALSE(Default()->DomainMatches("agent.example.com"));
}

// The list is read from its right end while the entries are trusted, and the first untrusted one
// is the client. It counts only if the direct peer is trusted itself.
TEST(Policy, ClientIP) {
  auto trusted = [](std::vector<std::string> nets) {
    Policy p;
    p.TrustedProxies = std::move(nets);
    // ASSERT_TRUE returns without a value, which a lambda that returns a predicate cannot do, so
    // this is an EXPECT.
    EXPECT_TRUE(p.Validate().empty());
    // The policy is captured by value because p ends with this call, while the predicate is used
    // later.
    return [p](std::string_view a) { return p.Trusted(a); };
  };
  Policy dom;
  dom.Domain = "agent.example.com";
  dom.TLS = "proxy";
  ASSERT_TRUE(dom.Validate().empty());
  auto by_domain = [&](std::string_view a) { return dom.Trusted(a); };
  auto by_none = [](std::string_view a) { return Default()->Trusted(a); };
  EXPECT_EQ(ClientIP(by_domain, "127.0.0.1", "203.0.113.7"), "203.0.113.7");
  EXPECT_EQ(ClientIP(by_none, "127.0.0.1", "203.0.113.7"), "127.0.0.1");
  auto ten = trusted({"10.0.0.0/8"});
  EXPECT_EQ(ClientIP(ten, "10.0.0.1", "198.51.100.1, 10.0.0.2"), "198.51.100.1");
  // An entry that is no address is not trusted either, so the search stops there and returns it as
  // it stands.
  EXPECT_EQ(ClientIP(ten, "10.0.0.1", "198.51.100.1, not-an-ip"), "not-an-ip");
  EXPECT_EQ(ClientIP(ten, "10.0.0.1", " , 10.0.0.3,  "), "10.0.0.1");
  EXPECT_EQ(ClientIP(ten, "10.0.0.1", ""), "10.0.0.1");
  EXPECT_EQ(ClientIP(ten, "192.0.2.1", "198.51.100.1"), "192.0.2.1");
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  // Opens a new store on the same folder, so what it returns must come from the file and not from
  // the memory of the previous one.
  void Reopen() {
    clocks_.SetMono(base::Clock::time_point(std::chrono::seconds(100)));
    s_ = Store::Open(dir_.path(), &clocks_);
  }
  std::string path() const { return dir_.File("access.json"); }
  // The step must be longer than the one second during which Get does not look at the file again.
  void Tick() { clocks_.AdvanceSeconds(1.5); }

  // The store is declared last and so destroyed first, while the clock it points to and its folder
  // still exist.
  TempDir dir_;
  fakes::ManualClocks clocks_;
  std::unique_ptr<Store> s_;
};

TEST_F(StoreTest, SaveWritesTheFileForm) {
  EXPECT_EQ(s_->Get(), Default());
  Policy p;
  p.Domain = "Agent.Example.com";
  p.TLS = "";  // a domain and no mode: built-in
  p.Email = " me@example.com ";
  auto m = s_->Save(p);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->empty());
  // The comparison is byte for byte: two spaces of indent, fixed key order, an empty list on one
  // line and no newline at the end.
  EXPECT_EQ(ReadFile(path()),
            "{\n  \"domain\": \"agent.example.com\",\n  \"tls\": \"builtin\",\n  \"email\": \"me@example.com\",\n"
            "  \"staging\": false,\n  \"trusted_proxies\": []\n}");
  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  // The mask removes the file type bits. Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The clock has not moved since the save, so Get must know the new policy without waiting for
  // its next look at the file.
  EXPECT_EQ(s_->Get()->Domain, "agent.example.com");

  p.TLS = "proxy";
  p.TrustedProxies = {"10.0.0.1", "fd00::/8"};
  p.Staging = true;
  ASSERT_TRUE(s_->Save(p));
  EXPECT_EQ(ReadFile(path()),
            "{\n  \"domain\": \"agent.example.com\",\n  \"tls\": \"proxy\",\n  \"email\": \"me@example.com\",\n"
            "  \"staging\": true,\n  \"trusted_proxies\": [\n    \"10.0.0.1\",\n    \"fd00::/8\"\n  ]\n}");
  // Validate brings the copy into the form that Save wrote, for example with the spaces around the
  // email gone, so that SameStored compares like with like.
  Policy want = p;
  ASSERT_TRUE(want.Validate().empty());
  Reopen();
  EXPECT_TRUE(s_->Get()->SameStored(want));

  Policy refused;
  refused.TLS = "builtin";
  auto r = s_->Save(refused);
  // A refused policy is still a successful result: the messages it carries, here one for the
  // missing domain, tell it from a completed save.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  EXPECT_TRUE(s_->Get()->SameStored(want));  // nothing written
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));
}

TEST_F(StoreTest, GetLooksAtTheFileAtMostOnceASecond) {
  WriteFile(path(), R"({"domain": "a.example.com"})");
  Reopen();
  EXPECT_EQ(s_->Get()->Domain, "a.example.com");
  EXPECT_EQ(s_->Get()->TLS, "proxy");  // a missing key keeps its default
  // The new name is one character longer, so the file differs in size even if both writes get the
  // same time stamp.
  WriteFile(path(), R"({"domain": "bb.example.com"})");
  EXPECT_EQ(s_->Get()->Domain, "a.example.com");  // checked less than a second ago
  Tick();
  EXPECT_EQ(s_->Get()->Domain, "bb.example.com");

  // Same size and time: not read again.
  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  WriteFile(path(), R"({"domain": "cc.example.com"})");
  // Puts back the times taken before the write. As "cc" is as long as "bb", size and time are
  // unchanged and Get keeps the old domain.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
  Tick();
  EXPECT_EQ(s_->Get()->Domain, "bb.example.com");

  // Deleted: the default.
  std::filesystem::remove(path());
  Tick();
  EXPECT_EQ(s_->Get(), Default());

  // Broken: the default, and the same file is not read again.
  WriteFile(path(), R"({"domain": 5, "x": 123})");
  Tick();
  EXPECT_EQ(s_->Get(), Default());
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  // Both texts are 23 bytes long, so with the old times restored even a valid file goes unnoticed.
  // The next one has 24 bytes and is read.
  WriteFile(path(), R"({"domain": "d.example"})");  // same size
  const timespec again[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path().c_str(), again, 0), 0);
  Tick();
  EXPECT_EQ(s_->Get(), Default());
  WriteFile(path(), R"({"domain": "dd.example"})");  // now another size
  Tick();
  EXPECT_EQ(s_->Get()->Domain, "dd.example");
  WriteFile(path(), R"({"domain": "localhost"})");  // invalid
  Tick();
  EXPECT_EQ(s_->Get(), Default());
}

TEST_F(StoreTest, CallbacksOnSavesAndRealChangesOnly) {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::string seen;
  s_->OnChange([&](std::shared_ptr<const Policy> p) {
    // A callback may read the store: it runs on a thread of its own.
    auto now = s_->Get();
    std::lock_guard l(mu);
    calls++;
    seen = now->Domain + "|" + p->Domain;
    cv.notify_all();
  });
  Policy p;
  p.Domain = "a.example.com";
  ASSERT_TRUE(s_->Save(p));
  ASSERT_TRUE(s_->Save(p));  // unchanged: notified all the same
  // The counters are read below without the mutex, so all callbacks have to be finished first.
  s_->WaitCallbacks();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seen, "a.example.com|a.example.com");

  // An outside edit with equal stored fields (another layout): no call.
  Tick();
  WriteFile(path(), R"({"domain":"a.example.com","tls":"proxy","email":"","staging":false,"trusted_proxies":[],"extra":1})");
  Tick();
  // Get makes the store look at the edited file. Without it the count could still be 2 merely
  // because nobody had looked.
  EXPECT_EQ(s_->Get()->Domain, "a.example.com");
  s_->WaitCallbacks();
  EXPECT_EQ(calls, 2);
  WriteFile(path(), R"({"domain":"b.example.com"})");
  Tick();
  EXPECT_EQ(s_->Get()->Domain, "b.example.com");
  s_->WaitCallbacks();
  EXPECT_EQ(calls, 3);
}

// Eight threads save 20 policies each, with differing domains and email lengths. Which save comes
// last is left open; the file must decode, be valid and equal what Get returns.
TEST_F(StoreTest, RacingSavesLeaveFileAndGetAgreeing) {
  std::vector<std::jthread> savers;
  for (int i = 0; i < 8; i++) {
    savers.emplace_back([this, i] {
      for (int k = 0; k < 20; k++) {
        Policy p;
        p.Domain = "host" + std::to_string(i) + ".example.com";
        p.Email = std::string(static_cast<size_t>(k + 1), 'e') + "@x.com";
        auto r = s_->Save(p);
        EXPECT_TRUE(r && r->empty());
      }
    });
  }
  // Destroying a jthread joins it, so all saves are done before the file is read.
  savers.clear();
  auto file = Decode(ReadFile(path()));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->Validate().empty());
  EXPECT_TRUE(s_->Get()->SameStored(*file));
  // After this step Get may check the file again, and that must not change the answer.
  Tick();
  EXPECT_TRUE(s_->Get()->SameStored(*file));
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));

  // Reset works on the folder and not through the open store, which therefore learns of the
  // removal only at its next look, after the Tick below.
  ASSERT_TRUE(Reset(dir_.path()));
  EXPECT_FALSE(std::filesystem::exists(path()));
  ASSERT_TRUE(Reset(dir_.path()));  // nothing to remove
  Tick();
  EXPECT_EQ(s_->Get(), Default());
}

}  // namespace
}  // namespace orim::access
