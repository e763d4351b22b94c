// What the settings page shows and sends, as pure functions: the agent's
// configuration fields (the value in force and where it comes from), the
// desktop settings, the model catalogue, the tool inventory's filter and
// the billing lines. A save sends only the fields the user changed, so a
// value from the environment or a default is never written into a file,
// and a changed value is checked first: a bad one is refused with a
// sentence that names the field, and nothing is sent.
import type { AgentConfig, DesktopModelOption, DesktopSettings } from "../api/records";
import type { AgentSettings, TeamBillingUsage, ToolInventoryEntry } from "../api/pages/settings";

// ---- the agent's configuration ----

export type ConfigKey = Exclude<keyof AgentSettings, "sources" | "native_tool_search" | "api_sessions">;
export type FieldKind = "url" | "text" | "int" | "bool" | "choice";
export type ConfigGroup = "Account and addresses" | "Models and limits" | "Agent" | "Browser";

export interface ConfigField {
  key: ConfigKey;
  label: string;
  inputID: string;
  kind: FieldKind;
  group: ConfigGroup;
  help?: string;
  choices?: readonly (readonly [string, string])[]; // value, label
  schemes?: readonly string[]; // an address's accepted schemes
  oneWord?: boolean; // a name: no blanks inside
}

const web = ["http", "https"] as const;

export const efforts = ["none", "low", "medium", "high", "xhigh", "max"] as const;

export const configFields: readonly ConfigField[] = [
  { key: "inference_base_url", label: "Inference address", inputID: "inference-base-url", kind: "url", group: "Account and addresses", schemes: web },
  { key: "api_base_url", label: "Account service address", inputID: "api-base-url", kind: "url", group: "Account and addresses", schemes: web },
  { key: "backend_host", label: "Backend host", inputID: "backend-host", kind: "text", group: "Account and addresses", oneWord: true },
  {
    key: "auth_method",
    label: "Sign-in method",
    inputID: "auth-method",
    kind: "choice",
    group: "Account and addresses",
    choices: [
      ["vorlan", "Vorlan account"],
      ["oauth", "ChatGPT sign-in"],
    ],
  },
  { key: "oauth_redirect_uri", label: "ChatGPT sign-in return address", inputID: "oauth-redirect-uri", kind: "url", group: "Account and addresses", schemes: web },
  { key: "logged_in_with_openai", label: "Signed in with ChatGPT", inputID: "logged-in-with-openai", kind: "bool", group: "Account and addresses" },
  { key: "inference_model", label: "Agent model", inputID: "inference-model", kind: "text", group: "Models and limits", oneWord: true },
  { key: "model_selection_id", label: "Model selection id", inputID: "model-selection-id", kind: "text", group: "Models and limits", oneWord: true },
  { key: "inference_small_model", label: "Small model", inputID: "inference-small-model", kind: "text", group: "Models and limits", oneWord: true },
  {
    key: "reasoning_level",
    label: "Reasoning level",
    inputID: "reasoning-level",
    kind: "choice",
    group: "Models and limits",
    choices: [["", "not set"], ...efforts.map((e) => [e, e] as const)],
  },
  { key: "max_context_tokens", label: "Context limit in tokens", inputID: "max-context-tokens", kind: "int", group: "Models and limits", help: "0: the model's own" },
  { key: "max_turns", label: "Turn limit", inputID: "max-turns", kind: "int", group: "Models and limits", help: "0: no limit" },
  { key: "system_prompt_id", label: "System prompt id", inputID: "agent-system-prompt-id", kind: "text", group: "Agent", oneWord: true },
  { key: "shell", label: "Shell", inputID: "shell", kind: "text", group: "Agent" },
  { key: "checkpointing", label: "Checkpoints: a git commit after each change", inputID: "checkpointing", kind: "bool", group: "Agent" },
  { key: "auto_accept", label: "Run tool calls without asking", inputID: "auto-accept", kind: "bool", group: "Agent" },
  { key: "latex_formatting", label: "LaTeX formatting in answers", inputID: "latex-formatting", kind: "bool", group: "Agent" },
  { key: "orvik_enabled", label: "Orvik", inputID: "orvik-enabled", kind: "bool", group: "Agent" },
  { key: "on_the_go_enabled", label: "Phone link listener", inputID: "on-the-go-enabled", kind: "bool", group: "Agent" },
  {
    key: "browser_tool_backend",
    label: "Browser tools",
    inputID: "browser-tool-backend",
    kind: "choice",
    group: "Browser",
    choices: [
      ["browser", "Chromium over DevTools"],
      ["safari", "The window's own web view"],
      ["browseruse", "Browser agent"],
    ],
  },
  { key: "browser_cdp_url", label: "DevTools address", inputID: "browser-cdp-url", kind: "url", group: "Browser", schemes: ["http", "https", "ws", "wss"] },
];

