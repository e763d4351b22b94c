// The update-check window's state: one check when the window opens (again
// on "Check again"), and the download and staging of an offered update with
// the application's progress events. The window shows nothing else. The
// main window's notice uses the same states for an announced update.
import { signal } from "@preact/signals";
import { bound, on, route } from "../api/client";
import type { UpdateCheckResult, UpdateProgress } from "../api/records";

export type UpdateState =
  | { kind: "checking" }
  | { kind: "failed"; error: string }
  | { kind: "up-to-date"; result: UpdateCheckResult }
  | { kind: "available"; result: UpdateCheckResult }
  | { kind: "installing"; result: UpdateCheckResult; progress: UpdateProgress | null }
  | { kind: "installed"; result: UpdateCheckResult; message: string }
  | { kind: "install-failed"; result: UpdateCheckResult; error: string };

export const update = signal<UpdateState>({ kind: "checking" });

// The state after a check's answer: an update is offered only when the
// application says so and names what to download.
export function afterCheck(r: UpdateCheckResult | null): UpdateState {
  if (!r) return { kind: "failed", error: "The application sent no answer." };
  if (r.should_update && (r.download_url || "").trim() !== "") return { kind: "available", result: r };
  return { kind: "up-to-date", result: r };
}

// The state after a progress event; events that come while no install runs
// (another window's) change nothing.
export function afterProgress(s: UpdateState, p: UpdateProgress): UpdateState {
  if (s.kind !== "installing") return s;
  if (p.phase === "error") return { kind: "install-failed", result: s.result, error: p.message || "The update failed." };
  return { ...s, progress: p };
}

// "42%" of a progress report, or the bytes so far when the length is unknown.
export function progressText(p: UpdateProgress | null): string {
  if (!p) return "Starting the download…";
  if (p.phase === "installing") return p.message || "Staging the update…";
  if (p.total > 0) return Math.floor(p.percentage) + "% of " + megabytes(p.total);
  if (p.downloaded > 0) return megabytes(p.downloaded) + " downloaded";
  return p.message || "Starting the download…";
}

export function megabytes(n: number): string {
  if (n < 1024) return n + " bytes";
  if (n < 1048576) return Math.round(n / 1024) + " KB";
  return (n / 1048576).toFixed(1) + " MB";
}

export async function checkForUpdate(): Promise<void> {
  update.value = { kind: "checking" };
  const r = await route("CheckForUpdate");
  update.value = r.ok ? afterCheck(r.value) : { kind: "failed", error: r.error.message };
}

export async function performUpdate(): Promise<void> {
  const s = update.value;
  if (s.kind !== "available" && s.kind !== "install-failed") return;
  const result = s.result;
  update.value = { kind: "installing", result, progress: null };
  const r = await route("PerformUpdate", { download_url: result.download_url || "" });
  if (!r.ok) update.value = { kind: "install-failed", result, error: r.error.message };
  else if (!r.value?.success) update.value = { kind: "install-failed", result, error: r.value?.message || "The update was not staged." };
  else update.value = { kind: "installed", result, message: r.value.message };
}

export function listenForUpdates(): void {
  on("app:update-progress", (p) => (update.value = afterProgress(update.value, p)));
}

// ---- The main window's notice: an update the application found ----

// The main window has no check of its own going: it shows nothing until
// the application announces an update.
export const noticeHidden = signal(false);

// An announced update (the start-up, periodic or manual check) is offered
// unless one is already being installed or is staged.
export function afterAnnounced(s: UpdateState, r: UpdateCheckResult): UpdateState {
  if (s.kind === "installing" || s.kind === "installed") return s;
  return afterCheck(r);
}

export function noticeShown(s: UpdateState, hidden: boolean): boolean {
  if (s.kind === "installing") return true;
  const offered = s.kind === "available" || s.kind === "install-failed" || s.kind === "installed";
  return offered && !hidden;
}

let noticeListening = false;

// Idempotent: the notice is drawn in more than one place.
export function listenForUpdateNotice(): void {
  if (noticeListening) return;
  noticeListening = true;
  on("app:update-available", (r) => {
    update.value = afterAnnounced(update.value, r);
    noticeHidden.value = false;
  });
  on("app:update-progress", (p) => (update.value = afterProgress(update.value, p)));
}

// Downloads and stages the update, then restarts into it; a restart that
// fails leaves the staged update and says why.
export async function updateAndRestart(): Promise<void> {
  await performUpdate();
  const s = update.value;
  if (s.kind !== "installed") return;
  const r = await bound("RestartApp");
  if (r.ok) update.value = { ...s, message: "Restarting into it…" };
  else update.value = { kind: "install-failed", result: s.result, error: "The update is staged but the restart failed: " + r.error.message };
}

