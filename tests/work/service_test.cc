// The work service on a real checkout with a bare remote.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <date/tz.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include "fakes/small_stack.h"
#include "store/store.h"
#include "work/work.h"
#include "work_fixture.h"

namespace orim::work {
namespace {

namespace fs = std::filesystem;
using testing::WorkTest;

// Berlin is one hour ahead of UTC in winter and two in summer, so a result that ignores the zone
// or the season comes out a whole hour off.
Zone_t Berlin() { return date::locate_zone("Europe/Berlin"); }

std::string ErrText(const Error& e) { return e.What(); }

// Outer spaces and slashes are stripped before any check, which is why a lone slash gets the
// message for an empty path. Names starting with a dot, node_modules, backslashes and other top
// folders are refused, at whatever depth they are tried here.
TEST_F(WorkTest, CleanDir) {
  struct Case {
    const char* in;
    const char* out;  // empty: refused with err
    const char* err;
  } cases[] = {
      {" /Agent/ ", "Agent", ""},
      {"Agent/Agents/bob", "Agent/Agents/bob", ""},
      {"Brain", "Brain", ""},
      {"", "", "path: a wiki folder is required"},
      {" / ", "", "path: a wiki folder is required"},
      {"Agent/.git", "", "path: not a folder under Agent/"},
      {"Agent/node_modules", "", "path: not a folder under Agent/"},
      {"Agent/.x", "", "path: not a folder under Agent/"},
      {"Agent/../x", "", "path: not a folder under Agent/"},
      {"Agent\\x", "", "path: not a folder under Agent/"},
      {"Other", "", "path: not a folder under Agent/"},
  };
  for (const Case& c : cases) {
    auto got = work_->CleanDir(ctx_, c.in);
    // An empty out string marks a refusal, so its first character chooses the branch.
    if (*c.out) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().What();
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().What(), c.err) << c.in;
      // Callers rely on the typed error to attach the message to the right field, so the key is
      // checked apart from the text.
      ASSERT_NE(AsInvalid(got.error()), nullptr);
      EXPECT_EQ(AsInvalid(got.error())->Errors[0].Key, "path");
    }
  }
}

// A missing file is an ordinary empty list with a null sha, not an error. Once the file exists,
// its parse is cached and served again while the file's size and modification time stay the same.
TEST_F(WorkTest, ReadOpenMissingAndCached) {
  auto empty = work_->ReadOpen(ctx_, "Agent");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Path, "Agent");
  EXPECT_TRUE(empty->Items.empty());
  EXPECT_FALSE(empty->SHA);
  // Reading must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(Abs("Agent")));
  EXPECT_EQ(*empty->ToJSON().MarshalJSON(), "{\"path\":\"Agent\",\"status\":\"\",\"items\":[],\"sha\":null}");

  Put("Agent/open.md", "# Open\n\n## برنامه\n- [ ] aaa\n");
  auto first = work_->ReadOpen(ctx_, "Agent");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Items.size(), 1u);
  EXPECT_EQ(first->SHA, wiki::BlobSHA("# Open\n\n## برنامه\n- [ ] aaa\n"));

  // Same size and modification time: the cached parse is served.
  struct stat st{};
  // The times have to be taken before the rewrite, because writing the file changes them.
  ASSERT_EQ(::stat(Abs("Agent/open.md").c_str(), &st), 0);
  Put("Agent/open.md", "# Open\n\n## برنامه\n- [ ] bbb\n");
  // The titles aaa and bbb have equal length, so putting the old times back leaves nothing for the
  // cache to notice. Getting aaa below proves that the file was not parsed again.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, Abs("Agent/open.md").c_str(), times, 0), 0);
  auto cached = work_->ReadOpen(ctx_, "Agent");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Items[0].Title, "aaa");
  cached->Items.clear();  // a copy: the cache keeps its own
  EXPECT_EQ(work_->ReadOpen(ctx_, "Agent")->Items.size(), 1u);

  // A hand edit that changes the size is seen.
  Put("Agent/open.md", "# Open\n\n## برنامه\n- [ ] bbbb\n");
  // The title bbbb is one byte longer, so the size alone reveals this edit, even if it lands
  // within the same clock tick as the last one.
  EXPECT_EQ(work_->ReadOpen(ctx_, "Agent")->Items[0].Title, "bbbb");
}

