/*
 * Exercises the checkpoint manager against real git repositories made in temporary folders. A
 * typical test commits a base, tells the manager what an agent wrote or deleted, asks for a
 * checkpoint, and then reads the outcome back through git, the patch file, the JSON manifest and
 * the in-memory history. Naming a commit happens on another thread after the checkpoint call has
 * returned, so tests that set a naming function wait for the amend before they read HEAD, the
 * history or captured variables. Other tests cover path mapping, discovery of the repository, diff
 * counting, ids, undo and redo, and changes found by comparing the workspace with its state when a
 * run began.
 */
#include "checkpoint/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "checkpoint/checkpoint_testing.h"
#include "testing/ignore_fixture.h"
#include "testing/temp_dir.h"

namespace vorlan::checkpoint {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::TempRepo;

// The comma expression runs the git environment setup during static initialization, so it precedes
// the tests. The value true exists just to give the constant something to hold.
const bool kEnv = (testing::GitTestEnvironment(), true);

// Places the session folder beside the work tree, not in it, so the patches and the manifest never
// show up as untracked files in the repository under test. The manifest is read from disk on each
// call and so reflects later rewrites, such as the one after an amend.
struct Session {
  explicit Session(const TempRepo& repo) : dir(repo.Base() + "/session") {}
  std::string dir;
  std::string Manifest() const { return TempRepo::ReadFile(dir + "/checkpoints/checkpoints.json"); }
};

// Returns the permission bits alone. The mask drops the file type, so a regular file of mode
// 0100644 compares equal to 0644.
mode_t ModeOf(const std::string& path) {
  // Zeroed first, because the result of stat is not looked at: for a missing path the function
  // returns 0 and the caller's comparison fails, instead of reading indeterminate memory.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Covers the whole result of one checkpoint: commit, message, identity, patch file, modes and
// index. Three recorded paths lie in the repository and two lie outside it, while an unrelated
// file is already staged by the user.
TEST(CheckpointCommit, CommitsRecordedFilesOnlyAndLeavesTheUsersStagedWork) {
  TempRepo repo;
  repo.Write("run.sh", "#!/bin/sh\necho one\n", 0755);
  repo.Write("other.txt", "other\n");
  repo.Write("sub/keep.txt", "keep\n");
  repo.Commit("base");
  // The user's own staged work, which a checkpoint must not take.
  repo.Write("other.txt", "other, staged by the user\n");
  repo.Git({"add", "other.txt"});
  // What the agent's edits wrote, on disk and as recorded.
  repo.Write("a.txt", "alpha\n");
  repo.Write("sub/b.txt", "beta\n");
  repo.Write("run.sh", "#!/bin/sh\necho two\n", 0755);
  // Taken after the user's staging and the agent's writes but before the checkpoint, so that the
  // parent check below proves exactly one commit was added.
  const std::string before = repo.Head();

  Session session(repo);
  auto m = Manager::New(repo.Dir(), "s1", session.dir, "Vorlan Desktop");
  m->RecordFileChange("a.txt", "alpha\n", true);
  m->RecordFileChange("sub/b.txt", "beta\n", true);
  m->RecordFileChange("run.sh", "#!/bin/sh\necho two\n", false);
  // This path and the next have no place in the repository. They are dropped without failing the
  // checkpoint, which is why five paths are listed but the title says 3 files.
  m->RecordFileChange(repo.Base() + "/outside.txt", "x\n", true);
  m->RecordFileChange("../x", "x\n", true);
  // The model is passed with blanks around it and appears trimmed in the trailer, as "(m)".
  auto cp = m->CreateCheckpoint(
      {"a.txt", "sub/b.txt", "run.sh", repo.Base() + "/outside.txt", "../x"}, 1, " m ", "", "");
  ASSERT_TRUE(cp) << cp.error().Message();

  EXPECT_EQ(
      repo.Git({"log", "-1", "--format=%B"}),
      "vorlan commit 1 - 3 files\n\nCo-Authored-By: Vorlan Desktop (m) <agent@vorlan.invalid>\n\n");
  EXPECT_EQ(repo.Git({"rev-parse", "HEAD^"}), before + "\n");
  // The agent's identity, whatever the repository configures.
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%an <%ae>|%cn <%ce>"}),
            "Vorlan Agent <agent@vorlan.invalid>|Vorlan Agent <agent@vorlan.invalid>\n");
  EXPECT_THAT(cp->Files, ElementsAre("a.txt", "sub/b.txt", "run.sh"));
  EXPECT_EQ(cp->CommitHash, repo.Head());
  EXPECT_THAT(cp->ID, MatchesRegex("[A-Za-z0-9_-]{12}"));
  EXPECT_EQ(cp->PatchFile, "1_" + cp->ID + ".patch");
  EXPECT_EQ(cp->Turn, 1);
  // The added lines are "alpha", "beta" and "echo two"; the one removed line is "echo one". The
  // unchanged "#!/bin/sh" line counts on neither side.
  EXPECT_EQ(cp->LinesAdded, 3);
  EXPECT_EQ(cp->LinesRemoved, 1);

  const std::string patchPath = session.dir + "/checkpoints/" + cp->PatchFile;
  // The stored patch has to equal git's own diff of the commit byte for byte.
  EXPECT_EQ(TempRepo::ReadFile(patchPath), repo.Git({"show", "--format=", "HEAD"}));
  EXPECT_EQ(ModeOf(patchPath), 0644u);
  EXPECT_EQ(ModeOf(session.dir + "/checkpoints"), 0755u);
  EXPECT_THAT(repo.Git({"ls-tree", "HEAD", "run.sh"}), ::testing::StartsWith("100755 blob "));
  // The index still differs from HEAD in the user's file and in nothing else. Committing the whole
  // index would make this list empty, and so would resetting the index to the new HEAD.
  EXPECT_EQ(repo.Git({"diff", "--cached", "--name-only"}), "other.txt\n");
  EXPECT_EQ(repo.Git({"show", "HEAD:other.txt"}), "other\n");
  // The real index must also learn the committed paths. Had only HEAD moved, the index would still
  // hold the old entries and status would report these three files.
  EXPECT_EQ(repo.Git({"status", "--porcelain", "--", "a.txt", "sub/b.txt", "run.sh"}), "");
  EXPECT_EQ(m->History(), std::vector<Checkpoint>{*cp});
  // Nothing of the index protocol is left behind.
  EXPECT_FALSE(std::filesystem::exists(repo.Dir() + "/.git/index.lock"));
  EXPECT_FALSE(std::filesystem::exists(repo.Dir() + "/.git/index.vorlan-checkpoint"));
  EXPECT_EQ(repo.Git({"fsck", "--no-dangling"}), "");
}

// A workspace may be a subfolder of the repository, and callers may name a file relative to either
// the workspace or the repository's top. Both spellings have to lead to the same git path, or one
// file could be recorded twice.
TEST(CheckpointCommit, WorkspaceBelowTheTopLevelMapsBothSpellings) {
  TempRepo repo;
  repo.Write("sub/a.txt", "old\n");
  repo.Write("sub/c.txt", "old\n");
  repo.Commit("base");
  auto m = Manager::New(repo.Dir() + "/sub", "s", repo.Base() + "/session", "");
  EXPECT_EQ(m->Prefix(), "sub");
  // The prefix matches whole path components: "sub/a.txt" already starts with "sub/" and stays as
  // it is, while "subway.txt" merely shares its letters and becomes "sub/subway.txt". Climbing is
  // allowed as long as the result stays in the repository, so "../top.txt" maps to "top.txt" but
  // "../.." maps to nothing.
  struct Case {
    std::string recorded;
    std::optional<std::string> git;
  } cases[] = {
      {"a.txt", "sub/a.txt"},
      {"sub/a.txt", "sub/a.txt"},
      {"./a.txt", "sub/a.txt"},
      {"  ./d/e.txt ", "sub/d/e.txt"},
      {"subway.txt", "sub/subway.txt"},
      {repo.Dir() + "/sub/a.txt", "sub/a.txt"},
      {"../top.txt", "top.txt"},
      {"../..", std::nullopt},
      {"../../outside.txt", std::nullopt},
      {repo.Base() + "/outside.txt", std::nullopt},
      {"", std::nullopt},
      {"./", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(m->toGitPath(c.recorded), c.git) << c.recorded;

  // One change uses the workspace spelling and the other the top-level spelling, and the list
  // passed below does the same, so both forms are tested for recording as well as for lookup.
  m->RecordFileChange("a.txt", "new a\n", false);
  m->RecordFileChange("sub/c.txt", "new c\n", false);
  auto cp = m->CreateCheckpoint({"a.txt", "sub/c.txt"}, 0, "", "", "");
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_THAT(cp->Files, ElementsAre("sub/a.txt", "sub/c.txt"));
  EXPECT_EQ(repo.Git({"show", "HEAD:sub/a.txt"}), "new a\n");
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%b"}),
            "Co-Authored-By: Vorlan CLI (unknown) <agent@vorlan.invalid>\n\n");
}

// The recorded path runs through a link and its folder no longer exists, so it cannot be resolved
// as a whole. The existing part has to be resolved and the missing tail "dir/f.txt" kept, or the
// path would seem to lie outside the repository.
TEST(CheckpointCommit, DeletedFileInDeletedFolderThroughASymlinkedWorkspace) {
  TempRepo repo;
  repo.Write("dir/f.txt", "f\n");
  repo.Write("keep.txt", "k\n");
  repo.Commit("base");
  const std::string link = repo.Base() + "/link";
  ASSERT_EQ(::symlink(repo.Dir().c_str(), link.c_str()), 0);
  std::filesystem::remove_all(repo.Dir() + "/dir");

  auto m = Manager::New(link, "s", repo.Base() + "/session", "");
  EXPECT_EQ(m->toGitPath(link + "/dir/f.txt"), "dir/f.txt");
  m->RecordFileDeletion(link + "/dir/f.txt");
  auto cp = m->CreateCheckpoint({link + "/dir/f.txt"}, 2, "m", "", "");
  ASSERT_TRUE(cp) << cp.error().Message();
  // Git stores no empty folders, so removing the single file takes "dir" out of the tree as well.
  EXPECT_EQ(repo.Git({"ls-tree", "-r", "--name-only", "HEAD"}), "keep.txt\n");
  EXPECT_EQ(cp->LinesRemoved, 1);
  // A quiet status shows that the deletion reached the index too, not just the commit.
  EXPECT_EQ(repo.Git({"status", "--porcelain"}), "");
}

// The file on disk stays "one\n" in both cases, so the outcome can come only from the order of the
// records.
TEST(CheckpointCommit, TheLastRecordOfAPathWins) {
  struct Case {
    const char* name;
    bool deleteLast;
  } cases[] = {{"change then deletion", true}, {"deletion then change", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRepo repo;
    repo.Write("f.txt", "one\n");
    repo.Write("g.txt", "g\n");
    repo.Commit("base");
    auto m = Manager::New(repo.Dir(), "s", repo.Base() + "/session", "");
    if (c.deleteLast) {
      m->RecordFileChange("f.txt", "two\n", false);
      m->RecordFileDeletion("f.txt");
    } else {
      m->RecordFileDeletion("f.txt");
      m->RecordFileChange("f.txt", "two\n", false);
    }
    ASSERT_TRUE(m->CreateCheckpoint({"f.txt"}, 0, "", "", ""));
    // Git fails on a path that HEAD lacks, which is the expected result of the deletion case, so
    // the variant that returns the failure is used.
    auto shown = repo.TryGit({"show", "HEAD:f.txt"});
    if (c.deleteLast) {
      EXPECT_FALSE(shown);
    } else {
      ASSERT_TRUE(shown);
      EXPECT_EQ(*shown, "two\n");
    }
  }
}

// Without a reading of the workspace (an owner that begins runs, before its
// first; a reading that failed) the checkpoint holds the recorded changes
// only: the agent's edit is committed although the user has edited the file
// again since, and the user's edit stays in the work tree.
TEST(CheckpointCommit, RecordedContentIsCommittedWhateverTheWorkingTreeHolds) {
  TempRepo repo;
  repo.Write("f.txt", "base\n");
  repo.Commit("base");
  ManagerOptions options;
  // No run is begun in this test, so with this option the manager has no reading of the workspace
  // to compare with.
  options.baselineAtBeginRun = true;
  auto m = Manager::New(repo.Dir(), "s", repo.Base() + "/session", "", options);
  repo.Write("f.txt", "agent's edit\n");
  // The last argument is the content the file had before the edit, here the same as in the base
  // commit.
  m->RecordFileChange("f.txt", "agent's edit\n", false, "base\n");
  repo.Write("f.txt", "edited again by the user\n");
  ASSERT_TRUE(m->CreateCheckpoint({"f.txt"}, 0, "", "", ""));
  EXPECT_EQ(repo.Git({"show", "HEAD:f.txt"}), "agent's edit\n");
  EXPECT_EQ(repo.Read("f.txt"), "edited again by the user\n");
}

// A record carries content but no file mode, so the executable bit has to come from the file on
// disk: both files are written there before the checkpoint is made.
TEST(CheckpointCommit, NewExecutableKeepsItsModeAndAnUntrackedFileIsNoted) {
  TempRepo repo;
  repo.Write("base.txt", "b\n");
  repo.Commit("base");
  repo.Write("notes.txt", "the user's untracked notes\n");
  auto m = Manager::New(repo.Dir(), "s", repo.Base() + "/session", "");
  repo.Write("tool.sh", "#!/bin/sh\n", 0755);  // made by the run
  m->RecordFileChange("tool.sh", "#!/bin/sh\n", true);
  repo.Write("notes.txt", "notes, edited\n");  // existed, but git never had it
  m->RecordFileChange("notes.txt", "notes, edited\n", false);
  auto cp = m->CreateCheckpoint({"tool.sh", "notes.txt"}, 0, "", "", "");
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_THAT(repo.Git({"ls-tree", "HEAD", "tool.sh"}), ::testing::StartsWith("100755 "));
  EXPECT_THAT(repo.Git({"ls-tree", "HEAD", "notes.txt"}), ::testing::StartsWith("100644 "));
  // Neither file is in the base commit, but tool.sh came into being during the run while notes.txt
  // was there before it. Only the second is noted, since its earlier content was never in git.
  EXPECT_THAT(cp->UncommittedBefore, ElementsAre("notes.txt"));
  // A new Session works here because it derives the same folder from the repository's base path as
  // the one given to the manager.
  EXPECT_THAT(Session(repo).Manifest(),
              HasSubstr("\"untracked_before\": [\n        \"notes.txt\"\n      ]"));
}

// A link that resolves maps to its target; one that does not (dangling)
// keeps its own path, and its link entry in HEAD is never overwritten with a
// regular file.
TEST(CheckpointCommit, SymlinkEntriesOfHeadAreSkipped) {
  TempRepo repo;
  repo.Write("target.txt", "t\n");
  ASSERT_EQ(::symlink("target.txt", (repo.Dir() + "/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("missing.txt", (repo.Dir() + "/dangling.txt").c_str()), 0);
  repo.Commit("base");
  auto m = Manager::New(repo.Dir(), "s", repo.Base() + "/session", "");
  EXPECT_EQ(m->toGitPath("link.txt"), "target.txt");
  EXPECT_EQ(m->toGitPath("dangling.txt"), "dangling.txt");
  // Its target is missing, so the path stays that of the link itself. HEAD holds a link entry
  // there, and the change is skipped.
  m->RecordFileChange("dangling.txt", "content\n", false);
  // Recorded under the link's name but filed under target.txt, which is why the checkpoint lists
  // that one file.
  m->RecordFileChange("link.txt", "written through the link\n", false);
  auto cp = m->CreateCheckpoint({"dangling.txt", "link.txt"}, 0, "", "", "");
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_THAT(cp->Files, ElementsAre("target.txt"));
  // Mode 120000 is git's mark for a symbolic link. The tree is listed in name order, so
  // dangling.txt comes first although it is asked for second.
  EXPECT_THAT(
      repo.Git({"ls-tree", "HEAD", "link.txt", "dangling.txt"}),
      MatchesRegex("120000 blob [0-9a-f]+\tdangling.txt\n120000 blob [0-9a-f]+\tlink.txt\n"));
}

// With no commit yet there is no HEAD to take a parent or a tree from. The file is never written
// to disk either, so its content comes from the record.
TEST(CheckpointCommit, FirstCommitOfAnUnbornBranch) {
  TempRepo repo;
  auto m = Manager::New(repo.Dir(), "s", repo.Base() + "/session", "");
  m->RecordFileChange("f.txt", "first\n", true);
  auto cp = m->CreateCheckpoint({"f.txt"}, 0, "", "", "");
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_EQ(repo.Git({"rev-list", "--count", "HEAD"}), "1\n");
  // HEAD must still name the branch, which the commit has now brought into being, and must not be
  // left detached at the new commit.
  EXPECT_EQ(repo.Git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
}

// Tells apart two refusals, nothing recorded and nothing different, and pins down which of them
// use up the pending changes.
TEST(CheckpointErrors, RefusalsAndWhatHappensToThePendingChanges) {
  TempRepo repo;
  repo.Write("f.txt", "same\n");
  repo.Write("g.txt", "g\n");
  repo.Commit("base");
  const std::string head = repo.Head();
  Session session(repo);
  auto m = Manager::New(repo.Dir(), "s", session.dir, "");

  auto empty = m->CreateCheckpoint({}, 0, "", "", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "no recorded file changes to checkpoint");

  m->RecordFileChange(repo.Base() + "/outside.txt", "x", true);
  m->RecordFileChange("../up.txt", "x", true);
  m->RecordFileChange("..", "x", true);
  // Since no listed path maps into the repository, the result is the same refusal as for an empty
  // list.
  auto outside =
      m->CreateCheckpoint({repo.Base() + "/outside.txt", "../up.txt", ".."}, 0, "", "", "");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(), "no recorded file changes to checkpoint");

  // Equal to HEAD: nothing to commit, and the change is gone afterwards.
  m->RecordFileChange("f.txt", "same\n", false);
  auto same = m->CreateCheckpoint({"f.txt"}, 0, "", "", "");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Message(), "no diff detected for specified files");
  // The different message is the proof: had the unchanged file stayed pending, this call would
  // again report that no diff was detected.
  auto again = m->CreateCheckpoint({"f.txt"}, 0, "", "", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "no recorded file changes to checkpoint");

  // A change of a path left out of the list waits for a checkpoint that
  // lists it.
  m->RecordFileChange("g.txt", "changed\n", false);
  m->RecordFileChange("f.txt", "changed\n", false);
  ASSERT_TRUE(m->CreateCheckpoint({"f.txt"}, 0, "", "", ""));
  EXPECT_EQ(repo.Git({"show", "HEAD:g.txt"}), "g\n");
  auto kept = m->CreateCheckpoint({"g.txt"}, 0, "", "", "");
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(repo.Git({"show", "HEAD:g.txt"}), "changed\n");

  // Two checkpoints succeeded, one for each file. The four refusals before them left no entry and
  // used no number, so the first patch still starts with "1_".
  EXPECT_EQ(m->History().size(), 2u);
  EXPECT_EQ(m->History()[0].PatchFile.substr(0, 2), "1_");
  EXPECT_NE(repo.Head(), head);
}

// Blocks every new loose object, as root too: each fan-out folder of the
// object store becomes a plain file once the existing objects are packed.
void BlockNewObjects(const TempRepo& repo) {
  // The existing objects have to move into a pack first, because the loop below deletes the
  // folders of the loose ones and the repository would be unreadable without them.
  repo.Git({"repack", "-adq"});
  repo.Git({"prune-packed"});
  const std::string objects = repo.Dir() + "/.git/objects";
  // Git files a loose object under the first two hex digits of its name, so there are 256 possible
  // folders, from 00 to ff.
  for (int i = 0; i < 256; ++i) {
    std::string fan = fmt::format("{}/{:02x}", objects, i);
    std::filesystem::remove_all(fan);
    // With a plain file under that name git can neither create the folder nor open a path below
    // it, whatever the user's rights. Removing the write permission, done after the loop, would
    // not stop root by itself.
    std::ofstream(fan) << "";
  }
  ::chmod(objects.c_str(), 0555);
}

// Undoes BlockNewObjects. Write permission on the parent comes back first, since removing an entry
// needs it. The fan-out folders are not recreated; git makes them again when it writes a loose
// object.
void UnblockObjects(const TempRepo& repo) {
  const std::string objects = repo.Dir() + "/.git/objects";
  ::chmod(objects.c_str(), 0755);
  for (int i = 0; i < 256; ++i) std::filesystem::remove(fmt::format("{}/{:02x}", objects, i));
}

TEST(CheckpointErrors, FailedCommitChangesNothingAndTheNextCheckpointCommitsTheChanges) {
  TempRepo repo;
  repo.Write("f.txt", "one\n");
  repo.Commit("base");
  const std::string head = repo.Head();
  // The raw bytes are kept, so that even a rewrite of the index with equal entries would be
  // noticed if it altered the file.
  const std::string index = TempRepo::ReadFile(repo.Dir() + "/.git/index");
  Session session(repo);
  auto m = Manager::New(repo.Dir(), "s", session.dir, "");
  m->RecordFileChange("f.txt", "two\n", false);

  BlockNewObjects(repo);
  auto failed = m->CreateCheckpoint({"f.txt"}, 0, "", "", "");
  ASSERT_FALSE(failed);
  // Writing the blob is the first step to hit the blocked store, and the error names both the step
  // and the path.
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("hash-object f.txt: "));
  EXPECT_EQ(repo.Head(), head);
  EXPECT_EQ(TempRepo::ReadFile(repo.Dir() + "/.git/index"), index);
  EXPECT_TRUE(m->History().empty());
  // The manifest is written for a completed checkpoint, so a failed first one must not leave the
  // file behind.
  EXPECT_FALSE(std::filesystem::exists(session.dir + "/checkpoints/checkpoints.json"));

  UnblockObjects(repo);
  // The change is not recorded again here. This succeeds only because the failed call put what it
  // had taken back among the pending changes.
  auto cp = m->CreateCheckpoint({"f.txt"}, 0, "", "", "");
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_EQ(repo.Git({"show", "HEAD:f.txt"}), "two\n");
  // The failure did not use up a number: the first successful checkpoint is still commit 1.
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%s"}), "vorlan commit 1 - 1 files\n");
}

TEST(CheckpointErrors, ChangesRecordedDuringAFailureAreNotOverwritten) {
  TempRepo repo;
  repo.Write("f.txt", "one\n");
  repo.Commit("base");
  auto m = Manager::New(repo.Dir(), "s", repo.Base() + "/session", "");
  m->RecordFileChange("f.txt", "two\n", false);
  BlockNewObjects(repo);
  ASSERT_FALSE(m->CreateCheckpoint({"f.txt"}, 0, "", "", ""));
  UnblockObjects(repo);
  // By now the failed call has returned "two\n" to the pending changes. The newer record has to
  // replace it, so that the commit holds "three\n".
  m->RecordFileChange("f.txt", "three\n", false);
  ASSERT_TRUE(m->CreateCheckpoint({"f.txt"}, 0, "", "", ""));
  EXPECT_EQ(repo.Git({"show", "HEAD:f.txt"}), "three\n");
}

// A home with no git identity at all: the commit and its title amend both
// carry the agent's identity, so neither fails.
TEST(CheckpointIdentity, CommitAndAmendCarryTheAgentsIdentityWithoutAnyConfiguration) {
  TempRepo repo(/*identity=*/false);
  // Stops git from guessing an identity from the user and host names. A commit made without an
  // explicit author and committer would therefore fail.
  repo.Git({"config", "user.useConfigOnly", "true"});
  Session session(repo);
  std::vector<std::string> errors;
  ManagerOptions options;
  options.onError = [&](const base::Error& e) { errors.push_back(e.Message()); };
  auto m = Manager::New(repo.Dir(), "s", session.dir, "Vorlan Subagent", options);
  // Atomic because the naming function runs on another thread than the test.
  std::atomic<int> asked{0};
  m->SetCommitNameFunc([&](const std::string&, const std::string&) {
    ++asked;
    return std::string("feat: a title");
  });
  m->RecordFileChange("f.txt", "x\n", true);
  auto cp = m->CreateCheckpoint({"f.txt"}, 3, "m", "u", "t");
  ASSERT_TRUE(cp) << cp.error().Message();
  // Must come before the checks below, which would otherwise race with the amend. It also ends the
  // use of the counter, which is captured by reference and is destroyed before the manager.
  m->WaitForAmend();
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(
      repo.Git({"log", "-1", "--format=%an <%ae>|%cn <%ce>|%s"}),
      "Vorlan Agent <agent@vorlan.invalid>|Vorlan Agent <agent@vorlan.invalid>|feat: a title\n");
  // The history entry follows the amend, while cp is a copy made before it and keeps the first
  // hash and message.
  EXPECT_EQ(m->History()[0].CommitHash, repo.Head());
  EXPECT_NE(m->History()[0].Message, cp->Message);
  EXPECT_THAT(errors, ::testing::IsEmpty());
}

// A title amend that fails is reported, and the checkpoint keeps its first
// message and hash.
TEST(CheckpointIdentity, AFailedAmendIsReported) {
  TempRepo repo;
  repo.Write("f.txt", "one\n");
  repo.Commit("base");
  std::vector<std::string> errors;
  // The callback is invoked from the amend, away from the test's own thread, so the list it fills
  // is guarded.
  std::mutex errorsMu;
  ManagerOptions options;
  options.onError = [&](const base::Error& e) {
    std::lock_guard lock(errorsMu);
    errors.push_back(e.Message());
  };
  auto m = Manager::New(repo.Dir(), "s", repo.Base() + "/session", "", options);
  // Holds the naming function back until the first commit exists and the object store is blocked.
  // Without this gate the amend could finish before the blocking starts, and no error would occur.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Captures a shared_future by value because std::function needs a copyable callable, which a
  // lambda holding a plain std::future is not.
  m->SetCommitNameFunc([released](const std::string&, const std::string&) {
    released.wait();
    return std::string("feat: never written");
  });
  m->RecordFileChange("f.txt", "two\n", false);
  auto cp = m->CreateCheckpoint({"f.txt"}, 0, "", "", "");
  ASSERT_TRUE(cp) << cp.error().Message();
  BlockNewObjects(repo);  // the amend's commit cannot be written
  release.set_value();
  // Has to finish before the store is unblocked, or the amend might still succeed. It also makes
  // the unlocked reading of the errors below sound.
  m->WaitForAmend();
  UnblockObjects(repo);
  ASSERT_EQ(errors.size(), 1u);
  // The report identifies the checkpoint by the hash of its first commit, which remains the valid
  // one because the rewording never happened.
  EXPECT_THAT(errors[0],
              ::testing::StartsWith("checkpoint title for commit " + cp->CommitHash + ": "));
  EXPECT_EQ(repo.Head(), cp->CommitHash);
  EXPECT_EQ(m->History()[0].Message, cp->Message);
}

TEST(CheckpointIdentity, TheAgentEmailIsASetting) {
  TempRepo repo(/*identity=*/false);
  repo.Git({"config", "user.useConfigOnly", "true"});
  // The options are initialized by position, so this relies on the e-mail address being the first
  // member of ManagerOptions.
  auto m = Manager::New(repo.Dir(), "s", repo.Base() + "/session", "X",
                        ManagerOptions{"bot@example.org"});
  m->RecordFileChange("f.txt", "x\n", true);
  ASSERT_TRUE(m->CreateCheckpoint({"f.txt"}, 0, "m", "", ""));
  // The setting has to reach two places: the author field of the commit and the trailer in its
  // message.
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%ae|%b"}),
            "bot@example.org|Co-Authored-By: X (m) <bot@example.org>\n\n");
}

TEST(CheckpointAmend, TitleRewordsTheCommitKeepingTreeParentAndAuthor) {
  TempRepo repo;
  repo.Write("f.txt", "one\n");
  repo.Commit("base");
  Session session(repo);
  auto m = Manager::New(repo.Dir(), "s", session.dir, "Vorlan Desktop");
  std::string seenUser, seenThinking;
  // Receives the last two arguments of CreateCheckpoint, the request first and the thinking
  // second. The test reads the captured copies after the amend has ended.
  m->SetCommitNameFunc([&](const std::string& u, const std::string& t) {
    seenUser = u;
    seenThinking = t;
    // The outer blanks and line breaks are trimmed, the body between them is kept, and the trailer
    // follows after one blank line.
    return std::string("  feat: better f\n\nWhy it changed.\n ");
  });
  m->RecordFileChange("f.txt", "two\n", false);
  auto cp = m->CreateCheckpoint({"f.txt"}, 0, "m", "the request", "the thinking");
  ASSERT_TRUE(cp);
  // Read by hash and not from HEAD, because the amend may already have moved HEAD when this line
  // runs. The format covers tree, parents, author and author date, but not the committer, whose
  // date may differ after rewording.
  const std::string before =
      repo.Git({"log", "-1", "--format=%T %P %an %ae %ad", "--date=raw", cp->CommitHash});
  m->WaitForAmend();
  EXPECT_EQ(seenUser, "the request");
  EXPECT_EQ(seenThinking, "the thinking");
  const std::string message =
      "feat: better f\n\nWhy it changed.\n\nCo-Authored-By: Vorlan Desktop (m) "
      "<agent@vorlan.invalid>";
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%B"}), message + "\n\n");
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%T %P %an %ae %ad", "--date=raw"}), before);
  // The message is part of what a commit's hash covers, so a reworded commit has a new hash even
  // though its tree and parent are the same.
  EXPECT_NE(repo.Head(), cp->CommitHash);
  auto history = m->History();
  EXPECT_EQ(history[0].CommitHash, repo.Head());
  EXPECT_EQ(history[0].Message, message);
  // The file on disk has to agree with the memory after the amend as well. A manifest written only
  // at the first commit would still name the replaced hash.
  auto saved = UnmarshalManifest(session.Manifest());
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, history);
}

TEST(CheckpointAmend, AUserCommitMadeFirstIsLeftAlone) {
  TempRepo repo;
  repo.Write("f.txt", "one\n");
  repo.Commit("base");
  auto m = Manager::New(repo.Dir(), "s", repo.Base() + "/session", "");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  m->SetCommitNameFunc([released](const std::string&, const std::string&) {
    released.wait();
    return std::string("feat: late title");
  });
  m->RecordFileChange("f.txt", "two\n", false);
  auto cp = m->CreateCheckpoint({"f.txt"}, 0, "", "", "");
  ASSERT_TRUE(cp);
  // Moves HEAD on while the title is still held back. The checkpoint is then no longer the tip,
  // and rewording it would mean rewriting or dropping the user's commit.
  repo.Git({"commit", "-q", "--allow-empty", "-m", "the user's commit"});
  const std::string userHead = repo.Head();
  release.set_value();
  m->WaitForAmend();
  EXPECT_EQ(repo.Head(), userHead);
  // The checkpoint is now the parent and still has its first title, and the history below keeps
  // its first hash.
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%s", "HEAD^"}), "vorlan commit 1 - 1 files\n");
  EXPECT_EQ(m->History()[0].CommitHash, cp->CommitHash);
}

TEST(CheckpointAmend, EmptyTitleKeepsTheCommitAndRemovedFunctionIsNotCalled) {
  TempRepo repo;
  repo.Write("f.txt", "one\n");
  repo.Commit("base");
  auto m = Manager::New(repo.Dir(), "s", repo.Base() + "/session", "");
  std::atomic<int> calls{0};
  m->SetCommitNameFunc([&](const std::string&, const std::string&) {
    ++calls;
    // A title of blanks alone trims to nothing and is treated as no title, so the commit is not
    // rewritten.
    return std::string(" \n ");
  });
  m->RecordFileChange("f.txt", "two\n", false);
  auto first = m->CreateCheckpoint({"f.txt"}, 0, "", "", "");
  ASSERT_TRUE(first);
  m->WaitForAmend();
  EXPECT_EQ(repo.Head(), first->CommitHash);

  // A null function switches naming off. The first amend has been waited for, so a call count that
  // stays at 1 proves the second checkpoint did not ask for a title.
  m->SetCommitNameFunc(nullptr);
  m->RecordFileChange("f.txt", "three\n", false);
  ASSERT_TRUE(m->CreateCheckpoint({"f.txt"}, 0, "", "", ""));
  m->WaitForAmend();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%s"}), "vorlan commit 2 - 1 files\n");
}

// The number of a checkpoint follows from the saved history, so it goes on after a restart and
// begins again at 1 when the manifest cannot be read.
TEST(CheckpointManifest, NumberingSurvivesARestartAndADamagedManifestStartsOver) {
  TempRepo repo;
  repo.Write("f.txt", "0\n");
  repo.Commit("base");
  Session session(repo);
  {
    auto m = Manager::New(repo.Dir(), "s", session.dir, "");
    for (int i = 1; i <= 3; ++i) {
      repo.Write("f.txt", fmt::format("{}\n", i));
      m->RecordFileChange("f.txt", fmt::format("{}\n", i), false);
      auto cp = m->CreateCheckpoint({"f.txt"}, i, "", "", "");
      ASSERT_TRUE(cp);
      EXPECT_EQ(cp->PatchFile, fmt::format("{}_{}.patch", i, cp->ID));
    }
  }
  // The first manager has gone out of scope and the same session folder is opened again, as after
  // a restart. The three entries can come only from the manifest.
  auto restarted = Manager::New(repo.Dir(), "s", session.dir, "");
  EXPECT_EQ(restarted->History().size(), 3u);
  repo.Write("f.txt", "4\n");
  restarted->RecordFileChange("f.txt", "4\n", false);
  auto fourth = restarted->CreateCheckpoint({"f.txt"}, 4, "", "", "");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->PatchFile.substr(0, 2), "4_");
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%s"}), "vorlan commit 4 - 1 files\n");

  // Leaves JSON that breaks off inside the array, as an interrupted write could. Opening such a
  // session must still work, with an empty history.
  std::ofstream(session.dir + "/checkpoints/checkpoints.json", std::ios::trunc)
      << "{\"checkpoints\": [";
  auto damaged = Manager::New(repo.Dir(), "s", session.dir, "");
  EXPECT_TRUE(damaged->History().empty());
  repo.Write("f.txt", "5\n");
  damaged->RecordFileChange("f.txt", "5\n", false);
  auto fresh = damaged->CreateCheckpoint({"f.txt"}, 5, "", "", "");
  ASSERT_TRUE(fresh);
  // Patch files from the earlier numbering may still lie in the folder. The random id in the name
  // keeps the new "1_" file apart from the old one.
  EXPECT_EQ(fresh->PatchFile.substr(0, 2), "1_");
  auto saved = UnmarshalManifest(session.Manifest());
  ASSERT_TRUE(saved);
  // The damaged text was replaced by a complete manifest holding just the new entry, not appended
  // to.
  EXPECT_EQ(saved->size(), 1u);
  EXPECT_EQ(ModeOf(session.dir + "/checkpoints/checkpoints.json"), 0644u);
}

TEST(CheckpointManifest, LayoutKeyOrderAndOmittedZeroes) {
  Checkpoint a;
  a.ID = "abcdefghijkl";
  a.CommitHash = "0123";
  a.PatchFile = "1_abcdefghijkl.patch";
  a.Files = {"a.txt"};
  // The quarter second checks the fraction: 250 milliseconds print as ".25", without trailing
  // zeros.
  a.Timestamp = base::TimePoint(std::chrono::seconds(1700000000) + std::chrono::milliseconds(250));
  a.Turn = 2;
  a.Message = "vorlan commit 1 - 1 files\n\nCo-Authored-By: Vorlan CLI (m) <agent@vorlan.invalid>";
  Checkpoint b = a;
  b.LinesAdded = 4;
  b.LinesRemoved = 1;
  b.Reverted = true;
  // Formatted with the same function as the manifest, so that the expected text holds in whatever
  // time zone the test runs. The pattern further down checks the form of the stamp itself.
  const std::string stamp = base::FormatRFC3339Nano(a.Timestamp, false);
  const std::string entryA =
      "    {\n"
      "      \"id\": \"abcdefghijkl\",\n"
      "      \"commit_hash\": \"0123\",\n"
      "      \"patch_file\": \"1_abcdefghijkl.patch\",\n"
      "      \"files\": [\n"
      "        \"a.txt\"\n"
      "      ],\n"
      "      \"timestamp\": \"" +
      stamp +
      "\",\n"
      "      \"turn\": 2,\n"
      "      \"message\": \"vorlan commit 1 - 1 files\\n\\nCo-Authored-By: Vorlan CLI (m) "
      "\\u003cagent@vorlan.invalid\\u003e\"";
  // Compares the whole text, so indentation, key order and the missing final newline are part of
  // the format. Entry b is a with the three optional keys appended.
  EXPECT_EQ(MarshalManifest({a, b}), "{\n  \"checkpoints\": [\n" + entryA + "\n    },\n" + entryA +
                                         ",\n      \"lines_added\": 4,\n      \"lines_removed\": "
                                         "1,\n      \"reverted\": true\n    }\n  ]\n}");
  // 1700000000 is 22:13:20 UTC on 14 November 2023. Zones far enough to the east are already at
  // the 15th, hence both days are accepted, while the seconds stay at 20.
  EXPECT_THAT(stamp,
              MatchesRegex("2023-11-1[45]T[0-9]{2}:[0-9]{2}:20[.]25(Z|[+-][0-9]{2}:[0-9]{2})"));
  auto back = UnmarshalManifest(MarshalManifest({a, b}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<Checkpoint>{a, b}));

  // A value of the wrong type fails the whole reading instead of being skipped: a top-level array,
  // an object where the list belongs, a number given as text, and an unreadable time.
  for (const char* bad : {"[]", "{\"checkpoints\": {}}", "{\"checkpoints\": [{\"turn\": \"2\"}]}",
                          "{\"checkpoints\": [{\"timestamp\": \"yesterday\"}]}"}) {
    EXPECT_FALSE(UnmarshalManifest(bad)) << bad;
  }
  // Unknown keys at either level are ignored and a null list is accepted, so a manifest with
  // additional fields can still be read.
  auto lenient = UnmarshalManifest(
      R"({"checkpoints": [{"id": "x", "files": null, "extra": 1}], "more": true})");
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->at(0).ID, "x");
}

