// Knowledge folders (index.md, open.md and log.md of each sub-agent, the
// main work list), the one-time carry-over of the database's older work
// items, and the public views of agents.
#include <algorithm>
#include <filesystem>

#include "agents/agents.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "text/clean.h"

namespace orim::agents {

// First content of the main chat's open.md: a title, one introductory line and four empty
// sections, for work in progress, waiting, planned and done.
const std::string_view kMainOpen =
    "# مدیر\n\nوضعیت کارهای گفتگوی اصلی؛ کارهای هر کارمند در open.md پوشهٔ خودش است.\n\n"
    "## در حال انجام\n\n## منتظر\n\n## برنامه\n\n## انجام شد\n";

namespace {

// Relative to the wiki root and without a trailing slash. No separator is added between the root
// prefix and the slug, so the prefix has to bring its own.
std::string Folder(const store::Agent& a) { return std::string(kKnowledgeRoot) + a.Slug; }

std::string RuneCut(std::string_view s, size_t n) { return std::string(text::runePrefix(s, n)); }

}  // namespace

// Creates whichever of the three pages are absent and leaves existing ones alone, so it can be run
// again at any time. True means that at least one page was written; false also covers the case
// where nothing was left to do.
bool Service::Scaffold(const base::Context& ctx, const store::Agent& a) {
  if (!Wiki) return false;
  std::string folder = Folder(a);
  std::string goal = a.Goal.empty() ? "-" : a.Goal;
  std::vector<std::pair<std::string, std::string>> files;
  files.emplace_back("index.md", "# " + a.Name + "\n\nKnowledge of the " + a.Name +
                                     " sub-agent. Procedures, lessons and references for this workstream live "
                                     "in this folder.\n\n## Goal\n" +
                                     goal + "\n\n## Pages\n- (add pages here as you learn)\n");
  std::string note(base::TrimPySpace(a.StatusNote));
  // The text of open.md comes from the work service, with the database's status note already
  // placed in it. Without that service the page is skipped and the other two are still made.
  if (Work) {
    auto open = Work->SetStatusIn("# " + a.Name + "\n\n", note);
    if (open) {
      files.emplace_back("open.md", *open);
    } else {
      logf("cannot scaffold {}/{}: {}", folder, "open.md", open.error().What());
    }
  }
  files.emplace_back("log.md", "# " + a.Name + ": log\n");
  bool saved = false, open_saved = false;
  for (const auto& [name, content] : files) {
    std::string rel = folder + "/" + name;
    auto abs = Wiki->ResolvePage(ctx, rel);
    if (!abs) {
      logf("cannot scaffold {}: {}", rel, abs.error().What());
      // A failure concerns one page only; the loop goes on with the rest.
      continue;
    }
    if (wiki::IsFile(*abs)) continue;
    auto r = Wiki->Save(ctx, *abs, content, std::nullopt,
                        "Orim AI: " + name + " for the " + a.Name + " sub-agent", true);
    if (!r) {
      // A conflict is skipped without a log line, while other save errors are logged.
      if (!wiki::AsConflict(r.error())) logf("cannot scaffold {}: {}", rel, r.error().What());
      continue;
    }
    // A save can succeed and still carry an error text. It is logged, and the page counts as
    // saved.
    if (r->error) logf("knowledge folder {}: {}", rel, *r->error);
    saved = true;
    if (name == "open.md") open_saved = true;
  }
  // The note has moved into open.md, so the database copy is cleared, but only if this run wrote
  // the page. If open.md already existed, the note was not copied and clearing it would lose it;
  // NoteOf still falls back to it.
  if (open_saved && !note.empty()) {
    auto up = Store->UpdateAgent(ctx, a.ID, store::Changes{{"status_note", ""}});
    if (!up) logf("cannot clear the status note of {}: {}", a.Slug, up.error().What());
  }
  return saved;
}

bool Service::ScaffoldMain(const base::Context& ctx) {
  if (!Wiki) return false;
  const std::string rel = "Agent/open.md";
  auto abs = Wiki->ResolvePage(ctx, rel);
  if (!abs) {
    logf("cannot scaffold {}: {}", rel, abs.error().What());
    return false;
  }
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and is left in
  // place. If the status cannot be read, the type is not not_found either, and nothing is written.
  if (std::filesystem::symlink_status(*abs, ec).type() != std::filesystem::file_type::not_found) return false;
  auto r = Wiki->Save(ctx, *abs, kMainOpen, std::nullopt, "Orim AI: open.md for the main chat", true);
  if (!r) {
    if (!wiki::AsConflict(r.error())) logf("cannot scaffold {}: {}", rel, r.error().What());
    return false;
  }
  if (r->error) logf("knowledge folder {}: {}", rel, *r->error);
  return true;
}

// Drafts are passed over because Activate makes their folder on approval; archived agents are
// included. The older work items come last, when the open.md pages they are added to have been set
// up.
void Service::ScaffoldAll(const base::Context& ctx) {
  ScaffoldMain(ctx);
  auto all = Store->Agents(ctx, {}, true);
  if (!all) {
    logf("scaffold: {}", all.error().What());
    return;
  }
  for (const auto& a : *all)
    if (a.Status != "draft") Scaffold(ctx, a);
  if (auto r = FoldLegacyItems(ctx); !r) logf("carry over work items: {}", r.error().What());
}

void Service::StartScaffoldAll() {
  background([this](const base::Context& ctx) { ScaffoldAll(ctx); });
}

// Moves the items of one database setting into the open.md pages and returns how many were added.
// Items that fail are written back to the setting, so the next run tries just those again.
Result<int> Service::FoldLegacyItems(const base::Context& ctx) {
  auto rows = TRY(Store->Settings(ctx));
  auto it = rows.find("work.legacy_items");
  if (it == rows.end()) return 0;
  auto parsed = json::ParseJSON(it->second);
  if (!parsed || !parsed->IsList() || parsed->IfList()->empty()) return 0;
  // One element that is not an object leaves the whole setting untouched, so nothing is moved from
  // a list of unexpected form.
  for (const auto& v : *parsed->IfList())
    if (!v.IsObj()) return 0;
  // A missing or null key reads as empty text; other values are turned into text, so a numeric
  // title still works.
  auto text = [](const json::Obj& o, std::string_view k) -> std::string {
    const auto* v = o.Get(k);
    if (!v || v->IsNull()) return "";
    return json::PyStr(*v);
  };
  int count = 0;
  json::List kept;
  for (const auto& v : *parsed->IfList()) {
    const json::Obj& o = *v.IfObj();
    std::string slug = text(o, "slug");
    std::string folder = "Agent";
    bool missing = false;
    if (!slug.empty()) {
      auto a = Store->Agent(ctx, std::string_view(slug));
      // A store error ends the run before the setting is rewritten. Items added so far are still
      // listed there, and the title check below skips them next time if they remain on the page.
      if (!a) return std::unexpected(a.error());
      if (*a) {
        folder = Folder(**a);
      } else {
        // The agent no longer exists, so the item goes to the main list, and its note will say
        // where it came from.
        missing = true;
      }
    }
    // The title is brought into its final form here, because the duplicate check compares this
    // form with the titles on the page.
    std::string title = RuneCut(CollapseSpace(text(o, "title"), true), 300);
    if (title.empty()) title = "(untitled)";
    // A state not found in kWorkStates, or one that is not text, becomes "planned".
    std::string state = "planned";
    if (const auto* s = o.Get("state"); s && s->IsString())
      for (const char* st : kWorkStates)
        if (s->Str() == st) state = st;
    std::string note = RuneCut(text(o, "note"), 4000);
    // For slug "ops" and note "call back" this gives "(from the ops sub-agent)" and then "call
    // back" on the next line. With an empty note the trim removes the line break.
    if (missing) note = std::string(base::TrimPySpace("(from the " + slug + " sub-agent)\n" + note));
    // Keeps the item as it was stored, not the shortened title and note, so a later attempt starts
    // from the full data.
    auto fail = [&](const Error& err) {
      logf("cannot carry over {} into {}: {}", base::Quote(title), folder, err.What());
      kept.push_back(v);
    };
    // Without a work service this yields an error, so every item is kept and the setting loses
    // nothing.
    auto list = Work ? Work->ReadOpen(ctx, folder) : Result<WorkList>(std::unexpected(Error("no work service")));
    if (!list) {
      fail(list.error());
      continue;
    }
    bool dup = false;
    // The title alone decides. A duplicate is neither counted nor kept: of three items with one
    // added, one already listed and one failed, the count is 1 and one item stays in the setting.
    for (const auto& item : list->Items) dup = dup || item.Title == title;
    if (dup) continue;
    const json::Value* due = o.Get("due_at");
    auto added = Work->AddItem(ctx, folder, title, state, due ? *due : json::Value(), note,
                               "Orim AI (from the database)");
    if (!added) {
      fail(added.error());
      continue;
    }
    ++count;
  }
  if (kept.empty()) {
    // Deleting the setting is what makes the move happen once: the next run finds no entry and
    // returns 0.
    TRY(Store->DelSettings(ctx, {"work.legacy_items"}));
  } else {
    TRY(Store->SetSettings(ctx, {{"work.legacy_items", json::Value(std::move(kept))}}));
  }
  return count;
}

// Empty both without a work service and when the page cannot be read; callers then use the
// database note and count no open items.
std::optional<WorkList> Service::readOpen(const base::Context& ctx, const store::Agent& a) {
  if (!Work) return std::nullopt;
  return opened(a, Work->ReadOpen(ctx, Folder(a)));
}

// Takes the result of a read that is already done, so a single read and the batch in List handle
// and log failures alike.
std::optional<WorkList> Service::opened(const store::Agent& a, Result<WorkList> list) {
  if (!list) {
    logf("cannot read open.md of {}: {}", a.Slug, list.error().What());
    return std::nullopt;
  }
  return std::move(*list);
}

namespace {

std::string NoteOf(const store::Agent& a, const std::optional<WorkList>& list) {
  // The status on the page wins; the database note is used when there is no list or its status is
  // empty.
  return !list || list->Status.empty() ? a.StatusNote : list->Status;
}

}  // namespace

std::string Service::StatusNote(const base::Context& ctx, const store::Agent& a) {
  return NoteOf(a, readOpen(ctx, a));
}

json::Obj Service::Public(const base::Context& ctx, const store::Agent& a, bool with_counts,
                          const store::AgentCounts* counts) {
  // One read of the work list gives both the status and the open items.
  return publicWith(a, readOpen(ctx, a), with_counts, counts);
}

// Expects the work list from its caller and does not read open.md itself, which lets List fetch
// the pages of all agents together.
json::Obj Service::publicWith(const store::Agent& a, const std::optional<WorkList>& list, bool with_counts,
                              const store::AgentCounts* counts) {
  json::Obj o = a.ToJSON();
  if (auto* v = o.Get("avatar")) *v = EffectiveAvatar(a);
  if (auto* v = o.Get("status_note")) *v = NoteOf(a, list);
  auto url = AvatarURL(a);
  o.Add("avatar_url", url ? json::Value(*url) : json::Value());
  o.Add("knowledge_dir", Folder(a));
  o.Add("running", Running(a));
  if (with_counts) {
    // An agent without a row of counts is reported with zeros.
    store::AgentCounts c = counts ? *counts : store::AgentCounts{};
    int64_t open_items = 0;
    if (list) {
      open_items = std::count_if(list->Items.begin(), list->Items.end(),
                                 [](const WorkItem& i) { return i.State != "done"; });
    }
    // "waiting" leaves out snoozed items: 2 open, 1 snoozed and 3 questions give 5.
    o.Add("counts", json::Obj{{"open_inbox", c.OpenInbox},
                              {"snoozed_inbox", c.SnoozedInbox},
                              {"open_questions", c.OpenQuestions},
                              {"open_items", open_items},
                              {"waiting", c.OpenInbox + c.OpenQuestions}});
  }
  return o;
}

Result<json::List> Service::List(const base::Context& ctx, bool include_archived) {
  auto counts = TRY(Store->AgentCounts(ctx, store::AgentRef()));
  auto all = TRY(Store->Agents(ctx, {}, include_archived));
  // The work lists of all agents in one pass.
  std::vector<Result<WorkList>> lists;
  if (Work) {
    std::vector<std::string> folders;
    folders.reserve(all.size());
    for (const auto& a : all) folders.push_back(Folder(a));
    lists = Work->ReadOpens(ctx, folders);
  }
  json::List out;
  out.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const store::Agent& a = all[i];
    // The lists are matched to agents by position, so folders must be in the same order as all.
    // Without a work service lists is empty, and the index test gives each agent no list.
    std::optional<WorkList> list = i < lists.size() ? opened(a, std::move(lists[i])) : std::nullopt;
    auto it = counts.find(a.ID);
    out.push_back(publicWith(a, list, true, it == counts.end() ? nullptr : &it->second));
  }
  return out;
}

