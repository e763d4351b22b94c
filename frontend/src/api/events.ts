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
}

export type EventName = keyof WindowEvents;
