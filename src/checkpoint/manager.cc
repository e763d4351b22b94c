// The Manager: recording, the checkpoint commit through a private index,
// and the amend task.
#include "checkpoint/manager.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/temp_dir.h"
#include "checkpoint/git.h"
#include "checkpoint/internal.h"
#include "llog/llog.h"

namespace vorlan::checkpoint {
const base::Error kNoDiff("no diff detected for specified files");
const base::Error kNoChanges("no recorded file changes to checkpoint");
const base::Error kHeadMoved("commit: HEAD moved during checkpoint");

namespace {

// Whether a recorded change's path holds, on disk, its content from before
// the run instead of what was recorded: a later step took the change back.
bool backAsBefore(const std::string& full, const std::string& recorded, bool deleted,
                  const std::optional<std::string>& before) {
  if (!before || (!deleted && recorded == *before)) return false;
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != before->size())
    return false;
  auto now = base::ReadWholeFile(full);
  return now && *now == *before;
}


// An index file of our own in a fresh temporary folder (git refuses an
// empty index file, so the file itself is left for git to create), and the
// scratch copy of the user's index.
class PrivateIndex {
 public:
  PrivateIndex() {
    std::string tmpl = base::TempDirectory() + "/vorlan-checkpoint-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr)
      dir_ = tmpl;
    else
      err_ = errno;
  }
  ~PrivateIndex() {
    if (dir_.empty()) return;
    ::unlink((dir_ + "/index").c_str());
    ::unlink((dir_ + "/index.lock").c_str());
    // The copy of the user's index that publish updates.
    ::unlink((dir_ + "/user-index").c_str());
    ::unlink((dir_ + "/user-index.lock").c_str());
    ::rmdir(dir_.c_str());
  }
  PrivateIndex(const PrivateIndex&) = delete;
  PrivateIndex& operator=(const PrivateIndex&) = delete;

  bool ok() const { return !dir_.empty(); }
  int err() const { return err_; }
  std::string path() const { return dir_ + "/index"; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  int err_ = 0;
};

// The new content of a change kept beside the commit is kept in the
// session folder up to these sizes (per file, per checkpoint); past them
// the change is named as not kept.
constexpr uint64_t kKeptAfterLimit = 4 << 20;
constexpr uint64_t kKeptAfterBudget = 32 << 20;

std::string firstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

struct CommitObject {
  std::string tree;
  std::vector<std::string> parents;
  std::string authorName, authorEmail, authorDate;
};

// The header of "git cat-file commit".
std::optional<CommitObject> parseCommitObject(std::string_view text) {
  CommitObject c;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.empty()) break;
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.starts_with("tree "))
      c.tree = line.substr(5);
    else if (line.starts_with("parent "))
      c.parents.emplace_back(line.substr(7));
    else if (line.starts_with("author ")) {
      std::string_view a = line.substr(7);
      size_t lt = a.rfind('<'), gt = a.rfind('>');
      if (lt == std::string_view::npos || gt == std::string_view::npos || gt < lt)
        return std::nullopt;
      c.authorName = base::TrimSpace(a.substr(0, lt));
      c.authorEmail = a.substr(lt + 1, gt - lt - 1);
      c.authorDate = base::TrimSpace(a.substr(gt + 1));
    }
  }
  if (c.tree.empty() || c.authorDate.empty()) return std::nullopt;
  return c;
}

}  // namespace

std::shared_ptr<Manager> Manager::New(std::string root, std::string sessionID,
                                      std::string sessionDir, std::string clientName,
                                      ManagerOptions options) {
  std::shared_ptr<Manager> m(new Manager());
  m->root = root;
  m->gitRoot = std::move(root);
  m->clientName = std::move(clientName);
  m->sessionID = std::move(sessionID);
  m->sessionDir = std::move(sessionDir);
  m->agentEmail = options.agentEmail.empty() ? kDefaultAgentEmail : options.agentEmail;
  m->options = std::move(options);
  auto places = discoverGitPlaces(m->root);
  if (places && *places) {
    const GitPlaces& at = **places;
    m->gitRoot = at.root.top;
    m->prefix = at.root.prefix;
    // A checkpoint of a process that died holding the index lock is
    // finished or undone before anything else.
    m->recoverInterruptedPublish(at.index);
    m->indexFile = at.index;
    m->gitDir = at.gitDir;
    m->inWorkTree = true;
  } else if (!places) {
    // In no work tree.
  } else if (auto found = discoverGitRoot(m->root)) {
    m->gitRoot = found->top;
    m->prefix = found->prefix;
    // A checkpoint of a process that died holding the index lock is
    // finished or undone before anything else.
    if (auto index = m->userIndexPath()) {
      m->recoverInterruptedPublish(*index);
      m->indexFile = *index;
    }
    if (auto dir = m->git({"rev-parse", "--absolute-git-dir"})) m->gitDir = base::TrimSpace(*dir);
    m->inWorkTree = true;
  }
  if (!m->sessionDir.empty()) {
    // What writers that died left half done in the session folder goes.
    for (const std::string& dir : {m->sessionDir, m->CheckpointsDir()}) {
      for (const std::string& name : base::RemoveStaleTempFiles(dir))
        llog::Info("checkpoint: removed", dir + "/" + name, "that a stopped process left");
    }
  }
  if (auto loaded = m->loadFromDisk(); !loaded && !loaded.error().Is(base::kNotExist)) {
    llog::Info("checkpoint: ignoring unreadable manifest:", loaded.error());
  }
  m->seq = static_cast<int64_t>(m->history.size());
  if (m->inWorkTree) {
    std::lock_guard lock(m->mu);
    // A checkpoint whose process died after it reached the branch is
    // recorded; an undo or redo of a process that died is finished or
    // rolled back before the workspace is read.
    m->recoverUnrecordedCheckpoint();
    m->recoverInterruptedUndo();
    if (!m->options.baselineAtBeginRun && !m->options.baselineBeforeFirstChange) m->takeBaseline();
  }
  if (m->inWorkTree) {
    // A run of this session that ended without its checkpoint (its process
    // killed) is checkpointed now, from its journal.
    std::lock_guard lock(m->mu);
    m->recoverOpenRun(/*ownRunEnded=*/false);
  }
  return m;
}

