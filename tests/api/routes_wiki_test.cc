// The workspace and skill routes over a real listener, with the workspace a
// clone of a bare git remote: page saves against version tokens, their
// conflicts and validation answers, skill names, and catalogue installs
// with the owner's consent.
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/domain_routes.h"
#include "api/wikierr.h"
#include "skillcatalog/support.h"

namespace orim::api::testing {
namespace {

namespace fs = std::filesystem;
namespace sc = skillcatalog;

// Fixture for the page, skill and rules routes. The server writes to ws_, a working clone, and
// pushes to remote_, a bare repository beside it, so the tests can check answers against real git
// history instead of a mock.
class WikiRoutesTest : public DomainRoutesTest {
 public:
  // The order matters. The base SetUp runs first because cfg_, dir_ and reg_ are used below, the
  // git identity must exist before the first commit, and wiki.path and owner.name are stored
  // before MakeDomain builds the domain on them. owner.name is the "Ann" that the commit subjects
  // are checked for later.
  void SetUp() override {
    DomainRoutesTest::SetUp();
    ws_ = dir_.File("ws");
    remote_ = dir_.File("remote.git");
    {
      // Sh runs git with HOME set to this same folder, so the seed commit finds its name and
      // address here and not in the developer's own settings. The inner block closes the stream,
      // which puts the text on disk before git reads it.
      std::ofstream f(cfg_.HomeDir + "/.gitconfig");
      f << "[user]\n\tname = Test\n\temail = test@example.invalid\n[init]\n\tdefaultBranch = main\n";
    }
    const std::string seed = dir_.File("seed");
    Sh("git init -q --bare " + remote_);
    // A bare repository starts without commits, so a throwaway clone pushes one to main. The
    // workspace cloned afterwards therefore has a branch to follow and a history of one commit.
    // The semicolon ignores the exit code of the clone, but if the clone failed, the cd and the
    // rest of the chain fail and Sh reports it.
    Sh("git clone -q " + remote_ + " " + seed + " 2>/dev/null; cd " + seed +
       " && echo hi > README.md && git add README.md && git commit -qm init && git push -q origin HEAD:main");
    Sh("git clone -q " + remote_ + " " + ws_);
    auto up = reg_->Update(ctx_, json::Obj{{"wiki.path", ws_}, {"owner.name", "Ann"}});
    ASSERT_TRUE(up) << up.error().What();
    MakeDomain();
  }
  // Runs a shell command and returns its output, final newline included, with stderr mixed in. The
  // command is wrapped in single quotes, so it must not contain one; callers use escaped double
  // quotes instead. A failing command marks the test as failed but still returns what was printed.
  std::string Sh(const std::string& cmd) {
    std::string full = "HOME='" + cfg_.HomeDir + "' sh -c '" + cmd + "' 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the child and gives its wait status, which is 0 only for a normal exit with
    // code 0. The output goes into the failure message because git explains itself there.
    EXPECT_EQ(::pclose(p), 0) << cmd << "\n" << out;
    return out;
  }
  // Counts commits on the HEAD of the workspace clone, not on the remote. stoi stops at the
  // newline that Sh leaves at the end.
  int Commits() { return std::stoi(Sh("git -C " + ws_ + " rev-list --count HEAD")); }
  // The path goes into the query as it is, without percent-encoding, so test paths must keep to
  // characters that need none. The body decides the kind of save: content alone means a new page,
  // content with sha means a change to the version that sha names.
  CurlAnswer Save(const std::string& path, const json::Value& body) {
    return Do("PUT", "/api/wiki/page?path=" + path, *body.MarshalJSON(), {"Content-Type: application/json"});
  }
  // The catalogue of two skills, fetched from an in-memory tree.
  void UseCatalog() {
    const std::map<std::string, std::string> alpha{{"SKILL.md", "# alpha\n"}};
    // The entry is built from the same SKILL.md text that tree_ serves below, so the two must be
    // changed together. The single bundle is named "default", which is why a request for another
    // bundle name is answered with 404 later.
    doc_ = sc::testing::MakeDoc({sc::testing::MakeEntry("alpha", alpha)});
    doc_.Bundles["default"] = {"alpha"};
    tree_.Files()["data/skills/alpha/SKILL.md"] = "# alpha\n";
    auto local = std::make_shared<sc::EmbeddedFetcher>();
    // The fetcher keeps a plain pointer, so tree_ has to be a fixture member: a local would be
    // gone by the time a route installs the skill.
    local->FS = &tree_;
    dom_->Wiki.CatalogLocal = local;
    // The domain gets its own copy of doc_. Changing doc_ after this call has no effect on the
    // routes.
    dom_->Wiki.Catalog = std::make_shared<const sc::Doc>(doc_);
  }

