// Undo, redo and squash against real git.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <set>

#include "base/json.h"
#include "checkpoint/checkpoint_testing.h"
#include "checkpoint/manager.h"

namespace vorlan::checkpoint {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempRepo;

// The comma expression calls GitTestEnvironment() while the program's globals are initialised, so
// its setup is in place before the tests here run git. The bool only gives that call somewhere to
// live.
const bool kUndoEnv = (testing::GitTestEnvironment(), true);

// Only the permission bits are kept, so a result compares directly with a value such as 0700. stat
// follows links, so a link reports the mode of its target.
mode_t UndoModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Each line keeps git's two state letters, index first and work tree second, so " D x" means x is
// in the index but missing on disk. --untracked-files=all names every file in a new folder instead
// of only the folder. An empty set means a clean tree.
std::set<std::string> StatusLines(const TempRepo& repo) {
  std::set<std::string> out;
  std::string s = repo.Git({"status", "--porcelain", "--untracked-files=all"});
  for (size_t i = 0; i < s.size();) {
    size_t nl = s.find('\n', i);
    // Empty lines are dropped. When the last line has no line end, nl is npos: substr then takes
    // the rest of the string and the next i ends the loop.
    if (nl != i) out.insert(s.substr(i, nl - i));
    i = nl == std::string::npos ? s.size() : nl + 1;
  }
  return out;
}

// What an edit tool leaves: the file on disk and the change recorded.
struct Edit {
  std::string path;
  std::optional<std::string> content;  // none: deleted
  // What the tool claims, passed on as it is; a test may set it for a file that already existed.
  bool isNew = false;
  // The earlier content as the tool reports it; none stands for a tool that kept nothing.
  std::optional<std::string> before;
  mode_t mode = 0644;
};

// Plays a whole turn: each edit reaches the disk first and is then recorded, in list order, and
// one checkpoint is made over all the paths. Paths are relative to the work tree.
Checkpoint MakeCheckpoint(const TempRepo& repo, Manager& m, const std::vector<Edit>& edits, int64_t turn) {
  std::vector<std::string> paths;
  for (const auto& e : edits) {
    paths.push_back(e.path);
    if (e.content) {
      repo.Write(e.path, *e.content, e.mode);
      m.RecordFileChange(e.path, *e.content, e.isNew, e.before);
    } else {
      std::filesystem::remove(repo.Dir() + "/" + e.path);
      m.RecordFileDeletion(e.path);
    }
  }
  auto cp = m.CreateCheckpoint(paths, turn, "m", "", "");
  EXPECT_TRUE(cp) << cp.error().Message();
  // A failed checkpoint has already failed the test above, but the test goes on with an empty
  // Checkpoint; a caller that cannot continue without a real one has to check the ID itself.
  return cp.value_or(Checkpoint{});
}

class UndoTest : public ::testing::Test {
 protected:
  // The Manager comes last, after the base commit, so a file a test writes later is not part of
  // what it found at its start. run.sh is executable so that mode handling can be seen, and base
  // lets the squash test check which commit ends up as the parent.
  void SetUp() override {
    repo.Write("keep.txt", "k1\n");
    repo.Write("run.sh", "#!/bin/sh\necho one\n", 0755);
    repo.Write("gone.txt", "bye\n");
    repo.Commit("base");
    base = repo.Head();
    m = Manager::New(repo.Dir(), "s", sessionDir, "Vorlan Desktop");
  }
  // The raw text, so a test can show that a refused operation left the manifest the same to the
  // byte.
  std::string Manifest() const { return TempRepo::ReadFile(sessionDir + "/checkpoints/checkpoints.json"); }

