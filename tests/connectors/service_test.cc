/*
 * Drives Service over the fixture's store and registry and checks its answers, settings rows,
 * stored states and events as text. AddText and UpdateText turn a JSON body into a request, and
 * Answer flattens the result into one string. Testing a connector goes through the Probe hook,
 * which the fixture replaces with a fake that counts the call, waits at gate_ if there is one,
 * runs during_ and reports ok. With the gate and that callback a test can hold a probe open, or
 * change the connector in the middle of it, without relying on timing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "connectors/mcp_peers.h"
#include "connectors/service.h"
#include "fakes/waitfor.h"
#include "registry/registry_fixture.h"

namespace orim::connectors {
namespace {

using registry::testing::ParseObj;
using registry::testing::Text;

// A gate a probe waits at until the test opens it.
struct Gate {
  std::mutex mu;
  // Shared by probes waiting for open and tests waiting for entered, so both sides use notify_all:
  // waking a single waiter could pick one whose condition still fails.
  std::condition_variable cv;
  // Guarded by mu, like entered. Nothing closes the gate again, so probes that come after Open
  // pass straight through.
  bool open = false;
  int entered = 0;
  void Open() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    cv.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lk(mu);
    // Counted and announced before the wait, so WaitEntered returns while the probe is still held
    // here.
    ++entered;
    cv.notify_all();
    fakes::AwaitOrEnd(cv, lk, [&] { return open; }, "the test to open the gate", std::chrono::seconds(60));
  }
  // The count never goes down: n is the total of arrivals since the gate was made, not the number
  // waiting now.
  void WaitEntered(int n) {
    std::unique_lock<std::mutex> lk(mu);
    fakes::AwaitOrEnd(cv, lk, [&] { return entered >= n; }, "callers at the gate");
  }
};

class ServiceTest : public registry::testing::RegistryTest {
 protected:
  // The base SetUp has to run first, because the service is built on its reg_ and st_.
  void SetUp() override {
    RegistryTest::SetUp();
    svc_ = New(reg_->Cfg, st_.get(), reg_.get(), nullptr);
    svc_->Logf = [this](std::string_view l) {
      std::lock_guard<std::mutex> g(log_mu_);
      log_.emplace_back(l);
    };
    svc_->Probe = [this](const base::Context&, const std::string&, const json::Obj&, const ProbeOptions&) {
      // Counted before the gate, so that probes_ includes a probe that is still blocked.
      ++probes_;
      if (gate_) gate_->Pass();
      // Runs inside the probe: the service has already chosen the entry to test but has no result
      // yet. That is the window the edit and removal tests need.
      if (during_) during_();
      return ProbeState("ok", {"t1", "t2"}, "");
    };
  }

  // A member that is missing or of the wrong type leaves its request field at the default. The
  // server is the exception: it is passed on whatever its type, with HasServer set, so that
  // {"server":null} and {"server":"text"} reach the service's own checks.
  std::string AddText(std::string_view body, const Guard& guard = {}) {
    json::Obj b = ParseObj(body);
    AddRequest r;
    if (b.Val("name").IsString()) r.Name = std::string(b.Val("name").Str());
    if (b.Val("template").IsString()) r.Template = std::string(b.Val("template").Str());
    if (b.Val("values").IsObj()) r.Values = *b.Val("values").IfObj();
    if (b.Has("server")) {
      r.Server = b.Val("server");
      r.HasServer = true;
    }
    return Answer(svc_->Add(ctx_, r, guard));
  }
  std::string UpdateText(const std::string& name, std::string_view body, const Guard& guard = {}) {
    json::Obj b = ParseObj(body);
    EditRequest r;
    if (b.Val("values").IsObj()) r.Values = *b.Val("values").IfObj();
    r.Server = b.Val("server");
    // Set only for a JSON boolean, so a body without "enabled" is not taken as a request to switch
    // off.
    if (b.Val("enabled").IsBool()) r.Enabled = b.Val("enabled").Bool();
    if (b.Val("new_name").IsString()) r.NewName = std::string(b.Val("new_name").Str());
    return Answer(svc_->Update(ctx_, name, r, guard));
  }
  static std::string Answer(const Result<json::Obj>& r) {
    if (r) return Text(*r);
    // Field errors are looked for first, because the plain form would lose which field was
    // refused. A taken name gives: errors {"name":"..."}, an unknown connector gives: error
    // unknown connector nope.
    if (const auto* f = As<FieldErrors>(r.error())) return "errors " + f->MarshalJSON();
    return "error " + r.error().What();
  }
  json::Obj View(const std::string& name) {
    // Two layers: the call must succeed and the connector must exist. If either fails, the test is
    // marked failed and goes on with an empty object instead of dereferencing nothing.
    auto v = svc_->Connector(ctx_, name);
    EXPECT_TRUE(v && *v) << name;
    return v && *v ? **v : json::Obj{};
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    auto l = svc_->List(ctx_);
    EXPECT_TRUE(l) << l.error().What();
    if (l) {
      for (const auto& v : *l) out.emplace_back(v["name"].Str());
    }
    return out;
  }
  std::string StoredState(const std::string& name) {
    auto r = st_->ConnectorState(ctx_, name);
    // Reads the store and not the view, which also shows states that were never stored, such as
    // untested. "-" stands for no stored state and for a failed read alike.
    return r && *r ? (*r)->State : "-";
  }
  // Connector events only, as JSON texts.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    // Draining uses the events up. Tests therefore call Events() once and drop the result, so that
    // the next call returns just what the step under test sent.
    for (const auto& e : store::testing::Drain(*sub_)) {
      if (e.find("\"type\":\"connector\"") != std::string::npos) out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<Service> svc_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
  // Atomic because probes run on the service's threads while the test's thread reads the count.
  std::atomic<int> probes_{0};
  // The probe reads gate_ and during_ without a lock, so set them before the call to Test that
  // should see them.
  std::shared_ptr<Gate> gate_;
  std::function<void()> during_;
};

TEST_F(ServiceTest, ListOrderAndUniqueNames) {
  for (const char* n : {"ab", "b", "aa"}) {
    EXPECT_NE(AddText(std::string(R"({"name":")") + n + R"(","server":{"command":"x"}})").find("\"name\""),
              std::string::npos);
  }
  // Shorter names come first, then alphabetical order. The names are added as ab, b, aa, so
  // neither insertion order nor a plain sort (aa, ab, b) would pass.
  EXPECT_EQ(Names(), (std::vector<std::string>{"b", "aa", "ab"}));
  // With no name in the body the template's id is used. The 16 characters include the closing
  // quote, so "github-2" would not match here.
  EXPECT_EQ(AddText(R"({"template":"github","values":{"token":"tok-0123456789abcd"}})").substr(0, 16),
            R"({"name":"github")");
  EXPECT_EQ(AddText(R"({"template":"github","values":{"token":"tok-0123456789abcd"}})").substr(0, 18),
            R"({"name":"github-2")");
  json::Obj v = View("github");
  // The view says that a token is set but doesn't show it: it is true under secrets and absent
  // from values.
  EXPECT_EQ(Text(v.Val("secrets")), R"({"token":true})");
  EXPECT_EQ(Text(v.Val("values")), "{}");
  EXPECT_EQ(Text(v.Val("state")), R"({"status":"untested"})");
  EXPECT_FALSE(v.Has("server"));
  EXPECT_EQ(Text(View("b").Val("server")), R"({"command":"x"})");
}

TEST_F(ServiceTest, Messages) {
  AddText(R"({"name":"x","server":{"command":"x"}})");
  AddText(R"({"name":"gh","template":"github","values":{"token":"t"}})");
  // Faults in different fields are reported together, as for {"server":"text"}, which lacks a name
  // too. A null server counts as none sent.
  struct Case {
    std::string body, want;
  } adds[] = {
      {R"({"template":"github","server":{}})", R"(errors {"template":"send a template id or a custom server, not both"})"},
      {R"({"server":null})", R"(errors {"template":"send a template id or a custom server"})"},
      {R"({"server":"text"})", R"(errors {"server":"must be an object","name":"required"})"},
      {R"({"name":"agent","server":{"command":"x"}})", R"(errors {"name":"reserved for the built-in server"})"},
      {R"({"name":"a b","server":{"command":"x"}})", R"(errors {"name":"1-64 letters, digits, - or _"})"},
      {R"({"name":"x","server":{"command":"x"}})", R"(errors {"name":"a connector named 'x' already exists"})"},
      {R"({"name":"y","server":{"command":"x","template":{"id":"github","version":1}}})",
       R"(errors {"server":"template: set by the catalog, not on a custom connector"})"},
      {R"({"name":"y","server":{}})", R"(errors {"server":"y: needs a command or a url"})"},
      {R"({"template":"nope"})", "error unknown template nope"},
  };
  // Each of these adds is refused and leaves nothing behind, which is why the name y can be used
  // again and again.
  for (const auto& c : adds) EXPECT_EQ(AddText(c.body), c.want) << c.body;
  // An empty values object still counts as sent: it clashes with server in the second case and is
  // refused for a custom connector in the third.
  struct Edit {
    std::string name, body, want;
  } edits[] = {
      {"nope", "{}", "error unknown connector nope"},
      {"x", R"({"values":{},"server":{"command":"y"}})", R"(errors {"server":"send values or server, not both"})"},
      {"x", R"({"values":{}})", R"(errors {"values":"a custom connector is edited with server"})"},
      {"gh", R"({"server":{"command":"y"}})", R"(errors {"server":"built from a template: edit its values"})"},
      {"x", R"({"new_name":"gh"})", R"(errors {"new_name":"a connector named 'gh' already exists"})"},
      {"x", R"({"new_name":"agent"})", R"(errors {"new_name":"reserved for the built-in server"})"},
  };
  for (const auto& c : edits) EXPECT_EQ(UpdateText(c.name, c.body), c.want) << c.body;
  EXPECT_EQ(Answer(svc_->Remove(ctx_, "nope", {})), "error unknown connector nope");
  // Removed last, since the edits above need x to exist.
  EXPECT_EQ(Answer(svc_->Remove(ctx_, "x", {})), R"({"ok":true,"name":"x"})");
}

TEST_F(ServiceTest, GuardAndRefusalLeavesSettings) {
  AddText(R"({"name":"gh","template":"github","values":{"token":"tok-0123456789abcd"}})");
  std::vector<bool> asked;
  // Records what the service asks and lets it through. The flag says whether the change needs a
  // recent sign-in.
  Guard record = [&](bool needs) -> Result<void> {
    asked.push_back(needs);
    return Ok();
  };
  UpdateText("gh", R"({"enabled":false})", record);
  UpdateText("gh", R"({"values":{}})", record);
  UpdateText("gh", R"({"values":{"token":"tok-new-0123456789"}})", record);
  UpdateText("gh", R"({"new_name":"gh2"})", record);
  // The guard is asked on every edit, but with true only for the new token and the rename.
  // Switching off and sending empty values don't need the sign-in.
  EXPECT_EQ(asked, (std::vector<bool>{false, false, true, true}));

  // Both rows are kept because the list is split between settings and secrets: a refused token
  // change that got through could show in the secrets row alone.
  const std::string row = Row("mcp.servers");
  const std::string secret = store::testing::QueryText(*store::testing::WriterPool(*st_), "SELECT value FROM secrets WHERE key='mcp.servers'");
  Guard refuse = [](bool) -> Result<void> { return Error("sign in again first"); };
  EXPECT_EQ(UpdateText("gh2", R"({"values":{"token":"tok-other-0123456789"}})", refuse), "error sign in again first");
  EXPECT_EQ(Answer(svc_->Remove(ctx_, "gh2", refuse)), "error sign in again first");
  EXPECT_EQ(Row("mcp.servers"), row);
  EXPECT_EQ(store::testing::QueryText(*store::testing::WriterPool(*st_), "SELECT value FROM secrets WHERE key='mcp.servers'"), secret);
}

TEST_F(ServiceTest, RenameKeepsSecretAndEvents) {
  AddText(R"({"name":"gh","template":"github","values":{"token":"tok-0123456789abcd"}})");
  // Drops the events of the add, so that the rename's events are the first ones below.
  Events();
  EXPECT_EQ(UpdateText("gh", R"({"new_name":"hub"})").substr(0, 13), R"({"name":"hub")");
  // The whole entry moves to the new key, with the token that the rename request did not repeat.
  EXPECT_EQ(ValueText("mcp.servers"),
            R"({"hub":{"enabled":true,"headers":{"Authorization":"Bearer tok-0123456789abcd"},)"
            R"("template":{"id":"github","version":1},"type":"http","url":"https://api.githubcopilot.com/mcp/"}})");
  auto ev = Events();
  // A rename is announced as a removal of the old name followed by the new connector. The assert
  // stops the test before ev[0] and ev[1] are read from a shorter list.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], R"({"type":"connector","name":"gh","connector":null,"removed":true})");
  EXPECT_NE(ev[1].find(R"("name":"hub","connector":{"name":"hub")"), std::string::npos) << ev[1];
}

TEST_F(ServiceTest, OAuthAndReentryViews) {
  AddText(R"({"template":"cloudflare"})");
  json::Obj v = View("cloudflare");
  // Nothing is stored yet: needs_signin is worked out from the oauth entry having no tokens.
  EXPECT_EQ(Text(v.Val("state")),
            R"({"status":"needs_signin","oauth":{"signed_in":false,"expires_at":null,"pending":null}})");
  ASSERT_TRUE(st_->SetConnectorState(ctx_, "cloudflare", *json::ParseJSON(R"({"status":"error","tools":[],"error":"x","checked_at":null})")));
  // A stored state takes precedence over the one worked out from the missing tokens.
  EXPECT_EQ(View("cloudflare").Val("state").Val("status").Str(), "error");

  AddText(R"({"name":"n","template":"notion","values":{"token":"ntn-0123456789abcdef"}})");
  EXPECT_FALSE(View("n").Val("needs_reentry").Bool());
  // A secrets row that no longer decrypts.
  ASSERT_TRUE(store::testing::WriterPool(*st_)->Exec(ctx_, "UPDATE secrets SET value='gAAAAABnot-a-token' WHERE key='mcp.servers'",
                                  store::args()));
  // An unreadable secret doesn't hide the connector: it is still found, with a flag asking for the
  // value again.
  EXPECT_TRUE(View("n").Val("needs_reentry").Bool());
}

TEST_F(ServiceTest, AgentPath) {
  auto name = svc_->AddConnector(ctx_, "tool", *json::ParseJSON(R"({"command":"npx","args":["-y","x"]})"));
  ASSERT_TRUE(name) << name.error().What();
  EXPECT_EQ(*name, "tool");
  EXPECT_FALSE(View("tool").Val("enabled").Bool());  // the owner switches it on
  auto bad = svc_->AddConnector(ctx_, "agent", *json::ParseJSON(R"({"command":"x"})"));
  ASSERT_FALSE(bad);
  // Callers on this path get a kErrValue whose text starts with the field, "name: ...".
  EXPECT_TRUE(Is(bad.error(), kErrValue));
  EXPECT_EQ(bad.error().What(), "name: reserved for the built-in server");
  // Switching it on, or testing it while off, needs the owner's recent sign-in.
  std::vector<bool> asked;
  // Notes the question and then refuses, so one guard checks both what was asked and that a
  // refusal stops the call.
  Guard record = [&](bool needs) -> Result<void> {
    asked.push_back(needs);
    return Error("refused");
  };
  EXPECT_EQ(Answer(svc_->Test(ctx_, "tool", record)), "error refused");
  EXPECT_EQ(UpdateText("tool", R"({"enabled":true})", record), "error refused");
  EXPECT_EQ(asked, (std::vector<bool>{true, true}));
  // The guard comes before the probe: a refused test must not start the connector's command.
  EXPECT_EQ(probes_.load(), 0);
}

TEST_F(ServiceTest, FailureAfterTheWriteIsLogged) {
  // Once the list is stored the call succeeds: a retried add would make a
  // second connector.
  svc_->ApplySettings = [](const base::Context&, const json::Obj&, const json::Obj&) -> Result<void> {
    return Error("runner gone");
  };
  EXPECT_EQ(AddText(R"({"template":"github","values":{"token":"t"}})").substr(0, 16), R"({"name":"github")");
  EXPECT_EQ(Names(), (std::vector<std::string>{"github"}));
  std::lock_guard<std::mutex> g(log_mu_);
  // The failed apply shows up in the log and nowhere in the answer. The lock is the one Logf takes
  // when it appends.
  EXPECT_EQ(log_, (std::vector<std::string>{"connectors: applying settings: runner gone"}));
}

TEST_F(ServiceTest, ConcurrentAddsKeepEveryEntry) {
  constexpr int kEach = 8;
  // Holds both threads until each is ready, so that their adds overlap. The connectors share one
  // stored list, and two changes made from the same old copy would lose an entry.
  std::latch start(2);
  auto adder = [&](const std::string& prefix) {
    start.arrive_and_wait();
    for (int i = 0; i < kEach; ++i) AddText(R"({"name":")" + prefix + std::to_string(i) + R"(","server":{"command":"x"}})");
  };
  std::thread a(adder, "a"), b(adder, "b");
  a.join();
  b.join();
  // The names a0 to a7 and b0 to b7 are all different, so no add is refused as a duplicate and 2 *
  // 8 = 16 must remain.
  EXPECT_EQ(Names().size(), 2u * kEach);
}

TEST_F(ServiceTest, TestSingleFlightAndGivingUp) {
  AddText(R"({"name":"s","server":{"command":"x"}})");
  gate_ = std::make_shared<Gate>();
  std::mutex jm;
  std::condition_variable jcv;
  int joined = 0;
  svc_->OnTestWait = [&](const std::string&, bool started) {
    std::lock_guard<std::mutex> g(jm);
    // started is false for a caller that joins a test already running, and only those are counted.
    if (!started) ++joined;
    jcv.notify_all();
  };
  std::string a, b;
  std::thread t1([&] { a = Answer(svc_->Test(ctx_, "s")); });
  // The first caller must be inside the probe before the second starts, or it would be open which
  // of them joins.
  gate_->WaitEntered(1);
  std::thread t2([&] { b = Answer(svc_->Test(ctx_, "s")); });
  {
    std::unique_lock<std::mutex> lk(jm);
    // The gate may open only after the second caller has joined. Otherwise the first test could
    // end before that, and the second caller would start a probe of its own.
    fakes::AwaitOrEnd(jcv, lk, [&] { return joined == 1; }, "the second caller joining");
  }
  // A caller that gives up gets its context's error at once.
  auto [cctx, cancel] = ctx_.WithCancel();
  cancel();
  // The gate is still shut here, so the answer can't have come from waiting for the probe.
  EXPECT_EQ(Answer(svc_->Test(cctx, "s")), "error context canceled");
  gate_->Open();
  t1.join();
  t2.join();
  // One probe served the callers, and a equals b because both got the same outcome.
  EXPECT_EQ(probes_.load(), 1);
  EXPECT_EQ(a, b);
  EXPECT_NE(a.find(R"("state":{"status":"ok","tools":["t1","t2"],"error":null)"), std::string::npos) << a;
  EXPECT_NE(StoredState("s").find(R"("status":"ok")"), std::string::npos);
  EXPECT_EQ(Answer(svc_->Test(ctx_, "nope")), "error unknown connector nope");
}

TEST_F(ServiceTest, AbandonedTestStillStores) {
  AddText(R"({"name":"s","server":{"command":"x"}})");
  gate_ = std::make_shared<Gate>();
  auto [cctx, cancel] = ctx_.WithCancel();
  std::thread t([&, c = cctx] { EXPECT_EQ(Answer(svc_->Test(c, "s")), "error context canceled"); });
  // Cancelling before the probe is entered might stop the call before any test had begun, and the
  // gate would then wait for nobody.
  gate_->WaitEntered(1);
  cancel();
  t.join();
  // The gate is still shut, so after this the next connector event is the one the finished test
  // sends.
  Events();
  gate_->Open();
  // The test stores its state and then announces it.
  for (;;) {
    // The time limit turns a missing announcement into a failure instead of a hang. Events of
    // other types are skipped.
    auto e = sub_->C.RecvFor(ctx_, std::chrono::seconds(30));
    ASSERT_TRUE(e);
    if (e->Type() == "connector") break;
  }
  // The state is stored before the event goes out, so it can be read now without waiting.
  EXPECT_NE(StoredState("s").find(R"("status":"ok")"), std::string::npos);
}

// The service owns its tests and the token fetches they leave behind:
// destroying it while a test its caller gave up on is blocked, and a fetch
// still waits, stops and joins both.
TEST_F(ServiceTest, DestroyingTheServiceJoinsItsTestsAndFetches) {
  AddText(R"({"name":"s","server":{"command":"x"}})");
  std::latch in_probe(1);
  std::latch fetching(1);
  std::atomic<bool> probe_ended{false}, fetch_ended{false};
  // The lambdas here hold references to this test's latches and flags, so both must have finished
  // before the test returns. The reset below sees to that.
  svc_->Probe = [&](const base::Context& ctx, const std::string&, const json::Obj&, const ProbeOptions& o) {
    EXPECT_NE(o.Fetches, nullptr);
    if (o.Fetches) {
      (void)o.Fetches->Go("fetch", [&](const base::Context& c) {
        fetching.count_down();
        (void)base::Sleep(c, std::chrono::hours(1));
        // The sleep lasts an hour, so getting here during the test means that the fetch's context
        // was cancelled.
        fetch_ended = true;
      });
      // The probe reports itself running only after the fetch has started. Once in_probe opens,
      // both are known to be under way.
      fetching.wait();
    }
    in_probe.count_down();
    (void)base::Sleep(ctx, std::chrono::hours(1));
    probe_ended = true;
    return ProbeState("error", {}, "ended");
  };
  auto [cctx, cancel] = ctx_.WithCancel();
  std::thread t([&, c = cctx] { EXPECT_EQ(Answer(svc_->Test(c, "s")), "error context canceled"); });
  in_probe.wait();
  // Ends the caller's wait only. The probe and the fetch are left for the service to stop.
  cancel();
  t.join();
  svc_.reset();
  // The flags are read right after the reset with no wait, so they are sure to be true only if
  // destruction joined both threads and didn't merely cancel them.
  EXPECT_TRUE(probe_ended.load());
  EXPECT_TRUE(fetch_ended.load());
}

TEST_F(ServiceTest, EditDuringTestStoresNothing) {
  AddText(R"({"name":"s","server":{"command":"x"}})");
  during_ = [&] { UpdateText("s", R"({"server":{"command":"y"}})"); };
  std::string v = Answer(svc_->Test(ctx_, "s"));
  // The outcome belongs to command x, but the entry now says y. It is dropped, and the view falls
  // back to untested.
  EXPECT_NE(v.find(R"("state":{"status":"untested"})"), std::string::npos) << v;
  EXPECT_EQ(StoredState("s"), "-");
  // Removed during the test: the probe's state, stored nowhere.
  during_ = [&] { (void)svc_->Remove(ctx_, "s", {}); };
  v = Answer(svc_->Test(ctx_, "s"));
  // There is no entry left to build a view from, yet the caller still learns how its probe ended.
  EXPECT_NE(v.find(R"("status":"ok")"), std::string::npos) << v;
  EXPECT_EQ(StoredState("s"), "-");
  // An enabled-only edit keeps the outcome.
  during_ = nullptr;
  AddText(R"({"name":"t","server":{"command":"x"}})");
  // The switch doesn't change what was probed, so the outcome still describes the entry.
  during_ = [&] { UpdateText("t", R"({"enabled":false})"); };
  (void)svc_->Test(ctx_, "t");
  EXPECT_NE(StoredState("t").find(R"("status":"ok")"), std::string::npos);
}

TEST_F(ServiceTest, ChangeDuringTestStartsAFreshOne) {
  AddText(R"({"name":"s","server":{"command":"x"}})");
  gate_ = std::make_shared<Gate>();
  std::string first, second;
  std::thread t1([&] { first = Answer(svc_->Test(ctx_, "s")); });
  gate_->WaitEntered(1);
  // The held probe is testing the old command. A test asked for from now on must not join it, or
  // its caller would get an answer about x.
  UpdateText("s", R"({"server":{"command":"y"}})");
  std::thread t2([&] { second = Answer(svc_->Test(ctx_, "s")); });
  gate_->WaitEntered(2);  // a second probe runs beside the first
  // One opening releases both probes, and they may finish in either order.
  gate_->Open();
  t1.join();
  t2.join();
  EXPECT_EQ(probes_.load(), 2);
  EXPECT_NE(second.find(R"("status":"ok")"), std::string::npos) << second;
  // Only the name is checked: which state the first answer shows depends on whether the second
  // test has stored its own by then.
  EXPECT_NE(first.find(R"("name":"s")"), std::string::npos) << first;
}

TEST_F(ServiceTest, URLChangeForgetsSignIn) {
  AddText(R"({"name":"r","server":{"type":"http","url":"https://a.example/mcp","auth":"oauth"}})");
  store::NewOAuthToken tok;
  tok.Name = "r";
  tok.Tokens = "x";
  // The same address as in the entry: the sign-in belongs to this URL.
  tok.URL = "https://a.example/mcp";
  tok.ExpiresAt = 1e12;
  ASSERT_TRUE(st_->SetOAuthToken(ctx_, tok));
  EXPECT_TRUE(View("r").Val("state").Val("oauth").Val("signed_in").Bool());
  Events();
  UpdateText("r", R"({"server":{"type":"http","url":"https://b.example/mcp","auth":"oauth"}})");
  // The outer result is the read, the inner value the token: false means that no token is stored
  // for r.
  EXPECT_FALSE(*st_->OAuthToken(ctx_, "r"));
  EXPECT_EQ(StoredState("r"),
            R"({"status":"needs_signin","tools":[],"error":"The server address changed: sign in again","checked_at":null})");
  bool signinEvent = false;
  for (const auto& e : Events()) {
    // Kept true once seen, because the edit can send several connector events and only one has to
    // carry the sign-in notice.
    signinEvent = signinEvent || e.find(R"("signin":"needs_signin","error":"The server address changed: sign in again")") != std::string::npos;
  }
  EXPECT_TRUE(signinEvent);
  // Switching auth away from oauth drops the tokens without that event.
  ASSERT_TRUE(st_->SetOAuthToken(ctx_, tok));
  Events();
  UpdateText("r", R"({"server":{"type":"http","url":"https://b.example/mcp"}})");
  EXPECT_FALSE(*st_->OAuthToken(ctx_, "r"));
  for (const auto& e : Events()) EXPECT_EQ(e.find("\"signin\""), std::string::npos) << e;
}

TEST_F(ServiceTest, SignInHooks) {
  AddText(R"({"name":"s","server":{"command":"x"}})");
  (void)svc_->Test(ctx_, "s");
  std::string before = StoredState("s");
  // The rest of the stored text from checked_at on, closing brace included. Comparing with it
  // shows that the hooks left even the time alone.
  const std::string at = before.substr(before.find("\"checked_at\""));
  // Connector s doesn't sign in through oauth, so neither hook may replace its test outcome.
  svc_->NeedsSignin(ctx_, "s", "why");
  svc_->SignedIn(ctx_, "s");
  EXPECT_EQ(StoredState("s"), R"({"status":"ok","tools":["t1","t2"],"error":null,)" + at);
  Events();
  // There is no connector called ghost: a late report for such a name must not create a state or
  // an event.
  svc_->NeedsSignin(ctx_, "ghost", "why");
  EXPECT_EQ(StoredState("ghost"), "-");
  EXPECT_TRUE(Events().empty());
}

TEST_F(ServiceTest, RealPeers) {
  ORIM_NEED_PEERS();
  // With no hook set the service falls back to the real probe, so these tests reach the peers.
  svc_->Probe = nullptr;
  // Without a runner the server gets no PATH: the command is named in full.
  const std::string node = winproc::LookPath("node", std::getenv("PATH"));
  AddText(R"({"name":"local","server":{"command":")" + node + R"(","args":[")" + testing::StdioScript() + R"("]}})");
  std::string v = Answer(svc_->Test(ctx_, "local"));
  EXPECT_NE(v.find(R"("state":{"status":"ok","tools":["echo","add"],"error":null)"), std::string::npos) << v;
  testing::HTTPPeer peer("tok-1");
  ASSERT_NE(peer.Port(), 0);
  AddText(R"({"name":"remote","server":{"type":"http","url":")" + peer.URL() + R"(","auth":"oauth"}})");
  v = Answer(svc_->Test(ctx_, "remote"));
  // No token is stored for remote, so the outcome is a request to sign in and not the peer's own
  // refusal.
  EXPECT_NE(v.find(R"("state":{"status":"needs_signin","tools":[],"error":"Sign in first")"), std::string::npos) << v;
  testing::HTTPPeer open;
  AddText(R"({"name":"open","server":{"type":"http","url":")" + open.URL() + R"("}})");
  v = Answer(svc_->Test(ctx_, "open"));
  EXPECT_NE(v.find(R"("status":"ok","tools":["search","fetch"])"), std::string::npos) << v;
}

}  // namespace
}  // namespace orim::connectors
