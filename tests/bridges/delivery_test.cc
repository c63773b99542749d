// Event delivery in forum mode and the spoken-turn path on the fake Bot
// API: task notices in their topics, sub-agents' and background tasks'
// messages, typing in topics, received files with their transcription, and
// the voice note that answers a spoken turn.
#include "base/strings.h"
#include "bridges/format.h"
#include "forum_fixture.h"

namespace orim::bridges {
namespace {

using testing::kForum;
using testing::kOwner;

// Feeds the bridge core events and incoming messages, then compares the Bot API calls and core
// calls that result. Begin starts the run, in forum mode when given true, so state, tasks and
// agents the run should find at its start are set before it. Rows of a table share one run, and
// the log is cleared between them, but the bridge's memory is not, so row order can matter. Some
// work goes on in the background; tests wait for a call or for idle before they judge it.
class DeliveryTest : public testing::BridgeRun {
 protected:
  // A voice note from the owner in the private chat.
  json::Obj Voice(int64_t size = 5) {
    // Said always adds a text, which a real voice note lacks, so it is taken out again. The size
    // is only what the message declares, independent of the bytes the fake serves for "v1".
    json::Obj m = Said("");
    m = m.Without("text");
    m.Add("voice", json::Obj{{"file_id", "v1"}, {"file_size", size}, {"duration", 3}});
    return m;
  }
  void Step(std::string type, json::Value payload) {
    Event("step", json::Obj{{"task_id", 1}, {"step", json::Obj{{"type", type}, {"payload", payload}}}});
  }
  static core::Ingest Heard(std::string text) {
    core::Ingest in;
    in.Transcript = std::move(text);
    // Three seconds is what shows up as "0:03" in the text handed to core.
    in.Duration = 3;
    return in;
  }
};

TEST_F(DeliveryTest, TaskNoticesInForumMode) {
  store::Task older;
  older.ID = 6;
  older.Kind = "task";
  older.Status = "running";
  core_.recent = {older};
  Begin(true);
  // Six updates give two notices: the second "running" follows "waiting" and is a resumption, and
  // the repeated "done" adds nothing.
  for (const char* s : {"queued", "running", "waiting", "running", "done", "done"}) Task(5, s, "weekly report");
  ASSERT_EQ(TopicNames(), (std::vector<std::string>{"#5 weekly report"}));  // made when first seen queued
  EXPECT_EQ(Sent(), (std::vector<std::string>{"-1001 [500] ▶️ #5 started", "-1001 [500] ✅ #5 done"}));

  // Running before the run began: no start notice, but its end.
  api_.ClearLog();
  Task(6, "running", "old one");
  // The result is trimmed before it is appended, so " all good \n" arrives as "all good".
  Task(6, "done", "old one", std::nullopt, " all good \n");
  EXPECT_EQ(Sent(), (std::vector<std::string>{"-1001 [501] ✅ #6 done\n\nall good"}));

  // First seen waiting: a "running" after it is no start.
  api_.ClearLog();
  Task(7, "waiting", "asks first");
  Task(7, "running", "asks first");
  Task(7, "cancelled", "asks first");
  EXPECT_EQ(Sent(), (std::vector<std::string>{"-1001 [502] ⏹ #7 cancelled"}));

  struct Case {
    std::string name;
    std::string status;
    json::Value result;
    // The {} is filled with the row's task id, so the first row, id 61, expects "✅ #61 done". In
    // the cut row, 1499 letters and the ellipsis make 1500 code points, and the pointer to the web
    // UI comes on top of that limit.
    std::string want;  // the end notice after the topic
  } cases[] = {
      {"no result", "done", json::Value(), "✅ #{} done"},
      {"a blank result", "done", "  \n", "✅ #{} done"},
      {"failed", "failed", "boom", "⚠️ #{} failed\n\nboom"},
      {"cancelled", "cancelled", json::Value(), "⏹ #{} cancelled"},
      {"1500 code points stay whole", "done", std::string(1500, 'r'), "✅ #{} done\n\n" + std::string(1500, 'r')},
      {"2000 code points are cut", "done", std::string(2000, 'r'),
       "✅ #{} done\n\n" + std::string(1499, 'r') + "…\n\n…more in web UI"},
  };
  int64_t id = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.ClearLog();
    // A new id per row gives a task the bridge has not seen, so a start notice comes first each
    // time.
    ++id;
    Task(id, "running", "t");  // first seen running: announced
    Task(id, c.status, "t", std::nullopt, c.result);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].ends_with(fmt::format("▶️ #{} started", id))) << sent[0];
    // Drops the chat and topic in front, up to "] ", and escapes the expected text as the bridge
    // does for its HTML messages.
    EXPECT_EQ(sent[1].substr(sent[1].find("] ") + 2), escapeHTML(fmt::vformat(c.want, fmt::make_format_args(id)), false));
  }
}

