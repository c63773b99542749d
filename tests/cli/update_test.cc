// update as a black box against a scripted operator socket: the status it
// prints from the server's check, the apply sentences, the refusals and
// their exit codes.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/program.h"
#include "fakes/ops/ops.h"
#include "fakes/release/release.h"

namespace orim::cli {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::ProgramE2E;
using testing::ProgramOptions;
using testing::RunProgram;

// Runs the update command against a scripted operator socket. The fake exists only after Serve, so
// a test that leaves it out, or runs the program before it, sees the case of an agent that is not
// running.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orim-update-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    data_ = dir_ + "/data";
    fs::create_directories(dir_ + "/home");
  }
  void TearDown() override {
    // The fake works inside data_, so it is stopped before the directory is removed.
    ops_.reset();
    fs::remove_all(dir_);
  }
  std::vector<std::string> Env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + dir_ + "/home", "ORIM_AGENT_CONFIG=" + dir_ + "/none.toml"};
  }
  // The words come first and --data-dir last, so a stray word or flag is met by the parser ahead
  // of a valid option. A uid of 0 leaves the user unchanged.
  testing::Ran Run(std::vector<std::string> words, uid_t uid = 0) {
    std::vector<std::string> argv = {Program(), "update"};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back("--data-dir");
    argv.push_back(data_);
    return RunProgram(argv, ProgramOptions{Env(), false, uid});
  }
  void Serve() { ops_ = std::make_unique<fakes::FakeOps>(data_); }

  std::string dir_, data_;
  std::unique_ptr<fakes::FakeOps> ops_;
};

