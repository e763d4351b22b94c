// Git checkpoints of one session: what a run changes in the workspace
// becomes a commit on the current branch of the user's repository, one
// commit per checkpoint, with a patch file per checkpoint and the manifest
// "checkpoints/checkpoints.json" in the session folder.
//
// What a checkpoint holds. The Manager keeps a baseline: the workspace as
// git sees it (every path "git status" lists under the root against HEAD:
// tracked changes, paths the user staged with the index's blob, untracked
// files, and ignored ones -- file by file outside folders of many entries,
// which are known by name: a dependency or build output folder), each path with its
// kind (file, executable, symbolic link) and the stat data git keeps (size,
// mtime, ctime, inode, mode) -- of untracked files only the first few
// thousand, the rest by name (packed in one list, a few dozen bytes each)
// and the time the reading began, since a change stamps a file's ctime
// with the time of the change; a later reading keeps as names those whose
// stamps are still older --, taken when
// it starts, when a run starts
// (BeginRun; with baselineBeforeFirstChange at the run's first step that may
// change files, BeforeChange, and never for a run without one) and after
// each checkpoint, undo, redo and squash. Taking it
// costs what "git status" costs: nothing is hashed but a racily clean file
// (changed in the tick of the reading) and nothing is written to the object
// store; the only content read is that of small files git has no copy of
// (untracked ones, and ones changed since HEAD), within a budget, so an
// undo can put them back. A checkpoint compares the workspace with that baseline, hashing
// only the paths whose stat data changed and storing only the blobs it
// commits, so a change made by any means (an edit tool, a shell command,
// the external coding agent's own tools) is in it, with the mode and link
// git would record; a file that became a folder (or the reverse) is
// replaced in the commit; the engine's own home folder and the language
// servers' index folders are left out. Three kinds of change never go
// into the commit but are kept beside it in the session folder, their
// content before and after (KeptOutside): an ignored file (the ignore
// rules exclude it, whoever wrote it), a path the user had staged (its
// staged version stays the user's to commit), and a file inside a
// submodule or a repository nested in the work tree. What could not be
// kept at all (too large, inside an ignored folder of many entries) is
// named on the checkpoint (NotKept). While a run goes its baseline is
// kept in the session folder ("checkpoints/open-run", run_journal.cc),
// written before BeginRun returns (a run not read yet keeps one naming
// its owner alone, read by BeforeChange before it returns), so a run that
// ended without its checkpoint is checkpointed by the next Manager or run. Edits the
// tools record (their new content or deletion) are kept as pending changes
// too: a recorded path the comparison does not see changed (an ignored
// file, a file the recorder wrote elsewhere) is committed with its recorded
// content. Whether a file is new comes from the baseline, not from the
// recorder, wherever git can see the path: a file that existed untracked
// (or changed and not committed) keeps its earlier content as the
// checkpoint's pre-image, and only a file absent from the baseline counts
// as created. Each committed file's permission bits before and in the
// checkpoint are kept with it, since git keeps only the executable bit.
// CreateCheckpoint writes the
// blobs into a private index (the user's index and staged work are never
// committed), diffs, writes the tree, commits it with HEAD as parent and
// moves HEAD only if it still names that parent. While the user's rebase,
// merge, cherry-pick, revert or bisect is under way, and when the commit
// would change nothing on the branch (a "git reset --hard" that destroyed
// uncommitted work ends at HEAD), the commit is kept aside instead, under
// refs/vorlan/checkpoints/<id>, HEAD and the user's index untouched, and the
// checkpoint says why (KeptAside); undo and redo work the same. Nothing in the repository
// but new objects changes before the ref moves. Changes the user makes
// during a run cannot be told from the agent's and are in its checkpoint,
// except, with baselineBeforeFirstChange, those made before the run's first
// step that may change files: a run that only reads checkpoints nothing.
//
// The user's index follows the ref as "git commit" keeps it: the Manager
// takes the index's lock file (O_CREAT|O_EXCL on "<index>.lock", retried
// for a short while, then the checkpoint fails with the branch where it
// was), writes the updated index into the lock (a committed path takes its
// new entry only where the user's entry still equalled the old HEAD's, so
// staged work stays staged), moves the ref, then renames the lock over the
// index. A journal beside the lock ("<index>.vorlan-checkpoint": owner pid,
// lock inode, old and new commit) lets the next Manager finish or undo a
// checkpoint whose process died holding the lock: with the ref moved the
// lock becomes the index, otherwise it is removed, so the repository ends
// with the old ref and old index or the new ref and new index. Working-tree
// files are never written, deleted or checked out here; "git status" runs
// without optional locks, so it never takes the index lock either.
//
// The checkpoint's commits and title amends carry the agent's identity
// ("Vorlan Agent" and the agent e-mail, as -c user.name/-c user.email), so
// they never depend on the user's git configuration.
//
// When a commit-title function is installed, each checkpoint starts an amend
// task that asks it for a title (outside every lock) and rewrites the
// checkpoint's commit with it, keeping its tree, parents and author, but
// only while HEAD still names that commit.
//
// Undo, redo and squash (undo.cc, squash.cc) act on checkpoints already
// made and never destroy the user's work. Undo moves each of the
// checkpoint's paths from the version it made (the commit's, or the new
// content kept beside it) to the version before it (the parent's, or the
// pre-image kept), redo back; both check every path before they change
// one: a path holding the version it moves from is moved, one changed
// since (by the user, committed or not, or by a later run) is written as
// git's clean three-way merge of that change and this one, and anything
// else refuses the whole operation, naming the paths (UndoRefusal). They
// write through a journal in the session folder ("checkpoints/undo-journal"):
// every new content is written beside its file and synced first, then the
// files are renamed in and deleted ones unlinked, so a process killed at
// any step leaves the work tree as before (the next Manager removes the
// temporary files) or as after (the next Manager finishes the moves a
// committed journal lists, and sets the mark). Squash folds only
// this session's checkpoint commits: it builds the new commit from HEAD's
// tree with "commit-tree" and moves HEAD with a compare-and-swap
// "update-ref", so the user's index and working tree are left alone. All
// three hold the run gate (SetRunGate) for their whole run and fail while an
// agent run holds it.
//
// The record survives a kill too: a checkpoint's entry is written to
// "checkpoints/committing" before its ref moves and removed once the
// manifest holds it, so a commit that reached the branch of a process that
// died in between becomes the history's entry at the next start. A run
// whose session folder cannot take a write does not start (BeginRun), and
// temporary files writers left in the session folder when they died go at
// the next start.
//
// Where things are: the baseline and the comparison (workspace_changes.cc),
// the commit itself (manager.cc: CreateCheckpoint, then commitStaged runs
// write-tree and commit-tree into the private index), the ref and index
// move under the user's index lock with its journal (index_lock.cc), the
// run's journal and the record of a checkpoint being published
// (run_journal.cc), the manifest (manifest.cc), undo and redo with their
// journal (undo.cc), squash (squash.cc). vorlan-checkpoint-crash-child (built with
// the tests, installed nowhere) is the checkpoint the crash test kills
// between steps (and undoes or redoes between the steps of that).
// checkpoint.h is the contract the agent holds.
//
// Runs sharing the work tree (two threads of the desktop in one project, a
// thread and its sub-agents, runs of several processes in one folder;
// concurrent_runs.cc): each run keeps an entry under the git folder from
// BeginRun to its checkpoint, with the paths its tools recorded and when
// each of its tool calls ran (ToolCallStarted/ToolCallEnded) and what it
// was asked. A checkpoint leaves out what the other live runs made: paths
// they recorded, and changes stamped during their calls and none of its
// own (during calls of both: theirs when only their call names the file,
// or, when neither or both do, when their call began last).
// A path HEAD already holds as it is now, after a commit someone else made
// during the run, is no change of the run either. Checkpoint commits and
// title amends of every Manager of the work tree take one lock (a process
// mutex and an flock in the git folder) from the workspace's reading to the
// ref's move, so two runs never commit on one parent; a HEAD the user
// moved in between is retried on top of their commit.
//
// Threads: every method is safe from any thread. mu guards the history, seq,
// the title function and every git command, so one Manager's git commands
// never overlap; pendingMu guards the pending changes only, so recording
// never waits for git; runEntryMu guards the run's entry. Lock order: mu,
// then the commit lock, then pendingMu or runEntryMu. Amend tasks are
// detached threads holding the Manager; WaitForAmend waits for those
// started so far.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gostr.h"
#include "checkpoint/checkpoint.h"