TEST(CheckpointHelpers, LineStatsSkipHeadersAndBlankLines) {
  // A line that starts with "---" or "+++" counts as a header wherever it stands. The third patch
  // therefore yields 2 and 1, from "+y", "+z" and "-x", and its last line counts without a
  // newline. The backslash note about a missing newline belongs to neither side.
  struct Case {
    const char* patch;
    int64_t added, removed;
  } cases[] = {
      {"", 0, 0},
      {"diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n-old\n+new\n same\n", 1, 1},
      {"--- a/f\n+++ b/f\n---removed line that began with --\n+++added line that began with "
       "++\n-x\n+y\n+z",
       2, 1},
      {"+a\r\n\n\n-b\n", 1, 1},
      {"--- /dev/null\n+++ b/new\n@@ -0,0 +1 @@\n+only\n\\ No newline at end of file\n", 1, 0},
  };
  for (const auto& c : cases) {
    LineStats s = unifiedDiffLineStats(c.patch);
    EXPECT_EQ(s.added, c.added) << c.patch;
    EXPECT_EQ(s.removed, c.removed) << c.patch;
  }
}

TEST(CheckpointHelpers, SanitizeAndCanonicalise) {
  // Blanks are trimmed and the path is cleaned before it is judged: " ./a//b/../c " becomes "a/c",
  // and a leading slash is dropped. "a/../.." is refused because it cleans to "..", and "./"
  // because it names the root itself and no file in it.
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"a/b", "a/b"},         {" ./a//b/../c ", "a/c"},  {"/a", "a"},
      {"", std::nullopt},     {".", std::nullopt},       {"..", std::nullopt},
      {"../a", std::nullopt}, {"a/../..", std::nullopt}, {"./", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeGitRelativePath(c.in), c.out) << c.in;

  TempRepo repo;
  const std::string link = repo.Base() + "/l";
  ASSERT_EQ(::symlink(repo.Dir().c_str(), link.c_str()), 0);
  // The expected value is resolved as well, since the temporary folder may itself lie below a
  // link.
  const std::string real = std::filesystem::canonical(repo.Dir()).string();
  // Only the link exists here. It is resolved, and the missing components after it are appended as
  // they are.
  EXPECT_EQ(canonicalizeMaybeMissing(link + "/gone/deeper/f.txt"), real + "/gone/deeper/f.txt");
  EXPECT_EQ(canonicalizeMaybeMissing(link + "/./x/../y"), real + "/y");
  // Apart from the root no part of this path exists, so it comes back unchanged.
  EXPECT_EQ(canonicalizeMaybeMissing("/no-such-top-folder/x"), "/no-such-top-folder/x");
}