// The batch call must give the same answer per folder as the single call, in the order asked. The
// list mixes present, absent, refused and empty paths and names Agent twice, so one bad folder may
// not spoil the others and a duplicate keeps its own slot.
TEST_F(WorkTest, ReadOpensMatchReadOpen) {
  Put("Agent/open.md", "# Open\n\nbusy\n\n## برنامه\n- [ ] a 📅 2026-03-01\n");
  Put("Agent/Agents/bob/open.md", "- [x] done\n- [ ] left\n");
  const std::vector<std::string> folders = {"Agent", "Agent/Agents/bob", "Agent/Agents/none", "Agent/.x", "",
                                            "Agent/../x", "Agent"};
  // Both outcomes become one string, so a success can never compare equal to a refusal and error
  // messages are compared too.
  auto text = [](const Result<OpenFile>& r) { return r ? *r->ToJSON().MarshalJSON() : "error: " + r.error().What(); };
  auto all = work_->ReadOpens(ctx_, folders);
  ASSERT_EQ(all.size(), folders.size());
  for (size_t i = 0; i < folders.size(); ++i) {
    EXPECT_EQ(text(all[i]), text(work_->ReadOpen(ctx_, folders[i]))) << folders[i];
  }
  // Equality alone would also hold if both calls lost items. The fixed count guards against that
  // and shows that ticked items are included.
  EXPECT_EQ(all[1]->Items.size(), 2u);
}

// The file is untouched between the reads, so a cache that looked only at the file would return a
// stale due time. A date without a time means 09:00 local: 1772355600 is 09:00 UTC, and 1772352000
// is an hour earlier because Berlin is ahead.
TEST_F(WorkTest, CacheFollowsTheZone) {
  Put("Agent/open.md", "- [ ] a 📅 2026-03-01\n");
  Zone_t zone = UTC();
  // The lambda holds zone by reference, so the assignment below changes what the service sees
  // without setting the hook again.
  work_->ZoneFunc = [&](const base::Context&) { return zone; };
  EXPECT_EQ(work_->ReadOpen(ctx_, "Agent")->Items[0].DueAt, 1772355600);
  zone = Berlin();
  EXPECT_EQ(work_->ReadOpen(ctx_, "Agent")->Items[0].DueAt, 1772352000);
}

TEST_F(WorkTest, ZoneFromSettings) {
  EXPECT_EQ(work_->Zone(ctx_), UTC());
  Set(json::Obj{{"owner.timezone", "Europe/Berlin"}});
  EXPECT_EQ(work_->Zone(ctx_), Berlin());
  // A null second argument gives UTC even though the setting now names Berlin.
  EXPECT_EQ(Zone(ctx_, nullptr), UTC());
}

