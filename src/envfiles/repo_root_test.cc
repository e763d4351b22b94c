/*
 * Checks the upward search for a `.git` entry against a real git repository with a linked worktree
 * and against hand-made folder trees. Paths are compared as text, because the result is the path
 * as walked on success and the caller's own argument on failure. Some tests change the process's
 * working folder to cover relative and blank starts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "envfiles/envfiles.h"
#include "envfiles/test_fixture.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace vorlan::envfiles {
namespace {

using testfixture::MakeEnvDir;
using testfixture::MakeEnvLink;
using testfixture::PutEnvFile;
using vorlan::testing::ShellQuote;
using vorlan::testing::TempDir;

// The identity is given on the command line so that the commit doesn't depend on the machine's git
// configuration.
constexpr const char* kGit = "git -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main";

// Changes the working folder for the test's lifetime.
class InFolder {
 public:
  explicit InFolder(const std::string& dir) {
    char buf[4096];
    // The old folder is saved before the change; if it can't be determined, "/" is restored
    // instead.
    old_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  ~InFolder() { (void)::chdir(old_.c_str()); }

 private:
  std::string old_;
};

// Levels(3) gives "1/2/3" and Levels(0) gives empty text, which is why depth 0 is handled apart by
// its caller.
std::string Levels(int n) {
  std::string rel;
  for (int i = 1; i <= n; i++) rel += (i > 1 ? "/" : "") + std::to_string(i);
  return rel;
}

TEST(FindRepoRoot, RealRepositoryAndLinkedWorktree) {
  TempDir tmp;
  const std::string repo = tmp / "repo";
  MakeEnvDir(repo);
  // The order matters: the worktree is checked out from a commit, so the empty commit comes first.
  for (const std::string& args :
       {" init -q " + ShellQuote(repo), " -C " + ShellQuote(repo) + " commit -q --allow-empty -m init",
        " -C " + ShellQuote(repo) + " worktree add -q " + ShellQuote(tmp / "wt")}) {
    auto git = vorlan::testing::Sh(kGit + args, {.merge_stderr = true});
    ASSERT_TRUE(git.ok()) << args << "\n" << git.Describe();
  }
  struct stat st {};
  ASSERT_EQ(::lstat((tmp / "wt/.git").c_str(), &st), 0);
  ASSERT_TRUE(S_ISREG(st.st_mode)) << "a linked worktree's .git is a file";

  PutEnvFile(repo + "/src/pkg/main.go", "package main\n");
  MakeEnvDir(tmp / "wt/src/pkg");
  EXPECT_EQ(FindRepoRoot(repo + "/src/pkg/main.go"), repo);
  EXPECT_EQ(FindRepoRoot(repo + "/src/pkg"), repo);
  EXPECT_EQ(FindRepoRoot(repo), repo);
  EXPECT_EQ(FindRepoRoot(repo + "/src/../src/pkg/"), repo);
  EXPECT_EQ(FindRepoRoot(tmp / "wt/src/pkg"), tmp / "wt");
  // A path that does not exist still walks up.
  EXPECT_EQ(FindRepoRoot(repo + "/src/nothing/here"), repo);
  {
    // The block restores the working folder before the temporary folder goes away. The blank start
    // below means ".", here repo/src.
    InFolder in(repo + "/src");
    EXPECT_EQ(FindRepoRoot("pkg"), repo);
    EXPECT_EQ(FindRepoRoot(" "), repo);
  }
}

// The start counts as one of the eleven. From depth 10 the repository is the eleventh folder
// examined and is found; from depth 11 the search ends at level 1, one short of it.
TEST(FindRepoRoot, ExaminesElevenFoldersAtMost) {
  TempDir tmp;
  MakeEnvDir(tmp / ".git");
  struct Case {
    int depth;
    bool found;
  } cases[] = {{0, true}, {9, true}, {10, true}, {11, false}, {12, false}};
  for (const auto& c : cases) {
    const std::string start = c.depth == 0 ? tmp.Str() : tmp / Levels(c.depth);
    MakeEnvDir(start);
    EXPECT_EQ(FindRepoRoot(start), c.found ? tmp.Str() : start) << c.depth << " levels";
  }
}

TEST(FindRepoRoot, WithoutRepositoryReturnsTheArgumentUnchanged) {
  TempDir tmp;
  MakeEnvDir(tmp / "a/b");
  EXPECT_EQ(FindRepoRoot(tmp / "a/b"), tmp / "a/b");
  // The walk uses a cleaned path, but the failure result keeps the "/./" and the trailing slash.
  EXPECT_EQ(FindRepoRoot(tmp.Str() + "/a/./b/"), tmp.Str() + "/a/./b/");
  InFolder in(tmp / "a");
  EXPECT_EQ(FindRepoRoot(""), ".");
  EXPECT_EQ(FindRepoRoot(" \t"), ".");
  EXPECT_EQ(FindRepoRoot("b"), "b");
}

// The entry is examined without following links, so a link to a genuine `.git` folder is passed
// over, as is a named pipe. The walk goes on to the parent in both cases.
TEST(FindRepoRoot, OnlyAGitFolderOrFileCounts) {
  TempDir tmp;
  MakeEnvDir(tmp / "real/.git");
  MakeEnvDir(tmp / "real/linked/sub");
  MakeEnvLink(tmp / "real/.git", tmp / "real/linked/.git");
  MakeEnvDir(tmp / "real/piped/sub");
  ASSERT_EQ(::mkfifo((tmp / "real/piped/.git").c_str(), 0644), 0);
  EXPECT_EQ(FindRepoRoot(tmp / "real/linked/sub"), tmp / "real");
  EXPECT_EQ(FindRepoRoot(tmp / "real/piped/sub"), tmp / "real");
}

TEST(FindRepoRoot, ReturnsThePathAsWalkedAndStopsAtARevisitedFolder) {
  TempDir tmp;
  MakeEnvDir(tmp / "repo/.git");
  MakeEnvDir(tmp / "repo/d");
  MakeEnvLink(tmp / "repo", tmp / "alias");
  // Parents are taken from the path's text, so the result keeps "alias" although the folder's real
  // location is repo.
  EXPECT_EQ(FindRepoRoot(tmp / "alias/d"), tmp / "alias");

  // d/self leads back to d: climbing d/self/self/self revisits d, which ends
  // the walk before the repository above is reached.
  MakeEnvLink(".", tmp / "repo/d/self");
  // The start and its parent d/self/self both resolve to d, so the second step already meets a
  // visited folder and the start is returned.
  const std::string start = tmp / "repo/d/self/self/self";
  EXPECT_EQ(FindRepoRoot(start), start);
}

}  // namespace
}  // namespace vorlan::envfiles
