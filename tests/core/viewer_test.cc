// The file viewer: which paths may be shown, previews bounded at 1 MiB
// with the binary test, opens that cannot leave their root, and uploads
// stored under free safe names.
#include <latch>
#include <set>
#include <thread>

#include "core/files_fixture.h"

namespace orim::core {
namespace {

using testing::ErrText;
using testing::FilesTest;

// Each row is a path and the refusal wanted, with an empty err for a path that may be shown. The
// rows cover paths that are not absolute, places outside the allowed folders, secrets, and the
// program's own data.
TEST_F(FilesTest, ViewPathRefusals) {
  const int64_t t = NewTask();
  const std::string home = cfg_.HomeDir;
  const std::string outside = dir_.File("elsewhere");
  std::filesystem::create_directories(outside);
  Write(outside + "/a.txt", "a");
  // The link lies in the home folder but leads out of it, so a check of the written path alone
  // would let out/a.txt through.
  std::filesystem::create_directory_symlink(outside, home + "/out");
  Write(TaskFile(t, ".env"), "K=V");
  const std::string wiki = dir_.File("wiki");
  std::filesystem::create_directories(wiki);
  // The wiki setting adds this folder to those that may be shown, which the notes.md row in it
  // relies on.
  reg_->Update(ctx_, json::Obj{{"wiki.path", wiki}}).value();
  const std::string configPath = Write(wiki + "/orim-agent.toml", "x");
  // The config file is placed in a folder that may otherwise be shown, so its refusal comes from
  // being the program's own file. The .bak copy beside it is refused as well.
  Reconfigure([configPath](config::Config& c) { c.ConfigPath = configPath; });
  struct Case {
    std::string path, err;
  };
  // Some folders are closed as a whole, such as .gnupg, while .aws closes certain names and lets
  // notes.md through. The chromium-notes.md row shows that a name merely starting like a closed
  // folder is not caught. A leading "~" stands for home just alone or before a slash, so "~user/x"
  // is not absolute.
  const Case cases[] = {
      {"~user/x", "not an absolute path: '~user/x'"},
      {"x.txt", "not an absolute path: 'x.txt'"},
      {home + "/out/a.txt", home + "/out/a.txt: outside the folders Orim AI can show"},
      {"/etc/hostname", "/etc/hostname: outside the folders Orim AI can show"},
      {TaskFile(t, ".env"), TaskFile(t, ".env") + ": looks like a secret or credential; not shown"},
      {home + "/.ssh/known_hosts", home + "/.ssh/known_hosts: looks like a secret or credential; not shown"},
      {home + "/.netrc", home + "/.netrc: looks like a secret or credential; not shown"},
      {home + "/.git-credentials", home + "/.git-credentials: looks like a secret or credential; not shown"},
      {home + "/.config/orim-agent/x", home + "/.config/orim-agent/x: looks like a secret or credential; not shown"},
      {home + "/.aws/credentials", home + "/.aws/credentials: looks like a secret or credential; not shown"},
      {home + "/.aws/config", home + "/.aws/config: looks like a secret or credential; not shown"},
      {home + "/.gnupg", home + "/.gnupg: looks like a secret or credential; not shown"},
      {home + "/.gnupg/private-keys-v1.d/a.key2", home + "/.gnupg/private-keys-v1.d/a.key2: looks like a secret or credential; not shown"},
      {home + "/.docker/config.json", home + "/.docker/config.json: looks like a secret or credential; not shown"},
      {home + "/.kube/config", home + "/.kube/config: looks like a secret or credential; not shown"},
      {home + "/.config/google-chrome/Default/Cookies", home + "/.config/google-chrome/Default/Cookies: looks like a secret or credential; not shown"},
      {home + "/.config/chromium/Local State", home + "/.config/chromium/Local State: looks like a secret or credential; not shown"},
      {home + "/.config/BraveSoftware/Brave-Browser/Default/Login Data", home + "/.config/BraveSoftware/Brave-Browser/Default/Login Data: looks like a secret or credential; not shown"},
      {home + "/.mozilla/firefox/abc.default/logins.json", home + "/.mozilla/firefox/abc.default/logins.json: looks like a secret or credential; not shown"},
      {home + "/snap/chromium/common/x", home + "/snap/chromium/common/x: looks like a secret or credential; not shown"},
      {home + "/.aws/notes.md", ""},
      {home + "/.config/chromium-notes.md", ""},
      {wiki + "/orim-agent.toml", wiki + "/orim-agent.toml: Orim AI's own data; not shown"},
      {wiki + "/orim-agent.toml.bak", wiki + "/orim-agent.toml.bak: Orim AI's own data; not shown"},
      {wiki + "/notes.md", ""},
      {"~", ""},
      {"~/notes.md", ""},
  };
  for (const Case& c : cases) {
    auto r = core_->Files().ViewPath(ctx_, c.path);
    EXPECT_EQ(ErrText(r), c.err) << c.path;
  }
  EXPECT_EQ(core_->Files().ViewPath(ctx_, "~")->real, realpath(home));
  auto perm = core_->Files().ViewPath(ctx_, "/etc/hostname");
  ASSERT_FALSE(perm);
  EXPECT_TRUE(Is(perm.error(), kErrPermission));
}

TEST_F(FilesTest, OwnDataIsNeverShown) {
  // Making the data folder an allowed root first means the refusals below cannot come from its
  // location.
  reg_->Update(ctx_, json::Obj{{"notify.roots", json::List{cfg_.DataDir}}}).value();
  const std::string d = cfg_.DataDir;
  for (std::string p : {d + "/orim-agent.db", d + "/orim-agent.db-wal", d + "/orim-agent.db.pre-restore",
                        d + "/backups/orim-agent-1.db", d + "/run/groups/1", d + "/verification/state.json",
                        d + "/files/0123"}) {
    EXPECT_EQ(ErrText(core_->Files().ViewPath(ctx_, p)), p + ": Orim AI's own data; not shown") << p;
  }
  // Another file in the same folder passes, so the rule goes by the known names and subfolders and
  // does not close the whole folder.
  EXPECT_EQ(ErrText(core_->Files().ViewPath(ctx_, d + "/runner-notes.txt")), "");
}

TEST_F(FilesTest, ViewFilePreview) {
  const std::string home = cfg_.HomeDir;
  // 2 MiB of text with a two-byte letter across the 1 MiB edge.
  std::string big(kPreviewLimit - 1, 'a');
  big += "\u00e9";
  big += std::string(kPreviewLimit, 'b');
  Write(home + "/big.txt", big);
  // One zero byte lies near the start and one far in. The first makes the file binary and the
  // second does not, since the test for zero bytes looks at the beginning of the file.
  std::string nul10(20, 'x');
  nul10[10] = '\0';
  std::string nul9000(9500, 'x');
  nul9000[9000] = '\0';
  Write(home + "/nul10.txt", nul10);
  Write(home + "/nul9000.txt", nul9000);
  // The literal is split because a hex escape takes all the hex digits that follow, and c and d
  // would be read as part of it.
  Write(home + "/bad.txt", "ab\xff" "cd");
  std::string bigBad(kPreviewLimit + 10, 'z');
  bigBad[20000] = '\xff';
  Write(home + "/bigbad.txt", bigBad);
  std::filesystem::create_directories(home + "/dir");

  auto v = core_->Files().ViewFile(ctx_, home + "/big.txt");
  ASSERT_TRUE(v) << v.error().What();
  EXPECT_TRUE(v->Truncated);
  EXPECT_FALSE(v->Binary);
  EXPECT_EQ(v->Size, static_cast<int64_t>(big.size()));
  ASSERT_TRUE(v->Text);
  // Half a letter would not be valid UTF-8, so the text ends one byte short of the limit.
  EXPECT_EQ(v->Text->size(), static_cast<size_t>(kPreviewLimit - 1));  // the cut letter is dropped
  EXPECT_EQ(v->Name, "big.txt");

  auto n10 = core_->Files().ViewFile(ctx_, home + "/nul10.txt").value();
  EXPECT_TRUE(n10.Binary);
  EXPECT_FALSE(n10.Text);
  // For a binary file the text is null and the type is the generic one, whatever the .txt ending
  // says.
  EXPECT_EQ(json::Marshal(json::Value(n10.ToJSON())).value(),
            "{\"path\":\"" + home + "/nul10.txt\",\"real\":\"" + n10.Real +
                "\",\"name\":\"nul10.txt\",\"size\":20,\"mime\":\"application/octet-stream\",\"truncated\":false,"
                "\"binary\":true,\"text\":null}");
  auto n9000 = core_->Files().ViewFile(ctx_, home + "/nul9000.txt").value();
  EXPECT_FALSE(n9000.Binary);
  EXPECT_EQ(n9000.Text->size(), nul9000.size());
  EXPECT_TRUE(core_->Files().ViewFile(ctx_, home + "/bad.txt").value().Binary);
  auto bb = core_->Files().ViewFile(ctx_, home + "/bigbad.txt").value();
  EXPECT_FALSE(bb.Binary);
  // In a cut preview a stray invalid byte is dropped and the rest shown, so one byte is missing
  // from the limit. The short bad.txt above, read whole, counts as binary instead.
  EXPECT_EQ(bb.Text->size(), static_cast<size_t>(kPreviewLimit - 1));
  EXPECT_EQ(ErrText(core_->Files().ViewFile(ctx_, home + "/dir")), home + "/dir: is a folder");
  // A missing file is reported under its resolved path, while the folder refusal above repeats the
  // path as it was asked for.
  EXPECT_EQ(ErrText(core_->Files().ViewFile(ctx_, home + "/none.txt")),
            "[Errno 2] No such file or directory: '" + realpath(home) + "/none.txt'");
}

TEST_F(FilesTest, OpenViewStaysInItsRoot) {
  const std::string home = cfg_.HomeDir;
  const std::string outside = Write(dir_.File("elsewhere/secretless.txt"), "outside");
  const std::string f = Write(home + "/a.txt", "inside");
  // Runs between the check and the open, and swaps the checked file for a link that leads outside.
  // The open itself must then fail, hence an OS error and not a permission refusal.
  beforeOpen_ = [&](const std::string& path) {
    std::filesystem::remove(path);
    std::filesystem::create_symlink(outside, path);
  };
  auto v = core_->Files().ViewFile(ctx_, f);
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), kErrOS)) << v.error().What();
  beforeOpen_ = nullptr;
  // Builds the checked pair by hand with a file that does not lie under its root, so OpenView has
  // to compare the two itself.
  EXPECT_EQ(ErrText(core_->Files().OpenView(Held{outside, realpath(home)})),
            outside + ": outside the folders Orim AI can show");
}