namespace vorlan::checkpoint {

// The agent's commit e-mail address, in the co-author trailer and in the
// identity (kFallbackUserName and the address) of every commit and amend the
// Manager makes.
inline constexpr const char* kDefaultAgentEmail = "agent@vorlan.invalid";
inline constexpr const char* kFallbackUserName = "Vorlan Agent";
inline constexpr const char* kDefaultClientName = "Vorlan CLI";

// Why a change is kept beside its checkpoint's commit.
inline constexpr const char* kOutsideIgnored = "ignored";  // the user's ignore rules exclude it
inline constexpr const char* kOutsideStaged = "staged";    // the user had staged work on it
inline constexpr const char* kOutsideNested = "submodule";  // inside a submodule or nested repository
// The folder of refs that keeps a checkpoint commit not put on the branch.
inline constexpr const char* kKeptAsideRefs = "refs/vorlan/checkpoints/";
// Why a checkpoint is kept aside when nothing of it goes on the branch:
// what the run changed is outside the commit, or the branch already holds
// the run's end state.
inline constexpr const char* kKeptAsideNothingForBranch = "the branch already holds the run's end state";

struct Checkpoint {
  std::string ID;
  std::string CommitHash;
  std::string PatchFile;
  std::vector<std::string> Files;
  base::TimePoint Timestamp{};
  int64_t Turn = 0;
  std::string Message;
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;
  bool Reverted = false;
  // Paths whose version before the checkpoint the parent commit does not
  // hold: files the user had untracked, or had changed or deleted without
  // committing (an untracked file the run deleted is one too, though the
  // commit cannot show it). Undo puts back the pre-image kept for each (in
  // the checkpoints folder) and leaves one without a pre-image as it is,
  // naming it; redo writes the checkpoint's version only over what undo put
  // back.
  std::vector<std::string> UncommittedBefore;
  // Of those, the paths that were absent before the checkpoint (the user
  // had deleted a committed file): undo deletes them again.
  std::vector<std::string> AbsentBefore;
  // The permission bits of committed regular files before the checkpoint
  // (where the workspace's reading listed the path) and in it: git keeps
  // only the executable bit, and undo and redo give back all of them.
  std::map<std::string, uint32_t> ModesBefore;
  std::map<std::string, uint32_t> ModesAfter;
  // Made from the journal of a run that ended without its own checkpoint
  // (its process killed, its turn loop failed), when the next run or
  // Manager of the session started.
  bool Interrupted = false;
  // Paths whose change is kept beside the commit, in the checkpoints
  // folder, rather than in it, each with why (kOutsideIgnored,
  // kOutsideStaged, kOutsideNested): undo writes back the pre-image kept
  // for each (or deletes one listed in AbsentBefore), redo the new content
  // kept for it (or deletes one listed in AbsentAfter). Each is in Files.
  std::map<std::string, std::string> KeptOutside;
  std::vector<std::string> AbsentAfter;
  // Paths the run deleted or changed whose earlier version could not be
  // kept (too large for the reading's budget, inside an ignored folder of
  // many entries, named with a final "/"): undo leaves them as they are.
  std::vector<std::string> NotKept;
  // Why the checkpoint's commit is not on the branch but kept aside under
  // kKeptAsideRefs (a rebase, merge, cherry-pick, revert or bisect in
  // progress; or nothing of the run for the branch to hold); "" when the
  // commit is on the branch.
  std::string KeptAside;

