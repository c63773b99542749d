// background as a black box against a scripted operator socket: the usage
// rules, the submit input, the "unavailable" result of every failed
// exchange, and check's change-only reports with their cursor.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "cli/program.h"
#include "economy/economy.h"
#include "fakes/ops/ops.h"
#include "fakes/waitfor.h"
#include "json/json.h"
#include "store/lock.h"

namespace orim::cli {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::ProgramOptions;
using testing::RunProgram;

// The extra text lands inside the job object after expires_at, so it must be empty or start with a
// comma. The final two braces close the job and then the whole answer.
std::string Job(const std::string& status, const std::string& extra = "") {
  return R"({"status":"ok","job":{"id":"J1","model":"kelmo-1.2-economy","name":"Kelmo 1.2 Economy","status":")" +
         status +
         R"(","reserved_credits":2,"charged_credits":0.5,"created_at":"2026-01-01T00:00:00Z",)"
         R"("expires_at":"2026-01-02T00:00:00Z")" +
         extra + "}}";
}
// The text is pasted in without escaping, so callers must pass characters that are valid inside a
// JSON string.
std::string Succeeded(const std::string& text) {
  return Job("succeeded", R"(,"result":{"text":")" + text +
                              R"(","usage":{"input_tokens":3,"output_tokens":4,"cache_read_tokens":0}})");
}
// An answer with a status other than ok and no job, which the check tests use as a result worth
// reporting.
const std::string kFailure = R"({"status":"rate_limited","hint":"Wait and check again later."})";

// What the command prints for an answer: the result re-encoded compactly,
// HTML-safe.
std::string Printed(const std::string& answer) {
  // Neither step is checked before it is dereferenced, so this helper works only for answers that
  // parse and decode. Tests with a bad body compare against Unavailable() instead.
  auto v = json::ParseJSON(answer);
  auto r = economy::DecodeResult(*v);
  return *json::MarshalHTMLSafe(r->ToJSON());
}
std::string Unavailable() { return *json::MarshalHTMLSafe(economy::Fail("unavailable").ToJSON()); }

// A missing file gives an empty string, so a comparison with expected content fails instead of
// crashing.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Pairs a private folder tree with a fake operator server. A test queues answers, runs the real
// program against the same data folder, then compares its output with the requests that the fake
// logged.
class BackgroundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orim-bg-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    data_ = dir_ + "/data";
    fs::create_directories(dir_ + "/home");
    ops_ = std::make_unique<fakes::FakeOps>(data_);
    // The watch folder is not created here, so the first check also has to cope with a cursor path
    // whose parent is missing.
    cursor_ = dir_ + "/watch/job.cursor";
  }
  void TearDown() override {
    // The fake goes first, while the data folder it was given still exists.
    ops_.reset();
    fs::remove_all(dir_);
  }
  std::vector<std::string> Env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + dir_ + "/home", "ORIM_AGENT_CONFIG=" + dir_ + "/none.toml"};
  }
  // The data folder flag is added after the caller's words, so the subcommand stays directly
  // behind "background". The input becomes the program's standard input.
  testing::Ran Run(std::vector<std::string> words, const std::string& input = "") {
    std::vector<std::string> argv = {Program(), "background"};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back("--data-dir");
    argv.push_back(data_);
    return RunProgram(argv, ProgramOptions{Env()}, input);
  }
  // An empty argument selects the shared cursor_. Job J1 is fixed, so tests that need fresh state
  // must pass another cursor path.
  testing::Ran Check(const std::string& cursor = "") {
    return Run({"check", "--id", "J1", "--state", cursor.empty() ? cursor_ : cursor});
  }
  // Queues an answer for one request. Tests that expect several requests either call this before
  // each one or use Always on the fake.
  void Answer(const std::string& body, int status = 200) { ops_->Script("POST /background", {status, body, nullptr}); }

  std::string dir_, data_, cursor_;
  std::unique_ptr<fakes::FakeOps> ops_;
};

