/*
 * Supplies what agent start-up runs and looks up: a table of file names, patterns for error
 * messages, a background MCP task, skill discovery and the choice of a trajectory folder. Failed
 * steps do not reach the caller as errors: they are logged, or answered with the unchanged prompt
 * or a null recorder. The MCP task alone has a thread, started by its constructor and joined by
 * Wait or the destructor.
 */
#include "agent/events/startup_hooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "base/private_dir.h"
#include "base/temp_dir.h"
#include "llog/llog.h"

namespace vorlan::agent {

// ---- fixed tables ----

const std::set<std::string, std::less<>>& runtimeArtifactFileNames() {
  static const std::set<std::string, std::less<>> names = {"tasks.json"};
  return names;
}

bool isRuntimeArtifactFileName(std::string_view name) {
  return runtimeArtifactFileNames().contains(name);
}

namespace {

const re2::RE2& Compiled(const char* pattern) {
  // Leaked on purpose: the patterns are read by any thread until exit.
  auto* re = new re2::RE2(pattern);
  return *re;
}

}  // namespace

// Group 1 is the call id without quotes or closing punctuation: "No tool output found for function
// call call_7." gives call_7, as the id ends at a dot, comma, quote, closing brace or whitespace.
const re2::RE2& missingToolOutputPattern() {
  static const re2::RE2& re = Compiled(
      R"re((?i)no tool output found for (?:function|custom tool) call\s+["']?([^\s"'.,}]+)["']?)re");
  return re;
}

const re2::RE2& missingToolCallPattern() {
  static const re2::RE2& re = Compiled(
      R"re((?i)no tool call found for (?:function|custom tool) call output with call_id\s+["']?([^\s"'.,}]+)["']?)re");
  return re;
}

// Takes the number right before the word: "213000 tokens > 200000 maximum" gives 200000. Unlike
// the two patterns above, it is case-sensitive.
const re2::RE2& tokenLimitPattern() {
  static const re2::RE2& re = Compiled(R"re((\d+)\s+maximum)re");
  return re;
}

// ---- MCP start-up task ----

void runMCPStartup(const base::Context& parent, const std::optional<config::MCPServerMap>& servers,
                   MCPStartupHooks& hooks, bool debug_mode) {
  // No map means nothing to do; an empty map still runs both steps.
  if (!servers) return;
  {
    // Refresh comes first so the reload can use renewed tokens, and its failure does not stop the
    // reload. Each step has its own time limit under the parent context, so a slow refresh takes
    // nothing from the reload's.
    auto [ctx, cancel] = base::WithTimeout(parent, kMCPOAuthRefreshTimeout);
    auto refreshed = hooks.RefreshExpiredOAuthTokens(ctx, *servers);
    cancel();
    if (!refreshed && debug_mode) {
      llog::Infof("[agent-init] mcp oauth refresh failed: {}", refreshed.error());
    }
  }
  auto [ctx, cancel] = base::WithTimeout(parent, kMCPReloadTimeout);
  auto reloaded = hooks.ReloadMCPServers(ctx);
  cancel();
  if (!reloaded && debug_mode) llog::Infof("[agent-init] mcp reload failed: {}", reloaded.error());
}

MCPStartupTask::MCPStartupTask(std::optional<config::MCPServerMap> servers,
                               std::shared_ptr<MCPStartupHooks> hooks, bool debug_mode,
                               base::Context parent) {
  // No thread is started then: cancel_ stays empty and Wait returns at once.
  if (!servers || !hooks) return;
  auto [ctx, cancel] = base::WithCancel(parent);
  cancel_ = std::move(cancel);
  // The thread owns its context, servers and a share of the hooks, so the hooks stay alive while
  // it runs even if the caller lets go.
  thread_ =
      std::thread([ctx = std::move(ctx), servers = std::move(servers), hooks = std::move(hooks),
                   debug_mode] { runMCPStartup(ctx, servers, *hooks, debug_mode); });
}

// Cancels before joining, so hooks that watch the context can end early; a std::thread still
// joinable when destroyed would terminate the process.
MCPStartupTask::~MCPStartupTask() {
  if (cancel_) cancel_();
  Wait();
}

void MCPStartupTask::Wait() {
  if (thread_.joinable()) thread_.join();
}

// ---- skills ----

DiscoveredSkills discoverSkills(const std::string& root, SkillsService& service) {
  if (base::TrimSpace(root).empty()) return {};
  DiscoveredSkills found;
  std::vector<std::string> diagnostics;
  found.skills = service.Discover(root, &diagnostics);
  found.index = service.FormatIndex(found.skills, 50, 4000);
  return found;
}

SkillInvocation applySkillInvocations(const std::string& prompt, const std::vector<Skill>& skills,
                                      SkillsService& service) {
  auto applied = service.ApplyInvocations(prompt, skills);
  if (!applied) return {prompt, false};
  // Compared before the move below takes the applied prompt away.
  bool changed = applied->Prompt != prompt;
  return {std::move(applied->Prompt), changed};
}

// ---- trajectory recorder ----

TrajectoryFolder trajectoryFolder(const TrajectorySettings& settings) {
  // Tried in order: the set folder, the session folder, then the shared one in the temp directory.
  // Just the last sets the flag that makes initTrajectoryRecorder ask for a private folder.
  if (!settings.trajectory_dir.empty()) return {settings.trajectory_dir, false};
  if (settings.app_context) {
    std::string dir = agentfs::CliSessionDir(settings.app_context->SessionID(),
                                             settings.app_context->StartTime());
    if (!dir.empty()) return {std::move(dir), false};
  }
  return {agentfs::Join({base::TempDirectory(), kTrajectoryFallbackFolderName}), true};
}

std::shared_ptr<TrajectoryRecorder> initTrajectoryRecorder(const TrajectorySettings& settings,
                                                           TrajectoryRecorderFactory& factory) {
  TrajectoryFolder folder = trajectoryFolder(settings);
  if (folder.shared_fallback) {
    // Every local user may write where the fallback lies: it must be ours alone.
    if (auto ready = base::MakePrivateDir(folder.path, "trajectory folder"); !ready) {
      llog::Infof("trajectory: failed to create recorder: {}", ready.error());
      return nullptr;
    }
  }
  std::string session_id = settings.app_context ? settings.app_context->SessionID() : "";
  auto recorder =
      factory.NewTrajectoryRecorder(folder.path, session_id, std::string(kTrajectoryAgentName),
                                    settings.cli_version, settings.model);
  if (!recorder) {
    llog::Infof("trajectory: failed to create recorder: {}", recorder.error());
    return nullptr;
  }
  llog::Infof("trajectory: recording to {}",
              agentfs::Join({(*recorder)->Dir(), "trajectory.json"}));
  return std::move(*recorder);
}

}  // namespace vorlan::agent
