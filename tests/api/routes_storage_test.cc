// The storage routes over a real listener: the summary, an owner's files,
// single deletes and clears, and folder links an agent left in a task
// folder, which must never lead a delete outside the tasks root.
#include <filesystem>
#include <fstream>

#include "api/agent_routes.h"

namespace orim::api::testing {
namespace {

namespace fs = std::filesystem;

// Task adds only a store record, Dir only computes a path, and Put creates folders and files.
// Tests can therefore decide for themselves what stands at a task's folder, even a link.
class StorageRoutesTest : public DomainRoutesTest {
 public:
  // Without an agent the task belongs to the main chat. On failure this records a test failure and
  // returns 0, and the test carries on.
  int64_t Task(std::optional<int64_t> agent = std::nullopt) {
    store::NewTask nt;
    nt.Prompt = "p";
    nt.Title = "t";
    nt.AgentID = agent;
    auto t = st_->AddTask(ctx_, nt);
    EXPECT_TRUE(t) << t.error().What();
    return t ? t->ID : 0;
  }
  // The normalising is purely textual: it needs no existing folder and does not resolve links, so
  // a task folder that is a link keeps its own path.
  std::string Dir(int64_t task) { return (fs::path(cfg_.TasksRoot) / std::to_string(task)).lexically_normal(); }
  static std::string Put(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the data is written out
    // before the path is returned. An existing file is overwritten.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  // A stored attachment of the task, sent from a file in the home folder.
  std::string Attachment(int64_t task, const std::string& name, const std::string& data) {
    const std::string src = Put(cfg_.HomeDir + "/" + name, data);
    auto refs = core_->Files().Attach(ctx_, task, {src});
    EXPECT_TRUE(refs) << refs.error().What();
    // The source goes away once it is attached, so later checks can only meet the stored
    // attachment. A failed attach returns an empty id.
    fs::remove(src);
    return refs ? refs->at(0).ID : "";
  }
};

// The main chat comes first and is listed even with nothing stored. The prefix stops after Sara's
// name, so her agent_id is not pinned, and the suffix checks the totals.
TEST_F(StorageRoutesTest, SummaryStartsWithTheMainChat) {
  AddAgent("sara", "Sara");
  auto a = Do("GET", "/api/storage");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.body.starts_with(R"({"owners":[{"slug":"main","name":"","agent_id":null,"media_bytes":0,)"
                                 R"("artifact_bytes":0,"media_count":0,"artifact_count":0},{"slug":"sara","name":"Sara",)"))
      << a.body;
  EXPECT_TRUE(a.body.ends_with(R"(],"bytes":0,"count":0})")) << a.body;
}

TEST_F(StorageRoutesTest, OwnersFilesAndClears) {
  const store::Agent sara = AddAgent("sara", "Sara");
  const int64_t mine = Task(), hers = Task(sara.ID);
  // Sizes are chosen so that sums can be told apart: 4 bytes here, 5 in notes.txt, 15 in report.md
  // and 3 in hers.txt.
  const std::string sent = Attachment(mine, "photo.png", "png!");
  const std::string upload = Put(Dir(mine) + "/notes.txt", "12345");
  // The user message names notes.txt, which is expected among the media beside the photo. No
  // message names out/report.md, and it counts as the one artifact.
  Post(*face_->MainChat(ctx_), "user", "see\n- `" + upload + "`");
  const std::string made = Put(Dir(mine) + "/out/report.md", "made by the run");
  Put(Dir(hers) + "/hers.txt", "abc");

  auto main_files = JSON(Do("GET", "/api/chat/files"));
  EXPECT_EQ(Keys(main_files), (std::vector<std::string>{"media", "artifacts", "media_bytes", "artifact_bytes",
                                                        "media_count", "artifact_count", "truncated"}));
  EXPECT_EQ(*encodeJSON(main_files["media_count"]), "2");
  EXPECT_EQ(*encodeJSON(main_files["artifact_count"]), "1");
  auto by_slug = JSON(Do("GET", "/api/agents/sara/files"));
  EXPECT_EQ(*encodeJSON(by_slug["artifact_bytes"]), "3");
  // The agent can be addressed by slug or by numeric id, with the same result.
  EXPECT_EQ(*encodeJSON(JSON(Do("GET", "/api/agents/" + std::to_string(sara.ID) + "/files"))["artifact_bytes"]), "3");
  EXPECT_EQ(Do("GET", "/api/agents/nobody/files").body, R"({"detail":"agent not found"})");

  // The rows run in order on the same files, so moving one changes the expected bodies. The media
  // clear frees 4 + 5 = 9 bytes in 2 files, and its repeat then finds 0. The last row gives no
  // kind and still removes an artifact. The first shows that both query errors come back in one
  // answer.
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"no owner, a wrong kind", "/api/storage/clear?kind=images", 422,
       R"({"detail":[{"type":"missing","loc":["query","owner"],"msg":"Field required","input":null},)"
       R"({"type":"literal_error","loc":["query","kind"],"msg":"Input should be 'media', 'artifacts' or 'all'",)"
       R"("input":"images","ctx":{"expected":"'media', 'artifacts' or 'all'"}}]})"},
      {"an unknown agent", "/api/storage/clear?owner=nobody", 404, R"({"detail":"agent not found"})"},
      {"the main chat's media", "/api/storage/clear?owner=main&kind=media", 200, R"({"bytes":9,"deleted":2})"},
      {"again: nothing left", "/api/storage/clear?owner=main&kind=media", 200, R"({"bytes":0,"deleted":0})"},
      {"her files by id", "/api/storage/clear?owner=" + std::to_string(sara.ID), 200, R"({"bytes":3,"deleted":1})"},
  };
  for (const Case& c : cases) {
    auto a = Do("POST", c.target);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
  }
  EXPECT_FALSE(fs::exists(upload));
  EXPECT_TRUE(fs::exists(made));  // made files stay when only media go
  // Clearing media also removes the stored attachment, not only the upload in the task folder.
  EXPECT_EQ(Do("GET", "/api/files/" + sent).status, 404);
}

