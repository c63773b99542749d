// search --reindex as a black box: its usage, its refusals (no database, a
// server holding it) and a rebuild with its progress line.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cli/program.h"
#include "search/index.h"
#include "store/store.h"

namespace orim::cli {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::ProgramOptions;
using testing::RunProgram;

// Gives each test its own temporary tree. Run starts the real program against it and OpenStore
// opens the same database inside the test process, so a test can prepare data or hold the database
// while the program runs.
class SearchCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orim-search-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    data_ = dir_ + "/data";
    fs::create_directories(dir_ + "/home");
    fs::create_directories(data_);
    fs::permissions(data_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The configuration path names a file the fixture never creates, so the program's settings come
  // from the flags and the variables set here.
  testing::Ran Run(std::vector<std::string> args) {
    std::vector<std::string> argv{Program(), "search"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramOptions o;
    o.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir_ + "/home", "ORIM_AGENT_CONFIG=" + dir_ + "/none.toml",
             "ORIM_AGENT_KEY_FILE=" + data_ + "/secret.key"};
    return RunProgram(argv, o);
  }
  std::unique_ptr<store::Store> OpenStore() {
    auto st = store::Store::Open(base::Context(), data_ + "/orim-agent.db");
    // A failed open records a test failure and yields null, so callers assert the pointer before
    // using it.
    EXPECT_TRUE(st) << st.error().What();
    return st ? std::move(*st) : nullptr;
  }

  std::string dir_, data_;
};

TEST_F(SearchCommandTest, UsageAndRefusals) {
  testing::Ran help = Run({"--help"});
  EXPECT_EQ(help.code, 2);
  EXPECT_TRUE(help.err.starts_with("usage: orim-agent search --reindex [config flags]\n")) << help.err;
  EXPECT_NE(help.err.find("-reindex\n"), std::string::npos) << help.err;

  // A valid data directory alone is not enough: without --reindex the command only prints its
  // usage. Usage errors exit with 2, the refusals below with 1.
  testing::Ran bare = Run({"--data-dir", data_});
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.err, "usage: orim-agent search --reindex [config flags]\n");

  testing::Ran none = Run({"--reindex", "--data-dir", data_});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "orim-agent: no database at " + data_ + "/orim-agent.db: nothing to index\n");

  // A server holds the database while its store is open.
  std::unique_ptr<store::Store> held = OpenStore();
  ASSERT_TRUE(held);
  testing::Ran busy = Run({"--reindex", "--data-dir", data_});
  EXPECT_EQ(busy.code, 1);
  EXPECT_NE(busy.err.find("the server is running and holds " + data_ + "/orim-agent.db: stop it first"),
            std::string::npos)
      << busy.err;
  // The refusal has to come before the index is touched, so no search.db may be left behind.
  EXPECT_FALSE(fs::exists(data_ + "/search.db"));
  (void)held->Close();
}

TEST_F(SearchCommandTest, RebuildsWithAProgressLine) {
  {
    // The inner scope closes the store before the program starts; an open one would bring the
    // "server is running" refusal tested above.
    std::unique_ptr<store::Store> st = OpenStore();
    ASSERT_TRUE(st);
    store::NewTask t;
    t.Prompt = "یک کتاب تازه";
    t.Title = "کتاب";
    auto task = st->AddTask(base::Context(), t);
    ASSERT_TRUE(task);
    // Only one message is added by hand. The count of 3 expected below also needs the one that
    // comes with AddTask for the prompt, plus the task itself: 1 + 1 + 1.
    store::NewMessage m;
    m.TaskID = task->ID;
    m.Role = "assistant";
    m.Text = "done";
    ASSERT_TRUE(st->AddMessage(base::Context(), m));
    (void)st->Close();
  }
  testing::Ran r = Run({"--reindex", "--data-dir", data_});
  EXPECT_EQ(r.code, 0) << r.err;
  // Two messages and the task.
  EXPECT_NE(r.out.find("\rindexing 3 of 3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("search index built in "), std::string::npos) << r.out;
  auto idx = search::Index::Open(base::Context(), data_ + "/search.db");
  ASSERT_TRUE(idx);
  // value_or(0) turns a failed count into 0, which cannot equal 3, so a query error fails the test
  // as well.
  EXPECT_EQ((*idx)->Documents(base::Context()).value_or(0), 3);
  EXPECT_EQ((*idx)->Meta(base::Context(), "state").value_or(std::nullopt), std::optional<std::string>("ready"));
}

}  // namespace
}  // namespace orim::cli