  TempRepo repo;
  // Built from repo, so it has to be declared after it. m is declared last and is therefore
  // released before the repository it works on.
  std::string sessionDir = repo.Base() + "/session";
  std::string base;
  std::shared_ptr<Manager> m;
};

TEST_F(UndoTest, UndoPutsTheParentBackAndRedoTheCheckpoint) {
  // One edit of each kind: a rewrite, a file in a new folder, a rewrite of an executable and a
  // deletion.
  Checkpoint cp = MakeCheckpoint(repo, *m,
                                 {{"keep.txt", "k2\n"},
                                  {"new/made.txt", "made\n", true},
                                  {"run.sh", "#!/bin/sh\necho two\n", false, std::nullopt, 0755},
                                  {"gone.txt", std::nullopt}},
                                 1);
  ASSERT_FALSE(cp.ID.empty());
  EXPECT_TRUE(StatusLines(repo).empty());
  // A mode change alone is no edit to refuse; the bits the user gave the
  // file stay.
  ::chmod((repo.Dir() + "/run.sh").c_str(), 0700);

  ASSERT_TRUE(m->RevertToCheckpoint(cp.ID));
  // Undo touches the work tree alone, so HEAD and the index still hold the checkpoint and the undo
  // shows up as unstaged changes. gone.txt is untracked because the checkpoint's commit, and with
  // it the index, no longer has it.
  EXPECT_EQ(StatusLines(repo),
            (std::set<std::string>{" D new/made.txt", " M keep.txt", " M run.sh", "?? gone.txt"}));
  EXPECT_EQ(repo.Read("keep.txt"), "k1\n");
  EXPECT_EQ(repo.Read("gone.txt"), "bye\n");
  EXPECT_EQ(repo.Read("run.sh"), "#!/bin/sh\necho one\n");
  EXPECT_EQ(UndoModeOf(repo.Dir() + "/run.sh"), 0700u);
  // The umask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  // The run deleted this file, so unlike run.sh it has no bits on disk to keep and gets the
  // default ones: 0644 under a umask of 022.
  EXPECT_EQ(UndoModeOf(repo.Dir() + "/gone.txt"), 0666u & ~umask) << "as git's checkout makes it";
  EXPECT_FALSE(std::filesystem::exists(repo.Dir() + "/new/made.txt"));
  EXPECT_EQ(repo.Head(), cp.CommitHash);
  EXPECT_TRUE(m->ListCheckpoints()[0].Reverted);
  EXPECT_THAT(Manifest(), HasSubstr("\"reverted\": true"));
  // Undoing again finds every file at a version it knows and changes nothing.
  ASSERT_TRUE(m->RevertToCheckpoint(cp.ID));

  auto redone = m->ReapplyCheckpoint(cp.ID);
  ASSERT_TRUE(redone) << redone.error().Message();
  EXPECT_TRUE(StatusLines(repo).empty());
  EXPECT_EQ(repo.Read("new/made.txt"), "made\n");
  EXPECT_FALSE(m->ListCheckpoints()[0].Reverted);
  // An active entry carries no such field at all, rather than one that is false.
  EXPECT_THAT(Manifest(), ::testing::Not(HasSubstr("reverted")));

  // A Manager rebuilt from the session folder undoes it the same way.
  auto rebuilt = Manager::New(repo.Dir(), "s", sessionDir, "Vorlan Desktop");
  // This Manager saw none of the edits being recorded, so the undo rests on the session folder and
  // git alone.
  ASSERT_TRUE(rebuilt->RevertToCheckpoint(cp.ID));
  EXPECT_EQ(repo.Read("keep.txt"), "k1\n");
  auto unknown = rebuilt->RevertToCheckpoint("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "checkpoint not found: nope");
  auto unknownRedo = rebuilt->ReapplyCheckpoint("nope");
  ASSERT_FALSE(unknownRedo);
  EXPECT_EQ(unknownRedo.error().Message(), "checkpoint not found: nope");
}

// Undo of an older run never writes over what changed since: the user's
// line, committed or not, or a later run's edit. A change elsewhere in the
// file merges with the undo (both kept, and the result says so); one in
// the undo's own lines refuses it, naming the path, with nothing written.
TEST_F(UndoTest, UndoOfAnOlderRunNeverOverwritesNewerWork) {
  const std::string lines = "one\ntwo\nthree\nfour\nfive\nsix\nseven\n";
  const std::string run1 = "one\nTWO\nthree\nfour\nfive\nsix\nseven\n";
  // Edits its own copy of the text and replaces the first match only. The searched text must be
  // there: with npos, replace would throw.
  auto with = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  // How the later change arrives: written and committed by the user, written and left in the work
  // tree, or recorded as another checkpoint of the same Manager.
  enum By { kUserCommits, kUserLeavesIt, kLaterRun };
  struct Case {
    const char* name;
    std::string later;  // a.txt after the later change
    By by;
    bool merges;
  } cases[] = {
      {"the user commits a line far from the run's", run1 + "the user's line\n", kUserCommits, true},
      {"the user leaves that line uncommitted", run1 + "the user's line\n", kUserLeavesIt, true},
      {"a later run edits another line", with(run1, "seven", "SEVEN"), kLaterRun, true},
      {"the user rewrites the run's line", with(run1, "TWO", "the user's two"), kUserCommits, false},
      {"a later run rewrites the run's line", with(run1, "TWO", "later two"), kLaterRun, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRepo r;
    r.Write("a.txt", lines);
    r.Write("b.txt", "b\n");
    r.Commit("base");
    auto mgr = Manager::New(r.Dir(), "s", r.Base() + "/session", "Vorlan Desktop");
    Checkpoint first = MakeCheckpoint(r, *mgr, {{"a.txt", run1}}, 1);
    if (c.by == kLaterRun) {
      MakeCheckpoint(r, *mgr, {{"a.txt", c.later}}, 2);
    } else {
      r.Write("a.txt", c.later);
      if (c.by == kUserCommits) r.Commit("the user's own");
    }
    // One more checkpoint on an unrelated file, so in every case the one being undone is not the
    // newest. b.txt is read at the end to show that the undo leaves other runs' files alone.
    MakeCheckpoint(r, *mgr, {{"b.txt", "b by run 2\n"}}, 3);
    auto undone = mgr->RevertToCheckpoint(first.ID);
    if (!c.merges) {
      ASSERT_FALSE(undone);
      EXPECT_EQ(undone.error().Message(),
                "cannot undo: a.txt changed since the checkpoint, and the change does not merge with the undo");
      EXPECT_THAT(RefusedPaths(undone.error()), ElementsAre("a.txt"));
      EXPECT_EQ(r.Read("a.txt"), c.later) << "nothing written";
      EXPECT_FALSE(mgr->ListCheckpoints()[0].Reverted);
      continue;
    }
    ASSERT_TRUE(undone) << undone.error().Message();
    EXPECT_THAT(undone->Merged, ElementsAre("a.txt"));
    EXPECT_EQ(r.Read("a.txt"), with(c.later, "TWO", "two")) << "run 1's edit undone, the newer change kept";
    EXPECT_TRUE(mgr->ListCheckpoints()[0].Reverted);
    EXPECT_EQ(r.Read("b.txt"), "b by run 2\n");
  }
}

// The file has a single line: k1 in the base, k2 in the checkpoint. The user's text replaces the
// k1 that the undo put back, which is the very line the redo would change, so there is nothing to
// merge. The refusal must leave the entry marked as undone, or a later redo would start from the
// wrong state.
TEST_F(UndoTest, RedoAfterAClashingEditFailsAndStaysReverted) {
  Checkpoint cp = MakeCheckpoint(repo, *m, {{"keep.txt", "k2\n"}}, 1);
  ASSERT_TRUE(m->RevertToCheckpoint(cp.ID));
  repo.Write("keep.txt", "the user's own line\n");
  auto redo = m->ReapplyCheckpoint(cp.ID);
  ASSERT_FALSE(redo);
  EXPECT_EQ(redo.error().Message(),
            "cannot redo: keep.txt changed since the undo, and the change does not merge with the redo");
  EXPECT_THAT(RefusedPaths(redo.error()), ElementsAre("keep.txt"));
  EXPECT_EQ(repo.Read("keep.txt"), "the user's own line\n");
  EXPECT_TRUE(m->ListCheckpoints()[0].Reverted);
}

// A file git has no earlier version of, whose earlier content no reading
// kept (here: made after the baseline was read, so nothing knew it), is
// left as the checkpoint has it and named; the rest is undone, and redo
// brings the rest back.
TEST_F(UndoTest, AFileWhoseEarlierContentWasNeverKeptIsLeftAsItIsAndNamed) {
  repo.Write("notes.txt", "the user's notes\n");  // untracked
  Checkpoint cp = MakeCheckpoint(repo, *m,
                                 {{"keep.txt", "k2\n"}, {"new.txt", "n\n", true}, {"notes.txt", "agent notes\n"}}, 1);
  // The edit was recorded as a change of an existing file without its earlier content, and git has
  // no version of it either.
  EXPECT_THAT(cp.UncommittedBefore, ElementsAre("notes.txt"));

  auto undone = m->RevertToCheckpoint(cp.ID);
  ASSERT_TRUE(undone) << undone.error().Message();
  // A file that cannot be restored does not fail the undo: the call succeeds, names the file here,
  // and the entry still counts as reverted.
  EXPECT_THAT(undone->Unrestored, ElementsAre("notes.txt"));
  EXPECT_EQ(repo.Read("notes.txt"), "agent notes\n");
  EXPECT_EQ(repo.Read("keep.txt"), "k1\n");
  EXPECT_FALSE(std::filesystem::exists(repo.Dir() + "/new.txt"));
  EXPECT_TRUE(m->ListCheckpoints()[0].Reverted);

  auto redone = m->ReapplyCheckpoint(cp.ID);
  ASSERT_TRUE(redone) << redone.error().Message();
  EXPECT_EQ(repo.Read("keep.txt"), "k2\n");
  EXPECT_EQ(repo.Read("new.txt"), "n\n");
  EXPECT_EQ(repo.Read("notes.txt"), "agent notes\n");
}

// Undoing a created file means deleting it, which would lose the user's edit. The refusal covers
// the whole checkpoint: keep.txt could have been restored, yet it stays at k3, and the manifest is
// not rewritten.
TEST_F(UndoTest, UndoRefusesToOverwriteWorkItDoesNotKnow) {
  Checkpoint cp = MakeCheckpoint(repo, *m, {{"keep.txt", "k3\n"}, {"new.txt", "n2\n", true}}, 1);
  repo.Write("new.txt", "edited by the user\n");
  const std::string manifest = Manifest();
  auto edited = m->RevertToCheckpoint(cp.ID);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().Message(),
            "cannot undo: new.txt changed since the checkpoint, and the change does not merge with the undo");
  EXPECT_EQ(repo.Read("keep.txt"), "k3\n");
  EXPECT_FALSE(m->ListCheckpoints()[0].Reverted);
  EXPECT_EQ(Manifest(), manifest);
}

// What a run changes without any tool recording it (a shell command, the
// external agent's own tools) is in its checkpoint: the commit is the
// workspace, less what the ignore rules hide, what changed before the run
// began and the user's staged work. Undo puts each file back and deletes
// only the file that the baseline did not have.
TEST_F(UndoTest, ChangesNobodyRecordedAreCheckpointedAndUndone) {
  repo.Write(".gitignore", "build/\n");
  repo.Commit("ignore");
  repo.Write("untracked.txt", "there before the run\n");
  repo.Write("before-run.txt", "changed before the run\n");
  repo.Write("keep.txt", "the user's staged edit\n");
  repo.Git({"add", "keep.txt"});
  // Everything written above belongs to the baseline that this call takes. before-run.txt is not
  // touched again, so it must show up neither in the checkpoint nor in its undo.
  m->BeginRun();

  repo.Write("run.sh", "#!/bin/sh\necho two\n", 0755);  // modified
  std::filesystem::remove(repo.Dir() + "/gone.txt");       // deleted
  repo.Write("made.txt", "made by the run\n");             // created
  repo.Write("untracked.txt", "rewritten by the run\n");   // existed untracked
  repo.Write("build/out.o", "ignored\n");
  repo.Write("keep.txt", "the user's staged edit\nand more\n");
  auto cp = m->CreateCheckpoint({}, 1, "m", "", "");
  ASSERT_TRUE(cp) << cp.error().Message();
  // The list has two sorted parts: the four paths in the commit, then the two kept beside it.
  EXPECT_THAT(cp->Files, ElementsAre("gone.txt", "made.txt", "run.sh", "untracked.txt", "build/out.o", "keep.txt"));
  // The ignored file and the one the user staged are kept beside the
  // commit: neither reaches the branch.
  EXPECT_EQ(cp->KeptOutside, (std::map<std::string, std::string>{{"build/out.o", "ignored"}, {"keep.txt", "staged"}}));
  // Being listed does not mean that a file existed before the run: build/out.o was made by it, and
  // the undo below deletes it instead of restoring anything.
  EXPECT_THAT(cp->UncommittedBefore, ElementsAre("build/out.o", "keep.txt", "untracked.txt"));
  EXPECT_EQ(repo.Git({"ls-tree", "-r", "--name-only", "HEAD"}),
            ".gitignore\nkeep.txt\nmade.txt\nrun.sh\nuntracked.txt\n");
  EXPECT_EQ(repo.Git({"show", "HEAD:run.sh"}), "#!/bin/sh\necho two\n");
  EXPECT_EQ(repo.Git({"show", "HEAD:untracked.txt"}), "rewritten by the run\n");
  EXPECT_EQ(repo.Git({"show", "HEAD:keep.txt"}), "k1\n") << "the user's staged work stays theirs";
  EXPECT_EQ(repo.Git({"diff", "--cached", "--name-only"}), "keep.txt\n");

  // Nothing changed since: the next checkpoint has nothing to commit.
  auto again = m->CreateCheckpoint({}, 2, "m", "", "");
  // An unchanged workspace gives an error, not an empty checkpoint, so callers must expect this
  // result after a run that changed nothing.
  ASSERT_FALSE(again);

  auto undone = m->RevertToCheckpoint(cp->ID);
  ASSERT_TRUE(undone) << undone.error().Message();
  EXPECT_EQ(repo.Read("run.sh"), "#!/bin/sh\necho one\n");
  EXPECT_EQ(repo.Read("gone.txt"), "bye\n");
  EXPECT_FALSE(std::filesystem::exists(repo.Dir() + "/made.txt"));
  // No tool reported this content and git never had it; it comes from the reading made when the
  // run began.
  EXPECT_EQ(repo.Read("untracked.txt"), "there before the run\n");
  EXPECT_FALSE(std::filesystem::exists(repo.Dir() + "/build/out.o"));
  // Back to the text the user staged, not to the k1 in HEAD: undo goes to the state at the start
  // of the run, which may differ from the last commit.
  EXPECT_EQ(repo.Read("keep.txt"), "the user's staged edit\n");
  EXPECT_EQ(repo.Read("before-run.txt"), "changed before the run\n");
  EXPECT_EQ(repo.Git({"diff", "--cached", "--name-only"}), "keep.txt\n");
  ASSERT_TRUE(m->ReapplyCheckpoint(cp->ID));
  // Redo also has to bring back the files kept outside the commit, which the commit alone could
  // not supply.
  EXPECT_EQ(repo.Read("build/out.o"), "ignored\n");
  EXPECT_EQ(repo.Read("keep.txt"), "the user's staged edit\nand more\n");
}

// An edit tool that calls a file it overwrote "created" does not make undo
// delete it when the file was there, untracked, before the run.
TEST_F(UndoTest, AWrongCreatedFlagNeverDeletesAnUntrackedFile) {
  repo.Write("notes.txt", "the user's notes\n");
  m->BeginRun();
  // Both files carry the created flag. Only the baseline tells them apart: it has notes.txt, which
  // is restored, and lacks new.txt, which is deleted.
  Checkpoint cp = MakeCheckpoint(repo, *m, {{"notes.txt", "agent notes\n", true}, {"new.txt", "n\n", true}}, 1);
  EXPECT_THAT(cp.UncommittedBefore, ElementsAre("notes.txt"));
  ASSERT_TRUE(m->RevertToCheckpoint(cp.ID));
  EXPECT_EQ(repo.Read("notes.txt"), "the user's notes\n");
  EXPECT_FALSE(std::filesystem::exists(repo.Dir() + "/new.txt"));
}

TEST_F(UndoTest, AFileGitConvertsIsComparedAsGitStoresIt) {
  repo.Write(".gitattributes", "crlf.txt text eol=crlf\n");
  repo.Write("crlf.txt", "one\r\n");
  repo.Commit("crlf");
  Checkpoint cp = MakeCheckpoint(repo, *m, {{"crlf.txt", "two\n"}}, 1);
  // Checked out again: on disk it has CRLF line ends, in the checkpoint
  // plain ones.
  std::filesystem::remove(repo.Dir() + "/crlf.txt");
  repo.Git({"checkout", "--", "crlf.txt"});
  // The bytes on disk now differ from the "two\n" that was recorded. A plain byte comparison would
  // take this for a user's edit; converted the way git stores it, the content is the checkpoint's.
  ASSERT_EQ(repo.Read("crlf.txt"), "two\r\n");
  auto undone = m->RevertToCheckpoint(cp.ID);
  ASSERT_TRUE(undone) << undone.error().Message();
  // The restored file has the stored form with a plain line end, not the CRLF a checkout would
  // write.
  EXPECT_EQ(repo.Read("crlf.txt"), "one\n");
}

TEST_F(UndoTest, AnUntrackedFileGetsItsPreimageBack) {
  repo.Write("notes.txt", "the user's notes\n");
  // Two edits in one turn: the first one's earlier content is kept.
  m->RecordFileChange("notes.txt", "agent draft\n", false, "the user's notes\n");
  // This second record names the agent's own draft as the earlier content. Taking the latest value
  // would make undo restore the draft and lose the user's text.
  Checkpoint cp = MakeCheckpoint(repo, *m, {{"notes.txt", "agent notes\n", false, "agent draft\n"}}, 1);
  const std::string preimage = sessionDir + "/checkpoints/preimages/" + cp.ID + "/notes.txt";
  EXPECT_EQ(TempRepo::ReadFile(preimage), "the user's notes\n");
  // The file and its folder are open to the owner alone, since they hold content the user never
  // gave to git.
  EXPECT_EQ(UndoModeOf(preimage), 0600u);
  EXPECT_EQ(UndoModeOf(sessionDir + "/checkpoints/preimages/" + cp.ID), 0700u);

  auto undone = m->RevertToCheckpoint(cp.ID);
  ASSERT_TRUE(undone) << undone.error().Message();
  EXPECT_EQ(repo.Read("notes.txt"), "the user's notes\n");
  auto redone = m->ReapplyCheckpoint(cp.ID);
  ASSERT_TRUE(redone) << redone.error().Message();
  EXPECT_EQ(repo.Read("notes.txt"), "agent notes\n");

  // Undone once more, so that the user's next edit lands on the restored notes and the redo has to
  // refuse.
  ASSERT_TRUE(m->RevertToCheckpoint(cp.ID));
  repo.Write("notes.txt", "the user wrote more\n");
  auto changed = m->ReapplyCheckpoint(cp.ID);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(),
            "cannot redo: notes.txt changed since the undo, and the change does not merge with the redo");
  EXPECT_EQ(repo.Read("notes.txt"), "the user wrote more\n");
}

TEST_F(UndoTest, ATamperedManifestEntryIsRefusedBeforeAnyFileChanges) {
  Checkpoint cp = MakeCheckpoint(repo, *m, {{"keep.txt", "k2\n"}}, 1);
  const std::string path = sessionDir + "/checkpoints/checkpoints.json";
  // Each case starts from this copy, so only one field is wrong at a time.
  const std::string good = TempRepo::ReadFile(path);
  struct Case {
    const char* name;
    std::function<void(base::Json&)> change;
    std::string error;
  } cases[] = {
      {"path above the top", [](base::Json& e) { e["files"].push_back("../x"); }, "invalid checkpoint entry ../x"},
      {"untracked path above the top", [](base::Json& e) { e["untracked_before"] = {"../../x"}; },
       "invalid checkpoint entry ../../x"},
      {"patch file with a folder", [](base::Json& e) { e["patch_file"] = "../1_abcdefghijkl.patch"; },
       "invalid checkpoint entry ../1_abcdefghijkl.patch"},
      {"unknown commit", [](base::Json& e) { e["commit_hash"] = std::string(40, 'a'); },
       "invalid checkpoint entry " + std::string(40, 'a')},
      {"not a hash", [](base::Json& e) { e["commit_hash"] = "HEAD~1"; }, "invalid checkpoint entry HEAD~1"},
  };
  for (const auto& c : cases) {
    base::Json doc = base::ParseJSON(good).value();
    c.change(doc["checkpoints"][0]);
    std::ofstream(path, std::ios::trunc) << doc.dump(2);
    // A new Manager has to read the changed file. The entry is still loaded and listed; it is
    // checked when undo or redo uses it.
    auto tampered = Manager::New(repo.Dir(), "s", sessionDir, "");
    ASSERT_EQ(tampered->ListCheckpoints().size(), 1u) << c.name;
    auto undo = tampered->RevertToCheckpoint(cp.ID);
    ASSERT_FALSE(undo) << c.name;
    EXPECT_EQ(undo.error().Message(), c.error) << c.name;
    auto redo = tampered->ReapplyCheckpoint(cp.ID);
    ASSERT_FALSE(redo) << c.name;
    EXPECT_EQ(redo.error().Message(), c.error) << c.name;
    EXPECT_EQ(repo.Read("keep.txt"), "k2\n") << c.name;
  }
  // A folder replaced by a link out of the work tree is no place to write.
  std::ofstream(path, std::ios::trunc) << good;
  Checkpoint deep = MakeCheckpoint(repo, *m, {{"d/f.txt", "f\n", true}}, 2);
  // With d now a link, d/f.txt would resolve to a file in elsewhere. The entry's path is well
  // formed, so looking at the string alone would not catch this; the folders on disk have to be
  // checked too.
  std::filesystem::remove_all(repo.Dir() + "/d");
  std::filesystem::create_directories(repo.Base() + "/elsewhere");
  std::filesystem::create_directory_symlink(repo.Base() + "/elsewhere", repo.Dir() + "/d");
  auto linked = Manager::New(repo.Dir(), "s", sessionDir, "")->RevertToCheckpoint(deep.ID);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "invalid checkpoint entry d/f.txt");
}

