// The sub-agent routes over a real listener with the daemon's domain
// services: the list and its archived flag, references, creation and
// edits, the lifecycle, the agents' chats, the conversation list and the
// avatars, the desktop window's chunked commit among them.
#include <filesystem>
#include <fstream>
#include <mutex>

#include "api/agent_routes.h"
#include "api/conversations.h"
#include "api/raw_http.h"
#include "api/routes.h"

namespace orim::api::testing {
namespace {

namespace fs = std::filesystem;

using AgentRoutesTest = DomainRoutesTest;

// Drives the sub-agent, chat, conversation and avatar routes over HTTP and compares whole answers
// where the wording counts. Make creates an agent and returns its JSON, from which Path builds the
// agent's URL; a true second argument leaves it a draft. The steps inside a test build on each
// other, since archiving, clearing or deleting changes what later requests may do. Avatars go up
// as a form through Do, as raw bytes where a client would not send the request that way, or as
// chunks on disk that a commit joins.
TEST_F(AgentRoutesTest, ListsAndReferences) {
  json::Value ann = Make("Ann");
  json::Value bob = Make("Bob");
  ASSERT_EQ(Do("POST", Path(bob, "/archive")).status, 200);

  // An answer that is not a list gives an empty vector, so the comparison fails instead of the
  // test crashing.
  auto slugs = [&](const std::string& target) {
    std::vector<std::string> out;
    auto a = Do("GET", target);
    EXPECT_EQ(a.status, 200) << target << " " << a.body;
    const json::Value v = JSON(a);
    if (const json::List* l = v.IfList()) {
      for (const json::Value& e : *l) out.emplace_back(e["slug"].Str());
    }
    return out;
  };
  EXPECT_EQ(slugs("/api/agents"), std::vector<std::string>{"ann"});
  // "yes" counts as true, and the list then holds Ann and the archived Bob. "maybe" is refused
  // with the value echoed back.
  EXPECT_EQ(slugs("/api/agents?archived=yes").size(), 2u);
  EXPECT_EQ(Do("GET", "/api/agents?archived=maybe").body,
            R"j({"detail":[{"type":"bool_parsing","loc":["query","archived"],"msg":"Input should be a valid boolean, unable to interpret input","input":"maybe"}]})j");

  // Digits are the id.
  const std::string id = std::to_string(*bob["id"].Int());
  // A single agent can still be fetched while archived; only the list hides Bob.
  auto by_id = Do("GET", "/api/agents/" + id);
  ASSERT_EQ(by_id.status, 200) << by_id.body;
  EXPECT_EQ(JSON(by_id)["slug"].Str(), "bob");
  EXPECT_EQ(Keys(JSON(by_id)).back(), "recap");
  // An agent stored with the slug "12" is not what /api/agents/12 names.
  const store::Agent twelve = AddAgent("12", "Twelve");
  // Guards the next check: had the row been given the id 12, the request would rightly find it.
  ASSERT_NE(twelve.ID, 12);
  EXPECT_EQ(Do("GET", "/api/agents/12").body, R"j({"detail":"agent not found"})j");
  EXPECT_EQ(JSON(Do("GET", "/api/agents/" + std::to_string(twelve.ID)))["slug"].Str(), "12");
  for (const char* target : {"/api/agents/nobody", "/api/agents/9999", "/api/agents/nobody/pause"}) {
    // Pause is a POST route, so the method is chosen by the end of the target.
    auto a = Do(std::string(target).ends_with("pause") ? "POST" : "GET", target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body, R"j({"detail":"agent not found"})j") << target;
  }

  auto conv = Do("GET", "/api/conversations");
  ASSERT_EQ(conv.status, 200) << conv.body;
  EXPECT_EQ(Keys(JSON(conv)), std::vector<std::string>{"items"});
  const json::Value listed = JSON(conv), all = JSON(Do("GET", "/api/conversations?archived=1"));
  // Both lists are dereferenced below, so anything else must end the test here.
  ASSERT_TRUE(listed["items"].IsList() && all["items"].IsList());
  // Bob is the only archived agent, so the flag adds exactly one entry.
  EXPECT_EQ(all["items"].IfList()->size(), listed["items"].IfList()->size() + 1);
  EXPECT_EQ(Do("GET", "/api/conversations?archived=maybe").status, 422);
  (void)ann;
}

TEST_F(AgentRoutesTest, CreateAndEdit) {
  // The rows run in order against one store, so the accepted ones leave agents behind. Missing
  // fields are reported together, in "detail" as one text and in "errors" by name. A list with one
  // wrong element is refused with the whole list as input. A null slug passes as if it were not
  // given, while the number 7 is refused.
  struct Case {
    const char* body;
    int status;
    const char* want;  // the whole answer, or empty
  } cases[] = {
      {"{}", 422, R"j({"detail":"name: required; goal: required","errors":{"name":"required","goal":"required"}})j"},
      {R"j({"name":"Cy","goal":"g","responsibilities":["a",1]})j", 422,
       R"j({"detail":[{"type":"value_error","loc":["body","responsibilities"],"msg":"Value error, Input should be a valid string","input":["a",1],"ctx":{"error":{}}}]})j"},
      {R"j({"name":"Cy","goal":"g","responsibilities":["read","write"],"ask_first":"money"})j", 200, ""},
      {"[1]", 422, ""},
      // Slug, avatar and handle reach the service only as texts.
      {R"j({"name":"Di","goal":"g","slug":null,"avatar":null,"handle":null})j", 200, ""},
      {R"j({"name":"Di","goal":"g","slug":"Bad Slug"})j", 422,
       R"j({"detail":"slug: 1-40 lowercase letters, digits or -, starting with a letter or digit, with at least one letter","errors":{"slug":"1-40 lowercase letters, digits or -, starting with a letter or digit, with at least one letter"}})j"},
      {R"j({"name":"Di","goal":"g","slug":7})j", 422, ""},
  };
  for (const auto& c : cases) {
    auto a = Do("POST", "/api/agents", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    // An empty text means that only the status is compared.
    if (*c.want != 0) {
      EXPECT_EQ(a.body, c.want) << c.body;
    }
  }

  json::Value draft = Make("Dee", true);
  EXPECT_EQ(draft["status"].Str(), "draft");
  // A draft has no chat task; the active agent below has one from the start.
  EXPECT_TRUE(draft["chat_task_id"].IsNull());
  json::Value live = Make("Eve");
  EXPECT_EQ(live["status"].Str(), "active");
  EXPECT_TRUE(live["chat_task_id"].IsNumber());

  // An empty object is a valid edit that changes nothing, unlike the list further down, which is
  // refused as a body.
  auto same = Do("PATCH", Path(live), "{}");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(JSON(same)["name"], live["name"]);
  EXPECT_EQ(JSON(same)["goal"], live["goal"]);
  EXPECT_EQ(Do("PATCH", Path(live), R"j({"slug":"x"})j").body,
            R"j({"detail":"slug: cannot be changed","errors":{"slug":"cannot be changed"}})j");
  // The members reach the service in the body's order, not sorted.
  EXPECT_EQ(Do("PATCH", Path(live), R"j({"zeta":1,"alpha":2})j").body,
            R"j({"detail":"zeta: unknown field; alpha: unknown field","errors":{"zeta":"unknown field","alpha":"unknown field"}})j");
  EXPECT_EQ(Do("PATCH", Path(live), "[1]").status, 422);
  auto renamed = Do("PATCH", Path(live), R"j({"name":"Eva"})j");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(JSON(renamed)["name"].Str(), "Eva");
}

TEST_F(AgentRoutesTest, Lifecycle) {
  json::Value draft = Make("Dee", true);
  json::Value live = Make("Eve");
  // The rows share two agents, so their order matters. Eve goes from active to paused, active and
  // archived; pausing or archiving her twice is accepted, and "/seen" leaves her status alone. The
  // activate row needs her archived. Dee is refused each time and must still be a draft when she
  // is deleted after the loop.
  struct Step {
    const json::Value* agent;
    const char* method;
    const char* action;
    int status;
    const char* want;  // a status of the agent, or a text the refusal holds
  } steps[] = {
      {&live, "POST", "/pause", 200, "paused"},
      {&live, "POST", "/pause", 200, "paused"},
      {&live, "POST", "/seen", 200, "paused"},
      {&live, "POST", "/resume", 200, "active"},
      {&live, "POST", "/archive", 200, "archived"},
      {&live, "POST", "/archive", 200, "archived"},
      {&live, "POST", "/activate", 409, "Eve is archived: resume it instead"},
      {&live, "DELETE", "", 409, "Eve is not a draft"},
      {&draft, "POST", "/pause", 409, "Dee is draft: only an active sub-agent can be paused"},
      {&draft, "POST", "/resume", 409, "Dee is a draft: activate it instead"},
      {&draft, "POST", "/archive", 409, "Dee is a draft: reject it instead"},
  };
  for (const Step& s : steps) {
    auto a = Do(s.method, Path(*s.agent, s.action));
    EXPECT_EQ(a.status, s.status) << s.method << " " << s.action << " " << a.body;
    if (s.status == 200) {
      EXPECT_EQ(JSON(a)["status"].Str(), s.want) << s.action;
      EXPECT_EQ(Keys(JSON(a)).back(), "recap") << s.action;
    } else {
      // For a refusal the text is compared as the complete detail, not as a part of it.
      EXPECT_EQ(a.body, R"j({"detail":")j" + std::string(s.want) + R"j("})j") << s.action;
    }
  }

  // Only a draft can be deleted, as the row for Eve shows. The answer names the id and slug, and
  // the agent cannot be fetched afterwards.
  auto gone = Do("DELETE", Path(draft));
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, R"j({"ok":true,"id":)j" + std::to_string(*draft["id"].Int()) + R"j(,"slug":"dee"})j");
  EXPECT_EQ(Do("GET", Path(draft)).status, 404);

  // Dee is gone, so activation needs a new draft. It is activation that gives the agent its chat.
  json::Value later = Make("Fay", true);
  auto on = Do("POST", Path(later, "/activate"));
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(JSON(on)["status"].Str(), "active");
  EXPECT_TRUE(JSON(on)["chat_task_id"].IsNumber());
}

TEST_F(AgentRoutesTest, AgentChats) {
  json::Value eve = Make("Eve");
  json::Value dee = Make("Dee", true);

  auto page = Do("GET", Path(eve, "/chat"));
  ASSERT_EQ(page.status, 200) << page.body;
  // The chat page carries the id of the chat task, not that of the agent.
  EXPECT_EQ(JSON(page)["id"], eve["chat_task_id"]);
  EXPECT_TRUE(JSON(page)["messages"].IsList());
  EXPECT_EQ(Do("GET", Path(eve, "/chat?limit=0")).status, 422);

  // Asked before the first message, because the refusal depends on the chat having no session yet.
  EXPECT_EQ(Do("POST", Path(eve, "/chat/compact")).body,
            R"j({"detail":"nothing to compact: the chat has no session yet"})j");
  // A malformed model name is a 400, whereas a message without text below is a 422.
  auto model = Do("PUT", Path(eve, "/chat/model"), R"j({"model":"not a model!"})j");
  EXPECT_EQ(model.status, 400) << model.body;
  EXPECT_EQ(Do("PUT", Path(eve, "/chat/model"), R"j({"model":"default"})j").status, 200);
  EXPECT_EQ(Do("POST", Path(eve, "/chat"), "{}").status, 422);
  auto sent = Do("POST", Path(eve, "/chat"), R"j({"text":"hello"})j");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(JSON(sent)["id"], eve["chat_task_id"]);
  // The runner has to be idle before the chat is cleared, so that no late turn mixes with the
  // clearing and its notice is the last system message.
  ASSERT_TRUE(WaitIdle(*runner_));
  auto cleared = Do("POST", Path(eve, "/chat/clear"));
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(Msgs(*eve["chat_task_id"].Int(), "system").back().Text, "Chat cleared: new session");

  // A draft has no chat yet.
  EXPECT_EQ(Do("POST", Path(dee, "/chat"), R"j({"text":"hi"})j").body, R"j({"detail":"Dee is a draft: approve it first"})j");

  // Archived: the chat is still read, but nothing is sent, before the
  // body is even looked at.
  ASSERT_EQ(Do("POST", Path(eve, "/archive")).status, 200);
  const std::string refused = R"j({"detail":"Eve is archived: resume it first"})j";
  // "not json", "[]" and "{" would be refused for their form if they were read first, so the same
  // 409 on every row shows that the archived state is checked before them.
  struct Case {
    const char* method;
    const char* rest;
    const char* body;
  } cases[] = {{"POST", "/chat", "not json"},
               {"POST", "/chat", R"j({"text":"hi"})j"},
               {"POST", "/chat/clear", ""},
               {"PUT", "/chat/model", "[]"},
               {"POST", "/chat/compact", "{"}};
  for (const auto& c : cases) {
    auto a = Do(c.method, Path(eve, c.rest), c.body);
    EXPECT_EQ(a.status, 409) << c.rest;
    EXPECT_EQ(a.body, refused) << c.rest;
  }
  auto still = Do("GET", Path(eve, "/chat"));
  ASSERT_EQ(still.status, 200) << still.body;
  // Neither clearing nor archiving gives the agent another chat.
  EXPECT_EQ(JSON(still)["id"], eve["chat_task_id"]);
}

// ---- avatars ---------------------------------------------------------------------------------

class AvatarRoutesTest : public DomainRoutesTest {
 public:
  // Form sends the data as a.png of type application/octet-stream whatever it holds. An accepted
  // PNG and the refused GIF thus differ in their bytes alone, and those decide the type. Another
  // field name gives a form without the "file" part.
  CurlAnswer Upload(const json::Value& agent, const std::string& data, const std::string& field = "file") {
    return Do("POST", Path(agent, "/avatar"), Form({FormPart{field, "a.png", data}}), {kFormType});
  }
};

TEST_F(AvatarRoutesTest, UploadsAndRefusals) {
  json::Value eve = Make("Eve");
  // Asked before any upload, while the agent has no image to serve.
  EXPECT_EQ(Do("GET", Path(eve, "/avatar")).body, R"j({"detail":"no uploaded avatar"})j");

  // Each row breaks one rule. 2049 is one pixel over the allowed width while the height is fine,
  // and 0 is the lower edge. The row with the field "picture" carries a valid image, so only the
  // name of the part can be at fault.
  struct Case {
    const char* name;
    std::string data;
    std::string field;
    int status;
    const char* want;
  } cases[] = {
      {"a GIF", "GIF89a" + std::string(40, '\0'), "file", 415, R"j({"detail":"only PNG, JPEG or WebP images"})j"},
      {"too wide", PNG(2049, 10), "file", 422, R"j({"detail":"image too big (2049x10; max 2048x2048)"})j"},
      {"no pixels", PNG(0, 10), "file", 422, R"j({"detail":"the image has no pixels"})j"},
      // Under the body cap, over the image limit: the service refuses it.
      {"2.1 MB", PNG(10, 10, 2'100'000), "file", 413, R"j({"detail":"image too large (max 2 MB)"})j"},
      {"no file part", PNG(10, 10), "picture", 422, R"j({"detail":"multipart field 'file' required"})j"},
  };
  for (const auto& c : cases) {
    auto a = Upload(eve, c.data, c.field);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.want) << c.name;
  }
  // The image is valid, so the refusal comes from the unknown agent.
  EXPECT_EQ(Do("POST", "/api/agents/nobody/avatar", Form({FormPart{"file", "a.png", PNG(1, 1)}}), {kFormType}).body,
            R"j({"detail":"agent not found"})j");