// Text without an offset is read in the owner's zone, while an explicit offset wins: 09:00+0130 is
// 07:30 UTC, hence minus 5400. A bare date means local midnight here, unlike the 09:00 that a date
// marker in the list stands for.
TEST_F(WorkTest, ParseDue) {
  const std::string bad = "due_at: epoch seconds or ISO 8601 like 2026-11-02T09:00 (owner's time zone)";
  struct Case {
    json::Value in;
    // With ok set, an empty want means "no due date", which null and the empty string both give. A
    // string of spaces is an error instead.
    std::optional<double> want;
    bool ok;
  } cases[] = {
      {json::Value("2026-11-02T09:00"), 1793610000 - 3600, true},
      {json::Value("2026-11-02T09:00Z"), 1793610000, true},
      {json::Value(" 20261102T0900+0130 "), 1793610000 - 5400, true},
      {json::Value("2026-11-02 09:00:05.5-01:00"), 1793610000 + 3600 + 5.5, true},
      {json::Value("2026-11-02"), 1793577600 - 3600, true},
      {json::Value("2026-03-29T02:30"), 1774747800, true},  // in the gap: 03:30 summer time
      {json::Value("2026-10-25T02:30"), 1792888200, true},  // twice: the earlier
      {json::Value(true), 1, true},
      {json::Value(false), 0, true},
      {json::Value(""), std::nullopt, true},
      {json::Value(nullptr), std::nullopt, true},
      {json::Value(json::Number{"1.5"}), 1.5, true},
      {json::Value(json::Number{"1e999"}), std::nullopt, false},
      {json::Value("   "), std::nullopt, false},
      {json::Value("2026-02-30"), std::nullopt, false},
      {json::Value("2026-11-02T24:00"), std::nullopt, false},
      {json::Value(json::List{}), std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto got = ParseDue(c.in, Berlin());
    // The inputs have several JSON types, so their JSON form serves as the label for each.
    std::string label = *c.in.MarshalJSON();
    if (!c.ok) {
      ASSERT_FALSE(got) << label;
      // Every refusal has the same message, whether the type, the calendar date or the number's
      // range is at fault.
      EXPECT_EQ(ErrText(got.error()), bad);
      continue;
    }
    ASSERT_TRUE(got) << label << ": " << got.error().What();
    EXPECT_EQ(*got, c.want) << label;
  }
}

// Each change is one commit whose author name is the last argument, or the owner's name when that
// is empty. The steps build on each other: the update needs the item added first, and the repeated
// status needs the one set before it.
TEST_F(WorkTest, ChangesCommitWithTheirMessages) {
  SetOwner("Ann");
  int before = Commits();
  std::string title(80, 'x');
  // The folder is cleaned before use, and the empty state means planned. No zone is set, so 09:00
  // is UTC and, being the default hour, is written as a date alone.
  auto added = work_->AddItem(ctx_, " Agent/ ", title, "", json::Value("2026-11-02T09:00"), "", "");
  ASSERT_TRUE(added) << added.error().What();
  // The commit message cuts the title to 60 characters, while the file keeps all 80.
  EXPECT_EQ(LastCommit(), "Ann: add “" + std::string(60, 'x') + "” to Agent/open.md\n");
  EXPECT_EQ(Slurp(Abs("Agent/open.md")), "# Open\n\n## برنامه\n- [ ] " + title + " 📅 2026-11-02\n");
  ASSERT_EQ(added->Items.size(), 1u);
  EXPECT_EQ(Commits(), before + 1);
  // The remote already has the commit when the call returns, so the push is part of the change and
  // not left for later.
  EXPECT_EQ(Sh("cd " + remote_ + " && git log -1 --format=%s main"), LastCommit());

  // Fields left unset in a patch keep the item's values. Since an empty due date could mean either
  // "leave" or "remove", DueSet tells the two apart.
  ItemPatch patch;
  patch.State = "in_progress";
  patch.DueSet = true;  // no value: the marker goes
  auto up = work_->UpdateItem(ctx_, "Agent", 0, added->Items[0].Key, "", patch, "Bot");
  ASSERT_TRUE(up) << up.error().What();
  EXPECT_EQ(LastCommit(), "Bot: update an item in Agent/open.md\n");
  EXPECT_EQ(up->Items[0].State, "in_progress");
  EXPECT_FALSE(up->Items[0].DueAt);

  auto st = work_->SetStatus(ctx_, "Agent", "busy", "");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status, "busy");
  EXPECT_EQ(LastCommit(), "Ann: status of Agent\n");

  // The same status again changes nothing and commits nothing.
  int n = Commits();
  ASSERT_TRUE(work_->SetStatus(ctx_, "Agent", " busy ", ""));
  EXPECT_EQ(Commits(), n);

  ASSERT_TRUE(work_->AddLog(ctx_, "Agent", "called", ""));
  EXPECT_EQ(LastCommit(), "Ann: log in Agent\n");
  // The service refuses a blank entry itself, because AppendToLog would accept one and write a
  // bare dash.
  auto entry = work_->AddLog(ctx_, "Agent", " \n ", "");
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().What(), "entry: is required");

  // A refused state saves nothing.
  n = Commits();
  // States given by a caller must match exactly, so a capital letter is enough for a refusal,
  // although headings in the file match in either case.
  auto refused = work_->AddItem(ctx_, "Agent", "t", "Done", json::Value(), "", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "state: one of in_progress, waiting, planned, done");
  EXPECT_EQ(Commits(), n);

  // An item that is gone.
  auto gone = work_->UpdateItem(ctx_, "Agent", std::nullopt, "0123456789", "", ItemPatch{.Title = "x"}, "");
  ASSERT_FALSE(gone);
  // A vanished item has its own error type, so a caller can tell it from bad input and reload the
  // list.
  EXPECT_NE(AsItemGone(gone.error()), nullptr);
}

