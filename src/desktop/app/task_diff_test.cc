// The task diff over real git repositories built per test, read back with
// git itself; and the mention search over a real workspace folder.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/gostr.h"
#include "desktop/records/desktop_ops.h"
#include "desktop/app/settings_test_support.h"
#include "testing/command.h"

namespace vorlan::desktop::app {
namespace {

namespace fs = std::filesystem;

// Runs a shell command in dir, which must succeed; its standard output.
std::string DiffSh(const std::string& dir, const std::string& cmd) {
  // EXPECT rather than ASSERT, since the function returns a value: a failed command marks the test
  // failed and the test runs on with whatever was printed.
  auto r = testing::Sh(cmd, {.dir = dir});
  EXPECT_TRUE(r.ok()) << "in " << dir << ": " << cmd << "\n" << r.Describe();
  return r.out;
}

void DiffWrite(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  // Binary mode keeps the bytes as given. The temporary stream closes at the end of the statement,
  // so the next git command reads the whole file.
  std::ofstream(path, std::ios::binary) << text;
}

// Gives each test a bare origin and a repository with one commit pushed to main. MakeWork adds
// changes of every kind, GitPatch computes the patch expected for them, and ActivateRepo makes the
// repository the active workspace.
class TaskDiffRig : public SettingsRig {
 protected:
  void SetUp() override {
    SettingsRig::SetUp();
    origin_ = home_.Dir() + "/origin.git";
    repo_ = home_.Dir() + "/repo";
    // Naming the branch keeps the tests independent of the machine's default branch setting; later
    // steps refer to main by name.
    DiffSh(home_.Dir(), "git init -q --bare -b main origin.git && git init -q -b main repo");
    DiffWrite(repo_ + "/keep.txt", "one\ntwo\n");
    DiffWrite(repo_ + "/grow.txt", "a\nb\n");
    DiffWrite(repo_ + "/gone.txt", "x\ny\nz\n");
    // Moved later without an edit, so git pairs the two names as a rename with no hunk, which
    // counts as 0 added and 0 removed.
    DiffWrite(repo_ + "/old name.txt", "same content\nfor the rename\nkept whole\n");
    DiffWrite(repo_ + "/.gitignore", "ignored.log\n");
    // The push also creates the remote-tracking origin/main, which a later test uses as its base
    // branch.
    DiffSh(repo_, "git add -A && git commit -qm base && git remote add origin ../origin.git && git push -q origin main");
  }
  // The feature branch's work: a commit since the merge base (with a
  // rename), then uncommitted edits and untracked files.
  void MakeWork() {
    // main stays at the first commit, so the merge base of HEAD and main is that commit.
    DiffSh(repo_, "git checkout -q -b feature");
    DiffWrite(repo_ + "/keep.txt", "one\nTWO\n");
    DiffSh(repo_, "git mv 'old name.txt' 'new name.txt' && git commit -qam work");
    DiffWrite(repo_ + "/keep.txt", "one\nTWO\nthree\n");  // the same file again, uncommitted
    DiffWrite(repo_ + "/grow.txt", "a\nb\nc\nd\n");        // only lines added
    // Staged, unlike the edits above. A diff against HEAD covers both the index and the work tree,
    // so both kinds land in the same part.
    DiffSh(repo_, "git rm -q gone.txt");
    DiffWrite(repo_ + "/naïve.txt", "n1\nn2\nn3\n");
    DiffWrite(repo_ + "/sp ace.txt", "s\n");
    DiffWrite(repo_ + "/run.sh", "#!/bin/sh\necho hi\n");
    ::chmod((repo_ + "/run.sh").c_str(), 0755);
    // The length is spelled out because the literal starts with a NUL, which would otherwise end
    // the string at once: 3 control bytes, 6 letters and a final NUL make 10. The NULs also make
    // git treat the file as binary.
    DiffWrite(repo_ + "/blob.bin", std::string("\0\1\2binary\0", 10));
    DiffWrite(repo_ + "/ignored.log", "noise\n");
  }
  // The patch as git gives it, part by part (each trimmed, joined by a
  // line break).
  std::string GitPatch(bool with_base) {
    // Untracked files are diffed one by one here, while gitDiffCLI tries the batched run first, so
    // comparing the two also checks that the batched form gives the same bytes.
    std::vector<std::string> parts;
    auto add = [&](const std::string& out) {
      std::string t = base::TrimSpace(out);
      if (!t.empty()) parts.push_back(t);
    };
    if (with_base) add(DiffSh(repo_, "git -c core.quotePath=false diff --no-color --no-ext-diff $(git merge-base HEAD main) HEAD"));
    add(DiffSh(repo_, "git -c core.quotePath=false diff --no-color --no-ext-diff HEAD"));
    const std::string list = DiffSh(repo_, "git ls-files -z --others --exclude-standard");
    size_t start = 0;
    while (start < list.size()) {
      // With -z each name ends in a NUL, so the search finds one for every name and the loop moves
      // forward.
      size_t end = list.find('\0', start);
      const std::string name = list.substr(start, end - start);
      start = end + 1;
      // A --no-index diff exits with 1 when the files differ, so "; true" keeps DiffSh from
      // reporting a failure. The quotes hold names with spaces together.
      add(DiffSh(repo_, "git -c core.quotePath=false diff --no-color --no-ext-diff --no-index -- /dev/null '" + name +
                            "'; true"));
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
    return out;
  }
  void ActivateRepo(const std::string& pending_base) {
    // Loaded before the lock is taken, the same order taskDiffFor follows.
    ASSERT_TRUE(app_->desktopState.ensureLoaded());
    std::unique_lock lock(app_->desktopState.mu);
    WorkspaceEntry w;
    w.ID = "ws_repo";
    // The padding checks that the path is trimmed before it reaches git.
    w.Path = " " + repo_ + " ";
    app_->desktopState.workspaces.push_back(w);
    app_->desktopState.activeWorkspaceID = "ws_repo";
    app_->desktopState.pendingLaunchConfig.BaseBranch = pending_base;
  }
  void SetRepoPath(const std::string& path) {
    std::unique_lock lock(app_->desktopState.mu);
    for (auto& w : app_->desktopState.workspaces) {
      if (w.ID == "ws_repo") w.Path = path;
    }
  }
  std::string origin_, repo_;
};

TEST_F(TaskDiffRig, ThePatchAndFilesMatchGit) {
  MakeWork();
  // The pending launch's base branch is used when no runtime supplies one; its spaces must be
  // trimmed too.
  ActivateRepo(" main ");
  auto r = app_->TaskDiff().GetTaskDiff();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Patch, GitPatch(true));

