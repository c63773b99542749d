// access status and access reset as a black box over a data folder the test
// prepares: the printed policy, the cleared file, usage and the root rule.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "access/access.h"
#include "cli/program.h"

namespace orim::cli {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::ProgramOptions;
using testing::RunProgram;

// Each test gets its own directory tree under /tmp, so an access.json saved by one test is never
// seen by another.
class AccessCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orim-access-XXXXXX";
    // mkdtemp fills in the X's in place, so tmpl has to be a writable array and holds the real
    // path only after this succeeds.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(tmpl, 0711);
    data_ = dir_ + "/data";
    fs::create_directories(dir_ + "/home");
    fs::create_directories(data_);
    // The folder is 0700 inside a 0711 parent: another user can pass through dir_ but cannot enter
    // the data folder.
    fs::permissions(data_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Env() const {
    // Nothing creates none.toml, and HOME points into the tree, so a configuration on the host
    // does not reach the program under test.
    return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir_ + "/home",
            "ORIM_AGENT_CONFIG=" + dir_ + "/none.toml"};
  }
  std::vector<std::string> Line(const std::string& sub) const {
    return {Program(), "access", sub, "--data-dir", data_};
  }
  // A missing file reads as an empty string, because inserting from an unopened stream adds
  // nothing.
  std::string File() const {
    std::ifstream in(data_ + "/access.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_, data_;
};

TEST_F(AccessCommandTest, StatusWithoutAFile) {
  auto r = RunProgram(Line("status"), ProgramOptions{Env()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "file: " + data_ + "/access.json\ndomain: -\ntls: proxy\ntrusted proxies: -\n");
  // Reading the status must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(data_ + "/access.json"));
}

TEST_F(AccessCommandTest, StatusShowsAndResetClearsASavedPolicy) {
  {
    // The store lives only in this block, so it is gone before the program reads the same folder.
    auto st = access::Store::Open(data_);
    access::Policy p;
    p.Domain = "orim.test";
    p.TLS = "builtin";
    p.Email = "o@orim.test";
    p.Staging = true;
    p.TrustedProxies = {"10.0.0.1", "192.168.0.0/16"};
    auto saved = st->Save(p);
    // Two conditions: the save itself worked, and the value it returned is empty.
    ASSERT_TRUE(saved && saved->empty());
    st->WaitCallbacks();
  }
  auto shown = RunProgram(Line("status"), ProgramOptions{Env()});
  EXPECT_EQ(shown.code, 0) << shown.err;
  // The list is joined with a comma and a space. Email and staging were saved too, yet status does
  // not print them.
  EXPECT_EQ(shown.out, "file: " + data_ + "/access.json\ndomain: orim.test\ntls: builtin\n"
                       "trusted proxies: 10.0.0.1, 192.168.0.0/16\n");

  auto reset = RunProgram(Line("reset"), ProgramOptions{Env()});
  EXPECT_EQ(reset.code, 0) << reset.err;
  EXPECT_EQ(reset.out, "the access policy is cleared\n");
  // Saved cleared, not removed: owner-only, empty domain, proxy mode.
  struct stat sb {};
  ASSERT_EQ(::stat((data_ + "/access.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // Decoding the file checks its values without tying the test to its layout or key order.
  auto p = access::Decode(File());
  ASSERT_TRUE(p) << File();
  EXPECT_EQ(p->Domain, "");
  EXPECT_EQ(p->TLS, "proxy");
  EXPECT_EQ(p->Email, "");
  EXPECT_FALSE(p->Staging);
  EXPECT_TRUE(p->TrustedProxies.empty());

  auto after = RunProgram(Line("status"), ProgramOptions{Env()});
  EXPECT_EQ(after.out, "file: " + data_ + "/access.json\ndomain: -\ntls: proxy\ntrusted proxies: -\n");
}

TEST_F(AccessCommandTest, UsageHelpAndTheRootRule) {
  for (const std::string sub : {"status", "reset"}) {
    // The extra word alone must give the usage error, with exit code 2 and not 1.
    auto extra = RunProgram({Program(), "access", sub, "now"}, ProgramOptions{Env()});
    EXPECT_EQ(extra.code, 2);
    EXPECT_EQ(extra.err, "usage: orim-agent access " + sub + " [config flags]\n");
    auto help = RunProgram({Program(), "access", sub, "--help"}, ProgramOptions{Env()});
    EXPECT_EQ(help.code, 2);
    // The usage line is searched for and not compared whole, so text around it is allowed.
    EXPECT_NE(help.err.find("usage: orim-agent access " + sub + " [config flags]"), std::string::npos) << help.err;
    // The system layout refuses a user other than root.
    auto refused = RunProgram(Line(sub), ProgramOptions{Env(), false, 65534});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "orim-agent: access " + sub + " must run as root\n");
  }
  // None of the runs above, reset included, may leave a policy file behind.
  EXPECT_FALSE(fs::exists(data_ + "/access.json"));
}

}  // namespace
}  // namespace orim::cli
