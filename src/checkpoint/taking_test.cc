// What a checkpoint takes and where it keeps it, against real git: the
// user's uncommitted and staged work a shell command destroys, ignored
// files, files that become folders, submodules, and the user's rebase.
// Each run changes the workspace as a shell would (no tool records it)
// unless it says otherwise; undo must give back the tree before the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "checkpoint/checkpoint_testing.h"
#include "checkpoint/manager.h"

namespace vorlan::checkpoint {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::TempRepo;

const bool kTakingEnv = (testing::GitTestEnvironment(), true);

mode_t PermOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class TakingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.Write(".gitignore", ".env\nbuild/\nnode_modules/\n*.log\n");
    repo.Write("tracked.txt", "committed\n");
    repo.Write("other.txt", "other\n");
    repo.Commit("base");
  }
  std::shared_ptr<Manager> NewManager() { return Manager::New(repo.Dir(), "s", sessionDir, "Vorlan Desktop"); }
  // A shell command run by the agent in the workspace.
  void Shell(const std::string& script) { ASSERT_EQ(std::system(("cd '" + repo.Dir() + "' && " + script).c_str()), 0); }
  std::string Status() { return repo.Git({"status", "--porcelain", "--untracked-files=all"}); }
  std::string Cached() { return repo.Git({"diff", "--cached"}); }
  // inner, holding s.txt, committed into super as the submodule "sub".
  static void AddSubmodule(const TempRepo& super, const TempRepo& inner) {
    inner.Write("s.txt", "sub\n");
    inner.Commit("sub base");
    super.Git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.Dir(), "sub"});
    super.Git({"commit", "-q", "-m", "add sub"});
  }

  TempRepo repo;
  std::string sessionDir = repo.Base() + "/session";
};

// The agent's "git reset --hard" puts the tree back at HEAD: the end state
// equals HEAD, yet the user's unstaged edit and staged new file are gone.
// The checkpoint is kept aside (the branch holds nothing new) and its undo
// brings both back, the staged file's content from the index's blob.
TEST_F(TakingTest, AResetHardOverUncommittedWorkIsUndone) {
  repo.Write("tracked.txt", "committed\nthe user's unstaged edit\n");
  repo.Write("new.txt", "the user's staged new file\n");
  repo.Git({"add", "new.txt"});
  auto m = NewManager();
  m->BeginRun();
  const std::string head = repo.Head();
  Shell("git reset -q --hard");
  ASSERT_EQ(Status(), "");

  auto cp = m->CreateCheckpoint({}, 1, "m", "", "");
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_THAT(cp->Files, UnorderedElementsAre("tracked.txt", "new.txt"));
  EXPECT_EQ(cp->KeptAside, kKeptAsideNothingForBranch);
  EXPECT_EQ(repo.Head(), head) << "no empty commit on the user's branch";
  EXPECT_EQ(repo.Git({"rev-parse", std::string(kKeptAsideRefs) + cp->ID}), cp->CommitHash + "\n");
  EXPECT_THAT(cp->NotKept, IsEmpty());

  auto undone = m->RevertToCheckpoint(cp->ID);
  ASSERT_TRUE(undone) << undone.error().Message();
  EXPECT_THAT(undone->Unrestored, IsEmpty());
  EXPECT_EQ(repo.Read("tracked.txt"), "committed\nthe user's unstaged edit\n");
  EXPECT_EQ(repo.Read("new.txt"), "the user's staged new file\n");
  EXPECT_EQ(repo.Head(), head);
  ASSERT_TRUE(m->ReapplyCheckpoint(cp->ID));
  EXPECT_EQ(Status(), "") << "redo is the reset again";
  // The record survives a new Manager of the session.
  auto again = NewManager()->ListCheckpoints();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].KeptAside, kKeptAsideNothingForBranch);
}

