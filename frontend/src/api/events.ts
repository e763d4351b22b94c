// Window events the page listens to, with their payloads.
import type { DesktopAuthStatus, StreamEvent } from "./records";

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
  "thread:detached": { session_id: string };
  "thread:reattached": { session_id: string };
}

export type EventName = keyof WindowEvents;