  // Announced too large: refused before the body is sent.
  const std::string head = "POST " + Path(eve, "/avatar") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kFormType + "\r\n";
  // No body byte follows the header, so the answer can only come from the announced 3,000,000
  // bytes. A server that waited for the body would leave Raw to give up after 30 seconds with an
  // empty text.
  std::string raw = Raw(port_, head + "Content-Length: 3000000\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 413 ")) << raw;
  EXPECT_TRUE(raw.ends_with(R"j({"detail":"image too large (max 2 MB)"})j")) << raw;
  // Unannounced and over the cap: stopped while it is read.
  raw = Raw(port_, head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                       Chunked(Form({FormPart{"file", "a.png", PNG(1, 1, 2'200'000)}})));
  // Chunked cuts at 1,048,576 bytes, so a form of a little over 2,200,000 bytes goes out in three
  // chunks. None is over the limit alone: the size has to be added up across chunks. Only the
  // start of the answer is printed on failure.
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 413 ")) << raw.substr(0, 300);
  EXPECT_TRUE(raw.ends_with(R"j({"detail":"image too large (max 2 MB)"})j")) << raw.substr(0, 300);

  const std::string image = PNG(16, 16, 300);
  auto set = Upload(eve, image);
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(Keys(JSON(set)).back(), "recap");
  auto got = Do("GET", Path(eve, "/avatar"));
  ASSERT_EQ(got.status, 200) << got.body;
  // The stored image comes back byte for byte, not re-encoded.
  EXPECT_EQ(got.body, image);
  EXPECT_EQ(got.Header("Content-Type"), "image/png");
  // "private" keeps the image out of shared caches; 86400 seconds are one day.
  EXPECT_EQ(got.Header("Cache-Control"), "private, max-age=86400");
}

