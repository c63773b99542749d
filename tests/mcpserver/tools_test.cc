/*
 * Calls the server's MCP tools as different callers and compares the text they return, then does
 * the same for the /decide endpoint. The fixture registers one run per kind of caller, and the
 * secret passed to Tool picks which of them is asking. Fakes for agents, connectors and media
 * return what a test put into them and keep what they were given, so a test can check both the
 * reply and the call behind it. Replacing an option after requests have been made goes together
 * with srv.reset(), so that the next call sees the change.
 */
#include <gtest/gtest.h>

#include "decide/decide.h"
#include "harness.h"

namespace orim::mcpserver::testing {
namespace {

// Stands in for the sub-agent model with canned answers. Most arguments are ignored, so filtering
// and grouping seen in a reply come from the tool, not from here.
class FakeAgents : public Agents {
 public:
  // Inbox returns open and snoozed as a pair, whichever agent it is asked about; List returns
  // views.
  std::vector<json::Obj> open, snoozed, views;
  std::vector<WorkItem> items;
  // The last review request as slug, title and summary joined by bars, which shows the values
  // after the tool has tidied them.
  std::string reviewed;
  // While set, Withdraw fails with this error and leaves the key unread.
  std::optional<Error> withdraw_error;

  Result<std::pair<store::Agent, json::Obj>> Draft(const base::Context&, const std::string& name,
                                                   const std::string& goal, const json::Value&,
                                                   const json::Value&) override {
    if (name.empty()) return Fail(core::MakeValueError("name: required"));
    store::Agent a;
    a.ID = 20;
    a.Slug = "writer";
    a.Name = name;
    a.Goal = goal;
    a.Status = "draft";
    return std::make_pair(a, json::Obj{{"id", 31}});
  }
  Result<json::Obj> Get(const base::Context&, const store::Agent& a) override {
    // The "old" text is a marker: agent_status has to replace it with the list from OpenItems, and
    // a reply still holding it would show that the replacement was lost.
    return json::Obj{{"slug", a.Slug}, {"items", "old"}, {"recap", json::Obj{}}};
  }
  Result<std::pair<std::vector<json::Obj>, std::vector<json::Obj>>> Inbox(const base::Context&,
                                                                          std::optional<int64_t>) override {
    return std::make_pair(open, snoozed);
  }
  Result<std::vector<json::Obj>> List(const base::Context&, bool) override { return views; }
  Result<std::vector<WorkItem>> OpenItems(const base::Context&, const store::Agent&) override { return items; }
  Result<json::Obj> RequestReview(const base::Context&, const store::Agent& a, const std::string& title,
                                  const std::string& summary, const std::vector<FileRef>&, int64_t) override {
    reviewed = a.Slug + "|" + title + "|" + summary;
    return json::Obj{{"id", 12}, {"status", "open"}};
  }
  Result<json::Obj> Withdraw(const base::Context&, const std::string& key, std::optional<int64_t>,
                             const std::string&, const std::string&) override {
    if (withdraw_error) return Fail(*withdraw_error);
    return json::Obj{{"key", key}, {"kind", "review"}, {"title", "t"}, {"status", "dismissed"}, {"outcome", "withdrawn"}};
  }
};

// Two sub-agents, research (5, active) and paused (6, paused), and three more runs: "sub" and
// "subbg" belong to research as a chat and a background task, "bg" is a background task without an
// agent. The default secret is the main agent's chat.
struct Tools : Fixture {
  std::shared_ptr<FakeAgents> agents = std::make_shared<FakeAgents>();
  Tools() {
    store::Agent a;
    a.ID = 5;
    a.Slug = "research";
    a.Handle = "res";
    a.Name = "Research";
    a.Status = "active";
    // The copy carries over the fields set above, so the ID, slug, handle, name and status must be
    // overwritten or the two agents would clash in lookups.
    store::Agent p = a;
    p.ID = 6;
    p.Slug = "paused";
    p.Handle = "pp";
    p.Name = "Pia";
    p.Status = "paused";
    core->agents[5] = a;
    core->agents[6] = p;
    store::Task sub = MainChat(3);
    // AgentID is what makes a run a sub-agent's; without it the same task counts as the main
    // agent's.
    sub.AgentID = 5;
    store::Task subBg = Background(4);
    subBg.AgentID = 5;
    core->AddRun("sub", sub);
    core->AddRun("subbg", subBg);
    core->AddRun("bg", Background(2));
    opts.Agents = agents;
  }
};

TEST_F(Tools, ListTasksAndNotifyDumps) {
  store::Task t;
  t.ID = 3;
  t.Title = "é";
  t.Status = "queued";
  core->listed = {t};
  EXPECT_EQ(Tool("list_tasks", R"({"status":"queued,running"})").first,
            R"([{"id": 3, "title": "é", "status": "queued", "batch": 0}])");
  // The comma-separated status reaches the core as one unsplit string.
  EXPECT_EQ(core->listed_status, "queued,running");
  core->listed.clear();
  EXPECT_EQ(Tool("list_tasks", "{}").first, "[]");
  // The reply names files by their last path part, so /tmp/é.txt comes back without its directory.
  EXPECT_EQ(Tool("notify_owner", R"({"text":"hi","files":["/tmp/é.txt"]})").first,
            R"({"sent": true, "message_id": 41, "files": ["\u00e9.txt"]})");
  // Nothing to send: the short text only.
  EXPECT_EQ(Tool("notify_owner", R"({"text":" "})"), std::make_pair(std::string("Error executing tool notify_owner"), true));
}

// Pins which caller may use which tool, and the exact refusal, since that text is what tells the
// calling model where to turn instead.
TEST_F(Tools, CallerClasses) {
  struct Case {
    std::string tool, args, secret, want;  // want: the refusal, or "" for accepted
  };
  const std::string bgOnly = "only the main agent's chat can use this, not a background task";
  const std::string subRefused =
      "only the main agent's chat can use this: sub-agents do not control each other (coordination goes through the "
      "main agent)";
  const std::string forSubs =
      "this tool is for sub-agents (their own reviews and inbox); the main agent uses agent_status or tell_agent "
      "instead";
  const std::string chatsOnly = "only a chat session can create tasks; a background task does the work itself";
  // Some rows fix the order of checks. A sub-agent writing to research with empty text is refused
  // for the target, and empty text to the paused agent reports the pause, so "nothing to send"
  // comes last. Names are matched loosely: "@RES" finds the handle res, and both " @Main " and "
  // manager " reach the main agent. A sub-agent may create a task for itself but not for another.
  const std::vector<Case> cases = {
      {"create_task", R"({"prompt":"p"})", std::string(kSecret), ""},
      {"create_task", R"({"prompt":"p"})", "sub", ""},
      {"create_task", R"({"prompt":"p"})", "bg", chatsOnly},
      {"create_task", R"({"prompt":"p"})", "subbg", chatsOnly},
      {"create_task", R"({"prompt":"p","agent":"paused"})", "sub",
       "a sub-agent cannot start work in another sub-agent; ask the main agent through the owner"},
      {"create_task", R"({"prompt":"p","agent":"@RES"})", "sub", ""},
      {"create_task", R"({"prompt":"p","agent":"nobody"})", std::string(kSecret),
       "no sub-agent 'nobody'; list_agents shows them"},
      {"request_review", R"({"title":"t","summary":"s"})", std::string(kSecret), forSubs},
      {"request_review", R"({"title":"t","summary":"s"})", "bg", forSubs},
      {"request_review", R"({"title":"t","summary":"s"})", "subbg", ""},
      {"list_agents", "{}", std::string(kSecret), ""},
      {"list_agents", "{}", "sub", subRefused},
      {"list_agents", "{}", "subbg", subRefused},
      {"list_agents", "{}", "bg", bgOnly},
      {"inbox_summary", "{}", "bg", bgOnly},
      {"draft_agent", R"({"name":"n","goal":"g"})", "sub", subRefused},
      {"agent_status", R"({"agent":"5"})", "bg", bgOnly},
      {"tell_agent", R"({"agent":"main","text":"x"})", "bg", bgOnly},
      {"tell_agent", R"({"agent":"research","text":"x"})", "sub",
       "sub-agents do not control each other: a sub-agent can only tell the main agent (agent=\"main\"), which "
       "routes work to the others"},
      {"tell_agent", R"({"agent":"research","text":""})", "sub",
       "sub-agents do not control each other: a sub-agent can only tell the main agent (agent=\"main\"), which "
       "routes work to the others"},
      {"tell_agent", R"({"agent":" @Main ","text":"x"})", "sub", ""},
      {"tell_agent", R"({"agent":" manager ","text":" "})", "sub", "nothing to send"},
      {"tell_agent", R"({"agent":"pp","text":""})", std::string(kSecret),
       "Pia is paused by the owner and takes nothing until they resume it"},
      {"tell_agent", R"({"agent":"research","text":"go"})", std::string(kSecret), ""},
      {"list_my_inbox", "{}", "bg", ""},
      {"withdraw_inbox_item", R"({"key":"item:1","reason":"r"})", "subbg", ""},
  };
  for (const Case& c : cases) {
    // Callers share one core across the rows, so what accepted calls leave behind adds up and is
    // counted after the loop.
    auto [text, err] = Tool(c.tool, c.args, c.secret);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.tool << " as " << c.secret << ": " << text;
    } else {
      EXPECT_EQ(text, "Error executing tool " + c.tool + ": " + c.want) << c.tool << " as " << c.secret;
    }
  }
  // Two tell_agent rows are accepted, sub to main and main to research. A refused call must leave
  // no chat message, so a third entry here means that a refusal came too late.
  EXPECT_EQ(core->chats.size(), 2u);
  // The text is prefixed with its sender and the sender is repeated in the JSON part, so the
  // receiving chat can tell it from the owner's own words. A sub-agent adds from_name; the main
  // agent sends just "from".
  EXPECT_EQ(core->chats[0], R"(main|system|[from the Research sub-agent (research)] x|{"from":"research","from_name":"Research"}|false)");
  EXPECT_EQ(core->chats[1], R"(research|system|[from the main agent] go|{"from":"main"}|true)");
}

TEST_F(Tools, TaskResults) {
  // "inherit" is turned into an empty model name, and without an agent the field is null instead
  // of missing.
  EXPECT_EQ(Tool("create_task", R"({"prompt":"p","model":"inherit"})").first,
            R"({"task_id": 99, "status": "queued", "agent": null, "model": ""})");
  // A numeric string is looked up as an agent ID: "5" finds research, and the reply gives the
  // slug.
  EXPECT_EQ(Tool("create_task", R"({"prompt":"p","agent":"5","batch":"yes"})").first,
            R"({"task_id": 99, "status": "queued", "agent": "research", "model": ""})");
  // The state error's message must reach the caller unchanged behind the usual prefix.
  core->create = [](const std::string&, const std::optional<store::Agent>&) -> Result<store::Task> {
    return Fail(core::MakeAgentStateError("Pia is paused"));
  };
  EXPECT_EQ(Tool("create_task", R"({"prompt":"p"})").first, "Error executing tool create_task: Pia is paused");
}

TEST_F(Tools, AgentTools) {
  // The entries differ on purpose: item:1 has null agent fields, item:3 has none, and both must
  // land with the main agent. question:2 carries agent_id 5 and belongs to research.
  agents->open = {
      json::Obj{{"key", "item:1"}, {"source", "item"}, {"id", 1}, {"kind", "agent_draft"}, {"title", "New"},
                {"status", "open"}, {"created", 1.5}, {"agent_id", nullptr}, {"agent_slug", nullptr}},
      json::Obj{{"key", "question:2"}, {"source", "question"}, {"id", 2}, {"kind", "decision"}, {"title", "Q?"},
                {"status", "open"}, {"created", 2.0}, {"agent_id", 5}, {"agent_slug", "research"},
                {"agent_name", "Research"}, {"agent_status", "active"}},
      json::Obj{{"key", "item:3"}, {"source", "item"}, {"id", 3}, {"kind", "review"}, {"title", "R"}, {"status", "open"},
                {"created", 3.0}},
  };
  agents->snoozed = {json::Obj{{"key", "item:4"}, {"source", "item"}, {"id", 4}, {"kind", "review"}, {"title", "S"},
                               {"status", "snoozed"}, {"snooze_until", 9.0}, {"created", 4.0}}};
  // The main agent sees item:1, item:3 and the snoozed item:4, but not question:2. Open entries
  // come before snoozed ones, and an absent snooze_until is written as null.
  EXPECT_EQ(Tool("list_my_inbox", "{}").first,
            R"([{"key": "item:1", "kind": "agent_draft", "title": "New", "status": "open", "snooze_until": null, "created": 1.5}, )"
            R"({"key": "item:3", "kind": "review", "title": "R", "status": "open", "snooze_until": null, "created": 3.0}, )"
            R"({"key": "item:4", "kind": "review", "title": "S", "status": "snoozed", "snooze_until": 9.0, "created": 4.0}])");
  // The total of 3 is two inbox items under main plus one question under research; the snoozed
  // item:4 isn't counted. A question's title is returned as "text", and the main agent's group is
  // named although no entry carries its name.
  EXPECT_EQ(Tool("inbox_summary", "{}").first,
            R"({"total": 3, "groups": [{"agent": "main", "name": "Main agent", "status": "active", "inbox": [{"id": 1, "kind": "agent_draft", "title": "New", "created": 1.5}, {"id": 3, "kind": "review", "title": "R", "created": 3.0}], "questions": []}, )"
            R"({"agent": "research", "name": "Research", "status": "active", "inbox": [], "questions": [{"id": 2, "kind": "decision", "text": "Q?", "created": 2.0}]}]})");
  // Item b is done and is left out of agent_status, while a has no due time and shows due_at as
  // null. The new list takes the place of the marker from Get, so the key order stays slug, items,
  // recap.
  agents->items = {{"a", "doing", "n", std::nullopt, false}, {"b", "done", "", 5.0, true}};
  EXPECT_EQ(Tool("agent_status", R"({"agent":"@res"})").first,
            R"({"slug": "research", "items": [{"title": "a", "state": "doing", "note": "n", "due_at": null}], "recap": {}})");
  // "details" is accepted in place of "summary". Runs of whitespace in the title shrink to one
  // space, so "  two \t\n words " becomes "two words", and the summary is trimmed.
  EXPECT_EQ(Tool("request_review", R"({"title":"  two \t\n words ","details":" s "})", "sub").first,
            R"({"inbox_id": 12, "status": "open", "files": []})");
  EXPECT_EQ(agents->reviewed, "research|two words|s");
  // 201 characters is the first length refused; the 200-character title below must pass.
  EXPECT_EQ(Tool("request_review", "{\"title\":\"" + std::string(201, 'x') + "\",\"summary\":\"s\"}", "sub").first,
            "Error executing tool request_review: title: 1-200 characters");
  EXPECT_FALSE(Tool("request_review", "{\"title\":\"" + std::string(200, 'x') + "\",\"summary\":\"s\"}", "sub").second);
  EXPECT_EQ(Tool("request_review", R"({"title":"t","summary":"s","files":["rel"]})", "sub").first,
            "Error executing tool request_review: not an absolute path: rel");
  // The message takes its key from the error's InboxKey detail, which is why the reply says item:7
  // although the call sent item:007.
  agents->withdraw_error = Error(kErrInboxNotFound, "inbox: no entry").WithDetail(InboxKey{"item:7"});
  EXPECT_EQ(Tool("withdraw_inbox_item", R"({"key":"item:007","reason":"r"})").first,
            "Error executing tool withdraw_inbox_item: no inbox entry item:7: use a key from list_my_inbox (\"item:12\", "
            "\"question:34\")");
  // A conflict has no detail to rewrite, so its own message is passed through.
  agents->withdraw_error = Error(kErrInboxConflict, "item:7 is already done (accepted)");
  EXPECT_EQ(Tool("withdraw_inbox_item", R"({"key":"item:7","reason":"r"})").first,
            "Error executing tool withdraw_inbox_item: item:7 is already done (accepted)");
  // The draft stays when the notice fails: the result is answered and the
  // failure logged, so that a retry does not draft it twice.
  core->notify_error = Error("store: locked");
  EXPECT_EQ(Tool("draft_agent", R"({"name":"Writer","goal":"write"})").first,
            R"({"agent": "writer", "status": "draft", "inbox_id": 31, "next": "the owner approves, edits or rejects it in the inbox"})");
  // The notice's failure doesn't show in the reply, so the log is where it can be found.
  bool logged = false;
  for (auto& l : Logs()) logged |= l == "draft_agent writer: the owner's notice failed: store: locked";
  EXPECT_TRUE(logged);
  // Without an agents model, list_agents reports that it isn't available, but list_my_inbox still
  // answers with an empty list.
  opts.Agents = nullptr;
  srv.reset();
  EXPECT_EQ(Tool("list_agents", "{}").first, "Error executing tool list_agents: the sub-agent model is not available yet");
  EXPECT_EQ(Tool("list_my_inbox", R"({"history":true})").first, "[]");
}

// These tools run without connectors or media, so the order of checks shows: bad arguments are
// reported first, and "not available yet" comes for a call that is otherwise valid.
TEST_F(Tools, OwnerTools) {
  // A repeated decision_key is answered as a success that points at the existing entry, so the
  // caller has no reason to file it again.
  EXPECT_EQ(Tool("file_decision", R"({"title":"t","decision_key":"dup"})").first,
            R"({"key": "question:7", "kind": "decision", "status": "open", "duplicate": true, "next": "already waiting in the owner's inbox: nothing new was filed"})");
  EXPECT_EQ(Tool("file_decision", R"({"title":""})").first, "Error executing tool file_decision: title: 1-200 characters");
  EXPECT_EQ(Tool("list_groups", "{}").first, "[]");
  EXPECT_EQ(Tool("send_to_group", R"({"group":"g","text":"t"})").first,
            "Error executing tool send_to_group: posting to groups (no Telegram/Bale bridge) is not available yet");
  // A missing file is noticed before the missing transcription service; the existing a.ogg below
  // gets the other message.
  EXPECT_EQ(Tool("transcribe_media", R"({"path":"/x/missing.ogg"})").first,
            "Error executing tool transcribe_media: /x/missing.ogg: no such file");
  EXPECT_EQ(Tool("transcribe_media", R"({"path":"/x/a.ogg"})").first,
            "Error executing tool transcribe_media: transcription is not available yet");
  EXPECT_EQ(Tool("speak", R"({"text":"t"})").first, "Error executing tool speak: speech is not available yet");
  // Neither and both give the same message, because exactly one of command and url is required.
  EXPECT_EQ(Tool("add_connector", R"({"name":"n"})").first,
            "Error executing tool add_connector: give a command or a url, not both");
  EXPECT_EQ(Tool("add_connector", R"({"name":"n","command":"npx","url":"https://x"})").first,
            "Error executing tool add_connector: give a command or a url, not both");
  // Signing in goes through a url, so a connector started by a command can't ask for it.
  EXPECT_EQ(Tool("add_connector", R"({"name":"n","command":"npx","sign_in":true})").first,
            "Error executing tool add_connector: sign_in needs a url");
  EXPECT_EQ(Tool("add_connector", R"({"name":"n","url":"https://x"})").first,
            "Error executing tool add_connector: adding connectors is not available yet");
}

// Keeps the last entry for inspection and returns the name with "-1" added, so a reply built from
// the requested name instead of the returned one would be noticed.
class FakeConnectors : public Connectors {
 public:
  json::Obj last;
  Result<std::string> AddConnector(const base::Context&, const std::string& name, const json::Obj& entry) override {
    last = entry;
    return name + "-1";
  }
};

class FakeMedia : public Media {
 public:
  IngestResult rec;
  // Passed back as the second half of SpeechNote's result: empty means a voice note was made,
  // other text is the reason for an MP3. The value "fail" makes the call itself fail.
  std::string why;
  // Returns rec for whatever file it is given, so a test sets rec before calling the tool.
  Result<IngestResult> Ingest(const base::Context&, const core::MediaFile&, const std::string&) override { return rec; }
  Result<std::pair<std::string, std::string>> SpeechNote(const base::Context&, const std::string&,
                                                         const std::string& dir, const std::string&) override {
    if (why == "fail") return Fail(Error("media: budget reached"));
    return std::make_pair(dir + "/note.ogg", why);
  }
};

TEST_F(Tools, ConnectorsAndMedia) {
  auto con = std::make_shared<FakeConnectors>();
  auto media = std::make_shared<FakeMedia>();
  opts.Connectors = con;
  opts.Media = media;
  // The string "yes" counts as true for sign_in and becomes "auth":"oauth" in the entry. The note
  // is trimmed and follows the notice after a blank line.
  EXPECT_EQ(Tool("add_connector", R"({"name":"gh","url":"https://x/mcp","sign_in":"yes","note":"  try it "})").first,
            R"({"name": "gh-1", "enabled": false, "next": "the owner turns it on in Connectors; tasks started after that get its tools"})");
  // The entry is stored with enabled false, which leaves turning it on to the owner. The key order
  // is part of the comparison.
  EXPECT_EQ(json::Marshal(con->last).value(), R"({"type":"http","url":"https://x/mcp","auth":"oauth","enabled":false})");
  EXPECT_EQ(core->notices.back(),
            "I added the connector **gh** (off): `https://x/mcp`. Review it and turn it on in Connectors, then sign in.\n\ntry it");
  // A command entry has no type and no auth, and its notice joins command and arguments into one
  // line without mentioning sign-in.
  EXPECT_FALSE(Tool("add_connector", R"({"name":"fs","command":"npx","args":["-y","srv"],"env":{"A":"1"}})").second);
  EXPECT_EQ(json::Marshal(con->last).value(), R"({"command":"npx","args":["-y","srv"],"env":{"A":"1"},"enabled":false})");
  EXPECT_EQ(core->notices.back(), "I added the connector **fs** (off): `npx -y srv`. Review it and turn it on in Connectors.");

  media->rec.Transcript = "salam";
  // The leading space doesn't stop the file from being found, and the reply repeats the path as it
  // was given.
  EXPECT_EQ(Tool("transcribe_media", R"({"path":" /x/a.ogg"})").first, "Transcript of  /x/a.ogg ():\n\nsalam");
  media->rec.Description = "voice message, 0:05";
  media->rec.Language = "fa";
  EXPECT_EQ(Tool("transcribe_media", R"({"path":"/x/a.ogg"})").first,
            "Transcript of /x/a.ogg (voice message, 0:05, language fa):\n\nsalam");
  // no_audio gets a sentence of its own; other refusals, such as too_long below, are passed on by
  // their status word.
  media->rec = IngestResult{"no_audio", std::nullopt, "", "", ""};
  EXPECT_EQ(Tool("transcribe_media", R"({"path":"/x/a.ogg"})").first,
            "Error executing tool transcribe_media: /x/a.ogg: not an audio or video file");
  media->rec = IngestResult{"too_long", std::nullopt, "", "", ""};
  EXPECT_EQ(Tool("transcribe_media", R"({"path":"/x/a.ogg"})").first,
            "Error executing tool transcribe_media: /x/a.ogg: not transcribed: too_long");
  // The directory handed to SpeechNote is the calling task's, here /tasks/1, and the reply repeats
  // the full path so the model can copy it into notify_owner.
  EXPECT_EQ(Tool("speak", R"({"text":"t"})").first,
            "Saved /tasks/1/note.ogg: an OGG/Opus voice note. To send it to the owner, call notify_owner with "
            "files=[\"/tasks/1/note.ogg\"] (text may be empty), or send_to_group to post it into a group.");
  media->why = "ffmpeg isn't installed";
  EXPECT_NE(Tool("speak", R"({"text":"t"})").first.find(
                "an MP3 (ffmpeg isn't installed), so it goes out as an audio file, not a voice bubble"),
            std::string::npos);
  // The failure text is followed by advice to send plain text, so the caller still has a way to
  // reach the owner.
  media->why = "fail";
  EXPECT_EQ(Tool("speak", R"({"text":"t"})").first,
            "Error executing tool speak: media: budget reached Send the text to the owner with notify_owner instead (it "
            "reaches their Telegram direct chat too).");
}

TEST_F(Tools, DecidePresets) {
  // Refusals end with this shared hint, so the expected strings are built from it and follow it
  // when its wording changes.
  const std::string invalid(decide::Hint("invalid"));
  // Parses the tool's text as JSON and takes the value, so a plain "Error executing tool" reply
  // would fail here: decide reports bad input through its status field.
  auto dec = [&](const std::string& args) { return json::ParseJSON(Tool("decide", args).first).value(); };
  // No decision client: unavailable.
  EXPECT_EQ(dec(R"({"questions":{"a":{}}})").Val("status").Str(), "unavailable");
  std::string items = "[";
  // 17 items are one over the limit of 16. The mode " rank " is trimmed first, or the hint would
  // be about the mode.
  for (int i = 0; i < 17; ++i) items += std::string(i ? "," : "") + R"({"title":"t"})";
  items += "]";
  auto r = dec(R"({"mode":" rank ","query":"q","items":)" + items + "}");
  EXPECT_EQ(r.Val("status").Str(), "invalid");
  EXPECT_EQ(r.Val("hint").Str(), "items: at most 16, got 17; send the top 16 (or several calls). " + invalid);
  // Letter case counts for the mode, unlike the spaces around it.
  EXPECT_EQ(dec(R"({"mode":"Rank","query":"q"})").Val("hint").Str(), "mode: rank, answers, or none. " + invalid);
  EXPECT_EQ(dec(R"({"mode":"rank","query":"q","state":{}})").Val("hint").Str(),
            "mode rank builds its own state and questions: send query with items (rank) or text (answers), or drop "
            "mode. " + invalid);
  // An empty questions object passes the check that refused state above. The title 5 is not a
  // string, so the item counts as having no title.
  EXPECT_EQ(dec(R"({"mode":"rank","query":"q","questions":{},"items":[{"title":5}]})").Val("hint").Str(),
            "items.0: needs a title, url or snippet. " + invalid);
  EXPECT_EQ(dec(R"({"mode":"answers","query":"   "})").Val("hint").Str(),
            "query: required for mode answers, 1 to 1000 characters. " + invalid);
  // 1001 characters is one over the limit. An empty query after trimming, above, gets the same
  // hint.
  EXPECT_EQ(dec("{\"mode\":\"answers\",\"query\":\"" + std::string(1001, 'q') + "\",\"text\":\"x\"}").Val("hint").Str(),
            "query: required for mode answers, 1 to 1000 characters. " + invalid);

  // Ranking: stable, a missing yes sorts as 0, the snippet never returned.
  core->decide_answer = json::ParseJSON(
      R"({"status":"ok","answers":{"item_0":{"act":"unsure","yes":0.5},"item_1":{"act":"confident_yes","yes":0.9},"item_2":{"act":"unsure","yes":0.5},"item_3":{"act":"confident_no"}}})")
                            ->IfObj()
                            ->With("x", 1);
  // The answers score 0.5, 0.9, 0.5 and none, giving the order 1, 0, 2, 3, with 0 ahead of 2
  // because ties keep their input order. The 400-character title comes back cut to 300, and the
  // extra key x in the answer isn't passed on.
  r = dec(R"({"mode":"rank","query":"q","items":[{"title":")" + std::string(400, 'a') +
          R"(","snippet":"s"},{"url":"u"},{"title":"c"},{"snippet":"only"}]})");
  EXPECT_EQ(json::Marshal(r).value(),
            R"({"status":"ok","mode":"rank","ranked":[{"i":1,"url":"u","act":"confident_yes","yes":0.9},{"i":0,"title":")" +
                std::string(300, 'a') +
                R"(","act":"unsure","yes":0.5},{"i":2,"title":"c","act":"unsure","yes":0.5},{"i":3,"act":"confident_no","yes":0}]})");
  const std::string sent = core->decide_bodies.back();
  EXPECT_NE(sent.find(R"("instructions":"Each question is about one search result)"), std::string::npos);
  // With a status other than ok there is nothing to rank: the answer is passed on with the mode
  // added and no ranked list.
  core->decide_answer = json::Obj{{"status", "rate_limited"}, {"hint", "h"}};
  EXPECT_EQ(json::Marshal(dec(R"({"mode":"rank","query":"q","items":[{"title":"t"}]})")).value(),
            R"({"status":"rate_limited","hint":"h","mode":"rank"})");

  // A long page is cut on a character boundary to fit 49,152 bytes.
  std::string page;
  while (page.size() < 60000) page += "é";
  core->decide_answer = json::Obj{{"status", "unavailable"}, {"hint", "h"}};
  r = dec(R"({"mode":"answers","query":"q","text":")" + page + "\"}");
  EXPECT_EQ(r.Val("mode").Str(), "answers");
  EXPECT_TRUE(r.Val("truncated").Bool());
  auto req = json::ParseJSON(core->decide_bodies.back()).value();
  std::string cut(req.Val("state").Val("text").Str());
  // é takes two bytes in UTF-8, so an odd length would mean that a character was split.
  EXPECT_EQ(cut.size() % 2, 0u);
  // The limit applies to the marshalled state, whose keys and punctuation take bytes beside the
  // text. The pair of checks pins the cut from both sides: this text fits, and one more é would
  // not.
  EXPECT_LE(json::Marshal(json::Obj{{"question", "q"}, {"text", cut}}).value().size(), 49152u);
  EXPECT_GT(json::Marshal(json::Obj{{"question", "q"}, {"text", cut + "é"}}).value().size(), 49152u);
  r = dec(R"({"mode":"answers","query":"q","text":"short"})");
  // A text that fits leaves the truncated key out instead of setting it to false.
  EXPECT_FALSE(r.Get("truncated"));
}

TEST_F(Tools, DecideEndpoint) {
  auto h = MCPHeaders();
  // 1048577 bytes is 1 MiB plus one. The refusal is still an HTTP 200, with the failure given in
  // the JSON status.
  auto r = Raw("POST", "/decide", h, std::string(1048577, ' '));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(r.body, decide::Encode(decide::Fail("too_large", "The request is over 1 MiB")));
  // The specific reason comes first and the standing too_large hint follows it.
  EXPECT_NE(r.body.find("The request is over 1 MiB. The decision request is too large."), std::string::npos);
  core->decide_answer = json::Obj{{"status", "ok"}, {"answers", json::Obj{}}};
  r = Raw("POST", "/decide", h, R"({"a":1})");
  EXPECT_EQ(r.body, R"({"status":"ok","answers":{}})");
  // The body goes to the core byte for byte, without being parsed and written again.
  EXPECT_EQ(core->decide_bodies.back(), R"({"a":1})");
}

}  // namespace
}  // namespace orim::mcpserver::testing