// A name turned into a link between its check and its opening: the file
// actually opened is judged, and nothing of a refused one is read.
TEST_F(FilesTest, ViewJudgesTheFileItOpened) {
  const std::string home = cfg_.HomeDir;
  const std::string configPath = Write(home + "/conf/orim-agent.toml", "config-text");
  Reconfigure([configPath](config::Config& c) { c.ConfigPath = configPath; });
  Write(home + "/token.txt", "secret-text");
  Write(home + "/.netrc", "netrc-text");
  Write(home + "/other.txt", "other-text");
  const std::string f = home + "/a.txt";
  const std::string real = realpath(f);
  struct Case {
    std::string target, err;
  };
  // The targets are relative and stay inside home, so the open succeeds and the verdict depends on
  // the file reached. The message still names the path that was asked for, not the target.
  const Case cases[] = {
      {"token.txt", real + ": looks like a secret or credential; not shown"},
      {".netrc", real + ": looks like a secret or credential; not shown"},
      {"conf/orim-agent.toml", real + ": Orim AI's own data; not shown"},
      {"other.txt", ""},
  };
  for (const Case& c : cases) {
    // Each round needs a plain file again, because the hook has replaced the last one with a link.
    Write(f, "plain");
    beforeOpen_ = [&](const std::string& path) {
      std::filesystem::remove(path);
      std::filesystem::create_symlink(c.target, path);
    };
    auto v = core_->Files().ViewFile(ctx_, f);
    EXPECT_EQ(ErrText(v), c.err) << c.target;
    if (v) {
      // A link to an ordinary file in the same root is fine, and the text shown is the target's.
      EXPECT_EQ(v->Text.value_or(""), "other-text");
    } else {
      EXPECT_TRUE(Is(v.error(), kErrPermission)) << v.error().What();
    }
    // The raw route's way: the path checked, then opened.
    std::filesystem::remove(f);
    // The link left by the hook is removed first; writing through it would change the target file
    // instead of making a new one.
    Write(f, "plain");
    // This check sees the plain file and must pass. The swap happens when OpenView opens it, so
    // the refusal has to come from there.
    auto held = core_->Files().ViewPath(ctx_, f);
    ASSERT_TRUE(held) << held.error().What();
    EXPECT_EQ(ErrText(core_->Files().OpenView(*held)), c.err) << c.target;
    std::filesystem::remove(f);
  }
  // The hook refers to the loop's current case, which is gone after the loop.
  beforeOpen_ = nullptr;
}