  bool operator==(const Checkpoint&) const = default;
};

// (user message, thinking) -> a commit title, optionally followed by a
// blank line and a body; empty for none.
using CommitNameFunc = std::function<std::string(const std::string&, const std::string&)>;

struct ManagerOptions {
  std::string agentEmail = kDefaultAgentEmail;
  // How long a checkpoint waits for a lock on the user's index that someone
  // else holds before it fails.
  std::chrono::milliseconds indexLockWait{2000};
  // Told of failures the agent's side never shows: a title amend that
  // failed, a checkpoint that failed for a reason other than having nothing
  // to commit. Called from the thread that failed, with no lock held.
  std::function<void(const base::Error&)> onError;
  // Test seam: called with the Manager's lock held after undo, redo and
  // squash have checked everything and before they change anything.
  std::function<void()> onChecked;
  // Test seam: called between the steps of publishing a checkpoint
  // ("before_lock", "lock_taken", "locked", "index_written", "ref_moved",
  // "renamed"), around writing a run's journal ("journal",
  // "journal_written") and between the steps of an undo or redo
  // ("prepared", "staging" after its first new file, "staged",
  // "committed", "applying" after its first move, "applied", "marked"), on
  // the calling thread with the Manager's lock held.
  std::function<void(std::string_view step)> onStep;
  // The owner begins a run (BeginRun) before it checkpoints, undoes or asks
  // what changed, as the agent does: the workspace is first read there, not
  // when the Manager is built, so a run's start reads it once. Until then a
  // checkpoint holds the recorded changes only.
  bool baselineAtBeginRun = false;
  // Further: the owner tells the store before each step of a run that may
  // change files (BeforeChange), as the agent does before a tool call that
  // declares an effect. The run's workspace is read at the first of them,
  // not at BeginRun: a run that only reads never reads the workspace, and
  // what changed before its first such step (the user's edits meanwhile)
  // is not the run's. Implies baselineAtBeginRun.
  bool baselineBeforeFirstChange = false;
};

struct GitRoot {
  std::string top;     // the work tree's top level, symbolic links resolved
  std::string prefix;  // the folder relative to top; "" at the top level
};

// The work tree holding dir ("git rev-parse --show-toplevel" there).
base::Result<GitRoot> discoverGitRoot(const std::string& dir);

// Where a manager's git lives, asked of one git process in dir: the work
// tree, its own git folder and the user's index file (both absolute).
// Fails when dir is in no work tree; none when git's answer cannot be split
// into the three (a path holding a line feed): then ask for each alone.
struct GitPlaces {
  GitRoot root;
  std::string gitDir;
  std::string index;
};
base::Result<std::optional<GitPlaces>> discoverGitPlaces(const std::string& dir);
bool IsGitRepository(const std::string& dir);

// Added and removed lines of a unified diff, file headers not counted.
struct LineStats {
  int64_t added = 0;
  int64_t removed = 0;
};
LineStats unifiedDiffLineStats(std::string_view patch);

// A path made absolute and cleaned, with the symbolic links of its deepest
// existing ancestor resolved and the missing rest appended again.
std::string canonicalizeMaybeMissing(std::string_view path);
// A relative path cleaned; none for "", ".", ".." and paths above the top.
std::optional<std::string> sanitizeGitRelativePath(std::string_view path);

// What an undo or redo did beyond writing the checkpoint's paths back.
struct UndoResult {
  // Paths changed since the checkpoint (or, for redo, since the undo) by
  // the user, committed or not, or by a later run, whose change and this
  // one's merged cleanly (a three-way merge of text): written as the merge,
  // the newer change kept.
  std::vector<std::string> Merged;
  // Undo only: paths left as the checkpoint made them because their
  // content before it was never kept (an untracked or uncommitted file too
  // large for the workspace's reading to keep).
  std::vector<std::string> Unrestored;
  bool operator==(const UndoResult&) const = default;
};

// The detail of an undo or redo that refused to run because paths changed
// since, in a way that cannot be merged with it (a conflicting edit, a
// deletion, a binary file): nothing was written, the mark is unchanged,
// and the error's text names the paths.
struct UndoRefusal {
  std::vector<std::string> Paths;
};
// The paths an undo or redo refused, from its error; empty for any other
// failure.
std::vector<std::string> RefusedPaths(const base::Error& err);

// The error texts of undo, redo and squash that callers compare.
inline constexpr const char* kUndoWhileRunning = "cannot undo a checkpoint while the agent is running";
inline constexpr const char* kRedoWhileRunning = "cannot redo a checkpoint while the agent is running";
inline constexpr const char* kSquashWhileRunning = "cannot squash checkpoints while the agent is running";

// Paths of a list once each, in the order of first appearance.
std::vector<std::string> collectAllFiles(const std::vector<Checkpoint>& checkpoints);
LineStats sumLines(const std::vector<Checkpoint>& checkpoints);

// 12 characters from the 64 URL-safe symbols, from OpenSSL's generator.
base::Result<std::string> NewNanoID(size_t length = 12);

// The manifest's JSON (two-space indent, no final newline) and its reading.
std::string MarshalManifest(const std::vector<Checkpoint>& history);
base::Result<std::vector<Checkpoint>> UnmarshalManifest(std::string_view text);
// The history a session folder holds, in creation order, read without a
// Manager (nothing in the repository is looked at).
base::Result<std::vector<Checkpoint>> ReadSessionManifest(const std::string& sessionDir);
// The session folder holds the journal of a run not checkpointed yet (one
// under way, or one that ended without its checkpoint: a Manager built for
// the session checkpoints that one).
bool HasRunJournal(const std::string& sessionDir);
// The session's run is under way: its journal's owner is a live process
// (this one, while the run's Manager keeps it open). An undo, redo or
// squash from a Manager of another process must wait for its end.
bool RunUnderWay(const std::string& sessionDir);

// An undo's or redo's journal (undo.cc).
struct UndoJournal;
// The permission bits of each tracked path a reading of the workspace took,
// sorted by path (0 for one that is no regular file), and the stat data of
// the index they were listed from (workspace_changes.cc).
struct TrackedPerms {
  std::string indexStamp;
  std::vector<std::pair<std::string, uint16_t>> bits;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Never fails: without a work tree gitRoot is root and the prefix empty;
  // a missing or damaged manifest is an empty history.
  static std::shared_ptr<Manager> New(std::string root, std::string sessionID,
                                      std::string sessionDir, std::string clientName,
                                      ManagerOptions options = {});

  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetCommitNameFunc(CommitNameFunc fn);
  // before: the file's content before the edit, when the recorder knows
  // it; the first one recorded for a path since the last checkpoint is kept.
  void RecordFileChange(const std::string& path, std::string content, bool isNew,
                        std::optional<std::string> before = std::nullopt);
  void RecordFileDeletion(const std::string& path);
  // Takes the workspace as it stands as the baseline of the next checkpoint
  // and keeps it in the run's journal (on disk when this returns) until the
  // checkpoint is made. First
  // checkpoints what a run that ended without its checkpoint left (its
  // journal against the workspace); those checkpoints, and any the Manager
  // made so when it was built, are returned once, to be announced. Fails,
  // before the run changes anything, when the session folder cannot be
  // written ("cannot write the session folder <dir>: <cause>"): the run's
  // checkpoint and its conversation would have nowhere to go.
  base::Result<std::vector<Checkpoint>> BeginRun();
  // A step of the run that may change files is about to start. With
  // baselineBeforeFirstChange the run's first one reads the workspace as
  // its baseline and keeps it in the run's journal before returning (so no
  // change of the step comes before the reading); a failure to keep it
  // ("cannot write the session folder ...") must stop the step. Otherwise,
  // and once read, it does nothing.
  base::Result<void> BeforeChange();
  // A tool call of the run starts or ends, with what it was asked (see the
  // top of this file: runs sharing the workspace). Never waits for git.
  void ToolCallStarted(const std::string& callID, const std::string& what);
  void ToolCallEnded(const std::string& callID);
  // The absolute paths whose state git sees differ from the baseline (a
  // "git status" and the stat data, nothing hashed): what changed since
  // the run began (with baselineBeforeFirstChange: since its first step
  // that may change files), by whatever means. Empty without a baseline
  // and before that step.
  std::vector<std::string> ChangedSinceBaseline() const;
  // The same for the tracked paths, the untracked ones the baseline stated
  // and the untracked and ignored files directly in the folders of files
  // (absolute paths) alone: a git status that lists no untracked file, the
  // stat calls and a listing of each of those folders, nothing else of the
  // tree (see CheckpointCreator).
  std::vector<std::string> ChangedSinceBaselineBeside(const std::vector<std::string>& files) const;

