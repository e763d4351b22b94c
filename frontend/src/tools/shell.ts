// The shell tool's result as a person reads it. The engine hands the model a
// tagged text (<terminal_started session_id="…" status="completed"
// exit_code="0">output</terminal_started>); the structured result, when the
// event carries it, keeps the output's ANSI colours, which the text has lost.

export interface ShellResult {
  output: string;
  status: string; // "completed", "running", "waiting_for_input", "idle", or "" when unknown
  exitCode: number | null;
  sessionID: string;
  durationMs: number | null;
  kind: string; // the tag's name ("terminal_started", "terminal_read", …) or ""
}

const tagOpen = /^\s*<(terminal_[a-z_]+)((?:\s+[A-Za-z_]+="[^"]*")*)\s*(\/?)>/;
const attrPattern = /([A-Za-z_]+)="([^"]*)"/g;

function attrsOf(text: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const m of text.matchAll(attrPattern)) out[m[1]!] = m[2]!;
  return out;
}

function intOr(v: unknown, fallback: number | null): number | null {
  if (typeof v === "number" && Number.isFinite(v)) return Math.trunc(v);
  if (typeof v === "string" && /^-?\d+$/.test(v)) return Number(v);
  return fallback;
}

export function parseShellResult(text: string, data?: unknown): ShellResult {
  const r: ShellResult = { output: text, status: "", exitCode: null, sessionID: "", durationMs: null, kind: "" };
  const m = tagOpen.exec(text);
  if (m) {
    const attrs = attrsOf(m[2] ?? "");
    r.kind = m[1]!;
    r.status = attrs["status"] ?? "";
    r.sessionID = attrs["session_id"] ?? "";
    r.exitCode = intOr(attrs["exit_code"], null);
    r.durationMs = intOr(attrs["runtime_ms"], null);
    if (m[3] === "/") {
      r.output = "";
    } else {
      let body = text.slice(m[0].length);
      const close = "</" + r.kind + ">";
      const end = body.lastIndexOf(close);
      if (end >= 0) body = body.slice(0, end);
      r.output = body.replace(/^\n/, "").replace(/\n$/, "");
    }
  }
  if (data && typeof data === "object" && !Array.isArray(data)) {
    const d = data as Record<string, unknown>;
    if (typeof d["output"] === "string" && d["output"] !== "") r.output = trimEnds(d["output"]);
    if (r.exitCode === null && (d["is_completed"] === true || typeof d["exit_code"] === "number")) r.exitCode = intOr(d["exit_code"], 0);
    if (r.durationMs === null) r.durationMs = intOr(d["runtime_ms"], null);
    if (!r.sessionID && typeof d["session_id"] === "string") r.sessionID = d["session_id"];
    if (!r.status && typeof d["status"] === "string") r.status = d["status"];
  }
  return r;
}

function trimEnds(s: string): string {
  return s.replace(/^\s*\n/, "").replace(/\s+$/, "");
}

// The command the call ran, from its arguments.
export function shellCommand(args: Record<string, unknown> | undefined): string {
  if (!args) return "";
  for (const k of ["command", "cmd", "input", "script"]) {
    const v = args[k];
    if (typeof v === "string" && v !== "") return v;
    if (Array.isArray(v)) return v.map(String).join(" ");
  }
  return "";
}

export function formatDuration(ms: number): string {
  if (ms < 1000) return ms + " ms";
  const s = ms / 1000;
  if (s < 60) return (s < 10 ? s.toFixed(1) : Math.round(s).toString()) + " s";
  const m = Math.floor(s / 60);
  return m + " min " + Math.round(s - m * 60) + " s";
}