// ---- squash ----

TEST_F(UndoTest, SquashFoldsTheActiveCheckpointsAndLeavesTheUsersIndex) {
  std::vector<Checkpoint> cps;
  for (int i = 1; i <= 4; ++i)
    cps.push_back(MakeCheckpoint(repo, *m, {{fmt::format("f{}.txt", i), fmt::format("line {}\nmore\n", i), true}}, i));
  // Leaves three active checkpoints out of four, with the undone one between them in the branch's
  // history.
  ASSERT_TRUE(m->RevertToCheckpoint(cps[1].ID));
  repo.Write("other.txt", "staged by the user\n");
  repo.Git({"add", "other.txt"});

  // Carries the arguments out of the callback, which may run on another thread. A second call
  // would throw, because a promise can be set only once.
  std::promise<std::string> askedWith;
  m->SetCommitNameFunc([&](const std::string& summary, const std::string& detail) {
    askedWith.set_value(summary + "|" + detail);
    return std::string("Add four files\n\nA body.");
  });
  auto subject = m->SquashCheckpoints("the conversation", "");
  ASSERT_TRUE(subject) << subject.error().Message();
  // The call returns a provisional subject that counts the active entries. The name from the
  // callback arrives later through an amend, so the final message and hash can be read only after
  // WaitForAmend.
  EXPECT_EQ(*subject, "squash: 3 commits");
  m->WaitForAmend();
  EXPECT_EQ(askedWith.get_future().get(), "the conversation|");

  auto h = m->ListCheckpoints();
  // The undone entry stays as it was and comes first. The three active ones become a single entry
  // with the ID and patch file of the oldest and the turn and time of the newest.
  ASSERT_EQ(h.size(), 2u);
  Checkpoint undone = cps[1];
  undone.Reverted = true;
  EXPECT_EQ(h[0], undone);
  EXPECT_EQ(h[1].ID, cps[0].ID);
  EXPECT_EQ(h[1].PatchFile, cps[0].PatchFile);
  EXPECT_EQ(h[1].Turn, 4);
  EXPECT_EQ(h[1].Timestamp, cps[3].Timestamp);
  EXPECT_THAT(h[1].Files, ElementsAre("f1.txt", "f3.txt", "f4.txt"));
  // Two lines from each of the three active files; f2.txt is undone and not counted.
  EXPECT_EQ(h[1].LinesAdded, 6);
  EXPECT_FALSE(h[1].Reverted);
  const std::string trailer = "Co-Authored-By: Vorlan Desktop (m) <agent@vorlan.invalid>";
  EXPECT_EQ(h[1].Message, "Add four files\n\nA body.\n\n" + trailer);
  EXPECT_EQ(h[1].CommitHash, repo.Head());
  // One line end closes the stored message and git log adds the other.
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%B"}), h[1].Message + "\n\n");
  EXPECT_EQ(repo.Git({"rev-parse", "HEAD^"}), base + "\n");
  // The squashed commit holds every checkpoint's content, the undone one's
  // too; the user's staged file stays staged and out of it.
  EXPECT_EQ(repo.Git({"show", "--format=", "--name-only", "HEAD"}), "f1.txt\nf2.txt\nf3.txt\nf4.txt\n");
  EXPECT_EQ(repo.Git({"diff", "--cached", "--name-only"}), "other.txt\n");
  // f2.txt is in the squashed commit but was removed from disk by its undo, so it still shows as
  // an unstaged deletion.
  EXPECT_EQ(StatusLines(repo), (std::set<std::string>{"A  other.txt", " D f2.txt"}));
  // Equality with h shows that the hash and message from the amend reached the session folder, not
  // just this Manager's memory.
  EXPECT_EQ(Manager::New(repo.Dir(), "s", sessionDir, "")->ListCheckpoints(), h);
  // One active entry is nothing to squash.
  auto again = m->SquashCheckpoints("x", "");
  ASSERT_TRUE(again);
  // This counts as success with an empty subject, so a caller has to tell it apart from both an
  // error and a real squash.
  EXPECT_EQ(*again, "");
}