TEST_F(BackgroundTest, UsageRulesComeBeforeTheConfiguration) {
  // This configuration cannot be parsed, so a case that got as far as loading it would show a
  // different error from the one expected.
  std::ofstream(dir_ + "/broken.toml") << "this is = = not toml";
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir_ + "/home",
                                  "ORIM_AGENT_CONFIG=" + dir_ + "/broken.toml"};
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  } cases[] = {
      {{"submit", "--key", "k1"}, 1, "orim-agent: submit requires --can-wait and a stable --key\n"},
      {{"submit", "--can-wait"}, 1, "orim-agent: submit requires --can-wait and a stable --key\n"},
      {{"get"}, 1, "orim-agent: give --id\n"},
      {{"check", "--state", "/tmp/x"}, 1, "orim-agent: give --id\n"},
      {{"check", "--id", "J1"}, 1, "orim-agent: check requires --state, one private cursor per job\n"},
      {{"get", "--id", "J1", "extra"}, 2,
       "usage: orim-agent background get [--id UUID] [--key KEY --can-wait < input.json] [--state FILE] [config "
       "flags]\n"},
  };
  // The command line is built by hand because Run() would add --data-dir and point at the harmless
  // configuration path.
  for (const Case& c : cases) {
    std::vector<std::string> argv = {Program(), "background"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    auto r = RunProgram(argv, ProgramOptions{env});
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // With the rules met, the broken configuration is what fails.
  auto r = RunProgram({Program(), "background", "get", "--id", "J1"}, ProgramOptions{env});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("broken.toml"), std::string::npos) << r.err;
  // Neither the usage errors nor the configuration error may reach the server.
  EXPECT_EQ(ops_->Log().size(), 0u);
}

TEST_F(BackgroundTest, SubmitInput) {
  const std::string object = R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":100,"max_credits":1.5})";
  // Pads the object with spaces to exactly 65536 bytes. Trailing blanks are legal after a JSON
  // value, so this input still parses, and one more space is enough to go over the limit.
  const std::string exact = object + std::string(65536 - object.size(), ' ');
  struct Case {
    std::string name;
    std::string input;
    std::string err;  // empty: sent
  } cases[] = {
      {"exactly 65536 bytes", exact, ""},
      {"one byte more", exact + " ", "input is too large or unreadable"},
      {"unknown key", R"({"messages":[],"model":"x"})",
       "input must contain text messages, max_tokens and a positive max_credits budget only"},
      {"unknown key in a message", R"({"messages":[{"role":"user","content":"a","name":"b"}]})",
       "input must contain text messages, max_tokens and a positive max_credits budget only"},
      {"not an object", "[1]", "input must contain text messages, max_tokens and a positive max_credits budget only"},
      {"trailing data", object + " {}", "give one JSON input object"},
      {"trailing word", object + "\nx", "give one JSON input object"},
  };
  for (const Case& c : cases) {
    // The log grows over the loop, so each case is measured against its count at the start.
    const size_t before = ops_->Log().size();
    // An answer is ready even for inputs that must be refused, so a request sent by mistake would
    // be answered and show up as a success.
    Answer(Job("queued"));
    auto r = Run({"submit", "--key", "k-1", "--can-wait"}, c.input);
    if (c.err.empty()) {
      EXPECT_EQ(r.code, 0) << c.name << r.err;
      EXPECT_EQ(r.out, Printed(Job("queued")) + "\n") << c.name;
      ASSERT_EQ(ops_->Log().size(), before + 1) << c.name;
      // The body holds the input encoded anew: the padding of the 65536-byte case is gone and only
      // the object remains, wrapped with the operation, the key and can_wait.
      EXPECT_EQ(ops_->Log().back().body,
                R"({"operation":"submit","key":"k-1","can_wait":true,"input":{"messages":[{"role":"user",)"
                R"("content":"hi"}],"max_tokens":100,"max_credits":1.5}})")
          << c.name;
    } else {
      EXPECT_EQ(r.code, 1) << c.name;
      EXPECT_EQ(r.err, "orim-agent: " + c.err + "\n") << c.name;
      EXPECT_EQ(r.out, "") << c.name;
      // A refused input must be stopped on the client side, before any request is made.
      EXPECT_EQ(ops_->Log().size(), before) << c.name;
      ops_ = std::make_unique<fakes::FakeOps>(data_);  // drops the unused answer
    }
  }
}