TEST_F(UpdateTest, CheckPrintsTheServersStatus) {
  Serve();
  // answer is the server's JSON, out the exact text made from it. A missing "latest" prints as
  // unknown and a "staged" version adds a line of its own. An "error" is shown in brackets after
  // unknown, replaces the "up to date" verdict and turns the exit code to 1, yet standard error
  // stays empty because the status itself was printed.
  struct Case {
    std::string name;
    std::string answer;
    std::string out;
    int code;
  } cases[] = {
      {"newer, auto on",
       R"({"auto":true,"status":{"current":"0.0.44","latest":"0.0.45","newer":true,"configured":true,)"
       R"("checked":"2026-01-02T03:04:05Z"}})",
       "current: 0.0.44\nlatest:  0.0.45\na newer release is available: run `orim-agent update`\n"
       "automatic updates: on\n",
       0},
      {"staged, auto off",
       R"({"auto":false,"status":{"current":"0.0.44","latest":"0.0.45","newer":true,"configured":true,)"
       R"("staged":"0.0.45","checked":"2026-01-02T03:04:05Z"}})",
       "current: 0.0.44\nlatest:  0.0.45\na newer release is available: run `orim-agent update`\n"
       "staged:  0.0.45 (installs when no task is running)\nautomatic updates: off\n",
       0},
      {"up to date",
       R"({"auto":true,"status":{"current":"0.0.45","latest":"0.0.45","newer":false,"configured":true,)"
       R"("checked":"2026-01-02T03:04:05Z"}})",
       "current: 0.0.45\nlatest:  0.0.45\nup to date\nautomatic updates: on\n", 0},
      {"no latest",
       R"({"auto":true,"status":{"current":"0.0.45","newer":false,"configured":true,"checked":"x"}})",
       "current: 0.0.45\nlatest:  unknown\nup to date\nautomatic updates: on\n", 0},
      {"check failed",
       R"({"auto":false,"status":{"current":"dev","newer":false,"configured":true,"checked":"x",)"
       R"x("error":"release: this is a development build (dev)"}})x",
       "current: dev\nlatest:  unknown (release: this is a development build (dev))\nautomatic updates: off\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ops_->Script("POST /update/check", {200, c.answer, nullptr});
    auto r = Run({"--check"});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // Five cases, five requests: each --check asks the server once and does not retry.
  EXPECT_EQ(ops_->Count("POST /update/check"), 5);
}

TEST_F(UpdateTest, ApplyAsksTheServer) {
  Serve();
  // The "idle" field picks the sentence: true says the new version replaces the old one now, false
  // says it waits until no task is running. The state "uptodate" needs neither and names only the
  // current version. For an HTTP error the text of the "error" field goes to standard error after
  // "orim-agent: ", with exit code 1 and nothing on standard output.
  struct Case {
    std::string name;
    int status;
    std::string answer;
    std::string out, err;
    int code;
  } cases[] = {
      {"idle", 200, R"({"current":"0.0.44","idle":true,"state":"staged","version":"0.0.45"})",
       "Version 0.0.45 was downloaded and verified. It replaces 0.0.44 now and the service restarts. Runs resume "
       "after the restart; if the new version does not start healthy, 0.0.44 comes back.\n",
       "", 0},
      {"busy", 200, R"({"current":"0.0.44","idle":false,"state":"staged","version":"0.0.45"})",
       "Version 0.0.45 was downloaded and verified. It replaces 0.0.44 when no task is running (nothing is stopped "
       "for it) and the service restarts. Runs resume after the restart; if the new version does not start "
       "healthy, 0.0.44 comes back.\n",
       "", 0},
      {"newest", 200, R"({"current":"0.0.45","state":"uptodate"})", "orim-agent 0.0.45 is the newest release.\n", "",
       0},
      {"server error", 502, R"({"error":"update: automatic updates are not supported on this platform"})", "",
       "orim-agent: update: automatic updates are not supported on this platform\n", 1},
      {"no updater", 404, R"x({"error":"automatic updates are not part of this daemon (desktop app)"})x", "",
       "orim-agent: automatic updates are not part of this daemon (desktop app)\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ops_->Script("POST /update/apply", {c.status, c.answer, nullptr});
    auto r = Run({});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // No request carries a body.
  for (const auto& req : ops_->Log()) EXPECT_EQ(req.body, "") << req.route;
}

TEST_F(UpdateTest, RefusalsAndUsage) {
  // No server: installing needs one.
  auto none = Run({});
  // Must run before Serve below: the message depends on daemon.json being absent from the data
  // directory.
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "orim-agent: the agent must be running to update it (orim-agent doctor): the agent is not "
                      "running (no daemon.json in " +
                          data_ + ")\n");
  EXPECT_EQ(none.out, "");

  // A stray word and an unknown flag are both usage errors with code 2, distinct from the 1 of a
  // refusal.
  auto extra = Run({"now"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.err, "usage: orim-agent update [--check] [config flags]\n");
  auto flag = Run({"--nope"});
  EXPECT_EQ(flag.code, 2);
  // Started without Run, so that --help stands alone with no --data-dir behind it. The help text
  // goes to standard error and exits with 2, like other usage output.
  auto help = RunProgram({Program(), "update", "--help"}, ProgramOptions{Env()});
  EXPECT_EQ(help.code, 2);
  EXPECT_NE(help.err.find("print the current and the latest version and do nothing else"), std::string::npos)
      << help.err;

  // The system layout as a normal user refuses before contacting anything.
  Serve();
  ::chmod(dir_.c_str(), 0755);
  // mkdtemp creates the directory with mode 0700, so it is opened up above to let this other user
  // in. Switching users needs the test itself to run as root; otherwise the child exits with 127
  // before the program starts.
  auto user = Run({"--check"}, 65534);
  EXPECT_EQ(user.code, 1);
  EXPECT_EQ(user.err, "orim-agent: update must run as root\n");
  // A server is available at this point, so the zero shows that the refusal came before any
  // contact.
  EXPECT_EQ(ops_->Count("POST /update/check"), 0);

  // The listing names it.
  auto listing = RunProgram({Program(), "help"}, ProgramOptions{Env()});
  EXPECT_NE(listing.out.find("install the newest signed release (--check: only print current and latest)"),
            std::string::npos)
      << listing.out << listing.err;
}

// Without a server (or when the server cannot check) the command checks by
// itself: the end-to-end program asks the local release service.
TEST_F(UpdateTest, CheckWithoutAServerAsksTheReleaseService) {
  fakes::ReleaseFake fake;
  // The temporary stream closes at the end of the statement, so the key file is complete before a
  // program reads it. It holds the public half of the fake's key, against which the release is
  // verified.
  std::ofstream(dir_ + "/release.pem") << fake.Key().PublicPEM();
  std::vector<std::string> env = Env();
  env.insert(env.end(), {"ORIM_AGENT_E2E=1", "ORIM_AGENT_RELEASE_URL=" + fake.BaseURL(),
                         "ORIM_AGENT_RELEASE_CA=" + fake.CAFile(), "ORIM_AGENT_RELEASE_HOSTS=" + fake.Host(),
                         "ORIM_AGENT_RELEASE_KEY_FILE=" + dir_ + "/release.pem"});
  auto version = RunProgram({ProgramE2E(), "--version"}, ProgramOptions{env});
  // "orim-agent " is 11 characters long and the version runs to the next space, so "orim-agent
  // 0.0.45 x" would give 0.0.45. Output shorter than 11 characters makes substr throw, which fails
  // the test.
  const std::string current = version.out.substr(11, version.out.find(' ', 11) - 11);
  auto check = [&] { return RunProgram({ProgramE2E(), "update", "--check", "--data-dir", data_}, ProgramOptions{env}); };

  // A release older than the running version counts as up to date, so no downgrade is offered. The
  // "automatic updates" line is absent because that setting is part of a server's answer.
  fake.SetRelease("0.0.1", {{"orim-agent_linux_amd64", "x"}});
  auto older = check();
  EXPECT_EQ(older.code, 0) << older.err;
  EXPECT_EQ(older.out, "current: " + current + "\nlatest:  0.0.1\nup to date\n");

  // The version is newer but has only a darwin binary, which makes it an error and not an
  // available update. The expected text names linux/amd64, so this test is tied to that platform.
  fake.SetRelease("99.0.0", {{"orim-agent_darwin_arm64", "x"}});
  auto missing = check();
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "current: " + current +
                             "\nlatest:  unknown (update: no server binary for this platform in the release "
                             "(linux/amd64, version 99.0.0))\n");

  // A server that cannot check (no updater) makes the command check itself.
  Serve();
  // The same 404 ends a plain update with an error in ApplyAsksTheServer; for --check it only
  // moves the question to the release service.
  ops_->Always("POST /update/check", {404, R"x({"error":"automatic updates are not part of this daemon (desktop app)"})x", nullptr});
  fake.SetRelease("99.0.0", {{"orim-agent_linux_amd64", "x"}});
  auto newer = check();
  EXPECT_EQ(newer.code, 0) << newer.err;
  EXPECT_EQ(newer.out, "current: " + current + "\nlatest:  99.0.0\na newer release is available: run `orim-agent update`\n");
  // The server was asked first, and just once, before the command fell back to its own check.
  EXPECT_EQ(ops_->Count("POST /update/check"), 1);
}

}  // namespace
}  // namespace orim::cli