TEST(CheckpointHelpers, GitRootDiscovery) {
  TempRepo repo;
  std::filesystem::create_directories(repo.Dir() + "/a/b");
  EXPECT_TRUE(IsGitRepository(repo.Dir() + "/a/b"));
  auto found = discoverGitRoot(repo.Dir() + "/a/b");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->top, std::filesystem::canonical(repo.Dir()).string());
  EXPECT_EQ(found->prefix, "a/b");
  EXPECT_EQ(discoverGitRoot(repo.Dir())->prefix, "");

  // The base folder holds the repository but is not in it; discovery looks upwards, not down.
  EXPECT_FALSE(IsGitRepository(repo.Base()));
  EXPECT_FALSE(IsGitRepository(repo.Base() + "/missing"));
  // A manager can be made for a folder outside any repository. It then takes the folder itself as
  // the root, with no prefix.
  auto plain = Manager::New(repo.Base(), "s", repo.Base() + "/session", "");
  EXPECT_EQ(plain->GitRootDir(), repo.Base());
  EXPECT_EQ(plain->Prefix(), "");
}

// One git process names the work tree, the git folder and the index as
// the three asked for apart (from the top) do: from the top, a folder below
// it, one reached through a link, and a linked worktree.
TEST(CheckpointHelpers, GitPlacesAnswerAsGitAskedForEachAlone) {
  TempRepo repo;
  repo.Write("a/b/f.txt", "x\n");
  repo.Git({"add", "-A"});
  repo.Git({"commit", "-qm", "one"});
  // In a linked worktree .git is a file that points into the main repository, so the git folder
  // and the index are not at their usual place below the top.
  repo.Git({"worktree", "add", "-q", repo.Base() + "/wt"});
  const std::string link = repo.Base() + "/link";
  // The link leads to a subfolder, so "link/b" has to give the real top and the prefix "a/b", not
  // a path through the link.
  ASSERT_EQ(::symlink((repo.Dir() + "/a").c_str(), link.c_str()), 0);
  for (const std::string& dir : {repo.Dir(), repo.Dir() + "/a/b", link + "/b", repo.Base() + "/wt/a"}) {
    SCOPED_TRACE(dir);
    auto places = discoverGitPlaces(dir);
    ASSERT_TRUE(places);
    ASSERT_TRUE(*places);
    auto root = discoverGitRoot(dir);
    ASSERT_TRUE(root);
    EXPECT_EQ((*places)->root.top, root->top);
    EXPECT_EQ((*places)->root.prefix, root->prefix);
    auto ask = [&](std::vector<std::string> args) {
      auto out = RunGit(root->top, GitCommand{std::move(args), std::nullopt, {}});
      // A failed git call turns into a text that no real answer equals, so it shows up as a
      // mismatch in the comparison.
      return out ? base::TrimSpace(*out) : "<failed>";
    };
    EXPECT_EQ((*places)->gitDir, ask({"rev-parse", "--absolute-git-dir"}));
    std::string index = ask({"rev-parse", "--git-path", "index"});
    // Git may answer relative to the folder it ran in, which for this helper is the top.
    // ".git/index" thus has to be joined to the top before the two paths can be compared.
    if (!index.starts_with("/")) index = root->top + "/" + index;
    EXPECT_EQ((*places)->index, base::PathClean(index));
  }
  EXPECT_FALSE(discoverGitPlaces(repo.Base()));
}