// since limits the tasks, the log and the recent inbox items. The lists under "waiting" ignore it,
// so an old question stays visible until it is no longer open.
Result<json::Obj> Service::Recap(const base::Context& ctx, const store::Agent& a, std::optional<double> since) {
  store::TaskFilter tf;
  tf.Status = "done,failed,cancelled";
  tf.Limit = 20;
  tf.Agent = a.ID;
  tf.Kind = "task";
  tf.UpdatedAfter = since;
  auto tasks = TRY(Store->Tasks(ctx, tf));
  json::List tl;
  for (const auto& t : tasks)
    tl.push_back(json::Obj{{"id", t.ID}, {"title", t.Title}, {"status", t.Status}, {"updated", t.Updated}});
  json::List log;
  if (Work) {
    auto l = Work->ReadLog(ctx, Folder(a), 20, since);
    if (l) {
      log = std::move(*l);
    } else {
      // An unreadable log leaves that part empty, whereas a store error makes the whole recap
      // fail.
      logf("cannot read log.md of {}: {}", a.Slug, l.error().What());
    }
  }
  auto recent = TRY(Store->InboxItems(ctx, store::InboxFilter{.Agent = a.ID, .CreatedAfter = since, .Limit = 20,
                                                              .Newest = true}));
  auto open = TRY(Store->OpenInbox(ctx, a.ID, std::nullopt));
  auto questions = TRY(Store->OwnedQuestions(ctx, a.ID, "open"));
  json::List il, ol, ql;
  for (const auto& i : recent) il.push_back(i.ToJSON());
  for (const auto& i : open) ol.push_back(i.ToJSON());
  for (const auto& q : questions) ql.push_back(q.ToJSON());
  // Counts what the recap lists as recent, not what is waiting: 2 tasks, 3 log entries and 1 inbox
  // item give 6.
  int64_t activity = static_cast<int64_t>(log.size() + tl.size() + il.size());
  return json::Obj{{"status_note", StatusNote(ctx, a)},
                   {"since", since ? json::Value(*since) : json::Value()},
                   {"tasks", std::move(tl)},
                   {"log", std::move(log)},
                   {"inbox", std::move(il)},
                   {"activity", activity},
                   {"waiting", json::Obj{{"inbox", std::move(ol)}, {"questions", std::move(ql)}}}};
}

