/*
 * Checks path resolution and the external-path test by comparing whole outcomes written as one
 * string. The first tests use an in-memory file system, where the lexical rules decide alone. The
 * DiskPolicy fixture then lays out a real temporary tree with links and a substituted home folder,
 * so the place a link leads to counts as well. Two disk tests change the process's working folder
 * and return to "/" afterwards, because that setting is shared with whatever test runs next.
 */
#include "pathpolicy/pathpolicy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "agentfs/agentfs.h"
#include "tools/filesystem/test_support.h"

namespace vorlan::pathpolicy {
namespace {

using tools::filesystem::testing::HomeOverride;
using tools::filesystem::testing::TempTree;

// "ok <path>" or "<reason> <resolved> | <message>", so one string shows the
// whole outcome of a case.
std::string Outcome(base::FileSystem& fs, const std::string& root, const std::string& path,
                    const std::vector<std::string>& allow = {}) {
  auto r = ResolvePathWithAllowlist(fs, root, path, allow);
  if (r) return "ok " + *r;
  auto ext = ExternalPathError::From(r.error());
  if (!ext) return "error | " + r.error().Message();
  // One path has to give exactly one detail, and the next check wants Input untouched. Either
  // breach returns a text that no case expects, so the test fails and shows what went wrong.
  if (ext->Details.size() != 1) return "details " + std::to_string(ext->Details.size());
  const auto& d = ext->Details[0];
  if (d.Input != path) return "input changed to " + d.Input;
  return d.Reason + " " + d.Resolved + " | " + r.error().Message();
}

// One row of the table: want is in Outcome's format, and an empty allow gives the resolver no
// entries beyond its own rules.
struct Case {
  std::string root;
  std::string path;
  std::vector<std::string> allow;
  std::string want;
};

// The reason follows how the path was written, not where it ends: "a/../../x" under "/w" cleans to
// "/x" and is path_traversal, while "/etc/hosts" is absolute_path. An empty path means the root,
// but two blanks are a file name. "/home/u/project2" shares its leading text with the root
// "/home/u/project" and must still be refused, since whole components are compared. The relative
// root "w" becomes "/w" on this file system.
TEST(ResolvePathTest, LexicalRulesOnAVirtualFileSystem) {
  auto mem = base::NewMemMapFs();
  const Case cases[] = {
      {"/w", "src/a.go", {}, "ok /w/src/a.go"},
      {"/w", "/w/src/../b", {}, "ok /w/b"},
      {"/w", "/w", {}, "ok /w"},
      {"/w", "", {}, "ok /w"},
      {"/w", "  ", {}, "ok /w/  "},
      {"/w", "./src//a.go/", {}, "ok /w/src/a.go"},
      {"/w", "src\\main.go", {}, "ok /w/src\\main.go"},
      {"w", "a", {}, "ok /w/a"},
      {"/w", "../x", {}, "path_traversal /x | external path not allowed: ../x (path_traversal)"},
      {"/w",
       "a/../../x",
       {},
       "path_traversal /x | external path not allowed: a/../../x (path_traversal)"},
      {"/w",
       "/etc/hosts",
       {},
       "absolute_path /etc/hosts | external path not allowed: /etc/hosts (absolute_path)"},
      {"/home/u/project",
       "/home/u/project2/x",
       {},
       "absolute_path /home/u/project2/x | external path not allowed: /home/u/project2/x "
       "(absolute_path)"},
      {"/home/u/project",
       "../project2/x",
       {},
       "path_traversal /home/u/project2/x | external path not allowed: ../project2/x "
       "(path_traversal)"},
      {"/w", "/w/.vorlan/plan.md", {}, "ok /w/.vorlan/plan.md"},
      // A backslash is no separator: a name that begins with one is a
      // name inside the workspace.
      {"/w", "\\back", {}, "ok /w/\\back"},
      {"/w", "\\w\\a", {}, "ok /w/\\w\\a"},
      {"/w", "\\w/a", {}, "ok /w/\\w/a"},
      {"/w", "\\..\\x", {}, "ok /w/\\..\\x"},
      {"/w", "/data/in.csv", {"/data/in.csv"}, "ok /data/in.csv"},
      {"/w", "/data/in.csv/x", {"/data/in.csv"}, "ok /data/in.csv/x"},
      {"/w",
       "/data/other.csv",
       {"/data/in.csv"},
       "absolute_path /data/other.csv | external path not allowed: /data/other.csv "
       "(absolute_path)"},
      {"/w", "/data", {"/data/"}, "ok /data"},
      {"/w",
       "/data-x",
       {"/data"},
       "absolute_path /data-x | external path not allowed: /data-x (absolute_path)"},
      {"/w", "../data/in.csv", {"/data"}, "ok /data/in.csv"},
      {"/w", "/anything", {"/"}, "ok /anything"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(*mem, c.root, c.path, c.allow), c.want) << c.root << " " << c.path;
  }
}

// There is no operating-system side to switch to here, so even a path outside "/w" and a relative
// one must give false.
TEST(ResolvePathTest, VirtualSystemsNeverCallAPathExternal) {
  auto mem = base::NewMemMapFs();
  for (const char* p : {"/w/a", "/etc/hosts", "/", "relative"}) {
    EXPECT_FALSE(IsExternalPath(*mem, "/w", p)) << p;
  }
}

TEST(ExternalPathErrorTest, MessageFollowsTheNumberOfDetails) {
  ExternalPathError none;
  EXPECT_EQ(none.Error(), "external path access not allowed");
  // The braces nest as error, Details vector, then one detail in the order Input, Resolved,
  // Reason. This works because ExternalPathError is an aggregate; giving it a constructor would
  // change what these initialisers mean.
  ExternalPathError one{{{"../x", "/x", "path_traversal"}}};
  EXPECT_EQ(one.Error(), "external path not allowed: ../x (path_traversal)");
  ExternalPathError two{{{"/a", "/a", "absolute_path"}, {"../b", "/b", "path_traversal"}}};
  EXPECT_EQ(two.Error(), "external paths not allowed: 2");
}

TEST(ExternalPathErrorTest, DetailsSurviveWrappingAndPlainErrorsCarryNone) {
  // The quote and the line break in the path check that details come back byte for byte, whatever
  // form the error carries them in.
  ExternalPathError two{{{"/a\"\n", "/a\"\n", "absolute_path"}, {"../b", "/b", "path_traversal"}}};
  base::Error err = two.ToError();
  EXPECT_EQ(err.Message(), "external paths not allowed: 2");
  EXPECT_TRUE(err.Is(kExternalPathDenied));

  // The policy error becomes the cause of another one, so From has to look below the outermost
  // error to find the details.
  base::Error wrapped("exec read_file", err);
  auto back = ExternalPathError::From(wrapped);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Details.size(), 2u);
  EXPECT_EQ(back->Details[0].Input, "/a\"\n");
  EXPECT_EQ(back->Details[1].Resolved, "/b");
  EXPECT_EQ(back->Details[1].Reason, "path_traversal");

