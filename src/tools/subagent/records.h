// The sub-agent records: types and their rules, statuses, the completion
// payload the parent's tools read, escalations, QA findings, the events the
// manager raises and the notifications it queues; and the runner contract a
// child agent is driven through.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::subagent {

// ---- types and statuses ----

inline constexpr std::string_view kTypeGeneral = "general";
inline constexpr std::string_view kTypeExplore = "explore";
inline constexpr std::string_view kTypeBrowser = "browser";
inline constexpr std::string_view kTypeWeb = "web";
inline constexpr std::string_view kTypeQA = "qa";
inline constexpr std::string_view kTypeSubplanner = "subplanner";

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusTimeout = "timeout";
inline constexpr std::string_view kStatusKilled = "killed";

bool IsTerminalStatus(std::string_view status);
// 600 s; 3600 s for a subplanner.
base::Duration InactivityTimeoutFor(std::string_view type);
// "vexil", "exploreSubagent", ...; unknown types as "general".
std::string SystemPromptIDFor(std::string_view type);
// Only "general" and "subplanner" keep their runner after a run.
bool KeepsRunner(std::string_view type);
// Only "browser", "subplanner" and "general" take follow-up tasks.
bool SupportsFollowUp(std::string_view type);

// ---- records ----

struct Escalation {
  std::string Message;
  std::string Severity;
};

struct QAFindingItem {
  std::string ID, Type, Title, Description, Severity, Status, Category;
};

struct QAFindingsSummary {
  int64_t Total = 0;
  std::map<std::string, int64_t> BySeverity;
  bool HasBlocking = false;
};

struct QAFindingsPayload {
  std::vector<QAFindingItem> Findings;
  QAFindingsSummary Summary;
};

struct SubagentCompletionPayload {
  std::string AgentID;
  bool Success = false;
  std::string OutputText;
  std::vector<std::string> FilesRead;
  std::vector<std::string> FilesEdited;
  int64_t ToolCallsCount = 0;
  int64_t TokensUsed = 0;
  bool TimedOut = false;
  std::string ErrorMessage;
  std::string TerminalReason;
  std::vector<Escalation> Escalations;
  std::optional<QAFindingsPayload> QAFindings;

  // Keys in field order; "timed_out", "error_message", "escalations" and
  // "qa_findings" left out when false, empty or absent.
  base::OrderedJson ToJson() const;
};

struct ConversationMessage {
  std::string Role;  // "user" or "assistant"
  std::string Content;
  base::TimePoint Time;
};

struct ImageContent {
  int64_t Index = 0;
  std::string URL;
};

struct SubagentEvent {
  std::string Type;  // "subagent_started", "subagent_progress", ...
  std::string AgentID;
  std::string Task;
  std::string Status;
  std::string Message;
  std::string ParentToolCallID;
  std::string CurrentTool;
  std::optional<SubagentCompletionPayload> Payload;
  std::string SubagentType;
  int64_t TokensUsed = 0;
  std::string ShortLabel;
};

struct CompletionNotification {
  std::string AgentID;
  bool Success = false;
  std::string Label;       // the short label, else the id
  std::string OutputText;  // cut to 300 bytes
  int64_t FilesEdited = 0;
};

// One sub-agent as the manager hands it out for reading (a copy).
struct SubagentInstance {
  std::string AgentID;
  std::string Task;
  std::string SubagentType;
  std::string Status;
  bool RunInBackground = false;
  bool ReadOnlyMode = false;
  base::TimePoint StartedAt;
  std::optional<base::TimePoint> CompletedAt;
  base::TimePoint LastActivityAt;
  int64_t ToolCallsCount = 0;
  int64_t TokensUsed = 0;
  std::vector<std::string> FilesRead;
  std::vector<std::string> FilesEdited;
  std::optional<SubagentCompletionPayload> CompletionResult;
  bool HasRunner = false;
  std::string ParentToolCallID;
  std::string ShortLabel;
  std::string CurrentTool;
  std::vector<Escalation> Escalations;
  std::vector<ConversationMessage> ConversationHistory;
};

