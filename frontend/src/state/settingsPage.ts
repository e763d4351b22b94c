// The settings page's own state and actions: what it loaded (the desktop
// settings, the tool inventory, the billing usage, the version), the search,
// what the last save said, the linked projects, and the part to show when
// the page opens at one. The agent's configuration and the model list stay
// in the store (the composer uses them too). The application menu's
// "Settings…" opens the page through the "vorlan:open-settings" event.
import { signal } from "@preact/signals";
import { route } from "../api/client";
import type { AgentConfig, DesktopSettings } from "../api/records";
import type { AgentSettings, TeamBillingUsage, ToolInventoryEntry } from "../api/pages/settings";
import { app, patchApp } from "./store";
import { applyTheme, loadRunSettings, loadSettings } from "./actions";
import { saveKey } from "./account";
import { openPage } from "./pages";
import {
  changedConfig,
  checkConfig,
  checkDesktop,
  desktopChanges,
  desktopSavedLines,
  linkPathProblem,
  mergeDesktop,
  savedLines,
  type ConfigKey,
  type DesktopKey,
  type DesktopTyped,
  type Typed,
} from "./settings";

export interface SettingsPageState {
  desktop: DesktopSettings | null;
  desktopError: string; // the settings could not be read
  query: string; // the page's search
  saveState: string; // what the last save said
  saved: string[]; // one line a saved field
  desktopErrors: Partial<Record<DesktopKey, string>>;
  configErrors: Partial<Record<ConfigKey, string>>;
  tools: ToolInventoryEntry[] | null; // null until loaded
  toolsError: string;
  toolQuery: string;
  billing: TeamBillingUsage | null;
  billingLoaded: boolean;
  billingError: string;
  version: string;
  linkPath: string;
  linkPermanent: boolean;
  linkState: string;
  linkError: string;
  linked: string[]; // the folders linked while the page was open
  focus: string; // an element id to give the focus once drawn
  modelState: string; // what the last choice of a model said
  themeState: string;
}

export const settingsPage = signal<SettingsPageState>({
  desktop: null,
  desktopError: "",
  query: "",
  saveState: "",
  saved: [],
  desktopErrors: {},
  configErrors: {},
  tools: null,
  toolsError: "",
  toolQuery: "",
  billing: null,
  billingLoaded: false,
  billingError: "",
  version: "",
  linkPath: "",
  linkPermanent: true,
  linkState: "",
  linkError: "",
  linked: [],
  focus: "",
  modelState: "",
  themeState: "",
});

function patch(change: Partial<SettingsPageState>): void {
  settingsPage.value = { ...settingsPage.value, ...change };
}

export function agentSettings(): Partial<AgentSettings> | null {
  return app.value.agentConfig as Partial<AgentSettings> | null;
}

// Everything the page shows, read afresh each time it opens; what the
// forms said the last time it was open is not said again.
export async function loadSettingsPage(): Promise<void> {
  patch({
    query: "",
    saveState: "",
    saved: [],
    desktopErrors: {},
    configErrors: {},
    linkState: "",
    linkError: "",
    modelState: "",
    themeState: "",
    toolQuery: "",
  });
  patchApp({ configState: "", keyState: "" });
  await Promise.all([loadSettings(), loadDesktop(), loadTools(), loadBilling(), loadVersion()]);
}

async function loadDesktop(): Promise<void> {
  const r = await route("GetDesktopSettings");
  if (r.ok) patch({ desktop: r.value, desktopError: "" });
  else patch({ desktopError: r.error.message });
}

export async function loadTools(): Promise<void> {
  const r = await route("GetSessionToolInventory");
  if (r.ok) patch({ tools: r.value ?? [], toolsError: "" });
  else patch({ tools: [], toolsError: r.error.message });
}

async function loadBilling(): Promise<void> {
  const r = await route("GetTeamBillingUsage");
  if (r.ok) patch({ billing: r.value ?? null, billingLoaded: true, billingError: "" });
  else patch({ billing: null, billingLoaded: true, billingError: r.error.message });
}

async function loadVersion(): Promise<void> {
  const r = await route("GetAppVersion");
  patch({ version: r.ok ? (r.value?.version ?? "") : "" });
}

// The model and the theme apply at once, as the composer's pickers do.
export async function setModelHere(model: string): Promise<void> {
  const r = await route("SetModel", { model });
  if (!r.ok) return patch({ modelState: "Not changed: " + r.error.message });
  // The default model is shown by its name, as the prompt box sends it.
  await loadRunSettings();
  patch({ modelState: "New runs use " + (model || "the default model") + "." });
}

