// Window events the page listens to, with their payloads.
import type { DesktopAuthStatus, StreamEvent, UpdateCheckResult, UpdateProgress } from "./records";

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

export interface WindowEvents {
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
