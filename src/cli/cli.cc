/*
 * Turns one command line into one exit code. Run wraps the environment lookup, answers an empty
 * line and the help and version words itself, then asks the Registry for the command whose name
 * matches the most leading arguments and calls its body with the rest. Commands builds the
 * program's registry once, on first use. Command bodies call back into the helpers here:
 * MakeFlagSet and ConfigFlags before parsing, the ConfigLoader after it, and OpenShared for work
 * on the database. Output goes through Env's streams, so a front end can redirect it.
 */
#include "cli/cli.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include <fmt/format.h>

#include "base/strings.h"
#include "buildinfo/buildinfo.h"

namespace orim::cli {

namespace {

// Splits on ASCII white space and joins the words with one space: "  db \t backup " becomes "db
// backup", the form Lookup builds from separate arguments.
std::string NormaliseName(std::string_view name) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : name) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so cur is cleared before the next word is
      // collected.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return base::Join(words, " ");
}

// Trailing slashes are skipped first: for "/opt/x/" end drops to 6, the last slash before it is at
// 4, and the result is "x". An empty path and "/" both give an empty name.
std::string BaseName(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash == std::string::npos) return path.substr(0, end);
  return path.substr(slash + 1, end - slash - 1);
}

}  // namespace

std::ostream& Env::Out() const { return Stdout != nullptr ? *Stdout : std::cout; }
std::ostream& Env::Err() const { return Stderr != nullptr ? *Stderr : std::cerr; }

void Registry::Register(Command c) {
  c.Name = NormaliseName(c.Name);
  // Checked after normalising, so a name made of blanks alone is refused as empty.
  if (c.Name.empty() || !c.Run) throw std::logic_error("register: a command needs a Name and a Run");
  if (cmds_.contains(c.Name)) throw std::logic_error("register: duplicate command " + c.Name);
  // The key is copied out first, because c and the Name inside it are moved into the map by the
  // same call.
  std::string name = c.Name;
  cmds_.emplace(std::move(name), std::move(c));
}

std::pair<const Command*, std::vector<std::string>> Registry::Lookup(const std::vector<std::string>& args) const {
  // Longest name first: {"db", "backup", "x"} tries "db backup x", then "db backup", and leaves
  // {"x"} as arguments. With no arguments the loop is skipped; the test n >= 1 ends it before the
  // unsigned count could wrap.
  for (size_t n = args.size(); n >= 1; --n) {
    std::vector<std::string> head(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(n));
    auto it = cmds_.find(base::Join(head, " "));
    if (it != cmds_.end()) {
      // The pointer is to an element of the std::map, which later registrations do not move; it is
      // good for as long as the registry lives.
      return {&it->second, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(n), args.end())};
    }
  }
  return {nullptr, args};
}

