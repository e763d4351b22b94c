// The open-run journal: what a run's checkpoint will be compared with,
// kept on disk while the run goes, so a run that ends without its
// checkpoint (its process killed, its turn loop failed) is checkpointed by
// the next Manager of the session, or by the next run of this one.
//
// "checkpoints/open-run" in the session folder holds the owner's pid and
// /proc start time (so a later process given the same pid is no owner),
// HEAD, when the reading began, and the baseline's paths, one
// NUL-terminated record each. A tracked path that differs from HEAD, and an
// untracked file the reading kept the content of (that content follows its
// record) or had to hash, come with their kind, blob (when known) and stat
// data. Any other untracked file comes by kind and name alone, which is all
// a recovery needs of it: a change stamps a file's ctime with the time of
// the change and nothing sets it back, so one stamped before the reading
// began is as it was. Names alone keep a large tree's journal a fraction
// of its stat data, so the journal is written whole (through a rename)
// before the run's first step, and no moment of a run is left without it
// for a kill to find. It is removed once the run's checkpoint is made (or
// found to have nothing to commit).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include "base/atomic_file.h"
#include "base/file_io.h"
#include "base/kept.h"
#include "base/vfs.h"
#include "checkpoint/internal.h"
#include "checkpoint/manager.h"
#include "llog/llog.h"

namespace vorlan::checkpoint {
namespace {

constexpr std::string_view kJournalMagic = "vorlan-run 2";

// Journals whose run is under way in this process: a Manager built here
// for the same session (the desktop's undo of a thread whose runtime is
// gone) must not take a live run for a dead one.
std::mutex liveMu;
std::set<std::string>& liveJournals() {
  static std::set<std::string> live;  // guarded by liveMu
  return live;
}

constexpr std::string_view kKinds = "afxl";
char kindChar(uint8_t kind) { return kKinds[kind & 3]; }

template <typename T>
bool parseNumber(std::string_view text, T& into) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), into);
  return ec == std::errc() && end == text.data() + text.size();
}

bool validBlob(std::string_view h) {
  return (h.size() == 40 || h.size() == 64) &&
         h.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void appendNumber(std::string& out, auto n) {
  char num[24];
  auto [end, ec] = std::to_chars(num, num + sizeof num, n);
  out += ' ';
  out.append(num, end);
}

bool cleanPath(std::string_view p) {
  auto clean = sanitizeGitRelativePath(p);
  return clean && *clean == p;
}

}  // namespace

