/*
 * Builds the catalogue of settings: for each key an Entry with its type, default, validator, the
 * moment a change applies and the texts shown for it. buildEntries joins the fixed entries, those
 * of the two bridges and those of setup, in that order; Entries keeps the result for the life of
 * the process and ByKey indexes it by pointer. Defaults that depend on the configuration or on
 * another setting are functions run with a DefaultSource, so they are worked out when asked for
 * and not when the catalogue is built. The last functions derive the default deny rules and the
 * paths of single values inside dict settings.
 */
#include "registry/catalogue.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "paths/paths.h"
#include "registry/texts.h"
#include "registry/validators.h"

namespace orim::registry {

namespace {

// Values for Entry.Apply. A third form, "bridge:" followed by the bridge's name, is put together
// in bridge().
constexpr const char* kLive = "live";
constexpr const char* kNewRuns = "new_runs";

// Copies the strings into a JSON list in the same order, duplicates included. An empty vector
// gives an empty list, not null.
json::Value StrList(const std::vector<std::string>& items) {
  json::List out;
  out.reserve(items.size());
  for (const auto& s : items) out.emplace_back(s);
  return json::Value(std::move(out));
}

// Asks for the value wiki.path has now, not for its default, so the one folder in this list moves
// with the wiki when that setting changes. TRY passes a failed lookup on to the caller.
Result<json::Value> NotifyRootsDefault(const base::Context& ctx, const DefaultSource& src) {
  json::Value wiki = TRY(src.CurrentValue(ctx, "wiki.path"));
  return json::Value(json::List{std::move(wiki)});
}

// A rules path in the configuration wins and is returned before wiki.path is looked up, so a
// failing lookup cannot matter then. Without one the path hangs off the current wiki: /srv/wiki
// gives /srv/wiki/Agent/rules.json.
Result<json::Value> RulesPathDefault(const base::Context& ctx, const DefaultSource& src) {
  const config::Config& cfg = src.DefaultConfig();
  if (!cfg.Rules.empty()) return json::Value(cfg.Rules);
  json::Value wiki = TRY(src.CurrentValue(ctx, "wiki.path"));
  return json::Value(std::string(wiki.Str()) + "/Agent/rules.json");
}

// Entries use designated initialisers, which C++ accepts only in the order Entry declares its
// fields, so a field added to an entry has to go in at its place. In this list an Internal entry
// has no Label and the others have one, and a Secret entry has neither a default nor a validator.
std::vector<Entry> FixedEntries() {
  // The limits in these three texts are formatted in from the constants, so the help follows by
  // itself when a cap changes.
  const std::string max_tasks_help =
      fmt::format("How many tasks run at once (1-{}); the chat is extra.", kMaxTasksCap);
  const std::string idle_help = fmt::format(
      "After this many minutes without activity, each conversation quietly reviews itself "
      "(open decisions to the inbox, lessons to the wiki) and compacts. 0 turns it off; at "
      "most {}.",
      kMaxIdleReflectMinutes);
  const std::string archive_help = fmt::format(
      "A ticked checklist item (open.md) moves to its log.md this many days after it was "
      "ticked. 0 turns it off; at most {}.",
      kMaxArchiveDoneDays);

  std::vector<Entry> e;
  // Saves reallocations while the list grows. It is a capacity, not a limit on the number of
  // entries.
  e.reserve(44);
  // Engine.
  e.push_back({.Key = "max_tasks",
               .Type = "int",
               .DefaultFn = cfgDefault([](const config::Config& c) { return json::Value(c.MaxTasks); }),
               .Validator = checkCap,
               .Apply = kLive,
               .Section = "engine",
               .Label = "Parallel tasks",
               .Help = max_tasks_help});
  // The default comes from the configuration through cfgDefault, as for max_tasks above. The
  // validator here is one of the few with a capital letter.
  e.push_back({.Key = "night",
               .Type = "str",
               .DefaultFn = cfgDefault([](const config::Config& c) { return json::Value(c.Night); }),
               .Validator = CheckNight,
               .Apply = kLive,
               .Section = "engine",
               .Label = "Night window",
               .Help = "Batch tasks start only inside this window (owner timezone)."});
  e.push_back({.Key = "killed",
               .Type = "bool",
               .Default = false,
               .Apply = kLive,
               .Section = "engine",
               .Label = "Kill switch",
               .Help = "Pause every running task and start nothing."});
  // 0 is a valid value with a meaning of its own, off, so a reader must not take it for "not set".
  // The same holds for work.archive_done_days and media.daily_budget.
  e.push_back({.Key = "chat.idle_reflect_minutes",
               .Type = "int",
               .Default = 50,
               .Validator = checkIdleReflect,
               .Apply = kLive,
               .Section = "engine",
               .Label = "Idle reflect (minutes)",
               .Help = idle_help});
  e.push_back({.Key = "work.archive_done_days",
               .Type = "int",
               .Default = 7,
               .Validator = checkArchiveDone,
               .Apply = kLive,
               .Section = "engine",
               .Label = "Archive done items (days)",
               .Help = archive_help});
  // There is no fixed Default: autoUpdateDefault picks true or false from the kind of install. The
  // environment variable named in the help is not looked at in that function.
  e.push_back({.Key = "update.auto",
               .Type = "bool",
               .DefaultFn = autoUpdateDefault,
               .Apply = kLive,
               .Section = "engine",
               .Label = "Automatic updates",
               .Help = "Install a newer signed Orim AI release by itself, only when no task is "
                       "running (a task is never stopped for it), and go back to the previous "
                       "version if the new one does not start healthy. On by default for a "
                       "server install and in the desktop app. ORIM_AGENT_AUTO_UPDATE=0 in the "
                       "environment forces it off."});
  // The validator and Choices each name the accepted value. A new channel has to go into both, or
  // it would be offered and then refused, or accepted without being offered.
  e.push_back({.Key = "update.channel",
               .Type = "str",
               .Default = "stable",
               .Validator = choice({"stable"}),
               .Apply = kLive,
               .Section = "engine",
               .Label = "Update channel",
               .Help = "Which releases to follow. Only stable exists.",
               .Choices = {"stable"}});
  // Empty is a choice of its own here (inherit the conversation's model), so it must not be
  // treated as a missing value.
  e.push_back({.Key = "tasks.default_model",
               .Type = "str",
               .Default = "kelmo-1.2",
               .Validator = checkTaskModel,
               .Apply = kNewRuns,
               .Section = "engine",
               .Label = "Background task model",
               .Help = "Start background work on this model when the account catalog offers "
                       "it. The agent can select a stronger model for difficult work. Empty "
                       "inherits the conversation model."});
  // Identity.
  e.push_back({.Key = "owner.name",
               .Type = "str",
               .Default = "",
               .Apply = kNewRuns,
               .Section = "identity",
               .Label = "Your name"});
  e.push_back({.Key = "owner.language",
               .Type = "str",
               .Default = "fa",
               .Apply = kNewRuns,
               .Section = "identity",
               .Label = "Language"});
  // The night setting's window is read in this timezone, so a change here moves that window too;
  // both entries are live.
  e.push_back({.Key = "owner.timezone",
               .Type = "str",
               .DefaultFn = cfgDefault([](const config::Config& c) { return json::Value(c.TZ); }),
               .Validator = checkTZ,
               .Apply = kLive,
               .Section = "identity",
               .Label = "Timezone",
               .Help = "Used by the night window, schedules and usage."});
  // Maker account and media.
  e.push_back({.Key = "kelmo.refresh_token",
               .Type = "str",
               .Secret = true,
               .Apply = kLive,
               .Sensitive = true,
               .Section = "kelmo",
               .Help = "The Orim account sign-in's OAuth refresh token (rotating; kelmoauth). "
                       "Only the daemon uses it, to mint short-lived access tokens; it never "
                       "goes into a run's env, argv, config files or logs, and the API cannot "
                       "read or write it. Stored encrypted with the other secrets, so a process "
                       "running as this user can still read it "
                       "(docs/security/kelmo-signin-threat-model.md).",
               .Internal = true});
  e.push_back({.Key = "kelmo.account",
               .Type = "dict",
               .Default = json::Obj{},
               .Apply = kLive,
               .Section = "kelmo",
               .Help = "The Orim account this agent is signed in with: {display, plan, "
                       "device_name, connected_at, invalid} (kelmoauth). Never a token. Written "
                       "only by the sign-in.",
               .Internal = true});
  e.push_back({.Key = "claude.base_url",
               .Type = "str",
               .Default = "",
               .Validator = checkURL,
               .Apply = kNewRuns,
               .Sensitive = true,
               .Section = "kelmo",
               .Help = "Ignored: the Orim gateway address is fixed.",
               .Internal = true});
  e.push_back({.Key = "claude.bin",
               .Type = "str",
               .DefaultFn = cfgDefault([](const config::Config& c) { return json::Value(c.ClaudeBin); }),
               .Apply = kNewRuns,
               .Section = "kelmo",
               .Internal = true});
  // In this dict the values are secret and the names are not. envLeaves turns each name into a
  // path, which lets a single value be addressed while its name stays visible.
  e.push_back({.Key = "claude.extra_env",
               .Type = "dict",
               .Default = json::Obj{},
               .Validator = checkEnvMap,
               .Leaves = envLeaves,
               .Apply = kNewRuns,
               .Section = "kelmo",
               .Help = "Names are visible; values are stored encrypted. Auth and endpoint "
                       "variables are ignored.",
               .Internal = true});
  e.push_back({.Key = "media.voice_replies",
               .Type = "bool",
               .Default = false,
               .Apply = kLive,
               .Section = "kelmo",
               .Label = "Voice replies",
               .Help = "Answer a voice message in the Telegram or Bale chat with a voice note "
                       "too (short replies only)."});
  // Default, validator and Choices come from the same list, so they cannot drift apart. front()
  // needs at least one voice in it, and whichever voice stands first is the default, so reordering
  // the list changes the default.
  e.push_back({.Key = "media.tts_voice",
               .Type = "str",
               .Default = TTSVoices().front(),
               .Validator = choice(TTSVoices()),
               .Apply = kLive,
               .Section = "kelmo",
               .Label = "Voice",
               .Help = "The Persian voice the agent speaks with.",
               .Choices = TTSVoices()});
  e.push_back({.Key = "media.daily_budget",
               .Type = "int",
               .Default = 300,
               .Validator = checkMediaBudget,
               .Apply = kLive,
               .Section = "kelmo",
               .Label = "Daily media budget",
               .Help = "Orim credits a day the agent may spend on its own media calls "
                       "(transcribe and speak tools, voice replies); 0 turns them off. Media you "
                       "send is not counted."});
  e.push_back({.Key = "media.spend",
               .Type = "dict",
               .Default = json::Obj{},
               .Apply = kNewRuns,
               .Section = "kelmo",
               .Help = std::string(MediaSpendHelp()),
               .Internal = true});
  // Network.
  e.push_back({.Key = "network.proxy",
               .Type = "str",
               .Default = "",
               .Validator = checkProxy,
               .URLSecret = true,
               .Apply = kLive,
               .Sensitive = true,
               .Section = "network",
               .Label = "Proxy",
               .Help = "http://, https://, socks5:// or socks5h:// URL, with user:pass@ if the "
                       "proxy needs it (the password is stored encrypted). Empty: direct. "
                       "Bridges reconnect at once, new tasks and connectors use it; a running "
                       "task keeps the proxy it started with."});
  e.push_back({.Key = "network.no_proxy",
               .Type = "str",
               .Default = "localhost,127.0.0.1,::1",
               .Validator = checkNoProxy,
               .Apply = kLive,
               .Section = "network",
               .Label = "No proxy",
               .Help = std::string(NoProxyHelp())});
  e.push_back({.Key = "metrics.token",
               .Type = "str",
               .Secret = true,
               .Apply = kLive,
               .Sensitive = true,
               .Section = "network",
               .Label = "Metrics token",
               .Help = "A scraper from another machine reads /metrics with this token as "
                       "\"Authorization: Bearer <token>\". Empty: only the owner on this computer "
                       "and signed-in sessions read it."});
  // Guardrails.
  e.push_back({.Key = "guardrails.deny",
               .Type = "list",
               .DefaultFn = denyDefault,
               .Validator = checkStrList,
               .Apply = kNewRuns,
               .Sensitive = true,
               .Section = "guardrails",
               .Label = "Deny rules",
               .Help = "Permission rules for the agent's tools. Advisory: Orim AI runs as root, "
                       "so they steer, they don't contain."});
  // Starts empty, unlike guardrails.deny above, whose default denyDefault works out from the
  // configuration.
  e.push_back({.Key = "guardrails.ask",
               .Type = "list",
               .Default = json::List{},
               .Validator = checkStrList,
               .Apply = kNewRuns,
               .Sensitive = true,
               .Section = "guardrails",
               .Label = "Ask rules"});
  // The text is taken from DefaultPersona once, while the catalogue is built, and placeholders
  // such as {owner} are not filled in here.
  e.push_back({.Key = "guardrails.persona",
               .Type = "str",
               .Default = DefaultPersona(),
               .Apply = kNewRuns,
               .Sensitive = true,
               .Section = "guardrails",
               .Label = "Persona",
               .Help = "The agent's standing instructions. Placeholders: {owner} {language} "
                       "{timezone} {wiki} {rules}. Empty = the default. Advisory, like the deny "
                       "rules."});
  e.push_back({.Key = "guardrails.persona_rules",
               .Type = "str",
               .Default = DefaultPersonaRules(),
               .Apply = kNewRuns,
               .Sensitive = true,
               .Section = "guardrails",
               .Label = "Persona rules",
               .Help = "Added to the agent's standing instructions. Advisory, like the deny "
                       "rules."});
  // This switch and the four tools entries below it are on by default and marked new_runs, so a
  // change is meant for runs started after it.
  e.push_back({.Key = "tools.verification.enabled",
               .Type = "bool",
               .Default = true,
               .Apply = kNewRuns,
               .Section = "guardrails",
               .Label = "Orim verified coding",
               .Help = "Run project-configured or detected checks on changed repositories "
                       "before completion, with bounded repairs."});
  e.push_back({.Key = "tools.rtk.enabled",
               .Type = "bool",
               .Default = true,
               .Apply = kNewRuns,
               .Section = "guardrails",
               .Label = "RTK (compact command output)",
               .Help = "Shell commands the agent runs are rewritten to rtk, which trims their "
                       "output before the agent reads it (fewer tokens). Off: commands run as "
                       "typed."});
  e.push_back({.Key = "tools.codegraph.enabled",
               .Type = "bool",
               .Default = true,
               .Apply = kNewRuns,
               .Section = "guardrails",
               .Label = "CodeGraph (code search)",
               .Help = "A code knowledge graph the agent queries instead of reading many files, "
                       "in repositories it indexed with codegraph init."});
  e.push_back({.Key = "tools.kelmo_mcp.enabled",
               .Type = "bool",
               .Default = true,
               .Apply = kNewRuns,
               .Section = "guardrails",
               .Label = "Orim MCP",
               .Help = "Orim's own MCP server (media generation and assets) in every run, "
                       "through your Orim sign-in. Generating media spends your Orim credits "
                       "within the budgets set on your Orim account."});
  e.push_back({.Key = "tools.browser_harness.enabled",
               .Type = "bool",
               .Default = true,
               .Apply = kNewRuns,
               .Section = "guardrails",
               .Label = "Agent browser (browser-harness)",
               .Help = "The agent drives a real Chrome over CDP with browser-harness (MIT, "
                       "Browser Use; pinned, telemetry off). Off: runs get no browser command."});
  // Connectors and integrations.
  e.push_back({.Key = "mcp.servers",
               .Type = "dict",
               .Default = json::Obj{},
               .Validator = checkServers,
               .Leaves = serverLeaves,
               .Apply = kNewRuns,
               .Sensitive = true,
               .Section = "connectors",
               .Label = "MCP servers",
               .Help = "env and headers values are stored encrypted. Turning one on or off needs "
                       "no re-auth."});
  // The default is the first item of BrowserModes, cdp_url, so the order of that list matters. The
  // mode is marked new_runs, whereas the address in browser.cdp_url is live.
  e.push_back({.Key = "browser.mode",
               .Type = "str",
               .Default = BrowserModes().front(),
               .Validator = choice(BrowserModes()),
               .Apply = kNewRuns,
               .Section = "integrations",
               .Help = "Which browser the agent drives: cdp_url (browser.cdp_url; with none "
                       "set, the agent's own Chrome), agent_chrome (a Chrome with the agent's own "
                       "profile, started by the agent: no prompt ever) or own_chrome (the "
                       "owner's everyday Chrome, desktop app only, after the owner's consent "
                       "there).",
               .Internal = true,
               .Choices = BrowserModes()});
  e.push_back({.Key = "google.enabled",
               .Type = "bool",
               .Default = false,
               .Apply = kNewRuns,
               .Section = "connectors",
               .Internal = true});
  e.push_back({.Key = "google.client_id",
               .Type = "str",
               .Default = "",
               .Validator = CheckGoogleClientID,
               .Apply = kNewRuns,
               .Sensitive = true,
               .Section = "connectors",
               .Internal = true});
  e.push_back({.Key = "google.client_secret",
               .Type = "str",
               .Secret = true,
               .Apply = kNewRuns,
               .Sensitive = true,
               .Section = "connectors",
               .Internal = true});
  e.push_back({.Key = "google.project_id",
               .Type = "str",
               .Default = "",
               .Validator = checkGoogleProject,
               .Apply = kNewRuns,
               .Section = "connectors",
               .Internal = true});
  // The default holds whatever GoogleServices lists, so a service added there joins the default as
  // well. google.enabled is a separate switch and starts off.
  e.push_back({.Key = "google.services",
               .Type = "list",
               .Default = StrList(GoogleServices()),
               .Validator = CheckGoogleServices,
               .Apply = kNewRuns,
               .Sensitive = true,
               .Section = "connectors",
               .Internal = true});
  e.push_back({.Key = "browser.cdp_url",
               .Type = "str",
               .DefaultFn = cfgDefault([](const config::Config& c) { return json::Value(c.CDPURL); }),
               .Validator = checkURL,
               .Apply = kLive,
               .Section = "integrations",
               .Help = "The agent browser's DevTools URL.",
               .Internal = true});
  // This entry and rules.path can take their default from the current wiki.path. The default of
  // wiki.path itself comes from the configuration alone; making it depend on either of these could
  // send the lookup round in a circle.
  e.push_back({.Key = "notify.roots",
               .Type = "list",
               .DefaultFn = NotifyRootsDefault,
               .Validator = checkStrList,
               .Apply = kNewRuns,
               .Section = "integrations",
               .Help = "Folders notify can attach files from.",
               .Internal = true});
  // Knowledge.
  e.push_back({.Key = "wiki.path",
               .Type = "str",
               .DefaultFn = cfgDefault([](const config::Config& c) { return json::Value(c.Wiki); }),
               .Validator = checkAbs,
               .Apply = kNewRuns,
               .Section = "knowledge",
               .Internal = true});
  e.push_back({.Key = "wiki.remote",
               .Type = "str",
               .Default = "",
               .Apply = kNewRuns,
               .Section = "knowledge",
               .Internal = true});
  e.push_back({.Key = "wiki.deploy_key",
               .Type = "str",
               .Secret = true,
               .Apply = kNewRuns,
               .Sensitive = true,
               .Section = "knowledge",
               .Internal = true});
  e.push_back({.Key = "rules.path",
               .Type = "str",
               .DefaultFn = RulesPathDefault,
               .Validator = checkAbs,
               .Apply = kLive,
               .Section = "knowledge",
               .Internal = true});
  return e;
}

// Settings that record how far setup has come. They are a list of their own so that buildEntries
// can append them after the bridges.
std::vector<Entry> SetupEntries() {
  std::vector<Entry> e;
  e.push_back({.Key = "setup.progress",
               .Type = "dict",
               .Default = json::Obj{},
               .Apply = kNewRuns,
               .Section = "setup",
               .Internal = true});
  // Like the bridges' owner_id and chat_id, this has a type ending in "?" and no Default, so a
  // marker that was not written differs from an empty object. setup.progress above starts as an
  // empty object instead.
  e.push_back({.Key = "setup.env_import",
               .Type = "dict?",
               .Apply = kNewRuns,
               .Section = "setup",
               .Help = "Marker: the one-shot legacy env import ran (import_env).",
               .Internal = true});
  return e;
}

}  // namespace

// The first mode is the default of browser.mode, and the same list feeds its validator and its
// choices. It is built on the first call and then shared by reference; C++ makes that one-time
// initialisation thread-safe.
const std::vector<std::string>& BrowserModes() {
  static const std::vector<std::string> modes = {"cdp_url", "own_chrome", "agent_chrome"};
  return modes;
}

// DenyRules puts these names unchanged at the head of its list. They carry no pattern in brackets,
// unlike the rules it adds for domains and files.
const std::vector<std::string>& DeniedTools() {
  static const std::vector<std::string> tools = {"CronCreate", "CronDelete", "ScheduleWakeup",
                                                 "RemoteTrigger"};
  return tools;
}

// Makes the settings of one chat bridge. The name goes into the keys, into Apply and, with a
// capital, into the labels: telegram gives bridges.telegram.enabled, bridge:telegram and "Telegram
// enabled". There are three entries without groups and six with them. Each name may enter the
// catalogue once only, since ByKey throws on a repeated key.
Result<std::vector<Entry>> bridge(std::string_view name, bool groups) {
  // Has to come before title[0] is changed, and keeps keys such as "bridges..token" out of the
  // catalogue.
  if (name.empty()) return Errorf("bridge: empty name");
  std::string title(name);
  // toupper is defined only for EOF and the values of unsigned char, while char may be signed.
  // Without the inner cast a non-ASCII first byte could be undefined behaviour.
  title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  const std::string prefix = "bridges." + std::string(name) + ".";
  // Neither live nor new_runs: the value names the one bridge that a change concerns.
  const std::string apply = "bridge:" + std::string(name);

  std::vector<Entry> e;
  e.push_back({.Key = prefix + "enabled",
               .Type = "bool",
               .Default = false,
               .Apply = apply,
               .Section = "bridges",
               .Label = title + " enabled"});
  e.push_back({.Key = prefix + "token",
               .Type = "str",
               .Secret = true,
               .Apply = apply,
               .Sensitive = true,
               .Section = "bridges",
               .Label = title + " bot token"});
  // An optional integer with no Default, so before pairing there is no owner at all, not a made-up
  // id such as 0.
  e.push_back({.Key = prefix + "owner_id",
               .Type = "int?",
               .Apply = apply,
               .Sensitive = true,
               .Section = "bridges",
               .Label = title + " owner id",
               .Help = "Set by pairing; only this account can use the bot."});
  if (groups) {
    // The chat the bridge mirrors into: changing it redirects what the
    // owner's chats show, so it takes a recent sign-in like the owner id.
    e.push_back({.Key = prefix + "chat_id",
                 .Type = "int?",
                 .Apply = apply,
                 .Sensitive = true,
                 .Section = "bridges",
                 .Label = title + " chat id"});
    // The two answers are written out both in the validator and in Choices. Change them together,
    // and keep the default among them.
    e.push_back({.Key = prefix + "group_reply",
                 .Type = "str",
                 .Default = "group",
                 .Validator = choice({"group", "dm"}),
                 .Apply = apply,
                 .Section = "bridges",
                 .Label = title + " group answers",
                 .Help = "Where the answer to your mention in a group goes: group (a reply to "
                         "your message there) or dm (your private chat, with a short note in the "
                         "group).",
                 .Choices = {"group", "dm"}});
    // Only the exceptions need storing. With {"42": false} group 42 is off and a group that is not
    // in the map is on, so the empty default turns none off.
    e.push_back({.Key = prefix + "groups",
                 .Type = "dict",
                 .Default = json::Obj{},
                 .Validator = checkGroupToggles,
                 .Apply = apply,
                 .Section = "bridges",
                 .Label = title + " groups",
                 .Help = "Groups where your mentions are answered: {\"<chat id>\": false} turns "
                         "one off. Unlisted groups are on."});
  }
  return e;
}

// Nothing called from here may use Entries or ByKey: Entries is still initialising its static from
// this function, and entering that initialisation again is undefined behaviour. Default functions
// are only stored here, not run, so they are free to look settings up later.
std::vector<Entry> buildEntries() {
  std::vector<Entry> all = FixedEntries();
  // The bridge names are fixed and not empty, so making their entries
  // cannot fail.
  for (auto [name, groups] : {std::pair{"telegram", true}, std::pair{"bale", false}}) {
    // telegram adds six entries and bale three. If a Result held an error, that bridge's keys
    // would be absent and ByKey would return null for them.
    if (auto part = bridge(name, groups)) all.insert(all.end(), part->begin(), part->end());
  }
  std::vector<Entry> setup = SetupEntries();
  all.insert(all.end(), setup.begin(), setup.end());
  // Runs after the parts are joined, so it covers the fixed, bridge and setup entries alike. An
  // entry that leaves Apply out counts as new_runs, and readers of the catalogue need not handle
  // an empty value.
  for (auto& e : all) {
    if (e.Apply.empty()) e.Apply = kNewRuns;
  }
  return all;
}

// Built on first use and not changed afterwards. ByKey's index holds pointers into this vector, so
// adding, removing or reordering entries later would leave them dangling or pointing at the wrong
// setting.
const std::vector<Entry>& Entries() {
  static const std::vector<Entry> entries = buildEntries();
  return entries;
}

// Looks a key up in an index made on the first call. An unknown key gives null, so test the result
// before using it. The match is exact, letter case included: "Night" does not find "night".
// std::less<> lets find compare a string_view directly, without a temporary string.
const Entry* ByKey(std::string_view key) {
  static const std::map<std::string, const Entry*, std::less<>> index = [] {
    std::map<std::string, const Entry*, std::less<>> m;
    for (const auto& e : Entries()) {
      // emplace keeps the first entry and reports false for a second one with the same key.
      // Throwing makes the mistake show at the first lookup, whichever key is asked for, instead
      // of letting one entry hide the other. A static whose initialisation throws is tried again
      // on the next call, so later lookups fail too.
      if (!m.emplace(e.Key, &e).second) throw std::logic_error("duplicate setting " + e.Key);
    }
    return m;
  }();
  auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

// Turns a plain reader of the configuration into a DefaultFunc. The reader is moved into the
// returned function, which keeps it alive; the configuration is read at each call, not here. The
// context is ignored and no error is added. An empty field would throw std::bad_function_call once
// the default is asked for.
DefaultFunc cfgDefault(std::function<json::Value(const config::Config&)> field) {
  return [field = std::move(field)](const base::Context&,
                                    const DefaultSource& src) -> Result<json::Value> {
    return field(src.DefaultConfig());
  };
}

// With the system layout the answer is true whatever DefaultDesktop says. With another layout
// DefaultDesktop decides, so an install that is neither gets false.
Result<json::Value> autoUpdateDefault(const base::Context&, const DefaultSource& src) {
  if (src.DefaultConfig().Layout == paths::kSystem) return json::Value(true);
  return json::Value(src.DefaultDesktop());
}

// Works the rules out afresh at each call, so the default names the paths of the configuration it
// is given, not those known when the catalogue was built.
Result<json::Value> denyDefault(const base::Context&, const DefaultSource& src) {
  return StrList(DenyRules(src.DefaultConfig()));
}

// Builds the list in three groups: the denied tools, three rules for each exchange domain and two
// for each control file. With 4 tools, 2 domains and 5 files that makes 4 + 6 + 10 = 20 rules.
// Duplicates are not removed here; ControlFiles has already done that for its paths.
std::vector<std::string> DenyRules(const config::Config& cfg) {
  // A copy, because DeniedTools returns a reference to a shared constant list that must not grow.
  std::vector<std::string> rules = DeniedTools();
  for (const auto& d : ExchangeDomains()) {
    rules.push_back("WebFetch(domain:" + d + ")");
    // The stars leave room for options before the domain and for a path after it. WebFetch takes
    // the domain itself, so its rule needs no stars.
    rules.push_back("Bash(curl*" + d + "*)");
    rules.push_back("Bash(wget*" + d + "*)");
  }
  for (const auto& p : ControlFiles(cfg)) {
    rules.push_back("Read(/" + p + ")");
    rules.push_back("Edit(/" + p + ")");
  }
  return rules;
}

// Collects the key file, the setup code, the configuration file, the databases and the backups as
// path patterns for DenyRules. Paths from the configuration may be empty or coincide, so the raw
// list is filtered at the end; the first mention of a path stays and the order is kept.
std::vector<std::string> ControlFiles(const config::Config& cfg) {
  std::vector<std::string> list = {
      cfg.KeyFile,
      paths::Join({cfg.DataDir, "setup-code"}),
      cfg.ConfigPath,
      "/var/lib/postgresql/**",
      "/etc/postgresql/**",
      paths::Join({cfg.DataDir, "*.db*"}),
  };
  // A database directly in the data folder is left to the *.db* pattern above; one elsewhere gets
  // a pattern of its own. With DataDir /srv/a and DBPath /mnt/b/x.db this adds /mnt/b/x.db*, whose
  // star also takes in SQLite's x.db-wal and x.db-shm. The test for an empty DBPath keeps a bare
  // "*" out of the list.
  if (!cfg.DBPath.empty() && paths::Dir(cfg.DBPath) != paths::Clean(cfg.DataDir)) {
    list.push_back(cfg.DBPath + "*");
  }
  list.push_back(paths::Join({cfg.DataDir, "backups", "**"}));

  std::vector<std::string> out;
  for (auto& p : list) {
    // An empty path must not get through, since DenyRules would turn it into Read(/) and Edit(/).
    // Paths are compared as text. The linear search is enough for a list of at most eight.
    if (p.empty() || std::find(out.begin(), out.end(), p) != out.end()) continue;
    // p refers into list, so the move empties that element. This is fine because the loop does not
    // come back to it and the comparisons are made against out.
    out.push_back(std::move(p));
  }
  return out;
}

// Gives a path of one part for each name at the top level, sorted so that the result does not
// depend on the order in obj: {"B": 1, "A": 2} gives {A}, {B}. The values are not looked at, and
// an empty object gives an empty list.
std::vector<Path> envLeaves(const json::Obj& obj) {
  std::vector<Path> out;
  for (const auto& m : obj) out.push_back({m.Key});
  std::sort(out.begin(), out.end());
  return out;
}

// Finds the values under env and headers of each server, as paths of server, field and name. {"b":
// {"headers": {"X": 1}}, "a": {"env": {"K2": 1, "K1": 1}}} gives {a, env, K1}, {a, env, K2}, {b,
// headers, X}. Other fields are not reported, so a new field with values to encrypt has to join
// the inner loop.
std::vector<Path> serverLeaves(const json::Obj& obj) {
  // Pointers are sorted in place of the members, so no server is copied. They point into obj,
  // which has to stay unchanged until the function returns.
  std::vector<const json::Member*> servers;
  for (const auto& m : obj) servers.push_back(&m);
  std::stable_sort(servers.begin(), servers.end(),
                   [](const json::Member* a, const json::Member* b) { return a->Key < b->Key; });
  std::vector<Path> out;
  for (const json::Member* s : servers) {
    const json::Obj* server = s->Val.IfObj();
    // A server that is not an object has no leaves; it is passed over without an error, and the
    // others are still listed.
    if (server == nullptr) continue;
    // env sorts before headers. With the servers and the names sorted as well, the whole result is
    // in ascending order as long as server names are distinct, so keep this order when adding a
    // field.
    for (const char* field : {"env", "headers"}) {
      const json::Value* f = server->Get(field);
      // A missing field and one of another type are treated alike. The IsObj test is also what
      // allows the result of IfObj to be dereferenced below.
      if (f == nullptr || !f->IsObj()) continue;
      std::vector<std::string> names;
      for (const auto& m : *f->IfObj()) names.push_back(m.Key);
      std::sort(names.begin(), names.end());
      for (auto& n : names) out.push_back({s->Key, field, std::move(n)});
    }
  }
  return out;
}

}  // namespace orim::registry