Result<json::Obj> Service::Get(const base::Context& ctx, const Ref& ref) {
  store::Agent a = TRY(Row(ctx, ref));
  auto counts = TRY(Store->AgentCounts(ctx, a.ID));
  auto it = counts.find(a.ID);
  // The recap starts at the agent's last seen time. Reading it does not move that time; MarkSeen
  // does.
  auto recap = TRY(Recap(ctx, a, a.LastSeen));
  json::Obj o = Public(ctx, a, true, it == counts.end() ? nullptr : &it->second);
  o.Add("recap", std::move(recap));
  return o;
}

const date::time_zone* Service::OwnerZone(const base::Context& ctx) {
  // Falls back to UTC without a work service. The zone belongs to the time zone database, so the
  // caller must not delete it.
  if (Work) return Work->Zone(ctx);
  return date::locate_zone("UTC");
}

// ---- conversation list

json::Value lastLine(const std::optional<store::Message>& m) {
  if (!m) return json::Value();
  // Line breaks collapse with the other whitespace before the cut, so the 160 characters are spent
  // on a one-line preview.
  std::string text = RuneCut(CollapseSpace(m->Text, false), 160);
  // Stays null unless the message's event is an object with a text under "via".
  json::Value via;
  if (const auto* ev = m->Event.IfObj())
    if (const auto* v = ev->Get("via"); v && v->IsString()) via = *v;
  return json::Obj{{"role", m->Role}, {"text", text}, {"ts", m->TS}, {"via", via}};
}