// The places of a folder that is the top of a plain repository are read
// from its files, without git; anything else still asks git, and every
// answer is git's own.
TEST(CheckpointHelpers, GitPlacesOfAPlainTopComeWithoutGitAndAsGitSaysThem) {
  struct Case {
    const char* what;
    std::function<std::string(const TempRepo&)> setup;  // the folder asked about
    // When true, the lookup itself runs with a PATH that has no git, so success proves that no
    // process was needed. When false, just the answer is checked.
    bool withoutGit;
  };
  const std::vector<Case> cases = {
      {"the top of a plain repository", [](const TempRepo& r) { return r.Dir(); }, true},
      {"a detached head", [](const TempRepo& r) {
         // HEAD then holds a commit hash instead of the name of a branch, and the repository must
         // still count as plain.
         r.Git({"checkout", "-q", "--detach"});
         return r.Dir();
       }, true},
      {"a folder below the top", [](const TempRepo& r) { return r.Dir() + "/a"; }, false},
      {"an empty .git folder below the top, which git passes over", [](const TempRepo& r) {
         std::filesystem::create_directories(r.Dir() + "/a/.git");
         return r.Dir() + "/a";
       }, false},
      {"a linked worktree", [](const TempRepo& r) {
         r.Git({"worktree", "add", "-q", r.Base() + "/wt"});
         return r.Base() + "/wt";
       }, false},
      {"core.worktree moving the work tree", [](const TempRepo& r) {
         std::filesystem::create_directories(r.Base() + "/elsewhere");
         // The folder still looks like a plain top, but this setting makes git report another work
         // tree. Reading the layout without the configuration would give the wrong top.
         r.Git({"config", "core.worktree", r.Base() + "/elsewhere"});
         return r.Dir();
       }, false},
      {"a configuration that includes another file", [](const TempRepo& r) {
         // The work tree is moved in a second file that the repository's own configuration merely
         // includes, so the setting itself does not appear in .git/config.
         std::ofstream(r.Base() + "/more.config") << "[core]\n\tworktree = " << r.Base() << "/elsewhere\n";
         std::filesystem::create_directories(r.Base() + "/elsewhere");
         r.Git({"config", "include.path", r.Base() + "/more.config"});
         return r.Dir();
       }, false},
  };
  const vorlan::testing::TempDir nogit("no-git");  // a PATH where no git is found
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempRepo repo;
    repo.Write("a/f.txt", "x\n");
    repo.Commit("one");
    const std::string dir = c.setup(repo);
    auto ask = [&](std::vector<std::string> args) {
      auto out = RunGit(dir, GitCommand{std::move(args), std::nullopt, {}});
      return out ? base::TrimSpace(*out) : "<failed>";
    };
    // Git's own answers are collected before PATH is changed, since git cannot be started through
    // it afterwards.
    const std::string top = ask({"rev-parse", "--show-toplevel"});
    const std::string gitDir = ask({"rev-parse", "--absolute-git-dir"});
    std::string index = ask({"rev-parse", "--git-path", "index"});
    // Here git ran in the folder asked about, so a relative answer is joined to that folder and
    // not to the top.
    if (!index.starts_with("/")) index = std::filesystem::canonical(dir).string() + "/" + index;
    // Kept in an optional so that PATH changes just for the cases that ask for it. It ends with
    // the loop pass, and the next pass needs git again to build its repository.
    std::optional<vorlan::testing::ScopedEnv> noGit;
    if (c.withoutGit) noGit.emplace(std::vector<std::string>{"PATH=" + nogit.Str()});
    auto places = discoverGitPlaces(dir);
    ASSERT_TRUE(places) << places.error().Message();
    ASSERT_TRUE(*places);
    EXPECT_EQ((*places)->root.top, top);
    EXPECT_EQ((*places)->gitDir, gitDir);
    EXPECT_EQ((*places)->index, base::PathClean(index));
  }
}

