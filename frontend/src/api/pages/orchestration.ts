// The orchestration part of the window: its records ("wire: Name" marks a type
// checked against the application's field list), its routes, its bound
// operations and its window events.
import type { OK } from "../result";

type Mapping = Record<string, unknown>;

/** wire: OrchAgentRuntime */
export interface OrchAgentRuntime {
  baseType: string;
  model: string;
  reasoningEffort: string;
  maxTurns: number;
  maxContextTokens: number;
  systemPrompt: string;
}

/** wire: OrchToolAccess */
export interface OrchToolAccess {
  mode: string; // "allowlist", "denylist", anything else: no list check
  allowed: string[] | null;
  denied: string[] | null;
}

/** wire: OrchMCPServerRef */
export interface OrchMCPServerRef {
  name: string;
  required: boolean;
}

/** wire: OrchNetworkPolicy */
export interface OrchNetworkPolicy {
  allowExternal: boolean;
  blockedDomains: string[] | null;
  allowedDomains: string[] | null;
}

/** wire: OrchGuardrails */
export interface OrchGuardrails {
  readOnly: boolean;
  requireApproval: boolean;
  approvalActions: string[] | null;
  maxCostPerRun: number;
  maxDurationMinutes: number;
  blockedPaths: string[] | null;
  contentFilters: string[] | null;
  networkPolicy: OrchNetworkPolicy;
  secretsPolicy: Mapping;
}

/** wire: OrchAgentDefinition */
export interface OrchAgentDefinition {
  schemaVersion: number;
  id: string;
  slug: string;
  name: string;
  description: string;
  scope: string;
  status: string;
  teamId?: string;
  ownerUserId: string;
  createdAt: string;
  updatedAt: string;
  createdBy: string;
  updatedBy: string;
  runtime: OrchAgentRuntime;
  tools: OrchToolAccess;
  mcpServers: OrchMCPServerRef[] | null;
  guardrails: OrchGuardrails;
  accessControl: Mapping;
  tags: string[] | null;
  icon: string;
  color: string;
  metadata?: Mapping;
}

/** wire: OrchAgentIndexEntry */
export interface OrchAgentIndexEntry {
  id: string;
  slug: string;
  name: string;
  scope: string;
  status: string;
  updatedAt: string;
  icon: string;
  color: string;
}

/** wire: OrchTrigger */
export interface OrchTrigger {
  type: string; // "manual", "cron", "webhook"
  config: Mapping; // "schedule", "webhookPath", "webhookSecret"
}

/** wire: OrchWorkflowNode */
export interface OrchWorkflowNode {
  id: string;
  type: string;
  position: { x: number; y: number };
  data: Mapping; // "agent_ref", "label", "condition"
}

/** wire: OrchWorkflowEdge */
export interface OrchWorkflowEdge {
  id: string;
  source: string;
  target: string;
  label?: string;
  sourceHandle?: string;
  targetHandle?: string;
}

/** wire: OrchWorkflowSettings */
export interface OrchWorkflowSettings {
  maxConcurrentRuns: number;
  retryPolicy: Mapping;
  timeoutMinutes: number;
  failurePolicy: string;
  notificationChannels: Mapping[] | null;
}

/** wire: OrchWorkflowDefinition */
export interface OrchWorkflowDefinition {
  schemaVersion: number;
  id: string;
  slug: string;
  name: string;
  description: string;
  scope: string;
  status: string;
  teamId?: string;
  ownerUserId: string;
  enabled: boolean;
  createdAt: string;
  updatedAt: string;
  createdBy: string;
  updatedBy: string;
  triggers: OrchTrigger[] | null;
  nodes: OrchWorkflowNode[] | null;
  edges: OrchWorkflowEdge[] | null;
  viewport: Mapping;
  settings: OrchWorkflowSettings;
  accessControl: Mapping;
  metadata?: Mapping;
}

/** wire: OrchWorkflowIndexEntry */
export interface OrchWorkflowIndexEntry {
  id: string;
  slug: string;
  name: string;
  scope: string;
  status: string;
  enabled: boolean;
  updatedAt: string;
  triggerTypes?: string[];
}

/** wire: OrchNodeExecution */
export interface OrchNodeExecution {
  nodeId: string;
  status: string; // "pending", "running", "completed", "failed", "skipped"
  startedAt: string;
  completedAt?: string;
  tokensUsed?: number;
  costUsd?: number;
  outputSummary?: string;
  approvedBy?: string;
  error?: string;
}

/** wire: OrchTriggerContext */
export interface OrchTriggerContext {
  eventType: string;
  payloadSummary: string;
}

/** wire: OrchRunRecord */
export interface OrchRunRecord {
  id: string;
  workflowId: string;
  workflowName: string;
  triggeredBy: string;
  triggeredAt: string;
  startedAt: string;
  completedAt?: string;
  status: string;
  durationMs: number;
  triggerContext: OrchTriggerContext;
  nodeExecutions: OrchNodeExecution[] | null;
  totalTokens: number;
  totalCostUsd: number;
  error?: string;
}

/** wire: OrchAuditEntry */
export interface OrchAuditEntry {
  timestamp: string;
  event: string;
  actor: string;
  agentId?: string;
  workflowId?: string;
  runId?: string;
  details?: Mapping;
}

export interface OrchTopAgent {
  id: string;
  name: string;
  icon: string;
  color: string;
  runCount: number;
  sessionCount: number;
  successRate: number;
}

export interface OrchDashboardStats {
  activeAgents: number;
  activeWorkflows: number;
  runningRuns: number;
  totalRuns24h: number;
  successRate24h: number;
  totalCost24h: number;
  topAgents: OrchTopAgent[] | null;
  recentRuns: OrchRunRecord[] | null;
  recentAuditEvents: OrchAuditEntry[] | null;
}

export interface OrchestrationRoutes {
  OrchListAgents: { body: Record<string, never>; reply: OrchAgentIndexEntry[] | null };
  OrchGetAgent: { body: { id: string }; reply: OrchAgentDefinition };
  OrchSaveAgent: { body: { agent: Partial<OrchAgentDefinition> }; reply: OrchAgentDefinition };
  OrchDeleteAgent: { body: { id: string }; reply: OK };
  OrchListWorkflows: { body: Record<string, never>; reply: OrchWorkflowIndexEntry[] | null };
  OrchGetWorkflow: { body: { id: string }; reply: OrchWorkflowDefinition };
  OrchSaveWorkflow: { body: { workflow: Partial<OrchWorkflowDefinition> }; reply: OrchWorkflowDefinition };
  OrchDeleteWorkflow: { body: { id: string }; reply: OK };
  OrchListRuns: { body: { workflowId?: string }; reply: OrchRunRecord[] | null };
  OrchGetRun: { body: { id: string }; reply: OrchRunRecord };
  OrchExecuteWorkflow: { body: { workflowId: string }; reply: OrchRunRecord };
  OrchQueryAuditLog: { body: { eventFilter: string; limit: number }; reply: OrchAuditEntry[] | null };
  OrchGetDashboardStats: { body: Record<string, never>; reply: OrchDashboardStats };
}

export interface OrchestrationBoundOperations {}

export interface OrchestrationEvents {}
