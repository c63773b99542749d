// The desktop window's chunked uploads and remote-access switch, served in
// process with the window's mark (and over the TCP listener, where they do
// not exist): chunk limits and index forms, commits as a task file and as an
// avatar, expiry, the live-upload cap, the restart, concurrent commits, and
// the switch over a stand-in control.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/agent_routes.h"
#include "api/desktop_request.h"
#include "api/desktop_uploads.h"

namespace orim::api::testing {
namespace {

namespace fs = std::filesystem;

// One full chunk: 1048576 bytes, the same number the server reports as chunk_size. Twenty-five of
// them make 26214400, the reported max_size, so index 24 is the last one a file can use.
constexpr size_t kMiB = 1 << 20;

// A control whose answers the test sets; it records what it was asked.
class FakeRemote : public RemoteAccess {
 public:
  // Returns a copy taken under the lock, so the caller never holds a reference into state while
  // SetRemote changes it.
  api::RemoteState RemoteState() override {
    std::lock_guard lock(mu);
    return state;
  }
  Result<api::RemoteState> SetRemote(const base::Context&, bool on, const std::string& bind) override {
    std::lock_guard lock(mu);
    // The request is recorded before the failure check, so a test can see what was asked even when
    // the change is refused.
    asked.emplace_back(on, bind);
    // Returning here, ahead of every assignment, is what keeps state untouched on a refusal; the
    // switch test relies on it.
    if (fail) return *fail;
    state.On = on;
    if (!bind.empty()) state.Bind = bind;
    state.URL = on ? "http://" + state.Bind + ":8790/" : "";
    return state;
  }
  // Guards state, fail and asked. It is not recursive, so a test must release it before sending a
  // request that reaches this control.
  std::mutex mu;
  api::RemoteState state{.On = false, .Bind = "127.0.0.1", .Port = 8790, .URL = "", .Err = "", .Addresses = {"127.0.0.1", "192.168.1.5"}};
  // While set, SetRemote returns this error; an empty optional lets the change through.
  std::optional<orim::Error> fail;
  // One (on, bind) pair for each SetRemote call, in call order, refused ones included.
  std::vector<std::pair<bool, std::string>> asked;
};

// Fixture that adds one task, an owner and a signed-in session, then turns on uploads and the
// remote switch. The helpers all work on the same dir_ and token_, so a test can send a request
// and then look at the folder on disk.
class DesktopUploadsTest : public DomainRoutesTest {
 public:
  void SetUp() override {
    DomainRoutesTest::SetUp();
    store::NewTask nt;
    nt.Prompt = "p";
    nt.Title = "t";
    auto t = st_->AddTask(ctx_, nt);
    ASSERT_TRUE(t) << t.error().What();
    task_ = t->ID;
    // Must be set before Enable, which hands this path to the server; the tests also use it to
    // inspect upload folders directly.
    dir_ = cfg_.HomeDir + "/run/uploads";
    // The window signs in like a browser does; its requests carry the
    // session (the window bridge never grants same-user trust).
    ASSERT_TRUE(*st_->CreateOwner(ctx_, "x", api_clocks_.UnixSeconds()));
    auto session = api_->Auth->NewOwnerSession(ctx_, "127.0.0.1", "desktop");
    ASSERT_TRUE(session);
    token_ = session->Token;
    Enable();
  }
  // The server's uploads and switch, on a fresh server when asked (a
  // restart of the program).
  void Enable() {
    // A fatal assertion only leaves this helper, not the test that called it.
    ASSERT_TRUE(api_->EnableDesktopUploads(dir_));
    api_->EnableDesktopRemote(remote_);
  }
  // The true argument is the window's mark. The TCP test calls ServeAs with false there to show
  // that the same session without the mark gets 404.
  httpd::InProcessResponse Win(const std::string& method, const std::string& target, const std::string& body = "") {
    return ServeAs(*api_, ctx_, token_, method, target, true, body);
  }
  // Starts an upload and returns its id. It uses EXPECT because a fatal assertion cannot be used
  // in a function that returns a value; an unreadable reply yields an empty id.
  std::string Create() {
    auto a = Win("POST", "/api/uploads");
    EXPECT_EQ(a.status, 200) << a.body;
    auto v = json::ParseJSON(a.body);
    return v ? std::string((*v)["id"].Str()) : "";
  }
  // The index goes into the path as given text, so the caller decides its exact form.
  httpd::InProcessResponse Put(const std::string& id, const std::string& index, const std::string& data) {
    return Win("PUT", "/api/uploads/" + id + "/" + index, data);
  }
  // The extra text is pasted in behind the id, so it must start with a comma: ,"name":"f.bin"
  // gives {"upload_id":"...","name":"f.bin"}.
  httpd::InProcessResponse Commit(const std::string& id, const std::string& extra = "") {
    return Win("POST", "/api/tasks/" + std::to_string(task_) + "/files/commit",
               R"({"upload_id":")" + id + "\"" + extra + "}");
  }
  // Sets the folder's time back by the given age on the server's clock.
  void Age(const std::string& id, std::chrono::seconds age) {
    // Counted back from the server's clock rather than the system's, because expiry is judged
    // against the former.
    const auto when = api_clocks_.Wall() - age;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    const timespec t{static_cast<time_t>(secs), 0};
    // Access and modification time are both set to the same moment.
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/" + id).c_str(), times, 0), 0);
  }