TEST(CheckpointHelpers, NanoIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = NewNanoID();
    ASSERT_TRUE(id);
    // The pattern has to match the whole id, so the length is exactly 12. With 64 possible
    // characters that gives 2^72 ids, which makes a chance repeat among 200 practically
    // impossible.
    EXPECT_THAT(*id, MatchesRegex("[A-Za-z0-9_-]{12}"));
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(CheckpointAdapter, ForwardsAndReportsZeroValuesOnFailure) {
  TempRepo repo;
  repo.Write("f.txt", "one\n");
  repo.Commit("base");
  auto m = Manager::New(repo.Dir(), "s", repo.Base() + "/session", "");
  Adapter adapter(m);
  // The calls go through the interface, as an engine that knows only CheckpointCreator would make
  // them.
  CheckpointCreator& creator = adapter;
  auto failed = creator.CreateCheckpoint({"f.txt"}, 1, "", "", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no recorded file changes to checkpoint");

  repo.Write("f.txt", "one\ntwo\n");
  // The returned function records into the same manager that the interface commits from; otherwise
  // the next call would fail like the one above.
  adapter.RecordFileChangeFunc()("f.txt", "one\ntwo\n", false, "one\n");
  auto ok = creator.CreateCheckpoint({"f.txt"}, 7, "", "", "");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->ID, m->History()[0].ID);
  EXPECT_THAT(ok->Files, ElementsAre("f.txt"));
  EXPECT_EQ(ok->Turn, 7);
  EXPECT_EQ(ok->LinesAdded, 1);
  EXPECT_EQ(ok->LinesRemoved, 0);

  std::filesystem::remove(repo.Dir() + "/f.txt");
  creator.RecordFileDeletion("f.txt");
  ASSERT_TRUE(creator.CreateCheckpoint({"f.txt"}, 8, "", "", ""));
  EXPECT_FALSE(repo.TryGit({"show", "HEAD:f.txt"}));
}

// Recorders on several threads while checkpoints commit and amend: every
// final content lands in a commit.
// A change recorded for a path the caller's list lacks (one recorded while
// the caller was making its list) waits for the checkpoint that lists it;
// an ignored file, which the workspace comparison cannot see, would be lost
// otherwise.
TEST(CheckpointCommit, AChangeOfAnUnlistedPathWaitsForTheCheckpointThatListsIt) {
  TempRepo repo;
  // The folder is ignored, so a comparison of the workspace cannot show a new file in it. The
  // record is the sole trace of gen/out.txt.
  repo.Write(".gitignore", "gen/\n");
  repo.Write("x.txt", "x\n");
  repo.Commit("base");
  // An ignored output folder of many entries: the reading knows it by
  // name, so only the recorder tells of a file written there.
  for (int i = 0; i < 40; ++i) repo.Write(fmt::format("gen/old{}.txt", i), "old\n");
  auto m = Manager::New(repo.Dir(), "s", repo.Base() + "/session", "");
  repo.Write("x.txt", "x changed\n");
  m->RecordFileChange("x.txt", "x changed\n", false);
  repo.Write("gen/out.txt", "generated\n");
  m->RecordFileChange("gen/out.txt", "generated\n", true);
  // Lists x.txt alone although both changes are pending. The other record must survive this call.
  auto first = m->CreateCheckpoint({"x.txt"}, 1, "", "", "");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_THAT(first->Files, ElementsAre("x.txt"));
  // x.txt is listed again but already committed and unchanged, so the checkpoint holds only the
  // file that was waiting.
  auto second = m->CreateCheckpoint({"x.txt", "gen/out.txt"}, 2, "", "", "");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_THAT(second->Files, ElementsAre("gen/out.txt"));
  // Ignored: kept beside the commit, never on the branch.
  EXPECT_EQ(second->KeptOutside, (std::map<std::string, std::string>{{"gen/out.txt", "ignored"}}));
  EXPECT_FALSE(repo.TryGit({"cat-file", "-e", "HEAD:gen/out.txt"}));
  EXPECT_EQ(repo.Git({"show", "HEAD:x.txt"}), "x changed\n");
  // The file was recorded as new, so undoing its checkpoint deletes it. The older files in the
  // same ignored folder are not touched.
  ASSERT_TRUE(m->RevertToCheckpoint(second->ID));
  EXPECT_FALSE(std::filesystem::exists(repo.Dir() + "/gen/out.txt"));
  EXPECT_TRUE(std::filesystem::exists(repo.Dir() + "/gen/old0.txt"));
  // No commit on the branch contains the file, so its content has to come back from the copy kept
  // outside the branch.
  ASSERT_TRUE(m->ReapplyCheckpoint(second->ID));
  EXPECT_EQ(repo.Read("gen/out.txt"), "generated\n");
}

TEST(CheckpointConcurrency, RecordingDuringCheckpointsLosesNothing) {
  TempRepo repo;
  repo.Write("base.txt", "b\n");
  repo.Commit("base");
  auto m = Manager::New(repo.Dir(), "s", repo.Base() + "/session", "");
  m->SetCommitNameFunc(
      [](const std::string&, const std::string&) { return std::string("chore: step"); });
  constexpr int kThreads = 4, kRounds = 5;
  std::vector<std::string> files;
  for (int t = 0; t < kThreads; ++t) files.push_back(fmt::format("t{}.txt", t));
  std::atomic<bool> stop{false};
  std::vector<std::thread> recorders;
  for (int t = 0; t < kThreads; ++t) {
    recorders.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Each thread writes to a path of its own, so the last record of a path is known: "round
        // 4". The flag marks the first round as the creation of the file.
        m->RecordFileChange(files[t], fmt::format("round {}\n", r), r == 0);
        // Spreads the rounds out in time, so that records can arrive while a checkpoint is
        // committing or being amended.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  std::thread checkpoints([&] {
    // The result of the call is ignored in this loop, because a pass that finds no pending change
    // is refused and that is no failure here.
    while (!stop) {
      (void)m->CreateCheckpoint(files, 0, "", "", "");
      m->WaitForAmend();
    }
  });
  for (auto& r : recorders) r.join();
  stop = true;
  // Both sides are joined before the last checkpoint. It commits whatever was recorded after the
  // loop's final pass, and is refused harmlessly if that pass already took everything.
  checkpoints.join();
  (void)m->CreateCheckpoint(files, 0, "", "", "");
  m->WaitForAmend();
  for (const auto& f : files) {
    EXPECT_EQ(repo.Git({"show", "HEAD:" + f}), fmt::format("round {}\n", kRounds - 1)) << f;
  }
}

