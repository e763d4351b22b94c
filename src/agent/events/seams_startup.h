// What agent start-up and stream emission need of services owned elsewhere:
// the trajectory recorder, the MCP token refresh and server reload, skills
// and the swarm debug log.
//
// Each service is a small interface the engine holds; callers hold the
// interface only, and tests script them with their own fakes. The
// implementations: the full trajectory recorder is package trajectory's
// (above the engine, so the desktop and the scripted runs hand it in), and
// SnapshotTrajectoryRecorderFactory here writes the first snapshot only
// where nobody did; the MCP hooks are the agent's own (agent_new.cc);
// DiskSkills reads the skills package's folders, NoSkills finds none;
// SwarmDebugToFile writes the swarmlog file, SwarmDebugOff nothing.
//
// Threads: the implementations here keep no mutable state and are safe from
// any thread. Others must be safe to call from the task that calls them (the
// MCP start-up task runs on a thread of its own).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/window/window_items.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/mcp.h"
#include "responses/responses.h"
#include "skills/skills.h"

namespace vorlan::agent {

// ---- trajectory recording ----

// One tool call of an agent step: the call id, the function's name and its
// decoded arguments.
struct TrajectoryToolCall {
  std::string CallID;
  std::string FunctionName;
  base::Json Arguments = base::Json::object();
};

class TrajectoryRecorder {
 public:
  virtual ~TrajectoryRecorder() = default;
  // The folder the recorder writes "trajectory.json" into.
  virtual std::string Dir() const = 0;

  // The steps below rewrite the trajectory document; write failures are only
  // logged, so none of them returns an error. The defaults record nothing.

  // Appends a user step with the message as it goes to the model.
  virtual void RecordUserStep(const std::string& message) { (void)message; }
  // Appends an agent step for one completed response; a missing response
  // records nothing.
  virtual void RecordAgentStep(const responses::Response* response,
                               const std::vector<TrajectoryToolCall>& calls,
                               const std::string& model, const std::string& reasoning) {
    (void)response, (void)calls, (void)model, (void)reasoning;
  }
  // Attaches the function-call outputs among items to the last agent step
  // that made tool calls.
  virtual void AttachObservations(const std::vector<WindowItem>& items) {
    (void)items;
  }
  // Applied to the whole document before each write (the agent redacts
  // the secrets a user gave); none by default.
  virtual void SetRedaction(std::function<std::string(std::string_view)> redact) { (void)redact; }
};

class TrajectoryRecorderFactory {
 public:
  virtual ~TrajectoryRecorderFactory() = default;
  // Creates folder and writes the trajectory's first snapshot; fails with
  // "create trajectory dir: <cause>" when the folder cannot be made. The real
  // recorder (package trajectory) makes missing folders 0700 and the file 0600.
  virtual base::Result<std::shared_ptr<TrajectoryRecorder>> NewTrajectoryRecorder(
      const std::string& folder, const std::string& session_id, const std::string& agent_name,
      const std::string& version, const std::string& model) = 0;
};

// Writes the first snapshot only ({"schema_version": "ATIF-v1.4", "session_id",
// "agent": {"name", "version", "model_name"}, "steps": []}); records no steps.
class SnapshotTrajectoryRecorderFactory : public TrajectoryRecorderFactory {
 public:
  base::Result<std::shared_ptr<TrajectoryRecorder>> NewTrajectoryRecorder(
      const std::string& folder, const std::string& session_id, const std::string& agent_name,
      const std::string& version, const std::string& model) override;
};

// ---- MCP ----

class MCPStartupHooks {
 public:
  virtual ~MCPStartupHooks() = default;
  // Refreshes the stored OAuth tokens of enabled servers that are expired or
  // about to expire; failures are joined, each as "<server>: <error>".
  virtual base::Result<void> RefreshExpiredOAuthTokens(const base::Context& ctx,
                                                       const config::MCPServerMap& servers) = 0;
  // Reloads the configured servers into the agent's MCP tool and tool list.
  virtual base::Result<void> ReloadMCPServers(const base::Context& ctx) = 0;
};

// ---- skills ----

using Skill = skills::Skill;

struct SkillInvocationResult {
  std::string Prompt;
  std::vector<std::string> Applied;  // names of the invoked skills
};

class SkillsService {
 public:
  virtual ~SkillsService() = default;
  // Skills found in the skill roots of folder, and diagnostics about files
  // that could not be read.
  virtual std::vector<Skill> Discover(const std::string& folder,
                                      std::vector<std::string>* diagnostics) = 0;
  // The index text for the system prompt; 0 means 50 entries and 4000
  // characters.
  virtual std::string FormatIndex(const std::vector<Skill>& skills, int max_entries,
                                  int max_chars) = 0;
  // The prompt with the bodies of the "$name" skills it invokes appended.
  virtual base::Result<SkillInvocationResult> ApplyInvocations(
      const std::string& prompt, const std::vector<Skill>& skills) = 0;
};

// The skills package: SKILL.md folders of the repository's and the user's
// skill roots.
class DiskSkills : public SkillsService {
 public:
  std::vector<Skill> Discover(const std::string& folder,
                              std::vector<std::string>* diagnostics) override;
  std::string FormatIndex(const std::vector<Skill>& skills, int max_entries,
                          int max_chars) override;
  base::Result<SkillInvocationResult> ApplyInvocations(const std::string& prompt,
                                                       const std::vector<Skill>& skills) override;
};

// Finds no skills, formats an empty index and invokes nothing.
class NoSkills : public SkillsService {
 public:
  std::vector<Skill> Discover(const std::string& folder,
                              std::vector<std::string>* diagnostics) override;
  std::string FormatIndex(const std::vector<Skill>& skills, int max_entries,
                          int max_chars) override;
  base::Result<SkillInvocationResult> ApplyInvocations(const std::string& prompt,
                                                       const std::vector<Skill>& skills) override;
};

// ---- swarm debug log ----

class SwarmDebugLog {
 public:
  virtual ~SwarmDebugLog() = default;
  // Callers skip formatting while this is false.
  virtual bool Enabled() const = 0;
  // One time-stamped line: "[<category>]", the indent, the message.
  virtual void Write(std::string_view category, int indent, std::string_view message) = 0;
};

// The process-wide swarm debug log (swarmlog): on when VOR2_SWARM_DEBUG says
// so, read once per process.
class SwarmDebugToFile : public SwarmDebugLog {
 public:
  bool Enabled() const override;
  void Write(std::string_view category, int indent, std::string_view message) override;
};

// Swarm debugging switched off: writes nothing.
class SwarmDebugOff : public SwarmDebugLog {
 public:
  bool Enabled() const override { return false; }
  void Write(std::string_view, int, std::string_view) override {}
};

}  // namespace vorlan::agent
