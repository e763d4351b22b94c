// Window events the page listens to, with their payloads.
import type { DesktopAuthStatus, StreamEvent, UpdateCheckResult, UpdateProgress } from "./records";
import type { SettingsEvents } from "./pages/settings";
import type { McpEvents } from "./pages/mcp";
import type { SkillsEvents } from "./pages/skills";
import type { LspEvents } from "./pages/lsp";
import type { TerminalEvents } from "./pages/terminal";
import type { OrchestrationEvents } from "./pages/orchestration";
import type { EnvironmentsEvents } from "./pages/environments";
import type { LaunchEvents } from "./pages/launch";
import type { BrowserViewEvents } from "./pages/browserview";
import type { PhoneLinkEvents } from "./pages/phonelink";
import type { VoiceEvents } from "./pages/voice";
import type { UpdatesEvents } from "./pages/updates";

export interface AgentFinished {
  thread_id: string;
  workspace_id?: string;
  error?: string;
}

export interface ThemeChanged {
  mode: string; // "system", "light" or "dark"
  resolved: string; // "light" or "dark"
}

// Files dropped on the window, with the attributes of the element they
// landed on (which drop zone was meant).
export interface FileDrop {
  items: { name: string; path: string; isDir: boolean }[] | null;
  targetAttrs: Record<string, string> | null;
}

// Each page of the window adds the events it listens to from its file
// under pages/.
export interface WindowEvents
  extends SettingsEvents, McpEvents, SkillsEvents, LspEvents, TerminalEvents, OrchestrationEvents, EnvironmentsEvents, LaunchEvents, BrowserViewEvents, PhoneLinkEvents, VoiceEvents, UpdatesEvents {
  "agent:event": StreamEvent;
  "agent:finished": AgentFinished;
  "auth:changed": DesktopAuthStatus;
  "theme:changed": ThemeChanged;
  "attention:open-thread": { thread_id: string };
  "app:update-check-started": { current_version: string };
  "app:update-check-error": { error: string };
  "app:update-available": UpdateCheckResult;
  "app:update-up-to-date": UpdateCheckResult;
  "app:update-progress": UpdateProgress;
  "desktop:file-drop": FileDrop;
  "thread:detached": { session_id: string };
  "thread:reattached": { session_id: string };
}

export type EventName = keyof WindowEvents;