  // A message that merely reads like a refusal must not count as one, nor must an unrelated
  // wrapped cause.
  EXPECT_FALSE(ExternalPathError::From(base::Error("external path not allowed: x (y)")));
  EXPECT_FALSE(ExternalPathError::From(base::Error("ctx", base::kNotExist)));
}

// A workspace "ws" beside a home folder holding the agent's own files, and
// links out of the workspace.
class DiskPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Mkdir("ws/src");
    tree_.Write("ws/src/a.go", "package a\n");
    // Its name starts with the text of "ws", which catches a containment test that compares plain
    // string prefixes.
    tree_.Mkdir("ws-evil");
    // "out" leads away from the workspace and "in" leads back into it, so the tests can tell a
    // harmful link from a harmless one.
    tree_.Link("/etc", "ws/out");
    tree_.Link(tree_ / "ws/src", "ws/in");
    // A relative target is read from the link's own folder: ws/src/../../outside/not-yet is
    // outside/not-yet under the tree, which is not created.
    tree_.Link("../../outside/not-yet", "ws/src/dangling");
    // Files the home-folder rule holds back, together with a session's plan.md that it lets
    // through.
    for (const char* f : {"auth.json", "auth.openai.json", "mcp.json", "config.toml",
                          "mcp_oauth/x.json", "sessions/2026/03/05/abc/plan.md"}) {
      tree_.Write(std::string("home/.vorlan/") + f, "{}");
    }
    ws_ = tree_ / "ws";
    home_ = tree_ / "home/.vorlan";
    fs_ = agentfs::NewOSWithRoot(ws_);
  }

  std::string Run(const std::string& path, const std::vector<std::string>& allow = {}) {
    return Outcome(*fs_, ws_, path, allow);
  }

  // The order of these two members matters: home_override_ is initialised from tree_, and members
  // are destroyed in reverse, so the override ends while the tree still exists.
  TempTree tree_;
  HomeOverride home_override_{tree_ / "home"};
  std::string ws_, home_;
  base::FileSystemPtr fs_;
};

