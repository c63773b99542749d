// The Windows form's rules, run against an in-memory stand-in for the
// Win32 calls.
#include "winacl/windows_form.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/syserr.h"
#include "fakes/small_stack.h"

namespace orim::winacl::winform {
namespace {

// kUser is the account the fake reports as the current user. kAdmins is the well-known
// Administrators group, which an owner-only list must not grant access to.
constexpr const char* kUser = "S-1-5-21-100-200-300-1001";
constexpr const char* kAdmins = "S-1-5-32-544";

// The error carries the system code but no path. The form under test is expected to put the
// operation and path in front, as in "mkdir C:\Users\a\f: ...".
Error SysErr(uint32_t code, std::string text) {
  Error e(std::move(text));
  e.SetDetail(SysCode{code});
  return e;
}

// The access list that an SDDL text of the owner-only form stands for.
RawDacl FromSDDL(const std::string& sddl) {
  RawDacl d;
  // The P after "D:" marks a list that takes nothing from its parent folder.
  if (sddl.starts_with("D:P")) d.control |= kDaclProtected;
  size_t pos = 0;
  // Only allow entries are read. For "(A;OICI;FA;;;SY)" the text after the last semicolon is "SY",
  // which becomes the full SYSTEM SID, while other SIDs are kept as written.
  while ((pos = sddl.find("(A;", pos)) != std::string::npos) {
    size_t end = sddl.find(')', pos);
    std::string ace = sddl.substr(pos, end - pos);
    std::string sid = ace.substr(ace.rfind(';') + 1);
    d.aces.push_back({kAceAllowed, sid == "SY" ? kSystemSID : sid});
    // Moving on to the closing bracket makes the next search find the next entry instead of this
    // one again.
    pos = end;
  }
  return d;
}

// A profile folder's list: inherited, the user, SYSTEM and Administrators.
RawDacl Inherited() {
  // The control bits stay clear, so the list does not count as protected and Check reports it as
  // inherited.
  RawDacl d;
  d.aces = {{kAceAllowed, kUser}, {kAceAllowed, kSystemSID}, {kAceAllowed, kAdmins}};
  return d;
}

// Holds a small file system in a map and answers the System calls from it, with Windows error
// codes and texts. Tests set up nodes directly, let Form act, then read the nodes to see which
// list each path was given. File contents are not kept.
class FakeWindows : public System {
 public:
  struct Node {
    Kind kind = Kind::kOther;
    RawDacl dacl;
    std::string sddl;  // the list given at creation; empty when inherited
    bool readonly = false;
  };

  // Keys are compared as exact text, so a test must spell a path with the same case and separators
  // that Form passes on.
  std::map<std::string, Node> nodes;
  // A test can put an error here to make the user lookup fail. It must hold a value, because
  // TokenUserSID reads it unchecked.
  std::optional<Result<std::string>> token = std::string(kUser);
  // Shows whether Form remembers the first answer or asks again.
  int token_calls = 0;
  CreateParams last_params;
  bool race_on_mkdir = false;  // another process makes the folder first

  // The empty sddl marks a node that was not given a list of its own. Adding a path that exists
  // replaces its node.
  void AddDir(const std::string& p) { nodes[p] = Node{Kind::kDir, Inherited(), "", false}; }
  void AddFile(const std::string& p) { nodes[p] = Node{Kind::kOther, Inherited(), "", false}; }