TEST_F(WorkTest, UpdateFindsAMovedItemByKey) {
  Commit("Agent/open.md", "## برنامه\n- [ ] a\n- [ ] b\n");
  auto view = work_->ReadOpen(ctx_, "Agent");
  ASSERT_TRUE(view);
  // The item is copied because its old line and key are needed after the file has changed.
  Item b = view->Items[1];
  Commit("Agent/open.md", "## برنامه\n- [ ] new\n- [ ] a\n- [ ] b\n");
  auto up = work_->UpdateItem(ctx_, "Agent", b.Line, b.Key, "", ItemPatch{.Title = "B"}, "");
  ASSERT_TRUE(up) << up.error().What();
  EXPECT_EQ(Slurp(Abs("Agent/open.md")), "## برنامه\n- [ ] new\n- [ ] a\n- [ ] B\n");
}

// The hook runs between reading the file and saving it, which is where another writer can slip in.
// The save is then refused, and the service reads the new text and applies the change again, so
// both additions survive.
TEST_F(WorkTest, ChangedFileIsReadAgain) {
  Commit("Agent/open.md", "## برنامه\n- [ ] a\n");
  int calls = 0;
  work_->beforeSave = [&](const std::string& path) {
    // Only the first save is disturbed. A commit on each call would make every attempt fail.
    if (++calls == 1) Commit(w_->Rel(ctx_, path), "## برنامه\n- [ ] a\n- [ ] theirs\n");
  };
  auto got = work_->AddItem(ctx_, "Agent", "mine", "planned", json::Value(), "", "");
  ASSERT_TRUE(got) << got.error().What();
  // One refused save plus one that succeeded.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Slurp(Abs("Agent/open.md")), "## برنامه\n- [ ] a\n- [ ] theirs\n- [ ] mine\n");

  // Changed before every save: the third refusal is returned.
  calls = 0;
  work_->beforeSave = [&](const std::string& path) {
    ++calls;
    // The counter makes the text different each time, so every attempt meets content it has not
    // read.
    Put(w_->Rel(ctx_, path), "- [ ] other " + std::to_string(calls) + "\n");
  };
  auto refused = work_->AddItem(ctx_, "Agent", "late", "planned", json::Value(), "", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(calls, 3);
  // The conflict must be recognisable both by its code and as a typed error, even after the
  // retries.
  EXPECT_TRUE(Is(refused.error(), wiki::kErrConflict));
  ASSERT_NE(wiki::AsConflict(refused.error()), nullptr);
}

// With eight writers the number that succeed depends on timing, so the test fixes no count. It
// demands that each result agrees with the file: success means the item is there, a conflict means
// it is not.
TEST_F(WorkTest, ConcurrentAddsLandOrConflict) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  // Each thread writes only its own slot, so the vector needs no lock. The optional covers the
  // time before a result exists.
  std::vector<std::optional<Result<OpenFile>>> results(kThreads);
  {
    // The jthreads join when this block ends, so all results are complete before the checks below
    // read them.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // No thread goes on until all eight have arrived, which makes the calls overlap as much as
        // possible.
        start.arrive_and_wait();
        results[i] = work_->AddItem(ctx_, "Agent", "item " + std::to_string(i), "planned", json::Value(), "", "");
      });
    }
  }
  auto view = work_->ReadOpen(ctx_, "Agent");
  ASSERT_TRUE(view);
  std::set<std::string> titles;
  for (const Item& it : view->Items) titles.insert(it.Title);
  int landed = 0;
  for (int i = 0; i < kThreads; ++i) {
    const auto& r = *results[i];
    bool there = titles.contains("item " + std::to_string(i));
    if (r) {
      ++landed;
      EXPECT_TRUE(there) << i;
    } else {
      EXPECT_TRUE(Is(r.error(), wiki::kErrConflict)) << r.error().What();
      EXPECT_FALSE(there) << i;
    }
  }
  EXPECT_GE(landed, 1);
  // Together with the checks above, equal counts rule out stray items that no successful call
  // added.
  EXPECT_EQ(titles.size(), static_cast<size_t>(landed));
}

