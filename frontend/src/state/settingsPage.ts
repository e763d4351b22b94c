// The settings page's own state and actions: what it loaded (the desktop
// settings, the tool inventory, the billing usage, the version), what each
// form's last save said, the linked projects, and the section to show when
// the page opens at one. The agent's configuration and the model list stay
// in the store (the composer uses them too). The application menu's
// "Settings…" opens the page through the "vorlan:open-settings" event.
import { signal } from "@preact/signals";
import { route } from "../api/client";
import type { AgentConfig, DesktopSettings } from "../api/records";
import type { AgentSettings, TeamBillingUsage, ToolInventoryEntry } from "../api/pages/settings";
import { app, patchApp } from "./store";
import { applyTheme, loadSettings } from "./actions";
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
  desktopState: string; // what the last save said
  desktopSaved: string[];
  desktopErrors: Partial<Record<DesktopKey, string>>;
  configErrors: Partial<Record<ConfigKey, string>>;
  configSaved: string[];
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
  desktopState: "",
  desktopSaved: [],
  desktopErrors: {},
  configErrors: {},
  configSaved: [],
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
    desktopState: "",
    desktopSaved: [],
    desktopErrors: {},
    configErrors: {},
    configSaved: [],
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
  patchApp({ settings: { ...app.value.settings, model } });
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

// The agent's configuration form: the changed fields are checked, then
// saved, then read back so each field shows the value now in force and its
// source. A typed key is saved on its own call once the rest is saved, and
// never kept here. True when the form now holds what the application holds
// (saved, or nothing to save); false leaves every field as typed.
export async function saveAgentSettings(typed: Typed, typedKey: string): Promise<boolean> {
  const changes = changedConfig(agentSettings(), typed);
  const errors = checkConfig(changes);
  if (Object.keys(errors).length > 0) {
    patch({ configErrors: errors, configSaved: [] });
    patchApp({ configState: "Not saved: " + Object.keys(errors).length + (Object.keys(errors).length === 1 ? " field needs" : " fields need") + " a change." });
    return false;
  }
  patch({ configErrors: {} });
  const hasKey = typedKey.trim() !== "";
  if (Object.keys(changes).length === 0) {
    // A key alone is no change of the configuration to report.
    if (!hasKey) patchApp({ configState: "Nothing changed." });
    else patchApp({ configState: "" });
    patch({ configSaved: [] });
  } else {
    const r = await route("SaveAgentConfig", { agentConfig: changes as AgentConfig });
    if (!r.ok) {
      patch({ configSaved: [] });
      patchApp({ configState: "Not saved: " + r.error.message });
      return false;
    } else {
      const cfg = await route("GetAgentConfig");
      const after = cfg.ok ? (cfg.value ?? {}) : null;
      if (after) patchApp({ agentConfig: after });
      patch({ configSaved: savedLines(changes, after) });
      patchApp({ configState: "Saved." });
    }
  }
  if (hasKey) await saveKey(typedKey);
  return true;
}

// The desktop settings form: checked, then the application's settings read
// afresh with the changed fields over them, so a value another part of the
// window changed meanwhile is kept. True when saved (or nothing to save).
export async function saveDesktop(typed: DesktopTyped): Promise<boolean> {
  const changes = desktopChanges(settingsPage.value.desktop, typed);
  const errors = checkDesktop(changes);
  if (Object.keys(errors).length > 0) {
    patch({ desktopErrors: errors, desktopSaved: [], desktopState: "Not saved: " + (Object.keys(errors).length === 1 ? "a field needs" : "fields need") + " a change." });
    return false;
  }
  if (Object.keys(changes).length === 0) {
    patch({ desktopErrors: {}, desktopSaved: [], desktopState: "Nothing changed." });
    return true;
  }
  const fresh = await route("GetDesktopSettings");
  if (!fresh.ok) {
    patch({ desktopErrors: {}, desktopSaved: [], desktopState: "Not saved: " + fresh.error.message });
    return false;
  }
  const r = await route("SaveDesktopSettings", { settings: mergeDesktop(fresh.value, changes) });
  if (!r.ok) {
    patch({ desktopErrors: {}, desktopSaved: [], desktopState: "Not saved: " + r.error.message });
    return false;
  }
  const after = await route("GetDesktopSettings");
  const desktop = after.ok ? after.value : mergeDesktop(fresh.value, changes);
  patch({ desktop, desktopErrors: {}, desktopSaved: desktopSavedLines(changes), desktopState: "Saved." });
  // The composer shows the run settings too.
  patchApp({ settings: { mode: desktop.mode ?? "", model: desktop.model ?? "", reasoning_effort: desktop.reasoning_effort ?? "" } });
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
