// What the settings page shows and sends, as pure functions: the agent's
// configuration fields (the value in force and where it comes from), the
// desktop settings, the model catalogue, the tool inventory's filter and
// the billing lines. A save sends only the fields the user changed, so a
// value from the environment or a default is never written into a file,
// and a changed value is checked first: a bad one is refused with a
// sentence that names the field, and nothing is sent.
import type { AgentConfig, DesktopModelOption, DesktopSettings } from "../api/records";
import type { AgentSettings, TeamBillingUsage, ToolInventoryEntry } from "../api/pages/settings";

// ---- the page's sections and its search ----

export type SectionID = "model" | "appearance" | "runs" | "agent" | "tools" | "account" | "advanced";

export const sections: readonly { id: SectionID; title: string; blurb: string }[] = [
  { id: "model", title: "Model", blurb: "Which model answers, and how much it may read." },
  { id: "appearance", title: "Appearance", blurb: "How the window looks." },
  { id: "runs", title: "Runs", blurb: "What new threads start with, and the folders a run may use." },
  { id: "agent", title: "Agent", blurb: "How the agent works in your project." },
  { id: "tools", title: "Tools", blurb: "What the agent's tools may do." },
  { id: "account", title: "Account", blurb: "Your sign-in, your phone and your team's usage." },
  { id: "advanced", title: "Advanced", blurb: "Addresses and names the program uses inside; change them only when told to." },
];

// Whether every word of the query is in one of the texts (any case). An
// empty query matches everything.
export function matchesQuery(query: string, ...texts: readonly string[]): boolean {
  const words = query.toLowerCase().split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return true;
  const hay = texts.join(" ").toLowerCase();
  return words.every((w) => hay.includes(w));
}

// What a field is found by: its name, its help and its key in the file.
export function fieldMatches(query: string, f: { label: string; help: string; key: string }): boolean {
  return matchesQuery(query, f.label, f.help, f.key, f.key.replace(/_/g, " "));
}

// ---- the agent's configuration ----

export type ConfigKey = Exclude<keyof AgentSettings, "sources" | "native_tool_search" | "api_sessions" | "on_the_go_enabled">;
export type FieldKind = "url" | "text" | "int" | "bool" | "choice";

export interface ConfigField {
  key: ConfigKey;
  label: string;
  inputID: string;
  kind: FieldKind;
  section: SectionID;
  help: string; // one line a newcomer can judge the field by
  choices?: readonly (readonly [string, string])[]; // value, label
  schemes?: readonly string[]; // an address's accepted schemes
  oneWord?: boolean; // a name: no blanks inside
}

const web = ["http", "https"] as const;

export const efforts = ["none", "low", "medium", "high", "xhigh", "max"] as const;