// The chunked-upload store of the desktop window, as a folder per upload.
class FolderUploads : public Uploads {
 public:
  explicit FolderUploads(std::string root) : root_(std::move(root)) {}
  // The methods below take no lock themselves. A caller that needs the look-up, the joining and
  // the removal to be one step has to hold this mutex across them.
  std::mutex& Mu() override { return mu_; }
  std::string path(std::string_view id) override {
    // Exactly 32 lowercase hex digits pass. That also keeps slashes and dots out of the folder
    // name, so the path stays directly under root_. Any other id gives an empty path.
    if (id.size() != 32 || id.find_first_not_of("0123456789abcdef") != std::string_view::npos) return "";
    return root_ + "/" + std::string(id);
  }
  // An empty path is no directory, so an id that path() refused counts as not live.
  bool live(const std::string& folder) override { return fs::is_directory(folder); }
  // Joins 0.part, 1.part and so on, and stops at the first number that is missing. With only
  // 0.part and 2.part present, the result is the first alone.
  Result<std::string> assemble(const std::string& folder) override {
    std::string out;
    for (int i = 0;; ++i) {
      std::ifstream in(folder + "/" + std::to_string(i) + ".part", std::ios::binary);
      if (!in) break;
      out.append(std::istreambuf_iterator<char>(in), {});
    }
    // A folder without parts, or with empty ones only, is an error and not an empty image.
    if (out.empty()) return Fail(orim::Error("no chunks uploaded"));
    return out;
  }
  // The parts go with the folder, and a folder that is already gone is no error.
  void remove(const std::string& folder) override { fs::remove_all(folder); }

