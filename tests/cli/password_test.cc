// reset-password as a black box: the password from a pipe (a table of
// inputs) and from a terminal the test holds, on a store it prepared.
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "cli/program.h"
#include "fakes/waitfor.h"
#include "store/store.h"

namespace orim::cli {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::Program;
using testing::ProgramOptions;
using testing::RunProgram;

// The program changes the password in its own process, while the test prepares and inspects the
// same store through WithAuth. The two take turns: WithAuth closes the store before it returns,
// and the checks open it again only after the program has ended.
class ResetPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orim-reset-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(tmpl, 0711);  // another user's run can look for its files in it
    data_ = dir_ + "/data";
    fs::create_directories(dir_ + "/home");
    fs::create_directories(data_);
    fs::permissions(data_, fs::perms::owner_all);
    // These paths must match what the program gets from --data-dir and ORIM_AGENT_KEY_FILE, or
    // test and program would work on different stores.
    cfg_.DataDir = data_;
    cfg_.DBPath = data_ + "/orim-agent.db";
    cfg_.KeyFile = data_ + "/secret.key";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Env() const {
    return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir_ + "/home",
            "ORIM_AGENT_CONFIG=" + dir_ + "/none.toml", "ORIM_AGENT_KEY_FILE=" + data_ + "/secret.key"};
  }
  std::vector<std::string> Line() const { return {Program(), "reset-password", "--data-dir", data_}; }

  // Runs f with the store and its sign-in service open.
  void WithAuth(const std::function<void(auth::Auth&)>& f) {
    auto st = store::Store::Open(base::Context(), cfg_.DBPath);
    ASSERT_TRUE(st) << st.error().What();
    // The service is handed a plain pointer to the store, so f has to be done with it before the
    // Close below.
    auto a = auth::Auth::New(cfg_, st->get());
    f(*a);
    (void)(*st)->Close(base::Context());
  }
  // An owner with the password "first-password" and no session.
  void MakeOwner() {
    // The owner must exist before it can get a password. The sessions are revoked last, so none is
    // left from the steps before and a test counts from 0.
    WithAuth([](auth::Auth& a) {
      ASSERT_TRUE(a.EnsureOwner(base::Context()));
      ASSERT_TRUE(a.SetPassword(base::Context(), "first-password", nullptr, "", "test"));
      ASSERT_TRUE(a.RevokeAll(base::Context(), std::nullopt));
    });
  }
  size_t SessionCount() {
    // The value leaves through a captured variable, because ASSERT_TRUE can only be used in a
    // function that returns void.
    size_t n = 0;
    WithAuth([&](auth::Auth& a) {
      auto s = a.Sessions(base::Context());
      ASSERT_TRUE(s);
      n = s->size();
    });
    return n;
  }
  // False means a wrong password. A check that could not be made fails the test instead.
  bool Accepts(const std::string& password) {
    bool ok = false;
    WithAuth([&](auth::Auth& a) {
      auto r = a.CheckPassword(base::Context(), password);
      ASSERT_TRUE(r);
      ok = *r;
    });
    return ok;
  }

  std::string dir_, data_;
  config::Config cfg_;
};