// "git clean -fdx" and "rm .env": the untracked note, the ignored .env
// holding a key and a small ignored folder's file come back with undo; a
// dependency folder of many entries cannot, and the checkpoint names it.
// Nothing ignored reaches the branch, nor the object store.
TEST_F(TakingTest, IgnoredFilesTheRunDeletesComeBackAndAFolderOfManyIsNamed) {
  repo.Write("note.txt", "an untracked note\n");
  repo.Write(".env", "API_KEY=s3cr3t-never-committed\n", 0600);
  repo.Write("build/out.o", "object\n");
  repo.Write("app.log", "a log line\n");
  for (int i = 0; i < 40; ++i) repo.Write(fmt::format("node_modules/pkg/f{}.js", i), "x\n");
  auto m = NewManager();
  m->BeginRun();
  const std::string head = repo.Head();
  Shell("git clean -q -fdx");
  ASSERT_FALSE(fs::exists(repo.Dir() + "/.env"));

  auto cp = m->CreateCheckpoint({}, 1, "m", "", "");
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_THAT(cp->Files, UnorderedElementsAre("note.txt", ".env", "build/out.o", "app.log"));
  EXPECT_EQ(cp->KeptOutside, (std::map<std::string, std::string>{
                                 {".env", "ignored"}, {"build/out.o", "ignored"}, {"app.log", "ignored"}}));
  EXPECT_THAT(cp->NotKept, ElementsAre("node_modules/"));
  EXPECT_EQ(repo.Head(), head);
  EXPECT_FALSE(repo.TryGit({"grep", "-q", "s3cr3t", cp->CommitHash}));

  auto undone = m->RevertToCheckpoint(cp->ID);
  ASSERT_TRUE(undone) << undone.error().Message();
  EXPECT_EQ(repo.Read("note.txt"), "an untracked note\n");
  EXPECT_EQ(repo.Read(".env"), "API_KEY=s3cr3t-never-committed\n");
  EXPECT_EQ(PermOf(repo.Dir() + "/.env"), 0600u);
  EXPECT_EQ(repo.Read("build/out.o"), "object\n");
  EXPECT_EQ(repo.Read("app.log"), "a log line\n");
  ASSERT_TRUE(m->ReapplyCheckpoint(cp->ID));
  EXPECT_FALSE(fs::exists(repo.Dir() + "/.env"));
  EXPECT_FALSE(fs::exists(repo.Dir() + "/note.txt"));
}

// An ignored file an edit tool writes (and one the shell writes) stays off
// the branch: the commit holds the other edit alone, undo and redo find
// the ignored file's earlier and new content in the session folder.
TEST_F(TakingTest, AnIgnoredFileAnEditToolWritesIsNeverCommitted) {
  repo.Write(".env", "KEY=old\n");
  auto m = NewManager();
  m->BeginRun();
  repo.Write(".env", "KEY=new\n");
  m->RecordFileChange(".env", "KEY=new\n", false, "KEY=old\n");
  repo.Write("tracked.txt", "edited\n");
  m->RecordFileChange("tracked.txt", "edited\n", false);
  repo.Write("build/gen.h", "// generated\n");
  m->RecordFileChange("build/gen.h", "// generated\n", true);

  auto cp = m->CreateCheckpoint({".env", "tracked.txt", "build/gen.h"}, 1, "m", "", "");
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_TRUE(cp->KeptAside.empty());
  EXPECT_EQ(repo.Head(), cp->CommitHash);
  EXPECT_EQ(repo.Git({"diff", "--name-only", "HEAD^", "HEAD"}), "tracked.txt\n");
  EXPECT_EQ(cp->KeptOutside, (std::map<std::string, std::string>{{".env", "ignored"}, {"build/gen.h", "ignored"}}));
  EXPECT_FALSE(repo.TryGit({"cat-file", "-e", repo.Git({"hash-object", ".env"}).substr(0, 40)}))
      << "the key is in no git object";

  ASSERT_TRUE(m->RevertToCheckpoint(cp->ID));
  EXPECT_EQ(repo.Read(".env"), "KEY=old\n");
  EXPECT_FALSE(fs::exists(repo.Dir() + "/build/gen.h"));
  EXPECT_EQ(repo.Read("tracked.txt"), "committed\n");
  ASSERT_TRUE(m->ReapplyCheckpoint(cp->ID));
  EXPECT_EQ(repo.Read(".env"), "KEY=new\n");
  EXPECT_EQ(repo.Read("build/gen.h"), "// generated\n");
  EXPECT_EQ(repo.Read("tracked.txt"), "edited\n");
}