void Manager::letGo(workspaceState&& reading) {
  reading.settle();
  freeOffThread(std::move(reading));
}

Manager::~Manager() {
  letGo(std::move(baseline));
  closeRunEntry();
  // A run left open is over with its Manager: the next one recovers it.
  if (runJournalOpen) {
    std::lock_guard lock(mu);
    closeRunJournalRegistration();
  }
}

void Manager::SetCommitNameFunc(CommitNameFunc fn) {
  std::lock_guard lock(mu);
  commitNameFn = std::move(fn);
}

void Manager::RecordFileChange(const std::string& path, std::string content, bool isNew,
                               std::optional<std::string> before) {
  {
    std::lock_guard lock(pendingMu);
    if (!pending) pending.emplace();
    fileContent& entry = (*pending)[path];
    // The earliest content before an edit is the one an undo goes back to.
    std::optional<std::string> keep = entry.Before ? std::move(entry.Before) : std::move(before);
    entry = fileContent{std::move(content), isNew, false, std::move(keep)};
  }
  noteEditedPath(path);
}

void Manager::RecordFileDeletion(const std::string& path) {
  {
    std::lock_guard lock(pendingMu);
    if (!pending) pending.emplace();
    (*pending)[path] = fileContent{"", false, true};
  }
  noteEditedPath(path);
}

std::map<std::string, Manager::fileContent> Manager::drainPending() {
  std::lock_guard lock(pendingMu);
  std::map<std::string, fileContent> out;
  if (pending) out = std::move(*pending);
  pending.emplace();
  return out;
}

void Manager::restorePending(std::map<std::string, fileContent> drained) {
  std::lock_guard lock(pendingMu);
  if (!pending) pending.emplace();
  for (auto& [path, change] : drained) pending->try_emplace(path, std::move(change));
}

std::vector<Checkpoint> Manager::History() const {
  std::lock_guard lock(mu);
  return history;
}

std::string Manager::agentIdentity(const std::string& model) const {
  std::string m = base::TrimSpace(model);
  return fmt::format("{} ({}) <{}>", clientName.empty() ? kDefaultClientName : clientName,
                     m.empty() ? "unknown" : m, agentEmail);
}

// Paths are passed literally: a file named "*.txt" or ":x" is that file.
base::Result<std::string> Manager::git(std::vector<std::string> args, std::vector<std::string> env,
                                       std::optional<std::string> input) const {
  env.push_back("GIT_LITERAL_PATHSPECS=1");
  return RunGit(gitRoot, GitCommand{gitArgs(std::move(args)), std::move(input), std::move(env)});
}

// Stage-0 entries of paths in an index ("" for the user's); a path with
// conflict stages reads as mode "conflict", which equals no other entry.
base::Result<Manager::Entries> Manager::readEntries(const std::vector<std::string>& paths,
                                                    const std::string& indexFile) const {
  std::vector<std::string> args{"ls-files", "-s", "-z", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  std::vector<std::string> env;
  if (!indexFile.empty()) env.push_back("GIT_INDEX_FILE=" + indexFile);
  auto out = git(std::move(args), std::move(env));
  if (!out) return base::Fail(out.error());
  const std::set<std::string> wanted(paths.begin(), paths.end());
  Entries entries;
  std::string_view rest = *out;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view rec = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t tab = rec.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string path(rec.substr(tab + 1));
    if (!wanted.contains(path)) continue;
    std::string_view meta = rec.substr(0, tab);  // "mode blob stage"
    size_t s1 = meta.find(' '), s2 = meta.rfind(' ');
    if (s1 == std::string_view::npos || s2 == s1) continue;
    if (meta.substr(s2 + 1) != "0") {
      entries[path] = indexEntry{"conflict", ""};
      continue;
    }
    entries[path] =
        indexEntry{std::string(meta.substr(0, s1)), std::string(meta.substr(s1 + 1, s2 - s1 - 1))};
  }
  return entries;
}