// The phone link's switch (on_the_go_enabled) has a section of its own.
export const configFields: readonly ConfigField[] = [
  // Model
  { key: "inference_small_model", label: "Helper model", inputID: "inference-small-model", kind: "text", section: "model", oneWord: true, help: "A smaller model for titles, summaries and suggestions; empty: the default one." },
  { key: "max_context_tokens", label: "Context limit", inputID: "max-context-tokens", kind: "int", section: "model", help: "How many tokens a run may send the model at once; 0: the model's own window." },
  // Appearance
  { key: "latex_formatting", label: "Formulas as math", inputID: "latex-formatting", kind: "bool", section: "appearance", help: "Asks the model to write formulas in LaTeX, drawn as math in its answers." },
  // Runs
  { key: "max_turns", label: "Turn limit", inputID: "max-turns", kind: "int", section: "runs", help: "How many model requests one run may make; 0: no limit." },
  // Agent
  { key: "shell", label: "Shell", inputID: "shell", kind: "text", section: "agent", help: "The shell the agent's commands run in; empty: your login shell." },
  { key: "checkpointing", label: "Checkpoints: a git commit after each change", inputID: "checkpointing", kind: "bool", section: "agent", help: "Each change the agent makes is kept as a commit, so it can be undone." },
  { key: "auto_accept", label: "Never ask, whatever the mode", inputID: "auto-accept", kind: "bool", section: "runs", help: "Every thread runs commands, edits and plans without asking you, even in manual or plan mode." },
  {
    key: "memory_recall_mode",
    label: "Recall memories",
    inputID: "memory-recall-mode",
    kind: "choice",
    section: "agent",
    help: "When the agent looks up what it remembers of your work.",
    choices: [
      ["every", "before every prompt"],
      ["first", "before a thread's first prompt only"],
    ],
  },
  {
    key: "memory_recall_detail",
    label: "Recalled memories",
    inputID: "memory-recall-detail",
    kind: "choice",
    section: "agent",
    help: "How much of each memory the agent reads when it recalls one.",
    choices: [
      ["snippet", "short snippets"],
      ["full", "in full"],
    ],
  },
  { key: "trajectory_mode", label: "Record each run step by step", inputID: "trajectory-mode", kind: "bool", section: "agent", help: "Writes every step of a run into its session folder, for a later review." },
  // Tools
  {
    key: "browser_tool_backend",
    label: "Browser tools",
    inputID: "browser-tool-backend",
    kind: "choice",
    section: "tools",
    help: "Which browser the agent's web tools drive.",
    choices: [
      ["browser", "Chromium over DevTools"],
      ["safari", "The window's own web view"],
      ["browseruse", "Browser agent"],
    ],
  },
  { key: "browser_cdp_url", label: "DevTools address", inputID: "browser-cdp-url", kind: "url", section: "tools", schemes: ["http", "https", "ws", "wss"], help: "A running Chromium to use, such as ws://127.0.0.1:9222; empty: the agent starts its own." },
  { key: "tmux_interactive_terminal", label: "Interactive terminal", inputID: "tmux-interactive-terminal", kind: "bool", section: "tools", help: "Lets the agent drive programs that wait for keys, in a tmux session of its own." },
  { key: "lsp_diagnostics_on_read", label: "Code problems with each file read", inputID: "lsp-diagnostics-on-read", kind: "bool", section: "tools", help: "The language server's errors and warnings come with what a read returns." },
  { key: "lsp_diagnostics_on_write", label: "Code problems with each edit", inputID: "lsp-diagnostics-on-write", kind: "bool", section: "tools", help: "The language server's errors and warnings come with what an edit returns." },
  { key: "duplicate_tool", label: "Duplicate-code search", inputID: "duplicate-tool", kind: "bool", section: "tools", help: "Offers the agent tools that find code repeated across the project." },
  // Account
  {
    key: "auth_method",
    label: "Sign-in method",
    inputID: "auth-method",
    kind: "choice",
    section: "account",
    help: "What pays for the runs: your Vorlan account or a ChatGPT subscription.",
    choices: [
      ["vorlan", "Vorlan account"],
      ["oauth", "ChatGPT sign-in"],
    ],
  },
  { key: "logged_in_with_openai", label: "Signed in with ChatGPT", inputID: "logged-in-with-openai", kind: "bool", section: "account", help: "Set by the ChatGPT sign-in; switch it off to stop using that subscription." },
  // Advanced
  { key: "inference_base_url", label: "Model service address", inputID: "inference-base-url", kind: "url", section: "advanced", schemes: web, help: "Where runs send their model requests; empty: the account service's." },
  { key: "api_base_url", label: "Account service address", inputID: "api-base-url", kind: "url", section: "advanced", schemes: web, help: "The Vorlan account service; empty: the built-in address." },
  { key: "oauth_redirect_uri", label: "ChatGPT sign-in return address", inputID: "oauth-redirect-uri", kind: "url", section: "advanced", schemes: web, help: "Where the ChatGPT sign-in page sends you back; empty: the built-in one." },
  { key: "inference_model", label: "Model id", inputID: "inference-model", kind: "text", section: "advanced", oneWord: true, help: "The model of new runs by its id, also one the list under Model does not have." },
  { key: "model_selection_id", label: "Model route", inputID: "model-selection-id", kind: "text", section: "advanced", oneWord: true, help: "Which route serves the model, such as vorlan:gpt-5.4; set with the model." },
];

// What the files hold that this desktop does not act on, or that another
// field already sets, and so is not shown as a control: an old engine
// reasoning level and system prompt (the run settings above set these for
// the desktop's threads), the other programs' backend host and always-on
// mode, a stored flag that approved tools (the mode and "Never ask" do) and
// a system-wide shortcut this desktop never registers. Saving leaves them
// as the files have them.

// The page's parts that are not a field of either file, each found by its
// title and a few words of what it holds.
export type BlockID = "model-picker" | "theme" | "linked-projects" | "thread-tools" | "inference-key" | "phone-link" | "usage" | "always-on";

export const blocks: Record<BlockID, { title: string; words: string }> = {
  "model-picker": { title: "Model for new runs", words: "catalogue models provider context window credits team restrictions" },
  theme: { title: "Theme", words: "light dark system colours colors" },
  "linked-projects": { title: "Linked projects", words: "another project folder link read change" },
  "thread-tools": { title: "Tools of the open thread", words: "tool inventory names search" },
  "inference-key": { title: "Inference key", words: "api key token secret" },
  "phone-link": { title: "Phone link", words: "phone mobile remote reach this desktop on the go" },
  usage: { title: "Usage and version", words: "billing tokens team usage version" },
  "always-on": { title: "Always on", words: "tool search sessions native api" },
};

export type PageItem = { block: BlockID } | { desktop: DesktopKey } | { config: ConfigKey };

