// Language-server diagnostics: the file, then one row a diagnostic with its
// place, severity and message.
import type { ToolCall } from "../../state/conversation";
import { parseDiagnostics } from "../../tools/lsp";
import { failureOf } from "../../tools/record";
import { Folded } from "../Folded";
import { ArgsView, Pending, Result } from "./parts";

export function DiagnosticsBody({ call }: { call: ToolCall }) {
  if (call.result === null) return <Pending label="Asking the language server…" />;
  const failed = failureOf(call.result, call.resultData);
  if (failed) return <div class="error">{failed}</div>;
  const d = parseDiagnostics(call.result, call.resultData);
  if (!d) {
    // Other language-server tools (definitions, symbols, renames).
    return (
      <>
        <ArgsView call={call} />
        <Result text={call.result} />
      </>
    );
  }
  const counts = new Map<string, number>();
  for (const it of d.items) counts.set(it.severity || "note", (counts.get(it.severity || "note") ?? 0) + 1);
  return (
    <>
      <div class="lsp-head">
        <span class="path">{d.path}</span>{" "}
        {!d.available
          ? "· no language server for this file"
          : d.items.length === 0
            ? "· no problems"
            : "· " + [...counts].map(([s, n]) => `${n} ${s}${n === 1 ? "" : s === "information" ? "" : "s"}`).join(", ")}
        {d.checker && <span class="status"> · from {d.checker.replace(/_/g, " ")}</span>}
      </div>
      {d.items.length > 0 && (
        <Folded lines={d.items.length}>
          <ul class="diagnostics lsp-diagnostics" aria-label="Diagnostics">
            {d.items.map((it, i) => (
              <li key={i} class={"diag " + (it.severity || "note")}>
                <span class="diag-at">
                  {it.line}:{it.column}
                </span>{" "}
                <span class="diag-severity">{it.severity || "note"}</span> <span class="diag-message">{it.message}</span>
                {(it.source || it.code) && <span class="diag-source"> {[it.source, it.code].filter(Boolean).join(" ")}</span>}
              </li>
            ))}
          </ul>
        </Folded>
      )}
    </>
  );
}