TEST_F(BackgroundTest, FailedExchangesAreUnavailable) {
  // Four ways for an exchange to fail. The 409 row carries a body that says ok, which shows that
  // the HTTP status counts and not only the body.
  struct Case {
    std::string name;
    int status;
    std::string body;
  } cases[] = {
      {"server error", 500, R"({"error":"boom"})"},
      {"refused", 409, R"({"status":"ok"})"},
      {"unreadable 200", 200, "not json"},
      {"200 of the wrong shape", 200, R"({"status":7})"},
  };
  for (const Case& c : cases) {
    Answer(c.body, c.status);
    auto r = Run({"get", "--id", "J1"});
    EXPECT_EQ(r.code, 1) << c.name;
    // The failure is reported as a JSON result on standard output with exit code 1, while standard
    // error stays empty.
    EXPECT_EQ(r.out, Unavailable() + "\n") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
  // The printed result has to carry the advice text for this status, not just the status word.
  EXPECT_NE(Unavailable().find(std::string(economy::Advice("unavailable"))), std::string::npos);
  // The other operations, and what they send.
  ops_->Always("POST /background", {200, R"({"status":"ok","models":[]})", nullptr});
  auto models = Run({"models"});
  EXPECT_EQ(models.code, 0) << models.err;
  // The empty models list in the answer is left out of the printed result.
  EXPECT_EQ(models.out, "{\"status\":\"ok\"}\n");
  // Operations without input still send an input object, whose messages are null.
  EXPECT_EQ(ops_->Log().back().body, R"({"operation":"models","input":{"messages":null}})");
  auto get = Run({"get", "--id", "J1"});
  EXPECT_EQ(get.code, 0);
  EXPECT_EQ(ops_->Log().back().body, R"({"operation":"get","id":"J1","input":{"messages":null}})");
}

TEST_F(BackgroundTest, NoRunningServer) {
  ops_.reset();
  // The fake is already stopped. Removing the file here gives the same state whether or not the
  // fake deleted it, as removing a missing file is no error.
  fs::remove(data_ + "/daemon.json");
  auto r = Run({"get", "--id", "J1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orim-agent: the agent is not running (no daemon.json in " + data_ + ")\n");
}

TEST_F(BackgroundTest, OutputIsCompactAndHTMLSafe) {
  Answer(Succeeded("a<b>&c"));
  auto r = Run({"get", "--id", "J1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find(R"("text":"a\u003cb\u003e\u0026c")"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(": "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(", "), std::string::npos) << r.out;
  // The first newline is also the last character, so the output is exactly one line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
}

TEST_F(BackgroundTest, CheckReportsOnlyWhatIsNew) {
  // 200 letters plus one: a single character more than the preview shows, so it must be cut.
  const std::string text201 = std::string(200, 'a') + "b";
  // One check against the same cursor. The steps build on each other, so their order matters: a
  // failure is printed once, stays silent when repeated, and is printed again after a queued job
  // came in between. After the success, the last two steps must not contact the server at all.
  struct Step {
    std::string answer;  // empty: no request is expected
    std::string printed;
  } steps[] = {
      {Job("queued"), ""},
      {Job("processing"), ""},
      {kFailure, Printed(kFailure)},
      {kFailure, ""},
      {"garbage", Unavailable()},
      {Job("queued"), ""},
      {kFailure, Printed(kFailure)},
      {Succeeded(text201), "summary"},
      {"", ""},
      {"", ""},
  };
  // Counts the requests expected so far. It ends at 8 for the ten steps, because the two after the
  // success send none.
  int sent = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    if (!s.answer.empty()) Answer(s.answer);
    auto r = Check();
    // Unlike get, check exits with 0 even when the exchange failed and the "unavailable" result is
    // printed.
    EXPECT_EQ(r.code, 0) << i << r.err;
    EXPECT_EQ(r.err, "") << i;
    if (!s.answer.empty()) ++sent;
    EXPECT_EQ(ops_->Count("POST /background"), sent) << i;
    // "summary" is a marker in the table, not expected output. A success prints a short report
    // with a preview and the path of the file that holds the full result.
    if (s.printed == "summary") {
      const std::string file = cursor_ + ".result.json";
      EXPECT_EQ(r.out, R"({"charged_credits":0.5,"job_id":"J1","job_status":"succeeded","model":"kelmo-1.2-economy",)"
                       R"("name":"Kelmo 1.2 Economy","preview":")" +
                           std::string(200, 'a') + "…" + R"(","result_file":")" + file + R"(","status":"ok"})" + "\n")
          << i;
      // The file keeps the whole result with all 201 characters, in the same encoding that get
      // would print.
      EXPECT_EQ(ReadFile(file), Printed(s.answer) + "\n");
    } else {
      EXPECT_EQ(r.out, s.printed.empty() ? "" : s.printed + "\n") << i;
    }
  }
  EXPECT_EQ(ops_->Log().front().body, R"({"operation":"get","id":"J1","input":{"messages":null}})");
  // The cursor records the job as done; no temporary file is left.
  auto cur = json::ParseJSON(ReadFile(cursor_));
  ASSERT_TRUE(cur);
  EXPECT_EQ((*cur)["job_id"].Str(), "J1");
  EXPECT_TRUE((*cur)["done"].Bool());
  // The length matters: another test here shows that a cursor with a shorter digest is refused.
  EXPECT_EQ((*cur)["digest"].Str().size(), 64u);
  // Looks through the cursor's folder for leftover working files, which would mean that a write
  // was not finished by its rename or cleanup.
  for (const auto& e : fs::directory_iterator(fs::path(cursor_).parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".background-")) << e.path();
  }
}