// A shell turns a file into a folder, a folder into a file and a link
// into a folder: the checkpoint holds it all, and undo and redo give each
// back.
TEST_F(TakingTest, FilesThatBecomeFoldersAndBackAreCheckpointedAndUndone) {
  repo.Write("dir/a.txt", "a\n");
  repo.Write("dir/sub/b.txt", "b\n");
  fs::create_symlink("tracked.txt", repo.Dir() + "/link");
  repo.Commit("shapes");
  auto m = NewManager();
  m->BeginRun();
  Shell("rm other.txt && mkdir -p other.txt/inner && echo in > other.txt/inner/x.txt"
        " && rm -r dir && echo now-a-file > dir"
        " && rm link && mkdir link && echo l > link/y.txt");
  auto cp = m->CreateCheckpoint({}, 1, "m", "", "");
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_EQ(repo.Head(), cp->CommitHash);
  EXPECT_EQ(repo.Git({"diff", cp->CommitHash}), "") << "the commit is the work tree";
  EXPECT_EQ(repo.Git({"status", "--porcelain"}), "");
  EXPECT_TRUE(repo.TryGit({"fsck", "--no-progress"}));

  auto undone = m->RevertToCheckpoint(cp->ID);
  ASSERT_TRUE(undone) << undone.error().Message();
  EXPECT_EQ(repo.Read("other.txt"), "other\n");
  EXPECT_EQ(repo.Read("dir/a.txt"), "a\n");
  EXPECT_EQ(repo.Read("dir/sub/b.txt"), "b\n");
  EXPECT_EQ(fs::read_symlink(repo.Dir() + "/link").string(), "tracked.txt");
  EXPECT_TRUE(fs::is_regular_file(repo.Dir() + "/other.txt"));
  EXPECT_FALSE(fs::exists(repo.Dir() + "/other.txt/inner"));
  auto redone = m->ReapplyCheckpoint(cp->ID);
  ASSERT_TRUE(redone) << redone.error().Message();
  EXPECT_EQ(repo.Git({"diff", cp->CommitHash}), "");
  EXPECT_EQ(repo.Read("dir"), "now-a-file\n");
  EXPECT_EQ(repo.Read("link/y.txt"), "l\n");
}

// An edit inside a submodule never fails the superproject's checkpoint:
// the superproject's own edit is committed, the submodule's file is kept
// beside the commit, and undo gives both back.
TEST_F(TakingTest, AnEditInsideASubmoduleLeavesTheSuperprojectsCheckpointWhole) {
  TempRepo inner;
  AddSubmodule(repo, inner);
  auto m = NewManager();
  m->BeginRun();
  repo.Write("sub/s.txt", "edited in the submodule\n");
  m->RecordFileChange("sub/s.txt", "edited in the submodule\n", false, "sub\n");
  repo.Write("tracked.txt", "edited above\n");
  m->RecordFileChange("tracked.txt", "edited above\n", false);
  auto cp = m->CreateCheckpoint({"sub/s.txt", "tracked.txt"}, 1, "m", "", "");
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_EQ(repo.Git({"diff", "--name-only", "HEAD^", "HEAD"}), "tracked.txt\n");
  EXPECT_EQ(cp->KeptOutside, (std::map<std::string, std::string>{{"sub/s.txt", "submodule"}}));
  EXPECT_THAT(cp->NotKept, IsEmpty());
  ASSERT_TRUE(m->RevertToCheckpoint(cp->ID));
  EXPECT_EQ(repo.Read("sub/s.txt"), "sub\n");
  EXPECT_EQ(repo.Read("tracked.txt"), "committed\n");
}