  struct Want {
    std::string path, type;
    int added, removed;
  };
  // Sections come in gitDiffCLI's order: committed, against HEAD, untracked, each sorted by path.
  // keep.txt is listed twice because "two" became "TWO" in the commit (1 added, 1 removed) and
  // "three" was added afterwards (1 added).
  const std::vector<Want> want = {
      {"keep.txt", "M", 1, 1},       // committed since the merge base
      {"new name.txt", "R", 0, 0},   // renamed whole
      {"gone.txt", "D", 0, 3},       // the uncommitted part
      {"grow.txt", "M", 2, 0},       // only added lines: still modified
      {"keep.txt", "M", 1, 0},       // the same file again, its own section
      {"naïve.txt", "A", 3, 0},      // untracked, under its own name
      {"run.sh", "A", 2, 0},
      {"sp ace.txt", "A", 1, 0},
  };
  std::vector<Want> got;
  for (const auto& f : r->Files) got.push_back({f.Path, f.ChangeType, f.LinesAdded, f.LinesRemoved});
  // Must stop the test on a mismatch, as the loop below indexes both lists by the same i.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].path, want[i].path) << i;
    EXPECT_EQ(got[i].type, want[i].type) << want[i].path;
    EXPECT_EQ(got[i].added, want[i].added) << want[i].path;
    EXPECT_EQ(got[i].removed, want[i].removed) << want[i].path;
  }
  // The sums run over the rows above, so both keep.txt sections count: 10 added and 4 removed.
  EXPECT_EQ(r->LinesAdded, 1 + 2 + 1 + 3 + 2 + 1);
  EXPECT_EQ(r->LinesRemoved, 1 + 3);
  // The binary is in the patch with no entry; the ignored file nowhere.
  EXPECT_NE(r->Patch.find("Binary files /dev/null and b/blob.bin differ"), std::string::npos);
  EXPECT_EQ(r->Patch.find("ignored.log"), std::string::npos);
  // The call result carries the same record.
  bool announced = false;
  for (const auto& e : shell_->Events()) {
    if (e.payload.value("call_id", "") != "GetTaskDiff") continue;
    announced = true;
    EXPECT_EQ(e.payload["result"]["patch"], r->Patch);
  }
  EXPECT_TRUE(announced);
}

TEST_F(TaskDiffRig, TheThreadsFolderAndBaseBranchWin) {
  MakeWork();
  // No pending base branch, so the first patch below can only get its committed part from the
  // runtime's launch.
  ActivateRepo("");
  // A runtime in the repository whose launch names the base branch; the
  // active workspace points elsewhere.
  auto rt = AddRuntime("t1", false);
  rt->workspacePath = repo_;
  rt->profile.LaunchConfig.BaseBranch = "origin/main";
  // This folder contains the repository but is not one itself, so falling back to the workspace
  // would not give the expected patch.
  SetRepoPath(home_.Dir());
  auto r = app_->TaskDiff().GetTaskDiffForThread(" t1 ");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Patch, GitPatch(true));
  // Without a base branch only the uncommitted and untracked parts.
  rt->profile.LaunchConfig.BaseBranch = "";
  // With the runtime's base branch blank the pending one is tried, and ActivateRepo left that
  // blank as well.
  r = app_->TaskDiff().GetTaskDiffForThread("t1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Patch, GitPatch(false));
}

TEST_F(TaskDiffRig, BaseBranchesThatCannotBeUsedSkipTheCommittedPart) {
  MakeWork();
  // The first name reaches git, where merge-base fails and the committed part is dropped without
  // an error. The other two start with "-" and are never passed to git.
  for (const std::string base : {"no-such-branch", "-x", "--output=/tmp/oops"}) {
    auto patch = gitDiffCLI(repo_, base);
    ASSERT_TRUE(patch) << base << ": " << patch.error().Message();
    EXPECT_EQ(*patch, GitPatch(false)) << base;
  }
  EXPECT_FALSE(fs::exists("/tmp/oops"));
}

TEST_F(TaskDiffRig, CleanRepositoriesNoFolderAndNonRepositories) {
  ActivateRepo("main");
  auto clean = app_->TaskDiff().GetTaskDiff();
  ASSERT_TRUE(clean) << clean.error().Message();
  // HEAD is main itself, so the committed part is empty like the others. Comparing the dumped text
  // also fixes the field names and their order.
  EXPECT_EQ(ToJSON(*clean).dump(), R"({"patch":"","files":[],"lines_added":0,"lines_removed":0})");

  const std::string plain = home_.Dir() + "/plain";
  fs::create_directories(plain);
  // Outside a repository the merge-base failure is swallowed, so the first error to surface is
  // that of the diff against HEAD.
  SetRepoPath(plain);
  auto bad = app_->TaskDiff().GetTaskDiff();
  ASSERT_FALSE(bad);
  // Git's own words stay out of the message: only its exit status.
  EXPECT_TRUE(bad.error().Message().starts_with("git diff --no-color --no-ext-diff HEAD: exit status "))
      << bad.error().Message();
  bool failed = false;
  for (const auto& e : shell_->Events()) {
    if (e.payload.value("call_id", "") == "GetTaskDiff" && e.payload.contains("error")) failed = true;
  }
  EXPECT_TRUE(failed);

  {
    // With no active workspace the folder stays empty and the call returns an empty result before
    // running git. The scope releases the lock first, because GetTaskDiff takes it shared on this
    // same thread.
    std::unique_lock lock(app_->desktopState.mu);
    app_->desktopState.activeWorkspaceID.clear();
  }
  auto none = app_->TaskDiff().GetTaskDiff();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Patch.empty());
  EXPECT_TRUE(none->Files.empty());
}