  int64_t task_ = 0;
  std::string dir_;
  std::string token_;  // the window's session
  // Shared with the server, so the tests can set its answers and read its record while the server
  // uses it. Enable hands over the same object again after a restart.
  std::shared_ptr<FakeRemote> remote_ = std::make_shared<FakeRemote>();
};

TEST_F(DesktopUploadsTest, TheLargestFileCommitsInChunksOfAnyOrder) {
  const std::string id = Create();
  // A second upload, made only to read the limits; the comparison starts at chunk_size because the
  // id before it differs each time.
  auto created = Win("POST", "/api/uploads");
  EXPECT_EQ(created.body.substr(created.body.find("\"chunk_size\"")), R"("chunk_size":1048576,"max_size":26214400})");
  // Last chunk first, chunk 3 twice (the second replaces the first and is
  // not counted twice).
  std::string whole;
  // Each chunk is filled with its own letter, 'a' to 'y', so chunks joined in the wrong order
  // would show in the final comparison.
  for (int i = 0; i < 25; ++i) whole += std::string(kMiB, static_cast<char>('a' + i));
  auto first = Put(id, "24", whole.substr(24 * kMiB));
  // The total counts the bytes stored so far, not the position in the file: one chunk at index 24
  // gives 1048576.
  EXPECT_EQ(first.body, R"({"index":24,"size":1048576,"total":1048576})");
  EXPECT_EQ(Put(id, "3", std::string(kMiB, 'z')).status, 200);
  for (int i = 0; i < 24; ++i) {
    auto a = Put(id, std::to_string(i), whole.substr(static_cast<size_t>(i) * kMiB, kMiB));
    ASSERT_EQ(a.status, 200) << i << " " << a.body;
  }
  // Chunk 3 is already stored, so this replaces it and the total stays at 26214400. Adding it
  // again would give 27262976, past the maximum.
  EXPECT_EQ(Put(id, "3", whole.substr(3 * kMiB, kMiB)).body, R"({"index":3,"size":1048576,"total":26214400})");

  auto done = Commit(id, R"(,"name":"big.bin","kind":null)");
  ASSERT_EQ(done.status, 200) << done.body;
  auto v = json::ParseJSON(done.body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["size"].Int(), 26214400);
  EXPECT_EQ((*v)["name"].Str(), "big.bin");
  std::ifstream saved(std::string((*v)["path"].Str()), std::ios::binary);
  // The form with both end iterators also compares lengths, so a truncated or overlong file fails
  // too.
  EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(saved), {}, whole.begin(), whole.end()));
  EXPECT_FALSE(fs::exists(dir_ + "/" + id));
  // A successful commit uses the upload up, so a second one finds nothing.
  EXPECT_EQ(Commit(id).body, R"({"detail":"upload not found"})");
}

