/*
 * Exercises workspace creation in each mode against real folders and a real git program. TempTree
 * supplies a throwaway folder that can become a repository, and WorktreeTest builds on it with a
 * fixed two-commit history whose hashes show which revision a worktree started from. The process
 * environment is changed once, during static initialisation, and then shared by the tests, so git
 * reads its identity from the temporary configuration. Worktree tests check results by asking git
 * itself as well as by looking at the returned Workspace.
 */
#include "workspace/workspace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "testing/temp_dir.h"
#include "workspace/git.h"

namespace vorlan::workspace {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// HOME (and with it the agent's home) and git's configuration in a
// temporary folder, before any test runs; the folder goes at the end.
const vorlan::testing::TempDir kHomeDir("ws-home");
// Initialised after kHomeDir because statics in one source file are set up in order of definition;
// swapped, Str() would run on an object not yet built. GIT_DIR and GIT_WORK_TREE are cleared since
// inherited values would point git at another repository than the folder it is run in.
const std::string kHome = [] {
  const std::string home = kHomeDir.Str();
  // Commits need a name and an email, and with HOME moved there is no other global configuration
  // to take them from.
  std::ofstream(home + "/gitconfig") << "[user]\n\tname = Test\n\temail = t@example.com\n";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("GIT_CONFIG_GLOBAL", (home + "/gitconfig").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
  return home;
}();

// The tree sits one level below the temporary folder, so a test can put files outside the
// workspace, through Base(), that still vanish with it.
class TempTree {
 public:
  TempTree() {
    dir_ = base_ + "/tree";
    std::filesystem::create_directories(dir_);
  }
  const std::string& Dir() const { return dir_; }
  const std::string& Base() const { return base_; }
  void Write(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    const std::string path = dir_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before its mode is set or git reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
  }
  // A git failure is recorded without stopping the test and gives "", so this suits only commands
  // expected to succeed; expected failures call workspace::Git directly.
  std::string Git(std::vector<std::string> args, const std::string& in = "") const {
    auto out = workspace::Git(in.empty() ? dir_ : in, args);
    if (!out) {
      ADD_FAILURE() << "git: " << out.error().Message();
      return "";
    }
    return *out;
  }
  // Stages everything, deletions included, and returns the new commit's hash without git's
  // trailing newline, ready to compare or pass on as a revision.
  std::string Commit(const std::string& message) const {
    Git({"add", "-A"});
    Git({"commit", "-q", "-m", message});
    return base::TrimSpace(Git({"rev-parse", "HEAD"}));
  }

 private:
  vorlan::testing::TempDir tmp_{"ws"};
  // Members are built in order of declaration, so tmp_ must stay above base_; the constructor body
  // then derives dir_ from it.
  const std::string base_ = tmp_.Str();
  std::string dir_;
};

// An error comes back as its text in angle brackets, so a missing file shows up as a readable
// mismatch in EXPECT_EQ instead of a dereferenced error.
std::string ReadMem(base::FileSystem& fs, const std::string& path) {
  auto r = base::ReadFile(fs, path);
  return r ? *r : "<" + r.error().Message() + ">";
}

TEST(WorkspaceModes, InPlaceModesAndAnUnknownOne) {
  TempTree tree;
  for (const char* mode : {"", "os"}) {
    auto ws = New({.Mode = mode, .Root = tree.Dir()});
    ASSERT_TRUE(ws) << ws.error().Message();
    EXPECT_EQ(ws->Root, tree.Dir());
    EXPECT_TRUE(ws->TerminalAllowed);
    EXPECT_TRUE(agentfs::IsOS(ws->FS.get()));
    EXPECT_TRUE(ws->Cleanup());
  }
  // Modes are compared by exact case, so "OS" is refused like any unknown word.
  for (const char* mode : {"OS", "Worktree", "mem"}) {
    auto ws = New({.Mode = mode, .Root = tree.Dir()});
    ASSERT_FALSE(ws) << mode;
    EXPECT_EQ(ws.error().Message(), "unknown workspace mode");
  }
}

TEST(WorkspaceVfs, ExcludesMatchFromTheRootOnly) {
  // Duplicates stay: "build/" and " build " both end as "build". The leading slash of "/abs" stays
  // too, so it cannot match the relative path "abs" below.
  EXPECT_THAT(normalizeExcludes({"build/", " build ", "/abs", "", ".", "a/./b/"}),
              ElementsAre(".git", "build", "build", "/abs", "a/b"));
  const auto ex = normalizeExcludes({"build/", "/abs"});
  struct Case {
    const char* rel;
    bool excluded;
  } cases[] = {{".git", true},       {".git/config", true}, {"sub/.git", false}, {"build", true},
               {"build/x.o", true},  {"buildx", false},     {"abs", false},      {".github", false}};
  // "buildx" starts with "build", but the next character is "x" and not "/", so it is kept;
  // "build/x.o" has the slash and is left out.
  for (const auto& c : cases) EXPECT_EQ(isExcluded(c.rel, ex), c.excluded) << c.rel;
}

TEST(WorkspaceVfs, CopiesTheTreeIntoMemory) {
  TempTree tree;
  tree.Git({"init", "-q"});
  tree.Write("src/main.c", "int main;\n");
  tree.Write("run.sh", "#!/bin/sh\n", 0750);
  // The built-in ".git" exclusion matches from the root only, so this nested one must be copied.
  tree.Write("nested/.git/HEAD", "ref: refs/heads/main\n");
  tree.Write("build/out.o", "obj");
  tree.Write("buildx/keep.txt", "keep");
  // Lies beside the tree, not in it, and is the target of the link that must be skipped.
  std::ofstream(tree.Base() + "/credentials") << "secret";
  ASSERT_EQ(::symlink((tree.Base() + "/credentials").c_str(), (tree.Dir() + "/creds").c_str()), 0);
  // A relative target is resolved from the link's own folder, so this one stays inside the tree.
  ASSERT_EQ(::symlink("src/main.c", (tree.Dir() + "/main-link.c").c_str()), 0);

  ::testing::internal::CaptureStderr();
  auto ws = New({.Mode = "vfs", .Root = tree.Dir(), .Excludes = {"build/"}});
  // Capture ends before the assertions, so a failing one cannot leave stderr redirected.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ws) << ws.error().Message();
  EXPECT_EQ(ws->Root, "/");
  EXPECT_FALSE(ws->TerminalAllowed);
  EXPECT_FALSE(agentfs::IsOS(ws->FS.get()));
  base::FileSystem& fs = *ws->FS;
  EXPECT_EQ(ReadMem(fs, "/src/main.c"), "int main;\n");
  EXPECT_EQ(ReadMem(fs, "/main-link.c"), "int main;\n");  // an inside link is read through
  EXPECT_EQ(ReadMem(fs, "/nested/.git/HEAD"), "ref: refs/heads/main\n");
  EXPECT_EQ(ReadMem(fs, "/buildx/keep.txt"), "keep");
  // 0750 differs from the 0644 default of Write, so this shows that the file's own bits were
  // carried over.
  EXPECT_EQ(fs.Stat("/run.sh")->Perm(), 0750u);
  EXPECT_EQ(fs.Stat("/src")->Perm(), 0755u);
  EXPECT_FALSE(fs.Stat("/.git"));
  EXPECT_FALSE(fs.Stat("/build"));
  EXPECT_FALSE(fs.Stat("/creds"));
  EXPECT_THAT(log, HasSubstr("vfs copy: skipping creds: link points outside the workspace"));
  EXPECT_TRUE(ws->Cleanup());

  // A link to a folder inside is read as a file, which fails the copy.
  ASSERT_EQ(::symlink("src", (tree.Dir() + "/src-link").c_str()), 0);
  // The walk looks at links with lstat and hands inside ones to copyFile, never to itself, so a
  // folder target ends in a read error naming the link.
  auto folderLink = New({.Mode = "vfs", .Root = tree.Dir()});
  ASSERT_FALSE(folderLink);
  EXPECT_THAT(folderLink.error().Message(), HasSubstr("src-link"));
}

// ---- worktrees ----

class WorktreeTest : public ::testing::Test {
 protected:
  // Leaves main at base and feat one commit ahead. The branch is made before the reset, while HEAD
  // is still at the second commit; afterwards a.txt is "one" on main and "two" on feat, so content
  // and hash both tell the two apart.
  void SetUp() override {
    repo.Git({"init", "-q", "-b", "main"});
    repo.Write("a.txt", "one\n");
    base = repo.Commit("base");
    repo.Write("a.txt", "two\n");
    feat = repo.Commit("feature work");
    repo.Git({"branch", "feat"});
    repo.Git({"reset", "-q", "--hard", base});
  }
  // Rebuilds the expected path by the same rule newGitWorktreeWorkspace uses; both sides must
  // change together.
  std::string Folder(const std::string& name) const {
    return agentfs::ProjectDir(repo.Dir()) + "/worktrees/" + name;
  }
  std::string HeadIn(const std::string& dir) const { return base::TrimSpace(repo.Git({"rev-parse", "HEAD"}, dir)); }

  TempTree repo;
  std::string base, feat;
};

TEST_F(WorktreeTest, AnExistingBranchIsCheckedOutAsItStandsAndCleanupKeepsIt) {
  auto ws = New({.Mode = "worktree", .Root = repo.Dir(), .Name = "desktop-x", .Branch = "feat"});
  ASSERT_TRUE(ws) << ws.error().Message();
  EXPECT_EQ(ws->Root, Folder("desktop-x"));
  EXPECT_TRUE(ws->TerminalAllowed);
  // The porcelain format puts path, HEAD and branch on adjacent lines, so one substring ties all
  // three to the same worktree.
  EXPECT_THAT(repo.Git({"worktree", "list", "--porcelain"}),
              HasSubstr("worktree " + Folder("desktop-x") + "\nHEAD " + feat + "\nbranch refs/heads/feat\n"));
  // With Branch set, Name only names the folder and no branch of that name may appear.
  EXPECT_EQ(repo.Git({"branch", "--list", "desktop-x"}), "");
  EXPECT_EQ(ReadMem(*ws->FS, "a.txt"), "two\n");

  // An untracked file makes a plain "git worktree remove" refuse, so this covers the --force in
  // Cleanup.
  std::ofstream(ws->Root + "/uncommitted.txt") << "lost on cleanup";
  ASSERT_TRUE(ws->Cleanup());
  EXPECT_FALSE(std::filesystem::exists(Folder("desktop-x")));
  EXPECT_THAT(repo.Git({"worktree", "list", "--porcelain"}), ::testing::Not(HasSubstr("desktop-x")));
  EXPECT_EQ(base::TrimSpace(repo.Git({"rev-parse", "feat"})), feat);

  // The name is free again; a new branch starts at the base.
  auto fresh = New({.Mode = "worktree", .Root = repo.Dir(), .Name = "desktop-x", .Branch = "topic"});
  ASSERT_TRUE(fresh) << fresh.error().Message();
  // BaseBranch is empty, so the new branch starts at the repository's HEAD, which SetUp left at
  // base.
  EXPECT_EQ(HeadIn(fresh->Root), base);
  EXPECT_EQ(base::TrimSpace(repo.Git({"symbolic-ref", "HEAD"}, fresh->Root)), "refs/heads/topic");
  EXPECT_EQ(repo.Git({"branch", "--list", "desktop-x"}), "");
  ASSERT_TRUE(fresh->Cleanup());
}

TEST_F(WorktreeTest, TheNamesOwnBranchOrADetachedHead) {
  auto own = New({.Mode = "worktree", .Root = repo.Dir(), .Name = "desktop-own"});
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(base::TrimSpace(repo.Git({"symbolic-ref", "HEAD"}, own->Root)), "refs/heads/desktop-own");
  EXPECT_EQ(HeadIn(own->Root), base);

  auto detached = New({.Mode = "worktree", .Root = repo.Dir(), .Name = "desktop-det", .Detached = true});
  ASSERT_TRUE(detached) << detached.error().Message();
  EXPECT_EQ(HeadIn(detached->Root), base);
  // A detached HEAD is no symbolic ref, so the command must fail here.
  EXPECT_FALSE(workspace::Git(detached->Root, {"symbolic-ref", "--quiet", "HEAD"}));
  EXPECT_EQ(repo.Git({"branch", "--list", "desktop-det"}), "");

  // A Branch equal to the name is that branch, as it stands.
  repo.Git({"branch", "desktop-same", feat});
  // The trailing slash is cleaned away by New. The branch already points at feat, while a newly
  // made one would start at base, so the hash below shows it was not recreated or moved.
  auto same = New({.Mode = "worktree", .Root = repo.Dir() + "/", .Name = "desktop-same", .Branch = "desktop-same"});
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(HeadIn(same->Root), feat);

  // A folder that still holds files is not taken.
  std::filesystem::create_directories(Folder("desktop-busy"));
  std::ofstream(Folder("desktop-busy") + "/left.txt") << "x";
  auto busy = New({.Mode = "worktree", .Root = repo.Dir(), .Name = "desktop-busy"});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "worktree directory not empty: " + Folder("desktop-busy"));

  // A generated name.
  auto generated = New({.Mode = "worktree", .Root = repo.Dir()});
  ASSERT_TRUE(generated) << generated.error().Message();
  EXPECT_THAT(base::PathBase(generated->Root), MatchesRegex("task-[A-Za-z0-9]{10}"));
  // Takes the address of each Workspace inside its result, so the loop cleans up the originals
  // without copying them.
  for (auto* ws : {&*own, &*detached, &*same, &*generated}) EXPECT_TRUE(ws->Cleanup());
}

TEST_F(WorktreeTest, BaseRevisionsResolveInOrder) {
  // A commit with base's files but its own hash, made without moving a branch or the checkout, so
  // the cases have a third value to tell apart.
  const std::string other = base::TrimSpace(repo.Git({"commit-tree", "-p", base, "-m", "other", base + "^{tree}"}));
  repo.Git({"update-ref", "refs/remotes/origin/only-remote", feat});
  repo.Git({"update-ref", "refs/heads/dev", base});
  repo.Git({"update-ref", "refs/remotes/origin/dev", feat});
  repo.Git({"update-ref", "refs/remotes/up", other});
  repo.Git({"update-ref", "refs/remotes/origin/up", feat});
  repo.Git({"tag", "release", feat});
  // "only-remote" matches just the last candidate, refs/remotes/origin/. "dev" exists locally at
  // base and under origin at feat, and the local one wins. "up" gives other, since refs/remotes/up
  // comes before refs/remotes/origin/up.
  struct Case {
    std::string base;
    std::string want;  // a hash, or the error text
  } cases[] = {
      {"", base},
      {"main", base},
      {"only-remote", feat},
      {"dev", base},
      {"up", other},
      {"release", feat},
      {"refs/tags/release", feat},
      {"refs/tags/nope", "unable to resolve base branch: refs/tags/nope"},
      {"nope", "unable to resolve base branch: nope"},
  };
  for (const auto& c : cases) {
    auto got = resolveBaseHash(repo.Dir(), c.base);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.base;
  }
  // Repeats one case through New, so the resolved hash is seen to reach "worktree add".
  auto ws = New({.Mode = "worktree", .Root = repo.Dir(), .Name = "desktop-r", .BaseBranch = "only-remote"});
  ASSERT_TRUE(ws) << ws.error().Message();
  EXPECT_EQ(HeadIn(ws->Root), feat);
  EXPECT_TRUE(ws->Cleanup());
}

TEST(WorktreeNames, BadNamesAreRefusedBeforeAnyGitCommand) {
  // Git would answer "not a git repository" here, so an exact match on the expected text proves
  // the refusal came first.
  TempTree notARepo;  // any git command here would fail with another text
  struct Case {
    Options options;
    std::string error;
  } cases[] = {
      {{.Name = "../x"}, "invalid worktree name \"../x\""},
      {{.Name = "a/b"}, "invalid worktree name \"a/b\""},
      {{.Name = "-x"}, "invalid worktree name \"-x\""},
      {{.Name = "x.lock"}, "invalid worktree name \"x.lock\""},
      {{.Name = "a b"}, "invalid worktree name \"a b\""},
      {{.Name = "ok", .Branch = "-b"}, "invalid branch name \"-b\""},
      {{.Name = "ok", .Branch = "a..b"}, "invalid branch name \"a..b\""},
      {{.Name = "ok", .Branch = "a/.b"}, "invalid branch name \"a/.b\""},
      {{.Name = "ok", .BaseBranch = "--upload-pack=x"}, "unable to resolve base branch: --upload-pack=x"},
  };
  for (auto& c : cases) {
    c.options.Mode = "worktree";
    c.options.Root = notARepo.Dir();
    auto ws = New(c.options);
    ASSERT_FALSE(ws) << c.error;
    EXPECT_EQ(ws.error().Message(), c.error);
  }
  // Asks git about the same names, so validBranchName and git are seen to agree on accepting them.
  for (const char* ok : {"desktop-feat_x.y", "feat/sub", "v1.2"}) {
    EXPECT_TRUE(validBranchName(ok)) << ok;
    EXPECT_TRUE(workspace::Git(notARepo.Dir(), {"check-ref-format", "--branch", ok})) << ok;
  }
  EXPECT_TRUE(validWorktreeName("desktop-feat_x.y"));
  EXPECT_FALSE(validWorktreeName("feat/sub"));
  // Names are random, so several draws are checked.
  for (int i = 0; i < 20; ++i) EXPECT_THAT(generateWorktreeName(), MatchesRegex("task-[A-Za-z0-9]{10}"));

  TempTree repo;
  repo.Git({"init", "-q", "-b", "main"});
  repo.Write("a.txt", "a");
  repo.Commit("base");
  // The slash is allowed in Branch but not in Name, which must stay a single folder.
  auto ws = New({.Mode = "worktree", .Root = repo.Dir(), .Name = "desktop-feat_x.y", .Branch = "feat/x"});
  ASSERT_TRUE(ws) << ws.error().Message();
  EXPECT_EQ(base::PathBase(ws->Root), "desktop-feat_x.y");
  EXPECT_THAT(repo.Git({"worktree", "list", "--porcelain"}), HasSubstr("branch refs/heads/feat/x"));
  EXPECT_TRUE(ws->Cleanup());

  // The name passes the checks, so the error is git's own, from the first command run in the
  // folder.
  auto outside = New({.Mode = "worktree", .Root = notARepo.Dir(), .Name = "desktop-x"});
  ASSERT_FALSE(outside);
  EXPECT_THAT(outside.error().Message(), HasSubstr("not a git repository"));
}

}  // namespace
}  // namespace vorlan::workspace