TEST_F(UndoTest, SquashMessageListsEachSubjectAndTheAmendNeverRewritesALaterCommit) {
  Checkpoint a = MakeCheckpoint(repo, *m, {{"a.txt", "a\n", true}}, 1);
  Checkpoint b = MakeCheckpoint(repo, *m, {{"b.txt", "b\n", true}}, 2);
  // Holds the naming callback back until the user's commit exists, which fixes the order without
  // any sleeping. The future is shared because std::function needs a callable that can be copied,
  // and a plain future cannot be.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  m->SetCommitNameFunc([released](const std::string&, const std::string&) {
    released.wait();
    return std::string("A title");
  });
  // Returns although the callback is still waiting, so naming must not run on the caller's thread:
  // this test would hang if it did.
  auto subject = m->SquashCheckpoints("s", "");
  ASSERT_TRUE(subject) << subject.error().Message();
  const std::string squashHash = m->ListCheckpoints()[0].CommitHash;
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%B"}),
            "squash: 2 commits\n\n- vorlan commit 1 - 1 files\n- vorlan commit 2 - 1 files\n\n"
            "Co-Authored-By: Vorlan Desktop (m) <agent@vorlan.invalid>\n\n");
  repo.Write("mine.txt", "mine\n");
  repo.Commit("the user's commit");
  release.set_value();
  m->WaitForAmend();
  // An amend rewrites whatever HEAD points to. By now that is the user's commit, so the late title
  // has to be dropped and the squash keeps its provisional message and hash.
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%s"}), "the user's commit\n");
  EXPECT_EQ(m->ListCheckpoints()[0].CommitHash, squashHash);
  EXPECT_EQ(repo.Git({"rev-parse", "HEAD^"}), squashHash + "\n");
  (void)a;
  (void)b;
}

