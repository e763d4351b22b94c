// The mcp part of the window: its records ("wire: Name" marks a type
// checked against the application's field list), its routes, its bound
// operations and its window events.
import type { OK } from "../result";

type Empty = Record<string, never>;

/** wire: DesktopMCPOAuthConfig */
export interface McpOAuthConfig {
  client_id?: string;
  client_secret?: string;
  authorization_url?: string;
  token_url?: string;
  scopes?: string[];
  redirect_uri?: string;
  client_metadata_url?: string;
}

// "stdio" (a local command) or "streamable" (an HTTP or SSE address) once
// the application has normalised it; a record sent may name "sse" or "http".
/** wire: DesktopMCPServerConfig */
export interface McpServerConfig {
  transport?: string;
  disabled?: boolean;
  command?: string;
  args?: string[];
  env?: Record<string, string>;
  url?: string;
  headers?: Record<string, string>;
  oauth?: McpOAuthConfig;
}

// One row of the list: the configured settings (secret values masked) with
// the live state the open threads report.
/** wire: DesktopMCPServerEntry */
export interface McpServerEntry {
  name: string;
  config: McpServerConfig;
  enabled: boolean;
  oauth_status?: string;
  has_oauth_token?: boolean;
  connected: boolean;
  error?: string;
  tool_names?: string[];
  pid?: number;
}

export interface McpRoutes {
  ListMCPServers: { body: Empty; reply: McpServerEntry[] | null };
  SaveMCPServer: { body: { name: string; server: McpServerConfig }; reply: OK };
  ToggleMCPServer: { body: { name: string }; reply: OK };
  DeleteMCPServer: { body: { name: string }; reply: OK };
  ReloadMCPServers: { body: Empty; reply: OK };
  // Answers only when the browser sign-in has ended.
  StartMCPOAuthLogin: { body: { serverName: string }; reply: OK };
  ProbeMCPServerOAuth: { body: { serverName: string }; reply: { result: boolean } };
}

export interface McpBoundOperations {}

export interface McpEvents {
  // The address of a sign-in that is waiting for the browser.
  "mcp:oauth-url": { serverName: string; url: string };
}
