// The Windows job logic against a stand-in for the Win32 layer.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "winproc/win32.h"

namespace orim::winproc::win32 {
namespace {

constexpr uint32_t kPid = 4242;

// One state shared through plain pointers by the test body, FakeApi and the FakeChild it hands
// out. Destroying an open job still calls into the fake, so the state has to outlive the job;
// tests declare it first for that reason.
struct FakeState {
  std::vector<std::string> calls;
  // Handles given out and not yet closed. NewHandle adds and CloseHandle removes, so an empty set
  // at the end of a test means that nothing leaked.
  std::set<Handle> open;
  Handle next = 100;
  // An entry fails every call of that name until it is removed. The key must equal the text passed
  // to Call, thread id included, as in "open thread 11".
  std::map<std::string, uint32_t> fail;  // call name -> system error code
  std::vector<ThreadEntry> threads;
  // The error returned once threads runs out. kErrorNoMoreFiles is the normal end; with another
  // code the start is expected to fail.
  uint32_t end_code = kErrorNoMoreFiles;
  bool signalled = false;
  bool kill_on_close = false;
  bool child_killed = false;
  bool child_waited = false;
  bool job_terminated = false;
};

class FakeChild : public Child {
 public:
  explicit FakeChild(FakeState* s) : s_(s) {}
  uint32_t Pid() const override { return kPid; }
  Result<void> Kill() override {
    s_->child_killed = true;
    return Ok();
  }
  Result<ExitStatus> Wait(const base::Context&) override {
    s_->child_waited = true;
    return ExitStatus{1, 0};
  }

 private:
  FakeState* s_;
};

// Records calls by name in order, so tests can compare whole sequences. Thread32First,
// Thread32Next and CloseHandle do not go through Call: they never appear in those sequences and
// cannot be made to fail through the fail map.
class FakeApi : public Api {
 public:
  explicit FakeApi(FakeState* s) : s_(s) {}

  Result<std::unique_ptr<Child>> StartProcess(const Cmd&) override {
    TRY(Call("start"));
    return std::unique_ptr<Child>(std::make_unique<FakeChild>(s_));
  }
  Result<Handle> OpenProcess(uint32_t rights, bool inherit, uint32_t pid) override {
    EXPECT_EQ(rights, 0x101101u);
    EXPECT_FALSE(inherit);
    EXPECT_EQ(pid, kPid);
    TRY(Call("open process"));
    return NewHandle();
  }
  Result<Handle> CreateJobObject() override {
    TRY(Call("create job"));
    return NewHandle();
  }
  Result<void> SetKillOnClose(Handle, bool on) override {
    // Setting and clearing have separate names, so a test can make Detach fail while the start,
    // which sets the limit, still works.
    TRY(Call(on ? "kill on close" : "clear kill on close"));
    s_->kill_on_close = on;
    return Ok();
  }
  Result<void> AssignProcessToJobObject(Handle, Handle) override { return Call("assign"); }
  Result<Handle> CreateThreadSnapshot() override {
    TRY(Call("snapshot"));
    pos_ = 0;
    return NewHandle();
  }
  Result<ThreadEntry> Thread32First(Handle) override {
    pos_ = 0;
    return Entry();
  }
  Result<ThreadEntry> Thread32Next(Handle) override { return Entry(); }
  Result<Handle> OpenThread(uint32_t tid) override {
    TRY(Call("open thread " + std::to_string(tid)));
    return NewHandle();
  }
  Result<void> ResumeThread(Handle) override { return Call("resume"); }
  Result<bool> Signalled(Handle) override {
    TRY(Call("signalled"));
    return s_->signalled;
  }
  Result<void> TerminateJobObject(Handle h, uint32_t code) override {
    EXPECT_EQ(code, 1u);
    // Ending a job through a handle that was closed earlier fails the test, so this also checks
    // that termination comes before the close.
    EXPECT_TRUE(s_->open.count(h));
    TRY(Call("terminate job"));
    s_->job_terminated = true;
    return Ok();
  }
  Result<void> TerminateProcess(Handle h, uint32_t code) override {
    EXPECT_EQ(code, 1u);
    EXPECT_TRUE(s_->open.count(h));
    return Call("terminate process");
  }
  Result<void> GenerateConsoleCtrlEvent(uint32_t event, uint32_t group) override {
    EXPECT_EQ(event, kCtrlBreakEvent);
    EXPECT_EQ(group, kPid);
    return Call("ctrl break");
  }
  Result<uint32_t> ActiveProcesses(Handle) override {
    TRY(Call("active"));
    return 3u;
  }
  Result<void> CloseHandle(Handle h) override {
    // erase returns 0 for a handle that is not in the set, so both a second close and a close of a
    // handle never given out are caught here.
    EXPECT_EQ(s_->open.erase(h), 1u) << "closing handle " << h << " twice";
    return Ok();
  }