base::Result<Checkpoint> Manager::CreateCheckpoint(const std::vector<std::string>& files,
                                                   int64_t turn, const std::string& model,
                                                   const std::string& userMessage,
                                                   const std::string& thinking) {
  std::unique_lock lock(mu);
  if (std::exchange(runUnread, false)) {
    bool recorded = false;
    {
      std::lock_guard plock(pendingMu);
      recorded = pending && !pending->empty();
    }
    if (!recorded) {
      // Nothing of the run could change a file: the workspace is not read,
      // and what the user changed meanwhile stays theirs.
      closeRunJournal();
      closeRunEntry();
      return base::Fail(kNoChanges);
    }
    // Changes recorded without a step announced first (not the agent's
    // way): compared with the last reading, as a store that reads at
    // BeginRun would.
  }
  // From the reading to the ref's move no other run of the work tree
  // commits.
  std::optional<commitLock> serial(std::in_place, gitDir);
  auto drained = drainPending();
  // Changes of paths the caller did not list wait for a checkpoint that
  // lists them: one recorded while the caller was making its list is not
  // dropped.
  std::map<std::string, fileContent> unlisted;
  {
    const std::set<std::string> listed(files.begin(), files.end());
    for (auto it = drained.begin(); it != drained.end();) {
      if (listed.contains(it->first)) {
        ++it;
        continue;
      }
      unlisted.insert(drained.extract(it++));
    }
  }
  // What changed in the workspace since the baseline, by whatever means.
  std::map<std::string, workspaceChange> detected;
  std::vector<std::string> goneFolders;
  std::optional<workspaceState> now;
  if (baseline.valid) {
    auto read = readWorkspaceState(&baseline);
    auto changed = read ? changedSince(baseline, *read)
                        : base::Result<std::map<std::string, workspaceChange>>(base::Fail(read.error()));
    if (changed) {
      detected = std::move(*changed);
      goneFolders = goneIgnoredFolders(baseline, *read);
      now = std::move(*read);
    } else {
      llog::Info("checkpoint: cannot compare the workspace, the checkpoint holds the recorded changes only:",
                 changed.error());
    }
  }
  std::vector<staged> changes;
  std::vector<std::string> recordedPaths;
  std::vector<std::pair<std::string, const fileContent*>> recorded;
  for (const auto& path : files) {
    auto it = drained.find(path);
    if (it == drained.end()) continue;
    auto gitPath = toGitPath(path);
    if (!gitPath) continue;
    recorded.emplace_back(*gitPath, &it->second);
    recordedPaths.push_back(*gitPath);
  }
  if (now) leaveOutOtherRuns(detected, std::set<std::string>(recordedPaths.begin(), recordedPaths.end()), baseline, *now);
  const std::map<std::string, workspaceChange> before = baselineVersions(recordedPaths);
  for (const auto& [gitPath, change] : recorded) {
    if (auto d = detected.find(gitPath); d != detected.end()) {
      // The workspace is the truth for a path it shows changed.
      staged s = stagedFromWorkspace(gitPath, d->second);
      // New only when both agree: a recorder that knew the file existed
      // keeps undo from deleting it.
      s.isNew = s.isNew && change->IsNew;
      // The baseline's copy is the content before the run; the recorder's
      // is before its own edit, which may come after others.
      if (!s.before && change->Before && !s.isNew) s.before = change->Before;
      changes.push_back(std::move(s));
      detected.erase(d);
      continue;
    }
    staged s{gitPath, change->Content, change->IsNew, change->Deleted, change->Before};
    // A path the baseline holds existed before, whatever the recorder says.
    if (auto b = before.find(gitPath); b != before.end()) {
      const workspaceChange& was = b->second;
      s.isNew = s.isNew && !was.before.present();
      s.beforeBlob = was.before.blob;
      s.beforeListed = was.beforeListed;
      s.beforeAbsent = was.beforeListed && !was.before.present();
      s.beforePerm = was.beforePerm;
      if (was.beforeContent && !s.isNew) s.before = *was.beforeContent;
      if (was.ignored) {
        s.outside = kOutsideIgnored;
      } else if (was.staged) {
        s.outside = kOutsideStaged;
      }
    }
    // A later step put the path back as it was before the run (a shell's
    // `git checkout` or `git reset --hard`, a second edit): the run left no
    // change there, and its recorded content would commit one the work tree
    // does not hold.
    if (!s.isNew && backAsBefore(gitRoot + "/" + gitPath, s.content, s.deleted, s.before)) continue;
    changes.push_back(std::move(s));
  }
  for (const auto& [gitPath, change] : detected) changes.push_back(stagedFromWorkspace(gitPath, change));
  if (now) {
    for (auto& sub : changedSubmodules(baseline, *now, changes)) goneFolders.push_back(std::move(sub));
  }
  const int64_t seqBefore = seq;
  auto made = changes.empty() && goneFolders.empty() ? base::Result<Checkpoint>(base::Fail(kNoChanges))
                                                    : commitStaged(changes, turn, model, goneFolders);
  // The user committed between the reading of HEAD and the ref's move: the
  // checkpoint goes on top of their commit.
  for (int again = 0; again < 3 && !made && made.error().Is(kHeadMoved); ++again) {
    seq = seqBefore;
    made = commitStaged(changes, turn, model, goneFolders);
  }
  serial.reset();
  if (!made) {
    // The repository is as it was, so the number is free again and the
    // changes wait for the next checkpoint; an empty diff means they are
    // already committed.
    seq = seqBefore;
    if (!made.error().Is(kNoDiff)) restorePending(std::move(drained));
    restorePending(std::move(unlisted));
    base::Error err = made.error();
    if (err.Is(kNoDiff) || err.Is(kNoChanges)) {
      closeRunJournal();
      closeRunEntry();
    }
    if (now) letGo(std::move(*now));
    lock.unlock();
    if (!err.Is(kNoDiff) && !err.Is(kNoChanges)) reportError(err);
    return base::Fail(std::move(err));
  }
  restorePending(std::move(unlisted));
  closeRunJournal();
  closeRunEntry();
  history.push_back(*made);
  if (auto saved = saveToDisk(); !saved) {
    // The record stays: the next start puts the entry into the manifest.
    llog::Info("checkpoint: save manifest:", saved.error());
  } else {
    removeCommitRecord();
  }
  // The workspace just read is the next baseline: it still describes the
  // workspace (a path it lists as it was, every other one as its HEAD had
  // it), so nothing is read again.
  if (now) {
    letGo(std::exchange(baseline, std::move(*now)));
  } else if (inWorkTree) {
    takeBaseline(&baseline);
  }
  if (commitNameFn) {
    startAmend(commitNameFn, userMessage, thinking, "Co-Authored-By: " + agentIdentity(model),
               made->ID);
  }
  return made;
}

