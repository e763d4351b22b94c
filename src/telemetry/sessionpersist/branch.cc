#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/child_env.h"
#include "base/gostr.h"
#include "telemetry/sessionpersist/internal.h"

namespace vorlan::telemetry::sessionpersist {

namespace {

// Standard output of argv run in dir, or nullopt when it cannot start or
// exits non-zero. Standard input and error are /dev/null.
std::optional<std::string> runIn(const std::string& dir, const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = base::ChildEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < 65536) out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string detectBranch(std::string_view folder) {
  std::string dir = base::TrimSpace(folder);
  if (dir.empty()) return {};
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