TEST_F(BackgroundTest, PreviewAndFailedJobs) {
  // 199 letters and one two-byte letter make 200 characters but 201 bytes. The text appears whole,
  // so the limit counts characters, and a cut never falls inside a letter.
  Answer(Succeeded(std::string(199, 'x') + "م"));
  auto whole = Check();
  EXPECT_NE(whole.out.find(R"("preview":")" + std::string(199, 'x') + "م\""), std::string::npos) << whole.out;
  // A failed job: its whole result, once.
  const std::string failed = Job("failed", R"(,"error":{"code":"too_long","message":"the input is too long"})");
  // The first cursor has already recorded J1 as finished, so a check with it would ask nothing.
  // The failed job needs a cursor of its own.
  const std::string other = dir_ + "/failed.cursor";
  Answer(failed);
  auto first = Check(other);
  EXPECT_EQ(first.out, Printed(failed) + "\n");
  // No answer is queued for this check: a failed job is final too, so no request may follow. The
  // total of 2 below is one for the success and one for the failure.
  auto again = Check(other);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.code, 0);
  EXPECT_FALSE(fs::exists(other + ".result.json"));
  EXPECT_EQ(ops_->Count("POST /background"), 2);
}

TEST_F(BackgroundTest, CursorsThatAreLeftAlone) {
  fs::create_directories(dir_ + "/c");
  const std::string other_job = dir_ + "/c/other";
  // A well-formed cursor with a digest of full length, so the foreign job id is the only reason to
  // refuse it.
  const std::string other_text = R"({"job_id":"J2","digest":")" + std::string(64, 'a') + "\"}\n";
  std::ofstream(other_job) << other_text;
  const std::string short_digest = dir_ + "/c/short";
  // Here the job id is right, and the three-character digest is the only fault.
  std::ofstream(short_digest) << R"({"job_id":"J1","digest":"abc"})";
  const std::string big = dir_ + "/c/big";
  // Valid JSON for the right job, but 4100 trailing spaces make it too large. It gets the same
  // message as a path that is not a regular file.
  std::ofstream(big) << R"({"job_id":"J1","digest":")" + std::string(64, 'a') + "\"}" + std::string(4100, ' ');
  const std::string folder = dir_ + "/c/folder";
  fs::create_directories(folder);
  const std::string link = dir_ + "/c/link";
  // The link leads to a regular file, so it must be refused for being a link and not for what it
  // points to.
  fs::create_symlink(other_job, link);
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {other_job, "cursor is invalid or belongs to another job; existing file preserved"},
      {short_digest, "cursor is invalid or belongs to another job; existing file preserved"},
      {big, "cursor must be a regular file"},
      {folder, "cursor must be a regular file"},
      {link, "cursor must be a regular file"},
  };
  for (const Case& c : cases) {
    // symlink_status does not follow links, so the link counts as no file here. The folder and the
    // link are therefore skipped in the comparison of contents.
    const bool is_file = fs::is_regular_file(fs::symlink_status(c.path));
    const std::string before = is_file ? ReadFile(c.path) : "";
    Answer(Job("queued"));
    auto r = Check(c.path);
    EXPECT_EQ(r.code, 1) << c.path;
    EXPECT_EQ(r.err, "orim-agent: " + c.err + "\n") << c.path;
    EXPECT_EQ(r.out, "") << c.path;
    if (is_file) {
      EXPECT_EQ(ReadFile(c.path), before) << c.path;
    }
  }
  EXPECT_EQ(ReadFile(other_job), other_text);
  EXPECT_TRUE(fs::is_symlink(link));
  // A result file of another job is not replaced.
  const std::string cur = dir_ + "/c/mine";
  // Swaps the first J1, which is the job's id, for J9. The file is thus a valid result, but of
  // another job. The cursor itself does not exist, so only the result file can cause the refusal.
  std::ofstream(cur + ".result.json") << Succeeded("x").replace(Succeeded("x").find("J1"), 2, "J9") << "\n";
  Answer(Succeeded("mine"));
  auto r = Check(cur);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orim-agent: result file belongs to unrelated data; preserved\n");
  EXPECT_NE(ReadFile(cur + ".result.json").find("J9"), std::string::npos);
}