  // Commits what changed in the workspace since the baseline and the
  // pending changes of the listed paths (those of other paths stay pending);
  // a copy of the new history entry.
  base::Result<Checkpoint> CreateCheckpoint(const std::vector<std::string>& files, int64_t turn,
                                            const std::string& model,
                                            const std::string& userMessage,
                                            const std::string& thinking);
  // Waits for the title amends started so far.
  void WaitForAmend();

  // Undo, redo and squash hold this gate; none until an owner installs one.
  void SetRunGate(std::shared_ptr<RunGate> gate);
  // A copy of the history in creation order.
  std::vector<Checkpoint> ListCheckpoints() const;
  // Writes the checkpoint's files back to their content before it and marks
  // it reverted; a path changed since is merged or refuses the whole undo
  // (UndoResult, UndoRefusal).
  base::Result<UndoResult> RevertToCheckpoint(const std::string& id);
  // Writes the checkpoint's files as it made them again and clears the
  // mark, under the same rules.
  base::Result<UndoResult> ReapplyCheckpoint(const std::string& id);
  // Folds the active checkpoints into one commit; "" with fewer than two.
  base::Result<std::string> SquashCheckpoints(const std::string& summary,
                                              const std::string& detail);

  std::vector<Checkpoint> History() const;
  const std::string& Root() const { return root; }
  const std::string& GitRootDir() const { return gitRoot; }
  const std::string& Prefix() const { return prefix; }
  const std::string& SessionDir() const { return sessionDir; }
  std::string CheckpointsDir() const;