TEST_F(DesktopUploadsTest, ChunkRefusals) {
  const std::string id = Create();
  ASSERT_EQ(Put(id, "0", std::string(kMiB, 'a')).status, 200);
  const std::string index = R"({"detail":"index must be 0..24"})";
  // The j delimiter is needed because the text itself contains a parenthesis followed by a quote,
  // which would end a plain raw string early.
  const std::string too_large = R"j({"detail":"chunk too large (max 1048576 bytes)"})j";
  // The rows run in order against one upload that already holds chunk 0. That is why the accepted
  // chunk 1 reports 2097152, two full chunks. The index must be plain decimal: a leading zero, a
  // sign or an encoded space is refused like an out-of-range number. An id with capital letters is
  // not found.
  struct Case {
    std::string target, body;
    int status;
    std::string want;
  } cases[] = {
      {id + "/07", "x", 422, index},
      {id + "/+7", "x", 422, index},
      {id + "/25", "x", 422, index},
      {id + "/-1", "x", 422, index},
      {id + "/%207", "x", 422, index},
      {id + "/1", std::string(kMiB + 1, 'b'), 413, too_large},
      {id + "/1", std::string(kMiB, 'b'), 200, R"({"index":1,"size":1048576,"total":2097152})"},
      {std::string(32, 'f') + "/1", "x", 404, R"({"detail":"upload not found"})"},
      {"ABCDEF" + id.substr(6) + "/1", "x", 404, R"({"detail":"upload not found"})"},
  };
  for (const Case& c : cases) {
    auto a = Win("PUT", "/api/uploads/" + c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
    EXPECT_EQ(a.body, c.want) << c.target;
  }
  // The 25 MB total counts the chunks stored under other indexes.
  for (int i = 2; i < 25; ++i) ASSERT_EQ(Put(id, std::to_string(i), std::string(kMiB, 'c')).status, 200);
  // All 25 indexes are now full, at exactly 26214400 bytes. Sending index 24 again still fits
  // because the bytes it replaces are not counted a second time.
  EXPECT_EQ(Put(id, "24", std::string(kMiB, 'd')).status, 200);
}

TEST_F(DesktopUploadsTest, CommitRefusalsLeaveTheUpload) {
  const std::string kb(1000, 'k');
  const std::string mb(kMiB, 'm');
  // An empty want marks a row whose commit is accepted. Only the last chunk may be short: 1000
  // bytes at index 0 are fine alone, but refused once index 1 exists.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> chunks;
    int status;
    std::string want;
  } cases[] = {
      {"nothing sent", {}, 422, R"({"detail":"no chunks uploaded"})"},
      {"a gap", {{"0", mb}, {"1", mb}, {"3", mb}}, 422, R"({"detail":"chunk 2 is missing"})"},
      {"no first chunk", {{"1", mb}}, 422, R"({"detail":"chunk 0 is missing"})"},
      {"a short chunk before the last", {{"0", kb}, {"1", mb}}, 422, R"({"detail":"chunk 0 is short"})"},
      {"one short chunk alone", {{"0", kb}}, 200, ""},
      {"a short last chunk", {{"0", mb}, {"1", kb}}, 200, ""},
  };
  for (const Case& c : cases) {
    const std::string id = Create();
    for (const auto& [i, data] : c.chunks) ASSERT_EQ(Put(id, i, data).status, 200) << c.name;
    auto a = Commit(id, R"(,"name":"f.bin")");
    EXPECT_EQ(a.status, c.status) << c.name << " " << a.body;
    if (!c.want.empty()) {
      EXPECT_EQ(a.body, c.want) << c.name;
      // The folder must survive a refusal, since the client may still send what is missing.
      EXPECT_TRUE(fs::is_directory(dir_ + "/" + id)) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(dir_ + "/" + id)) << c.name;
    }
  }
  // A failed commit keeps the upload: the missing chunk then completes it.
  const std::string id = Create();
  for (const char* i : {"0", "1", "3"}) ASSERT_EQ(Put(id, i, mb).status, 200);
  EXPECT_EQ(Commit(id).status, 422);
  ASSERT_EQ(Put(id, "2", mb).status, 200);
  auto done = Commit(id);
  ASSERT_EQ(done.status, 200) << done.body;
  // With no name in the request the saved file is called "file".
  EXPECT_EQ(json::ParseJSON(done.body)->operator[]("name").Str(), "file");

  // Bodies, tasks and stray entries that are not chunks.
  const std::string other = Create();
  ASSERT_EQ(Put(other, "0", kb).status, 200);
  // These entries are put on disk behind the server's back: a directory with a chunk's name, an
  // index with a leading zero, and a temporary file. Had any counted as a later chunk, the
  // 1000-byte chunk 0 would be refused as short.
  fs::create_directories(dir_ + "/" + other + "/1.part");
  std::ofstream(dir_ + "/" + other + "/01.part") << mb;
  std::ofstream(dir_ + "/" + other + "/2.part.tmp") << mb;
  EXPECT_EQ(Win("POST", "/api/tasks/999999/files/commit", R"({"upload_id":")" + other + R"("})").body,
            R"({"detail":"not found"})");
  EXPECT_EQ(Win("POST", "/api/tasks/x/files/commit", R"({"upload_id":")" + other + R"("})").status, 422);
  // An overlong id is refused as invalid input with 422, not reported as a missing upload with
  // 404.
  EXPECT_EQ(Commit(std::string(65, 'a')).status, 422);
  EXPECT_EQ(Commit(other, R"(,"kind":")" + std::string(33, 'k') + "\"").status, 422);
  auto lone = Commit(other);
  ASSERT_EQ(lone.status, 200) << lone.body;
  // Just the 1000 bytes of chunk 0, so the stray entries added nothing and the refused commits
  // before left the upload intact.
  EXPECT_EQ(json::ParseJSON(lone.body)->operator[]("size").Int(), 1000);
}