Result<json::List> Service::Conversations(const base::Context& ctx, bool include_archived) {
  store::Task main = TRY(Core->ChatTask(ctx, nullptr));
  auto seen = TRY(Core->ChatSeen(ctx));
  auto agents = TRY(Store->Agents(ctx, {}, include_archived));
  auto counts = TRY(Store->AgentCounts(ctx, store::AgentRef()));
  // Maps each chat task to the time its chat was last seen, so one ChatSummaries call covers the
  // main chat and all agents. Agents without a chat task are left out and later show status "done"
  // and 0 unread.
  std::map<int64_t, std::optional<double>> chats{{main.ID, seen}};
  for (const auto& a : agents)
    if (a.ChatTaskID) chats[*a.ChatTaskID] = a.LastSeen;
  auto sums = TRY(Store->ChatSummaries(ctx, chats));
  // Counts are keyed by agent ID, and 0 stands for the main chat.
  auto waiting = [&](int64_t id) -> int64_t {
    auto it = counts.find(id);
    return it == counts.end() ? 0 : it->second.OpenQuestions + it->second.OpenInbox;
  };
  json::List out;
  {
    auto it = sums.find(main.ID);
    const store::ChatSummary* s = it == sums.end() ? nullptr : &it->second;
    out.push_back(json::Obj{{"key", "main"},
                            {"kind", "main"},
                            {"slug", json::Value()},
                            {"handle", "manager"},
                            {"name", ""},
                            {"task_id", main.ID},
                            {"status", s ? s->Status : std::string("done")},
                            {"running", Runner ? Runner->Live(main.ID) : false},
                            {"waiting", waiting(0)},
                            {"last", s ? lastLine(s->Last) : json::Value()},
                            {"unread", s ? s->Unread : 0}});
  }
  std::vector<std::pair<double, json::Obj>> entries;
  for (const auto& a : agents) {
    const store::ChatSummary* s = nullptr;
    if (a.ChatTaskID)
      if (auto it = sums.find(*a.ChatTaskID); it != sums.end()) s = &it->second;
    auto url = AvatarURL(a);
    // A chat without messages is placed by the time its agent row was last updated.
    double when = s && s->Last ? s->Last->TS : a.Updated;
    entries.emplace_back(when, json::Obj{{"key", a.Slug},
                                         {"kind", "agent"},
                                         {"slug", a.Slug},
                                         {"handle", a.Handle},
                                         {"name", a.Name},
                                         {"agent_status", a.Status},
                                         {"avatar", EffectiveAvatar(a)},
                                         {"avatar_url", url ? json::Value(*url) : json::Value()},
                                         {"task_id", a.ChatTaskID ? json::Value(*a.ChatTaskID) : json::Value()},
                                         {"status", s ? s->Status : std::string("done")},
                                         {"running", Running(a)},
                                         {"waiting", waiting(a.ID)},
                                         {"last", s ? lastLine(s->Last) : json::Value()},
                                         {"unread", s ? s->Unread : 0}});
  }
  // Newest first; agents with equal times keep the order the store returned. The main chat is
  // already in out, so it stays at the top whatever its time.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  for (auto& e : entries) out.push_back(std::move(e.second));
  return out;
}

}  // namespace orim::agents