export const configGroups: readonly ConfigGroup[] = ["Account and addresses", "Models and limits", "Agent", "Browser"];

// The two switches the desktop always keeps on, whatever the file says.
export const alwaysOn: readonly [string, string][] = [
  ["native_tool_search", "Tool search"],
  ["api_sessions", "Sessions kept by the account service"],
];

const sourceWords: Record<string, string> = {
  environment: "from the environment",
  file: "from config.toml",
  default: "default",
};

type Config = AgentConfig | Partial<AgentSettings>;

// The words for where a field's value comes from; empty when the
// application did not say.
export function sourceText(config: Config | null, key: string): string {
  const s = config?.sources?.[key];
  // The browser's two settings are kept with the desktop's own.
  if (s === "file" && fieldOf(key)?.group === "Browser") return "from settings.json";
  return (s && sourceWords[s]) || "";
}

export type Typed = Partial<Record<ConfigKey, string | boolean>>;
export type ConfigChanges = Partial<Record<ConfigKey, string | number | boolean>>;

function fieldOf(key: string): ConfigField | undefined {
  return configFields.find((f) => f.key === key);
}

// A field's value in a record as the form compares it: a flag, a whole
// number or a text (missing or of another type: false, 0, "").
function fieldValue(record: unknown, f: { key: string; kind: string }): string | number | boolean {
  const v = (record as Record<string, unknown> | null)?.[f.key];
  if (f.kind === "bool") return v === true;
  if (f.kind === "int") return typeof v === "number" ? v : 0;
  return typeof v === "string" ? v : "";
}

// The fields whose typed value (trimmed) differs from the one in the record.
// A number that does not read as one is passed on as typed, for the check
// to refuse.
function changedFields<K extends string>(
  fields: readonly { key: K; kind: string }[],
  record: unknown,
  typed: Partial<Record<K, string | boolean>>,
): Partial<Record<K, string | number | boolean>> {
  const out: Partial<Record<K, string | number | boolean>> = {};
  for (const f of fields) {
    const v = typed[f.key];
    if (v === undefined) continue;
    const now = fieldValue(record, f);
    if (f.kind === "bool") {
      if (v !== now) out[f.key] = v === true;
      continue;
    }
    const t = String(v).trim();
    if (f.kind === "int") {
      const n = /^\d+$/.test(t) ? Number(t) : NaN;
      if (Number.isNaN(n)) out[f.key] = t;
      else if (n !== now) out[f.key] = n;
      continue;
    }
    if (t !== now) out[f.key] = t;
  }
  return out;
}

// The configuration fields the user changed.
export function changedConfig(inForce: Config | null, typed: Typed): ConfigChanges {
  return changedFields(configFields, inForce, typed) as ConfigChanges;
}

// What is wrong with an address, or "" when nothing is. An empty one is
// fine: the application then uses its default.
export function addressProblem(text: string, schemes: readonly string[]): string {
  const t = text.trim();
  if (t === "") return "";
  const wanted = schemes.map((s) => s + "://").join(" or ");
  let u: URL | null = null;
  try {
    u = new URL(t);
  } catch {
    u = null;
  }
  if (!u || !schemes.includes(u.protocol.replace(/:$/, "")) || !/^[a-z]+:\/\//i.test(t)) {
    return `“${t}” is not a whole address: it must start with ${wanted}, such as ${schemes[0]}://example.com.`;
  }
  if (u.hostname === "") return `“${t}” names no host after ${u.protocol}//.`;
  return "";
}

// One sentence per changed field that cannot be saved, by field.
export function checkConfig(changes: ConfigChanges): Partial<Record<ConfigKey, string>> {
  const out: Partial<Record<ConfigKey, string>> = {};
  for (const [key, v] of Object.entries(changes)) {
    const f = fieldOf(key);
    if (!f) continue;
    let problem = "";
    if (f.kind === "url") problem = addressProblem(String(v), f.schemes ?? web);
    else if (f.kind === "int" && typeof v !== "number") problem = `“${String(v)}” is not a whole number of 0 or more.`;
    else if (f.kind === "choice" && f.choices && !f.choices.some(([c]) => c === v)) problem = `“${String(v)}” is not one of the choices.`;
    else if (f.oneWord && /\s/.test(String(v))) problem = `“${String(v)}” has blanks in it; a name is one word.`;
    if (problem) out[f.key] = f.label + ": " + problem;
  }
  return out;
}