TEST_F(StorageRoutesTest, SingleDeletes) {
  const int64_t t = Task();
  const std::string id = Attachment(t, "a.txt", "abc");
  EXPECT_EQ(Do("DELETE", "/api/files/" + id).body, R"({"ok":true})");
  // A second delete answers just like an id that was never valid, so the caller cannot tell the
  // two apart.
  EXPECT_EQ(Do("DELETE", "/api/files/" + id).body, R"({"detail":"not found"})");
  EXPECT_EQ(Do("DELETE", "/api/files/nothex").body, R"({"detail":"not found"})");

  const std::string file = Put(Dir(t) + "/sub/a.txt", "x");
  // This file and the next exist, so their refusals below come from where they lie: one directly
  // in the root, the other in a folder whose name is no task id.
  const std::string in_root = Put(cfg_.TasksRoot + "/loose.txt", "x");
  const std::string named = Put(cfg_.TasksRoot + "/notes/a.txt", "x");
  const std::string outside = Put(cfg_.HomeDir + "/keep.txt", "keep");
  // The link sits in a proper task folder but points at a file in the home folder. It is refused
  // as not a file, and the target must survive.
  fs::create_symlink(outside, Dir(t) + "/link.txt");
  // The row that succeeds comes last. The folder row relies on sub, which was created together
  // with the file in it.
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"relative", "a.txt", 400, R"({"detail":"path must be absolute"})"},
      {"in the tasks root", in_root, 403, R"({"detail":"only files in a task folder can be deleted"})"},
      {"a folder that is no task's", named, 403, R"({"detail":"only files in a task folder can be deleted"})"},
      {"a link", Dir(t) + "/link.txt", 400, R"({"detail":"not a file"})"},
      {"a folder", Dir(t) + "/sub", 400, R"({"detail":"not a file"})"},
      {"missing", Dir(t) + "/gone.txt", 404, R"({"detail":"not found"})"},
      {"a task file", file, 200, R"({"ok":true})"},
  };
  for (const Case& c : cases) {
    auto a = Do("DELETE", "/api/fs/file?path=" + c.path);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
  }
  EXPECT_EQ(Do("DELETE", "/api/fs/file").body,
            R"({"detail":[{"type":"missing","loc":["query","path"],"msg":"Field required","input":null}]})");
  EXPECT_FALSE(fs::exists(file));
  // None of the refused requests may have removed anything, including the file behind the link.
  EXPECT_TRUE(fs::exists(in_root) && fs::exists(named) && fs::exists(outside));
}

// A run may leave a link to a folder outside the tasks root in its task
// folder: neither a delete through it nor a clear removes what it points at.
TEST_F(StorageRoutesTest, FolderLinksLeadNowhere) {
  const int64_t t = Task();
  const std::string elsewhere = cfg_.HomeDir + "/precious";
  const std::string kept = Put(elsewhere + "/thesis.tex", "years of work");
  Put(Dir(t) + "/real.txt", "x");
  // The link lies inside the task folder, so the path to thesis.tex starts like that of an
  // ordinary task file.
  fs::create_directory_symlink(elsewhere, Dir(t) + "/linked");
  // Another task folder that is itself a link.
  const int64_t u = Task();
  // The root must exist before a link can be made in it, and the folder of u must not exist yet,
  // or creating the link would throw.
  fs::create_directories(cfg_.TasksRoot);
  fs::create_directory_symlink(elsewhere, Dir(u));

  auto del = Do("DELETE", "/api/fs/file?path=" + Dir(t) + "/linked/thesis.tex");
  // By its text the path is inside the task folder, so this refusal cannot rest on comparing
  // prefixes alone; the link on the way has to be noticed.
  EXPECT_EQ(del.status, 403) << del.body;
  EXPECT_EQ(Do("DELETE", "/api/fs/file?path=" + Dir(u) + "/thesis.tex").status, 403);
  auto clear = Do("POST", "/api/storage/clear?owner=main");
  // Both tasks belong to the main chat, yet only real.txt with its 1 byte is counted. The 13 bytes
  // of thesis.tex, reachable through both links, are neither counted nor deleted.
  EXPECT_EQ(clear.body, R"({"bytes":1,"deleted":1})");
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(Dir(t) + "/real.txt"));
}

}  // namespace
}  // namespace orim::api::testing