// A text longer than limit bytes: its first limit-3 bytes and "...".
std::string TruncateString(std::string_view s, size_t limit);

// ---- the runner contract ----

// Every tool use and status change of a runner: (tool name, argument text).
using ToolEventCallback = std::function<void(const std::string& tool, const std::string& arg)>;

struct RunOutcome {
  std::string Output;  // kept even when the run fails
  std::optional<base::Error> Err;
};

class AgentRunner {
 public:
  virtual ~AgentRunner() = default;
  virtual RunOutcome Run(const base::Context& ctx, const std::string& system_prompt_id,
                         const std::string& prompt, const std::vector<std::string>& image_urls) = 0;
  virtual void SetToolEventCallback(ToolEventCallback callback) = 0;
  virtual void AddCustomTool(std::shared_ptr<tools::Tool> tool) = 0;
  virtual std::vector<std::string> GetFilesRead() = 0;
  virtual std::vector<std::string> GetFilesEdited() = 0;
  virtual int64_t GetToolCallsCount() = 0;
  virtual int64_t GetTokensUsed() = 0;
};

// Optional capabilities, found with dynamic_cast.
class NodeIdentityRunner {
 public:
  virtual ~NodeIdentityRunner() = default;
  virtual void SetAgentNodeID(const std::string& id) = 0;
  virtual void SetAgentNodeName(const std::string& name) = 0;
};
class TopologyRegistrar {
 public:
  virtual ~TopologyRegistrar() = default;
  virtual void RegisterTopology(const std::string& id) = 0;
};
class PromptOverrider {
 public:
  virtual ~PromptOverrider() = default;
  virtual std::string SystemPromptOverride() = 0;
};
class QAFindingsProvider {
 public:
  virtual ~QAFindingsProvider() = default;
  // None when the QA child recorded no finding.
  virtual std::optional<QAFindingsPayload> GetQAFindings() = 0;
};
class DescendantEditedFilesProvider {
 public:
  virtual ~DescendantEditedFilesProvider() = default;
  virtual std::vector<std::string> GetDescendantEditedFiles() = 0;
};
class ActiveSubagentChecker {
 public:
  virtual ~ActiveSubagentChecker() = default;
  virtual bool HasActiveSubagents() = 0;
};
class ClosableRunner {
 public:
  virtual ~ClosableRunner() = default;
  virtual base::Result<void> Close() = 0;
};
class NudgeQueue {
 public:
  virtual ~NudgeQueue() = default;
  virtual void QueueNudge(const std::string& message, const std::vector<std::string>& images) = 0;
};

using RunnerPtr = std::shared_ptr<AgentRunner>;
using AgentFactory = std::function<base::Result<RunnerPtr>(
    const base::Context& ctx, const std::string& task, const std::string& type, bool read_only,
    const std::vector<ImageContent>& images)>;

// ---- the context preamble and the escalation tool ----

struct PeerEdit {
  std::string Path;
  base::TimePoint Time;
};

struct PeerInfo {
  std::string AgentID;
  std::string Task;
  std::vector<std::string> ClaimedPaths;
  std::vector<PeerEdit> RecentEdits;
};

using PeerContextProvider = std::function<std::vector<PeerInfo>(const std::string& agent_id)>;

// The text in front of every child's task; now dates the peers' edits.
std::string SubagentContextPrefixWithPeers(const std::vector<std::string>& other_tasks,
                                           const std::vector<PeerInfo>& peers,
                                           base::TimePoint now);

// "escalate_to_orchestrator": a child's question, blocker or status note for
// its parent.
class EscalateTool : public tools::EffectsDeclaringTool {
 public:
  using Callback = std::function<void(const std::string& message, const std::string& severity)>;
  explicit EscalateTool(Callback callback) : callback_(std::move(callback)) {}
  std::vector<tools::ToolDefinition> Definitions() override;
  base::Result<base::Json> Exec(const std::string& name, base::Json args) override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;

 private:
  Callback callback_;
};

}  // namespace vorlan::tools::subagent