TEST_F(TaskDiffRig, OneRunOverAPrivateIndexGivesThePerFileBytes) {
  MakeWork();
  DiffWrite(repo_ + "/empty.txt", "");
  DiffWrite(repo_ + "/no newline.txt", "tail");
  // The diff ends in "+   ", which the per-file form trims to "+". The batched form must therefore
  // trim every section, not just the end of the whole output.
  DiffWrite(repo_ + "/trailing.txt", "x\n   \n");
  // Read as a glob, this name would also match filex.txt below; GIT_LITERAL_PATHSPECS makes the
  // star stand for itself.
  DiffWrite(repo_ + "/sub/deep/file*.txt", "glob-like name\n");
  DiffWrite(repo_ + "/sub/deep/filex.txt", "x\n");
  fs::create_symlink("keep.txt", repo_ + "/link");
  DiffWrite(repo_ + "/planned.txt", "p\n");
  DiffSh(repo_, "git add -N planned.txt");  // an intent-to-add entry of the real index stays out
  // Taken before the batched run: intent-to-add entries written to the real index would change
  // these files from untracked to added.
  const std::string status = DiffSh(repo_, "git status --porcelain");
  auto files = untrackedFiles(repo_);
  ASSERT_TRUE(files);
  // Four from MakeWork (naïve.txt, sp ace.txt, run.sh, blob.bin) and six from here, the link
  // included; ignored.log and planned.txt are not listed.
  EXPECT_EQ(files->size(), 10u);
  auto batched = untrackedDiffBatched(repo_, *files);
  ASSERT_TRUE(batched) << batched.error().Message();
  auto per_file = untrackedDiffPerFile(repo_, *files);
  ASSERT_TRUE(per_file);
  EXPECT_EQ(*batched, *per_file);
  EXPECT_EQ(batched->find("planned.txt"), std::string::npos);
  EXPECT_EQ(DiffSh(repo_, "git status --porcelain"), status) << "the real index is untouched";
}