// What each section shows, in order.
export const pageLayout: Record<SectionID, readonly PageItem[]> = {
  model: [{ block: "model-picker" }, { config: "inference_small_model" }, { config: "max_context_tokens" }],
  appearance: [{ block: "theme" }, { desktop: "terminal_font_size" }, { config: "latex_formatting" }],
  runs: [{ desktop: "mode" }, { config: "auto_accept" }, { desktop: "reasoning_effort" }, { desktop: "experience_mode" }, { config: "max_turns" }, { block: "linked-projects" }],
  agent: [{ config: "shell" }, { config: "checkpointing" }, { config: "memory_recall_mode" }, { config: "memory_recall_detail" }, { config: "trajectory_mode" }],
  tools: [
    { config: "browser_tool_backend" },
    { config: "browser_cdp_url" },
    { config: "tmux_interactive_terminal" },
    { config: "lsp_diagnostics_on_read" },
    { config: "lsp_diagnostics_on_write" },
    { config: "duplicate_tool" },
    { block: "thread-tools" },
  ],
  account: [{ config: "auth_method" }, { config: "logged_in_with_openai" }, { block: "inference-key" }, { block: "phone-link" }, { block: "usage" }],
  advanced: [
    { config: "inference_base_url" },
    { config: "api_base_url" },
    { config: "oauth_redirect_uri" },
    { config: "inference_model" },
    { config: "model_selection_id" },
    { desktop: "system_prompt_id" },
    { block: "always-on" },
  ],
};

// The items of a section a query finds: all of them when it names the
// section, else those whose own words hold it.
export function itemsFound(section: SectionID, query: string): PageItem[] {
  const items = pageLayout[section];
  const title = sections.find((x) => x.id === section)?.title ?? "";
  if (query.trim() !== "" && matchesQuery(query, title)) return [...items];
  return items.filter((it) => {
    if ("block" in it) return matchesQuery(query, blocks[it.block].title, blocks[it.block].words);
    const f = "desktop" in it ? desktopFields.find((d) => d.key === it.desktop) : configFields.find((c) => c.key === it.config);
    return !!f && fieldMatches(query, f);
  });
}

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
  if (s === "file" && (key === "browser_tool_backend" || key === "browser_cdp_url")) return "from settings.json";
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

export type DesktopKey = "mode" | "reasoning_effort" | "system_prompt_id" | "experience_mode" | "terminal_font_size";

export interface DesktopField {
  key: DesktopKey;
  label: string;
  inputID: string;
  kind: "choice" | "text" | "int" | "bool";
  section: SectionID;
  help: string;
  choices?: readonly (readonly [string, string])[];
}

// Where a desktop setting's value is kept.
export const desktopSource = "from settings.json";

export const desktopFields: readonly DesktopField[] = [
  {
    key: "mode",
    label: "Mode",
    inputID: "ds-mode",
    kind: "choice",
    section: "runs",
    help: "How much a new thread's runs may do before they ask you.",
    choices: [
      ["manual", "manual: asks before commands and changes"],
      ["auto", "auto: runs without asking"],
      ["plan", "plan: plans first"],
      ["swarm", "swarm: several agents at once"],
    ],
  },
  {
    key: "reasoning_effort",
    label: "Reasoning effort",
    inputID: "ds-effort",
    kind: "choice",
    section: "runs",
    help: "How long the model thinks before it answers; more is slower and costs more.",
    choices: [["", "medium (the default)"], ...efforts.map((e) => [e, e] as const)],
  },
  {
    key: "experience_mode",
    label: "Experience",
    inputID: "ds-experience",
    kind: "choice",
    section: "runs",
    help: "Workflow: the agent speaks plainly and shows results, for people who do not read code.",
    choices: [
      ["developer", "developer"],
      ["workflow", "workflow"],
    ],
  },
  { key: "terminal_font_size", label: "Terminal font size", inputID: "ds-font-size", kind: "int", section: "appearance", help: "The size of the terminal panel's text, 8 to 16." },
  { key: "system_prompt_id", label: "System prompt of new threads", inputID: "system-prompt-id", kind: "text", section: "advanced", help: "Which of the program's built-in system prompts new threads start with, by its id (the standard one is vexil); empty: the standard one." },
];

export type DesktopTyped = Partial<Record<DesktopKey, string | boolean>>;
export type DesktopChanges = Partial<Record<DesktopKey, string | number | boolean>>;

// The run defaults the user changed.
export function desktopChanges(current: DesktopSettings | null, typed: DesktopTyped): DesktopChanges {
  return changedFields(desktopFields, current, typed);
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
    if (f.key === "terminal_font_size" && !(typeof v === "number" && v >= 8 && v <= 16)) problem = `“${String(v)}” is not a whole number from 8 to 16.`;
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

// The catalogue entry runs use: the one of the selection id in force when
// it serves the model, else the model's first entry (as the application
// resolves a model to a route). Other routes to the same model are not in use.
export function entryInUse(models: readonly DesktopModelOption[], model: string, selectionID: string): string {
  const all = catalogue(models);
  const own = all.find((m) => m.id === selectionID && (m.value || m.id) === model);
  return (own ?? all.find((m) => (m.value || m.id) === model))?.id ?? "";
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

// team: the team the account is signed in to, "" when none.
export function billingLines(u: TeamBillingUsage | null, team: string): string[] {
  if (!u) return [team ? `No usage figures to show for the team ${team}.` : "No team usage to show: you are not signed in to a team."];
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