// The objects of the repository, loose and packed, as count-objects counts.
long ObjectCount(const TempRepo& repo) {
  long n = 0;
  // The verbose output is a series of "key: value" lines. Reading key and number in turn is
  // enough, and adding loose and packed objects keeps the total independent of where git stores
  // them.
  std::istringstream in(repo.Git({"count-objects", "-v"}));
  for (std::string key; in >> key;) {
    long value = 0;
    in >> value;
    if (key == "count:" || key == "in-pack:") n += value;
  }
  return n;
}

// A run's start reads the workspace without writing an object for its
// untracked files, however many or large; the checkpoint writes what it
// commits and nothing else: the one changed file's blob, its folder's and
// the top's trees, the commit.
TEST(CheckpointObjects, ARunsStartWritesNoObjectAndItsCheckpointOnlyWhatItCommits) {
  TempRepo repo;
  repo.Write("README.md", "r\n");
  repo.Commit("base");
  for (int i = 0; i < 300; ++i) repo.Write(fmt::format("gen/f{:03}.txt", i), fmt::format("file {}\n", i));
  repo.Write("big.bin", std::string(1 << 20, 'x'));
  auto m = Manager::New(repo.Dir(), "s", repo.Base() + "/session", "");
  const long before = ObjectCount(repo);
  m->BeginRun();
  EXPECT_EQ(ObjectCount(repo), before) << "the run's start";
  // With an empty list the manager relies on its own comparison with the start of the run, which
  // finds no difference here.
  EXPECT_FALSE(m->CreateCheckpoint({}, 1, "m", "", "")) << "nothing changed";
  m->BeginRun();
  EXPECT_EQ(ObjectCount(repo), before) << "a run that changed nothing, and the next start";

  repo.Write("gen/f007.txt", "changed by the run\n");
  // The edit was never recorded. It is found by comparing the workspace with the reading taken
  // when the second run began.
  auto cp = m->CreateCheckpoint({}, 2, "m", "", "");
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_THAT(cp->Files, ElementsAre("gen/f007.txt"));
  EXPECT_EQ(ObjectCount(repo), before + 4);
  // The other 299 generated files and big.bin stay untracked: the commit takes in the changed
  // file, not the folder around it.
  EXPECT_EQ(repo.Git({"ls-tree", "-r", "--name-only", "HEAD"}), "README.md\ngen/f007.txt\n");
}