TEST_F(TaskDiffRig, RunGitCmdRules) {
  auto ok = runGitCmd(repo_, {"rev-parse", "--abbrev-ref", "HEAD"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "main");
  DiffWrite(repo_ + "/a.txt", "a\n");
  // The files differ, so git exits non-zero, yet runGitCmd returns the output because the
  // arguments are a diff with --no-index.
  auto differ = runGitCmd(repo_, {"diff", "--no-color", "--no-index", "--", "/dev/null", "a.txt"});
  ASSERT_TRUE(differ) << differ.error().Message();
  EXPECT_NE(differ->find("+a"), std::string::npos);
  // Without --no-index a non-zero exit is an error, built from the arguments and the exit status;
  // what git printed is dropped.
  auto bad = runGitCmd(repo_, {"log", "no-such-rev"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "git log no-such-rev: exit status 128");
}

TEST(TaskDiffPatch, SectionsTypeTheirOwnFiles) {
  EXPECT_TRUE(parseFilesFromPatch("  \n").empty());
  // Six sections but four entries: the "Binary files" line withdraws b.png's path, and the weird
  // header has no " b/" to take a path from. In x the context line " a" counts as neither added
  // nor removed.
  const std::string patch =
      "diff --git a/x b/x\nindex 1..2 100644\n--- a/x\n+++ b/x\n@@ -1 +1,2 @@\n a\n+b\n"
      "diff --git a/y b/y\nnew file mode 100644\n--- /dev/null\n+++ b/y\n@@ -0,0 +1 @@\n+new file mode\n"
      "diff --git a/z b/z\ndeleted file mode 100644\n--- a/z\n+++ /dev/null\n@@ -1 +0,0 @@\n-gone\n"
      "diff --git a/b.png b/b.png\nnew file mode 100644\nBinary files /dev/null and b/b.png differ\n"
      "diff --git weird header\n"
      "diff --git a/m b/m\n--- a/m\n+++ b/m\n@@ -1,2 +1 @@\n-rename from\n--- not a header\n";
  auto files = parseFilesFromPatch(patch);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0], (TaskDiffFile{"x", "M", 1, 0}));
  EXPECT_EQ(files[1], (TaskDiffFile{"y", "A", 1, 0}));
  EXPECT_EQ(files[2], (TaskDiffFile{"z", "D", 0, 1}));
  EXPECT_EQ(files[3], (TaskDiffFile{"m", "M", 0, 1})) << "hunk text is no header";
}

class MentionRig : public SettingsRig {};

TEST_F(MentionRig, SearchesTheActiveWorkspace) {
  const std::string ws = home_.Dir() + "/ws";
  DiffWrite(ws + "/src/parser.cc", "x");
  DiffWrite(ws + "/README.md", "x");
  // A blank query returns null before the state is even loaded.
  EXPECT_FALSE(app_->TaskDiff().SearchMentionFiles("   ").has_value());
  ASSERT_TRUE(app_->desktopState.ensureLoaded());
  {
    std::unique_lock lock(app_->desktopState.mu);
    app_->desktopState.activeWorkspaceID.clear();
  }
  EXPECT_FALSE(app_->TaskDiff().SearchMentionFiles("parser").has_value());
  {
    // The lock must be released before the search, which looks up the active workspace itself.
    std::unique_lock lock(app_->desktopState.mu);
    app_->desktopState.workspaces.push_back({"ws_m", "m", ws});
    app_->desktopState.activeWorkspaceID = "ws_m";
  }
  auto found = app_->TaskDiff().SearchMentionFiles(" parser ");
  ASSERT_TRUE(found.has_value());
  // Null and an empty list are different answers, so both are ruled out before front() is read.
  ASSERT_FALSE(found->empty());
  EXPECT_EQ(found->front(), "src/parser.cc");
}

}  // namespace
}  // namespace vorlan::desktop::app