TEST_F(DesktopUploadsTest, StaleUploadsAndTheLiveCap) {
  // 61 minutes after its last chunk an upload is gone, for a chunk and for
  // a commit; 59 minutes is still in time.
  const std::string put_late = Create();
  const std::string commit_late = Create();
  const std::string in_time = Create();
  for (const std::string& id : {put_late, commit_late, in_time}) ASSERT_EQ(Put(id, "0", "x").status, 200);
  Age(put_late, std::chrono::minutes(61));
  Age(commit_late, std::chrono::minutes(61));
  Age(in_time, std::chrono::minutes(59));
  EXPECT_EQ(Put(put_late, "1", "x").body, R"({"detail":"upload not found"})");
  // The late request does more than fail: the expired folder is removed from disk as well.
  EXPECT_FALSE(fs::exists(dir_ + "/" + put_late));
  EXPECT_EQ(Commit(commit_late).body, R"({"detail":"upload not found"})");
  EXPECT_FALSE(fs::exists(dir_ + "/" + commit_late));
  // A chunk touches the folder: the upload lives another hour.
  ASSERT_EQ(Put(in_time, "0", "y").status, 200);
  // Puts the folder's time at the server's present moment, so this upload counts as live in the
  // cap check below.
  Age(in_time, std::chrono::minutes(0));

  // Eight live uploads; stale ones and stray entries do not count, and the
  // sweep removes them.
  std::vector<std::string> ids = {in_time};
  while (ids.size() < 8) ids.push_back(Create());
  // Has the length and letters of a real id, so it is its age of two hours that gets it removed,
  // not its name.
  const std::string stale = std::string(32, 'e');
  fs::create_directories(dir_ + "/" + stale);
  Age(stale, std::chrono::hours(2));
  std::ofstream(dir_ + "/stray") << "x";
  fs::create_directories(dir_ + "/not-an-upload");
  auto ninth = Win("POST", "/api/uploads");
  // The sweep has cleared the extra entries, yet eight live uploads remain, so the request is
  // still refused.
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.body, R"({"detail":"too many uploads in progress"})");
  for (const char* gone : {"stray", "not-an-upload"}) EXPECT_FALSE(fs::exists(dir_ + "/" + gone)) << gone;
  EXPECT_FALSE(fs::exists(dir_ + "/" + stale));
  // A chunk is needed first, because a commit with none is refused and would not free the slot.
  ASSERT_EQ(Put(ids[1], "0", "z").status, 200);
  ASSERT_EQ(Commit(ids[1]).status, 200);
  EXPECT_EQ(Win("POST", "/api/uploads").status, 200);
  // The upload created just before took the freed slot, which brings the count back to eight.
  EXPECT_EQ(Win("POST", "/api/uploads").status, 429);
}

