// The owner tools: questions, decisions, notices, groups, media and
// connectors.
#include "base/strings.h"
#include "core/errors.h"
#include "mcpserver/tools.h"

namespace orim::mcpserver {

namespace {

// A value error of core becomes a message for the agent.
Error ShowValue(Error e) {
  if (Is(e, core::kErrCoreValue)) return MakeToolError(e.Message());
  // Other errors keep their kind, so code further up can still test them with Is.
  return e;
}

// The media-error rule: cancellation passes, anything else is shown.
Error MediaError(Error e) {
  // These two must keep their kind: Speak relies on it to tell a stopped call from a failed one.
  if (Is(e, kErrCanceled) || Is(e, kErrDeadlineExceeded)) return e;
  return MakeToolError(e.Message());
}

}  // namespace

Result<std::string> AskOwner(Call& c) {
  int64_t task = TRY(c.task());
  std::string question = c.args.str("question");
  std::optional<std::vector<std::string>> options;
  // An empty list is passed on as no options at all, not as a choice with nothing to choose from.
  if (auto l = c.args.list("options"); !l.empty()) options = std::move(l);
  CoreAPI* core = &c.core();
  // Everything is captured by value, so the work holds no reference to this call's locals. Core is
  // captured as a pointer and has to outlive the wait.
  return Wait<std::string>(c, "", c.s->opts().ProgressEvery, [=](const base::Context& ctx) {
    return core->Ask(ctx, task, "question", question, options);
  });
}

// Files the decision and returns at once, where AskOwner waits for its reply. The agent is told to
// keep working.
Result<std::string> FileDecisionTool(Call& c) {
  int64_t task = TRY(c.task());
  // Filled by position, and the first four values are all strings: a change in the order of the
  // fields in core::Decision would mix them up without a compile error.
  core::Decision d{c.args.str("title"), c.args.str("body"), c.args.str("recommendation"), c.args.str("decision_key"),
                   c.args.list("options")};
  auto r = c.core().FileDecision(c.ctx, task, d);
  if (!r) return Fail(ShowValue(r.error()));
  // A decision that already existed is a success too: the reply then carries that question's key
  // and status, with "duplicate" true and a different "next" text. A question with ID 12 gets the
  // key "question:12".
  const auto& [q, existed] = *r;
  json::Obj out{{"key", fmt::format("question:{}", q.ID)},
                {"kind", q.Kind},
                {"status", q.Status},
                {"duplicate", existed},
                {"next", existed ? "already waiting in the owner's inbox: nothing new was filed"
                                 : "filed; keep working. The owner's answer arrives in this conversation as an "
                                   "[inbox] message"}};
  return DumpU(out);
}

Result<std::string> NotifyOwner(Call& c) {
  int64_t task = TRY(c.task());
  Notified n = TRY(c.core().Notify(c.ctx, task, c.args.str("text"), c.args.list("files")));
  // The reply names the files that Notify reports back, not the paths the agent passed in.
  json::List names;
  for (const FileRef& f : n.files) names.push_back(f.name);
  return PyDumps(json::Obj{{"sent", true}, {"message_id", n.message_id}, {"files", std::move(names)}});
}

Result<std::string> ListGroups(Call& c) {
  TRY(c.task());
  // Without a bridge the list is simply empty, so looking is never an error; SendToGroup fails in
  // the same state, because there the agent expects an effect.
  if (!c.s->opts().Groups) return std::string("[]");
  std::vector<json::Obj> groups = c.s->opts().Groups->List(c.ctx);
  json::List out;
  for (auto& g : groups) out.push_back(std::move(g));
  return DumpU(out);
}

Result<std::string> SendToGroup(Call& c) {
  int64_t task = TRY(c.task());
  if (!c.s->opts().Groups) return Fail(NotAvailable("posting to groups (no Telegram/Bale bridge)"));
  auto r = c.s->opts().Groups->SendToGroup(c.ctx, task, c.args.str("group"), c.args.str("text"),
                                           c.args.list("files"), c.args.opt("bridge"));
  // Whatever the bridge reports is shown to the agent by its message.
  if (!r) return Fail(MakeToolError(r.error().Message()));
  return DumpU(*r);
}

// Resolves the path, runs the ingest under Wait with progress notes, and turns the record into
// text. Messages quote the path as the agent gave it, not the resolved one.
Result<std::string> TranscribeMedia(Call& c) {
  TRY(c.task());
  const std::string given = c.args.str("path");
  // Done before the check for a media service, so a bad path is reported as such even where
  // transcription is not available.
  auto file = c.core().MediaPath(c.ctx, given);
  if (!file) return Fail(MakeToolError(file.error().Message()));
  if (!c.s->opts().Media) return Fail(NotAvailable("transcription"));
  std::string language;
  // A blank language ends up as an empty string, the same as one not given.
  if (auto l = c.args.opt("language")) language = std::string(base::TrimSpace(*l));
  auto media = c.s->opts().Media;
  auto rec = Wait<IngestResult>(c, "transcribing", c.s->opts().MediaProgressEvery,
                                [media, f = *file, language](const base::Context& ctx) {
                                  return media->Ingest(ctx, *f, language);
                                });
  if (!rec) return Fail(MediaError(rec.error()));
  // Both codes mean for the agent that this is the wrong kind of file, so they share one message;
  // other codes fall through to the end.
  if (rec->Code == "no_audio" || rec->Code == "unreadable") {
    return Fail(MakeToolError(fmt::format("{}: not an audio or video file", given)));
  }
  // The presence of a transcript decides, not its length: an empty one is still a result.
  if (rec->Transcript) {
    // Only known details are joined: a description "voice note" and the language "en" give "voice
    // note, language en".
    std::vector<std::string> details;
    if (!rec->Description.empty()) details.push_back(rec->Description);
    if (!rec->Language.empty()) details.push_back("language " + rec->Language);
    return fmt::format("Transcript of {} ({}):\n\n{}", given, base::Join(details, ", "), *rec->Transcript);
  }
  // The reason is preferred, and the bare code stands in when there is none.
  return Fail(MakeToolError(
      fmt::format("{}: not transcribed: {}", given, rec->Reason.empty() ? rec->Code : rec->Reason)));
}

// Makes a voice file in the task's folder and returns its path. Nothing is sent: the agent has to
// call notify_owner or send_to_group for that, as the result tells it.
Result<std::string> Speak(Call& c) {
  int64_t task = TRY(c.task());
  if (!c.s->opts().Media) return Fail(NotAvailable("speech"));
  std::string dir = TRY(c.core().TaskDir(c.ctx, task));
  std::string voice = c.args.opt("voice").value_or("");
  auto media = c.s->opts().Media;
  std::string text = c.args.str("text");
  auto r = Wait<std::pair<std::string, std::string>>(
      c, "synthesizing speech", c.s->opts().MediaProgressEvery,
      [media, text, dir, voice](const base::Context& ctx) { return media->SpeechNote(ctx, text, dir, voice); });
  if (!r) {
    Error e = MediaError(r.error());
    // MediaError has made a ToolError of every failure except cancellation and a passed deadline,
    // so only real failures get the advice to send text; the other two go on unchanged.
    if (const ToolError* te = As<ToolError>(e)) {
      return Fail(MakeToolError(te->Msg +
                                " Send the text to the owner with notify_owner instead (it reaches their Telegram "
                                "direct chat too)."));
    }
    return Fail(std::move(e));
  }
  // The second value is empty for an OGG/Opus note; otherwise it says why the file is an MP3, and
  // that reason goes into the description.
  const auto& [path, why] = *r;
  std::string desc = why.empty() ? std::string("an OGG/Opus voice note")
                                 : fmt::format("an MP3 ({}), so it goes out as an audio file, not a voice bubble", why);
  return fmt::format(
      "Saved {}: {}. To send it to the owner, call notify_owner with files=[\"{}\"] (text may be empty), or "
      "send_to_group to post it into a group.",
      path, desc, path);
}

// Checks the arguments, builds the entry, stores it switched off and then tells the owner. The
// steps up to the store change nothing, so a refused call leaves no trace.
Result<std::string> AddConnector(Call& c) {
  int64_t task = TRY(c.task());
  auto command = c.args.opt("command");
  auto url = c.args.opt("url");
  // Equal means both were given or neither was; exactly one must be present.
  if (command.has_value() == url.has_value()) return Fail(MakeToolError("give a command or a url, not both"));
  const bool sign_in = c.args.flag("sign_in");
  if (sign_in && !url) return Fail(MakeToolError("sign_in needs a url"));
  json::Obj entry;
  std::string described;
  if (command && !command->empty()) {
    entry.Add("command", *command);
    std::vector<std::string> args = c.args.list("args");
    if (!args.empty()) entry.Add("args", args);
    json::Obj env = c.args.dict("env");
    if (!env.empty()) entry.Add("env", env);
    // Text for the notice only: the command with its arguments, or the url. Values from env and
    // headers are stored but not repeated to the owner.
    described = *command;
    for (const std::string& a : args) described += " " + a;
  } else {
    entry.Add("type", "http");
    if (url && !url->empty()) entry.Add("url", *url);
    json::Obj headers = c.args.dict("headers");
    if (!headers.empty()) entry.Add("headers", headers);
    described = url.value_or("");
  }
  if (sign_in) entry.Add("auth", "oauth");
  // Stored as off, whatever the agent sent: turning it on is left to the owner.
  entry.Add("enabled", false);
  if (!c.s->opts().Connectors) return Fail(NotAvailable("adding connectors"));
  const std::string name = c.args.str("name");
  auto stored = c.s->opts().Connectors->AddConnector(c.ctx, name, entry);
  if (!stored) return Fail(ShowValue(stored.error()));
  std::string text = fmt::format("I added the connector **{}** (off): `{}`. Review it and turn it on in Connectors{}.",
                                 name, described, sign_in ? ", then sign in" : "");
  std::string note(base::TrimSpace(c.args.str("note")));
  if (!note.empty()) text += "\n\n" + note;
  // The connector is stored already: a failed notice is logged and the
  // result still answered, so that a retry does not add it twice.
  if (auto n = c.core().Notify(c.ctx, task, text, {}); !n) {
    c.s->logf("add_connector {}: the owner's notice failed: {}", *stored, n.error().Message());
  }
  return PyDumps(json::Obj{{"name", *stored},
                           {"enabled", false},
                           {"next", "the owner turns it on in Connectors; tasks started after that get its tools"}});
}

}  // namespace orim::mcpserver
