// Records and lifecycle of sub-agents: validation, creation, activation,
// edits, pause/resume/archive, draft deletion, drafts, reviews, seen marks
// and background jobs.
#include <unicode/uchar.h>

#include <chrono>
#include <thread>

#include "agents/agents.h"
#include "base/py.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "handles/handles.h"
#include "runner/runner.h"

namespace orim::agents {

namespace {

bool IsUnicodeSpace(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

// Strings pass through unchanged and other values take the text PyStr gives them. Lines calls this
// for the elements of a list, so a list may mix strings and numbers.
std::string FieldText(const json::Value& v) {
  if (const auto* s = v.IfString()) return *s;
  return json::PyStr(v);
}

// The default text form of a field message.
std::string ValueText(const json::Value& v) {
  if (const auto* s = v.IfString()) return *s;
  return json::PyStr(v);
}

}  // namespace

// ---- errors

std::string InvalidError::Text() const {
  // Joins the errors in the order they were recorded, as in "name: required; slug: cannot be
  // changed".
  std::vector<std::string> parts;
  for (const auto& f : Errors) parts.push_back(fmt::format("{}: {}", f.Key, ValueText(f.Val)));
  return base::Join(parts, "; ");
}

json::Obj InvalidError::Obj() const {
  json::Obj o;
  for (const auto& f : Errors) o.Add(f.Key, f.Val);
  return o;
}

Error Invalid(std::vector<Field> errors) {
  InvalidError e{std::move(errors)};
  // The text is built from e before e is moved into the detail; the other way round it would read
  // a moved-from object.
  std::string text = e.Text();
  return Error(kErrInvalid, std::move(text)).WithDetail(std::move(e));
}

const InvalidError* AsInvalid(const Error& err) { return As<InvalidError>(err); }

Error HandleTaken(std::string handle) {
  // The message copies the handle first, since the last step moves it into the detail.
  std::string text = fmt::format("handle: @{} is taken by another agent", handle);
  return Error(kErrHandleTaken, std::move(text)).WithDetail(HandleTakenError{std::move(handle)});
}

const HandleTakenError* AsHandleTaken(const Error& err) { return As<HandleTakenError>(err); }

Error AvatarFailure(int status, std::string msg) {
  std::string text = msg;
  return Error(kErrAvatar, std::move(text)).WithDetail(AvatarError{status, std::move(msg)});
}

const AvatarError* AsAvatar(const Error& err) { return As<AvatarError>(err); }

json::Obj FileRef::ToJSON() const {
  return json::Obj{{"id", id}, {"name", name}, {"mime", mime}, {"size", size}};
}

// ---- pure helpers

std::string CollapseSpace(std::string_view s, bool py_space) {
  // py_space picks the whitespace set: Clean passes true for agent names, lastLine passes false
  // for message previews.
  return base::CollapseSpace(s, py_space ? base::IsPySpace : IsUnicodeSpace);
}

namespace {

// Dashes at the end are trimmed in both modes, those at the start only with front set. A string of
// nothing but dashes becomes empty.
std::string TrimDashes(std::string s, bool front) {
  size_t b = 0, e = s.size();
  if (front)
    while (b < e && s[b] == '-') ++b;
  while (e > b && s[e - 1] == '-') --e;
  return s.substr(b, e - b);
}

bool HasLetter(std::string_view s) {
  for (char c : s)
    if (c >= 'a' && c <= 'z') return true;
  return false;
}

}  // namespace

// Builds a lower-case ASCII slug in which each run of other characters becomes one dash: "Sales &
// Ops" gives "sales-ops". The result is empty when no Latin letter is left, so "2024" gives "" and
// callers must handle that.
std::string Slugify(std::string_view name) {
  std::string out;
  bool run = false;
  for (size_t i = 0; i < name.size();) {
    auto d = base::DecodeRune(name, i);
    i += d.size;
    // Lower-casing comes before the ASCII test, so capitals are kept as letters. An invalid byte
    // becomes U+FFFD, which falls outside both ranges and acts as a separator.
    char32_t cp = d.valid ? static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.cp))) : 0xFFFD;
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
      out.push_back(static_cast<char>(cp));
      run = false;
    } else if (!run) {
      out.push_back('-');
      run = true;
    }
  }
  out = TrimDashes(std::move(out), true);
  // Leading dashes are gone by now, so the 40 characters are counted from the first useful one.
  // The cut can end just after a dash, hence the second trim. The text is pure ASCII here, so a
  // cut by bytes splits no character.
  if (out.size() > 40) out.resize(40);
  out = TrimDashes(std::move(out), false);
  if (out.empty() || !HasLetter(out)) return "";
  return out;
}