TEST_F(DesktopUploadsTest, ARestartEmptiesTheFolder) {
  const std::string id = Create();
  ASSERT_EQ(Put(id, "0", "x").status, 200);
  // The new server starts without the domain and the uploads, so both are attached again before
  // the next request. The session token from SetUp stays in use.
  Serve(cfg_, true);
  api_->UseDomain(dom_->Bundle());
  Enable();
  EXPECT_TRUE(fs::is_empty(dir_));
  // Owner-only access, mode 0700, must hold after the folder is remade.
  EXPECT_EQ((fs::status(dir_).permissions() & fs::perms::all), fs::perms::owner_all);
  EXPECT_EQ(Put(id, "1", "x").body, R"({"detail":"upload not found"})");
  EXPECT_EQ(Commit(id).body, R"({"detail":"upload not found"})");
  // A folder that cannot be made again stops the start.
  Serve(cfg_, true);
  // A regular file stands where a parent directory would be needed, so creating the folder below
  // it must fail.
  std::ofstream(cfg_.HomeDir + "/blocker") << "x";
  auto blocked = api_->EnableDesktopUploads(cfg_.HomeDir + "/blocker/uploads");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().What().starts_with("uploads: ")) << blocked.error().What();
}

TEST_F(DesktopUploadsTest, OfTwoConcurrentCommitsOneWins) {
  // Which commit gets there first depends on thread timing, so the race is run several times.
  for (int round = 0; round < 5; ++round) {
    const std::string id = Create();
    ASSERT_EQ(Put(id, "0", std::string(kMiB, 'a')).status, 200);
    ASSERT_EQ(Put(id, "1", std::string(kMiB, 'b')).status, 200);
    // Each thread writes its own element, and both are joined before the array is read, so no lock
    // is needed.
    int statuses[2] = {0, 0};
    std::thread a([&] { statuses[0] = Commit(id).status; });
    std::thread b([&] { statuses[1] = Commit(id).status; });
    a.join();
    b.join();
    // Either thread may win; sorting puts the 200 before the 404 whichever it was.
    std::sort(std::begin(statuses), std::end(statuses));
    EXPECT_EQ(statuses[0], 200) << round;
    EXPECT_EQ(statuses[1], 404) << round;
  }
}

TEST_F(DesktopUploadsTest, TheAvatarCommitTakesTheJoinedChunks) {
  json::Value eve = Make("Eve");
  // Longer than one chunk, so the image has to be joined from two parts; the tail is sent first to
  // show that arrival order does not matter.
  const std::string image = PNG(8, 8, kMiB + 100);
  const std::string id = Create();
  ASSERT_EQ(Put(id, "1", image.substr(kMiB)).status, 200);
  ASSERT_EQ(Put(id, "0", image.substr(0, kMiB)).status, 200);
  auto a = Win("POST", Path(eve, "/avatar/commit"), R"({"upload_id":")" + id + R"("})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(fs::exists(dir_ + "/" + id));
  auto got = Do("GET", Path(eve, "/avatar"));
  // Comparing the bytes read back with the original proves the join, not just the status.
  EXPECT_EQ(got.body, image);
}

TEST_F(DesktopUploadsTest, TheSixRoutesDoNotExistOverTCP) {
  // A signed-in owner with a session cookie, no same-user trust.
  same_user_ = false;
  const std::string cookie = "Cookie: orim_agent_session=" + token_;
  const std::string id = Create();  // in process, through the same session
  // Shows that the cookie is accepted over TCP, so the 404s below cannot be blamed on a failed
  // sign-in.
  EXPECT_EQ(Do("GET", "/api/status", "", {cookie}).status, 200);
  // The rows name a real upload and a real task where they can, so a 404 comes from the missing
  // route rather than from a missing object.
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"POST", "/api/uploads", ""},
      {"PUT", "/api/uploads/" + id + "/0", "x"},
      {"POST", "/api/tasks/" + std::to_string(task_) + "/files/commit", R"({"upload_id":")" + id + R"("})"},
      {"POST", "/api/agents/eve/avatar/commit", R"({"upload_id":")" + id + R"("})"},
      {"GET", "/api/desktop/remote-access", ""},
      {"PUT", "/api/desktop/remote-access", R"({"on":true})"},
  };
  for (const Case& c : cases) {
    auto a = Do(c.method, c.target, c.body, {cookie, "Content-Type: application/json"});
    EXPECT_EQ(a.status, 404) << c.target;
    // The general "not found" body, as opposed to the "upload not found" that the upload handlers
    // answer with.
    EXPECT_EQ(a.body, R"({"detail":"not found"})") << c.target;
    // An in-process request without the window's mark is no different.
    auto plain = ServeAs(*api_, ctx_, token_, c.method, c.target, false, c.body);
    EXPECT_EQ(plain.status, 404) << c.target;
  }
  EXPECT_TRUE(remote_->asked.empty());
  // The folder is still there and empty: the chunk was not stored and the commits did not remove
  // it.
  EXPECT_TRUE(fs::is_empty(dir_ + "/" + id));
}