TEST_F(DeliveryTest, WhereMessagesGoInForumMode) {
  core_.agents = std::vector<Agent>{A(2, "Writer", 102)};
  store::Task own, sub;
  own.ID = 20;
  own.Kind = "task";
  own.Title = "digest";
  sub.ID = 30;
  sub.Kind = "task";
  sub.Title = "outline";
  sub.AgentID = 2;
  core_.tasks = {{20, own}, {30, sub}};
  Begin(true);
  // A message without the notify argument is posted only for chats: the main one goes to the
  // general area and the sub-agent's to its own topic, while task 20's step is dropped. With
  // notify set, task 20 gets its own topic, task 30 uses the topic of its agent, and unknown task
  // 40 gets one named by number alone.
  Message(1, "for the owner");
  Message(102, "the sub-agent's reply");
  Message(20, "a step of the digest");
  Message(20, "digest ready", 1);
  Message(30, "outline ready", 1);
  Message(40, "an unknown task's note", 1);
  // Notices in an agent's topic carry the task's title, because that topic is shared by all its
  // tasks.
  Task(31, "running", "draft", 2);
  Task(31, "done", "draft", 2);
  ASSERT_TRUE(t_->b.WaitIdle(std::chrono::seconds(30)));  // the typing of #31 is over
  EXPECT_EQ(TopicNames(), (std::vector<std::string>{"Writer", "#20 digest", "#40"}));
  EXPECT_EQ(Sent(), (std::vector<std::string>{
                        "-1001 for the owner",
                        "-1001 [500] the sub-agent's reply",
                        "-1001 [501] digest ready",
                        "-1001 [500] outline ready",
                        "-1001 [502] an unknown task's note",
                        "-1001 [500] ▶️ #31 draft started",
                        "-1001 [500] ✅ #31 draft done",
                    }));
  // Typing goes into the task's topic; the main chat's in the general area.
  // (A cancelled loop's last request may still reach the fake after this
  // point, so the log is searched rather than counted.)
  api_.ClearLog();
  Task(20, "running", "digest");
  Event("task", json::Obj{{"task", json::Obj{{"id", 1}, {"kind", "chat"}, {"status", "running"}}}});
  // Reduces the log to the set of places where an action was shown, such as "-1001" or "-1001
  // [501]", so repeats do not matter.
  auto where = [](const std::vector<fakes::BotCall>& log) {
    std::set<std::string> out;
    for (const auto& c : log) {
      if (c.Method != "sendChatAction") continue;
      out.insert(c.Param("chat_id") + (c.Has("message_thread_id") ? " [" + c.Param("message_thread_id") + "]" : ""));
    }
    return out;
  };
  const bool both = api_.WaitFor([&](const std::vector<fakes::BotCall>& log) {
    const auto w = where(log);
    return w.contains("-1001") && w.contains("-1001 [501]");
  });
  const auto seen = where(api_.Calls());
  EXPECT_TRUE(both) << base::Join(std::vector<std::string>(seen.begin(), seen.end()), ", ");
}