  // A recorded path as a path relative to the top level; none for paths
  // outside the work tree.
  std::optional<std::string> toGitPath(std::string_view path) const;
  std::optional<std::string> absoluteToGitPath(std::string_view path) const;

 private:
  struct fileContent {
    std::string Content;
    bool IsNew = false;
    bool Deleted = false;
    std::optional<std::string> Before;
  };
  // One path's version as git records it: absent, a regular file, an
  // executable or a symbolic link, with its blob ("" while not hashed).
  struct fileVersion {
    enum Kind : uint8_t { kAbsent, kRegular, kExecutable, kLink };
    Kind kind = kAbsent;
    std::string blob;
    bool present() const { return kind != kAbsent; }
    // "100644", "100755" or "120000"; "" for absent.
    std::string gitMode() const;
    static std::optional<Kind> kindOfGitMode(std::string_view mode);
  };
  struct staged {
    std::string gitPath;
    std::string content;
    bool isNew = false;
    bool deleted = false;
    std::optional<std::string> before;
    // A change seen in the workspace: its blob is already stored (blob) and
    // the earlier version, when its blob is known, is beforeBlob.
    bool detected = false;
    std::string blob;
    std::string beforeBlob;
    // The mode the path is committed with; "" lets the commit decide from
    // the disk and HEAD.
    std::string mode;
    // The earlier version as the baseline listed it (it differed from
    // HEAD): its permission bits, or absent.
    bool beforeListed = false;
    bool beforeAbsent = false;
    uint32_t beforePerm = 0;
    // Why the change is kept beside the commit rather than in it
    // (kOutsideIgnored, kOutsideStaged, kOutsideNested); "" for one the
    // commit holds.
    std::string outside;
  };
  // The stat data git keeps for a path (st_mode included, so a chmod
  // alone is a change); equal data means unchanged content.
  struct statData {
    uint64_t dev = 0, ino = 0, size = 0;
    uint32_t mode = 0;
    int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    bool operator==(const statData&) const = default;
  };
  struct pathState {
    fileVersion version;
    statData st;
    // Changed too close to the reading for its stat data to tell a later
    // change apart: its blob was hashed then.
    bool racy = false;
    bool untracked = false;
    // The user's ignore rules exclude it (an untracked file git does not
    // list without asking).
    bool ignored = false;
    // The user's index holds a version of it that differs from HEAD (work
    // the user staged): its changes are never committed onto the branch.
    bool staged = false;
    // Only the name is known (a journal keeps no more of most untracked
    // files): the path counts as changed when stamped at or after the
    // reading began.
    bool nameOnly = false;
    // The content of a small untracked or changed file, kept so an undo
    // can put it back: git has no copy of it.
    std::shared_ptr<const std::string> content;
  };
  // Untracked paths known by name alone (as a pathState with nameOnly), in
  // path order and packed: a tree of a million untracked files is held in
  // a few dozen bytes a path rather than a map entry each.
  struct nameList {
    std::string bytes;            // each path followed by a NUL byte
    std::vector<uint32_t> at;     // where each path starts in bytes
    // At most this many bytes of paths: a reading of more fails.
    static constexpr size_t kMaxBytes = std::numeric_limits<uint32_t>::max();
    std::vector<uint8_t> flags;  // its fileVersion::Kind, and kIgnored
    static constexpr uint8_t kIgnored = 4;
    size_t size() const { return at.size(); }
    bool empty() const { return at.empty(); }
    std::string_view operator[](size_t i) const {
      return {bytes.data() + at[i], (i + 1 < at.size() ? at[i + 1] : bytes.size()) - at[i] - 1};
    }
    // Paths come in order.
    void push(std::string_view path, fileVersion::Kind kind, bool ignored) {
      at.push_back(static_cast<uint32_t>(bytes.size()));
      bytes.append(path);
      bytes.push_back('\0');
      flags.push_back(static_cast<uint8_t>(kind | (ignored ? kIgnored : 0)));
    }
    // The place of path; size() when it is not listed.
    size_t find(std::string_view path) const;
    // Puts paths pushed out of order in order.
    void sort();
    // The entry a path of the list stands for.
    const pathState& state(size_t i) const;
  };
  // The workspace against HEAD as git sees it: each path "git status" lists
  // under the root with its kind and stat data (absent for a missing
  // file); folders, submodules and helper caches are in skipped, never
  // compared. Blobs are known only where they had to be hashed.
  struct workspaceState {
    bool valid = false;
    // Of a run journal only: the run's workspace was never read.
    bool unread = false;
    // When the reading began (the coarse real-time clock).
    int64_t takenSec = 0, takenNsec = 0;
    std::string head;
    std::map<std::string, pathState> dirty;
    // The untracked paths known by name alone: entries of dirty too, as
    // far as every reader of a reading goes.
    nameList names;
    std::set<std::string> skipped;
    // Ignored folders of many entries (a dependency or build output
    // folder), known by name alone: what changes inside them is not kept.
    std::set<std::string> ignoredFolders;
    // Each submodule git status lists as changed, with its state there
    // ("S" and whether its commit, tracked files or untracked files differ
    // from the superproject's).
    std::map<std::string, std::string> submodules;
    // Each tracked regular file's permission bits, sorted by path, read
    // on a thread of its own.
    std::shared_future<TrackedPerms> trackedPerms;
    // Waits for that thread (its git process), so a reading handed to a
    // thread to free is only memory: a thread still running git as the
    // process exits reads what exit has destroyed.
    void settle() const {
      if (trackedPerms.valid()) trackedPerms.wait();
    }
  };
  // A reading that is done with, settled and then freed off the caller's
  // way (a large tree's maps take a while to free).
  static void letGo(workspaceState&& reading);
  // A reading's entries and names, in path order (workspace_changes.cc).
  class readingWalk;
  // A path's version in the baseline and now.
  struct workspaceChange {
    fileVersion before;
    fileVersion after;
    std::shared_ptr<const std::string> beforeContent;  // when the reading kept it
    // The baseline listed the path (so it differed from HEAD), with these
    // permission bits (0 for a link or an absent file).
    bool beforeListed = false;
    uint32_t beforePerm = 0;
    // Ignored, or staged by the user, in either reading: kept beside the
    // commit rather than in it.
    bool ignored = false;
    bool staged = false;
  };
  // One path's version in a commit: absent, or a blob with its mode.
  struct treeVersion {
    bool present = false;
    std::string mode;
    std::string blob;
  };
  // Holds the run gate for one undo, redo or squash.
  class gateHold;
  // A run's entry among the open runs of the work tree (concurrent_runs.cc).
  struct OpenRun;
  // Serialises checkpoint commits of every Manager of the work tree, in
  // this process and others.
  class commitLock;
  struct indexEntry {
    std::string mode;
    std::string blob;
    bool operator==(const indexEntry&) const = default;
  };
  using Entries = std::map<std::string, indexEntry>;