// SetUp makes only the folder, and this test does not call MakeOwner. The password itself would be
// accepted, so the missing owner is the only cause.
TEST_F(ResetPasswordTest, NoOwnerYet) {
  auto r = RunProgram(Line(), ProgramOptions{Env()}, "a-good-password\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "orim-agent: no owner exists yet: start Orim AI once (it creates the owner)\n");
}

// The password is the first line without its line ends, so "several-ends\r\r\n" loses all three
// characters at its end. Spaces stay and count: "123456789 " has 10. The length must be from 10 to
// 1024 characters, counted as code points: \xd9\x85 is two bytes but one character, and with nine
// x's it just reaches 10.
TEST_F(ResetPasswordTest, PasswordFromStandardInput) {
  MakeOwner();
  struct Case {
    std::string name;
    std::string input;
    std::string err;            // empty: accepted
    std::string stored;         // the password that then works
  } cases[] = {
      {"empty input", "", "no password given", ""},
      {"empty first line", "\nsecond-line-password\n", "no password given", ""},
      {"only line ends", "\r\n\r\n", "no password given", ""},
      {"nine characters", "123456789\n", "password must be at least 10 characters", ""},
      {"nine characters, ten with the space", "123456789 \n", "", "123456789 "},
      {"crlf stripped", "windows-pass\r\n", "", "windows-pass"},
      {"several line ends", "several-ends\r\r\n", "", "several-ends"},
      {"no line end", "no-line-end-here", "", "no-line-end-here"},
      {"only the first line", "first-line-pw\nsecond-line-pw\n", "", "first-line-pw"},
      {"1024 characters", std::string(1024, 'p') + "\n", "", std::string(1024, 'p')},
      {"1025 characters", std::string(1025, 'q') + "\n", "password must be at most 1024 characters", ""},
      {"code points, not bytes", std::string("\xd9\x85") + std::string(9, 'x') + "\n", "",
       std::string("\xd9\x85") + std::string(9, 'x')},
  };
  for (const Case& c : cases) {
    // Each case begins with one open session. An accepted password must bring the count to 0, a
    // refused one must leave it at 1.
    WithAuth([](auth::Auth& a) { ASSERT_TRUE(a.NewOwnerSession(base::Context(), "127.0.0.1", "browser")); });
    auto r = RunProgram(Line(), ProgramOptions{Env()}, c.input);
    if (c.err.empty()) {
      EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
      EXPECT_EQ(r.out, "Password changed; every session was signed out.\n") << c.name;
      EXPECT_EQ(r.err, "") << c.name;
      EXPECT_TRUE(Accepts(c.stored)) << c.name;
      EXPECT_EQ(SessionCount(), 0u) << c.name;  // the reset's own session too
    } else {
      EXPECT_EQ(r.code, 1) << c.name;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_EQ(r.err, "orim-agent: " + c.err + "\n") << c.name;
      EXPECT_EQ(SessionCount(), 1u) << c.name;  // untouched
      SCOPED_TRACE(c.name);
      // The refused input never reaches the output.
      const std::string first = c.input.substr(0, c.input.find('\n'));
      // Very short lines are skipped, since an empty one would be found in any text. "\r\n\r\n"
      // leaves a first line of just "\r", one character long.
      if (first.size() > 3) {
        EXPECT_EQ(r.err.find(first), std::string::npos) << c.name;
      }
      // A refused run keeps its session. Without this the next case would start with two and its
      // count would be wrong.
      WithAuth([](auth::Auth& a) { ASSERT_TRUE(a.RevokeAll(base::Context(), std::nullopt)); });
    }
  }
}

bool EchoOn(int fd) {
  termios t{};
  return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// Waits until the terminal's echo is `on` (the program switches it right
// after its prompt).
bool WaitEcho(int fd, bool on) {
  // The setting is changed by another process and nothing announces it, so it is polled, for 60
  // seconds at most.
  return fakes::Poll([&] { return EchoOn(fd) == on; }, std::chrono::seconds(60));
}

// The first run types the same password twice and changes it. The second types two different ones
// and must leave both the password and the session alone.
TEST_F(ResetPasswordTest, OnATerminal) {
  MakeOwner();
  {
    Child c(Line(), ProgramOptions{Env(), true});
    // Echo is on before the program touches the terminal, so finding it off later is the program's
    // doing.
    ASSERT_TRUE(EchoOn(c.Terminal()));
    ASSERT_TRUE(c.WaitErr("New password: "));
    // The prompt may appear a moment before echo goes off, and text written in between would be
    // shown.
    ASSERT_TRUE(WaitEcho(c.Terminal(), false));
    c.Write("terminal-secret\n");
    ASSERT_TRUE(c.WaitErr("Repeat password: "));
    ASSERT_TRUE(WaitEcho(c.Terminal(), false));
    c.Write("terminal-secret\n");
    EXPECT_EQ(c.Wait(), 0) << c.Err();
    // Prompts go to standard error, which leaves standard output with the result alone. The typed
    // line ends are not echoed, so the program adds one after each entry. Neither password
    // appears.
    EXPECT_EQ(c.Err(), "New password: \nRepeat password: \n");
    EXPECT_EQ(c.Out(), "Password changed; every session was signed out.\n");
    EXPECT_TRUE(EchoOn(c.Terminal()));  // restored
  }
  EXPECT_TRUE(Accepts("terminal-secret"));
  EXPECT_EQ(SessionCount(), 0u);

  WithAuth([](auth::Auth& a) { ASSERT_TRUE(a.NewOwnerSession(base::Context(), "127.0.0.1", "browser")); });
  {
    Child c(Line(), ProgramOptions{Env(), true});
    ASSERT_TRUE(c.WaitErr("New password: "));
    ASSERT_TRUE(WaitEcho(c.Terminal(), false));
    c.Write("one-password\n");
    ASSERT_TRUE(c.WaitErr("Repeat password: "));
    ASSERT_TRUE(WaitEcho(c.Terminal(), false));
    c.Write("another-password\n");
    EXPECT_EQ(c.Wait(), 1);
    // A mismatch prints two messages: its own, then the one that an empty input gives.
    EXPECT_EQ(c.Err(),
              "New password: \nRepeat password: \norim-agent: passwords do not match\norim-agent: no password given\n");
    EXPECT_EQ(c.Out(), "");
    EXPECT_TRUE(EchoOn(c.Terminal()));
  }
  // The password from the first run still works, so the failed attempt stored nothing.
  EXPECT_TRUE(Accepts("terminal-secret"));
  EXPECT_EQ(SessionCount(), 1u);
}

// Exit 1 with a message shows that the program handles the signal and leaves by its normal error
// path. Killed outright, it could not turn echo on again, and the user's shell would stay without
// it.
TEST_F(ResetPasswordTest, InterruptAtThePromptRestoresTheTerminal) {
  MakeOwner();
  Child c(Line(), ProgramOptions{Env(), true});
  ASSERT_TRUE(c.WaitErr("New password: "));
  // Without this wait the signal could come before echo is off, and the check below would pass on
  // a terminal that was never changed.
  ASSERT_TRUE(WaitEcho(c.Terminal(), false));
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(), 1);
  EXPECT_TRUE(EchoOn(c.Terminal()));
  EXPECT_TRUE(c.Err().ends_with("orim-agent: no password given\n")) << c.Err();
  EXPECT_TRUE(Accepts("first-password"));
}

// No owner exists here either, yet the second run complains about root: the user is checked before
// the store is asked for an owner.
TEST_F(ResetPasswordTest, UsageAndTheRootRule) {
  auto extra = RunProgram({Program(), "reset-password", "now"}, ProgramOptions{Env()});
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.err, "usage: orim-agent reset-password [config flags]\n");
  auto r = RunProgram(Line(), ProgramOptions{Env(), false, 65534}, "a-good-password\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orim-agent: reset-password must run as root\n");
}

}  // namespace
}  // namespace orim::cli
