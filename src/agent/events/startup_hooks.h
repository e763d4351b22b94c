// What the agent package sets up once per process, per agent and per run:
// its fixed tables and patterns, the background task that refreshes MCP
// sign-ins and loads the MCP servers when an agent is built, the skills
// wrappers, and the creation of the trajectory recorder.
//
// The services behind these (MCP, skills, trajectories) are reached through
// the interfaces of agent/seams_startup.h.
//
// Threads: the tables and patterns are built on first use and read-only
// after; RE2 matching is safe from any thread. An MCPStartupTask runs the
// start-up steps on a thread it owns and joins; its methods are for the one
// owner (the agent). The free functions keep no state.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/events/seams_startup.h"
#include "base/clock.h"
#include "base/context.h"
#include "config/mcp.h"
#include "context/context.h"

namespace vorlan::agent {

// ---- fixed tables ----

// File names that sub-agent runs leave behind as bookkeeping rather than
// work products: {"tasks.json"}.
const std::set<std::string, std::less<>>& runtimeArtifactFileNames();
bool isRuntimeArtifactFileName(std::string_view name);

// Provider errors about a broken call/output pairing; group 1 is the call id.
const re2::RE2& missingToolOutputPattern();
const re2::RE2& missingToolCallPattern();
// A prompt-too-long error's limit; group 1 is the number right before
// "maximum".
const re2::RE2& tokenLimitPattern();

// ---- MCP start-up task ----

inline constexpr base::Duration kMCPOAuthRefreshTimeout = std::chrono::seconds(20);
inline constexpr base::Duration kMCPReloadTimeout = std::chrono::seconds(45);

// The steps of the task, run on the calling thread: with a server table,
// refresh the OAuth tokens (20 s limit), then reload the servers (45 s
// limit), each limit on a context of its own derived from parent (so the
// parent's clock measures it, and ending the parent ends the steps). Failures
// are logged only when debug_mode is on, as "[agent-init] mcp oauth refresh
// failed: <err>" and "[agent-init] mcp reload failed: <err>". Without a table
// (no configuration, or none in it: Config::Properties->MCP.Servers unset)
// nothing happens.
void runMCPStartup(const base::Context& parent, const std::optional<config::MCPServerMap>& servers,
                   MCPStartupHooks& hooks, bool debug_mode);

// Runs runMCPStartup on its own thread, alongside whatever the agent does
// next, holding its hooks. The owner never waits for it except on
// destruction, which ends the steps' contexts and joins, so the agent is never
// torn down under a running step.
class MCPStartupTask {
 public:
  // Starts nothing without a server table (started() is then false).
  MCPStartupTask(std::optional<config::MCPServerMap> servers,
                 std::shared_ptr<MCPStartupHooks> hooks, bool debug_mode,
                 base::Context parent = base::Context::Background());
  ~MCPStartupTask();
  MCPStartupTask(const MCPStartupTask&) = delete;
  MCPStartupTask& operator=(const MCPStartupTask&) = delete;

  bool started() const { return thread_.joinable(); }
  // Blocks until the steps are over (for tests and shutdown).
  void Wait();

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
};

// ---- skills ----

struct DiscoveredSkills {
  std::vector<Skill> skills;
  std::string index;  // the system prompt's skills hint
};

// A blank root gives nothing; otherwise the root's skills and their index
// (at most 50 entries and 4000 characters).
DiscoveredSkills discoverSkills(const std::string& root, SkillsService& service);

struct SkillInvocation {
  std::string prompt;
  bool changed = false;
};

// The prompt with its "$name" invocations expanded; unchanged and false when
// expansion fails; true exactly when the text changed.
SkillInvocation applySkillInvocations(const std::string& prompt, const std::vector<Skill>& skills,
                                      SkillsService& service);

// ---- trajectory recorder ----

inline constexpr std::string_view kTrajectoryAgentName = "vor2";
inline constexpr std::string_view kTrajectoryFallbackFolderName = "vorlan-trajectory";

struct TrajectorySettings {
  std::string trajectory_dir;          // empty: the default folder
  context::AppContextPtr app_context;  // may be null
  std::string cli_version;
  std::string model;
};

// The recorder's folder: trajectory_dir; else the session folder of the
// runtime context; else "vorlan-trajectory" in $TMPDIR (or "/tmp").
struct TrajectoryFolder {
  std::string path;
  bool shared_fallback = false;  // the fixed folder under the temporary folder
};
TrajectoryFolder trajectoryFolder(const TrajectorySettings& settings);

// Creates the recorder (agent name "vor2") and logs "trajectory: recording to
// <folder>/trajectory.json"; on failure logs "trajectory: failed to create
// recorder: <err>" and returns null, so the next run tries again. The caller
// runs it at the start of a run while trajectory mode is on and it has no
// recorder yet.
std::shared_ptr<TrajectoryRecorder> initTrajectoryRecorder(const TrajectorySettings& settings,
                                                           TrajectoryRecorderFactory& factory);

}  // namespace vorlan::agent
