/*
 * Builds the service under test from the bottom up: folders and settings, then the store, the
 * registry over it, and the Wiki over the registry. The layers are linked by raw pointers, so
 * TearDown releases them in the opposite order. The git helpers run real commands with HOME at the
 * test home, where SetUp has written the identity that commits need.
 */
#include "wiki_fixture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orim::wiki::testing {

namespace fs = std::filesystem;

void WikiTest::SetUp() {
  ws_ = dir_.File("ws");
  home_ = dir_.File("home");
  remote_ = dir_.File("remote.git");
  fs::create_directories(ws_);
  fs::create_directories(home_);
  cfg_.DataDir = dir_.File("data");
  cfg_.HomeDir = home_;
  cfg_.KeyFile = dir_.File("data/secret.key");
  cfg_.Wiki = ws_;
  cfg_.TZ = "UTC";
  {
    // The inner block closes the file, so its text is on disk before git first reads it.
    std::ofstream f(home_ + "/.gitconfig");
    f << "[user]\n\tname = Test\n\temail = test@example.invalid\n[init]\n\tdefaultBranch = main\n"
      << "[advice]\n\tdetachedHead = false\n";
  }
  auto st = store::Store::Open(ctx_, cfg_.DataDir + "/orim-agent.db", 4, false, store_clocks_);
  ASSERT_TRUE(st) << st.error().What();
  st_ = std::move(*st);
  reg_ = registry::New(cfg_, st_.get());
  w_ = std::make_unique<Wiki>();
  w_->Cfg = cfg_;
  w_->Reg = reg_.get();
  w_->Logf = [](std::string_view) {};
}

void WikiTest::TearDown() {
  w_.reset();
  reg_.reset();
  st_.reset();
}

void WikiTest::Put(const std::string& rel, const std::string& data) {
  fs::path p = fs::path(ws_) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << data;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string WikiTest::Slurp(const std::string& abs) {
  std::ifstream f(abs, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string WikiTest::Sh(const std::string& cmd) {
  // The command sits inside single quotes, so it must not contain one itself. Error output is
  // merged into the result, and git fails instead of waiting at a prompt.
  std::string full = "HOME='" + home_ + "' GIT_TERMINAL_PROMPT=0 sh -c '" + cmd + "' 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  return out;
}

void WikiTest::InitRepo() {
  std::string seed = dir_.File("seed");
  // Clone needs an absent or empty target, so files put into the workspace earlier are lost here.
  fs::remove_all(ws_);
  Sh("git init -q --bare " + remote_);
  Sh("git clone -q " + remote_ + " " + seed + " 2>/dev/null; cd " + seed +
     " && echo hi > README.md && git add README.md && git commit -qm init && git push -q origin HEAD:main");
  Sh("git clone -q " + remote_ + " " + ws_);
}

void WikiTest::DropCheckout() {
  std::error_code ec;
  fs::rename(ws_ + "/.git", dir_.File("dropped.git"), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_FALSE(fs::exists(ws_ + "/.git"));
}

void WikiTest::SetOwner(const std::string& name) {
  auto up = reg_->Update(ctx_, json::Obj{{"owner.name", name}});
  ASSERT_TRUE(up) << up.error().What();
}

}  // namespace orim::wiki::testing