// Derives a handle from the slug form of the name, with underscores for dashes: "Sales & Ops"
// gives "sales_ops". An empty result means the name yields no well-formed handle.
std::string handleBase(std::string_view name) {
  std::string h = Slugify(name);
  for (char& c : h)
    if (c == '-') c = '_';
  // Slugify leaves no dash at the end, so a trailing underscore can only appear through this cut.
  if (h.size() > 32) {
    h.resize(32);
    while (!h.empty() && h.back() == '_') h.pop_back();
  }
  return handles::HandleShaped(h) ? h : "";
}

// Replaces "{key}" in a single pass over the template. Inserted values are not scanned again, so a
// value that itself holds "{name}" stays literal, and braces around an unknown key are copied as
// they are.
std::string Fill(std::string_view tmpl, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  out.reserve(tmpl.size() + 256);
  for (size_t i = 0; i < tmpl.size();) {
    bool done = false;
    if (tmpl[i] == '{') {
      for (const auto& [k, v] : pairs) {
        // The key plus its two braces: 6 for "name". The length test comes first in the condition
        // below, which keeps the index of the closing brace inside the template.
        size_t n = k.size() + 2;
        if (i + n <= tmpl.size() && tmpl[i + n - 1] == '}' && tmpl.compare(i + 1, k.size(), k) == 0) {
          out += v;
          i += n;
          done = true;
          break;
        }
      }
    }
    if (!done) out.push_back(tmpl[i++]);
  }
  return out;
}