TEST_F(UndoTest, SquashRefusesAForeignCommitAndARootCheckpoint) {
  MakeCheckpoint(repo, *m, {{"a.txt", "a\n", true}}, 1);
  repo.Write("mine.txt", "mine\n");
  repo.Commit("the user's commit");
  const std::string userCommit = repo.Head();
  MakeCheckpoint(repo, *m, {{"b.txt", "b\n", true}}, 2);
  const std::string head = repo.Head();
  auto refused = m->SquashCheckpoints("s", "");
  ASSERT_FALSE(refused);
  // The user's commit lies between the two checkpoints, so folding them would swallow it. The
  // message gives the first 12 digits of its hash.
  EXPECT_EQ(refused.error().Message(),
            "cannot squash: commit " + userCommit.substr(0, 12) + " is not a checkpoint of this session");
  EXPECT_EQ(repo.Head(), head);
  EXPECT_EQ(m->ListCheckpoints().size(), 2u);

  // This repository starts without a commit, so its first checkpoint has no parent to reset to.
  // Git's own failure is passed on, and both entries stay listed.
  TempRepo fresh;
  auto rootManager = Manager::New(fresh.Dir(), "s", fresh.Base() + "/session", "");
  MakeCheckpoint(fresh, *rootManager, {{"a.txt", "a\n", true}}, 1);
  MakeCheckpoint(fresh, *rootManager, {{"b.txt", "b\n", true}}, 2);
  auto root = rootManager->SquashCheckpoints("s", "");
  ASSERT_FALSE(root);
  EXPECT_THAT(root.error().Message(), StartsWith("git reset --soft: "));
  EXPECT_EQ(rootManager->ListCheckpoints().size(), 2u);
}