TEST_F(DiskPolicy, LinksAreJudgedByWhereTheyLead) {
  // The text lies inside the workspace but the link leads to /etc. The detail names the real
  // target, so the user is asked about the file that would be reached, while the message keeps the
  // path as written.
  EXPECT_EQ(Run("out/hosts"),
            "path_traversal /etc/hosts | external path not allowed: out/hosts (path_traversal)");
  EXPECT_EQ(Run(ws_ + "/out/hosts"), "absolute_path /etc/hosts | external path not allowed: " +
                                         ws_ + "/out/hosts (absolute_path)");
  // The link stays in the returned path; it is followed for the judgement and not replaced by
  // ws/src.
  EXPECT_EQ(Run("in/a.go"), "ok " + ws_ + "/in/a.go");
  EXPECT_FALSE(IsExternalPath(*fs_, ws_, ws_ + "/in/a.go"));
  // A dangling link is judged by where a write through it would land.
  EXPECT_EQ(Run("src/dangling"), "path_traversal " + tree_.path() +
                                     "/outside/not-yet | external path not allowed: src/dangling "
                                     "(path_traversal)");
  EXPECT_EQ(Run(ws_ + "-evil/x"), "absolute_path " + ws_ + "-evil/x | external path not allowed: " +
                                      ws_ + "-evil/x (absolute_path)");
  EXPECT_EQ(Run("../ws-evil/x"), "path_traversal " + ws_ +
                                     "-evil/x | external path not allowed: ../ws-evil/x "
                                     "(path_traversal)");
}

TEST_F(DiskPolicy, ApprovedRealPathsOpenTheLinkAndMakeItExternal) {
  const std::vector<std::string> allow = {"/etc/hosts"};
  // The allow-list entry matches the real place behind the link, yet the accepted path is still
  // the lexical one under ws.
  EXPECT_EQ(Run("out/hosts", allow), "ok " + ws_ + "/out/hosts");
  EXPECT_EQ(Run(ws_ + "/out/hosts", allow), "ok " + ws_ + "/out/hosts");
  EXPECT_EQ(Run("/etc/hosts", allow), "ok /etc/hosts");
  // The first path is external only by its real place, the second already by its text. Since
  // resolution returns the link's own path, this call is what tells a caller that the file lies
  // outside.
  EXPECT_TRUE(IsExternalPath(*fs_, ws_, ws_ + "/out/hosts"));
  EXPECT_TRUE(IsExternalPath(*fs_, ws_, "/etc/hosts"));
  // The approval covers the file, not its neighbours behind the same link.
  EXPECT_EQ(Run("out/passwd", allow).substr(0, 15), "path_traversal ");
  // An entry that is itself the link covers what the link leads to.
  EXPECT_EQ(Run("/etc/hosts", {ws_ + "/out"}), "ok /etc/hosts");
}

TEST_F(DiskPolicy, AllowedFolderDoesNotCoverLinksLeadingOutOfIt) {
  tree_.Mkdir("data");
  tree_.Link("/etc", "data/etc");
  const std::vector<std::string> allow = {tree_ / "data"};
  // in.csv does not exist; a path is accepted by its place, so a file about to be created passes
  // too. The / operator binds tighter than +, so the path is built before "ok " is put in front.
  EXPECT_EQ(Run(tree_ / "data/in.csv", allow), "ok " + tree_ / "data/in.csv");
  // By its text the path is under the allowed folder, but the link takes it to /etc.
  // "absolute_path " is 14 characters with its blank and "path_traversal " 15, so these prefixes
  // check the refusal and its reason without fixing the rest.
  EXPECT_EQ(Run(tree_ / "data/etc/hosts", allow).substr(0, 14), "absolute_path ");
}