namespace {

// The text of a field value, or none when the value is not text-like.
std::optional<std::string> Lines(const json::Value& v) {
  // Null counts as empty text, so sending null clears an optional field in an edit, while for name
  // and goal it ends in the "required" error of Clean.
  if (v.IsNull()) return std::string();
  if (const auto* s = v.IfString()) return std::string(base::TrimPySpace(*s));
  // A list becomes one bullet per non-blank element: ["a ", "", 3] gives "- a" and "- 3" on two
  // lines. Other values, such as a bare number or an object, fall through to none.
  if (const auto* l = v.IfList()) {
    std::vector<std::string> out;
    for (const auto& e : *l) {
      std::string t(base::TrimPySpace(FieldText(e)));
      if (!t.empty()) out.push_back("- " + t);
    }
    return base::Join(out, "\n");
  }
  return std::nullopt;
}

size_t LimitOf(std::string_view key) {
  if (key == "name") return kMaxName;
  if (key == "goal") return kMaxGoal;
  return kMaxResponsibilities;  // responsibilities, ask_first
}

// The cleaned values of the fields; all problems in one InvalidError.
Result<std::map<std::string, std::string>> Clean(const std::vector<Field>& fields, bool partial) {
  // With partial false, as in Create, name and goal must be present and non-empty. With partial
  // true, as in Edit, they are checked only if given. If a key comes twice, the later good value
  // overwrites the earlier one.
  std::map<std::string, std::string> out;
  std::vector<Field> errs;
  std::map<std::string, bool> given, failed;
  for (const auto& f : fields) {
    const std::string& k = f.Key;
    if (k == "avatar") {
      // A null avatar or handle is treated as not given, unlike a null name, which counts as given
      // and empty.
      if (f.Val.IsNull()) continue;
      const auto* s = f.Val.IfString();
      if (s && ValidAvatarChoice(*s)) {
        out[k] = *s;
      } else {
        errs.push_back({k, kMsgAvatarChoice});
      }
    } else if (k == "handle") {
      if (f.Val.IsNull()) continue;
      const auto* s = f.Val.IfString();
      if (!s) {
        errs.push_back({k, "must be text"});
        continue;
      }
      // The handle is checked and stored in its normalised form, so later comparisons with stored
      // handles must use that form too.
      std::string h = handles::NormHandle(*s);
      std::string msg = handles::HandleError(h);
      if (!msg.empty()) {
        errs.push_back({k, msg});
      } else {
        out[k] = h;
      }
    } else if (k == "name" || k == "goal" || k == "responsibilities" || k == "ask_first") {
      given[k] = true;
      auto text = Lines(f.Val);
      if (!text) {
        errs.push_back({k, "must be text"});
        // The field gets no entry in out, so the check after the loop would see it as empty and
        // could add "required" as a second message. The failed mark stops that.
        failed[k] = true;
        continue;
      }
      // Only the name has its inner whitespace collapsed. The other texts are trimmed at the ends
      // and keep their line breaks, which the bullets made by Lines depend on.
      if (k == "name") *text = CollapseSpace(*text, true);
      size_t lim = LimitOf(k);
      // The limit applies to characters rather than bytes, and is tested after trimming, so
      // surrounding blanks do not count.
      if (base::RuneCount(*text) > lim) {
        errs.push_back({k, fmt::format("at most {} characters", lim)});
        failed[k] = true;
      }
      out[k] = *text;
    } else if (k == "slug") {
      errs.push_back({k, "cannot be changed"});
    } else {
      errs.push_back({k, "unknown field"});
    }
  }
  for (const char* k : {"name", "goal"}) {
    if ((given[k] || !partial) && out[k].empty() && !failed[k]) {
      bool has = false;
      for (const auto& e : errs) has = has || e.Key == k;
      if (!has) errs.push_back({k, "required"});
    }
    // A partial result must not hold a field the caller left out: Edit writes back the keys it
    // finds here, and an empty entry would wipe the stored value.
    if (!given[k] && partial) out.erase(k);
  }
  if (!errs.empty()) return std::unexpected(Invalid(std::move(errs)));
  return out;
}

// Checks a slug the caller chose, which is refused rather than repaired: 1 to 40 lower-case ASCII
// letters, digits or dashes, no dash first, and at least one letter. Thus "q3-plan" passes while
// "2024" and "Sales" do not.
bool SlugShaped(std::string_view s) {
  if (s.empty() || s.size() > 40 || s[0] == '-') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return HasLetter(s);
}

bool StartsWith(const Error& err, std::string_view p) { return base::HasPrefix(err.What(), p); }

}  // namespace

// ---- the service

Service::~Service() {
  // A job still running is stopped (its context ends) and joined.
  bg_.Stop();
  // Background jobs capture this, so they have to be finished before the members they use are
  // destroyed.
  bg_.Join();
}

double Service::epoch() const {
  return clocks_->UnixSeconds();
}

std::string Service::OwnerName(const base::Context& ctx) { return runner::OwnerName(ctx, Reg); }

// A Ref that already holds an agent is reduced to its ID and read again. The status checks in
// Pause, Activate and the others therefore look at the stored row and not at a copy the caller may
// have held for a while.
Result<store::Agent> Service::Row(const base::Context& ctx, const Ref& ref) {
  if (const auto* a = std::get_if<store::Agent>(&ref)) return Core->AgentRow(ctx, Ref(a->ID));
  return Core->AgentRow(ctx, ref);
}

Result<store::Task> Service::ChatTask(const base::Context& ctx, const Ref& ref) {
  store::Agent a = TRY(Row(ctx, ref));
  // The pointer selects the agent's chat; Conversations passes null to the same call to get the
  // main chat.
  return Core->ChatTask(ctx, &a);
}

// False without a runner or before the agent has a chat task. The order of the tests guards both
// dereferences.
bool Service::Running(const store::Agent& a) {
  return Runner && a.ChatTaskID && Runner->Live(*a.ChatTaskID);
}