  std::string ws_, remote_;
  sc::Doc doc_;
  sc::MapFS tree_;
};

// Follows one page through its life: created without a token, refused when created again, accepted
// unchanged with the right token, then read back. Commits is compared with its starting value
// after the saves, because a status of 200 alone does not tell whether git recorded anything.
TEST_F(WikiRoutesTest, NewPageThenConflictThenUnchangedSave) {
  const int before = Commits();
  auto a = Save("Agent/x.md", json::Obj{{"content", "hello\n"}});
  ASSERT_EQ(a.status, 200) << a.body;
  json::Value res = JSON(a);
  // Keys are compared as an ordered list, so moving a field in the answer fails the test as much
  // as dropping one.
  EXPECT_EQ(Keys(res), (std::vector<std::string>{"saved", "committed", "pushed", "sha", "commit", "error"}));
  EXPECT_EQ(res["saved"], json::Value(true));
  EXPECT_EQ(res["committed"], json::Value(true));
  EXPECT_EQ(res["pushed"], json::Value(true)) << a.body;
  const std::string sha(res["sha"].Str());
  // The version token is the git blob hash of the page text. printf writes exactly the six bytes
  // of "hello" and a newline; one byte more or less would give another hash. hash-object ends its
  // output with a newline, hence the one added to sha.
  EXPECT_EQ(sha + "\n", Sh("printf \"hello\\n\" | git hash-object --stdin"));
  EXPECT_EQ(Commits(), before + 1);
  EXPECT_EQ(Sh("git -C " + ws_ + " log -1 --format=%s"), "Ann via UI: edit Agent/x.md\n");

  // Without a sha the save claims that the page is new, so it conflicts even though the text is
  // identical. The answer carries the current text and token, which is what a client needs to
  // merge and try again.
  auto again = Save("Agent/x.md", json::Obj{{"content", "hello\n"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":"conflict","path":"Agent/x.md","content":"hello\n","sha":")" + sha + R"("})");

  // With the current token and the same text the save succeeds, but there is nothing to record:
  // saved is true, committed is false, and the count stays at before + 1.
  auto same = Save("Agent/x.md", json::Obj{{"content", "hello\n"}, {"sha", sha}});
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(JSON(same)["saved"], json::Value(true));
  EXPECT_EQ(JSON(same)["committed"], json::Value(false));
  EXPECT_EQ(Commits(), before + 1);

  auto page = Do("GET", "/api/wiki/page?path=Agent/x.md");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(Keys(JSON(page)), (std::vector<std::string>{"path", "content", "sha", "mtime"}));
  // Reading returns the same token as saving did, so a client can pass the sha from a GET straight
  // into its next PUT.
  EXPECT_EQ(JSON(page)["sha"], json::Value(sha));

  auto tree = Do("GET", "/api/wiki/tree");
  ASSERT_EQ(tree.status, 200);
  EXPECT_NE(tree.body.find(R"("path":"Agent/x.md")"), std::string::npos) << tree.body;
  auto graph = Do("GET", "/api/wiki/graph");
  ASSERT_EQ(graph.status, 200);
  EXPECT_EQ(Keys(JSON(graph)), (std::vector<std::string>{"nodes", "edges"}));
}

// Table of requests that must be refused, with the answers compared byte for byte. Clients depend
// on the exact shape of the error bodies, so key order and spacing count too.
TEST_F(WikiRoutesTest, SaveRefusals) {
  // 1,048,576 + 10 letters, so the JSON body is a little over 1 MiB. Its case also leaves out the
  // path, and the expected 413 instead of 422 shows that the size is judged before the missing
  // parameter.
  const std::string big((1 << 20) + 10, 'a');
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string want;
  };
  // A sha for a page that does not exist is a conflict with null content and null sha, not a
  // silent create. A request lacking both path and content gets both complaints in one answer, the
  // query one first.
  const std::vector<Case> cases = {
      {"sha for a missing page", "PUT", "/api/wiki/page?path=Agent/new.md",
       R"({"content":"x","sha":"0123456789012345678901234567890123456789"})", 409,
       R"({"error":"conflict","path":"Agent/new.md","content":null,"sha":null})"},
      {"no path and no content", "PUT", "/api/wiki/page", R"({})", 422,
       R"({"detail":[{"type":"missing","loc":["query","path"],"msg":"Field required","input":null},)"
       R"({"type":"missing","loc":["body","content"],"msg":"Field required","input":{}}]})"},
      {"body too large without path", "PUT", "/api/wiki/page", "{\"content\":\"" + big + "\"}", 413,
       R"({"detail":"request body too large"})"},
      {"not a page", "GET", "/api/wiki/page?path=notes.txt", "", 400,
       R"({"detail":"only Agent/**/*.md, Brain/*.md and Autopilot.md are allowed"})"},
      {"missing page", "GET", "/api/wiki/page?path=Agent/none.md", "", 404, R"({"detail":"not found"})"},
      {"bad skill name", "GET", "/api/skills/-notes", "", 400, R"({"detail":"bad skill name"})"},
      {"missing skill", "GET", "/api/skills/nothing", "", 404, R"({"detail":"not found"})"},
  };
  // None of the cases leaves a page behind for the next, so their order is free. The body in the
  // message is cut to 300 characters to keep a failure readable.
  for (const Case& c : cases) {
    auto a = Do(c.method, c.target, c.body, {"Content-Type: application/json"});
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body.substr(0, 300);
    EXPECT_EQ(a.body, c.want) << c.name;
  }
}

// A page path that runs through a file is a page that does not exist.
TEST_F(WikiRoutesTest, APathThroughAFileIsNotFound) {
  // The page has to exist as a regular file first, or the paths below it would simply be new pages
  // in a new folder.
  ASSERT_EQ(Save("Agent/file.md", json::Obj{{"content", "x\n"}}).status, 200);
  const int before = Commits();
  struct Case {
    std::string name, method, path, body;
    int status;
    std::string want;
  };
  const std::string missing = R"({"detail":"not found"})";
  // Reads and creates get 404, but the update gets 409: it names a version, and the page it names
  // has none, so the answer is the same null conflict as for a missing page.
  const std::vector<Case> cases = {
      {"read below a page", "GET", "Agent/file.md/x.md", "", 404, missing},
      {"read deeper below a page", "GET", "Agent/file.md/a/b.md", "", 404, missing},
      {"create below a page", "PUT", "Agent/file.md/x.md", R"({"content":"z"})", 404, missing},
      {"create deeper below a page", "PUT", "Agent/file.md/a/b.md", R"({"content":"z"})", 404, missing},
      {"update below a page", "PUT", "Agent/file.md/x.md",
       R"({"content":"z","sha":"0123456789012345678901234567890123456789"})", 409,
       R"({"error":"conflict","path":"Agent/file.md/x.md","content":null,"sha":null})"},
  };
  for (const Case& c : cases) {
    auto a = Do(c.method, "/api/wiki/page?path=" + c.path, c.body, {"Content-Type: application/json"});
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body.substr(0, 300);
    EXPECT_EQ(a.body, c.want) << c.name;
  }
  // A refused create must leave no trace. The commit count is unchanged and file.md is still a
  // file, so it was not replaced by a folder to make room for the path.
  EXPECT_EQ(Commits(), before);
  EXPECT_TRUE(fs::is_regular_file(ws_ + "/Agent/file.md"));
}

// Paths the system cannot look up name no page either: a name too long,
// a path longer than the system takes, a circle of links.
TEST_F(WikiRoutesTest, PathsTheSystemCannotLookUpAreNotFound) {
  // The seed commit holds just README.md, so the Agent folder has to be made by hand before links
  // can be placed in it.
  fs::create_directories(ws_ + "/Agent");
  // A relative link target is resolved from the folder of the link, so this one points at itself.
  // The next two point at each other. Following either circle ends in a lookup error from the
  // system, which the route must turn into 404 and not into a server error.
  fs::create_symlink("loop.md", ws_ + "/Agent/loop.md");
  fs::create_symlink("b.md", ws_ + "/Agent/a.md");
  fs::create_symlink("a.md", ws_ + "/Agent/b.md");
  std::string deep = "Agent/";
  // 2500 times two characters plus "Agent/" and "x.md" gives 5010 characters, over the 4096 that
  // Linux takes for a path, while each folder name stays one letter long. The 6000-letter name
  // breaks the limit on a single name instead, commonly 255 bytes.
  for (int i = 0; i < 2500; ++i) deep += "d/";
  const std::pair<std::string, std::string> cases[] = {
      {"a 6000-character name", "Agent/" + std::string(6000, 'n') + ".md"},
      {"2500 folders deep", deep + "x.md"},
      {"a link to itself", "Agent/loop.md"},
      {"two links to each other", "Agent/a.md"},
  };
  for (const auto& [name, path] : cases) {
    auto a = Do("GET", "/api/wiki/page?path=" + path);
    EXPECT_EQ(a.status, 404) << name << ": " << a.body.substr(0, 300);
    EXPECT_EQ(a.body, R"({"detail":"not found"})") << name;
  }
}

// Two saves start from the same token. Whichever is applied first changes the token, so the other
// must be refused; two answers of 200 would mean that one text was silently lost.
TEST_F(WikiRoutesTest, ParallelSavesOnOneVersion) {
  auto first = Save("Agent/p.md", json::Obj{{"content", "v1\n"}});
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string sha(JSON(first)["sha"].Str());
  CurlAnswer a, b;
  // Each thread writes to its own answer, and both are joined before the answers are read, so the
  // test needs no lock.
  std::thread ta([&] { a = Save("Agent/p.md", json::Obj{{"content", "from a\n"}, {"sha", sha}}); });
  std::thread tb([&] { b = Save("Agent/p.md", json::Obj{{"content", "from b\n"}, {"sha", sha}}); });
  ta.join();
  tb.join();
  // Which thread wins is not fixed. A multiset compares the two statuses without regard to order
  // and would still notice 200 twice.
  std::multiset<long> got{a.status, b.status};
  EXPECT_EQ(got, (std::multiset<long>{200, 409})) << a.body << " / " << b.body;
}

// A page is saved and committed locally before it is pushed, so a remote that says no must not
// turn the save into an error. The answer stays 200 and tells the two steps apart by committed and
// pushed.
TEST_F(WikiRoutesTest, RefusedPushStillSaves) {
  // The remote refuses every update.
  {
    // git runs pre-receive in the remote before it takes a push, and a non-zero exit refuses the
    // whole push. What the hook writes to stderr is relayed to the pushing side, which is how the
    // phrase reaches the error field checked below. The block closes the file before git runs it.
    std::ofstream f(remote_ + "/hooks/pre-receive");
    f << "#!/bin/sh\necho no pushes today >&2\nexit 1\n";
  }
  // git skips a hook that is not executable, and the push would then succeed. owner_all includes
  // the execute bit.
  fs::permissions(remote_ + "/hooks/pre-receive", fs::perms::owner_all);
  auto a = Save("Agent/y.md", json::Obj{{"content", "y\n"}});
  ASSERT_EQ(a.status, 200) << a.body;
  json::Value res = JSON(a);
  EXPECT_EQ(res["committed"], json::Value(true));
  EXPECT_EQ(res["pushed"], json::Value(false));
  const std::string err(res["error"].Str());
  EXPECT_TRUE(err.starts_with("push failed: ")) << err;
  EXPECT_NE(err.find("no pushes today"), std::string::npos) << err;
}

// The requests build on each other in one workspace: view, list, refusals, install, repeated
// install, removal. Moving one changes what the later ones find.
TEST_F(WikiRoutesTest, SkillsAndTheirCatalogue) {
  UseCatalog();
  // The workspace skill is named "catalog" on purpose, the same word as the catalogue route. The
  // tests below show that the address keeps belonging to the catalogue while the skill still
  // appears in the list.
  fs::create_directories(ws_ + "/Agent/Skills/catalog");
  std::ofstream(ws_ + "/Agent/Skills/catalog/SKILL.md") << "---\nname: catalog\ndescription: d\n---\nbody\n";

  // The keys are those of the catalogue view, so the fixed route wins over the skill of the same
  // name.
  auto view = Do("GET", "/api/skills/catalog");
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(Keys(JSON(view)), (std::vector<std::string>{"packs", "items", "default"}));
  // A name that merely begins with "catalog" is looked up as a skill. It gets 404 and not 400, so
  // the dot is accepted in a name.
  auto skill = Do("GET", "/api/skills/catalog.x");
  EXPECT_EQ(skill.status, 404) << skill.body;
  auto list = Do("GET", "/api/skills");
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(R"({"name":"catalog","dir":"catalog","description":"d","source":"wiki","plugin":null,)"
                           R"("path":"Agent/Skills/catalog/SKILL.md"})"),
            std::string::npos)
      << list.body;

  struct Case {
    std::string name, method, target;
    int status;
    std::string want;  // empty: only the status
  };
  // These run in order, and the install near the end changes the state for the last case: consent
  // is asked for again even when the skill is already there. Consent takes the literal words true
  // and false, so "yes" is a validation error and not a refusal. The folder "catalog" exists in
  // the workspace but is no catalogue entry, hence 404.
  const std::vector<Case> before = {
      {"no consent", "POST", "/api/skills/catalog/alpha/install", 422, R"({"detail":"consent_required"})"},
      {"consent yes", "POST", "/api/skills/catalog/alpha/install?consent=yes", 422,
       R"({"detail":[{"type":"literal_error","loc":["query","consent"],"msg":"Input should be 'true' or 'false'",)"
       R"("input":"yes","ctx":{"expected":"'true' or 'false'"}}]})"},
      {"unknown slug", "POST", "/api/skills/catalog/zeta/install?consent=true", 404, R"({"detail":"not found"})"},
      {"taken folder", "POST", "/api/skills/catalog/catalog/install?consent=true", 404, R"({"detail":"not found"})"},
      {"other bundle", "POST", "/api/skills/catalog/bundles/recommended/install?consent=true", 404,
       R"({"detail":"not found"})"},
      {"unknown pack", "POST", "/api/skills/catalog/packs/none/install?consent=true", 404,
       R"({"detail":"not found"})"},
      {"install", "POST", "/api/skills/catalog/alpha/install?consent=true", 200, ""},
      {"installed, no consent", "POST", "/api/skills/catalog/alpha/install", 422,
       R"({"detail":"consent_required"})"},
  };
  for (const Case& c : before) {
    auto a = Do(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.want.empty()) {
      EXPECT_EQ(a.body, c.want) << c.name;
    }
  }
  // Counted after the table, so whatever the first install added to the history is already
  // included. Installing again must then report "installed" without another commit.
  const int commits = Commits();
  auto again = Do("POST", "/api/skills/catalog/alpha/install?consent=true");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(JSON(again)["status"], json::Value("installed"));
  EXPECT_EQ(Commits(), commits);

  // Removal is sent without a consent parameter. The skill goes back to "available", since the
  // catalogue still offers it, and the removal is recorded under the owner's name.
  auto removed = Do("DELETE", "/api/skills/catalog/alpha");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(JSON(removed)["status"], json::Value("available"));
  EXPECT_EQ(Sh("git -C " + ws_ + " log -1 --format=%s"), "Ann via UI: remove skill alpha\n");
}

// The rules file in the workspace, with the owner signed in by password.
class RulesRoutesTest : public WikiRoutesTest {
 public:
  // The base SetUp has to run first, because file_ is built from ws_. The rules file itself is not
  // created here; the first test relies on its absence.
  void SetUp() override {
    WikiRoutesTest::SetUp();
    file_ = ws_ + "/Agent/rules.json";
    ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"rules.path", file_}}));
    SignInOwner();
  }
  // Returns the raw bytes of the rules file, or an empty string if it cannot be opened. A check
  // that some text is absent would therefore pass on a missing file too, so make sure beforehand
  // that the file was written.
  std::string File() {
    std::ifstream f(file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string file_;
};

// A rules file that does not exist yet is a normal state: the view answers 200 with exists false,
// a null sha and an empty list. Refused writes must leave it that way.
TEST_F(RulesRoutesTest, MissingFileAndRefusals) {
  auto view = As("GET", "/api/rules");
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(Keys(JSON(view)), (std::vector<std::string>{"path", "exists", "sha", "rules", "errors", "state", "owners"}));
  EXPECT_EQ(JSON(view)["exists"], json::Value(false));
  EXPECT_TRUE(JSON(view)["sha"].IsNull());
  EXPECT_EQ(*JSON(view)["rules"].MarshalJSON(), "[]");

  struct Case {
    std::string name, method, target, body;
    int status;
    std::string want;
  };
  // An object and null both fail as "not a list", with the offending value echoed in input, while
  // leaving rules out is a different error. The last text uses the raw string delimiter j because
  // it contains a closing parenthesis followed by a quote, which would end a plain raw string.
  const std::vector<Case> cases = {
      {"an object", "PUT", "/api/rules", R"({"rules":{}})", 422,
       R"({"detail":[{"type":"list_type","loc":["body","rules"],"msg":"Input should be a valid list","input":{}}]})"},
      {"null", "PUT", "/api/rules", R"({"rules":null})", 422,
       R"({"detail":[{"type":"list_type","loc":["body","rules"],"msg":"Input should be a valid list","input":null}]})"},
      {"no rules", "PUT", "/api/rules", R"({})", 422,
       R"({"detail":[{"type":"missing","loc":["body","rules"],"msg":"Field required","input":{}}]})"},
      {"a stale sha for a missing file", "PUT", "/api/rules",
       R"({"rules":[],"sha":"0123456789012345678901234567890123456789"})", 409,
       R"({"error":"conflict","path":"Agent/rules.json","content":null,"sha":null})"},
      {"run of an unknown rule", "POST", "/api/rules/nope/run", "", 404,
       R"j({"detail":"no such rule (or it is invalid)"})j"},
  };
  for (const Case& c : cases) {
    auto a = As(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.body, c.want) << c.name;
  }
  // Checked after the table because even an empty list with a stale sha must not create the file.
  EXPECT_FALSE(fs::exists(file_));

  // Both rules are wrong, and both are reported at once. Each complaint gives the index in loc and
  // the id in rule_id: rule 0 has an unknown kind, rule 1 a cron of one field where five are
  // needed.
  auto bad = As("PUT", "/api/rules",
                R"({"rules":[{"id":"x","kind":"bogus","prompt":"p"},{"id":"y","kind":"schedule","cron":"bad","prompt":"p"}]})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.body,
            R"j({"detail":[{"loc":["body","rules",0,"kind"],"msg":"unknown kind 'bogus' (schedule|event)",)j"
            R"j("type":"value_error","rule_id":"x"},{"loc":["body","rules",1,"cron"],)j"
            R"j("msg":"cron needs 5 fields: 'bad'","type":"value_error","rule_id":"y"}]})j");
  EXPECT_FALSE(fs::exists(file_));
}

// Checks the exact text written to disk, then the token rules: a stale sha is refused, and a save
// without one overwrites. That differs from pages, where leaving out the sha for an existing file
// is a conflict.
TEST_F(RulesRoutesTest, KeyOrderShaAndReplace) {
  auto a = As("PUT", "/api/rules",
              R"({"rules":[{"id":"w","kind":"schedule","prompt":"p","cron":"0 9 * * *","_note":"mine"}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  // The file is indented by two spaces and keeps the fields in the order sent, id, kind, prompt,
  // cron. The unknown field "_note" is not written.
  EXPECT_EQ(File(),
            "{\n  \"rules\": [\n    {\n      \"id\": \"w\",\n      \"kind\": \"schedule\",\n      \"prompt\": \"p\",\n"
            "      \"cron\": \"0 9 * * *\"\n    }\n  ]\n}\n");
  EXPECT_EQ(Sh("git -C " + ws_ + " log -1 --format=%s"), "Ann via UI: update rules\n");
  const std::string sha(JSON(a)["sha"].Str());
  EXPECT_EQ(JSON(As("GET", "/api/rules"))["sha"], json::Value(sha));

  // Changed behind the page's back: a stale sha is refused with what is there.
  std::ofstream(file_, std::ios::binary) << "{\"rules\": []}\n";
  auto stale = As("PUT", "/api/rules", R"({"rules":[],"sha":")" + sha + R"("})");
  EXPECT_EQ(stale.status, 409);
  json::Value body = JSON(stale);
  EXPECT_EQ(body["content"], json::Value("{\"rules\": []}\n"));
  // The hash has 40 characters and Sh returns 41 with the newline, so substr removes it. After C++
  // and the shell have each taken off their escapes, printf writes the same bytes as the stream
  // above.
  EXPECT_EQ(body["sha"], json::Value(Sh("printf \"{\\\"rules\\\": []}\\n\" | git hash-object --stdin").substr(0, 40)));
  // Without a sha the file is replaced.
  auto replace = As("PUT", "/api/rules", R"({"rules":[{"id":"v","kind":"schedule","cron":"0 8 * * *","prompt":"q"}]})");
  ASSERT_EQ(replace.status, 200) << replace.body;
  EXPECT_NE(File().find("\"id\": \"v\""), std::string::npos);
}

// A rule's check is a shell command, so saving a new one asks for a recent sign-in. The test
// switches the session between old and fresh with Stale and Reauth and looks at when the 403
// appears.
TEST_F(RulesRoutesTest, NewShellChecksNeedARecentSignIn) {
  // The two bodies differ in the check field alone, so a different answer can be caused by nothing
  // else.
  const std::string plain = R"({"rules":[{"id":"a","kind":"schedule","cron":"0 9 * * *","prompt":"p"}]})";
  const std::string checked =
      R"({"rules":[{"id":"a","kind":"schedule","cron":"0 9 * * *","prompt":"p","check":"true"}]})";
  Stale();
  EXPECT_EQ(As("PUT", "/api/rules", plain).status, 200);
  auto refused = As("PUT", "/api/rules", checked);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"detail":"reauth_required"})");
  // The plain save before has written the file, so the missing word shows that the refused version
  // never reached it.
  EXPECT_EQ(File().find("check"), std::string::npos);
  // A check written into the file by hand is not approved: running it asks too.
  std::ofstream(file_, std::ios::binary) << checked << "\n";
  EXPECT_EQ(As("POST", "/api/rules/a/run").body, R"({"detail":"reauth_required"})");

  Reauth();
  auto ok = As("PUT", "/api/rules", checked);
  ASSERT_EQ(ok.status, 200) << ok.body;
  Stale();
  // Approved now: the same check saves again on a plain session.
  EXPECT_EQ(As("PUT", "/api/rules", checked).status, 200);
  // Another text for the check is a new approval.
  EXPECT_EQ(As("PUT", "/api/rules",
               R"({"rules":[{"id":"a","kind":"schedule","cron":"0 9 * * *","prompt":"p","check":"false"}]})")
                .status,
            403);
}

// Maps the catalogue's error kinds to HTTP answers. Distinct kinds may share an answer: a wrong
// hash, a bad signature, a host that is not allowed and an unsafe archive all become 502
// "catalog_unverified".
TEST(CatalogErr, EveryNamedErrorAlsoWrapped) {
  struct Case {
    const ErrorKind* kind;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {&sc::kErrUnknownSkill, 404, "not found"},
      {&sc::kErrUnknownBundle, 404, "not found"},
      {&sc::kErrNotFromCatalog, 409, "skill_exists"},
      {&sc::kErrSkillEdited, 409, "skill_modified"},
      {&sc::kErrConsentNeeded, 422, "consent_required"},
      {&sc::kErrDownloadFailed, 502, "download_failed"},
      {&sc::kErrHashMismatch, 502, "catalog_unverified"},
      {&sc::kErrBadSignature, 502, "catalog_unverified"},
      {&sc::kErrHostNotAllowed, 502, "catalog_unverified"},
      {&sc::kErrUnsafeArchive, 502, "catalog_unverified"},
  };
  for (const Case& c : cases) {
    // Each kind is tried bare and wrapped twice, with "x" inside "outer". The mapping has to
    // search the chain for the kind; comparing the outermost error or its text would fail on the
    // second form.
    for (const orim::Error& e : {sc::Sentinel(*c.kind), orim::Wrap(sc::Wrapf(*c.kind, "x"), "outer")}) {
      const orim::Error mapped = catalogErr(e);
      const Error* got = AsError(mapped);
      ASSERT_NE(got, nullptr) << c.kind->name;
      EXPECT_EQ(got->Status, c.status) << e.What();
      EXPECT_EQ(*got->Body.MarshalJSON(), R"({"detail":")" + c.detail + R"("})") << e.What();
    }
  }
  // The same text without the kind is not a catalogue error.
  const orim::Error plain = catalogErr(orim::Error("catalog signature is not valid"));
  // No API error comes back, which proves that the mapping goes by kind and never by wording.
  EXPECT_EQ(AsError(plain), nullptr);
}

}  // namespace
}  // namespace orim::api::testing
