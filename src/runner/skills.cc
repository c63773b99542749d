// The built-in workflow skills every run's appended prompt starts with,
// written here in one place.
#include <map>

#include "runner/runenv.h"

namespace orim::runner {

namespace {

// Serves a fixed set of workflow notes by short name from a map held in memory. Each value is a
// complete markdown text, with a front matter block giving name and description, followed by the
// instructions. SkillNote turns the short name into the map's key and copies the text out, so a
// caller can change its copy without touching the shared map.
const std::map<std::string, std::string>& Notes() {
  // Built on the first call and const from then on. The language makes that first initialisation
  // happen once even when several threads arrive together, and later readers need no lock.
  static const std::map<std::string, std::string> notes = {
      {"skills/verified-coding.md",
       "---\n"
       "name: verified-coding\n"
       "description: Implement repository changes with measured, project-configured verification and bounded "
       "repair.\n"
       "---\n"
       "Read the relevant source and its tests before changing anything, and keep the existing tests. When the "
       "project has a `.kelmo-checks.json`, its commands are the verification contract: run them after the "
       "change. After two failed repairs of the same failure change the approach instead of retrying; never "
       "weaken, skip or delete tests to make them pass. For UI work, check the result in a browser tool when one "
       "is available. Report passing, failing and not-run checks separately.\n"},
      {"skills/code-intelligence.md",
       "---\n"
       "name: code-intelligence\n"
       "description: Understand indexed code with CodeGraph and keep command output concise with RTK.\n"
       "---\n"
       "In a repository that has a `.codegraph/` folder, use CodeGraph's MCP tools to find definitions, callers "
       "and the code a change touches; never start an index the owner did not ask for. RTK compresses command "
       "output: treat compressed output as no proof, and look at the full output (`rtk bypass <command>`) when "
       "truncation could hide a failure.\n"},
      {"skills/browser-verification.md",
       "---\n"
       "name: browser-verification\n"
       "description: Verify a UI change using an available browser tool and screenshots, with honest limits.\n"
       "---\n"
       "Exercise the changed flow itself at a desktop and a mobile size, inspect screenshots and the console "
       "errors, install nothing for it and touch no tabs that are not yours. Name every check that stayed "
       "unverified.\n"},
      {"skills/motion-graphics.md",
       "---\n"
       "name: motion-graphics\n"
       "description: Create or revise animated graphics, explainers and video exports with deterministic frame "
       "rendering and visual verification.\n"
       "---\n"
       "Keep the user's framework, aspect ratio, language and deliverable. Build a deterministic timeline, "
       "render frames and inspect them at the start, the middle, the end and around each transition, checking "
       "right-to-left text. When a video is asked for, export it and verify the real file, and report honestly "
       "what was and was not checked.\n"},
  };
  return notes;
}

}  // namespace

// The name is given without folder or ending: "motion-graphics" looks up
// "skills/motion-graphics.md". The match is exact and case-sensitive, so a full key such as
// "skills/motion-graphics.md" finds nothing. An unknown name gives none and not an empty text,
// which lets the caller tell the two apart.
std::optional<std::string> SkillNote(const std::string& name) {
  auto it = Notes().find("skills/" + name + ".md");
  if (it == Notes().end()) return std::nullopt;
  return it->second;
}

}  // namespace orim::runner
