// Squash: the active checkpoints of a session folded into one commit.
//
// Only commits of this session's checkpoints are folded: every commit
// between the parent of the first active checkpoint and HEAD must be one.
// The new commit takes HEAD's tree and that parent, and HEAD moves with a
// compare-and-swap update-ref, so the user's index (staged work included)
// and working tree are not touched and no hook runs.
#include <unistd.h>

#include <set>

#include "base/file_io.h"
#include "checkpoint/git.h"
#include "checkpoint/internal.h"
#include "checkpoint/manager.h"
#include "llog/llog.h"

namespace vorlan::checkpoint {
namespace {

std::string firstLineOf(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

}  // namespace

std::vector<std::string> collectAllFiles(const std::vector<Checkpoint>& checkpoints) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& c : checkpoints) {
    for (const auto& f : c.Files) {
      if (seen.insert(f).second) out.push_back(f);
    }
  }
  return out;
}

LineStats sumLines(const std::vector<Checkpoint>& checkpoints) {
  LineStats s;
  for (const auto& c : checkpoints) {
    s.added += c.LinesAdded;
    s.removed += c.LinesRemoved;
  }
  return s;
}

base::Result<std::string> Manager::SquashCheckpoints(const std::string& summary,
                                                     const std::string& detail) {
  gateHold hold(runGate());
  if (!hold.held()) return base::Fail(kSquashWhileRunning);
  std::lock_guard lock(mu);
  // A checkpoint kept aside is not on the branch: it stays as it is.
  auto folded = [](const Checkpoint& c) { return !c.Reverted && c.KeptAside.empty(); };
  std::vector<Checkpoint> active;
  for (const auto& c : history) {
    if (folded(c)) active.push_back(c);
  }
  if (active.size() < 2) return std::string();
  for (const auto& c : active) {
    if (auto r = validateEntry(c); !r) return base::Fail(r.error());
  }
  const Checkpoint& first = active.front();

  // A first checkpoint that is the repository's first commit has no parent
  // to squash onto.
  auto parentOut = git({"rev-parse", "--verify", first.CommitHash + "^"});
  if (!parentOut) {
    return base::Fail(
        base::Error::Wrapped(fmt::format("git reset --soft: {}", parentOut.error()), parentOut.error()));
  }
  const std::string parent = base::TrimSpace(*parentOut);
  auto headOut = git({"rev-parse", "--verify", "HEAD"});
  if (!headOut) return base::Fail(base::Error::Wrapped(fmt::format("rev-parse HEAD: {}", headOut.error()), headOut.error()));
  const std::string oldHead = base::TrimSpace(*headOut);

  std::set<std::string> ours;
  for (const auto& c : history) ours.insert(c.CommitHash);
  auto range = git({"rev-list", parent + ".." + oldHead});
  if (!range) return base::Fail(range.error());
  for (std::string_view rest = *range; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string hash = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (hash.empty()) continue;
    if (!ours.contains(hash))
      return base::Fail("cannot squash: commit {} is not a checkpoint of this session", hash.substr(0, 12));
  }

  std::string trailer;
  for (std::string_view rest = first.Message; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("Co-Authored-By:")) {
      trailer = line;
      break;
    }
  }
  const std::string subject = fmt::format("squash: {} commits", active.size());
  std::string message = subject + "\n\n";
  for (const auto& c : active) message += fmt::format("- {}\n", firstLineOf(c.Message));
  if (!trailer.empty()) message += "\n" + trailer;

  auto tree = git({"rev-parse", "--verify", oldHead + "^{tree}"});
  if (!tree) return base::Fail(base::Error::Wrapped(fmt::format("commit: {}", tree.error()), tree.error()));
  std::vector<std::string> args = identityArgs();
  args.insert(args.end(), {"commit-tree", base::TrimSpace(*tree), "-p", parent, "--no-gpg-sign", "-m", message});
  auto commit = git(args);
  if (!commit) return base::Fail(base::Error::Wrapped(fmt::format("commit: {}", commit.error()), commit.error()));
  const std::string newHash = base::TrimSpace(*commit);
  if (options.onChecked) options.onChecked();
  if (auto r = git({"-c", "core.hooksPath=/dev/null", "update-ref", "-m", subject, "HEAD", newHash, oldHead}); !r)
    return base::Fail(base::Error::Wrapped("commit: HEAD moved during squash", r.error()));

  Checkpoint squashed;
  squashed.ID = first.ID;
  squashed.PatchFile = first.PatchFile;
  squashed.CommitHash = newHash;
  squashed.Files = collectAllFiles(active);
  squashed.Timestamp = active.back().Timestamp;
  squashed.Turn = active.back().Turn;
  squashed.Message = message;
  const LineStats lines = sumLines(active);
  squashed.LinesAdded = lines.added;
  squashed.LinesRemoved = lines.removed;
  // A path keeps the version before the first checkpoint that touched it
  // (its pre-image, now under the squashed entry's id, whether it was
  // absent, its mode) and the mode of the last one.
  std::set<std::string> earlier;
  for (const auto& c : active) {
    for (const auto& p : c.UncommittedBefore) {
      if (earlier.contains(p) ||
          std::find(squashed.UncommittedBefore.begin(), squashed.UncommittedBefore.end(), p) !=
              squashed.UncommittedBefore.end())
        continue;
      squashed.UncommittedBefore.push_back(p);
      if (std::find(c.AbsentBefore.begin(), c.AbsentBefore.end(), p) != c.AbsentBefore.end())
        squashed.AbsentBefore.push_back(p);
      if (c.ID == squashed.ID) continue;
      const std::string from = preimagePath(c.ID, p), to = preimagePath(squashed.ID, p);
      if (::access(from.c_str(), F_OK) != 0) continue;  // none was kept
      auto made = base::MkdirAll(base::PathDir(to), 0700);
      if (!made || std::rename(from.c_str(), to.c_str()) != 0)
        llog::Info("checkpoint: squash: cannot keep the earlier content of", p);
    }
    for (const auto& [p, bits] : c.ModesBefore) {
      if (!earlier.contains(p)) squashed.ModesBefore.try_emplace(p, bits);
    }
    for (const auto& p : c.Files) squashed.ModesAfter.erase(p);
    for (const auto& [p, bits] : c.ModesAfter) squashed.ModesAfter[p] = bits;
    // A change kept beside the commit keeps the new content of the last
    // checkpoint that touched it.
    for (const auto& p : c.Files) {
      if (!c.KeptOutside.contains(p)) squashed.KeptOutside.erase(p);
      std::erase(squashed.AbsentAfter, p);
    }
    for (const auto& [p, why] : c.KeptOutside) {
      squashed.KeptOutside[p] = why;
      if (std::find(c.AbsentAfter.begin(), c.AbsentAfter.end(), p) != c.AbsentAfter.end()) {
        squashed.AbsentAfter.push_back(p);
        continue;
      }
      if (c.ID == squashed.ID) continue;
      const std::string from = afterImagePath(c.ID, p), to = afterImagePath(squashed.ID, p);
      auto made = base::MkdirAll(base::PathDir(to), 0700);
      if (!made || std::rename(from.c_str(), to.c_str()) != 0)
        llog::Info("checkpoint: squash: cannot keep the new content of", p);
    }
    for (const auto& p : c.NotKept) {
      if (std::find(squashed.NotKept.begin(), squashed.NotKept.end(), p) == squashed.NotKept.end())
        squashed.NotKept.push_back(p);
    }
    earlier.insert(c.Files.begin(), c.Files.end());
  }

  std::vector<Checkpoint> next;
  for (const auto& c : history) {
    if (!folded(c)) next.push_back(c);
  }
  next.push_back(squashed);
  history = std::move(next);
  if (auto saved = saveToDisk(); !saved) llog::Info("checkpoint: save manifest:", saved.error());
  if (inWorkTree) takeBaseline(&baseline);
  if (commitNameFn) startAmend(commitNameFn, summary, detail, trailer, squashed.ID);
  return subject;
}

}  // namespace vorlan::checkpoint