// A taken name gets a number before its last extension, so the second archive.tar.gz becomes
// archive.tar-1.gz. A name of blanks becomes "file".
TEST_F(FilesTest, SaveFileNames) {
  const int64_t t = NewTask();
  auto a = core_->Files().SaveFile(ctx_, t, "report.pdf", "1");
  auto b = core_->Files().SaveFile(ctx_, t, "report.pdf", "22");
  auto c = core_->Files().SaveFile(ctx_, t, "archive.tar.gz", "3");
  auto d = core_->Files().SaveFile(ctx_, t, "archive.tar.gz", "4");
  auto e = core_->Files().SaveFile(ctx_, t, "   ", "5");
  ASSERT_TRUE(a && b && c && d && e);
  EXPECT_EQ(a->Name, "report.pdf");
  EXPECT_EQ(b->Name, "report-1.pdf");
  EXPECT_EQ(b->Size, 2);
  EXPECT_EQ(d->Name, "archive.tar-1.gz");
  EXPECT_EQ(e->Name, "file");
  EXPECT_EQ(b->Path, TaskFile(t, "report-1.pdf"));
  EXPECT_EQ(Read(b->Path), "22");
  // Uploads can be read and written by their owner alone.
  EXPECT_EQ(store::testing::ModeOf(b->Path) & 0777, 0600);
  EXPECT_EQ(json::Marshal(json::Value(a->ToJSON())).value(),
            "{\"path\":\"" + a->Path + "\",\"name\":\"report.pdf\",\"size\":1}");
  // A link planted under a free name is never followed.
  const std::string target = dir_.File("target.txt");
  // The target does not exist, so a test that follows links would call the name free, and writing
  // there would create the target. The link itself must count as taken, which gives x-1.txt.
  std::filesystem::create_symlink(target, TaskFile(t, "x.txt"));
  auto x = core_->Files().SaveFile(ctx_, t, "x.txt", "data");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->Name, "x-1.txt");
  EXPECT_FALSE(std::filesystem::exists(target));

  EXPECT_EQ(ErrText(core_->Files().SaveFile(ctx_, 999999, "a", "")), "999999");
  // The limit itself is allowed; one byte more is refused.
  EXPECT_EQ(ErrText(core_->Files().SaveFile(ctx_, t, "big", std::string(kUploadLimit, 'x'))), "");
  EXPECT_EQ(ErrText(core_->Files().SaveFile(ctx_, t, "big", std::string(kUploadLimit + 1, 'x'))), "file too large");
}

