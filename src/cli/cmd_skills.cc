// skills: the signed skill catalogue built into this program, listed pack by
// pack (and skill by skill with -v), or verified.
#include <fmt/format.h>

#include "base/strings.h"
#include "cli/owner.h"
#include "skillcatalog/skillcatalog.h"

namespace orim::cli {
namespace {

// The description carries no Run, since RunSkills builds it again for its usage line;
// RegisterSkills adds the handler.
Command SkillsCommand() {
  Command c;
  c.Name = "skills";
  c.Usage = "list [-v]|verify";
  c.Summary = "the skill store catalog built into this binary (list it, verify its signature and hashes)";
  return c;
}

int RunSkills(const base::Context&, Env& env, const std::vector<std::string>& args) {
  const std::string word = args.empty() ? "list" : args[0];
  // The catalogue is loaded before the word is looked at, so a failed load ends list and verify
  // alike with exit 1.
  auto doc = skillcatalog::Default();
  if (!doc) {
    ErrorLine(env, Wrap(doc.error(), "skill catalog").What());
    return 1;
  }
  const skillcatalog::Doc& d = **doc;
  if (word == "list") {
    for (const skillcatalog::Pack& p : d.Packs) {
      env.Out() << fmt::format("{} {:<22} {:>3} skills  v{:<10} {:<11} {}\n", p.Recommended ? "*" : " ", p.Slug,
                               p.Members.size(), p.Version, p.License, p.Source.Repo);
    }
    // The flag counts only as the second word: "skills list -v" adds the entries, while "skills
    // -v" takes "-v" as the word and ends in the usage line with exit 2.
    if (args.size() > 1 && args[1] == "-v") {
      for (const skillcatalog::Entry& e : d.Entries) {
        // An entry may have no permissions at all; its last column is then empty.
        const std::string perms = e.Permissions ? base::Join(*e.Permissions, ",") : std::string();
        env.Out() << fmt::format("    {:<30} {:<22} v{:<10} {}\n", e.Slug, e.Pack, e.Version, perms);
      }
    }
    env.Out() << "* = installed by \"install recommended\"\n";
    return 0;
  }
  // This branch just reports: the outcome was settled when Default() returned a document above.
  if (word == "verify") {
    env.Out() << fmt::format(
        "ok: {} skills in {} packs, signature and structure verified (archives are checked when downloaded)\n",
        d.Entries.size(), d.Packs.size());
    return 0;
  }
  UsageLine(env, SkillsCommand());
  return 2;
}

}  // namespace

void RegisterSkills(Registry& r) {
  Command c = SkillsCommand();
  c.Run = RunSkills;
  r.Register(std::move(c));
}

}  // namespace orim::cli