TEST_F(DesktopUploadsTest, TheRemoteSwitch) {
  EXPECT_EQ(Win("GET", "/api/desktop/remote-access").body,
            R"({"on":false,"bind":"127.0.0.1","port":8790,"url":"","error":"","addresses":["127.0.0.1","192.168.1.5"]})");
  // An absent asked means the request must be refused before it reaches the control. The wrapped
  // row shows that the error is recognised under an added message. A null bind is passed on as an
  // empty string, like a missing one. The row that succeeds has to stay last, because it leaves On
  // true and the rows before it expect false.
  struct Case {
    const char* name;
    std::string body;
    std::optional<orim::Error> fail;
    int status;
    std::string want;  // the whole body; empty: not compared
    std::optional<std::pair<bool, std::string>> asked;
  } cases[] = {
      {"declined", R"({"on":true})", orim::Error(kErrRemoteNotConfirmed, "remote access was not confirmed"), 409,
       R"({"detail":"not confirmed"})", std::make_pair(true, std::string())},
      {"declined, wrapped", R"({"on":true,"bind":"192.168.1.5"})",
       Wrap(orim::Error(kErrRemoteNotConfirmed, "remote access was not confirmed"), "remote"), 409,
       R"({"detail":"not confirmed"})", std::make_pair(true, std::string("192.168.1.5"))},
      {"a bad bind", R"({"on":true,"bind":"10.9.9.9"})",
       orim::Error(kErrRemoteBadBind, "not an address remote access may bind: \"10.9.9.9\""), 422,
       R"({"detail":"not an address remote access may bind: \"10.9.9.9\""})",
       std::make_pair(true, std::string("10.9.9.9"))},
      {"another failure", R"({"on":false})", orim::Error("listen tcp: address in use"), 500, "",
       std::make_pair(false, std::string())},
      {"no on", R"({"bind":"127.0.0.1"})", std::nullopt, 422, "", std::nullopt},
      {"a long bind", R"({"on":true,"bind":")" + std::string(65, '1') + R"("})", std::nullopt, 422, "",
       std::nullopt},
      {"switched on, bind null", R"({"on":true,"bind":null})", std::nullopt, 200,
       R"({"on":true,"bind":"127.0.0.1","port":8790,"url":"http://127.0.0.1:8790/","error":"","addresses":["127.0.0.1","192.168.1.5"]})",
       std::make_pair(true, std::string())},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(remote_->mu);
      // Assigned for each row, so an empty value also clears the failure left by the row before.
      remote_->fail = c.fail;
      remote_->asked.clear();
    }
    auto a = Win("PUT", "/api/desktop/remote-access", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << " " << a.body;
    if (!c.want.empty()) {
      EXPECT_EQ(a.body, c.want) << c.name;
    }
    // Taken only after the request has returned; holding it during the request would block the
    // control's own lock.
    std::lock_guard lock(remote_->mu);
    if (c.asked) {
      ASSERT_EQ(remote_->asked.size(), 1u) << c.name;
      EXPECT_EQ(remote_->asked[0], *c.asked) << c.name;
    } else {
      EXPECT_TRUE(remote_->asked.empty()) << c.name;
    }
    // A refused change leaves the state as it was.
    if (c.status != 200) {
      EXPECT_FALSE(remote_->state.On) << c.name;
    }
  }
}

}  // namespace
}  // namespace orim::api::testing