// Eight threads save under one name at once. Picking a free name and creating the file must act as
// one step, or two threads could take the same name and one text would be lost.
TEST_F(FilesTest, ParallelUploadsOfOneNameNeverMeet) {
  const int64_t t = NewTask();
  constexpr int kThreads = 8;
  // Sized up front so that each thread writes just its own element and no lock is needed.
  std::vector<std::string> names(kThreads);
  std::vector<std::thread> threads;
  std::latch go(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Holds each thread until all have started, so that the saves really overlap.
      go.arrive_and_wait();
      auto s = core_->Files().SaveFile(ctx_, t, "same.txt", std::to_string(i));
      if (s) names[i] = s->Name;
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
  // A failed save leaves its slot empty, and this catches a single one, which the count of
  // distinct names would miss.
  EXPECT_FALSE(distinct.contains(""));
  // Each file must hold its own thread's number, which shows that no upload overwrote another.
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(Read(TaskFile(t, names[i])), std::to_string(i));
}

TEST_F(FilesTest, SaveFileRunsOutOfNames) {
  const int64_t t = NewTask();
  Write(TaskFile(t, "n.txt"), "");
  // With n.txt itself this takes n-1 up to n-(kUploadNames - 1), exactly kUploadNames names. The
  // search then gives up with an error instead of going on or overwriting a file.
  for (int i = 1; i < kUploadNames; ++i) Write(TaskFile(t, "n-" + std::to_string(i) + ".txt"), "");
  EXPECT_EQ(ErrText(core_->Files().SaveFile(ctx_, t, "n.txt", "x")), "no free file name");
}

}  // namespace
}  // namespace orim::core