std::vector<std::string> Registry::Subcommands(std::string_view word) const {
  std::vector<std::string> out;
  // The added space keeps "db" from matching a longer first word such as "dbx".
  const std::string prefix = std::string(word) + " ";
  for (const auto& [name, cmd] : cmds_) {
    if (name.starts_with(prefix)) out.push_back(name.substr(prefix.size()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Registry::Usage(std::ostream& out) const {
  out << "usage: orim-agent <command> [arguments]\n\ncommands:\n";
  for (const auto& [name, cmd] : cmds_) {  // std::map: ascending byte order
    if (cmd.Hidden) continue;
    // Trimming drops the space left after the name when Usage is empty. A head longer than 28
    // characters is not cut; it pushes its summary to the right.
    std::string head(base::TrimSpace(name + " " + cmd.Usage));
    out << fmt::format("  {:<28} {}\n", head, cmd.Summary);
  }
  out << "\n" << fmt::format("  {:<28} {}", "--version", "print the version") << "\n";
}

const Registry& Commands() {
  // A function-local static is initialised once even when several threads call at the same time. A
  // name used by two groups throws std::logic_error out of that first call.
  static const Registry registry = [] {
    Registry r;
    RegisterVersion(r);
    RegisterConfig(r);
    RegisterDecide(r);
    RegisterBrowserHarness(r);
    RegisterHelpers(r);
    RegisterVerify(r);
    RegisterServe(r);
    RegisterUpdate(r);
    RegisterChat(r);
    RegisterInstall(r);
    RegisterDoctor(r);
    RegisterDB(r);
    RegisterSearch(r);
    RegisterOwner(r);
    return r;
  }();
  return registry;
}

int Run(const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
  return Run(ctx, env, args, Commands());
}

int Run(const base::Context& ctx, Env& env, const std::vector<std::string>& args, const Registry& registry) {
  // Done before any word is looked at, so that commands and helpers such as ConfigFlags read
  // variables through the wrapped lookup. env belongs to the caller and keeps the wrapper after
  // Run returns.
  env.LookupEnv = config::LegacyLookup(std::move(env.LookupEnv));

  if (args.empty()) {
    const bool clicked = env.LaunchedFromExplorer ? env.LaunchedFromExplorer() : LaunchedFromExplorer();
    if (clicked) {
      DoubleClickNotice(env);
    } else {
      registry.Usage(env.Err());
    }
    return 2;
  }

  // The built-in words are matched before the registry, so a command registered under the name
  // "help" would not be reached.
  const std::string& first = args[0];
  if (first == "-h" || first == "help" || first == "-help" || first == "--help") {
    registry.Usage(env.Out());
    return 0;
  }
  if (first == "-v" || first == "-version" || first == "--version") {
    std::string exe = env.Executable.empty() ? ExecutablePath() : env.Executable;
    env.Out() << VersionWord(buildinfo::String(), exe) << "\n";
    return 0;
  }

  auto [cmd, rest] = registry.Lookup(args);
  if (cmd != nullptr) {
    // Refused before the body runs, so a refused command has had no effect.
    if (cmd->ServerOnly && !env.ServerMain) {
      env.Err() << fmt::format(
          "orim-agent {}: refused: {}, and only the orim-agent server binary manages the service (the desktop "
          "app runs its own agent)\n",
          cmd->Name, "it installs or removes the system service");
      return 2;
    }
    return cmd->Run(ctx, env, rest);
  }

  // Reached when no name matched. "db" alone or "db" with an unknown second word lists the
  // possible second words; a first word that begins no two-word name is reported as unknown.
  if (auto subs = registry.Subcommands(first); !subs.empty()) {
    env.Err() << fmt::format("orim-agent {}: expected one of: {}\n", first, base::Join(subs, ", "));
  } else {
    env.Err() << fmt::format("orim-agent: unknown command {} (see orim-agent help)\n", base::Quote(first));
  }
  return 2;
}

std::unique_ptr<flags::FlagSet> MakeFlagSet(const Env& env, const Command& cmd) {
  auto fs = std::make_unique<flags::FlagSet>("orim-agent " + cmd.Name, env.Err());
  flags::FlagSet* raw = fs.get();
  std::string name = cmd.Name;
  std::string usage = cmd.Usage;
  std::ostream* err = &env.Err();
  // The callback is kept by the flag set it prints, so it takes a plain pointer to it. name and
  // usage are copies because cmd may be gone by the time it runs; the stream behind err must
  // outlive the flag set.
  fs->SetUsage([raw, err, name, usage] {
    *err << fmt::format("usage: orim-agent {} {}\n", name, usage);
    raw->PrintDefaults();
  });
  return fs;
}

void UsageLine(const Env& env, const Command& cmd) {
  env.Err() << fmt::format("usage: orim-agent {} {}\n", cmd.Name, cmd.Usage);
}

ConfigLoader ConfigFlags(flags::FlagSet& fs, const Env& env) {
  std::string* path = fs.String("config", "", "bootstrap TOML (default: $ORIM_AGENT_CONFIG, else the per-OS path)");
  struct TextFlag {
    const char* key;
    std::string* value;
  };
  std::vector<TextFlag> texts = {
      {"data_dir", fs.String("data-dir", "", "data directory")},
      {"db_path", fs.String("db-path", "", "SQLite database file")},
      {"api_host", fs.String("api-host", "", "API listen address")},
      {"api_port", fs.String("api-port", "", "API port")},
      {"mcp_port", fs.String("mcp-port", "", "built-in MCP server port")},
      {"ui_dir", fs.String("ui-dir", "", "serve the UI from this directory instead of the embedded one")},
  };
  bool* safe = fs.Bool("safe-mode", false, "serve reads only, with no outbound side effects");
  // Captures the pointers to the flag values, not the values, so a call after Parse sees what was
  // given and a call before it would see the defaults.
  return [path, texts, safe, &env]() -> Result<config::Config> {
    config::LoadOptions o;
    o.ConfigPath = *path;
    o.NoTCP = env.NoTCP;
    o.OS = env.OS;
    o.Layout = env.Layout;
    o.Home = env.Home;
    o.Lookup = env.LookupEnv;
    // Each text key is set, with an empty string when its flag was not given.
    for (const TextFlag& t : texts) o.Overrides[t.key] = *t.value;
    // Added only when true: --safe-mode=false passes no override and leaves the setting to the
    // other sources.
    if (*safe) o.Overrides["safe_mode"] = "true";
    return config::Load(o);
  };
}

void ErrorLine(const Env& env, std::string_view message) { env.Err() << "orim-agent: " << message << "\n"; }

Shared OpenShared(const base::Context& ctx, const Env& env, const ConfigLoader& load) {
  Shared out;
  // Ends each failing step alike: prints the error, sets Code to 1 and hands out over. Config may
  // already be filled in by then, so callers must test Code.
  auto failed = [&](const Error& err) {
    ErrorLine(env, err.What());
    out.Code = 1;
    return std::move(out);
  };
  auto cfg = load();
  if (!cfg) return failed(cfg.error());
  out.Config = std::move(*cfg);
  if (auto made = config::EnsureDataDir(out.Config.DataDir); !made) return failed(made.error());
  auto opened = store::Store::OpenShared(ctx, out.Config.DBPath, 1, /*check_only=*/false, env.Clocks);
  if (!opened) return failed(opened.error());
  out.Store = std::move(opened->store);
  return out;
}

bool AllowNonRoot(const Env& env) {
  // An Env that has not been through Run may have no lookup; the same legacy wrapper is then built
  // here.
  base::LookupEnv lookup = env.LookupEnv ? env.LookupEnv : config::LegacyLookup(nullptr);
  auto v = lookup("ORIM_AGENT_ALLOW_NONROOT");
  return v && *v == "1";
}

void DoubleClickNotice(const Env& env) {
  std::ostream& err = env.Err();
  err << "This is the Orim AI command line tool, not the app.\n"
         "\n"
         "To install the app, download orim-agent-desktop_windows_amd64-setup.exe\n"
         "(orim-agent-desktop_windows_arm64-setup.exe on an ARM PC) from the Orim AI\n"
         "releases page and run it. The app opens in its own window and walks you through setup.\n"
         "\n"
         "Press Enter to close this window.";
  // The prompt ends without a line feed and the read below blocks, so the text must be pushed out
  // first.
  err.flush();
  if (env.Stdin != nullptr) {
    std::string line;
    std::getline(*env.Stdin, line);
  }
}

bool LaunchedFromExplorer() {
  // Only a Windows console can be made for a double-clicked program.
  return false;
}

std::string ExecutablePath() {
  std::string buf(4096, '\0');
  // readlink adds no terminating zero and returns the number of bytes written, hence the cut to n
  // below.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return "";
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string VersionWord(const std::string& line, const std::string& executable) {
  // Looks at the base name alone: "/opt/kelmo-agent/orim-agent" keeps the line as it is, and so
  // does an empty path.
  if (BaseName(executable).find("kelmo-agent") == std::string::npos) return line;
  std::string out = line;
  // 11 is the length of "orim-agent " with its space.
  if (size_t pos = out.find("orim-agent "); pos != std::string::npos) out.replace(pos, 11, "kelmo-agent ");
  return out;
}

}  // namespace orim::cli
