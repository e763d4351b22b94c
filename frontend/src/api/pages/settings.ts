// The settings part of the window: its records ("wire: Name" marks a type
// checked against the application's field list), its routes, its bound
// operations and its window events.
import type { DesktopSettings } from "../records";

type Empty = Record<string, never>;

/** wire: AgentConfig */
export interface AgentSettings {
  auth_method: string;
  oauth_redirect_uri: string;
  api_base_url: string;
  inference_base_url: string;
  inference_model: string;
  inference_small_model: string;
  max_context_tokens: number;
  max_turns: number;
  system_prompt_id: string;
  latex_formatting: boolean;
  reasoning_level: string;
  logged_in_with_openai: boolean;
  auto_accept: boolean;
  orvik_enabled: boolean;
  on_the_go_enabled: boolean;
  shell: string;
  checkpointing: boolean;
  browser_tool_backend: string;
  browser_cdp_url: string;
  backend_host: string;
  native_tool_search: boolean;
  api_sessions: boolean;
  model_selection_id: string;
  tmux_interactive_terminal: boolean;
  trajectory_mode: boolean;
  lsp_diagnostics_on_read: boolean;
  lsp_diagnostics_on_write: boolean;
  duplicate_tool: boolean;
  memory_recall_mode: string;
  memory_recall_detail: string;
  // Field name to where its value comes from: "environment", "file" or "default".
  sources?: Record<string, string>;
}

/** wire: DesktopToolInventoryEntry */
export interface ToolInventoryEntry {
  name: string;
  deferred?: boolean;
}

// The account service's token usage of the user's team, passed on as the
// service sent it.
export interface TeamBillingUsage {
  tokenBillingEnabled?: boolean;
  standardTokens?: number;
  purchasedTokens?: number;
  totalAvailableTokens?: number;
  usedTokens?: number;
  billingPeriodStartsAt?: string;
  billingPeriodResetsAt?: string;
  canInference?: boolean;
  cachedAt?: string;
}

export interface SettingsRoutes {
  SaveDesktopSettings: { body: { settings: DesktopSettings }; reply: { ok: true } };
  GetSessionToolInventory: { body: Empty; reply: ToolInventoryEntry[] | null };
  GetTeamBillingUsage: { body: Empty; reply: TeamBillingUsage | null };
  PickLinkProjectFolder: { body: Empty; reply: { path: string } };
  LinkProject: { body: { path: string; permanent: boolean }; reply: { path: string } };
}

export interface SettingsBoundOperations {}

export interface SettingsEvents {}
