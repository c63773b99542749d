// Storage views: per-owner media and artifacts, the overview, and the
// deletes of single files and whole groups.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <climits>

#include "core/files_fixture.h"
#include "fakes/small_stack.h"

namespace orim::core {
namespace {

using testing::ErrText;
using testing::FilesTest;

// Sets access and change time to whole seconds; a fraction is dropped. The lists are sorted by
// time, and files written one after another could otherwise share a stamp.
void SetMTime(const std::string& path, double secs) {
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(secs);
  tv[0].tv_usec = tv[1].tv_usec = 0;
  ::utimes(path.c_str(), tv);
}

// The ending is matched without regard to case. In "a.b/c" the dot belongs to the folder, so the
// file has no ending and gets the general type.
TEST(ExtMime, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.PDF", "application/pdf"},          {"x.png", "image/png"},
      {"Makefile", "application/octet-stream"}, {"a.b/c", "application/octet-stream"},
      {"a.nosuchext", "application/octet-stream"}, {"song.mp3", "audio/mpeg"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(extMime(in), want) << in;
}

// An indented line counts, text after the closing backtick is ignored, and "/./" is cleaned out of
// the path. A dash without a space after it and a backtick that closes on a later line give
// nothing.
TEST(AttachmentLines, Table) {
  EXPECT_EQ(AttachmentLines("hi\n  - `/t/1/a.ogg` (voice message, 0:03)\n- `/t/1/./b.txt`\n-`/no`\n- `bad\n`"),
            (std::vector<std::string>{"/t/1/a.ogg", "/t/1/b.txt"}));
}

// A file is media if a user message lists it or if it was attached; the other files in task
// folders are artifacts. The change times are set by hand so the order is known: 3000 for the
// report, 2000 for the plain text and 500 for the sent file.
TEST_F(FilesTest, FilesOfSplitsMediaAndArtifacts) {
  const int64_t chat = NewTask("chat", "chat");
  const int64_t t = NewTask("see\n- `" + tasks_ + "/0/x`");
  const std::string up = Write(TaskFile(chat, "voice.ogg"), "OggS");
  const std::string made = Write(TaskFile(t, "out/report.pdf"), "pdf");
  // None of the next four files may be listed: package folders, hidden names and virtual
  // environments are skipped. The link made after them is left out too, though it points to a file
  // that is listed.
  Write(TaskFile(t, "node_modules/pkg/index.js"), "x");
  Write(TaskFile(t, ".cache/x"), "x");
  Write(TaskFile(t, "out/.DS_Store"), "x");
  Write(TaskFile(t, "venv/lib.py"), "x");
  std::filesystem::create_symlink(made, TaskFile(t, "link.pdf"));
  // This line in a user message is what turns the voice file from an artifact into an upload.
  Post(chat, "user", "listen\n- `" + up + "` (voice message, 0:01)");
  Write(TaskFile(chat, "plain.txt"), "plain");
  SetMTime(up, 1000);
  SetMTime(made, 3000);
  SetMTime(TaskFile(chat, "plain.txt"), 2000);
  const std::string sentFile = Write(TaskFile(t, "sent.txt"), "sent!");
  SetMTime(sentFile, 500);
  // Attaching stores a copy and leaves the original where it was. So sent.txt appears twice below,
  // once as sent media and once as an artifact.
  auto refs = core_->Files().Attach(ctx_, t, {sentFile});
  ASSERT_TRUE(refs) << refs.error().What();

  auto f = core_->Files().FilesOf(ctx_, store::AgentRef("main"), std::nullopt);
  ASSERT_TRUE(f) << f.error().What();
  ASSERT_EQ(f->Media.size(), 2u);
  // Sorted newest first: the stored attachment is newer than the upload.
  EXPECT_EQ(f->Media[0].Kind, "sent");
  EXPECT_EQ(f->Media[0].ID, (*refs)[0].ID);
  // A stored attachment is reached by its id, so it has no path. An upload has one instead.
  EXPECT_TRUE(f->Media[0].Path.empty());
  EXPECT_EQ(f->Media[1].Kind, "upload");
  EXPECT_EQ(f->Media[1].Path, up);
  EXPECT_EQ(f->Media[1].Mime, "audio/ogg");
  ASSERT_EQ(f->Artifacts.size(), 3u);
  EXPECT_EQ(f->Artifacts[0].Path, made);
  EXPECT_EQ(f->Artifacts[1].Name, "plain.txt");
  EXPECT_EQ(f->Artifacts[2].Name, "sent.txt");
  EXPECT_EQ(f->Artifacts[0].Mime, "application/pdf");
  // The sent copy is 5 bytes and the upload 4. The artifacts below are the report with 3,
  // plain.txt with 5 and the original sent.txt with 5.
  EXPECT_EQ(f->MediaBytes, 5 + 4);
  EXPECT_EQ(f->ArtifactBytes, 3 + 5 + 5);
  EXPECT_EQ(f->MediaCount, 2);
  EXPECT_EQ(f->ArtifactCount, 3);
  EXPECT_FALSE(f->Truncated);
  const json::Obj j = f->Media[0].ToJSON();
  std::vector<std::string> keys;
  for (const auto& m : j) keys.push_back(m.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "id", "name", "mime", "size", "ts", "task_id"}));
  EXPECT_TRUE(f->Media[1].ToJSON().Has("path"));
  // Without the user message's line the same file is an artifact.
  const int64_t other = NewTask("other", "chat");
  Write(TaskFile(other, "voice.ogg"), "OggS");
  // The line has the right form but comes from the assistant, so it does not make the file an
  // upload.
  Post(other, "assistant", "- `" + TaskFile(other, "voice.ogg") + "`");
  auto g = core_->Files().FilesOf(ctx_, store::AgentRef("main"), std::nullopt).value();
  int uploads = 0;
  for (const auto& m : g.Media) uploads += m.Kind == "upload";
  EXPECT_EQ(uploads, 1);
}

// The list stops at a thousand entries, but the count and the bytes still cover all 1001 files.
TEST_F(FilesTest, FilesOfCutsListsAtAThousand) {
  const int64_t t = NewTask();
  for (int i = 0; i < 1001; ++i) Write(TaskFile(t, "f" + std::to_string(i)), "x");
  auto f = core_->Files().FilesOf(ctx_, store::AgentRef("main"), std::nullopt).value();
  EXPECT_EQ(f.Artifacts.size(), 1000u);
  EXPECT_TRUE(f.Truncated);
  EXPECT_EQ(f.ArtifactCount, 1001);
  EXPECT_EQ(f.ArtifactBytes, 1001);
  // An agent id that does not exist gives empty lists and zeros, not an error.
  auto empty = core_->Files().FilesOf(ctx_, store::AgentRef(int64_t{424242}), std::nullopt).value();
  EXPECT_EQ(json::Marshal(json::Value(empty.ToJSON())).value(),
            "{\"media\":[],\"artifacts\":[],\"media_bytes\":0,\"artifact_bytes\":0,\"media_count\":0,"
            "\"artifact_count\":0,\"truncated\":false}");
}

// A folder tree deeper than a path name can hold, made and removed one
// level at a time through descriptors: the walk lists what lies within a
// path name's reach, enters nothing beyond it, and needs no deep stack.
TEST_F(FilesTest, FilesOfADeepTree) {
  const int64_t t = NewTask();
  const std::string top = TaskFile(t, "");
  std::filesystem::create_directories(top);
  // Each level adds two bytes ("/d"), so half of PATH_MAX plus 100 levels goes past the limit by
  // about 200 bytes. With a PATH_MAX of 4096 that is 2148 levels and 4296 bytes.
  const int levels = PATH_MAX / 2 + 100;
  std::string near;
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Drops the slash at the end, so that path grows by exactly "/d" per level and compares equal to
  // what the walk builds.
  std::string path = top.substr(0, top.size() - 1);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    // The child is opened through its parent's descriptor before the parent is closed. This way no
    // call needs the full name, which would soon be too long.
    const int sub = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(sub, 0);
    fd = sub;
    path += "/d";
    // The first level within 20 bytes of the limit. "/near.txt" takes 9 more, so this file can
    // still be named by its full path.
    if (near.empty() && path.size() + 20 >= PATH_MAX) {
      near = path + "/near.txt";
      ::close(::openat(fd, "near.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    }
  }
  ::close(::openat(fd, "far.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ::close(fd);
  std::vector<std::string> got;
  // A walk that called itself once per level would run out of this stack.
  fakes::OnSmallStack([&] {
    auto f = core_->Files().FilesOf(ctx_, store::AgentRef("main"), t);
    // On failure this leaves just the lambda. The list then stays empty and the comparison after
    // it fails.
    ASSERT_TRUE(f) << f.error().What();
    for (const auto& a : f->Artifacts) got.push_back(a.Path);
  });
  // The file at the very bottom is not listed, since its path is longer than a path name can be.
  EXPECT_EQ(got, std::vector<std::string>{near});
  // Removed from the top: each level's folder moved up in place of its
  // parent, so no long name is ever needed.
  const int dfd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dfd, 0);
  for (int i = 0; i < levels; ++i) {
    ::unlinkat(dfd, "d/near.txt", 0);
    ::unlinkat(dfd, "d/far.txt", 0);
    // The deepest folder has no child to save. For the others the child is moved out as "next",
    // the emptied parent is removed, and the child takes its name for the next round.
    const bool last = i + 1 == levels;
    if (!last) {
      ASSERT_EQ(::renameat(dfd, "d/d", dfd, "next"), 0);
    }
    ASSERT_EQ(::unlinkat(dfd, "d", AT_REMOVEDIR), 0);
    if (!last) {
      ASSERT_EQ(::renameat(dfd, "next", dfd, "d"), 0);
    }
  }
  ::close(dfd);
}

// The main agent is listed even when there are no others, with a null id and an empty name. Its
// one artifact has 3 bytes; the second agent's adds 2, for a total of 5 bytes in 2 files.
TEST_F(FilesTest, StorageOverview) {
  const int64_t t = NewTask();
  Write(TaskFile(t, "a.txt"), "abc");
  auto s = core_->Files().Storage(ctx_);
  ASSERT_TRUE(s) << s.error().What();
  ASSERT_EQ(s->Owners.size(), 1u);
  EXPECT_EQ(json::Marshal(json::Value(s->ToJSON())).value(),
            "{\"owners\":[{\"slug\":\"main\",\"name\":\"\",\"agent_id\":null,\"media_bytes\":0,\"artifact_bytes\":3,"
            "\"media_count\":0,\"artifact_count\":1}],\"bytes\":3,\"count\":1}");
  const store::Agent a = AddAgent("writer", "Writer");
  const int64_t at = NewTask("x", "", a.ID);
  Write(TaskFile(at, "b.txt"), "bb");
  s = core_->Files().Storage(ctx_);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Owners.size(), 2u);
  EXPECT_EQ(s->Owners[1].Slug, "writer");
  EXPECT_EQ(s->Owners[1].AgentID, a.ID);
  EXPECT_EQ(s->Owners[1].ArtifactBytes, 2);
  EXPECT_EQ(s->Bytes, 5);
  EXPECT_EQ(s->Count, 2);
}

// Just files below a numbered folder can be deleted. A file directly in the tasks folder, one
// under "drafts" and one reached through "12/.." are refused, the last because the path is cleaned
// before it is checked.
TEST_F(FilesTest, DeleteTaskFileTable) {
  const int64_t t = NewTask();
  const std::string ok = Write(tasks_ + "/12/out/report.pdf", "r");
  Write(tasks_ + "/notes.txt", "n");
  Write(tasks_ + "/drafts/x.md", "x");
  std::filesystem::create_directories(TaskFile(t, "dir"));
  std::filesystem::create_symlink(ok, TaskFile(t, "link.pdf"));
  const std::string outside = Write(dir_.File("outside.txt"), "o");
  const std::string refusal = "only files in a task folder can be deleted";
  struct Case {
    std::string path, err;
  };
  // The order matters: the link points to the report, so the report is deleted last and the link
  // is still a working one when it is refused.
  const Case cases[] = {
      {"relative.txt", "path must be absolute"},
      {tasks_ + "/notes.txt", refusal},
      {tasks_ + "/drafts/x.md", refusal},
      {tasks_ + "/12/../drafts/x.md", refusal},
      {outside, refusal},
      {TaskFile(t, "link.pdf"), "not a file"},
      {TaskFile(t, "dir"), "not a file"},
      {tasks_ + "/12/out/report.pdf", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrText(core_->Files().DeleteTaskFile(ctx_, c.path)), c.err) << c.path;
  EXPECT_FALSE(std::filesystem::exists(ok));
  EXPECT_TRUE(std::filesystem::exists(tasks_ + "/notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(outside));
  auto perm = core_->Files().DeleteTaskFile(ctx_, tasks_ + "/notes.txt");
  ASSERT_FALSE(perm);
  // The refusal has its own error kind, so callers can tell it from a bad path without reading the
  // text.
  EXPECT_TRUE(Is(perm.error(), kErrPermission));
}

// The path is fine when it is checked, and then its folder is swapped for a link to another place
// that holds a file of the same name. The delete must fail there and not follow the link.
TEST_F(FilesTest, DeleteTaskFileThroughASwappedFolder) {
  const int64_t t = NewTask();
  const std::string f = Write(TaskFile(t, "out/x.txt"), "mine");
  const std::string outside = Write(dir_.File("elsewhere/x.txt"), "keep");
  // Runs just before the file is opened, which puts the swap at the moment between the check and
  // the use.
  beforeOpen_ = [&](const std::string&) {
    std::filesystem::remove_all(TaskFile(t, "out"));
    std::filesystem::create_directory_symlink(dir_.File("elsewhere"), TaskFile(t, "out"));
  };
  // Any error will do, since the exact text is not part of what is tested.
  EXPECT_NE(ErrText(core_->Files().DeleteTaskFile(ctx_, f)), "");
  EXPECT_EQ(Read(outside), "keep");
}

TEST_F(FilesTest, DeleteAttachmentAndClear) {
  const int64_t t = NewTask();
  auto refs = core_->Files().Attach(ctx_, t, {Write(TaskFile(t, "a.txt"), "aaaa"), Write(TaskFile(t, "b.txt"), "bb")});
  ASSERT_TRUE(refs) << refs.error().What();
  // An id of the wrong form and a well-formed one that is unknown both give "not deleted" without
  // an error, so deleting something twice does no harm.
  const Deleted bad = core_->Files().DeleteAttachment(ctx_, "not-an-id");
  EXPECT_FALSE(bad.deleted);
  EXPECT_FALSE(bad.err);
  const Deleted unknown = core_->Files().DeleteAttachment(ctx_, std::string(32, 'b'));
  EXPECT_FALSE(unknown.deleted);
  EXPECT_FALSE(unknown.err);
  // The file already gone from disk: the row still goes, without an error.
  std::filesystem::remove(core_->Env().Cfg().FilesDir + "/" + (*refs)[0].ID);
  const Deleted gone = core_->Files().DeleteAttachment(ctx_, (*refs)[0].ID);
  EXPECT_TRUE(gone.deleted);
  EXPECT_FALSE(gone.err);

  // An unknown kind clears nothing and reports zero files and zero bytes.
  EXPECT_EQ(core_->Files().ClearFiles(ctx_, store::AgentRef("main"), std::nullopt, "everything").value(),
            (std::pair<int64_t, int64_t>{0, 0}));
  // One attachment is left, the stored copy of b.txt with 2 bytes. The originals in the task
  // folder stay, since they are artifacts.
  EXPECT_EQ(core_->Files().ClearFiles(ctx_, store::AgentRef("main"), std::nullopt, "media").value(),
            (std::pair<int64_t, int64_t>{1, 2}));
  EXPECT_FALSE(std::filesystem::exists(core_->Env().Cfg().FilesDir + "/" + (*refs)[1].ID));
  // The media are already gone, so the two files are the originals: 4 bytes of a.txt and 2 of
  // b.txt.
  EXPECT_EQ(core_->Files().ClearFiles(ctx_, store::AgentRef("main"), std::nullopt, "all").value(),
            (std::pair<int64_t, int64_t>{2, 6}));
  EXPECT_FALSE(std::filesystem::exists(TaskFile(t, "a.txt")));
}

}  // namespace
}  // namespace orim::core