  Result<std::string> TokenUserSID() override {
    ++token_calls;
    return *token;
  }
  Result<Kind> Stat(const std::string& path) override {
    auto it = nodes.find(path);
    if (it == nodes.end()) {
      return base::PathErr("GetFileAttributesEx", path, 2,
                           "The system cannot find the file specified.");
    }
    return it->second.kind;
  }
  Result<void> CreateDirectory(const std::string& path, const std::string& sddl) override {
    // Acts out a lost race: the folder appears with an inherited list and the call still fails
    // with 183. The flag stays set, so later calls behave the same.
    if (race_on_mkdir) {
      AddDir(path);
      return SysErr(183, "Cannot create a file when that file already exists.");
    }
    // An existing path is reported before the parent is looked at, so 183 wins over 3.
    if (nodes.contains(path)) return SysErr(183, "Cannot create a file when that file already exists.");
    if (!ParentIsDir(path)) return SysErr(3, ErrorText(3));
    nodes[path] = Node{Kind::kDir, FromSDDL(sddl), sddl, false};
    return Ok();
  }
  Result<File> CreateFile(const std::string& path, const CreateParams& p,
                          const std::string& sddl) override {
    last_params = p;
    auto it = nodes.find(path);
    if (it != nodes.end()) {
      // Only kCreateNew refuses an existing file. Other dispositions open it and ignore the list
      // passed in, so the node keeps the list it had.
      if (p.disposition == kCreateNew) return SysErr(80, "The file exists.");
    } else {
      if (!ParentIsDir(path)) return SysErr(3, ErrorText(3));
      nodes[path] = Node{Kind::kOther, FromSDDL(sddl), sddl, p.attributes == kAttrReadonly};
    }
    // A real descriptor lets Form write and close as usual, while the data is discarded.
    return File(::open("/dev/null", O_WRONLY | O_CLOEXEC), path);
  }
  Result<File> Open(const std::string& path, int, mode_t) override {
    if (!nodes.contains(path)) return base::PathErr("open", path, 2, "The system cannot find the file specified.");
    return File(::open("/dev/null", O_RDONLY | O_CLOEXEC), path);
  }
  Result<void> SetProtectedDacl(const std::string& path, const std::string& sddl) override {
    // at() throws for an unknown path, so Form has to establish that the path exists before it
    // sets a list.
    Node& n = nodes.at(path);
    n.dacl = FromSDDL(sddl);
    n.sddl = sddl;
    return Ok();
  }
  Result<RawDacl> ReadDacl(const std::string& path) override {
    auto it = nodes.find(path);
    if (it == nodes.end()) return SysErr(2, "The system cannot find the file specified.");
    return it->second.dacl;
  }
  // An empty pair means the SID has no known name, and an empty domain means the name stands
  // alone, as with Everyone.
  std::pair<std::string, std::string> LookupAccount(const std::string& sid) override {
    if (sid == kAdmins) return {"BUILTIN", "Administrators"};
    if (sid == "S-1-1-0") return {"", "Everyone"};
    return {};
  }
  std::string ErrorText(uint32_t code) override {
    if (code == 3) return "The system cannot find the path specified.";
    return "error " + std::to_string(code);
  }