TEST_F(DeliveryTest, ReceivedFiles) {
  // Maps task 12 to topic 600. It must be in place before Begin for the run to know that topic.
  host_.state = R"({"topics":{"12":600}})";
  Begin(true);
  api_.AddFile("v1", "voice/file_1.oga", "OggS voice bytes");
  api_.AddFile("p2", "photos/big.jpg", "big jpeg");
  api_.AddFile("d1", "docs/report.pdf", "%PDF-1.4 x");
  api_.AddFile("d2", "docs/song.mp3", "ID3 tune");
  const std::string dir = dir_.string();
  // Heading of the file list that core receives; it follows the message's own text after a blank
  // line, or comes first when there is none.
  const std::string attached = "فایلهای پیوست:\n";
  // The double space is deliberate: core gets the transcript as it is, while the feedback in the
  // chat shows it with single spaces.
  core_.ingest = Heard("salaam  donya");

  // File names carry message numbers that rise row by row, 301 to 307, so a row inserted in the
  // middle shifts the names after it. A "save" entry holds the task, the name and the byte count,
  // for example 16 for "OggS voice bytes". The photo rows expect the last listed size. The limit
  // is 20 * 1024 * 1024 = 20971520 bytes of declared size, and one byte more is refused before
  // anything reaches core.
  struct Case {
    std::string name;
    json::Obj message;
    std::vector<std::string> core;     // what reached core
    std::vector<std::string> replies;  // sendMessage texts
    std::vector<std::string> edits;    // editMessageText texts
  } cases[] = {
      {"a voice note is transcribed", Voice(),
       {"save 1 voice-301.ogg 16", "ingest voice",
        "chat main " + attached + "- `" + dir + "/voice-301.ogg` (voice message, 0:03), transcript:\n  salaam  donya"},
       {"🎤 Transcribing…"},
       {"🎤 «salaam donya»"}},
      {"a photo with \"/new\" is no command", Said("/new").With("photo", json::List{json::Obj{{"file_id", "p1"}},
                                                                                   json::Obj{{"file_id", "p2"}}}),
       {"save 1 photo-302.jpg 8", "chat main /new\n\n" + attached + "- `" + dir + "/photo-302.jpg`"},
       {},
       {}},
      {"a document is kept as it is", Said("").Without("text").With("document", json::Obj{{"file_id", "d1"},
                                                                                        {"file_name", "report.pdf"}}),
       {"save 1 report.pdf 10", "chat main " + attached + "- `" + dir + "/report.pdf`"},
       {},
       {}},
      {"an audio document is transcribed",
       Said("").Without("text").With("caption", "listen").With("document", json::Obj{{"file_id", "d2"},
                                                                                    {"file_name", "song.mp3"}}),
       {"save 1 song.mp3 8", "ingest audio",
        "chat main listen\n\n" + attached + "- `" + dir + "/song.mp3` (audio, 0:03), transcript:\n  salaam  donya"},
       {"🎤 Transcribing…"},
       {"🎤 «salaam donya»"}},
      {"a file in a task topic is the task's",
       Said("see this", 600).With("document", json::Obj{{"file_id", "d1"}, {"file_name", "report.pdf"}}),
       {"save 12 report.pdf 10", "send 12 see this\n\n" + attached + "- `" + dir + "/report.pdf`"},
       {},
       {}},
      {"too large for a bot", Voice(20971521), {}, {"⚠️ voice-306.ogg: larger than 20 MB, the most a bot can download"}, {}},
      {"exactly the largest a bot may fetch", Voice(20971520),
       {"save 1 voice-307.ogg 16", "ingest voice",
        "chat main " + attached + "- `" + dir + "/voice-307.ogg` (voice message, 0:03), transcript:\n  salaam  donya"},
       {"🎤 Transcribing…"},
       {"🎤 «salaam donya»"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.ClearLog();
    core_.calls.clear();
    Feed(c.message);
    EXPECT_EQ(core_.Calls(), c.core);
    std::vector<std::string> replies, edits, want;
    for (const auto& s : api_.Calls("sendMessage")) replies.push_back(s.Param("text"));
    for (const auto& s : api_.Calls("editMessageText")) edits.push_back(s.Param("text"));
    // Warnings are sent as HTML, so their expected text is escaped; the progress message is plain
    // and is compared as written.
    for (const auto& r : c.replies) want.push_back(r.starts_with("⚠️") ? escapeHTML(r, false) : r);
    EXPECT_EQ(replies, want);
    EXPECT_EQ(edits, c.edits);
  }
  // The progress message is plain text, in the message's topic.
  api_.ClearLog();
  Feed(Said("", 600).Without("text").With("voice", json::Obj{{"file_id", "v1"}, {"file_size", 5}}));
  ASSERT_EQ(api_.Count("sendMessage"), 1u);
  const auto progress = api_.Calls("sendMessage")[0];
  EXPECT_FALSE(progress.Has("parse_mode"));
  EXPECT_EQ(progress.Param("message_thread_id"), "600");
  EXPECT_EQ(api_.Count("getFile"), 1u);
}

TEST_F(DeliveryTest, TranscriptionFeedback) {
  Begin(false);
  api_.AddFile("v1", "voice/file_1.oga", "OggS voice bytes");
  auto code = [](std::string c, std::string reason = "") {
    core::Ingest in;
    in.Code = std::move(c);
    // Reason stays unset when none is given, which makes the feedback fall back to the code, as in
    // "🎤 no_audio".
    if (!reason.empty()) in.Reason = std::move(reason);
    return in;
  };
  struct Case {
    std::string name;
    // Unset makes the fake core fail the ingest instead of returning a result.
    std::optional<core::Ingest> ingest;
    std::string feedback;  // the progress message's last text
    std::string error;     // the reply after it, "" for none
  } cases[] = {
      {"a long transcript is cut", Heard(std::string(601, 's')), "🎤 «" + std::string(599, 's') + "…»", ""},
      {"600 characters stay whole", Heard(std::string(600, 's')), "🎤 «" + std::string(600, 's') + "»", ""},
      {"the first missing key says it all",
       code("no_key"),
       "🎤 Not transcribed: voice and transcription are not enabled for this agent's Orim account yet; the file is "
       "kept as it is.",
       ""},
      {"later ones are short", code("no_key"),
       "🎤 Not transcribed: voice is not enabled for this agent's Orim account yet.", ""},
      {"a reason", code("too_long", "the recording is 12:00 long (at most 10:00)"),
       "🎤 the recording is 12:00 long (at most 10:00)", ""},
      {"a code without a reason", code("no_audio"), "🎤 no_audio", ""},
      {"a failing ingest", std::nullopt, "🎤 Interrupted by a restart: will retry when I'm back.",
       "⚠️ the media service is down"},
  };
  // The rows depend on their order: the first "no_key" shows the long explanation and marks it as
  // given, so the next one gets the short form. The limit is 600 characters: 601 become 599 and an
  // ellipsis.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.ClearLog();
    core_.ingest = c.ingest;
    Feed(Voice());
    const auto edits = api_.Calls("editMessageText");
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].Param("text"), c.feedback);
    EXPECT_FALSE(edits[0].Has("parse_mode"));
    const auto sent = api_.Calls("sendMessage");
    // The progress message is always the first one sent; a failing ingest adds the error as a
    // second.
    ASSERT_EQ(sent.size(), c.error.empty() ? 1u : 2u);
    if (!c.error.empty()) {
      EXPECT_EQ(sent[1].Param("text"), escapeHTML(c.error, false));
    }
  }
  // The mark is in the saved state, not just in memory.
  EXPECT_EQ(Saved().Val("media_hint"), json::Value(true));
  EXPECT_TRUE(log_.Has("handling message failed: the media service is down"));

  // When the progress message cannot be edited the feedback is sent anew.
  api_.ClearLog();
  core_.ingest = Heard("hi");
  api_.Script("editMessageText", fakes::BotReply::Refuse(400, "Bad Request: message to edit not found"));
  Feed(Voice());
  std::vector<std::string> sent;
  for (const auto& s : api_.Calls("sendMessage")) sent.push_back(s.Param("text"));
  EXPECT_EQ(sent, (std::vector<std::string>{"🎤 Transcribing…", "🎤 «hi»"}));
}