// Folders as deep as a name can reach are walked on a small stack.
TEST_F(WorkTest, FoldersOfADeepTree) {
  // The margin of 10 leaves room for the file name. The loop ends with a path of PATH_MAX - 10 or
  // - 9 bytes; "/open.md" adds 8 and the terminating null 1, which just fits.
  std::string rel = "Agent";
  while (Abs(rel).size() + 10 < PATH_MAX) rel += "/d";
  // One level at a time: the library's own walk gives up on such a name.
  const std::string deep = Abs(rel);
  // Each slash past the root ends the name of one parent folder. Results are ignored because the
  // upper ones may exist already.
  for (size_t at = Abs("").size(); (at = deep.find('/', at + 1)) != std::string::npos;) {
    ::mkdir(deep.substr(0, at).c_str(), 0700);
  }
  // The last component has no slash after it, so the loop leaves it out. Success here also proves
  // that every parent was made.
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  std::ofstream(deep + "/open.md") << "- [ ] deep\n";
  Put("Agent/open.md", "- [ ] top\n");
  std::vector<std::string> got;
  // The tree has one level for every two bytes of its name, so a walk that recursed per level
  // would use up the stack.
  orim::fakes::OnSmallStack([&] { got = work_->Folders(ctx_); });
  EXPECT_EQ(got, (std::vector<std::string>{"Agent", rel}));
}

// A folder counts when it holds an open.md, even an empty one. Dot folders, node_modules and
// linked folders are not entered, and the result is sorted.
TEST_F(WorkTest, FoldersAndOverview) {
  Put("Agent/open.md", "- [ ] main\n- [x] finished\n");
  Put("Agent/Agents/zed/open.md", "- [ ] z\n");
  Put("Agent/Agents/Bob/open.md", "status\n## done\n- [x] b\n");
  Put("Agent/projects/alpha/open.md", "");
  Put("Agent/.hidden/open.md", "- [ ] h\n");
  Put("Agent/node_modules/x/open.md", "- [ ] n\n");
  Put("Agent/notes/page.md", "- [ ] not a work list\n");
  // Following this link would list Bob and zed a second time under another path.
  fs::create_symlink(Abs("Agent/Agents"), Abs("Agent/link"));
  EXPECT_EQ(work_->Folders(ctx_),
            (std::vector<std::string>{"Agent", "Agent/Agents/Bob", "Agent/Agents/zed", "Agent/projects/alpha"}));

  // The agent's slug equals the last part of the folder Agent/Agents/Bob, which is how the
  // overview pairs them.
  auto bob = st_->AddAgent(ctx_, store::NewAgent{.Slug = "Bob", .Name = "Bob B"});
  ASSERT_TRUE(bob) << bob.error().What();
  auto ov = work_->Overview(ctx_);
  ASSERT_TRUE(ov) << ov.error().What();
  ASSERT_EQ(ov->size(), 4u);
  // The overview drops ticked items, but the sha still covers the whole file, finished item
  // included.
  EXPECT_EQ(*(*ov)[0].MarshalJSON(),
            "{\"path\":\"Agent\",\"status\":\"\",\"items\":[{\"line\":0,\"key\":\"" + Key("main") +
                "\",\"title\":\"main\",\"state\":\"planned\",\"done\":false,\"due_at\":null,\"note\":\"\"}],\"sha\":\"" +
                wiki::BlobSHA("- [ ] main\n- [x] finished\n") + "\",\"agent\":null}");
  EXPECT_EQ(*(*ov)[1].MarshalJSON(),
            "{\"path\":\"Agent/Agents/Bob\",\"status\":\"status\",\"items\":[],\"sha\":\"" +
                wiki::BlobSHA("status\n## done\n- [x] b\n") + "\",\"agent\":{\"id\":" + std::to_string(bob->ID) +
                ",\"slug\":\"Bob\",\"name\":\"Bob B\",\"status\":\"active\"}}");
  EXPECT_TRUE((*ov)[2].Val("agent").IsNull());  // no agent zed
  EXPECT_EQ(work_->OpenCount(ctx_, "Agent"), 1);
  // A refused folder counts as zero, since the count has no way to return an error.
  EXPECT_EQ(work_->OpenCount(ctx_, "Agent/.x"), 0);
}

