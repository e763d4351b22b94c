// The MCP servers page: the configured servers with their live state, the
// form that adds or edits one, and the OAuth sign-in. The application keeps
// nothing between calls, so after every change the list is read again.
//
// Secret values (environment, headers) arrive masked; a masked value sent
// back under the same key means "keep the stored value", so the form keeps
// it as it came unless the user types a new one.
import { signal } from "@preact/signals";
import { on, route } from "../api/client";
import type { McpServerConfig, McpServerEntry } from "../api/pages/mcp";

export const maskedValue = "********";

export type Transport = "stdio" | "streamable";

export interface Pair {
  key: string;
  value: string;
}

export interface McpForm {
  editing: string | null; // the server being edited; null when adding one
  name: string;
  transport: Transport;
  command: string;
  args: string; // one argument a line, so an argument may hold spaces
  env: Pair[];
  url: string;
  headers: Pair[];
  disabled: boolean;
  maskedKeys: { env: string[]; headers: string[] }; // keys whose stored value came masked
}

export type FormField = "name" | "command" | "url" | "env" | "headers";
export type FormErrors = Partial<Record<FormField, string>>;

// ---- pure parts ----

export function transportOf(c: McpServerConfig): Transport {
  const t = (c.transport ?? "").trim().toLowerCase();
  if (t === "streamable" || t === "http" || t === "sse") return "streamable";
  if (t === "" && (c.url ?? "").trim() !== "" && (c.command ?? "").trim() === "") return "streamable";
  return "stdio";
}

function pairs(m: Record<string, string> | undefined): Pair[] {
  return Object.entries(m ?? {})
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    .map(([key, value]) => ({ key, value }));
}

export function emptyForm(): McpForm {
  return { editing: null, name: "", transport: "stdio", command: "", args: "", env: [], url: "", headers: [], disabled: false, maskedKeys: { env: [], headers: [] } };
}

export function formFromEntry(e: McpServerEntry): McpForm {
  const c = e.config ?? {};
  const env = pairs(c.env);
  const headers = pairs(c.headers);
  return {
    editing: e.name,
    name: e.name,
    transport: transportOf(c),
    command: c.command ?? "",
    args: (c.args ?? []).join("\n"),
    env,
    url: c.url ?? "",
    headers,
    disabled: !e.enabled,
    maskedKeys: {
      env: env.filter((p) => p.value === maskedValue).map((p) => p.key),
      headers: headers.filter((p) => p.value === maskedValue).map((p) => p.key),
    },
  };
}

// Letters, digits and the punctuation a header name may hold.
const headerName = /^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/;

function pairError(rows: Pair[], what: "env" | "headers", masked: string[]): string | undefined {
  const seen = new Set<string>();
  const noun = what === "env" ? "environment variable" : "header";
  for (const r of rows) {
    const key = r.key.trim();
    if (key === "" && r.value.trim() === "") continue;
    if (key === "") return `Each ${noun} needs a name.`;
    if (what === "env" && /[\s=]/.test(key)) return `The variable name “${key}” cannot hold spaces or “=”.`;
    if (what === "headers" && !headerName.test(key)) return `The header name “${key}” may hold only letters, digits and - _ . characters.`;
    const folded = what === "headers" ? key.toLowerCase() : key;
    if (seen.has(folded)) return `The ${noun} “${key}” is given twice.`;
    seen.add(folded);
    if (r.value === maskedValue && !masked.includes(key)) return `The stored value of “${key}” belongs to another name: type its value again.`;
  }
  return undefined;
}