  Manager() = default;

  std::map<std::string, fileContent> drainPending();
  // Puts drained changes back where no newer change of the path arrived.
  void restorePending(std::map<std::string, fileContent> drained);
  std::string agentIdentity(const std::string& model) const;
  base::Result<std::string> git(std::vector<std::string> args, std::vector<std::string> env = {},
                                std::optional<std::string> input = std::nullopt) const;
  base::Result<Entries> readEntries(const std::vector<std::string>& paths,
                                    const std::string& indexFile) const;
  // notKept: losses found before the commit (ignored folders gone), named
  // on the checkpoint with those the commit finds.
  base::Result<Checkpoint> commitStaged(const std::vector<staged>& changes, int64_t turn,
                                        const std::string& model, std::vector<std::string> notKept = {});
  // The user's operation under way (a rebase, merge, cherry-pick, revert
  // or bisect) in words; "" for none.
  std::string operationInProgress() const;
  // gitPath lies inside a submodule of HEAD (headEntries: HEAD's entries of
  // its folders) or a repository nested in the work tree.
  bool insideNestedRepository(const std::string& gitPath, const Entries& headEntries) const;
  // The paths of a list the user's ignore rules exclude.
  base::Result<std::set<std::string>> ignoredOf(const std::vector<std::string>& paths) const;
  // The new content of changes kept beside the commit (none: deleted).
  std::string afterImagePath(const std::string& id, const std::string& gitPath) const;
  base::Result<void> storeAfterImages(const std::string& id,
                                      const std::map<std::string, std::optional<std::string>>& after) const;
  // Moves HEAD from oldHead to newHash under the user's index lock, the
  // index updated for the committed paths (see the top of this file).
  base::Result<void> publish(const std::string& oldHead, const std::string& newHash,
                             const std::string& reflogMessage,
                             const std::vector<std::string>& paths, const Entries& oldEntries,
                             const Entries& newEntries, const std::string& scratchDir);
  // The user's index file (absolute), as git names it here.
  base::Result<std::string> userIndexPath() const;
  // Finishes or undoes the publish of a process that died holding the lock.
  void recoverInterruptedPublish(const std::string& indexPath);
  void recoverOrphanedLockMarkers(const std::string& indexPath);
  void step(std::string_view name) const;
  void reportError(const base::Error& err) const;
  // "-c user.name=... -c user.email=..." for commits made here.
  std::vector<std::string> identityArgs() const;
  base::Result<void> saveToDisk() const;
  base::Result<void> loadFromDisk();
  // Rewrites the commit of entry id with the title fn gives (trailer, when
  // not empty, after a blank line), only while HEAD still names it.
  void amend(CommitNameFunc fn, std::string userMessage, std::string thinking, std::string trailer,
             std::string id);
  void startAmend(CommitNameFunc fn, std::string userMessage, std::string thinking,
                  std::string trailer, std::string id);
  // The place of the first entry with id in the history.
  std::optional<size_t> findCheckpoint(const std::string& id) const;
  // The entry's paths, patch file and commit checked again (the manifest
  // is outside data).
  base::Result<void> validateEntry(const Checkpoint& cp) const;
  base::Result<treeVersion> versionIn(const std::string& commit, const std::string& gitPath) const;
  base::Result<std::string> blobContent(const std::string& blob) const;
  base::Result<std::string> hashContent(const std::string& content) const;
  std::string preimagePath(const std::string& id, const std::string& gitPath) const;
  void storePreimages(const std::string& id, const std::vector<staged>& committed,
                      const std::vector<std::string>& untracked) const;
  std::shared_ptr<RunGate> runGate() const;
  // One version of a path as undo and redo compare and write it: absent, a
  // file or a link (its bytes, the blob git hashes them to, the git mode of
  // a version from a commit, the permission bits the checkpoint kept), or
  // unknown (its earlier content was never kept).
  struct pathImage {
    enum Kind : uint8_t { kUnknown, kAbsent, kFile, kLink };
    Kind kind = kUnknown;
    std::string content;  // once loaded (loadContent)
    bool loaded = false;
    std::string blob;
    std::string gitMode = "100644";
    // From a commit (its git mode is git's), not a kept copy.
    bool fromTree = true;
    std::optional<uint32_t> perm;
  };
  // Reads a file or link image's content from its blob; false when git
  // cannot.
  bool loadContent(pathImage& img) const;
  // The blob git hashes the file at path to, unfiltered; of a link, the
  // blob of its target.
  base::Result<std::string> diskBlobOf(bool link, const std::string& target, const std::string& path) const;
  // A file's content kept in the checkpoints folder (unknown when none).
  base::Result<pathImage> keptImage(const std::string& file) const;
  // A path's version in a tree versionsIn read (absent when it lacks the
  // path; unknown for a submodule).
  static pathImage imageFromTree(const std::map<std::string, treeVersion>& tree, const std::string& gitPath);
  // A path of cp as it was before the checkpoint (parentTree: the paths in
  // its commit's parent) and as the checkpoint made it (commitTree: in its
  // commit).
  base::Result<pathImage> imageBefore(const Checkpoint& cp, const std::map<std::string, treeVersion>& parentTree,
                                      const std::string& gitPath) const;
  base::Result<pathImage> imageAfter(const Checkpoint& cp, const std::map<std::string, treeVersion>& commitTree,
                                     const std::string& gitPath) const;
  // Undo (or redo) of the entry with id, journalled (undo.cc); caller
  // holds mu and the run gate.
  base::Result<UndoResult> moveCheckpoint(const std::string& id, bool undo);
  // current with the change from base to other merged in; fails unless
  // git merges them cleanly.
  base::Result<std::string> mergeFile(const std::string& current, const std::string& base,
                                      const std::string& other) const;
  std::string undoJournalPath() const;
  // Finishes (its journal committed) or rolls back an undo or redo whose
  // process died; caller holds mu, or is New.
  void recoverInterruptedUndo();
  // Carries out a committed journal's moves (recovering: only where a path
  // still holds the version planned from); the paths left as they were.
  std::vector<std::string> applyMoves(const UndoJournal& journal, bool recovering);
  // The workspace now; blobs and stat data of prior carry over for paths
  // whose stat data did not change, so nothing unchanged is read again.
  // With consumed (prior itself, when prior is not needed afterwards) the
  // entries of those paths move over rather than being copied. A reading
  // forBaseline states the untracked files only as far as it may keep
  // their contents and knows the rest by name.
  base::Result<workspaceState> readWorkspaceState(const workspaceState* prior = nullptr,
                                                  workspaceState* consumed = nullptr,
                                                  bool forBaseline = false) const;
  // The versions of paths in commit: regular files, executables and links
  // (none for a path it lacks); a submodule reads as mode "160000".
  base::Result<std::map<std::string, treeVersion>> versionsIn(const std::string& commit,
                                                              const std::vector<std::string>& paths) const;
  // The version in from of each path that differs from now, and now's,
  // with now's blob written to the object store. Hashes only paths whose
  // stat data changed.
  base::Result<std::map<std::string, workspaceChange>> changedSince(const workspaceState& from,
                                                                    workspaceState& now) const;
  // The baseline's side of a change of each path (its version, kept
  // content and whether status listed it); none for a path git does not
  // see (ignored) or without a baseline.
  std::map<std::string, workspaceChange> baselineVersions(const std::vector<std::string>& paths) const;
  // The ignored folders of many entries from listed that are gone in now
  // (named with a final "/"): nothing of them was kept.
  std::vector<std::string> goneIgnoredFolders(const workspaceState& from, const workspaceState& now) const;
  // The submodules whose state git status gives changed from from to now
  // (named with a final "/"): nothing inside a submodule goes into the
  // commit, so what changed there is kept only where changes, kept beside
  // the commit, hold every path the submodule's own status lists.
  std::vector<std::string> changedSubmodules(const workspaceState& from, const workspaceState& now,
                                             const std::vector<staged>& changes) const;
  // Reads the workspace into baseline (from prior, when given, for paths
  // whose stat data did not change, taking its entries); a failure leaves
  // no baseline, so checkpoints hold the recorded changes only. Caller
  // holds mu.
  void takeBaseline(workspaceState* prior = nullptr);
  // The record of a checkpoint whose ref is about to move (run_journal.cc):
  // written before the move, removed once the manifest holds the entry.
  std::string commitRecordPath() const;
  base::Result<void> writeCommitRecord(const Checkpoint& cp);
  void removeCommitRecord();
  // The patch file and pre-images of an entry that never reached the branch.
  void removeCheckpointFiles(const Checkpoint& cp) const;
  // Puts into the history the entry of a record whose process died after
  // the commit reached the branch; caller holds mu, after the manifest is
  // loaded.
  void recoverUnrecordedCheckpoint();
  // The repository's open runs (concurrent_runs.cc). openRunEntry starts
  // this run's entry (at BeginRun), closeRunEntry ends it with the run.
  void openRunEntry();
  void closeRunEntry();
  void noteEditedPath(const std::string& path);
  // What an undo or redo wrote is no change of the runs open in the work
  // tree: an entry claims the paths for them until they are over.
  void claimForOpenRuns(const std::vector<std::string>& paths) const;
  // Appends one record line to the entry's file; caller holds runEntryMu.
  void appendRunRecordLocked(const std::string& line) const;
  // Takes out of changes the paths other open runs of the work tree made:
  // ones their tools recorded, and ones changed during their tool calls
  // and during none of this run's (mine: the paths this run recorded, which
  // stay). With HEAD moved past the baseline (another run's or the user's
  // commit), a path now as HEAD has it is left out too. Caller holds mu and
  // the commit lock.
  void leaveOutOtherRuns(std::map<std::string, workspaceChange>& changes, const std::set<std::string>& mine,
                         const workspaceState& from, const workspaceState& now) const;
  // The open-run journal (run_journal.cc); callers hold mu.
  std::string runJournalPath() const;
  // unread: the run's journal before its workspace is read (its owner
  // only, no reading: recovering it checkpoints nothing).
  base::Result<void> writeRunJournal(bool unread = false);
  base::Result<void> writeRunJournalFile(const std::string& text);
  // The session folder (made when missing) takes a write; the error names
  // it and the cause.
  base::Result<void> checkSessionFolder() const;
  base::Error sessionFolderError(const base::Error& cause) const;
  void closeRunJournal();
  // Forgets that this process runs the journal's run; the file stays.
  void closeRunJournalRegistration();
  base::Result<workspaceState> readRunJournal(const std::string& path, long& pid, std::string& start) const;
  // Checkpoints the changes since the journal of a run that is over: one
  // of a process that is gone (a pid now another process's included), one
  // of a Manager of this process that is gone, or (ownRunEnded) this
  // Manager's previous run.
  void recoverOpenRun(bool ownRunEnded);
  // The blobs of paths (changed ones, by their kind now) into `into`,
  // written to the object store with write.
  base::Result<void> hashPaths(const std::vector<std::string>& paths,
                               const std::map<std::string, workspaceChange>& changes, bool write,
                               std::map<std::string, std::string>& into) const;
  // A change the workspace shows, as the commit stages it.
  static staged stagedFromWorkspace(const std::string& gitPath, const workspaceChange& c);
  // The blob of a link's target, written to the object store with write.
  base::Result<std::string> hashLink(const std::string& gitPath, bool write) const;

