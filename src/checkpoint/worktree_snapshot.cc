#include "checkpoint/worktree_snapshot.h"

#include "llog/llog.h"

#include <sys/stat.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/gostr.h"
#include "llog/llog.h"

namespace vorlan::checkpoint {

namespace {

// Names per argument-list hash run, well below the argument-length limit.
constexpr std::size_t kArgHashBatch = 512;

base::Error wrapGitError(std::string_view what, const base::Error& err) {
  const base::Error* cause = err.Cause();
  return base::Error::Wrapped(fmt::format("{}: {}", what, cause ? cause->Message() : err.Message()), err);
}

// The NUL-separated names whose file exists (links followed) and is not a
// folder. Names are kept exactly: blanks at their edges belong to them.
std::vector<std::string> existingFiles(const std::string& folder, std::string_view out) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\0', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view name = out.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    struct stat st {};
    const std::string full = folder + "/" + std::string(name);
    if (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    kept.emplace_back(name);
  }
  return kept;
}

// --stdin-paths reads one name a line, drops a final carriage return and
// unquotes a name that starts with '"'; such names go as arguments.
bool needsArgument(std::string_view name) {
  return name.find('\n') != std::string_view::npos || name.find('\r') != std::string_view::npos ||
         (!name.empty() && name.front() == '"');
}

// The i-th line of git's output is the hash of the i-th name; extra names or
// lines are left out.
void pairHashes(const std::vector<std::string>& names, std::string_view out, WorkingTreeSnapshot& into) {
  const std::string text = base::TrimSpace(out);
  std::size_t start = 0;
  for (std::size_t i = 0; i < names.size() && start <= text.size(); ++i) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end == start && end == text.size()) break;
    into[names[i]] = base::TrimSpace(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
}

base::Result<void> hashGroup(const GitRunner& run, const std::string& folder, const std::vector<std::string>& names,
                             std::string_view what, WorkingTreeSnapshot& into, bool write = false,
                             bool noFilters = false) {
  std::vector<std::string> plain;
  std::vector<std::string> odd;
  for (const auto& n : names) (needsArgument(n) ? odd : plain).push_back(n);
  if (!plain.empty()) {
    std::error_code ec;
    const std::string top = std::filesystem::absolute(folder, ec).string();
    std::string input;
    // git reads --stdin-paths relative to the work tree's top, not to the
    // folder it runs in, so the names go whole.
    for (std::size_t i = 0; i < plain.size(); ++i) {
      if (i) input += '\n';
      input += top + "/" + plain[i];
    }
    std::vector<std::string> args{"hash-object"};
    if (write) args.push_back("-w");
    if (noFilters) args.push_back("--no-filters");
    args.push_back("--stdin-paths");
    auto out = run(folder, GitCommand{gitArgs(std::move(args)), std::move(input), {}});
    if (out) {
      pairHashes(plain, *out, into);
    } else {
      // One file gone since it was listed (another writer's temporary file,
      // a run sharing the work tree) fails the whole batch: each is hashed
      // alone then, and one gone or unreadable has no hash.
      llog::Info("checkpoint: hashing the files one by one:", wrapGitError(what, out.error()));
      for (const auto& name : plain) {
        std::vector<std::string> one{"hash-object"};
        if (write) one.push_back("-w");
        one.insert(one.end(), {"--", name});
        if (auto single = run(folder, GitCommand{gitArgs(std::move(one)), std::nullopt, {}})) pairHashes({name}, *single, into);
      }
    }
  }
  for (std::size_t at = 0; at < odd.size(); at += kArgHashBatch) {
    std::vector<std::string> batch(odd.begin() + static_cast<std::ptrdiff_t>(at),
                                   odd.begin() + static_cast<std::ptrdiff_t>(std::min(odd.size(), at + kArgHashBatch)));
    std::vector<std::string> args{"hash-object"};
    if (write) args.push_back("-w");
    if (noFilters) args.push_back("--no-filters");
    args.push_back("--");
    args.insert(args.end(), batch.begin(), batch.end());
    auto out = run(folder, GitCommand{gitArgs(std::move(args)), std::nullopt, {}});
    if (!out) return base::Fail(wrapGitError(what, out.error()));
    pairHashes(batch, *out, into);
  }
  return {};
}

}  // namespace

base::Result<WorkingTreeSnapshot> SnapshotWorkingTree(const std::string& folder, const GitRunner& runner) {
  const GitRunner run = runner ? runner : GitRunner(RunGit);
  WorkingTreeSnapshot snap;
  auto tracked = run(folder, GitCommand{gitArgs({"ls-files", "-z"}), std::nullopt, {}});
  if (!tracked) return base::Fail(wrapGitError("git ls-files", tracked.error()));
  if (auto names = existingFiles(folder, *tracked); !names.empty()) {
    if (auto r = hashGroup(run, folder, names, "git hash-object tracked", snap); !r) return base::Fail(r.error());
  }
  auto others = run(folder, GitCommand{gitArgs({"ls-files", "--others", "--exclude-standard", "-z"}), std::nullopt, {}});
  if (!others) return base::Fail(wrapGitError("git ls-files --others", others.error()));
  if (auto names = existingFiles(folder, *others); !names.empty()) {
    if (auto r = hashGroup(run, folder, names, "git hash-object untracked", snap); !r) return base::Fail(r.error());
  }
  return snap;
}

base::Result<void> HashWorkingTreeFiles(const std::string& folder, const std::vector<std::string>& names, bool write,
                                        WorkingTreeSnapshot& into, const GitRunner& runner, bool noFilters) {
  if (names.empty()) return {};
  return hashGroup(runner ? runner : GitRunner(RunGit), folder, names, "git hash-object", into, write, noFilters);
}

std::vector<std::string> DiffSnapshots(const WorkingTreeSnapshot& before, const WorkingTreeSnapshot& after) {
  std::vector<std::string> out;
  auto b = before.begin();
  auto a = after.begin();
  // Both maps are in byte order; one merge pass gives the sorted union.
  while (b != before.end() || a != after.end()) {
    if (a == after.end() || (b != before.end() && b->first < a->first)) {
      out.push_back(b->first);
      ++b;
    } else if (b == before.end() || a->first < b->first) {
      out.push_back(a->first);
      ++a;
    } else {
      if (a->second != b->second) out.push_back(a->first);
      ++a;
      ++b;
    }
  }
  return out;
}

}  // namespace vorlan::checkpoint