// The 250 entries are one minute apart, from 00:00 to 04:09. The limit is held between 1 and 200,
// so 0 gives one entry and 500 gives two hundred.
TEST_F(WorkTest, ReadLogLimits) {
  std::string log = "# Log\n\n## 2026-03-01\n";
  for (int i = 0; i < 250; ++i) log += fmt::format("- {:02d}:{:02d} e{}\n", i / 60, i % 60, i);
  Put("Agent/log.md", log);
  EXPECT_EQ(work_->ReadLog(ctx_, "Agent", 0, std::nullopt)->size(), 1u);
  EXPECT_EQ(work_->ReadLog(ctx_, "Agent", 500, std::nullopt)->size(), 200u);
  // The bound is the exact time of e247, at 04:07. Only e248 and e249 come back, so an entry at
  // the bound itself is left out.
  auto since = work_->ReadLog(ctx_, "Agent", 50, 1772323200.0 + 247 * 60);
  ASSERT_TRUE(since);
  ASSERT_EQ(since->size(), 2u);
  EXPECT_EQ((*since)[0].Text, "e249");
  EXPECT_TRUE(work_->ReadLog(ctx_, "Agent/Agents/none", 10, std::nullopt)->empty());
}

}  // namespace
}  // namespace orim::work

namespace orim::work {
namespace {

// The push comes after the local commit. When the remote is gone, the call still succeeds, the
// commit stays, and the failure shows only as a log line that starts with the file's path.
TEST_F(WorkTest, FailedPushIsLoggedAndTheChangeStands) {
  // This hook supplies the name when the call gives none, so no owner setting is needed here.
  work_->OwnerName = [](const base::Context&) { return std::string("Hook Owner"); };
  std::filesystem::remove_all(remote_);
  auto got = work_->AddItem(ctx_, "Agent", "t", "planned", json::Value(), "", "");
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(got->Items.size(), 1u);
  EXPECT_EQ(LastCommit(), "Hook Owner: add “t” to Agent/open.md\n");
  bool logged = false;
  for (const std::string& l : Logs()) logged = logged || l.starts_with("Agent/open.md: ");
  EXPECT_TRUE(logged);
}

// Only a missing file or a folder in its place reads as empty; other failures must surface. An
// ordinary open of a FIFO for reading waits for a writer, so a reader that didn't look at the file
// type first could hang here.
TEST_F(WorkTest, ReadFailuresOtherThanMissing) {
  std::filesystem::create_directories(Abs("Agent"));
  ASSERT_EQ(::mkfifo(Abs("Agent/open.md").c_str(), 0600), 0);
  auto got = work_->ReadOpen(ctx_, "Agent");
  ASSERT_FALSE(got);
  // The count hides the failure that ReadOpen reports, so zero doesn't prove that the list is
  // empty.
  EXPECT_EQ(work_->OpenCount(ctx_, "Agent"), 0);
  // A folder where the file should be reads as empty.
  std::filesystem::create_directories(Abs("Agent/x/open.md"));
  auto dir = work_->ReadOpen(ctx_, "Agent/x");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->Items.empty());
}

}  // namespace
}  // namespace orim::work