// What a shell command changes inside a submodule is not the
// superproject's to commit and no tool kept it: the checkpoint is still
// made, with the superproject's own edit where there is one, and names the
// submodule as not kept. The user's edit there that the run found is no
// change of the run's; one it discarded is.
TEST_F(TakingTest, AShellChangeInsideASubmoduleIsNamedAsNotKept) {
  struct Case {
    const char* name;
    const char* userBefore;  // the user's work in the submodule before the run
    const char* shell;       // the run's shell command
    bool toolEdit;           // the edit tool also wrote sub/s.txt
    bool aboveToo;           // the run also edited tracked.txt
    bool named;
  };
  const Case cases[] = {
      {"a tracked file rewritten", "", "printf 'shell\\n' > sub/s.txt", false, true, true},
      {"an untracked file made", "", "printf 'new\\n' > sub/new.txt", false, true, true},
      {"a commit made there alone", "",
       "cd sub && printf 'c\\n' > s.txt && git -c user.name=a -c user.email=a@b commit -qam c", false, false, true},
      {"the user's edit discarded", "printf 'user\\n' > sub/s.txt", "git -C sub checkout -q -- s.txt", false, true,
       true},
      {"another file beside the tool's edit", "", "printf 'new\\n' > sub/new.txt", true, true, true},
      {"the user's edit left alone", "printf 'user\\n' > sub/s.txt", "true", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRepo super;
    super.Write("tracked.txt", "committed\n");
    super.Commit("base");
    TempRepo inner;
    AddSubmodule(super, inner);
    auto shell = [&super](const std::string& script) {
      ASSERT_EQ(std::system(("cd '" + super.Dir() + "' && " + script).c_str()), 0) << script;
    };
    if (*c.userBefore) shell(c.userBefore);
    auto m = Manager::New(super.Dir(), "s", super.Base() + "/session", "Vorlan Desktop");
    ASSERT_TRUE(m->BeginRun());
    shell(c.shell);
    std::vector<std::string> files;
    if (c.toolEdit) {
      super.Write("sub/s.txt", "by the tool\n");
      m->RecordFileChange("sub/s.txt", "by the tool\n", false, "sub\n");
      files.push_back("sub/s.txt");
    }
    if (c.aboveToo) shell("printf 'edited above\\n' > tracked.txt");
    auto cp = m->CreateCheckpoint(files, 1, "m", "", "");
    if (!c.named && !c.aboveToo) {
      EXPECT_FALSE(cp);
      continue;
    }
    ASSERT_TRUE(cp) << cp.error().Message();
    if (c.named) {
      EXPECT_THAT(cp->NotKept, ElementsAre("sub/"));
    } else {
      EXPECT_THAT(cp->NotKept, IsEmpty());
    }
    if (c.aboveToo) EXPECT_EQ(super.Git({"diff", "--name-only", "HEAD^", "HEAD"}), "tracked.txt\n");
  }
}

// A run that ended without its checkpoint is checkpointed by the next
// Manager against the submodules' state its journal kept: the user's edit
// found there is not taken for the run's.
TEST_F(TakingTest, ARecoveredRunJudgesSubmodulesByItsJournal) {
  TempRepo inner;
  AddSubmodule(repo, inner);
  repo.Write("sub/s.txt", "the user's edit\n");
  {
    auto m = NewManager();
    ASSERT_TRUE(m->BeginRun());
    Shell("printf 'edited above\\n' > tracked.txt");
  }
  auto next = NewManager();
  ASSERT_EQ(next->ListCheckpoints().size(), 1u);
  EXPECT_THAT(next->ListCheckpoints()[0].Files, ElementsAre("tracked.txt"));
  EXPECT_THAT(next->ListCheckpoints()[0].NotKept, IsEmpty());
}

// During the user's rebase (stopped on a conflict) no commit goes on the
// rebase's HEAD: the checkpoint is kept aside, the user's index with its
// conflict is untouched, undo works, and after "rebase --continue" the
// user's branch holds none of the agent's commits.
TEST_F(TakingTest, DuringARebaseTheCheckpointIsKeptAside) {
  repo.Git({"checkout", "-q", "-b", "topic"});
  repo.Write("tracked.txt", "topic\n");
  repo.Commit("topic edit");
  repo.Git({"checkout", "-q", "main"});
  repo.Write("tracked.txt", "main\n");
  repo.Commit("main edit");
  repo.Git({"checkout", "-q", "topic"});
  ASSERT_FALSE(repo.TryGit({"rebase", "-q", "main"}));
  const std::string head = repo.Head();
  const std::string cached = Cached();
  auto m = NewManager();
  m->BeginRun();
  repo.Write("other.txt", "the agent's edit mid-rebase\n");
  m->RecordFileChange("other.txt", "the agent's edit mid-rebase\n", false);
  auto cp = m->CreateCheckpoint({"other.txt"}, 1, "m", "", "");
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_EQ(cp->KeptAside, "a rebase is in progress");
  EXPECT_EQ(repo.Head(), head);
  EXPECT_EQ(Cached(), cached) << "the user's index is as it was";
  ASSERT_TRUE(m->RevertToCheckpoint(cp->ID));
  EXPECT_EQ(repo.Read("other.txt"), "other\n");
  ASSERT_TRUE(m->ReapplyCheckpoint(cp->ID));
  EXPECT_EQ(repo.Read("other.txt"), "the agent's edit mid-rebase\n");
  // The user takes the agent's edit into the resolution: it is theirs to
  // commit, and the rebase goes on with no commit of the agent's in it.
  repo.Git({"add", "other.txt"});

  repo.Write("tracked.txt", "resolved\n");
  repo.Git({"add", "tracked.txt"});
  repo.Git({"-c", "core.editor=true", "rebase", "--continue"});
  EXPECT_EQ(repo.Git({"log", "--format=%s", "main..topic"}), "topic edit\n");
}

// Squash folds the checkpoints on the branch and leaves one kept aside
// as it is, its undo still working.
TEST_F(TakingTest, SquashLeavesACheckpointKeptAsideAsItIs) {
  auto m = NewManager();
  m->BeginRun();
  repo.Write("tracked.txt", "first run\n");
  auto one = m->CreateCheckpoint({}, 1, "m", "", "");
  ASSERT_TRUE(one) << one.error().Message();
  repo.Write("other.txt", "the user's uncommitted edit\n");
  m->BeginRun();
  Shell("git checkout -- other.txt");
  auto aside = m->CreateCheckpoint({}, 2, "m", "", "");
  ASSERT_TRUE(aside) << aside.error().Message();
  ASSERT_FALSE(aside->KeptAside.empty());
  m->BeginRun();
  repo.Write("tracked.txt", "third run\n");
  auto three = m->CreateCheckpoint({}, 3, "m", "", "");
  ASSERT_TRUE(three) << three.error().Message();

  auto squashed = m->SquashCheckpoints("", "");
  ASSERT_TRUE(squashed) << squashed.error().Message();
  EXPECT_EQ(*squashed, "squash: 2 commits");
  const std::vector<Checkpoint> history = m->ListCheckpoints();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].ID, aside->ID);
  EXPECT_EQ(history[1].ID, one->ID);
  ASSERT_TRUE(m->RevertToCheckpoint(aside->ID));
  EXPECT_EQ(repo.Read("other.txt"), "the user's uncommitted edit\n");
}

