// The Manager: recording, the checkpoint commit through a private index,
// and the amend task.
#include "checkpoint/manager.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "checkpoint/git.h"
#include "checkpoint/internal.h"
#include "llog/llog.h"

namespace vorlan::checkpoint {
const base::Error kNoDiff("no diff detected for specified files");
const base::Error kNoChanges("no recorded file changes to checkpoint");

namespace {

// An index file of our own in a fresh temporary folder (git refuses an
// empty index file, so the file itself is left for git to create), and the
// scratch copy of the user's index.
class PrivateIndex {
 public:
  PrivateIndex() {
    const char* tmp = ::getenv("TMPDIR");
    std::string tmpl = fmt::format("{}/vorlan-checkpoint-XXXXXX", tmp && *tmp ? tmp : "/tmp");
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
  if (auto found = discoverGitRoot(m->root)) {
    m->gitRoot = found->top;
    m->prefix = found->prefix;
    // A checkpoint of a process that died holding the index lock is
    // finished or undone before anything else.
    if (auto index = m->userIndexPath()) m->recoverInterruptedPublish(*index);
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
    m->takeBaseline();
  }
  if (m->inWorkTree) {
    // A run of this session that ended without its checkpoint (its process
    // killed) is checkpointed now, from its journal.
    std::lock_guard lock(m->mu);
    m->recoverOpenRun(/*ownRunEnded=*/false);
  }
  return m;
}

Manager::~Manager() {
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
  std::lock_guard lock(pendingMu);
  if (!pending) pending.emplace();
  fileContent& entry = (*pending)[path];
  // The earliest content before an edit is the one an undo goes back to.
  std::optional<std::string> keep = entry.Before ? std::move(entry.Before) : std::move(before);
  entry = fileContent{std::move(content), isNew, false, std::move(keep)};
}

void Manager::RecordFileDeletion(const std::string& path) {
  std::lock_guard lock(pendingMu);
  if (!pending) pending.emplace();
  (*pending)[path] = fileContent{"", false, true};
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
  std::optional<workspaceState> now;
  if (baseline.valid) {
    auto read = readWorkspaceState(&baseline);
    auto changed = read ? changedSince(baseline, *read)
                        : base::Result<std::map<std::string, workspaceChange>>(base::Fail(read.error()));
    if (changed) {
      detected = std::move(*changed);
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
    }
    changes.push_back(std::move(s));
  }
  for (const auto& [gitPath, change] : detected) changes.push_back(stagedFromWorkspace(gitPath, change));
  const int64_t seqBefore = seq;
  auto made = changes.empty() ? base::Result<Checkpoint>(base::Fail(kNoChanges))
                              : commitStaged(changes, turn, model);
  if (!made) {
    // The repository is as it was, so the number is free again and the
    // changes wait for the next checkpoint; an empty diff means they are
    // already committed.
    seq = seqBefore;
    if (!made.error().Is(kNoDiff)) restorePending(std::move(drained));
    restorePending(std::move(unlisted));
    base::Error err = made.error();
    if (err.Is(kNoDiff) || err.Is(kNoChanges)) closeRunJournal();
    lock.unlock();
    if (!err.Is(kNoDiff) && !err.Is(kNoChanges)) reportError(err);
    return base::Fail(std::move(err));
  }
  restorePending(std::move(unlisted));
  closeRunJournal();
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
    baseline = std::move(*now);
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

base::Result<Checkpoint> Manager::commitStaged(const std::vector<staged>& changes, int64_t turn,
                                               const std::string& model) {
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
  for (const auto& c : changes) {
    if (std::find(unique.begin(), unique.end(), c.gitPath) == unique.end())
      unique.push_back(c.gitPath);
  }
  auto oldEntries = readEntries(unique, index.path());
  if (!oldEntries) return base::Fail(base::Error("read HEAD entries", oldEntries.error()));

  std::vector<staged> committed;
  // Untracked files the run deleted: no commit can show them, but undo
  // can put back the pre-image of each.
  std::vector<staged> goneUntracked;
  std::map<std::string, uint32_t> permAfter;
  for (const auto& c : changes) {
    auto old = oldEntries->find(c.gitPath);
    if (old != oldEntries->end() && old->second.mode == "160000") {
      llog::Info("checkpoint: skipping", c.gitPath, "(a submodule in HEAD)");
      continue;
    }
    if (c.deleted) {
      if (c.detected && old == oldEntries->end()) {
        // A file that appeared and went again since the baseline is no
        // change; one that was there untracked is.
        if (!c.isNew) goneUntracked.push_back(c);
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
    std::string info = fmt::format("{},{},{}", mode, base::TrimSpace(*blob), c.gitPath);
    if (auto r = git({"update-index", "--add", "--cacheinfo", info}, privateEnv); !r) {
      return base::Fail(base::Error::Wrapped(
          fmt::format("update-index {}: {}", c.gitPath, r.error()), r.error()));
    }
    committed.push_back(c);
  }
  // A deleted untracked file alone makes a checkpoint (whose commit
  // changes nothing) when undo can bring it back.
  const bool restorable =
      std::any_of(goneUntracked.begin(), goneUntracked.end(), [](const staged& c) { return c.before.has_value(); });
  if (committed.empty() && !restorable) return base::Fail(kNoChanges);

  std::vector<std::string> paths;
  for (const auto& c : committed) paths.push_back(c.gitPath);
  std::vector<std::string> diffArgs{"diff", "--cached", "--binary", "--no-color", "--no-ext-diff", "--"};
  diffArgs.insert(diffArgs.end(), paths.begin(), paths.end());
  auto patch = git(diffArgs, privateEnv);
  if (!patch) return base::Fail(base::Error("generate diff", patch.error()));
  if (base::TrimSpace(*patch).empty() && !restorable) return base::Fail(kNoDiff);

  const int64_t number = ++seq;
  auto id = NewNanoID();
  if (!id) return base::Fail(base::Error("generate id", id.error()));
  if (auto r = base::MkdirAll(CheckpointsDir(), 0755); !r)
    return base::Fail(base::Error("create checkpoints dir", r.error()));
  const std::string patchName = fmt::format("{}_{}.patch", number, *id);
  const std::string patchPath = CheckpointsDir() + "/" + patchName;
  if (auto r = writeFile(patchPath, *patch, 0644); !r)
    return base::Fail(base::Error("write patch", r.error()));
  auto failRemovingPatch = [&](base::Error err) -> base::Result<Checkpoint> {
    ::unlink(patchPath.c_str());
    return base::Fail(std::move(err));
  };

  const std::string identity = agentIdentity(model);
  const std::string subject = fmt::format("vorlan commit {} - {} files", number, paths.size());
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
  auto newEntries = readEntries(unique, index.path());
  if (!newEntries) return failRemovingPatch(base::Error("read new entries", newEntries.error()));
  Checkpoint cp;
  cp.ID = *id;
  cp.CommitHash = newHash;
  cp.PatchFile = patchName;
  for (auto& c : goneUntracked) committed.push_back(std::move(c));
  std::set<std::string> named;
  for (const auto& c : committed) {
    if (named.insert(c.gitPath).second) cp.Files.push_back(c.gitPath);
  }
  cp.Timestamp = std::chrono::system_clock::now();
  cp.Turn = turn;
  cp.Message = message;
  LineStats stats = unifiedDiffLineStats(*patch);
  cp.LinesAdded = stats.added;
  cp.LinesRemoved = stats.removed;
  auto noted = [](std::vector<std::string>& list, const std::string& p) {
    if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
  };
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
    noted(cp.UncommittedBefore, c.gitPath);
  }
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
  if (auto published =
          publish(oldHead, newHash, subject, unique, *oldEntries, *newEntries, index.dir());
      !published) {
    return failRemovingFiles(published.error());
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

base::Result<CheckpointResult> Adapter::CreateCheckpoint(const std::vector<std::string>& files,
                                                         int64_t turn, const std::string& model,
                                                         const std::string& lastUserMessage,
                                                         const std::string& modelThinking) {
  auto cp = manager->CreateCheckpoint(files, turn, model, lastUserMessage, modelThinking);
  if (!cp) return base::Fail(cp.error());
  return CheckpointResult{cp->ID, cp->Files, cp->Turn, cp->LinesAdded, cp->LinesRemoved};
}

void Adapter::RecordFileChange(const std::string& path, const std::string& content, bool created) {
  manager->RecordFileChange(path, content, created);
}

void Adapter::RecordFileDeletion(const std::string& path) { manager->RecordFileDeletion(path); }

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