std::string Service::wikiPath(const base::Context& ctx) {
  // A missing wiki or a failed root lookup gives an empty string. Trailing slashes are dropped so
  // that KnowledgePath can add exactly one.
  std::string p = Wiki ? Wiki->Root(ctx).value_or("") : std::string();
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

std::string Service::KnowledgePath(const base::Context& ctx, const store::Agent& a) {
  return wikiPath(ctx) + "/" + kKnowledgeRoot + a.Slug;
}

// Returns base itself if it is free, otherwise the first free numbered form: "sales", "sales-2",
// "sales-3". The base is expected to be at most 40 characters long.
Result<std::string> Service::unique(const base::Context& ctx, const std::string& base) {
  std::string cand = base;
  for (int64_t n = 2;; ++n) {
    // The string_view argument selects the lookup by slug; Activate passes an integer to the same
    // name to look up by ID.
    auto found = TRY(Store->Agent(ctx, std::string_view(cand)));
    if (!found) return cand;
    std::string suffix = fmt::format("-{}", n);
    // Room for the suffix is taken from the base so the result stays within 40 characters: with
    // "-2", 38 characters of a 40-character base remain. Dashes left at the cut are dropped so the
    // suffix does not follow a double dash.
    size_t keep = suffix.size() < 40 ? 40 - suffix.size() : 0;
    std::string head = base.substr(0, std::min(keep, base.size()));
    while (!head.empty() && head.back() == '-') head.pop_back();
    cand = head + suffix;
  }
}

Result<store::Agent> Service::Create(const base::Context& ctx, const json::Value& name,
                                     const json::Value& goal, const CreateOptions& opts) {
  std::vector<Field> fields{{"name", name}, {"goal", goal},
                            {"responsibilities", opts.Responsibilities},
                            {"ask_first", opts.AskFirst}};
  if (opts.Avatar) fields.push_back({"avatar", *opts.Avatar});
  // A handle that normalises to nothing counts as not given, so one is derived from the name
  // instead of raising an error.
  bool handle_given = opts.Handle && !handles::NormHandle(*opts.Handle).empty();
  if (handle_given) fields.push_back({"handle", *opts.Handle});
  auto clean = TRY(Clean(fields, false));
  std::string avatar = clean.count("avatar") ? clean["avatar"] : "";
  // A slug chosen by the caller is rejected when taken, whereas one derived from the name is given
  // a number by unique.
  if (opts.Slug) {
    if (!SlugShaped(*opts.Slug)) return std::unexpected(Invalid({{"slug", kMsgSlugShape}}));
    auto found = TRY(Store->Agent(ctx, std::string_view(*opts.Slug)));
    if (found) return std::unexpected(Invalid({{"slug", base::PyRepr(*opts.Slug) + " is taken"}}));
  }
  // This refers into clean. References into a std::map survive later insertions, so the operator[]
  // calls in the transaction below do not disturb it.
  const std::string& cname = clean["name"];
  std::string slug = opts.Slug ? *opts.Slug : Slugify(cname);
  std::string hbase = handleBase(cname);
  store::Agent made;
  // Looking up free names and inserting the row belong to one transaction. Draft calls Create
  // inside its own Do, so this one can run nested and has to use tc, not ctx, for its store calls.
  auto tx = Store->Do(ctx, [&](const base::Context& tc) -> Result<void> {
    // Without a usable slug the row is first inserted under a time-based placeholder, because the
    // final slug is made from the row ID, which exists only after the insert.
    std::string s = slug.empty() ? fmt::format("new-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                            std::chrono::system_clock::now().time_since_epoch())
                                                            .count())
                                 : TRY(unique(tc, slug));
    std::string handle;
    if (handle_given) {
      handle = clean["handle"];
      // A handle the caller asked for must be free or the creation fails; a derived one is passed
      // to FreeHandle instead.
      auto holder = TRY(Store->AgentByHandle(tc, handle));
      if (holder) return std::unexpected(HandleTaken(handle));
    } else if (!hbase.empty()) {
      handle = TRY(Store->FreeHandle(tc, hbase, 0));
    }
    auto added = Store->AddAgent(tc, store::NewAgent{.Slug = s,
                                                     .Name = cname,
                                                     .Goal = clean["goal"],
                                                     .Responsibilities = clean["responsibilities"],
                                                     .AskFirst = clean["ask_first"],
                                                     .Status = opts.Draft ? "draft" : "active",
                                                     .Handle = handle});
    if (!added) {
      if (Is(added.error(), store::kErrConflict)) {
        // The start of the store's message tells a handle clash from a slug clash, so this test
        // depends on the wording of that message.
        if (StartsWith(added.error(), "handle ")) return std::unexpected(HandleTaken(handle));
        return std::unexpected(Invalid({{"slug", "is taken"}}));
      }
      return std::unexpected(added.error());
    }
    made = *added;
    // The ID is known now and replaces the placeholder: row 7 becomes "agent-7". If neither the
    // caller nor the name supplied a handle, it gets one based on "agent_7".
    if (slug.empty()) {
      std::string fixed = TRY(unique(tc, fmt::format("agent-{}", made.ID)));
      TRY(Store->SetAgentSlug(tc, made.ID, fixed));
      made.Slug = fixed;
      if (!handle_given && hbase.empty()) {
        std::string h = TRY(Store->FreeHandle(tc, fmt::format("agent_{}", made.ID), made.ID));
        auto up = TRY(Store->UpdateAgent(tc, made.ID, store::Changes{{"handle", h}}));
        if (up) made = *up;
      }
    }
    return {};
  });
  if (!tx) return std::unexpected(tx.error());
  store::Changes ch;
  if (!avatar.empty()) ch["avatar"] = avatar;
  auto up = TRY(Store->UpdateAgent(ctx, made.ID, ch));
  if (up) made = *up;
  // A draft ends here, with no chat task and no knowledge folder; both come from Activate once the
  // draft is approved.
  if (made.Status == "draft") return made;
  return Activate(ctx, made);
}

// Settles a draft by closing its inbox item, taken from item_id or searched for by agent. The
// claim keeps the item both as closed and as it was before, so unclaim can restore it. The result
// is empty when no item is found.
Result<std::optional<Service::Claim>> Service::claimDraft(const base::Context& ctx, const store::Agent& a,
                                                          std::optional<int64_t> item_id,
                                                          std::string_view status, std::string_view outcome,
                                                          const std::optional<std::string>& response) {
  std::optional<store::InboxItem> item;
  if (item_id) {
    item = TRY(Store->InboxItem(ctx, *item_id));
  } else {
    item = TRY(DraftItem(ctx, a.ID));
  }
  if (!item) return std::optional<Claim>();
  auto closed = TRY(Store->CloseInboxItem(ctx, item->ID, status, std::string(outcome), response));
  if (closed) return std::optional<Claim>(Claim{*closed, *item});
  // The item exists but could not be closed. A caller that named this item learns that the
  // decision has already been made; one that named none simply goes on without a claim.
  if (item_id) {
    Error state = Core->AgentStateError(fmt::format("the draft {} was already decided", a.Name));
    // The text is copied before state is moved into the new error.
    std::string text = state.What();
    return std::unexpected(Error(kErrDraftSettled, std::move(text), std::move(state)));
  }
  return std::optional<Claim>();
}

// Puts back the status and snooze time from before the claim, and clears the outcome and response
// written by closing. A failure is only logged, because the callers are already returning the
// error that led here.
void Service::unclaim(const base::Context& ctx, const Claim& c) {
  store::InboxChanges ch{{"status", c.Before.Status},
                         {"snooze_until", c.Before.SnoozeUntil ? json::Value(*c.Before.SnoozeUntil) : json::Value()},
                         {"outcome", json::Value()},
                         {"response", json::Value()}};
  auto r = Store->UpdateInboxItem(ctx, c.Closed.ID, ch);
  if (!r) logf("cannot reopen inbox item {}: {}", c.Closed.ID, r.error().What());
}

Result<std::optional<store::InboxItem>> Service::DraftItem(const base::Context& ctx, int64_t agent_id) {
  // Draft stores its item without an agent ID, so it is looked for in the main inbox and matched
  // by the agent_id in its Ref. Snoozed items count as undecided too.
  auto items = TRY(Store->InboxItems(
      ctx, store::InboxFilter{.Agent = "main", .Status = {"open", "snoozed"}, .Kind = {"agent_draft"}, .Limit = -1}));
  for (auto& it : items) {
    const auto* ref = it.Ref.IfObj();
    if (!ref) continue;
    const auto* id = ref->Get("agent_id");
    if (!id || !id->IsNumber()) continue;
    // The number is read as a double, which holds integers exactly up to 2^53.
    auto d = id->Double();
    if (d && static_cast<int64_t>(*d) == agent_id) return std::optional<store::InboxItem>(it);
  }
  return std::optional<store::InboxItem>();
}

// Claims the draft's inbox item, sets the status, makes sure the chat task exists, then queues the
// knowledge folder and reports the outcome. An agent that is already active may pass through as
// well, which is how Create finishes a non-draft.
Result<store::Agent> Service::Activate(const base::Context& ctx, const Ref& ref, std::optional<int64_t> item_id,
                                       std::optional<std::string> response) {
  store::Agent a = TRY(Row(ctx, ref));
  if (a.Status == "paused" || a.Status == "archived")
    return std::unexpected(Core->AgentStateError(fmt::format("{} is {}: resume it instead", a.Name, a.Status)));
  std::optional<Claim> claim;
  if (item_id || a.Status == "draft") claim = TRY(claimDraft(ctx, a, item_id, "handled", "approved", response));
  // Reopens the claimed item, if there is one, so that a failed approval can be decided again.
  auto undo = [&](Error err) -> Result<store::Agent> {
    if (claim) unclaim(ctx, *claim);
    return std::unexpected(std::move(err));
  };
  if (a.Status == "draft") {
    auto up = Store->UpdateAgent(ctx, a.ID, store::Changes{{"status", "active"}});
    if (!up) return undo(up.error());
    if (*up) a = **up;
  }
  auto chat = Core->ChatTask(ctx, &a);
  if (!chat) return undo(chat.error());
  // Read again after the chat step, so the returned agent reflects the row as stored at this
  // point.
  auto again = TRY(Store->Agent(ctx, a.ID));
  if (again) a = *again;
  // The job gets the ID and not the row: it reads the agent when it runs, and does nothing if the
  // agent is gone by then.
  int64_t id = a.ID;
  background([this, id](const base::Context& bg) {
    auto now = Store->Agent(bg, id);
    if (now && *now) Scaffold(bg, **now);
  });
  if (claim) TellOutcome(ctx, claim->Closed, "approved", true, {{"slug", a.Slug}});
  return a;
}

Result<store::Agent> Service::Edit(const base::Context& ctx, const Ref& ref, std::vector<Field> fields) {
  store::Agent a = TRY(Row(ctx, ref));
  std::string shown = EffectiveAvatar(a);
  // Views show the effective avatar, which may differ from the stored one. Getting either value
  // back means nothing was chosen, so it is dropped before validation and setAvatarChoice is not
  // called.
  std::erase_if(fields, [&](const Field& f) {
    const auto* s = f.Val.IfString();
    return f.Key == "avatar" && s && (*s == a.Avatar || *s == shown);
  });
  auto clean = TRY(Clean(fields, true));
  if (auto it = clean.find("handle"); it != clean.end()) {
    // An unchanged handle is removed so that it does not count as an edit; if nothing else is
    // left, the method returns without writing.
    if (it->second == a.Handle) {
      clean.erase(it);
    } else {
      auto holder = TRY(Store->AgentByHandle(ctx, it->second));
      if (holder && holder->ID != a.ID) return std::unexpected(HandleTaken(it->second));
    }
  }
  // The avatar has its own setter and leaves clean here, so an edit of the avatar alone sends no
  // definition note. This comes after the handle check, so a taken handle is reported before the
  // avatar is touched.
  if (auto it = clean.find("avatar"); it != clean.end()) {
    std::string choice = it->second;
    clean.erase(it);
    a = TRY(setAvatarChoice(ctx, a, choice));
  }
  if (clean.empty()) return a;
  store::Changes ch;
  for (const auto& [k, v] : clean) ch[k] = v;
  auto up = Store->UpdateAgent(ctx, a.ID, ch);
  if (!up) {
    // The handle can be taken between the check above and this write; the store's conflict is then
    // reported with the same error as the check.
    if (Is(up.error(), store::kErrConflict)) return std::unexpected(HandleTaken(clean["handle"]));
    return std::unexpected(up.error());
  }
  // Compares with a, which still holds the old name. The title of the chat task follows a rename.
  bool renamed = clean.count("name") && clean["name"] != a.Name;
  store::Agent updated = *up ? **up : a;
  if (renamed && updated.ChatTaskID) TRY(Store->UpdateTask(ctx, *updated.ChatTaskID, store::Changes{{"title", updated.Name}}));
  // A running agent is told its new definition as a system message, except when the handle is all
  // that changed.
  bool only_handle = clean.size() == 1 && clean.count("handle");
  if (!only_handle && Running(updated)) {
    TRY(Runner->Send(ctx, *updated.ChatTaskID, definitionNote(ctx, updated), "system",
                     json::Obj{{"action", "definition"}}));
  }
  return updated;
}

Result<store::Agent> Service::setStatus(const base::Context& ctx, const store::Agent& a, const char* status) {
  auto up = TRY(Store->UpdateAgent(ctx, a.ID, store::Changes{{"status", status}}));
  return up ? *up : a;
}

// Pausing a paused agent returns it unchanged. The status is stored before the runner is told, so
// a failed write leaves the runner alone.
Result<store::Agent> Service::Pause(const base::Context& ctx, const Ref& ref) {
  store::Agent a = TRY(Row(ctx, ref));
  if (a.Status == "paused") return a;
  if (a.Status != "active")
    return std::unexpected(
        Core->AgentStateError(fmt::format("{} is {}: only an active sub-agent can be paused", a.Name, a.Status)));
  a = TRY(setStatus(ctx, a, "paused"));
  if (Runner) Runner->PauseAgent(a.ID, PauseNoteText(ctx));
  return a;
}

// Brings back paused and archived agents alike. A draft has to go through Activate, which also
// settles its inbox item and creates its chat.
Result<store::Agent> Service::Resume(const base::Context& ctx, const Ref& ref) {
  store::Agent a = TRY(Row(ctx, ref));
  if (a.Status == "draft")
    return std::unexpected(Core->AgentStateError(fmt::format("{} is a {}: activate it instead", a.Name, a.Status)));
  if (a.Status == "active") return a;
  a = TRY(setStatus(ctx, a, "active"));
  if (Runner) {
    TRY(Runner->ResumeAgent(ctx, a.ID));
    Runner->Kick();
  }
  return a;
}

Result<store::Agent> Service::Archive(const base::Context& ctx, const Ref& ref) {
  store::Agent a = TRY(Row(ctx, ref));
  if (a.Status == "draft")
    return std::unexpected(Core->AgentStateError(fmt::format("{} is a draft: reject it instead", a.Name)));
  if (a.Status == "archived") return a;
  a = TRY(setStatus(ctx, a, "archived"));
  // For the runner, archiving is the same as pausing; only the stored status differs.
  if (Runner) Runner->PauseAgent(a.ID, PauseNoteText(ctx));
  return a;
}

Result<store::Agent> Service::DeleteDraft(const base::Context& ctx, const Ref& ref, std::optional<int64_t> item_id,
                                          std::optional<std::string> response) {
  store::Agent a = TRY(Row(ctx, ref));
  // A row that already has a chat task is refused even if its status still says draft.
  if (a.Status != "draft" || a.ChatTaskID)
    return std::unexpected(Core->AgentStateError(fmt::format("{} is not a draft", a.Name)));
  // The item is claimed before the row is deleted, so a draft whose named item was already decided
  // is not removed. If the deletion fails, the item is reopened.
  auto claim = TRY(claimDraft(ctx, a, item_id, "dismissed", "rejected", response));
  auto del = Store->DeleteAgent(ctx, a.ID);
  if (!del) {
    if (claim) unclaim(ctx, *claim);
    return std::unexpected(del.error());
  }
  removeAvatarFiles(a.ID, "");
  if (claim) TellOutcome(ctx, claim->Closed, "rejected", true);
  return a;
}

Result<Service::Drafted> Service::Draft(const base::Context& ctx, const json::Value& name, const json::Value& goal,
                                        const json::Value& responsibilities, const json::Value& ask_first) {
  // The agent and its inbox item are stored in one transaction, so a
  // failed item leaves no orphan draft behind.
  Drafted out;
  auto tx = Store->Do(ctx, [&](const base::Context& tc) -> Result<void> {
    CreateOptions opts;
    opts.Responsibilities = responsibilities;
    opts.AskFirst = ask_first;
    opts.Draft = true;
    // With Draft set, Create returns before Activate, so no chat task or background job is started
    // inside this transaction.
    out.Agent = TRY(Create(tc, name, goal, opts));
    const auto& a = out.Agent;
    std::string body = "Goal: " + a.Goal;
    if (!a.Responsibilities.empty()) body += "\n\nResponsibilities:\n" + a.Responsibilities;
    if (!a.AskFirst.empty()) body += "\n\nAsk first:\n" + a.AskFirst;
    // The agent's ID goes into Ref and AgentID stays empty; DraftItem relies on both to find the
    // item again.
    out.Item = TRY(Store->AddInboxItem(tc, store::NewInboxItem{.Kind = "agent_draft",
                                                               .Title = "New sub-agent: " + a.Name,
                                                               .Body = body,
                                                               .AgentID = std::nullopt,
                                                               .Ref = json::Obj{{"agent_id", a.ID}}}));
    return {};
  });
  if (!tx) return std::unexpected(tx.error());
  return out;
}

Result<store::InboxItem> Service::RequestReview(const base::Context& ctx, const Ref& ref, const std::string& title,
                                                const std::string& body, const std::vector<FileRef>& files,
                                                int64_t task_id) {
  store::Agent a = TRY(Row(ctx, ref));
  store::NewInboxItem item{.Kind = "review", .Title = title, .Body = body, .AgentID = a.ID};
  // A task_id of 0 means that no task belongs to the review, and Ref is left out.
  if (task_id != 0) item.Ref = json::Obj{{"task_id", task_id}};
  if (!files.empty()) {
    json::List l;
    for (const auto& f : files) l.push_back(f.ToJSON());
    item.Files = std::move(l);
  }
  return Store->AddInboxItem(ctx, item);
}

Result<store::Agent> Service::MarkSeen(const base::Context& ctx, const Ref& ref, std::optional<double> at) {
  store::Agent a = TRY(Row(ctx, ref));
  // Without a time the current clock is used. Get takes last_seen as the start of its recap, and
  // Conversations passes it on for the unread counts.
  auto up = TRY(Store->UpdateAgent(ctx, a.ID, store::Changes{{"last_seen", at ? *at : epoch()}}));
  return up ? *up : a;
}

// ---- background jobs

void Service::background(std::function<void(const base::Context&)> fn) {
  // In safe mode the job is dropped, not postponed, so knowledge folders are not created from
  // here.
  if (Cfg.SafeMode) return;
  (void)bg_.Go("agents: background job", [this, fn = std::move(fn)](const base::Context& ctx) {
    // Exceptions are logged and stop here, so a failing job does not carry them out into the code
    // that runs it.
    try {
      fn(ctx);
    } catch (const std::exception& e) {
      logf("agents: background job failed: {}", e.what());
    } catch (...) {
      logf("agents: background job failed: unknown exception");
    }
  });
}

// Waits for jobs without stopping them, unlike the destructor, which ends their context first.
void Service::Drain() { bg_.Join(); }

}  // namespace orim::agents