function shown(v: unknown): string {
  if (v === true) return "on";
  if (v === false) return "off";
  if (v === "" || v === undefined || v === null) return "empty (the default)";
  return String(v);
}

// One line per saved field: its name and new value, and where the value in
// force afterwards is not the saved one (a variable of the environment
// overrides the file), that the saved one waits behind it.
export function savedLines(sent: ConfigChanges, after: Config | null): string[] {
  const lines: string[] = [];
  for (const [key, v] of Object.entries(sent)) {
    const f = fieldOf(key);
    if (!f) continue;
    const choice = f.choices?.find(([c]) => c === v)?.[1];
    let line = `${f.label}: ${choice && v !== "" ? choice : shown(v)}`;
    const now = after ? fieldValue(after, f) : v;
    if (after && now !== v && sourceText(after, key) === "from the environment") {
      line += ` (saved; the environment's ${shown(now)} stays in force)`;
    }
    lines.push(line);
  }
  return lines;
}

// The choices of a field, with the value in force added when the file holds
// one the list does not know (shown as it is, so saving keeps it).
export function choicesWith(f: ConfigField, current: string): (readonly [string, string])[] {
  const list = [...(f.choices ?? [])];
  if (current !== "" && !list.some(([v]) => v === current)) list.push([current, current + " (not a known choice)"]);
  return list;
}

// ---- the desktop settings ----

export type DesktopKey = "mode" | "reasoning_effort" | "system_prompt_id" | "experience_mode" | "auto_approve_tools" | "quick_prompt_shortcut" | "terminal_font_size";

export interface DesktopField {
  key: DesktopKey;
  label: string;
  inputID: string;
  kind: "choice" | "text" | "int" | "bool";
  choices?: readonly (readonly [string, string])[];
  help?: string;
}

export const desktopFields: readonly DesktopField[] = [
  {
    key: "mode",
    label: "Mode",
    inputID: "ds-mode",
    kind: "choice",
    choices: [
      ["manual", "manual: asks before commands and changes"],
      ["auto", "auto: runs without asking"],
      ["plan", "plan: plans first"],
      ["swarm", "swarm: several agents at once"],
    ],
  },
  { key: "reasoning_effort", label: "Reasoning effort", inputID: "ds-effort", kind: "choice", choices: [["", "default (medium)"], ...efforts.map((e) => [e, e] as const)] },
  { key: "system_prompt_id", label: "System prompt", inputID: "system-prompt-id", kind: "text", help: "empty: vexil" },
  {
    key: "experience_mode",
    label: "Experience",
    inputID: "ds-experience",
    kind: "choice",
    choices: [
      ["developer", "developer"],
      ["workflow", "workflow"],
    ],
  },
  { key: "auto_approve_tools", label: "Approve tool calls without asking", inputID: "ds-auto-approve", kind: "bool" },
  { key: "quick_prompt_shortcut", label: "Quick prompt shortcut", inputID: "ds-shortcut", kind: "text", help: "keys joined by +, such as Ctrl+Shift+[" },
  { key: "terminal_font_size", label: "Terminal font size", inputID: "ds-font-size", kind: "int", help: "8 to 16" },
];

export type DesktopTyped = Partial<Record<DesktopKey, string | boolean>>;
export type DesktopChanges = Partial<Record<DesktopKey, string | number | boolean>>;

// The run defaults the user changed.
export function desktopChanges(current: DesktopSettings | null, typed: DesktopTyped): DesktopChanges {
  return changedFields(desktopFields, current, typed);
}

// The application accepts a shortcut of two or more key names joined by
// "+"; anything else it would quietly replace by its default.
export function shortcutProblem(text: string): string {
  const t = text.trim();
  if (t === "") return "";
  const parts = t
    .split("+")
    .map((p) => p.trim())
    .filter((p) => p !== "");
  return parts.length >= 2 ? "" : `“${t}” is not a shortcut: give modifiers and a key joined by +, such as Ctrl+Shift+[.`;
}