TEST_F(DeliveryTest, VoiceRepliesAnswerSpokenTurns) {
  const std::string note = (dir_ / "speech-1.ogg").string();
  std::ofstream(note, std::ios::binary) << "OggS spoken";
  // The path the fake core hands back for a spoken answer; the bridge uploads this file's bytes
  // under its base name.
  core_.voice = note;
  core_.ingest = Heard("what's on today");
  Begin(false);
  api_.AddFile("v1", "voice/file_1.oga", "OggS voice bytes");
  struct Case {
    std::string name;
    bool spoken;
    std::string step;
    json::Value payload;
    int64_t notify;
    bool voice;
  } cases[] = {
      {"a spoken turn that succeeded", true, "result/success", json::Obj{{"is_error", false}}, 0, true},
      {"no payload", true, "result/success", json::Value(), 0, true},
      {"is_error 0", true, "result/success", json::Obj{{"is_error", 0}}, 0, true},
      {"is_error empty text", true, "result/success", json::Obj{{"is_error", ""}}, 0, true},
      {"is_error true", true, "result/success", json::Obj{{"is_error", true}}, 0, false},
      {"is_error a text", true, "result/success", json::Obj{{"is_error", "yes"}}, 0, false},
      {"another result", true, "result/error_max_turns", json::Obj{{"is_error", false}}, 0, false},
      {"a typed turn", false, "result/success", json::Obj{{"is_error", false}}, 0, false},
      {"only a notified reply", true, "result/success", json::Obj{{"is_error", false}}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.ClearLog();
    core_.calls.clear();
    // The same words come in spoken or typed, so only the way they arrived decides whether a voice
    // note is due.
    Feed(c.spoken ? Voice() : Said("what's on today"));
    Message(1, "Two meetings.", c.notify);
    Step(c.step, c.payload);
    if (!c.voice) {
      EXPECT_EQ(api_.Count("sendVoice"), 0u);
      // Checking core as well shows that no speech was even requested, not merely that none was
      // sent.
      for (const auto& call : core_.Calls()) EXPECT_FALSE(call.starts_with("speak")) << call;
      continue;
    }
    ASSERT_TRUE(api_.WaitCount("sendVoice", 1));
    const auto calls = api_.Calls();
    std::vector<std::string> order;
    for (const auto& call : calls) {
      // Only "record_voice" actions are kept; ordinary typing actions would blur the order.
      if (call.Method == "sendVoice" || (call.Method == "sendChatAction" && call.Param("action") == "record_voice")) {
        order.push_back(call.Method);
      }
    }
    // The action may be repeated while the note is prepared, so two entries are the least, not the
    // exact number.
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], "sendChatAction");  // "recording" shows first
    const auto voice = api_.Calls("sendVoice")[0];
    EXPECT_EQ(voice.Param("chat_id"), std::to_string(kOwner));
    ASSERT_EQ(voice.Files.size(), 1u);
    EXPECT_EQ(voice.Files[0].Field, "voice");
    EXPECT_EQ(voice.Files[0].Name, "speech-1.ogg");
    EXPECT_EQ(voice.Files[0].Data, "OggS spoken");
    EXPECT_EQ(core_.Calls().back(), "speak Two meetings.");
    // The turn's text is spoken once: the next turn starts afresh.
    Step("result/success", json::Obj{{"is_error", false}});
    // Idle first, so that a second note, if one were wrongly started, would be in the log before
    // the count.
    ASSERT_TRUE(t_->b.WaitIdle(std::chrono::seconds(30)));
    EXPECT_EQ(api_.Count("sendVoice"), 1u);
  }
  // A quiet reply is not the turn's text.
  api_.ClearLog();
  Feed(Voice());
  Event("message", json::Obj{{"message", json::Obj{{"task_id", 1},
                                                   {"role", "assistant"},
                                                   {"text", "shh"},
                                                   {"event", json::Obj{{"quiet", true}}}}}});
  Step("result/success", json::Obj{{"is_error", false}});
  EXPECT_EQ(api_.Count("sendVoice"), 0u);
  EXPECT_EQ(api_.Count("sendMessage"), 1u);  // the progress message only: "shh" is not posted
}

