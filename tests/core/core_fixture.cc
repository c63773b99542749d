/*
 * Builds the core under test over the runner fixture's store and registry and takes it down again.
 * MakeCore makes each core and applies the edits that Rebuild and Reconfigure gather in edit_. The
 * other helpers use the store, wait on a condition or search the log.
 */
#include "core/core_fixture.h"
#include "fakes/poll.h"

namespace orim::core::testing {

void CoreTest::SetUp() {
  RunnerTest::SetUp();
  runner_ = NewRunner();
  core_ = MakeCore(runner_.get());
}

void CoreTest::TearDown() {
  // The core holds a bare pointer to the runner, so it goes first.
  core_.reset();
  runner_.reset();
  RunnerTest::TearDown();
}

std::unique_ptr<Core> CoreTest::MakeCore(runner::Runner* r) {
  decide_ = std::make_shared<FakeDecide>();
  models_ = std::make_shared<FakeModels>();
  economy_ = std::make_shared<FakeEconomy>();
  Deps d;
  d.Cfg = cfg_;
  d.Store = st_.get();
  d.Reg = reg_.get();
  d.Runner = r;
  d.Logf = [this](std::string_view line) {
    std::lock_guard lock(mu_);
    logs_.emplace_back(line);
  };
  d.Clocks = &clocks_;
  // CloudClients fills the whole set; the three fakes then replace their own entries and the rest
  // stay.
  d.Clients = CloudClients(reg_.get(), r, d.Logf);
  d.Clients.Decide = decide_;
  d.Clients.Models = models_;
  d.Clients.Economy = economy_;
  d.ClearWait = std::chrono::milliseconds(50);
  // Runs last, so an edit can override anything set above, the fakes included.
  if (edit_) edit_(d);
  return New(std::move(d));
}

// After Rebuild(A) and Rebuild(B), MakeCore applies A, then B, so B wins where both set a field.
void CoreTest::Rebuild(const std::function<void(Deps&)>& edit) {
  auto before = std::move(edit_);
  edit_ = [before, edit](Deps& d) {
    if (before) before(d);
    edit(d);
  };
  core_.reset();
  core_ = MakeCore(runner_.get());
}

void CoreTest::Reconfigure(const std::function<void(config::Config&)>& edit) {
  Rebuild([edit](Deps& d) { edit(d.Cfg); });
}

store::Agent CoreTest::AddAgent(const std::string& slug, const std::string& name, const std::string& status,
                                const std::string& handle) {
  auto a = st_->AddAgent(ctx_, store::NewAgent{.Slug = slug, .Name = name, .Status = status, .Handle = handle});
  EXPECT_TRUE(a) << (a ? "" : a.error().What());
  return a ? *a : store::Agent{};
}

// A failed read gives an empty list, just as a task without messages does.
std::vector<store::Message> CoreTest::Msgs(int64_t id, const std::string& role) {
  auto all = st_->Messages(ctx_, id);
  std::vector<store::Message> out;
  for (auto& m : all.value_or(std::vector<store::Message>{})) {
    if (role.empty() || m.Role == role) out.push_back(m);
  }
  return out;
}

bool CoreTest::WaitFor(const std::function<bool()>& cond) {
  const auto until = base::Clock::now() + fakes::Scaled(std::chrono::seconds(20));
  while (base::Clock::now() < until) {
    if (cond()) return true;
    (void)sub_->C.RecvFor(ctx_, std::chrono::milliseconds(50));
  }
  // One more look, for a condition met during the last wait.
  return cond();
}

bool CoreTest::Logged(std::string_view line) {
  for (const auto& l : Logs()) {
    if (l == line) return true;
  }
  return false;
}

bool CoreTest::LoggedPrefix(std::string_view prefix) {
  for (const auto& l : Logs()) {
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

store::Message CoreTest::Post(int64_t task, const std::string& role, const std::string& text, bool pending,
                              json::Value event) {
  store::NewMessage m;
  m.TaskID = task;
  m.Role = role;
  m.Text = text;
  m.Pending = pending;
  m.Event = std::move(event);
  auto r = st_->AddMessage(ctx_, m);
  EXPECT_TRUE(r) << (r ? "" : r.error().What());
  return r ? *r : store::Message{};
}

}  // namespace orim::core::testing