std::vector<std::string_view> headerLines(std::string_view header) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= header.size();) {
    size_t nl = header.find('\n', at);
    if (nl == std::string_view::npos) nl = header.size();
    lines.push_back(header.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

void markLiveJournal(const std::string& path, bool live) {
  std::lock_guard lock(liveMu);
  if (live) {
    liveJournals().insert(path);
  } else {
    liveJournals().erase(path);
  }
}

bool journalOwnerAlive(const std::string& path, long pid, const std::string& start) {
  if (pid == static_cast<long>(::getpid())) {
    std::lock_guard lock(liveMu);
    return liveJournals().contains(path);
  }
  // A pid given to a later process is no owner: the start time tells.
  return processAlive(pid) && (start.empty() || base::ProcessStartTime(static_cast<pid_t>(pid)) == start);
}

std::string Manager::runJournalPath() const { return CheckpointsDir() + "/open-run"; }

bool HasRunJournal(const std::string& sessionDir) {
  struct stat sb {};
  return !sessionDir.empty() && ::lstat((sessionDir + "/checkpoints/open-run").c_str(), &sb) == 0;
}

bool RunUnderWay(const std::string& sessionDir) {
  if (sessionDir.empty()) return false;
  const std::string path = sessionDir + "/checkpoints/open-run";
  const auto head = base::ReadFileStart(path, 4096);
  if (!head) return false;
  // The owner is in the header's second and third lines.
  std::istringstream in(*head);
  std::string magic, pidLine, startLine;
  std::getline(in, magic);
  std::getline(in, pidLine);
  std::getline(in, startLine);
  long pid = 0;
  if (magic != kJournalMagic || !pidLine.starts_with("pid ") || !parseNumber(std::string_view(pidLine).substr(4), pid) ||
      !startLine.starts_with("start "))
    return false;
  std::string start = startLine.substr(6);
  if (start == "-") start.clear();
  return journalOwnerAlive(path, pid, start);
}

base::Result<void> Manager::writeRunJournal(bool unread) {
  if (sessionDir.empty() || (!unread && !baseline.valid)) return base::Ok();
  step("journal");
  std::string out;
  const std::string start = base::ProcessStartTime(::getpid());
  if (unread) {
    out += fmt::format("{}\npid {}\nstart {}\nhead -\ntaken -\n\n", kJournalMagic, ::getpid(),
                       start.empty() ? "-" : start);
    return writeRunJournalFile(out);
  }
  out.reserve(128 + baseline.dirty.size() * 24 + baseline.names.bytes.size() + baseline.names.size() * 3);
  out += fmt::format("{}\npid {}\nstart {}\nhead {}\ntaken {} {}\n\n", kJournalMagic, ::getpid(),
                     start.empty() ? "-" : start, baseline.head.empty() ? "-" : baseline.head, baseline.takenSec,
                     baseline.takenNsec);
  for (const auto& [path, ps] : baseline.dirty) {
    if (ps.untracked && !ps.content && !ps.racy) {
      out += ps.ignored ? 'N' : 'n';
      out += kindChar(ps.version.kind);
      out += ' ';
      out += path;
      out += '\0';
      continue;
    }
    const statData& st = ps.st;
    out += kindChar(ps.version.kind);
    // The flags as one digit: racy 1, ignored 2, staged 4.
    out += static_cast<char>('0' + (ps.racy ? 1 : 0) + (ps.ignored ? 2 : 0) + (ps.staged ? 4 : 0));
    out += ' ';
    out += ps.version.blob.empty() ? std::string_view("-") : std::string_view(ps.version.blob);
    for (uint64_t n : {st.dev, st.ino, st.size, static_cast<uint64_t>(st.mode)}) appendNumber(out, n);
    for (int64_t n : {st.mtimeSec, st.mtimeNsec, st.ctimeSec, st.ctimeNsec}) appendNumber(out, n);
    if (ps.content) {
      appendNumber(out, ps.content->size());
    } else {
      out += " -";
    }
    out += ' ';
    out += path;
    out += '\0';
    if (ps.content) out += *ps.content;
  }
  for (size_t i = 0; i < baseline.names.size(); ++i) {
    const uint8_t flags = baseline.names.flags[i];
    out += (flags & nameList::kIgnored) ? 'N' : 'n';
    out += kindChar(flags & 3);
    out += ' ';
    out += baseline.names[i];
    out += '\0';
  }
  for (const auto& path : baseline.skipped) {
    out += "s ";
    out += path;
    out += '\0';
  }
  for (const auto& path : baseline.ignoredFolders) {
    out += "i ";
    out += path;
    out += '\0';
  }
  for (const auto& [path, state] : baseline.submodules) {
    out += "m ";
    out += state;
    out += ' ';
    out += path;
    out += '\0';
  }
  return writeRunJournalFile(out);
}

base::Result<void> Manager::writeRunJournalFile(const std::string& out) {
  const std::string path = runJournalPath();
  const std::string tmp = path + base::TempFileTag();
  // Not synced: the journal has to outlive the process, not the machine.
  // The rename keeps a killed writer from leaving half a journal.
  auto r = base::MkdirAll(CheckpointsDir(), 0755);
  if (r) r = writeFile(tmp, out, 0600);
  if (r && ::rename(tmp.c_str(), path.c_str()) != 0) r = base::Fail(base::Error::FromErrno(errno, "rename", tmp));
  if (!r) {
    ::unlink(tmp.c_str());
    return r;
  }
  runJournalOpen = true;
  {
    std::lock_guard lock(liveMu);
    liveJournals().insert(path);
  }
  step("journal_written");
  return base::Ok();
}

base::Result<void> Manager::checkSessionFolder() const {
  if (sessionDir.empty()) return base::Ok();
  // Made as the session store makes it, for the user's eyes only.
  auto r = base::MkdirAll(sessionDir, 0700);
  if (r) r = base::MkdirAll(CheckpointsDir(), 0755);
  if (r) {
    // A write that needs a block of its own: a full disk refuses it.
    const std::string probe = fmt::format("{}/.vorlan-write-check-{}", sessionDir, ::getpid());
    r = writeFile(probe, std::string(4096, '\n'), 0600);
    ::unlink(probe.c_str());
  }
  if (!r) return base::Fail(sessionFolderError(r.error()));
  return base::Ok();
}

base::Error Manager::sessionFolderError(const base::Error& cause) const {
  return base::Error::Wrapped(fmt::format("cannot write the session folder {}: {}", sessionDir, cause), cause);
}

void Manager::closeRunJournal() {
  if (!runJournalOpen) return;
  const std::string path = runJournalPath();
  ::unlink(path.c_str());
  std::lock_guard lock(liveMu);
  liveJournals().erase(path);
  runJournalOpen = false;
}

void Manager::closeRunJournalRegistration() {
  std::lock_guard lock(liveMu);
  liveJournals().erase(runJournalPath());
  runJournalOpen = false;
}

base::Result<Manager::workspaceState> Manager::readRunJournal(const std::string& path, long& pid,
                                                             std::string& start) const {
  auto read = base::ReadWholeFile(path);
  if (!read) return base::Fail(read.error());
  const std::string text = std::move(*read);
  auto bad = [&](std::string_view what) { return base::Fail("damaged run journal {}: {}", path, what); };
  const size_t headerEnd = text.find("\n\n");
  if (headerEnd == std::string::npos) return bad("no header");
  workspaceState st;
  // Untracked paths by name (the text holds them), put in order at the end.
  std::vector<std::pair<std::string_view, uint8_t>> names;
  {
    const std::vector<std::string_view> lines = headerLines(std::string_view(text.data(), headerEnd));
    if (lines.size() != 5 || lines[0] != kJournalMagic || !lines[1].starts_with("pid ") ||
        !parseNumber(lines[1].substr(4), pid) || !lines[2].starts_with("start ") || !lines[3].starts_with("head ") ||
        !lines[4].starts_with("taken "))
      return bad("header");
    start = lines[2].substr(6);
    if (start == "-") start.clear();
    const std::string_view head = lines[3].substr(5);
    if (head != "-") {
      if (!validBlob(head)) return bad("head");
      st.head = head;
    }
    const std::string_view taken = lines[4].substr(6);
    if (taken == "-") {
      // A run whose workspace was never read: nothing of it to compare.
      if (!st.head.empty() || headerEnd + 2 != text.size()) return bad("an unread run with records");
      st.unread = true;
      return st;
    }
    const size_t sp = taken.find(' ');
    if (sp == std::string_view::npos || !parseNumber(taken.substr(0, sp), st.takenSec) ||
        !parseNumber(taken.substr(sp + 1), st.takenNsec))
      return bad("header");
  }
  std::string_view rest = std::string_view(text).substr(headerEnd + 2);
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    if (end == std::string_view::npos) return bad("a record without its end");
    std::string_view rec = rest.substr(0, end);
    rest = rest.substr(end + 1);
    if (rec.starts_with("m ")) {
      // "m Scmu path": a submodule's state in the reading.
      const std::string_view state = rec.substr(2, 4);
      if (rec.size() < 8 || rec[6] != ' ' || !state.starts_with('S') || !cleanPath(rec.substr(7)))
        return bad("a submodule");
      st.submodules.emplace(rec.substr(7), state);
      continue;
    }
    if (rec.starts_with("s ") || rec.starts_with("i ")) {
      if (!cleanPath(rec.substr(2))) return bad("a path");
      (rec[0] == 's' ? st.skipped : st.ignoredFolders).emplace(rec.substr(2));
      continue;
    }
    pathState ps;
    if (rec.size() > 3 && (rec[0] == 'n' || rec[0] == 'N') && rec[2] == ' ') {
      ps.ignored = rec[0] == 'N';
      const size_t kind = kKinds.find(rec[1]);
      if (kind == std::string_view::npos || kind == 0) return bad("a kind");
      if (!cleanPath(rec.substr(3))) return bad("a path");
      names.emplace_back(rec.substr(3), static_cast<uint8_t>(kind | (ps.ignored ? nameList::kIgnored : 0)));
      continue;
    }
    std::string_view field[12];
    for (int i = 0; i < 11; ++i) {
      const size_t sp = rec.find(' ');
      if (sp == std::string_view::npos) return bad("a record");
      field[i] = rec.substr(0, sp);
      rec = rec.substr(sp + 1);
    }
    field[11] = rec;
    if (field[0].size() != 2 || field[0][1] < '0' || field[0][1] > '7') return bad("a kind");
    const size_t kind = kKinds.find(field[0][0]);
    if (kind == std::string_view::npos) return bad("a kind");
    ps.version.kind = static_cast<fileVersion::Kind>(kind);
    const int flags = field[0][1] - '0';
    ps.racy = flags & 1;
    ps.ignored = flags & 2;
    ps.staged = flags & 4;
    if (field[1] != "-") {
      if (!validBlob(field[1])) return bad("a blob");
      ps.version.blob = field[1];
    }
    statData& s = ps.st;
    if (!parseNumber(field[2], s.dev) || !parseNumber(field[3], s.ino) || !parseNumber(field[4], s.size) ||
        !parseNumber(field[5], s.mode) || !parseNumber(field[6], s.mtimeSec) || !parseNumber(field[7], s.mtimeNsec) ||
        !parseNumber(field[8], s.ctimeSec) || !parseNumber(field[9], s.ctimeNsec))
      return bad("stat data");
    if (!cleanPath(field[11])) return bad("a path");
    if (field[10] != "-") {
      size_t kept = 0;
      if (!parseNumber(field[10], kept) || kept > rest.size() || kept != s.size) return bad("a kept content");
      ps.content = std::make_shared<const std::string>(rest.substr(0, kept));
      rest = rest.substr(kept);
    }
    st.dirty.emplace(std::string(field[11]), std::move(ps));
  }
  if (!std::is_sorted(names.begin(), names.end())) std::sort(names.begin(), names.end());
  size_t bytes = 0;
  for (const auto& [name, flags] : names) bytes += name.size() + 1;
  if (bytes > nameList::kMaxBytes) return bad("its size");
  for (const auto& [name, flags] : names) {
    // One path listed twice is a damaged journal's: read as once.
    if (!st.names.empty() && st.names[st.names.size() - 1] == name) continue;
    st.names.push(name, static_cast<fileVersion::Kind>(flags & 3), (flags & nameList::kIgnored) != 0);
  }
  st.valid = true;
  return st;
}

void Manager::recoverOpenRun(bool ownRunEnded) {
  if (sessionDir.empty()) return;
  const std::string path = runJournalPath();
  if (struct stat sb {}; ::lstat(path.c_str(), &sb) != 0) return;
  long pid = 0;
  std::string start;
  auto journal = readRunJournal(path, pid, start);
  if (!journal) {
    llog::Info("checkpoint:", journal.error());
    ::unlink(path.c_str());
    return;
  }
  {
    std::lock_guard lock(liveMu);
    // A pid given to a later process is no owner: the start time tells.
    const bool live = pid == static_cast<long>(::getpid())
                          ? liveJournals().contains(path) && !(ownRunEnded && runJournalOpen)
                          : processAlive(pid) &&
                                (start.empty() || base::ProcessStartTime(static_cast<pid_t>(pid)) == start);
    // Another process's run still going, or one of this process's runs.
    if (live) return;
    liveJournals().erase(path);
  }
  runJournalOpen = false;
  if (journal->unread) {
    // The run ended before anything of it could change a file.
    ::unlink(path.c_str());
    return;
  }

  commitLock serial(gitDir);
  auto now = readWorkspaceState(&*journal);
  auto changed = now ? changedSince(*journal, *now)
                     : base::Result<std::map<std::string, workspaceChange>>(base::Fail(now.error()));
  if (!changed) {
    // Kept for the next start: the workspace could not be read now.
    llog::Info("checkpoint: cannot check the run that ended without its checkpoint:", changed.error());
    return;
  }
  // What runs still going made is theirs.
  leaveOutOtherRuns(*changed, {}, *journal, *now);
  std::vector<staged> changes;
  for (const auto& [gitPath, c] : *changed) changes.push_back(stagedFromWorkspace(gitPath, c));
  std::vector<std::string> goneFolders = goneIgnoredFolders(*journal, *now);
  for (auto& sub : changedSubmodules(*journal, *now, changes)) goneFolders.push_back(std::move(sub));
  const int64_t seqBefore = seq;
  auto made = changes.empty() && goneFolders.empty() ? base::Result<Checkpoint>(base::Fail(kNoChanges))
                                                     : commitStaged(changes, 0, "", std::move(goneFolders));
  if (!made) {
    seq = seqBefore;
    if (!made.error().Is(kNoChanges) && !made.error().Is(kNoDiff)) {
      // A lock that never came free: the next start tries again.
      llog::Info("checkpoint: the run that ended without its checkpoint:", made.error());
      reportError(made.error());
      return;
    }
    ::unlink(path.c_str());
    return;
  }
  made->Interrupted = true;
  history.push_back(*made);
  if (auto saved = saveToDisk(); !saved) {
    llog::Info("checkpoint: save manifest:", saved.error());
  } else {
    removeCommitRecord();
  }
  ::unlink(path.c_str());
  recovered.push_back(*made);
  baseline = std::move(*now);
}

// ---- the record of a checkpoint being published ----
//
// "checkpoints/committing" holds the entry of a checkpoint from just before
// its ref moves until the manifest holds it: the owner's pid and start
// time, a blank line, and the manifest's JSON of that one entry. The next
// Manager of the session finds it when the owner died in between: a commit
// that reached the branch becomes the history's entry (announced by the
// next run, like a run's checkpoint made from its journal, and that run's
// journal is done); one that did not takes its patch and pre-images with
// it.

namespace {

constexpr std::string_view kCommitRecordMagic = "vorlan-committing 1";

}  // namespace

std::string Manager::commitRecordPath() const { return CheckpointsDir() + "/committing"; }

base::Result<void> Manager::writeCommitRecord(const Checkpoint& cp) {
  if (sessionDir.empty()) return base::Ok();
  const std::string start = base::ProcessStartTime(::getpid());
  const std::string text = fmt::format("{}\npid {}\nstart {}\n\n{}", kCommitRecordMagic, ::getpid(),
                                       start.empty() ? "-" : start, MarshalManifest({cp}));
  const std::string path = commitRecordPath();
  if (auto r = base::WriteFileAtomic(path, text, 0600); !r) return r;
  markLiveJournal(path, true);
  return base::Ok();
}

void Manager::removeCommitRecord() {
  if (sessionDir.empty()) return;
  const std::string path = commitRecordPath();
  ::unlink(path.c_str());
  markLiveJournal(path, false);
}

void Manager::removeCheckpointFiles(const Checkpoint& cp) const {
  if (!cp.PatchFile.empty() && cp.PatchFile.find('/') == std::string::npos)
    ::unlink((CheckpointsDir() + "/" + cp.PatchFile).c_str());
  if (cp.ID.empty() || cp.ID.find('/') != std::string::npos || cp.ID == "." || cp.ID == "..") return;
  std::error_code ec;
  std::filesystem::remove_all(CheckpointsDir() + "/preimages/" + cp.ID, ec);
  std::filesystem::remove_all(CheckpointsDir() + "/afterimages/" + cp.ID, ec);
}

void Manager::recoverUnrecordedCheckpoint() {
  if (sessionDir.empty()) return;
  const std::string path = commitRecordPath();
  auto text = base::ReadRegularFileOrErrno(path, /*follow_final_link=*/false);
  if (!text) return;
  const size_t headerEnd = text->find("\n\n");
  long pid = 0;
  std::string start;
  std::optional<Checkpoint> cp;
  if (headerEnd != std::string::npos) {
    const std::vector<std::string_view> lines = headerLines(std::string_view(text->data(), headerEnd));
    if (lines.size() == 3 && lines[0] == kCommitRecordMagic && lines[1].starts_with("pid ") &&
        lines[2].starts_with("start ") && parseNumber(lines[1].substr(4), pid)) {
      start = lines[2].substr(6);
      if (start == "-") start.clear();
      auto list = UnmarshalManifest(std::string_view(*text).substr(headerEnd + 2));
      if (list && list->size() == 1) cp = std::move(list->front());
    }
  }
  if (!cp) {
    llog::Info("checkpoint: removed a damaged checkpoint record", path);
    ::unlink(path.c_str());
    return;
  }
  if (journalOwnerAlive(path, pid, start)) return;  // its owner is still publishing it
  if (findCheckpoint(cp->ID)) {
    ::unlink(path.c_str());
    return;
  }
  const bool valid = static_cast<bool>(validateEntry(*cp));
  // On the branch, or (a checkpoint kept aside) under its own ref.
  auto keptRef = [&] {
    auto ref = git({"rev-parse", "--verify", "-q", std::string(kKeptAsideRefs) + cp->ID});
    return ref && base::TrimSpace(*ref) == cp->CommitHash;
  };
  const bool reached = valid && (cp->KeptAside.empty()
                                     ? git({"merge-base", "--is-ancestor", cp->CommitHash, "HEAD"}).has_value()
                                     : keptRef());
  if (!reached) {
    // Its ref never moved: the commit is no one's, nor are its files.
    if (valid) removeCheckpointFiles(*cp);
    ::unlink(path.c_str());
    return;
  }
  cp->Interrupted = true;
  history.push_back(*cp);
  seq = std::max<int64_t>(seq, static_cast<int64_t>(history.size()));
  if (auto saved = saveToDisk(); !saved) {
    llog::Info("checkpoint: save manifest:", saved.error());
    return;  // the record stays for the next start
  }
  recovered.push_back(*cp);
  llog::Info("checkpoint: recorded checkpoint", cp->ID, "whose process stopped once its commit was on the branch");
  // The run it checkpointed is over: its journal is done with.
  const std::string journal = runJournalPath();
  long journalPid = 0;
  std::string journalStart;
  if (auto j = readRunJournal(journal, journalPid, journalStart); j && journalPid == pid) ::unlink(journal.c_str());
  ::unlink(path.c_str());
}

}  // namespace vorlan::checkpoint
