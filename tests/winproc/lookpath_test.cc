// The program search every helper command, probe and engine start uses,
// over the corner cases of names and search lists.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "winproc/proc_fixture.h"
#include "winproc/winproc.h"

namespace orim::winproc {
namespace {

namespace fs = std::filesystem;

// A folder of programs, named relative to the working folder too.
class Programs {
 public:
  Programs() : rel_(fs::relative(dir_.path()).string()) {}
  // A file in the folder (created on the way) with the mode.
  std::string File(const std::string& name, mode_t mode) const {
    const std::string p = Dir(name);
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string Dir(const std::string& name = "") const { return name.empty() ? dir_.path() : dir_.File(name); }
  std::string Rel(const std::string& name = "") const { return name.empty() ? rel_ : rel_ + "/" + name; }

 private:
  testing::Folder dir_;
  std::string rel_;
};

TEST(LookPath, NamesAndSearchLists) {
  Programs p;
  p.File("a/prog", 0755);
  p.File("b/prog", 0755);
  p.File("b/plain", 0644);
  p.File("b/only-b", 0755);
  p.File("b/x\\y", 0755);
  p.File("b/x:y", 0755);
  fs::create_directories(p.Dir("a/only-b"));  // a folder of that name is passed over
  fs::create_symlink(p.Dir("b/prog"), p.Dir("a/link"));
  const std::string a = p.Dir("a"), b = p.Dir("b");
  // A program in the working folder, for the empty entry.
  const std::string here = "orim-lookpath-" + std::to_string(::getpid());
  std::ofstream(here) << "#!/bin/sh\n";
  ::chmod(here.c_str(), 0755);
  const std::string cwd = fs::current_path().string();

  struct Case {
    const char* what;
    std::string name, list, want;
  } cases[] = {
      {"empty name", "", a + ":" + b, ""},
      {"first entry wins", "prog", a + ":" + b, a + "/prog"},
      {"order of the list", "prog", b + ":" + a, b + "/prog"},
      {"a missing entry is passed over", "prog", "/nonexistent::" + b, b + "/prog"},
      {"not found", "no-such-program", a + ":" + b, ""},
      {"empty list", "prog", "", ""},
      {"a folder of the name is no program", "only-b", a + ":" + b, b + "/only-b"},
      {"a file that may not be run is no program", "plain", b, ""},
      {"a link to a program is kept as the link", "link", a, a + "/link"},
      {"a relative entry gives an absolute path", "prog", p.Rel("b"), cwd + "/" + p.Rel("b") + "/prog"},
      {"an empty entry is the working folder", here, "/nonexistent:", cwd + "/./" + here},
      {"an absolute name is taken as given", b + "/prog", "", b + "/prog"},
      {"an absolute name that may not be run", b + "/plain", b, ""},
      {"an absolute folder", b, b, ""},
      {"a relative name with a folder is made absolute", p.Rel("b/prog"), "", cwd + "/" + p.Rel("b/prog")},
      {"a name with a folder is never searched", "b/prog", p.Dir(), ""},
      {"a backslash makes a path", "x\\y", b, ""},
      {"a colon makes a path", "x:y", b, ""},
      {"a missing absolute name", "/nonexistent/prog", a, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LookPath(c.name, c.list), c.want) << c.what;

  // The search alone: the path as found, relative entries kept relative,
  // and no name taken as a path.
  const Case searches[] = {
      {"first entry wins", "prog", a + ":" + b, a + "/prog"},
      {"a relative entry stays relative", "prog", p.Rel("b"), p.Rel("b") + "/prog"},
      {"an empty entry is the working folder", here, "/nonexistent:", "./" + here},
      {"a name with a backslash is searched", "x\\y", b, b + "/x\\y"},
      {"a name with a colon is searched", "x:y", b, b + "/x:y"},
      {"a folder part is joined on", "b/prog", p.Dir(), b + "/prog"},
      {"not found", "plain", b, ""},
      {"empty list", "prog", "", ""},
  };
  for (const auto& c : searches) EXPECT_EQ(SearchPath(c.name, c.list), c.want) << c.what;
  ::unlink(here.c_str());
}

}  // namespace
}  // namespace orim::winproc