// ---- the run gate ----

class FakeRunGate : public RunGate {
 public:
  // Refuses while a run is active and changes nothing in that case, so holds counts the successful
  // holds only.
  bool TryHoldForCheckpoints() override {
    std::lock_guard lock(mu);
    if (running) return false;
    ++holds;
    held = true;
    return true;
  }
  void ReleaseForCheckpoints() override {
    std::lock_guard lock(mu);
    held = false;
  }
  std::mutex mu;
  bool running = false;
  bool held = false;
  int holds = 0;
};

TEST_F(UndoTest, ARunHoldingTheGateRefusesUndoRedoAndSquash) {
  Checkpoint a = MakeCheckpoint(repo, *m, {{"keep.txt", "k2\n"}}, 1);
  MakeCheckpoint(repo, *m, {{"b.txt", "b\n", true}}, 2);
  auto gate = std::make_shared<FakeRunGate>();
  m->SetRunGate(gate);
  gate->running = true;
  const std::string head = repo.Head(), manifest = Manifest();
  auto undo = m->RevertToCheckpoint(a.ID);
  // This checkpoint is not undone, so a redo would have nothing to do; the answer is about the run
  // all the same, which shows that the gate is asked first.
  auto redo = m->ReapplyCheckpoint(a.ID);
  auto squash = m->SquashCheckpoints("s", "");
  ASSERT_FALSE(undo);
  ASSERT_FALSE(redo);
  ASSERT_FALSE(squash);
  EXPECT_EQ(undo.error().Message(), "cannot undo a checkpoint while the agent is running");
  EXPECT_EQ(redo.error().Message(), "cannot redo a checkpoint while the agent is running");
  EXPECT_EQ(squash.error().Message(), "cannot squash checkpoints while the agent is running");
  EXPECT_EQ(repo.Read("keep.txt"), "k2\n");
  EXPECT_EQ(repo.Head(), head);
  EXPECT_EQ(Manifest(), manifest);

  // Without a run the gate is held for the whole undo and released after.
  gate->running = false;
  ManagerOptions watched;
  bool heldWhileChanging = false;
  // Called in the middle of the undo, this samples the gate at a moment the test could not
  // otherwise see. The hook is passed in at construction, hence the new Manager below.
  watched.onChecked = [&] { heldWhileChanging = gate->held; };
  auto rebuilt = Manager::New(repo.Dir(), "s", sessionDir, "", watched);
  rebuilt->SetRunGate(gate);
  ASSERT_TRUE(rebuilt->RevertToCheckpoint(a.ID));
  EXPECT_TRUE(heldWhileChanging);
  EXPECT_FALSE(gate->held);
  // One hold spans the whole undo. The three refusals above are not counted, and setting the gate
  // does not take it.
  EXPECT_EQ(gate->holds, 1);
}