// One sentence per changed desktop setting that cannot be saved. The
// application would not refuse these: it replaces a value it does not take
// by its default, which is not what the user typed.
export function checkDesktop(changes: DesktopChanges): Partial<Record<DesktopKey, string>> {
  const out: Partial<Record<DesktopKey, string>> = {};
  for (const f of desktopFields) {
    if (!(f.key in changes)) continue;
    const v = changes[f.key];
    let problem = "";
    if (f.key === "quick_prompt_shortcut") problem = shortcutProblem(String(v));
    else if (f.key === "terminal_font_size" && !(typeof v === "number" && v >= 8 && v <= 16)) problem = `“${String(v)}” is not a whole number from 8 to 16.`;
    else if (f.key === "system_prompt_id" && /\s/.test(String(v))) problem = `“${String(v)}” has blanks in it; a prompt id is one word.`;
    else if (f.kind === "choice" && f.choices && !f.choices.some(([c]) => c === v)) problem = `“${String(v)}” is not one of the choices.`;
    if (problem) out[f.key] = f.label + ": " + problem;
  }
  return out;
}

// The record to save: the settings as the application holds them now,
// with the changed fields over them.
export function mergeDesktop(fresh: DesktopSettings, changes: DesktopChanges): DesktopSettings {
  return { ...fresh, ...changes } as DesktopSettings;
}

export function desktopSavedLines(sent: DesktopChanges): string[] {
  return desktopFields.filter((f) => f.key in sent).map((f) => `${f.label}: ${shown(sent[f.key])}`);
}

// ---- models ----

// Each catalogue entry once, by its selection id (several entries share a
// model value: the same model reached through different subscriptions).
export function catalogue(models: readonly DesktopModelOption[]): DesktopModelOption[] {
  const seen = new Set<string>();
  const out: DesktopModelOption[] = [];
  for (const m of models) {
    const id = (m.id || m.value || "").trim();
    if (id === "" || seen.has(id)) continue;
    seen.add(id);
    out.push(m);
  }
  return out;
}

// The models the picker offers: one option per model value (the
// application resolves a value to its first entry).
export function pickable(models: readonly DesktopModelOption[]): DesktopModelOption[] {
  const seen = new Set<string>();
  return catalogue(models).filter((m) => {
    const v = m.value || m.id;
    if (seen.has(v)) return false;
    seen.add(v);
    return true;
  });
}

// "200K", "1M", "1.5M" tokens.
export function contextText(n: number | undefined): string {
  if (!n || n <= 0) return "";
  if (n >= 1_000_000) return +(n / 1_000_000).toFixed(1) + "M";
  if (n >= 1000) return Math.round(n / 1000) + "K";
  return String(n);
}

// The part of a catalogue entry's selection id before the colon: which
// route serves it.
export function routeOf(m: DesktopModelOption): string {
  const id = m.id || "";
  const i = id.indexOf(":");
  return i > 0 ? id.slice(0, i) : "";
}

// ---- tools ----

export function filterTools(tools: readonly ToolInventoryEntry[], query: string): ToolInventoryEntry[] {
  const q = query.trim().toLowerCase();
  if (q === "") return [...tools];
  return tools.filter((t) => t.name.toLowerCase().includes(q));
}

// ---- billing ----

const count = (n: number | undefined) => (n ?? 0).toLocaleString("en-US");

function day(text: string | undefined): string {
  const t = (text ?? "").trim();
  if (t === "") return "";
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? t : d.toISOString().slice(0, 10);
}

export function billingLines(u: TeamBillingUsage | null): string[] {
  if (!u) return ["No team usage to show: you are not signed in to a team."];
  const lines: string[] = [];
  if (!u.tokenBillingEnabled) lines.push("Token billing is off for your team.");
  lines.push(`${count(u.usedTokens)} of ${count(u.totalAvailableTokens)} tokens used`);
  if (u.purchasedTokens) lines.push(`${count(u.standardTokens)} included and ${count(u.purchasedTokens)} purchased`);
  const from = day(u.billingPeriodStartsAt);
  const to = day(u.billingPeriodResetsAt);
  if (from || to) lines.push(`Billing period ${from || "?"} to ${to || "?"}`);
  lines.push(u.canInference ? "Runs are allowed." : "Runs are blocked until the usage resets or more tokens are bought.");
  return lines;
}

// ---- linked projects ----

export function linkPathProblem(path: string): string {
  return path.trim() === "" ? "Choose a folder, or type its path, first." : "";
}

// The application reads an unset reasoning effort as medium: that is the one
// in force.
export function effortInForce(effort: string | undefined): string {
  return effort || "medium";
}

// The effort as the picker and the status bar both name it.
export function effortLabel(effort: string | undefined): string {
  return "effort: " + effortInForce(effort);
}