export async function setThemeHere(mode: string): Promise<void> {
  const r = await route("SetThemeMode", { mode });
  if (!r.ok) return patch({ themeState: "Not changed: " + r.error.message });
  patchApp({ themeMode: mode });
  applyTheme(mode);
  patch({ themeState: "" });
}

export function setToolQuery(q: string): void {
  patch({ toolQuery: q });
}

export function setSettingsQuery(q: string): void {
  patch({ query: q });
}

// The page's one save: the changed fields of both files are checked, and
// nothing is sent while one is refused; then the desktop settings are saved
// (read afresh with the changes over them, so a value another part of the
// window changed meanwhile is kept), then the agent's configuration (read
// back so each field shows the value now in force and its source). A typed
// key is saved on its own call once the rest is, and never kept here. True
// when the page now holds what the application holds (saved, or nothing to
// save); false leaves every field as typed.
export async function saveSettings(typed: Typed, typedDesktop: DesktopTyped, typedKey: string): Promise<boolean> {
  const changes = changedConfig(agentSettings(), typed);
  const desktopChanged = desktopChanges(settingsPage.value.desktop, typedDesktop);
  const configErrors = checkConfig(changes);
  const desktopErrors = checkDesktop(desktopChanged);
  const refused = Object.keys(configErrors).length + Object.keys(desktopErrors).length;
  patch({ configErrors, desktopErrors, saved: [] });
  if (refused > 0) {
    patch({ saveState: "Not saved: " + refused + (refused === 1 ? " field needs" : " fields need") + " a change." });
    return false;
  }
  const hasKey = typedKey.trim() !== "";
  const lines: string[] = [];
  const failed = (message: string) => {
    patch({ saved: lines, saveState: (lines.length > 0 ? "Partly saved; the rest not: " : "Not saved: ") + message });
    return false;
  };
  if (Object.keys(desktopChanged).length > 0) {
    const fresh = await route("GetDesktopSettings");
    if (!fresh.ok) return failed(fresh.error.message);
    const r = await route("SaveDesktopSettings", { settings: mergeDesktop(fresh.value, desktopChanged) });
    if (!r.ok) return failed(r.error.message);
    const after = await route("GetDesktopSettings");
    const desktop = after.ok ? after.value : mergeDesktop(fresh.value, desktopChanged);
    patch({ desktop });
    // The composer shows the run settings too.
    await loadRunSettings();
    lines.push(...desktopSavedLines(desktopChanged));
  }
  if (Object.keys(changes).length > 0) {
    const r = await route("SaveAgentConfig", { agentConfig: changes as AgentConfig });
    if (!r.ok) return failed(r.error.message);
    const cfg = await route("GetAgentConfig");
    const after = cfg.ok ? (cfg.value ?? {}) : null;
    if (after) patchApp({ agentConfig: after });
    lines.push(...savedLines(changes, after));
  }
  if (lines.length > 0) patch({ saved: lines, saveState: "Saved." });
  // A key alone is no change of the settings to report.
  else patch({ saveState: hasKey ? "" : "Nothing changed." });
  if (hasKey) await saveKey(typedKey);
  return true;
}

// ---- linked projects ----

export function setLinkPath(path: string): void {
  patch({ linkPath: path, linkError: "" });
}

export function setLinkPermanent(on: boolean): void {
  patch({ linkPermanent: on });
}

export async function pickLinkFolder(): Promise<void> {
  const r = await route("PickLinkProjectFolder");
  if (!r.ok) return patch({ linkError: r.error.message, linkState: "" });
  const path = r.value?.path ?? "";
  if (path) patch({ linkPath: path, linkError: "", linkState: "" });
}

export async function linkProject(): Promise<void> {
  const s = settingsPage.value;
  const problem = linkPathProblem(s.linkPath);
  if (problem) return patch({ linkError: problem, linkState: "" });
  const r = await route("LinkProject", { path: s.linkPath.trim(), permanent: s.linkPermanent });
  if (!r.ok) return patch({ linkError: r.error.message, linkState: "" });
  const path = r.value?.path ?? s.linkPath.trim();
  patch({
    linkError: "",
    linkPath: "",
    linked: s.linked.includes(path) ? s.linked : [...s.linked, path],
    linkState: s.linkPermanent ? `Linked ${path} to this project; it stays linked.` : `Linked ${path} to this thread's run.`,
  });
}

// ---- opening the page ----

// Opens the page with the focus on one of its parts (an element id).
export function openSettingsAt(focusID: string): void {
  patch({ focus: focusID });
  openPage("settings");
}

export function focusDone(): void {
  if (settingsPage.value.focus) patch({ focus: "" });
}

if (typeof window !== "undefined" && typeof window.addEventListener === "function") {
  window.addEventListener("vorlan:open-settings", () => openPage("settings"));
}