// A run's start states only the first untracked files of a large tree;
// every other one is known by name, yet each way a run can change one (an
// edit, a deletion, a chmod, a link in its place) is in the checkpoint, and
// what the user changed before the run is not.
TEST(CheckpointCommit, InATreeTooLargeToStatAtARunsStartEveryChangeStillShows) {
  TempRepo repo;
  repo.Write("README.md", "r\n");
  repo.Commit("base");
  // The numbers are padded to four digits, so the order of the names is the order of the numbers
  // and f0010 is among the first files while f2500 to f2999 come late.
  auto name = [](int i) { return fmt::format("gen/f{:04}.txt", i); };
  for (int i = 0; i < 3000; ++i) repo.Write(name(i), fmt::format("file {}\n", i));
  auto m = Manager::New(repo.Dir(), "s", repo.Base() + "/session", "");
  // Must be taken as older than the run: f2600 is missing from the expected list below, although
  // it lies among the files known by name only.
  repo.Write(name(2600), "the user's edit before the run\n");
  testing::SettlePast(repo.Dir() + "/" + name(2600));
  m->BeginRun();
  repo.Write(name(2999), "edited by the run\n");
  std::filesystem::remove(repo.Dir() + "/" + name(2500));
  ::chmod((repo.Dir() + "/" + name(2800)).c_str(), 0755);
  std::filesystem::remove(repo.Dir() + "/" + name(2700));
  // Puts a link where a regular file was. It has to be committed as a link, with mode 120000, and
  // not as the content of its target.
  std::filesystem::create_symlink("f0000.txt", repo.Dir() + "/" + name(2700));
  repo.Write(name(10), "edited by the run\n");  // one of the first, stated
  auto cp = m->CreateCheckpoint({}, 1, "m", "", "");
  ASSERT_TRUE(cp) << cp.error().Message();
  std::vector<std::string> files = cp->Files;
  // Sorted so that the check depends on the set of files and not on the order in which the manager
  // found them.
  std::sort(files.begin(), files.end());
  // The deleted one was never in git and no copy of it was kept: no
  // commit shows it, and undo has nothing to bring back.
  EXPECT_THAT(files, ElementsAre(name(10), name(2500), name(2700), name(2800), name(2999)));
  // f2500 is listed in the checkpoint yet absent here, since it was deleted and had never been
  // tracked. The other four changed files have entered the tree.
  EXPECT_EQ(repo.Git({"ls-tree", "-r", "--name-only", "HEAD"}),
            "README.md\n" + name(10) + "\n" + name(2700) + "\n" + name(2800) + "\n" + name(2999) + "\n");
  EXPECT_THAT(repo.Git({"ls-tree", "HEAD", "--", name(2700), name(2800)}),
              MatchesRegex("120000 blob [0-9a-f]+\tgen/f2700.txt\n100755 blob [0-9a-f]+\tgen/f2800.txt\n"));
}