void Manager::startAmend(CommitNameFunc fn, std::string userMessage, std::string thinking,
                         std::string trailer, std::string id) {
  {
    std::lock_guard wg(amendMu);
    ++amendRunning;
  }
  try {
    std::thread([self = shared_from_this(), fn = std::move(fn), userMessage, thinking, trailer,
                 id]() mutable {
      self->amend(std::move(fn), std::move(userMessage), std::move(thinking), std::move(trailer),
                  std::move(id));
    }).detach();
  } catch (const std::system_error& e) {
    llog::Info("checkpoint: cannot start the amend task:", e.what());
    std::lock_guard wg(amendMu);
    --amendRunning;
    amendCv.notify_all();
  }
}

// Why no commit may go on HEAD now: the user's rebase, merge, cherry-pick,
// revert or bisect under way ("" for none). A commit made on HEAD then
// would land inside the user's operation.
std::string Manager::operationInProgress() const {
  static constexpr std::pair<const char*, const char*> kMarkers[] = {
      {"rebase-merge", "a rebase is in progress"},     {"rebase-apply", "a rebase is in progress"},
      {"MERGE_HEAD", "a merge is in progress"},        {"CHERRY_PICK_HEAD", "a cherry-pick is in progress"},
      {"REVERT_HEAD", "a revert is in progress"},      {"BISECT_LOG", "a bisect is in progress"},
  };
  std::vector<std::string> args{"rev-parse"};
  for (const auto& [name, why] : kMarkers) args.insert(args.end(), {"--git-path", name});
  auto out = git(std::move(args));
  if (!out) return "";
  size_t i = 0;
  for (std::string_view rest = *out; !rest.empty() && i < std::size(kMarkers); ++i) {
    const size_t nl = rest.find('\n');
    std::string path(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!path.starts_with('/')) path = gitRoot + "/" + path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return kMarkers[i].second;
  }
  return "";
}

bool Manager::insideNestedRepository(const std::string& gitPath, const Entries& headEntries) const {
  for (size_t slash = gitPath.find('/'); slash != std::string::npos; slash = gitPath.find('/', slash + 1)) {
    const std::string folder = gitPath.substr(0, slash);
    if (auto it = headEntries.find(folder); it != headEntries.end() && it->second.mode == "160000") return true;
    struct stat st {};
    if (::lstat((gitRoot + "/" + folder + "/.git").c_str(), &st) == 0) return true;
  }
  return false;
}