TEST_F(BackgroundTest, ALockedCursorIsLeftToTheOtherCheck) {
  fs::create_directories(fs::path(cursor_).parent_path());
  {
    // The test process holds the lock until the block ends, as another running check would.
    auto lock = store::LockLocalFile(cursor_);
    ASSERT_TRUE(lock) << lock.error().What();
    Answer(kFailure);
    auto r = Check();
    // Finding the cursor locked is no error: the check leaves quietly with nothing printed.
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  // The same answer is queued both times, so this result does not depend on whether the locked
  // check used one up. It is still printed as new, which shows that the locked check recorded
  // nothing.
  Answer(kFailure);
  auto r = Check();
  EXPECT_EQ(r.out, Printed(kFailure) + "\n");
}

TEST_F(BackgroundTest, TwoChecksAtOnceReportOnce) {
  // The fake holds both answers until both requests are in.
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  // Each request counts itself, wakes the other and waits until the count is 2. Without this, one
  // check could finish before the other began, and the test would not cover the overlap.
  auto hold = [&] {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    fakes::AwaitOrEnd(cv, lock, [&] { return waiting >= 2; }, "both callers");
  };
  ops_->Always("POST /background", {200, kFailure, hold});
  // The threads write these results, so they may be read only after both joins.
  testing::Ran a, b;
  std::thread ta([&] { a = Check(); });
  std::thread tb([&] { b = Check(); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(b.code, 0);
  // Exactly one of the two outputs is non-empty. Which check wins is left open, so the next line
  // compares the two joined together.
  EXPECT_EQ((a.out.empty() ? 0 : 1) + (b.out.empty() ? 0 : 1), 1) << a.out << "|" << b.out;
  EXPECT_EQ(a.out + b.out, Printed(kFailure) + "\n");
}

// The exchange's time budget: a server that never answers gives the
// "unavailable" result when the budget ends (here the caller's deadline,
// which the 25 s budget is taken from).
TEST(BackgroundTimeout, SilentServerIsUnavailable) {
  // This test calls the command in its own process and not as a program, because it has to pass in
  // a context with a short deadline. It therefore sets up its folder without the fixture.
  char tmpl[] = "/tmp/orim-bgt-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    // Declared before the fake, so that they outlive its last hook call.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    fakes::FakeOps ops(dir + "/data");
    // The hook keeps the answer back until release is set, so within the one-second deadline the
    // server looks silent.
    ops.Always("POST /background", {200, kFailure, [&] {
                                      std::unique_lock lock(mu);
                                      fakes::AwaitOrEnd(cv, lock, [&] { return release; }, "the test's release",
                                                        std::chrono::seconds(60));
                                    }});
    std::ostringstream out, err;
    Env env;
    env.Stdout = &out;
    env.Stderr = &err;
    env.LookupEnv = base::MapEnv({{"ORIM_AGENT_CONFIG", dir + "/none.toml"}, {"HOME", dir}});
    auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::seconds(1));
    const int code = cli::Run(ctx, env, std::vector<std::string>{"background", "get", "--id", "J1", "--data-dir", dir + "/data"});
    cancel();
    {
      // The flag is set under the mutex and then announced, so the waiting hook cannot miss it.
      // The fake is destroyed at the end of this block, and its hook has to be able to finish by
      // then.
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out.str(), Unavailable() + "\n");
  }
  // The folder is removed only after the block has destroyed the fake that was given a path inside
  // it.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orim::cli