  std::string root;
  std::string gitRoot;
  std::string prefix;
  std::string clientName;
  std::string sessionID;
  std::string sessionDir;
  std::string agentEmail;
  ManagerOptions options;

  mutable std::mutex mu;
  std::vector<Checkpoint> history;  // guarded by mu
  int64_t seq = 0;                  // guarded by mu
  CommitNameFunc commitNameFn;      // guarded by mu
  workspaceState baseline;          // guarded by mu
  bool runJournalOpen = false;      // guarded by mu: this Manager's run has its journal on disk
  // Guarded by mu: the run began (baselineBeforeFirstChange) and nothing of
  // it that may change files has started, so the workspace is not read yet
  // and baseline is an earlier reading.
  bool runUnread = false;
  std::vector<Checkpoint> recovered;  // guarded by mu: made from journals, not yet announced
  bool inWorkTree = false;          // root is inside a git work tree
  // The engine's home folder relative to the top level when it lies inside
  // the work tree ("" otherwise): its files are never the agent's work.
  std::string engineHome;
  // The user's index file, as git names it ("" when unknown).
  std::string indexFile;

  mutable std::mutex gateMu;
  std::shared_ptr<RunGate> gate;  // guarded by gateMu

  // This run's entry among the repository's open runs (concurrent_runs.cc).
  // Set when the Manager is built.
  std::string gitDir;  // the work tree's own git folder, absolute
  mutable std::mutex runEntryMu;
  std::shared_ptr<OpenRun> runEntry;  // guarded by runEntryMu; null between runs

