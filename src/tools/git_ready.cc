#include "tools/git_ready.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/file_io.h"
#include "base/gostr.h"

namespace vorlan::tools {
namespace {

using namespace std::chrono_literals;

struct Readiness {
  // Held for the whole of a wait on this git directory.
  std::mutex mu;
  bool ready = false;  // guarded by mu; goes false -> true once
};

// Load-or-store: two first users of a path get the same record.
Readiness& ReadinessFor(const std::string& git_dir) {
  static std::mutex table_mu;
  // Guarded by table_mu. Records are never removed, so references stay valid.
  static auto* table = new std::unordered_map<std::string, std::unique_ptr<Readiness>>();
  std::lock_guard lock(table_mu);
  auto& slot = (*table)[git_dir];
  if (!slot) slot = std::make_unique<Readiness>();
  return *slot;
}

// The git directory of root, or "" when there is nothing to wait for.
base::Result<std::string> FindGitDir(std::string_view root) {
  std::string dot_git = base::PathJoin({root, ".git"});
  struct stat st;
  if (::stat(dot_git.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return base::Fail(base::Error::FromErrno(errno, "stat", dot_git));
  }
  if (S_ISDIR(st.st_mode)) return dot_git;

  auto content = base::ReadWholeFile(dot_git);
  if (!content) return base::Fail(content.error());
  std::string text = base::TrimSpace(*content);
  constexpr std::string_view kPrefix = "gitdir:";
  if (text.size() < kPrefix.size()) return std::string();
  for (size_t i = 0; i < kPrefix.size(); i++) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return std::string();
  }
  std::string rest = base::TrimSpace(std::string_view(text).substr(kPrefix.size()));
  if (rest.empty()) return std::string();
  if (rest.front() == '/') return base::PathClean(rest);
  return base::PathJoin({root, rest});
}

// Only absence counts as no lock: a lock whose status cannot be read (a
// permission error, say) keeps the wait going until its deadline.
bool LockExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

base::Result<void> WaitForWorkspaceGitReady(const base::Context* ctx, std::string_view root,
                                            GitReadyWaitOptions options) {
  if (base::TrimSpace(root).empty()) return base::Ok();
  base::Context background;
  if (ctx == nullptr) ctx = &background;
  if (options.PollInterval <= base::Duration::zero()) options.PollInterval = 100ms;
  if (options.Timeout <= base::Duration::zero()) options.Timeout = 120s;

  auto git_dir = FindGitDir(root);
  if (!git_dir) return base::Fail(git_dir.error());
  if (git_dir->empty()) return base::Ok();

  Readiness& record = ReadinessFor(*git_dir);
  std::lock_guard lock(record.mu);
  if (record.ready) return base::Ok();

  const std::array<std::string, 2> locks = {
      base::PathJoin({*git_dir, "vorlan-hydration.lock"}),
      base::PathJoin({*git_dir, "index.lock"}),
  };
  const auto& clock = ctx->GetClock();
  const base::TimePoint deadline = clock->Now() + options.Timeout;
  for (;;) {
    const std::string* blocking = nullptr;
    for (const auto& path : locks) {
      if (LockExists(path)) {
        blocking = &path;
        break;
      }
    }
    if (blocking == nullptr) {
      record.ready = true;
      return base::Ok();
    }
    if (clock->Now() > deadline) {
      return base::Fail("workspace checkout still in progress: {}", *blocking);
    }
    if (auto slept = base::SleepFor(*ctx, options.PollInterval); !slept) {
      return base::Fail(slept.error());
    }
  }
}

}  // namespace vorlan::tools