TEST_F(DeliveryTest, VoiceReplyRefusedOrLate) {
  const std::string note = (dir_ / "speech-2.ogg").string();
  std::ofstream(note, std::ios::binary) << "OggS spoken";
  core_.voice = note;
  core_.ingest = Heard("hi");
  core_.blocked = "the answer is 2000 characters (at most 1500)";
  Begin(false);
  api_.AddFile("v1", "voice/file_1.oga", "OggS voice bytes");
  // One complete spoken turn: the note that marks it as spoken, the answer's text, and the step
  // that ends it.
  auto turn = [&] {
    Feed(Voice());
    Message(1, "hello");
    Step("result/success", json::Obj{{"is_error", false}});
  };
  turn();
  ASSERT_TRUE(t_->b.WaitIdle(std::chrono::seconds(30)));
  EXPECT_TRUE(log_.Has("telegram: voice reply skipped: the answer is 2000 characters (at most 1500)"));
  EXPECT_EQ(api_.Count("sendVoice"), 0u);

  // A note that cannot be read is logged, nothing is sent.
  core_.blocked.clear();
  core_.voice = (dir_ / "gone.ogg").string();
  turn();
  ASSERT_TRUE(t_->b.WaitIdle(std::chrono::seconds(30)));
  bool logged = false;
  // Only the beginning is compared, since the rest depends on the path and the system's error
  // text.
  for (const auto& l : log_.All()) logged = logged || l.starts_with("telegram: voice reply: open ");
  EXPECT_TRUE(logged);
  EXPECT_EQ(api_.Count("sendVoice"), 0u);

  // The first "recording" action hangs: the note does not wait for it
  // longer than the cap (here far below the hang).
  core_.voice = note;
  t_->VoiceActionWait = std::chrono::milliseconds(50);
  fakes::BotReply hang = fakes::BotReply::OkWith(true);
  hang.Delay = std::chrono::seconds(20);
  api_.Script("sendChatAction", hang);
  api_.ClearLog();
  turn();
  // The action hangs for 20 seconds and this wait ends after 10, so a note seen here cannot have
  // waited for the action to finish.
  EXPECT_TRUE(api_.WaitCount("sendVoice", 1, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace orim::bridges
