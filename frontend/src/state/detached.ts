// A thread's window of its own (the page opened as
// "/?detached=true&thread=<id>"): that thread's conversation and prompt box
// only. It reads the thread without opening it in the application, so the
// main window's project and thread stay as they are; a prompt sent here
// names the thread, and the run settings shown are the thread's own (its
// row of the thread list carries its profile), filled in where it names
// none as the main window fills them (runSettingsOf).
import { bound, log, route } from "../api/client";
import { afterRender, app, markThreadWindow, patchApp, timelineLoaded, timelineLoading } from "./store";
import { applyTheme, focusPrompt, runSettingsOf } from "./actions";
import { threadsUI } from "./threads";

// The thread a page's address names for a window of its own, or "".
export function detachedThreadOf(search: string): string {
  const p = new URLSearchParams(search);
  return p.get("detached") === "true" ? (p.get("thread") ?? "").trim() : "";
}

export async function startDetached(thread: string, theme: string): Promise<void> {
  markThreadWindow();
  const mode = theme === "light" || theme === "dark" ? theme : "system";
  applyTheme(mode);
  patchApp({ activeThread: thread, themeMode: mode, status: "" });
  const load = timelineLoading(thread);
  const [settings, state, rows, models] = await Promise.all([
    route("GetDesktopSettings"),
    route("State"),
    route("ListThreads", { workspaceID: "__all__", limit: 200, offset: 0 }),
    route("GetAvailableModels"),
  ]);
  // The model list of its prompt box.
  patchApp({ models: models.ok ? (models.value ?? []) : [] });
  const row = rows.ok ? ((rows.value ?? []).find((t) => t.session_id === thread) ?? null) : null;
  patchApp({ settings: runSettingsOf(settings.ok ? settings.value : null, state.ok ? (state.value?.model ?? "") : "", row) });
  threadsUI.value = { ...threadsUI.value, own: row };
  if (row?.is_running) patchApp({ running: new Set([thread]) });
  document.title = (row?.title || "").trim() || "Thread";
  const items = await route("LoadThreadTimeline", { sessionID: thread });
  if (items.ok) {
    timelineLoaded(load, [{ type: "timeline", items: items.value ?? [], running: app.value.running.has(thread) }]);
    const last = [...(items.value ?? [])].reverse().find((i) => i.kind === "message" && i.role === "user");
    patchApp({ lastPrompt: last?.text ?? "" });
  } else {
    timelineLoaded(load, [{ type: "error", text: items.error.message, detail: items.error.detail }]);
  }
  await afterRender();
  focusPrompt();
  document.body.dataset["ready"] = "true";
  log("info", "thread window ready");
}

// Back into the main window: the application closes this window.
export async function reattachHere(): Promise<void> {
  const r = await bound("ReattachThread", app.value.activeThread);
  if (!r.ok) threadsUI.value = { ...threadsUI.value, detachError: r.error.message };
}