 private:
  bool ParentIsDir(const std::string& path) {
    // The parent must have been added as a folder itself. A missing parent and one that is a file
    // give the same answer, which the callers turn into code 3.
    auto it = nodes.find(WinDir(path));
    return it != nodes.end() && it->second.kind == Kind::kDir;
  }
};

class WindowsFormTest : public ::testing::Test {
 protected:
  // Each level is added separately, because creating something looks up its direct parent in the
  // map.
  void SetUp() override {
    sys.AddDir("C:\\");
    sys.AddDir("C:\\Users");
    sys.AddDir("C:\\Users\\a");
  }
  FakeWindows sys;
  // Form works on sys by reference, so sys is declared first and outlives it, and changes a test
  // makes to sys are seen at once.
  Form form{sys};
};

TEST_F(WindowsFormTest, MkdirAllGivesEveryNewLevelTheProtectedList) {
  // Three levels are missing here: AppData, "Orim Agent" and bin. Each must get the folder list,
  // not just the last one.
  const std::string deep = "C:\\Users\\a\\AppData\\Orim Agent\\bin";
  ASSERT_TRUE(form.MkdirAll(deep));
  const std::string want = std::string("D:P(A;OICI;FA;;;") + kUser + ")(A;OICI;FA;;;SY)";
  for (const char* p : {"C:\\Users\\a\\AppData", "C:\\Users\\a\\AppData\\Orim Agent", deep.c_str()}) {
    ASSERT_TRUE(sys.nodes.contains(p)) << p;
    EXPECT_EQ(sys.nodes[p].sddl, want) << p;
    EXPECT_TRUE(form.Check(p)) << p;
  }
  // Existing folders on the way keep the list they inherited.
  EXPECT_EQ(sys.nodes["C:\\Users\\a"].sddl, "");
  EXPECT_TRUE(form.MkdirAll("C:\\Users\\a"));
  EXPECT_EQ(sys.nodes["C:\\Users\\a"].sddl, "");
}

TEST_F(WindowsFormTest, MkdirAllOfManyLevelsOnASmallStack) {
  std::string deep = "C:\\Users\\a";
  // The path grows to 3000 levels below the user's folder, enough that a nested call for each
  // could overrun the small stack.
  for (int i = 0; i < 3000; ++i) deep += "\\x";
  Result<void> made;
  fakes::OnSmallStack([&] { made = form.MkdirAll(deep); });
  ASSERT_TRUE(made) << made.error().What();
  EXPECT_TRUE(sys.nodes.contains(deep));
  EXPECT_TRUE(sys.nodes.contains("C:\\Users\\a\\x"));
}

TEST_F(WindowsFormTest, MkdirAllOverAFileFailsWithPathNotFound) {
  sys.AddFile("C:\\Users\\a\\f");
  auto r = form.MkdirAll("C:\\Users\\a\\f");
  ASSERT_FALSE(r);
  // The path itself exists but is a file, and the caller sees code 3, not the 183 that creating
  // over an existing name gives.
  EXPECT_EQ(r.error().What(), "mkdir C:\\Users\\a\\f: The system cannot find the path specified.");
  EXPECT_EQ(base::PathErrorCode(r.error()), 3);
}

TEST_F(WindowsFormTest, MkdirAllAcceptsAFolderMadeMeanwhile) {
  // The folder is absent at first and creation fails with 183, so success means Form accepts the
  // folder that is there by then.
  sys.race_on_mkdir = true;
  EXPECT_TRUE(form.MkdirAll("C:\\Users\\a\\new"));
}

TEST_F(WindowsFormTest, CreateParameters) {
  struct Case {
    int flags;
    mode_t mode;
    CreateParams want;
  };
  const uint32_t share = kShareRead | kShareWrite;
  const Case cases[] = {
      {O_WRONLY | O_CREAT | O_TRUNC, 0600, {kGenericWrite, share, kCreateAlways, kAttrNormal}},
      {O_RDWR | O_CREAT | O_EXCL, 0600, {kGenericRead | kGenericWrite, share, kCreateNew, kAttrNormal}},
      {O_RDONLY | O_CREAT, 0400, {kGenericRead, share, kOpenAlways, kAttrReadonly}},
      {O_WRONLY | O_CREAT | O_APPEND, 0644, {kFileAppendData, share, kOpenAlways, kAttrNormal}},
      {O_RDWR | O_CREAT | O_APPEND, 0600, {kGenericRead | kFileAppendData, share, kOpenAlways, kAttrNormal}},
      {O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0200, {kGenericWrite, share, kCreateNew, kAttrNormal}},
  };
  // Exclusive creation wins over truncation, giving kCreateNew. Appending replaces the general
  // write right with kFileAppendData. The read-only attribute follows the owner's write bit: 0400
  // sets it, 0200 and 0644 do not.
  for (const Case& c : cases) EXPECT_EQ(ForCreate(c.flags, c.mode), c.want) << c.flags;
}

TEST_F(WindowsFormTest, OpenFileListsOnlyWhatItCreates) {
  const std::string p = "C:\\Users\\a\\secret.key";
  ASSERT_TRUE(form.WriteFile(p, "k", 0600));
  // The file form has no OICI, since nothing can be created below a file to inherit the entries.
  EXPECT_EQ(sys.nodes[p].sddl, std::string("D:P(A;;FA;;;") + kUser + ")(A;;FA;;;SY)");
  EXPECT_TRUE(form.Check(p));

  auto excl = form.OpenFile(p, O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(excl);
  EXPECT_EQ(excl.error().What(), "open " + p + ": The file exists.");

  const std::string old = "C:\\Users\\a\\old.txt";
  sys.AddFile(old);
  ASSERT_TRUE(form.OpenFile(old, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  EXPECT_EQ(sys.nodes[old].sddl, "");  // truncated, list unchanged

  ASSERT_TRUE(form.OpenFile("C:\\Users\\a\\ro", O_WRONLY | O_CREAT, 0400));
  // 0400 has no owner write bit, so the file is created with the read-only attribute.
  EXPECT_TRUE(sys.nodes["C:\\Users\\a\\ro"].readonly);

  // Without O_CREAT the call must not go through CreateFile, which in the fake would make the
  // missing file.
  auto plain = form.OpenFile("C:\\Users\\a\\absent", O_RDONLY, 0);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().What(), "open C:\\Users\\a\\absent: The system cannot find the file specified.");

  auto nowhere = form.WriteFile("C:\\Nope\\x", "x", 0600);
  ASSERT_FALSE(nowhere);
  // C:\Nope was never added, so the parent check gives code 3, unlike the missing file above,
  // whose folder exists.
  EXPECT_EQ(nowhere.error().What(), "open C:\\Nope\\x: The system cannot find the path specified.");
}

TEST_F(WindowsFormTest, UserFailureIsKeptAndReturnedByEveryCreate) {
  // The failure is set before Form first asks for the user, so this is the answer it keeps.
  sys.token = Result<std::string>(SysErr(5, "Access is denied."));
  const std::string want = "winacl: current user: Access is denied.";
  auto sid = form.UserSID();
  ASSERT_FALSE(sid);
  EXPECT_EQ(sid.error().What(), want);
  auto mk = form.MkdirAll("C:\\Users\\a\\x");
  ASSERT_FALSE(mk);
  EXPECT_EQ(mk.error().What(), want);
  auto wr = form.WriteFile("C:\\Users\\a\\y", "", 0600);
  ASSERT_FALSE(wr);
  EXPECT_EQ(wr.error().What(), want);
  EXPECT_FALSE(form.SDDL(true));
  // Four calls needed the user, yet the token was read once: the failed result is kept as well as
  // a good one would be.
  EXPECT_EQ(sys.token_calls, 1);
  // An ordinary open does not need the user.
  sys.AddFile("C:\\Users\\a\\z");
  EXPECT_TRUE(form.OpenFile("C:\\Users\\a\\z", O_RDONLY, 0));
}

TEST_F(WindowsFormTest, CheckAndProtect) {
  const std::string p = "C:\\Users\\a\\notes.txt";
  sys.AddFile(p);
  auto c = form.Check(p);
  ASSERT_FALSE(c);
  // The user and SYSTEM are expected and go unmentioned. Administrators is the extra entry, shown
  // as domain, backslash and name from LookupAccount.
  EXPECT_EQ(c.error().What(), p + ": it inherits permissions from its parent folder; "
                                  "it also grants access to BUILTIN\\Administrators");
  ASSERT_TRUE(form.Protect(p));
  EXPECT_TRUE(form.Check(p));
  // The same call on a folder must choose the inheritable form, so the kind of the path decides
  // the list.
  ASSERT_TRUE(form.Protect("C:\\Users\\a"));
  EXPECT_EQ(sys.nodes["C:\\Users\\a"].sddl, std::string("D:P(A;OICI;FA;;;") + kUser + ")(A;OICI;FA;;;SY)");

  auto missing = form.Protect("C:\\Users\\a\\gone");
  ASSERT_FALSE(missing);
  // The prefixes show the route: Protect stops at the Stat call, while Check fails when it reads
  // the list.
  EXPECT_EQ(missing.error().What(),
            "GetFileAttributesEx C:\\Users\\a\\gone: The system cannot find the file specified.");
  auto unread = form.Check("C:\\Users\\a\\gone");
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().What(), "read acl C:\\Users\\a\\gone: The system cannot find the file specified.");
}

TEST(WindowsJudgeTest, Findings) {
  // Stands in for the account lookup. A SID without a known name is returned unchanged and appears
  // like that in the message.
  auto name = [](const std::string& sid) { return sid == kAdmins ? std::string("BUILTIN\\Administrators") : sid; };
  struct Case {
    const char* what;
    RawDacl dacl;
    std::string want;  // empty: success
  };
  RawDacl only_user;
  only_user.control = kDaclProtected;
  // Access for the user alone is not enough: a list without SYSTEM is a finding too.
  only_user.aces = {{kAceAllowed, kUser}};
  RawDacl null_list;
  // A null list and a list that is not present must lead to the same finding, because neither
  // restricts anyone.
  null_list.null_list = true;
  RawDacl absent;
  absent.present = false;
  RawDacl odd;
  odd.control = kDaclProtected;
  // The two entries of other types are counted, not named. The deny entry grants nothing and is
  // not reported. The user is missing, and the two extra SIDs are listed in the order they appear.
  odd.aces = {{kAceDenied, "S-1-1-0"}, {kAceAllowed, kSystemSID}, {7, ""}, {9, ""},
              {kAceAllowed, "S-1-5-21-9"}, {kAceAllowed, kAdmins}};
  RawDacl good;
  // The additional control bit must make no difference, since only the protected bit matters to
  // this verdict.
  good.control = kDaclProtected | 0x4;
  good.aces = {{kAceDenied, "S-1-1-0"}, {kAceAllowed, kSystemSID}, {kAceAllowed, kUser}};
  const Case cases[] = {
      {"only the user", only_user, "f: SYSTEM has no entry"},
      {"null list", null_list, "f has no access list: everyone has full access"},
      {"no list", absent, "f has no access list: everyone has full access"},
      {"everything wrong", odd,
       "f: it also grants access to S-1-5-21-9, BUILTIN\\Administrators; it has 2 unexpected access "
       "entries; the current user has no entry"},
      {"owner-only with a deny entry", good, ""},
  };
  for (const Case& c : cases) {
    auto r = Judge("f", kUser, Summarize(c.dacl), name);
    // The failing branch asserts first, because error() may be read only when there is one.
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().What(), c.want) << c.what;
    }
  }
}

TEST(WindowsPathTest, Parent) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\a\\b", "C:\\a"}, {"C:\\a", "C:\\"},     {"C:\\", "C:\\"},
      {"C:/a/b", "C:\\a"},   {"a\\b", "a"},          {"a", "."},
      {"C:\\a\\b\\", "C:\\a\\b"}, {"\\\\srv\\share\\x", "\\\\srv\\share\\"}, {"\\\\srv\\share", "\\\\srv\\share"},
  };
  // A root is its own parent, which gives a walk upwards a place to stop. Forward slashes come
  // back as backslashes, a trailing separator is all that is removed from "C:\a\b\", and a server
  // with its share counts as a root.
  for (const auto& [in, want] : cases) EXPECT_EQ(WinDir(in), want) << in;
}

}  // namespace
}  // namespace orim::winacl::winform