TEST_F(UndoTest, TheAdapterSquashesForTheAgent) {
  MakeCheckpoint(repo, *m, {{"a.txt", "a\n", true}}, 1);
  MakeCheckpoint(repo, *m, {{"b.txt", "b\n", true}}, 2);
  auto adapter = std::make_shared<Adapter>(m);
  std::shared_ptr<CheckpointCreator> creator = adapter;
  // Code that holds only a CheckpointCreator finds out by this cast whether it can squash as well.
  // The cast gives null if Adapter no longer implements both interfaces.
  auto* squasher = dynamic_cast<CheckpointSquasher*>(creator.get());
  ASSERT_NE(squasher, nullptr);
  auto subject = squasher->SquashCheckpoints("s", "");
  ASSERT_TRUE(subject) << subject.error().Message();
  EXPECT_EQ(*subject, "squash: 2 commits");
}

TEST(CheckpointSums, CollectAllFilesKeepsFirstAppearance) {
  Checkpoint a, b;
  a.Files = {"x", "y"};
  a.LinesAdded = 2;
  b.Files = {"y", "z", "x"};
  b.LinesAdded = 1;
  b.LinesRemoved = 4;
  // x and y come from a, and only z is new in b. The order matters, since a squashed entry's file
  // list is compared in order too.
  EXPECT_THAT(collectAllFiles({a, b}), ElementsAre("x", "y", "z"));
  EXPECT_EQ(sumLines({a, b}).added, 3);
  EXPECT_EQ(sumLines({a, b}).removed, 4);
}

}  // namespace
}  // namespace vorlan::checkpoint
