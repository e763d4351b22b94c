#include <sys/stat.h>

#include "base/gostr.h"
#include "base/subprocess.h"
#include "ignorer/repo.h"
#include "telemetry/sessionpersist/internal.h"

namespace vorlan::telemetry::sessionpersist {

namespace {

// Standard output of argv run in dir, or nullopt when it cannot start or
// exits non-zero.
std::optional<std::string> runIn(const std::string& dir, const std::vector<std::string>& argv) {
  base::ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.dir = dir;
  spec.max_capture = 65536;
  spec.on_stderr = [](std::string_view) {};
  auto ran = base::RunProcess(base::Context::Background(), spec);
  if (!ran || !ran->Succeeded()) return std::nullopt;
  return std::move(ran->out);
}

// The branch read from the repository's files, as git would name it; none
// when git has to answer (see ignorer::HeadBranch) or when finding the
// repository would take git across a mount.
std::optional<std::string> branchWithoutGit(const std::string& dir) {
  if (!base::PathIsAbs(dir)) return std::nullopt;
  const std::string clean = base::PathClean(dir);
  struct stat at {};
  if (::stat(clean.c_str(), &at) != 0 || !S_ISDIR(at.st_mode)) return std::nullopt;
  auto repo = ignorer::FindRepository(clean);
  if (!repo) return std::nullopt;
  struct stat top {};
  if (::stat(repo->top.c_str(), &top) != 0 || top.st_dev != at.st_dev) return std::nullopt;
  return ignorer::HeadBranch(*repo);
}

}  // namespace

std::string detectBranch(std::string_view folder) {
  std::string dir = base::TrimSpace(folder);
  if (dir.empty()) return {};
  // Every save names the branch: reading it costs no git process.
  if (auto branch = branchWithoutGit(dir)) return *branch;
  auto out = runIn(dir, {"git", "rev-parse", "--symbolic-full-name", "HEAD"});
  if (!out) return {};
  std::string ref = base::TrimSpace(*out);
  constexpr std::string_view kHeads = "refs/heads/";
  if (ref.size() <= kHeads.size() || ref.compare(0, kHeads.size(), kHeads) != 0) return {};
  return base::TrimSpace(ref.substr(kHeads.size()));
}

GitState detectGitState(std::string_view folder) {
  std::string dir = base::TrimSpace(folder);
  if (dir.empty()) return {};
  // git finds the repository from any folder inside it, and a linked
  // worktree's HEAD through its shared git folder.
  auto sha = runIn(dir, {"git", "rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
  if (!sha) return {};
  auto ref = runIn(dir, {"git", "rev-parse", "--symbolic-full-name", "HEAD"});
  if (!ref) return {};
  GitState state;
  state.sha = base::ToLowerASCII(base::TrimSpace(*sha));
  std::string full = base::TrimSpace(*ref);
  constexpr std::string_view kHeads = "refs/heads/";
  if (full.size() > kHeads.size() && full.compare(0, kHeads.size(), kHeads) == 0) state.branch = full.substr(kHeads.size());
  return state;
}

}  // namespace vorlan::telemetry::sessionpersist
