// The workflow store's records: agent definitions, workflow definitions,
// runs and audit lines. Each record's keys are listed once (orch_codec.cc)
// with both spellings, the files' snake_case YAML keys and the local API's
// camelCase JSON keys; both directions of both codecs read that one list.
//
// Free-form mappings (metadata, trigger config, node data) are base::Json
// objects and keep any value both ways.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorlan::desktop::app {

struct OrchAgentRuntime {
  std::string base_type;
  std::string model;
  std::string reasoning_effort;
  int64_t max_turns = 0;
  int64_t max_context_tokens = 0;
  std::string system_prompt;
};

struct OrchToolAccess {
  std::string mode;  // "allowlist", "denylist", anything else: no list check
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

struct OrchMCPServerRef {
  std::string name;
  bool required = false;
};

struct OrchNetworkPolicy {
  bool allow_external = false;
  std::vector<std::string> blocked_domains;
  std::vector<std::string> allowed_domains;
};

struct OrchSecretsPolicy {
  bool allow_env_access = false;
  std::vector<std::string> allowed_env_vars;
  bool redact_output = false;
};

struct OrchGuardrails {
  bool read_only = false;
  bool require_approval = false;
  std::vector<std::string> approval_actions;
  double max_cost_per_run = 0;
  int64_t max_duration_minutes = 0;  // one agent step's limit; 180 when not above 0
  std::vector<std::string> blocked_paths;
  std::vector<std::string> content_filters;
  OrchNetworkPolicy network_policy;
  OrchSecretsPolicy secrets_policy;
};

struct OrchAccessControl {
  std::string visibility;
  std::vector<std::string> allowed_users;
  std::vector<std::string> allowed_roles;
  bool require_mfa = false;
};

struct OrchAgentDefinition {
  int64_t schema_version = 0;
  std::string id;
  std::string slug;
  std::string name;
  std::string description;
  std::string scope;
  std::string status;
  std::string team_id;
  std::string owner_user_id;
  std::string created_at;
  std::string updated_at;
  std::string created_by;
  std::string updated_by;
  OrchAgentRuntime runtime;
  OrchToolAccess tools;
  std::vector<OrchMCPServerRef> mcp_servers;
  OrchGuardrails guardrails;
  OrchAccessControl access_control;
  std::vector<std::string> tags;
  std::string icon;
  std::string color;
  base::Json metadata = base::Json::object();
};

struct OrchTrigger {
  std::string type;  // "cron" and "webhook" are acted on
  base::Json config = base::Json::object();
};

struct OrchPosition {
  double x = 0;
  double y = 0;
};

struct OrchWorkflowNode {
  std::string id;
  std::string type;
  OrchPosition position;
  base::Json data = base::Json::object();  // "agent_ref", "label", "condition"
};

struct OrchWorkflowEdge {
  std::string id;
  std::string source;
  std::string target;
  std::string label;  // "true" / "false" on a conditional's edges
  std::string source_handle;
  std::string target_handle;
};

struct OrchViewport {
  double x = 0;
  double y = 0;
  double zoom = 0;
};

struct OrchRetryPolicy {
  int64_t max_retries = 0;
  std::string backoff;
};

struct OrchNotificationChannel {
  std::string type;
  std::string channel;
};

struct OrchWorkflowSettings {
  int64_t max_concurrent_runs = 0;
  OrchRetryPolicy retry_policy;
  int64_t timeout_minutes = 0;  // a run's limit; 180 when not above 0
  std::string failure_policy;   // empty or "stop" ends a run at its first failure
  std::vector<OrchNotificationChannel> notification_channels;
};

struct OrchWorkflowAccessControl {
  std::string visibility;
  std::vector<std::string> allowed_users;
  std::vector<std::string> allowed_roles;
  std::vector<std::string> can_edit;
  std::vector<std::string> can_trigger;
};

struct OrchWorkflowDefinition {
  int64_t schema_version = 0;
  std::string id;
  std::string slug;
  std::string name;
  std::string description;
  std::string scope;
  std::string status;
  std::string team_id;
  std::string owner_user_id;
  bool enabled = false;
  std::string created_at;
  std::string updated_at;
  std::string created_by;
  std::string updated_by;
  std::vector<OrchTrigger> triggers;
  std::vector<OrchWorkflowNode> nodes;
  std::vector<OrchWorkflowEdge> edges;
  OrchViewport viewport;
  OrchWorkflowSettings settings;
  OrchWorkflowAccessControl access_control;
  base::Json metadata = base::Json::object();
};

struct OrchTriggerContext {
  std::string event_type;
  std::string payload_summary;
};

struct OrchNodeExecution {
  std::string node_id;
  std::string status;  // "pending", "running", "completed", "failed", "skipped"
  std::string started_at;
  std::string completed_at;
  int64_t tokens_used = 0;
  double cost_usd = 0;
  std::string output_summary;
  std::string approved_by;
  std::string error;
};

struct OrchRunRecord {
  std::string id;
  std::string workflow_id;
  std::string workflow_name;
  std::string triggered_by;
  std::string triggered_at;
  std::string started_at;
  std::string completed_at;
  std::string status;
  int64_t duration_ms = 0;
  OrchTriggerContext trigger_context;
  std::vector<OrchNodeExecution> node_executions;
  int64_t total_tokens = 0;
  double total_cost_usd = 0;
  std::string error;
};

struct OrchAgentIndexEntry {
  std::string id;
  std::string slug;
  std::string name;
  std::string scope;
  std::string status;
  std::string updated_at;
  std::string icon;
  std::string color;
};

struct OrchWorkflowIndexEntry {
  std::string id;
  std::string slug;
  std::string name;
  std::string scope;
  std::string status;
  bool enabled = false;
  std::string updated_at;
  std::vector<std::string> trigger_types;
};

// JSON only: one line of the audit log.
struct OrchAuditEntry {
  std::string timestamp;
  std::string event;
  std::string actor;
  std::string agent_id;
  std::string workflow_id;
  std::string run_id;
  base::Json details = base::Json::object();
};

// The dashboard's figures (JSON only; keys in this order).
struct OrchTopAgent {
  std::string id;
  std::string name;
  std::string icon;
  std::string color;
  int64_t runCount = 0;      // counted steps
  int64_t sessionCount = 0;  // desktop sessions launched with the agent
  double successRate = 0;    // percent of the counted steps that completed
};

struct OrchDashboardStats {
  int64_t activeAgents = 0;
  int64_t activeWorkflows = 0;
  int64_t runningRuns = 0;
  int64_t totalRuns24h = 0;
  double successRate24h = 0;
  double totalCost24h = 0;
  std::vector<OrchTopAgent> topAgents;  // null in JSON when empty
  std::vector<OrchRunRecord> recentRuns;
  std::vector<OrchAuditEntry> recentAuditEvents;
};

// The local API's form (camelCase keys, in order). Reading is lenient: a
// value of the wrong kind is passed over and every other field still
// filled; only a body that is not an object fails.
#define VORLAN_ORCH_JSON_DECL(T)                \
  base::OrderedJson ToJSON(const T& v);         \
  base::Result<void> FromJSON(const base::Json& j, T* out)
VORLAN_ORCH_JSON_DECL(OrchAgentDefinition);
VORLAN_ORCH_JSON_DECL(OrchWorkflowDefinition);
VORLAN_ORCH_JSON_DECL(OrchRunRecord);
VORLAN_ORCH_JSON_DECL(OrchAuditEntry);
VORLAN_ORCH_JSON_DECL(OrchAgentIndexEntry);
VORLAN_ORCH_JSON_DECL(OrchWorkflowIndexEntry);
#undef VORLAN_ORCH_JSON_DECL

base::OrderedJson ToJSON(const OrchTopAgent& v);
base::OrderedJson ToJSON(const OrchDashboardStats& v);

// The files' form (snake_case keys, in order). Decoding fails only on YAML
// that does not parse or a top level that is not a mapping; unknown keys
// are ignored.
#define VORLAN_ORCH_YAML_DECL(T)                 \
  std::string EncodeYAML(const T& v);            \
  base::Result<void> DecodeYAML(std::string_view text, T* out)
VORLAN_ORCH_YAML_DECL(OrchAgentDefinition);
VORLAN_ORCH_YAML_DECL(OrchWorkflowDefinition);
VORLAN_ORCH_YAML_DECL(OrchRunRecord);
#undef VORLAN_ORCH_YAML_DECL

}  // namespace vorlan::desktop::app