// What the language servers the engine starts write into their index
// folders is never the run's work: an untracked file there is left out at
// any depth, a file the repository already tracks there is compared like
// any other, and a folder that only resembles one is no cache.
TEST(CheckpointHelperCaches, ALanguageServersCacheIsLeftOutUnlessTheRepositoryTracksIt) {
  // The choice is made for each file, not for the folder: .metals/settings.json is taken because
  // it is tracked, while metals.mv.db beside it is left out. Names must match whole components, so
  // .metalsx, notes.metals and .cache/clangd.txt are ordinary files.
  const struct {
    std::string path;
    bool tracked;
    bool checkpointed;
  } cases[] = {
      {".cache/clangd/index/a.idx", false, false},
      {"sub/.cache/clangd/index/b.idx", false, false},
      {".clangd/index/c.idx", false, false},
      {".ccls-cache/@src/d.blob", false, false},
      {".metals/metals.mv.db", false, false},
      {"scala/app/.bloop/app.json", false, false},
      {".elixir_ls/build/e.beam", false, false},
      {".lexical/data", false, false},
      {".elixir-tools/next-ls.db", false, false},
      {".metals/settings.json", true, true},
      {".cache/other/x", false, true},
      {".metalsx/y", false, true},
      {"notes.metals", false, true},
      {".cache/clangd.txt", false, true},
  };
  TempRepo repo;
  repo.Write("README.md", "r\n");
  for (const auto& c : cases) {
    // Tracked files are written before the base commit, and the rest do not exist until the run
    // has started.
    if (c.tracked) repo.Write(c.path, "tracked\n");
  }
  repo.Commit("base");
  auto m = Manager::New(repo.Dir(), "s", repo.Base() + "/session", "");
  m->BeginRun();
  std::vector<std::string> want;
  for (const auto& c : cases) {
    // Written after the run began and without telling the manager, so the comparison of the
    // workspace has to find these files and filter them.
    repo.Write(c.path, "written during the run\n");
    if (c.checkpointed) want.push_back(c.path);
  }
  std::sort(want.begin(), want.end());
  auto cp = m->CreateCheckpoint({}, 1, "m", "", "");
  ASSERT_TRUE(cp) << cp.error().Message();
  std::vector<std::string> got = cp->Files;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vorlan::checkpoint