TEST_F(DiskPolicy, HomeFolderPassesExceptItselfAndItsCredentials) {
  EXPECT_EQ(Run(home_ + "/sessions/2026/03/05/abc/plan.md"),
            "ok " + home_ + "/sessions/2026/03/05/abc/plan.md");
  EXPECT_EQ(Run(home_ + "/projects/x/state.json"), "ok " + home_ + "/projects/x/state.json");
  // "auth..json" is refused although nothing stands between "auth." and ".json". For mcp_oauth the
  // folder itself is held back with all below it, including a/b, which does not exist.
  for (const char* f : {"", "/", "/auth.json", "/auth.openai.json", "/auth..json", "/mcp.json",
                        "/config.toml", "/mcp_oauth", "/mcp_oauth/x.json", "/mcp_oauth/a/b"}) {
    std::string p = home_ + f;
    // Both "" and "/" name the home folder itself. The resolved path loses the trailing slash,
    // while the message repeats p as it was passed.
    std::string clean = f[0] == '\0' || std::string(f) == "/" ? home_ : p;
    EXPECT_EQ(Run(p),
              "absolute_path " + clean + " | external path not allowed: " + p + " (absolute_path)");
  }
  // The gate asks, and an approval then lets it through.
  EXPECT_EQ(Run(home_ + "/auth.json", {home_ + "/auth.json"}), "ok " + home_ + "/auth.json");
  // Names that only look alike are ordinary files.
  EXPECT_EQ(Run(home_ + "/sessions/auth.json"), "ok " + home_ + "/sessions/auth.json");
  EXPECT_EQ(Run(home_ + "/mcp.json.bak"), "ok " + home_ + "/mcp.json.bak");
}

TEST_F(DiskPolicy, HomeFolderRuleIsForAbsolutePathsAndFollowsLinks) {
  // Climbing out of the workspace to the home folder is traversal.
  auto climbed = Run("../home/.vorlan/sessions/x");
  // Written as an absolute path, a file in this sessions folder would pass; the relative form is
  // what gets it refused.
  EXPECT_EQ(climbed.substr(0, 15), "path_traversal ");
  // A link inside the home folder to its credentials does not hide them.
  tree_.Link(home_ + "/auth.json", "home/.vorlan/sessions/token");
  // The name "token" is an ordinary one, so the refusal can come only from following the link to
  // auth.json.
  EXPECT_EQ(Run(home_ + "/sessions/token").substr(0, 14), "absolute_path ");
  // Nor does a link from the home folder lead out of it.
  tree_.Link("/etc", "home/.vorlan/sessions/etc");
  EXPECT_EQ(Run(home_ + "/sessions/etc/hosts"),
            "absolute_path /etc/hosts | external path not allowed: " + home_ +
                "/sessions/etc/hosts (absolute_path)");
}

// The root's real place is ws, and so is that of its files. Both sides must be resolved before
// they are compared: resolving the file alone would put everything under wslink outside it. The
// result keeps the wslink spelling.
TEST_F(DiskPolicy, RootReachedThroughALinkStillHoldsItsFiles) {
  tree_.Link(ws_, "wslink");
  auto fs = agentfs::NewOSWithRoot(tree_ / "wslink");
  EXPECT_EQ(Outcome(*fs, tree_ / "wslink", "src/a.go"), "ok " + tree_ / "wslink/src/a.go");
  EXPECT_FALSE(IsExternalPath(*fs, tree_ / "wslink", tree_ / "wslink/src/a.go"));
  EXPECT_TRUE(IsExternalPath(*fs, tree_ / "wslink", ws_ + "-evil/x"));
}

TEST_F(DiskPolicy, RelativeRootIsTakenFromTheWorkingFolder) {
  ASSERT_EQ(::chdir(tree_.path().c_str()), 0);
  EXPECT_EQ(Outcome(*fs_, "ws", "src/a.go"), "ok " + ws_ + "/src/a.go");
  EXPECT_EQ(Outcome(*fs_, "ws", "../x").substr(0, 15), "path_traversal ");
  // The working folder belongs to the whole process, so without this step later tests would start
  // from this test's temporary tree.
  ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(DiskPolicy, UnknownWorkingFolderFailsToResolve) {
  tree_.Mkdir("gone");
  // The process stands in a folder that is then removed, so the system can no longer name the
  // working folder and "." has no absolute form.
  ASSERT_EQ(::chdir((tree_ / "gone").c_str()), 0);
  tree_.Remove("gone");
  // Both calls run while the folder is gone, and their results are checked only after the return
  // to "/". A failed ASSERT leaves the test at once and would otherwise strand the process there.
  auto r = ResolvePathWithAllowlist(*fs_, ".", "a.txt", {});
  bool external = IsExternalPath(*fs_, ".", "/elsewhere");
  ASSERT_EQ(::chdir("/"), 0);
  ASSERT_FALSE(r);
  // Root and path are both relative and neither can be resolved; the path's failure is the one
  // reported. It carries no details, so it does not become a question to the user.
  EXPECT_TRUE(r.error().Message().starts_with("failed to resolve path: ")) << r.error().Message();
  EXPECT_FALSE(ExternalPathError::From(r.error()));
  // Without a known root nothing is called external.
  EXPECT_FALSE(external);
}

}  // namespace
}  // namespace vorlan::pathpolicy