// What stops the form from being saved, by field; empty when nothing does.
export function validateForm(f: McpForm, existing: readonly string[]): FormErrors {
  const errors: FormErrors = {};
  const name = f.name.trim();
  if (name === "") errors.name = "Give the server a name.";
  else if (name.includes("/")) errors.name = "A server name cannot contain “/”.";
  else if (f.editing === null && existing.includes(name)) errors.name = `A server named “${name}” already exists: edit it, or choose another name.`;
  if (f.transport === "stdio") {
    if (f.command.trim() === "") errors.command = "A local server needs the command that starts it.";
    const env = pairError(f.env, "env", f.maskedKeys.env);
    if (env) errors.env = env;
  } else {
    const url = f.url.trim();
    if (url === "") errors.url = "An HTTP server needs its address.";
    else if (!/^https?:\/\//i.test(url)) errors.url = "The address must start with http:// or https://, as in https://example.com/mcp.";
    else if (!validURL(url)) errors.url = "This address cannot be read: check the host name.";
    const headers = pairError(f.headers, "headers", f.maskedKeys.headers);
    if (headers) errors.headers = headers;
  }
  return errors;
}

function validURL(u: string): boolean {
  try {
    return new URL(u).host !== "";
  } catch {
    return false;
  }
}

function mapOf(rows: Pair[]): Record<string, string> | undefined {
  const out: Record<string, string> = {};
  for (const r of rows) {
    const key = r.key.trim();
    if (key !== "") out[key] = r.value === maskedValue ? r.value : r.value.trim();
  }
  return Object.keys(out).length > 0 ? out : undefined;
}

// The record a save sends: only the fields of the chosen transport. No
// OAuth settings: the application keeps the stored ones.
export function configFromForm(f: McpForm): McpServerConfig {
  if (f.transport === "streamable") {
    const c: McpServerConfig = { transport: "streamable", url: f.url.trim() };
    const headers = mapOf(f.headers);
    if (headers) c.headers = headers;
    if (f.disabled) c.disabled = true;
    return c;
  }
  const c: McpServerConfig = { transport: "stdio", command: f.command.trim() };
  const args = f.args.split("\n").map((a) => a.trim()).filter((a) => a !== "");
  if (args.length > 0) c.args = args;
  const env = mapOf(f.env);
  if (env) c.env = env;
  if (f.disabled) c.disabled = true;
  return c;
}

export type ServerStateKind = "off" | "connected" | "failed" | "idle";

// What the row's badge says.
export function serverState(e: McpServerEntry): { kind: ServerStateKind; text: string } {
  if (!e.enabled) return { kind: "off", text: "Off" };
  if (e.connected) return { kind: "connected", text: "Connected" };
  if ((e.error ?? "").trim() !== "") return { kind: "failed", text: "Failed" };
  return { kind: "idle", text: "Not connected" };
}

export function transportText(c: McpServerConfig): string {
  return transportOf(c) === "stdio" ? "Local command" : "HTTP";
}

// The command line or the address, for the row.
export function targetText(c: McpServerConfig): string {
  if (transportOf(c) === "streamable") return c.url ?? "";
  return [c.command ?? "", ...(c.args ?? [])].filter((s) => s !== "").join(" ");
}

export function toolCountText(e: McpServerEntry): string {
  const n = e.tool_names?.length ?? 0;
  return n === 1 ? "1 tool" : `${n} tools`;
}

const oauthWords: Record<string, string> = {
  authenticated: "Signed in",
  "token expired (refreshable)": "Sign-in expired; it renews on the next connection",
  "token expired": "Sign-in expired",
  "not authenticated": "Not signed in",
};

export function oauthStatusText(e: McpServerEntry): string {
  const s = (e.oauth_status ?? "").trim();
  return oauthWords[s] ?? s;
}

// ---- state ----

export interface OAuthUI {
  probing?: boolean;
  needsSignIn?: boolean; // the last probe's answer
  signingIn?: boolean;
  url?: string; // the address of the sign-in under way
  copied?: boolean;
  error?: string;
  done?: boolean;
}

export const mcpServers = signal<McpServerEntry[]>([]);
export const mcpLoading = signal(false);
export const mcpListError = signal("");
export const mcpForm = signal<McpForm | null>(null);
export const mcpFormErrors = signal<FormErrors>({});
export const mcpFormError = signal(""); // the application's refusal of a save
export const mcpSaving = signal(false);
export const mcpConfirmDelete = signal<string | null>(null);
export const mcpBusy = signal<Record<string, string>>({}); // server → what is under way
export const mcpRowErrors = signal<Record<string, string>>({});
export const mcpOAuth = signal<Record<string, OAuthUI>>({});
export const mcpNotice = signal("");

function patchRecord<T>(s: { value: Record<string, T> }, key: string, v: T | undefined): void {
  const next = { ...s.value };
  if (v === undefined) delete next[key];
  else next[key] = v;
  s.value = next;
}

function patchOAuth(name: string, patch: Partial<OAuthUI>): void {
  patchRecord(mcpOAuth, name, { ...(mcpOAuth.value[name] ?? {}), ...patch });
}

// The control that takes the focus once the page has drawn the change that
// brings it (the page does it after its next render).
export const mcpFocusWanted = signal<string | null>(null);

function focusSoon(selector: string): void {
  mcpFocusWanted.value = selector;
}

export function rowSelector(name: string): string {
  return `li.mcp-server[data-name="${CSS.escape(name)}"]`;
}

export async function loadMcp(): Promise<void> {
  mcpLoading.value = true;
  const r = await route("ListMCPServers");
  mcpLoading.value = false;
  if (!r.ok) {
    mcpListError.value = r.error.message;
    return;
  }
  mcpListError.value = "";
  mcpServers.value = r.value ?? [];
}

export function openAddForm(): void {
  // An add form already open keeps what was typed into it.
  if (mcpForm.value && mcpForm.value.editing === null) {
    focusSoon("#mcp-name");
    return;
  }
  mcpForm.value = emptyForm();
  mcpFormErrors.value = {};
  mcpFormError.value = "";
  mcpNotice.value = "";
}

export function openEditForm(name: string): void {
  const e = mcpServers.value.find((s) => s.name === name);
  if (!e) return;
  mcpForm.value = formFromEntry(e);
  mcpFormErrors.value = {};
  mcpFormError.value = "";
  mcpNotice.value = "";
}

export function closeForm(): void {
  const f = mcpForm.value;
  mcpForm.value = null;
  mcpFormErrors.value = {};
  mcpFormError.value = "";
  focusSoon(f?.editing ? rowSelector(f.editing) + " .mcp-edit" : "#mcp-add");
}

export function updateForm(patch: Partial<McpForm>): void {
  const f = mcpForm.value;
  if (!f) return;
  mcpForm.value = { ...f, ...patch };
  // A field the user changed loses its old complaint.
  const errs = { ...mcpFormErrors.value };
  for (const k of Object.keys(patch)) delete errs[k as FormField];
  if ("transport" in patch) {
    delete errs.command;
    delete errs.url;
  }
  mcpFormErrors.value = errs;
}

// The rows of the environment or the headers, changed from the form's
// state at the moment of the event (two quick inputs must not undo each other).
export function changePairs(which: "env" | "headers", change: (rows: Pair[]) => Pair[]): void {
  const f = mcpForm.value;
  if (!f) return;
  updateForm(which === "env" ? { env: change(f.env) } : { headers: change(f.headers) });
}

// Saves the form when it passes the checks; answers whether it saved.
export async function saveForm(): Promise<boolean> {
  const f = mcpForm.value;
  if (!f || mcpSaving.value) return false;
  const errors = validateForm(
    f,
    mcpServers.value.map((s) => s.name),
  );
  mcpFormErrors.value = errors;
  mcpFormError.value = "";
  const first = (["name", "command", "url", "env", "headers"] as const).find((k) => errors[k]);
  if (first) {
    focusSoon(first === "env" || first === "headers" ? `#mcp-${first} input` : `#mcp-${first}`);
    return false;
  }
  const name = f.name.trim();
  mcpSaving.value = true;
  const r = await route("SaveMCPServer", { name, server: configFromForm(f) });
  mcpSaving.value = false;
  if (!r.ok) {
    mcpFormError.value = r.error.message;
    focusSoon("#mcp-form-error");
    return false;
  }
  mcpForm.value = null;
  mcpFormErrors.value = {};
  await loadMcp();
  mcpNotice.value = f.editing ? `Saved “${name}”.` : `Added “${name}”.`;
  focusSoon(rowSelector(name) + " .mcp-edit");
  return true;
}

async function rowAction(name: string, what: string, run: () => Promise<{ ok: boolean; error?: { message: string } }>): Promise<boolean> {
  if (mcpBusy.value[name]) return false;
  patchRecord(mcpBusy, name, what);
  patchRecord(mcpRowErrors, name, undefined);
  const r = await run();
  patchRecord(mcpBusy, name, undefined);
  if (!r.ok) patchRecord(mcpRowErrors, name, r.error?.message ?? "");
  await loadMcp();
  return r.ok;
}

export async function toggleServer(name: string): Promise<void> {
  const e = mcpServers.value.find((s) => s.name === name);
  mcpNotice.value = "";
  const ok = await rowAction(name, e?.enabled ? "Turning off…" : "Turning on…", () => route("ToggleMCPServer", { name }));
  if (ok) mcpNotice.value = e?.enabled ? `Turned “${name}” off.` : `Turned “${name}” on.`;
  focusSoon(rowSelector(name) + " .mcp-toggle");
}

export function askDelete(name: string): void {
  mcpConfirmDelete.value = name;
  mcpNotice.value = "";
}

export function cancelDelete(): void {
  const name = mcpConfirmDelete.value;
  mcpConfirmDelete.value = null;
  if (name) focusSoon(rowSelector(name) + " .mcp-delete");
}

export async function deleteServer(name: string): Promise<void> {
  const ok = await rowAction(name, "Deleting…", () => route("DeleteMCPServer", { name }));
  if (!ok) return;
  mcpConfirmDelete.value = null;
  patchRecord(mcpOAuth, name, undefined);
  mcpNotice.value = `Deleted “${name}”.`;
  focusSoon("#mcp-add");
}

export async function reloadServers(): Promise<void> {
  mcpNotice.value = "";
  mcpListError.value = "";
  mcpLoading.value = true;
  const r = await route("ReloadMCPServers");
  if (!r.ok) {
    mcpLoading.value = false;
    mcpListError.value = "The servers could not be reloaded: " + r.error.message;
    return;
  }
  await loadMcp();
  if (!mcpListError.value) mcpNotice.value = "Reloaded the servers.";
}

export async function probeOAuth(name: string): Promise<void> {
  patchOAuth(name, { probing: true, error: undefined, needsSignIn: undefined });
  const r = await route("ProbeMCPServerOAuth", { serverName: name });
  if (!r.ok) patchOAuth(name, { probing: false, error: r.error.message });
  else patchOAuth(name, { probing: false, needsSignIn: r.value.result });
}

export async function signIn(name: string): Promise<void> {
  if (mcpOAuth.value[name]?.signingIn) return;
  patchOAuth(name, { signingIn: true, url: undefined, copied: false, error: undefined, done: false, needsSignIn: undefined });
  const r = await route("StartMCPOAuthLogin", { serverName: name });
  // The list first, so that "Signed in" stands beside the new state.
  await loadMcp();
  patchOAuth(name, { signingIn: false, url: undefined, copied: false, done: r.ok, error: r.ok ? undefined : r.error.message });
  focusSoon(rowSelector(name) + " .mcp-signin");
}

export function oauthAddress(name: string, url: string): void {
  if (!mcpOAuth.value[name]?.signingIn) return;
  patchOAuth(name, { url });
}

export function markCopied(name: string, ok: boolean): void {
  patchOAuth(name, ok ? { copied: true } : { copied: false, error: "The address could not be copied: select it and copy it by hand." });
}

// The page listens while it is shown.
export function watchMcpEvents(): () => void {
  return on("mcp:oauth-url", (p) => {
    if (typeof p.serverName === "string" && typeof p.url === "string") oauthAddress(p.serverName.trim(), p.url);
  });
}