 private:
  Result<void> Call(const std::string& name) {
    // Recorded before the failure lookup, so a call that is made to fail still shows up in the
    // list.
    s_->calls.push_back(name);
    if (auto it = s_->fail.find(name); it != s_->fail.end()) {
      return MakeSysError(it->second, "system error " + std::to_string(it->second));
    }
    return Ok();
  }
  Handle NewHandle() {
    Handle h = s_->next++;
    s_->open.insert(h);
    return h;
  }
  Result<ThreadEntry> Entry() {
    // First and Next both return the entry at pos_ and step past it. With two threads the third
    // call gives end_code; with none the very first call does.
    if (pos_ < s_->threads.size()) return s_->threads[pos_++];
    return MakeSysError(s_->end_code, "enumeration ended");
  }

  FakeState* s_;
  size_t pos_ = 0;
};

// A command that has been through Prepare, which StartWith insists on; NotPrepared covers the
// refusal.
Cmd Prepared() {
  Cmd c = Command("claude", {"-p"});
  Prepare(c);
  return c;
}

TEST(Win32Start, NotPrepared) {
  FakeState s;
  auto r = StartWith(std::make_shared<FakeApi>(&s), Command("claude", {}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "winproc.Start: cmd was not prepared (winproc.Prepare)");
  // The refusal comes before the first system call, so there is nothing to undo.
  EXPECT_TRUE(s.calls.empty());
}

TEST(Win32Start, ResumesOnlyTheChildsThreads) {
  FakeState s;
  // Each entry is a thread id and the id of its owning process. The snapshot also holds threads of
  // other processes: 1 and 2 belong to 7 and 8 and must be neither opened nor resumed.
  s.threads = {{1, 7}, {11, kPid}, {2, 8}, {12, kPid}};
  auto r = StartWith(std::make_shared<FakeApi>(&s), Prepared());
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ((*r)->Pid(), static_cast<int>(kPid));
  EXPECT_TRUE(s.kill_on_close);
  // The order matters as much as the calls. The limit is set and the process assigned before the
  // first resume, so a child that starts suspended runs nothing outside its job.
  const std::vector<std::string> want = {"start",         "open process", "create job", "kill on close", "assign",
                                         "snapshot",      "open thread 11", "resume",   "open thread 12", "resume"};
  EXPECT_EQ(s.calls, want);
  EXPECT_EQ(s.open.size(), 2u);  // the job and the process; snapshot and threads are closed
  EXPECT_EQ((*r)->Active().value(), 3);
}

// Each failure while making the job ends and reaps the child and leaves no
// handle open.
TEST(Win32Start, JobFailures) {
  struct Case {
    const char* fail;
    const char* want;
    // False just for "open process": that failure leaves no process handle to terminate through,
    // so the child is ended by Child::Kill alone. In the later cases the handle exists and is used
    // as well.
    bool process_ended;  // ended through its handle before closing it
  };
  const Case cases[] = {
      {"open process", "open process 4242: system error 5", false},
      {"create job", "create job object: system error 5", true},
      {"kill on close", "set job limits: system error 5", true},
      {"assign", "assign process 4242 to its job: system error 5", true},
  };
  for (const auto& c : cases) {
    FakeState s;
    s.fail[c.fail] = 5;
    s.threads = {{11, kPid}};
    auto r = StartWith(std::make_shared<FakeApi>(&s), Prepared());
    ASSERT_FALSE(r.has_value()) << c.fail;
    EXPECT_EQ(r.error().What(), c.want);
    // The system code has to survive the added message text, so callers can still act on the
    // number.
    EXPECT_EQ(ErrorCode(r.error()), 5u) << c.fail;
    EXPECT_TRUE(s.child_killed) << c.fail;
    EXPECT_TRUE(s.child_waited) << c.fail;
    EXPECT_TRUE(s.open.empty()) << c.fail;
    bool ended = std::find(s.calls.begin(), s.calls.end(), "terminate process") != s.calls.end();
    EXPECT_EQ(ended, c.process_ended) << c.fail;
  }
}

TEST(Win32Start, ResumeFailures) {
  struct Case {
    const char* name;
    std::vector<ThreadEntry> threads;
    std::map<std::string, uint32_t> fail;
    uint32_t end_code;
    bool signalled;
    const char* want;  // nullptr: started
  };
  // The two cases without a thread differ in signalled: a live process that cannot be resumed is a
  // failure, while one that has already ended counts as started. The enumeration case fails
  // although thread 11 belongs to the child, because the list ended with code 6 and not with
  // kErrorNoMoreFiles.
  const std::vector<Case> cases = {
      {"snapshot", {}, {{"snapshot", 8}}, kErrorNoMoreFiles, false, "thread snapshot: system error 8"},
      {"enumeration", {{11, kPid}}, {}, 6, false, "thread enumeration: enumeration ended"},
      {"no thread, alive", {{1, 7}}, {}, kErrorNoMoreFiles, false, "resume process 4242: no thread found"},
      {"no thread, ended already", {}, {}, kErrorNoMoreFiles, true, nullptr},
      {"open thread fails", {{11, kPid}}, {{"open thread 11", 5}}, kErrorNoMoreFiles, false,
       "resume process 4242: system error 5"},
      {"resume fails", {{11, kPid}}, {{"resume", 31}}, kErrorNoMoreFiles, false,
       "resume process 4242: system error 31"},
  };
  for (const auto& c : cases) {
    FakeState s;
    s.threads = c.threads;
    s.fail = c.fail;
    s.end_code = c.end_code;
    s.signalled = c.signalled;
    auto r = StartWith(std::make_shared<FakeApi>(&s), Prepared());
    if (c.want == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name;
      // The started job is still open here; it is destroyed at the end of this round, before s,
      // which was declared earlier.
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().What(), c.want) << c.name;
    // The job was closed (ending the child) and the child reaped.
    EXPECT_TRUE(s.job_terminated) << c.name;
    // Unlike in JobFailures, the process is already in the job by now, so ending the job is what
    // ends the child.
    EXPECT_TRUE(s.child_waited) << c.name;
    EXPECT_TRUE(s.open.empty()) << c.name;
  }
}

TEST(Win32Job, ClosedJobDoesNothing) {
  FakeState s;
  s.threads = {{11, kPid}};
  auto job = StartWith(std::make_shared<FakeApi>(&s), Prepared()).value();
  ASSERT_TRUE(job->Close().has_value());
  EXPECT_TRUE(s.job_terminated);
  EXPECT_TRUE(s.open.empty());
  // Forgets the calls made by the start and the first Close, so the last check covers just what a
  // closed job does.
  s.calls.clear();
  EXPECT_TRUE(job->Terminate().has_value());
  EXPECT_TRUE(job->TerminateLeader().has_value());
  EXPECT_TRUE(job->CtrlBreak().has_value());
  EXPECT_TRUE(job->Close().has_value());
  EXPECT_TRUE(job->Detach().has_value());
  // The stop calls, Close and Detach can succeed by doing nothing, but Active has no count to give
  // and so returns an error.
  auto active = job->Active();
  ASSERT_FALSE(active.has_value());
  EXPECT_EQ(active.error().What(), "job closed");
  EXPECT_TRUE(s.calls.empty());
}

TEST(Win32Job, StopSignalsKeepHandles) {
  FakeState s;
  s.threads = {{11, kPid}};
  auto job = StartWith(std::make_shared<FakeApi>(&s), Prepared()).value();
  s.calls.clear();
  EXPECT_TRUE(job->CtrlBreak().has_value());
  EXPECT_TRUE(job->TerminateLeader().has_value());
  EXPECT_TRUE(job->Terminate().has_value());
  EXPECT_EQ(s.calls, (std::vector<std::string>{"ctrl break", "terminate process", "terminate job"}));
  // None of the three gives up the job or process handle, so a caller can go from a gentle stop to
  // a harder one on the same job.
  EXPECT_EQ(s.open.size(), 2u);
  // The call that worked a moment ago now fails, and its system code must come through unchanged.
  s.fail["ctrl break"] = 87;
  auto r = job->CtrlBreak();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ErrorCode(r.error()), 87u);
}

TEST(Win32Job, Detach) {
  FakeState s;
  s.threads = {{11, kPid}};
  auto job = StartWith(std::make_shared<FakeApi>(&s), Prepared()).value();
  // Clearing fails: the error comes back and the handles stay open.
  s.fail["clear kill on close"] = 5;
  ASSERT_FALSE(job->Detach().has_value());
  EXPECT_EQ(s.open.size(), 2u);
  // A failed Detach leaves the job usable, so the caller may try again or close it.
  EXPECT_TRUE(job->Active().has_value());
  s.fail.clear();
  ASSERT_TRUE(job->Detach().has_value());
  EXPECT_FALSE(s.kill_on_close);
  // Detach closes the handles with kill on close switched off, so the child lives on. Close, by
  // contrast, terminates the job.
  EXPECT_FALSE(s.job_terminated);
  EXPECT_TRUE(s.open.empty());
  EXPECT_FALSE(job->Active().has_value());
}

TEST(Win32Job, DestroyingAnOpenJobEndsIt) {
  FakeState s;
  s.threads = {{11, kPid}};
  {
    // The job is dropped at the end of this inner scope without a Close, so its destructor has to
    // end the child and release both handles.
    auto job = StartWith(std::make_shared<FakeApi>(&s), Prepared()).value();
  }
  EXPECT_TRUE(s.job_terminated);
  EXPECT_TRUE(s.open.empty());
}

}  // namespace
}  // namespace orim::winproc::win32