  std::mutex pendingMu;
  std::optional<std::map<std::string, fileContent>> pending;  // guarded by pendingMu

  // The wait group of amend tasks.
  std::mutex amendMu;
  std::condition_variable amendCv;
  int64_t amendRunning = 0;  // guarded by amendMu
};

// What the agent announces of a checkpoint.
CheckpointResult ResultOf(const Checkpoint& cp);

// The agent's view of a Manager: its checkpoint contract.
class Adapter : public CheckpointCreator, public CheckpointSquasher {
 public:
  explicit Adapter(std::shared_ptr<Manager> m) : manager(std::move(m)) {}

  base::Result<CheckpointResult> CreateCheckpoint(const std::vector<std::string>& files,
                                                  int64_t turn, const std::string& model,
                                                  const std::string& lastUserMessage,
                                                  const std::string& modelThinking) override;
  void RecordFileChange(const std::string& path, const std::string& content, bool created) override;
  void RecordFileDeletion(const std::string& path) override;
  base::Result<std::vector<CheckpointResult>> BeginRun() override;
  base::Result<void> BeforeChange() override;
  void ToolCallStarted(const std::string& callID, const std::string& what) override;
  void ToolCallEnded(const std::string& callID) override;
  std::vector<std::string> ChangedSinceBaseline() override;
  std::vector<std::string> ChangedSinceBaselineBeside(const std::vector<std::string>& files) override;
  void SetCommitNameFunc(CommitNameFunc fn);
  base::Result<std::string> SquashCheckpoints(const std::string& summary,
                                              const std::string& detail) override;
  // RecordFileChange as a plain callback, for the session engine's file
  // changes: (path, content, created, content before the edit if known).
  std::function<void(const std::string&, const std::string&, bool,
                     const std::optional<std::string>&)>
  RecordFileChangeFunc() const;

  // Named in lower case: a member called Manager would hide the class.
  std::shared_ptr<Manager> manager;
};

}  // namespace vorlan::checkpoint
