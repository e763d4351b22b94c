// lsp_diagnostics' result as a list a person reads: the file, then each
// diagnostic's line and column (1-based, as the tool gives them), severity,
// message, source and code.
import { isRec, numField, recOf, strField } from "./record";

export interface Diagnostic {
  line: number;
  column: number;
  severity: string; // "error", "warning", "information", "hint", or "" when the server gave none
  message: string;
  source: string;
  code: string;
}

export interface Diagnostics {
  path: string;
  available: boolean; // false: no language server covers the file
  items: Diagnostic[];
  checker: string; // the fallback that found them, when not the server
}

const severities: Record<number, string> = { 1: "error", 2: "warning", 3: "information", 4: "hint" };

export function parseDiagnostics(text: string | null, data?: unknown): Diagnostics | null {
  const r = recOf(text, data);
  if (!r || !Array.isArray(r["diagnostics"])) return null;
  const items = (r["diagnostics"] as unknown[]).filter(isRec).map((d): Diagnostic => {
    const range = isRec(d["range"]) ? d["range"] : null;
    const code = d["code"];
    return {
      line: numField(range, "start_line") ?? 0,
      column: numField(range, "start_char") ?? 0,
      severity: strField(d, "severity_label") || severities[numField(d, "severity") ?? 0] || "",
      message: strField(d, "message"),
      source: strField(d, "source"),
      code: typeof code === "string" || typeof code === "number" ? String(code) : "",
    };
  });
  items.sort((a, b) => a.line - b.line || a.column - b.column);
  return { path: strField(r, "path"), available: r["available"] !== false, items, checker: strField(r, "diagnostics_source") };
}