 private:
  std::string root_;
  std::mutex mu_;
};

TEST_F(AvatarRoutesTest, CommitOfAChunkedUpload) {
  // The route below keeps a reference to this local store, so it must not be called once the test
  // body has returned.
  FolderUploads uploads(cfg_.HomeDir + "/uploads");
  api_->Register("POST /api/agents/{slug}/avatar/commit", Access::kSession,
                 api_->route([this, &uploads](httpd::ResponseWriter& w, httpd::Request& r) {
                   return commitAvatar(*api_, uploads, w, r);
                 }));
  json::Value eve = Make("Eve");
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string image = PNG(8, 8, 200);
  fs::create_directories(cfg_.HomeDir + "/uploads/" + id);
  // Part 0 takes the first 100 bytes and part 1 the rest. Each temporary stream is closed at the
  // end of its statement, so the parts are fully written before the commit reads them.
  std::ofstream(cfg_.HomeDir + "/uploads/" + id + "/0.part", std::ios::binary) << image.substr(0, 100);
  std::ofstream(cfg_.HomeDir + "/uploads/" + id + "/1.part", std::ios::binary) << image.substr(100);
  // This upload exists but has no parts: it passes the live check and fails on joining, which is
  // the 500 row below. The id of 32 "f" has no folder at all and is a 404.
  fs::create_directories(cfg_.HomeDir + "/uploads/" + std::string(32, 'e'));

  // The first id has the right length but holds capitals, so it counts as not found. The one with
  // 65 characters is just over the limit of 64 and is refused while the body is checked, before
  // the store matters.
  struct Case {
    std::string upload;
    int status;
    std::string want;
  } cases[] = {
      {"0123456789ABCDEF0123456789abcdef", 404, R"j({"detail":"upload not found"})j"},
      {std::string(32, 'f'), 404, R"j({"detail":"upload not found"})j"},
      {std::string(32, 'e'), 500, ""},
      {std::string(65, 'a'), 422,
       R"j({"detail":[{"type":"string_too_long","loc":["body","upload_id"],"msg":"String should have at most 64 characters","input":")j" +
           std::string(65, 'a') + R"j(","ctx":{"max_length":64}}]})j"},
  };
  for (const auto& c : cases) {
    auto a = Do("POST", Path(eve, "/avatar/commit"), R"j({"upload_id":")j" + c.upload + R"j("})j");
    EXPECT_EQ(a.status, c.status) << c.upload << " " << a.body;
    if (!c.want.empty()) {
      EXPECT_EQ(a.body, c.want) << c.upload;
    }
  }
  // The upload is complete, so the 404 is about the agent. It must not use the upload up: the
  // commit below succeeds with the same id.
  EXPECT_EQ(Do("POST", "/api/agents/nobody/avatar/commit", R"j({"upload_id":")j" + id + R"j("})j").status, 404);

  auto done = Do("POST", Path(eve, "/avatar/commit"), R"j({"upload_id":")j" + id + R"j("})j");
  ASSERT_EQ(done.status, 200) << done.body;
  // A successful commit removes the folder, which is why repeating it ends in a 404.
  EXPECT_FALSE(fs::exists(cfg_.HomeDir + "/uploads/" + id));
  EXPECT_EQ(Do("GET", Path(eve, "/avatar")).body, image);
  // Used up.
  EXPECT_EQ(Do("POST", Path(eve, "/avatar/commit"), R"j({"upload_id":")j" + id + R"j("})j").status, 404);
}

}  // namespace
}  // namespace orim::api::testing