base::Result<std::set<std::string>> Manager::ignoredOf(const std::vector<std::string>& paths) const {
  std::set<std::string> out;
  if (paths.empty()) return out;
  std::string input;
  for (const auto& p : paths) {
    input += p;
    input += '\0';
  }
  // With -v -n every path comes back as four fields (source, line,
  // pattern, path); a negated pattern keeps the path in. Git exits 1 when
  // no path is ignored.
  // The paths are names, never patterns: check-ignore refuses literal
  // pathspec magic.
  auto listed = RunGit(gitRoot, GitCommand{gitArgs({"check-ignore", "-z", "-v", "-n", "--stdin"}), input, {}});
  if (!listed && listed.error().Message() == "exit status 1") return out;
  if (!listed) return base::Fail(base::Error("git check-ignore", listed.error()));
  std::vector<std::string_view> fields;
  for (std::string_view rest = *listed; !rest.empty();) {
    const size_t end = rest.find('\0');
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  for (size_t i = 0; i + 3 < fields.size(); i += 4) {
    if (!fields[i + 2].empty() && !fields[i + 2].starts_with('!')) out.emplace(fields[i + 3]);
  }
  return out;
}

base::Result<Checkpoint> Manager::commitStaged(const std::vector<staged>& changesIn, int64_t turn,
                                               const std::string& model, std::vector<std::string> notKept) {
  PrivateIndex index;
  if (!index.ok())
    return base::Fail(base::Error("private index", base::Error::FromErrno(index.err(), "mkdtemp")));
  const std::vector<std::string> privateEnv{"GIT_INDEX_FILE=" + index.path()};

  std::string oldHead;
  if (auto head = git({"rev-parse", "--verify", "-q", "HEAD"})) oldHead = base::TrimSpace(*head);
  if (!oldHead.empty()) {
    if (auto r = git({"read-tree", oldHead}, privateEnv); !r)
      return base::Fail(base::Error("read-tree HEAD", r.error()));
  }
  std::vector<std::string> unique;
  for (const auto& c : changesIn) {
    if (std::find(unique.begin(), unique.end(), c.gitPath) == unique.end())
      unique.push_back(c.gitPath);
  }
  auto oldEntries = readEntries(unique, index.path());
  if (!oldEntries) return base::Fail(base::Error("read HEAD entries", oldEntries.error()));

  // Where a change may not go into the commit: inside a submodule or a
  // repository nested in the work tree (git would refuse the path), or
  // excluded by the user's ignore rules (a recorded edit the reading did
  // not list; git add itself refuses such a path).
  std::vector<staged> changes = changesIn;
  std::map<std::string, std::string> headModes;
  {
    std::vector<std::string> folders;
    for (const auto& c : changes) {
      for (size_t slash = c.gitPath.find('/'); slash != std::string::npos; slash = c.gitPath.find('/', slash + 1))
        folders.push_back(c.gitPath.substr(0, slash));
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    auto inHead = readEntries(folders, index.path());
    if (!inHead) return base::Fail(base::Error("read HEAD entries", inHead.error()));
    std::vector<std::string> askIgnored;
    for (auto& c : changes) {
      if (!c.outside.empty()) continue;
      if (insideNestedRepository(c.gitPath, *inHead)) {
        c.outside = kOutsideNested;
      } else if (!c.detected && !oldEntries->contains(c.gitPath)) {
        askIgnored.push_back(c.gitPath);
      }
    }
    auto ignored = ignoredOf(askIgnored);
    if (!ignored) return base::Fail(ignored.error());
    for (auto& c : changes) {
      if (c.outside.empty() && ignored->contains(c.gitPath)) c.outside = kOutsideIgnored;
    }
  }

  std::vector<staged> committed;
  // Untracked files the run deleted: no commit can show them, but undo
  // can put back the pre-image of each.
  std::vector<staged> goneUntracked;
  // Changes kept beside the commit, with their new content.
  std::vector<staged> outside;
  std::map<std::string, std::optional<std::string>> afterOf;
  uint64_t afterBytes = 0;
  std::map<std::string, uint32_t> permAfter;
  auto noted = [](std::vector<std::string>& list, const std::string& p) {
    if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
  };
  for (const auto& c : changes) {
    auto old = oldEntries->find(c.gitPath);
    if (old != oldEntries->end() && old->second.mode == "160000") {
      llog::Info("checkpoint: skipping", c.gitPath, "(a submodule in HEAD)");
      continue;
    }
    if (!c.outside.empty()) {
      // Its version before: known when it was absent, or kept.
      const bool absentBefore = c.isNew || c.beforeAbsent;
      std::optional<std::string> before = c.before;
      if (!absentBefore && !before && !c.beforeBlob.empty()) {
        if (auto content = blobContent(c.beforeBlob)) before = std::move(*content);
      }
      // Its version after: the recorded content, or the file as it is.
      std::optional<std::string> after;
      bool afterKnown = c.deleted;
      if (!c.deleted) {
        struct stat st {};
        const std::string full = gitRoot + "/" + c.gitPath;
        const bool onDisk = ::lstat(full.c_str(), &st) == 0;
        if (onDisk && S_ISREG(st.st_mode)) permAfter[c.gitPath] = st.st_mode & 07777;
        if (!c.detected) {
          after = c.content;
        } else if (onDisk && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kKeptAfterLimit) {
          if (auto read = base::ReadWholeFile(full)) after = std::move(*read);
        }
        afterKnown = after && afterBytes + after->size() <= kKeptAfterBudget;
        if (afterKnown) afterBytes += after->size();
      }
      if ((!absentBefore && !before) || !afterKnown) {
        noted(notKept, c.gitPath);
        continue;
      }
      staged kept = c;
      kept.before = absentBefore ? std::nullopt : before;
      kept.beforeAbsent = absentBefore;
      afterOf[c.gitPath] = after;
      outside.push_back(std::move(kept));
      continue;
    }
    if (c.deleted) {
      if (c.detected && old == oldEntries->end()) {
        // A file that appeared and went again since the baseline is no
        // change; one that was there untracked is.
        if (!c.isNew) {
          goneUntracked.push_back(c);
          if (!c.before) noted(notKept, c.gitPath);
        }
        continue;
      }
      if (auto r = git({"update-index", "--force-remove", "--", c.gitPath}, privateEnv); !r) {
        return base::Fail(base::Error::Wrapped(
            fmt::format("update-index remove {}: {}", c.gitPath, r.error()), r.error()));
      }
      committed.push_back(c);
      continue;
    }
    // A change seen in the workspace carries the mode it has there; a
    // recorded one takes the file's mode on disk, else HEAD's.
    std::string mode = c.mode;
    struct stat st {};
    const bool onDisk = ::lstat((gitRoot + "/" + c.gitPath).c_str(), &st) == 0;
    if (mode.empty()) {
      mode = old != oldEntries->end() && old->second.mode == "100755" ? "100755" : "100644";
      if (onDisk) {
        if (S_ISLNK(st.st_mode)) {
          // The recorded content is the link target's, which is a path of
          // its own.
          llog::Info("checkpoint: skipping", c.gitPath, "(a symbolic link)");
          continue;
        }
        mode = (st.st_mode & S_IXUSR) ? "100755" : "100644";
      }
    }
    if (onDisk && S_ISREG(st.st_mode) && ((st.st_mode & S_IXUSR) != 0) == (mode == "100755"))
      permAfter[c.gitPath] = st.st_mode & 07777;
    auto blob = c.detected ? base::Result<std::string>(c.blob)
                           : git({"hash-object", "-w", "--stdin"}, privateEnv, c.content);
    if (!blob) {
      return base::Fail(base::Error::Wrapped(
          fmt::format("hash-object {}: {}", c.gitPath, blob.error()), blob.error()));
    }
    // --replace: a file where the commit had a folder (or a file inside
    // where it had a file) takes the place of what was there.
    std::string info = fmt::format("{},{},{}", mode, base::TrimSpace(*blob), c.gitPath);
    if (auto r = git({"update-index", "--add", "--replace", "--cacheinfo", info}, privateEnv); !r) {
      return base::Fail(base::Error::Wrapped(
          fmt::format("update-index {}: {}", c.gitPath, r.error()), r.error()));
    }
    committed.push_back(c);
  }
  // A deleted untracked file alone makes a checkpoint (kept aside: its
  // commit changes nothing) when undo can bring it back; so does a change
  // kept beside the commit, and a loss to name.
  const bool restorable =
      std::any_of(goneUntracked.begin(), goneUntracked.end(), [](const staged& c) { return c.before.has_value(); }) ||
      !outside.empty() || !notKept.empty() ||
      // The user's uncommitted change the run put back to HEAD (a
      // checkout or reset over it): undo gives it back, or names it.
      std::any_of(committed.begin(), committed.end(), [](const staged& c) { return c.beforeListed; }) ||
      // A chmod git does not record: the bits are the change.
      std::any_of(committed.begin(), committed.end(), [&permAfter](const staged& c) {
        auto it = permAfter.find(c.gitPath);
        return c.beforePerm != 0 && it != permAfter.end() && it->second != c.beforePerm;
      });
  if (committed.empty() && !restorable) return base::Fail(kNoChanges);

  std::vector<std::string> paths;
  for (const auto& c : committed) paths.push_back(c.gitPath);
  std::string patch;
  if (!paths.empty()) {
    // No renames: redo applies the patch path by path, leaving out some.
    std::vector<std::string> diffArgs{"diff",        "--cached",   "--binary", "--no-color",
                                      "--no-ext-diff", "--no-renames", "--"};
    diffArgs.insert(diffArgs.end(), paths.begin(), paths.end());
    auto diffed = git(diffArgs, privateEnv);
    if (!diffed) return base::Fail(base::Error("generate diff", diffed.error()));
    patch = std::move(*diffed);
  }
  const bool emptyDiff = base::TrimSpace(patch).empty();
  if (emptyDiff && !restorable) return base::Fail(kNoDiff);
  // A commit goes on HEAD only when it changes something and no
  // operation of the user's is under way; otherwise it is kept aside,
  // with the user's index and HEAD as they are.
  std::string keptAside = operationInProgress();
  if (keptAside.empty() && emptyDiff) keptAside = kKeptAsideNothingForBranch;

  const int64_t number = ++seq;
  auto id = NewNanoID();
  if (!id) return base::Fail(base::Error("generate id", id.error()));
  if (auto r = base::MkdirAll(CheckpointsDir(), 0755); !r)
    return base::Fail(base::Error("create checkpoints dir", r.error()));
  const std::string patchName = fmt::format("{}_{}.patch", number, *id);
  const std::string patchPath = CheckpointsDir() + "/" + patchName;
  if (auto r = writeFile(patchPath, patch, 0644); !r)
    return base::Fail(base::Error("write patch", r.error()));
  auto failRemovingPatch = [&](base::Error err) -> base::Result<Checkpoint> {
    ::unlink(patchPath.c_str());
    return base::Fail(std::move(err));
  };
  // The new content of changes kept beside the commit, before anything
  // points at it.
  if (auto r = storeAfterImages(*id, afterOf); !r) return failRemovingPatch(base::Error("keep new content", r.error()));

  const std::string identity = agentIdentity(model);
  const size_t fileCount = paths.size() + goneUntracked.size() + outside.size();
  const std::string subject = fmt::format("vorlan commit {} - {} files", number, fileCount);
  const std::string message = fmt::format("{}\n\nCo-Authored-By: {}", subject, identity);
  auto tree = git({"write-tree"}, privateEnv);
  if (!tree) return failRemovingPatch(base::Error("commit", tree.error()));
  std::vector<std::string> commitArgs{"commit-tree", base::TrimSpace(*tree)};
  if (!oldHead.empty()) commitArgs.insert(commitArgs.end(), {"-p", oldHead});
  commitArgs.insert(commitArgs.end(), {"--no-gpg-sign", "-m", message});
  std::vector<std::string> identified = identityArgs();
  identified.insert(identified.end(), commitArgs.begin(), commitArgs.end());
  auto commit = git(identified);
  if (!commit) return failRemovingPatch(base::Error("commit", commit.error()));
  const std::string newHash = base::TrimSpace(*commit);
  Checkpoint cp;
  cp.ID = *id;
  cp.CommitHash = newHash;
  cp.PatchFile = patchName;
  cp.KeptAside = keptAside;
  for (auto& c : goneUntracked) committed.push_back(std::move(c));
  for (const auto& c : outside) {
    cp.KeptOutside[c.gitPath] = c.outside;
    if (c.deleted) noted(cp.AbsentAfter, c.gitPath);
    if (c.beforeAbsent) noted(cp.AbsentBefore, c.gitPath);
    noted(cp.UncommittedBefore, c.gitPath);
    if (auto it = permAfter.find(c.gitPath); it != permAfter.end()) cp.ModesAfter[c.gitPath] = it->second;
    if (c.beforePerm != 0) cp.ModesBefore[c.gitPath] = c.beforePerm;
  }
  std::set<std::string> named;
  for (const auto& c : committed) {
    if (named.insert(c.gitPath).second) cp.Files.push_back(c.gitPath);
  }
  for (const auto& c : outside) {
    if (named.insert(c.gitPath).second) cp.Files.push_back(c.gitPath);
  }
  cp.Timestamp = std::chrono::system_clock::now();
  cp.Turn = turn;
  cp.Message = message;
  LineStats stats = unifiedDiffLineStats(patch);
  cp.LinesAdded = stats.added;
  cp.LinesRemoved = stats.removed;
  for (auto& c : committed) {
    if (auto it = permAfter.find(c.gitPath); it != permAfter.end()) cp.ModesAfter[c.gitPath] = it->second;
    if (c.beforePerm != 0) cp.ModesBefore[c.gitPath] = c.beforePerm;
    // Where the parent commit is not the version before the checkpoint
    // (an untracked file, or a change the user had not committed), undo
    // needs the earlier content the reading kept.
    const bool inParent = oldEntries->contains(c.gitPath);
    if (inParent ? !c.beforeListed : (c.isNew && !c.deleted)) continue;
    if (inParent && c.beforeAbsent) {
      noted(cp.AbsentBefore, c.gitPath);
      c.before.reset();
    } else if (!c.before && !c.beforeBlob.empty()) {
      if (auto content = blobContent(c.beforeBlob)) c.before = std::move(*content);
    }
    if (!c.before && !(inParent && c.beforeAbsent)) noted(notKept, c.gitPath);
    noted(cp.UncommittedBefore, c.gitPath);
  }
  for (auto& c : outside) committed.push_back(std::move(c));
  cp.NotKept = std::move(notKept);
  // The pre-images and the entry itself are on disk before the ref moves:
  // a process killed once it moved leaves the next start all it needs to
  // record the checkpoint (recoverUnrecordedCheckpoint).
  storePreimages(cp.ID, committed, cp.UncommittedBefore);
  auto failRemovingFiles = [&](base::Error err) -> base::Result<Checkpoint> {
    removeCommitRecord();
    removeCheckpointFiles(cp);
    return base::Fail(std::move(err));
  };
  if (auto r = writeCommitRecord(cp); !r)
    return failRemovingFiles(base::Error(fmt::format("keep the checkpoint's record in {}", CheckpointsDir()), r.error()));
  if (!keptAside.empty()) {
    // Created only: a ref of that name already there is no checkpoint's.
    if (auto r = git({"update-ref", "-m", subject, std::string(kKeptAsideRefs) + *id, newHash, ""}); !r)
      return failRemovingFiles(base::Error("keep the checkpoint aside", r.error()));
  } else {
    auto newEntries = readEntries(unique, index.path());
    if (!newEntries) return failRemovingFiles(base::Error("read new entries", newEntries.error()));
    if (auto published = publish(oldHead, newHash, subject, paths, *oldEntries, *newEntries, index.dir());
        !published) {
      return failRemovingFiles(published.error());
    }
  }
  // The ref has moved: from here on nothing fails the checkpoint.
  return cp;
}

void Manager::amend(CommitNameFunc fn, std::string userMessage, std::string thinking,
                    std::string trailer, std::string id) {
  struct Done {
    Manager* m;
    ~Done() {
      std::lock_guard lock(m->amendMu);
      --m->amendRunning;
      m->amendCv.notify_all();
    }
  } done{this};

  std::string answer;
  try {
    answer = base::TrimSpace(fn(userMessage, thinking));
  } catch (const std::exception& e) {
    llog::Info("checkpoint: commit title:", e.what());
    return;
  }
  if (answer.empty()) return;
  const std::string message = trailer.empty() ? answer : fmt::format("{}\n\n{}", answer, trailer);

  std::optional<base::Error> failed;
  {
    std::lock_guard lock(mu);
    auto entry = std::find_if(history.begin(), history.end(),
                              [&](const Checkpoint& c) { return c.ID == id; });
    if (entry == history.end()) return;
    const std::string hash = entry->CommitHash;
    // Another run's checkpoint never moves HEAD between the check and the
    // rewrite.
    commitLock serial(gitDir);
    auto head = git({"rev-parse", "--verify", "-q", "HEAD"});
    if (!head || base::TrimSpace(*head) != hash) {
      // Someone committed after the checkpoint: its commit is no longer
      // ours to rewrite, which is no failure.
      llog::Info("checkpoint: HEAD moved, commit", hash, "keeps its message");
      return;
    }
    auto reword = [&]() -> base::Result<std::string> {
      auto object = git({"cat-file", "commit", hash});
      if (!object) return base::Fail(object.error());
      auto parsed = parseCommitObject(*object);
      if (!parsed) return base::Fail("cannot read commit {}", hash);
      std::vector<std::string> args = identityArgs();
      args.insert(args.end(), {"commit-tree", parsed->tree});
      for (const auto& p : parsed->parents) args.insert(args.end(), {"-p", p});
      args.insert(args.end(), {"--no-gpg-sign", "-m", message});
      auto commit = git(
          args, {"GIT_AUTHOR_NAME=" + parsed->authorName, "GIT_AUTHOR_EMAIL=" + parsed->authorEmail,
                 "GIT_AUTHOR_DATE=" + parsed->authorDate});
      if (!commit) return base::Fail(commit.error());
      const std::string newHash = base::TrimSpace(*commit);
      if (auto r = git({"-c", "core.hooksPath=/dev/null", "update-ref", "-m", firstLine(answer),
                        "HEAD", newHash, hash});
          !r) {
        return base::Fail(r.error());
      }
      return newHash;
    };
    if (auto newHash = reword()) {
      entry->CommitHash = *newHash;
      entry->Message = message;
      if (auto saved = saveToDisk(); !saved)
        llog::Info("checkpoint: save manifest:", saved.error());
    } else {
      failed = base::Error::Wrapped(
          fmt::format("checkpoint title for commit {}: {}", hash, newHash.error()),
          newHash.error());
    }
  }
  if (failed) {
    llog::Info("checkpoint:", *failed);
    reportError(*failed);
  }
}

void Manager::WaitForAmend() {
  std::unique_lock lock(amendMu);
  amendCv.wait(lock, [&] { return amendRunning == 0; });
}

CheckpointResult ResultOf(const Checkpoint& cp) {
  CheckpointResult r{cp.ID, cp.Files, cp.Turn, cp.LinesAdded, cp.LinesRemoved, cp.KeptAside, {}, cp.NotKept};
  for (const auto& [path, why] : cp.KeptOutside) {
    if (why == kOutsideIgnored) r.Ignored.push_back(path);
  }
  return r;
}

base::Result<CheckpointResult> Adapter::CreateCheckpoint(const std::vector<std::string>& files,
                                                         int64_t turn, const std::string& model,
                                                         const std::string& lastUserMessage,
                                                         const std::string& modelThinking) {
  auto cp = manager->CreateCheckpoint(files, turn, model, lastUserMessage, modelThinking);
  if (!cp) return base::Fail(cp.error());
  return ResultOf(*cp);
}

void Adapter::RecordFileChange(const std::string& path, const std::string& content, bool created) {
  manager->RecordFileChange(path, content, created);
}

void Adapter::RecordFileDeletion(const std::string& path) { manager->RecordFileDeletion(path); }

void Adapter::ToolCallStarted(const std::string& callID, const std::string& what) {
  manager->ToolCallStarted(callID, what);
}

void Adapter::ToolCallEnded(const std::string& callID) { manager->ToolCallEnded(callID); }

void Adapter::SetCommitNameFunc(CommitNameFunc fn) { manager->SetCommitNameFunc(std::move(fn)); }

base::Result<std::string> Adapter::SquashCheckpoints(const std::string& summary,
                                                     const std::string& detail) {
  return manager->SquashCheckpoints(summary, detail);
}

std::function<void(const std::string&, const std::string&, bool, const std::optional<std::string>&)>
Adapter::RecordFileChangeFunc() const {
  return [m = manager](const std::string& path, const std::string& content, bool created,
                       const std::optional<std::string>& before) {
    m->RecordFileChange(path, content, created, before);
  };
}

}  // namespace vorlan::checkpoint