// The engine's own home inside the workspace, ignored as a folder there,
// is never the run's work, whatever it holds.
TEST_F(TakingTest, TheEnginesIgnoredHomeInTheWorkspaceIsLeftOut) {
  repo.Write(".gitignore", ".vorlan/\n");
  repo.Commit("ignore the home");
  const char* was = std::getenv("HOME");
  const std::string oldHome = was ? was : "";
  ::setenv("HOME", repo.Dir().c_str(), 1);
  repo.Write(".vorlan/settings.json", "{}\n");
  auto m = Manager::New(repo.Dir(), "s", repo.Dir() + "/.vorlan/sessions/s", "Vorlan Desktop");
  m->BeginRun();
  repo.Write(".vorlan/settings.json", "{\"changed\": true}\n");
  repo.Write("tracked.txt", "edited\n");
  auto cp = m->CreateCheckpoint({}, 1, "m", "", "");
  ::setenv("HOME", oldHome.c_str(), 1);
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_THAT(cp->Files, ElementsAre("tracked.txt"));
  EXPECT_THAT(cp->NotKept, IsEmpty());
}

// A permission change git does not record (chmod 600 of a 0644 file) is
// taken by the checkpoint and given back by undo.
TEST_F(TakingTest, APermissionChangeGitDoesNotRecordIsUndone) {
  auto m = NewManager();
  m->BeginRun();
  ::chmod((repo.Dir() + "/tracked.txt").c_str(), 0600);
  auto cp = m->CreateCheckpoint({}, 1, "m", "", "");
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_THAT(cp->Files, ElementsAre("tracked.txt"));
  ASSERT_TRUE(m->RevertToCheckpoint(cp->ID));
  EXPECT_EQ(PermOf(repo.Dir() + "/tracked.txt"), 0644u);
  ASSERT_TRUE(m->ReapplyCheckpoint(cp->ID));
  EXPECT_EQ(PermOf(repo.Dir() + "/tracked.txt"), 0600u);
}

// A file tool of another run writes its new content beside the file and
// renames it in; a reading that falls between the two sees the companion,
// which is no file of this run's (nor of anyone's, a moment later). A name
// of the same look that is not twelve hex digits is a file like any other.
TEST_F(TakingTest, AFileToolsContentWrittenBesideItsFileIsNoChangeOfTheRun) {
  auto m = NewManager();
  m->BeginRun();
  Shell("printf 'half\\n' > .tracked.txt.tmp-0123456789ab && printf 'mine\\n' > made.txt && "
        "printf 'kept\\n' > .notes.tmp-draft");
  auto cp = m->CreateCheckpoint({}, 1, "m", "", "");
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_THAT(cp->Files, UnorderedElementsAre("made.txt", ".notes.tmp-draft"));
}

}  // namespace
}  // namespace vorlan::checkpoint
