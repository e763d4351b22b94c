// The notebook tools: a notebook read as its cells with their outputs, an
// execution's outputs under its code, an edit or a kernel change as a line.
import type { ToolCall } from "../../state/conversation";
import { notebookSummary, parseExecution, parseNotebookRead, type NotebookCell, type NotebookOutput } from "../../tools/notebook";
import { failureOf } from "../../tools/record";
import { Folded, lineCount } from "../Folded";
import { Markdown } from "../Markdown";
import { AnsiText, Pending, Result } from "./parts";

function Output({ o }: { o: NotebookOutput }) {
  if (o.kind === "rich") {
    if (o.image) {
      return (
        <div class="nb-image">
          <img src={o.image} alt={o.name + " output"} />
        </div>
      );
    }
    return <div class="nb-rich">{o.name} output ({o.text || "its data is not in the tool's result"})</div>;
  }
  const head = o.kind === "error" ? o.name + (o.text.includes("\n") || o.text ? ": " : "") : "";
  return (
    <Folded lines={lineCount(o.text)}>
      <pre class={"nb-output nb-" + o.kind + (o.name === "stderr" ? " nb-stderr" : "")} data-output={o.kind}>
        {head && <span class="nb-ename">{head}</span>}
        <AnsiText text={o.text} />
      </pre>
    </Folded>
  );
}

export function Outputs({ outputs }: { outputs: NotebookOutput[] }) {
  if (outputs.length === 0) return null;
  return (
    <div class="nb-outputs">
      {outputs.map((o, i) => (
        <Output o={o} key={i} />
      ))}
    </div>
  );
}

function Cell({ c }: { c: NotebookCell }) {
  return (
    <div class={"nb-cell nb-" + c.type} data-cell={c.index}>
      <div class="nb-cell-head">
        <span class="nb-index">{c.type === "code" ? `[${c.executionCount ?? " "}]` : c.type}</span>
        <span class="nb-label">Cell {c.index}</span>
      </div>
      {c.type === "markdown" ? (
        <div class="nb-markdown">
          <Markdown text={c.source} />
        </div>
      ) : (
        <Folded lines={lineCount(c.source)}>
          <pre class="nb-source">{c.source}</pre>
        </Folded>
      )}
      <Outputs outputs={c.outputs} />
    </div>
  );
}

function Read({ call }: { call: ToolCall }) {
  const view = parseNotebookRead(call.result, call.resultData);
  if (!view) return <Result text={call.result ?? ""} />;
  return (
    <>
      <div class="nb-head">
        <span class="path">{view.path}</span> · {view.total === 1 ? "1 cell" : view.total + " cells"}
      </div>
      <Folded lines={view.cells.reduce((n, c) => n + 1 + lineCount(c.source) + c.outputs.reduce((k, o) => k + lineCount(o.text), 0), 0)} limit={24}>
        <div class="nb-cells">
          {view.cells.map((c) => (
            <Cell c={c} key={c.index} />
          ))}
        </div>
      </Folded>
    </>
  );
}

function Execute({ call }: { call: ToolCall }) {
  const code = typeof call.args?.["code"] === "string" ? (call.args["code"] as string) : "";
  const r = call.result === null ? null : parseExecution(call.result, call.resultData);
  return (
    <>
      {code && (
        <Folded lines={lineCount(code)}>
          <pre class="nb-source">{code}</pre>
        </Folded>
      )}
      {call.result === null ? (
        <Pending label="Running in the kernel…" />
      ) : !r ? (
        <Result text={call.result} />
      ) : failureOf(call.result, call.resultData) ? (
        <div class="error">{failureOf(call.result, call.resultData)}</div>
      ) : (
        <>
          {r.outputs.length === 0 && <div class="line">No output.</div>}
          <Outputs outputs={r.outputs} />
          {r.count !== null && <div class="nb-meta">{"execution " + r.count + (r.hasError ? " · failed" : "")}</div>}
        </>
      )}
    </>
  );
}

export function NotebookBody({ call }: { call: ToolCall }) {
  if (call.name === "jupyter_execute") return <Execute call={call} />;
  if (call.result === null) return <Pending label="Working…" />;
  const failed = failureOf(call.result, call.resultData);
  if (failed) return <div class="error">{failed}</div>;
  if (call.name === "notebook_read") return <Read call={call} />;
  const line = notebookSummary(call.name, call.result, call.resultData);
  if (!line) return <Result text={call.result} />;
  const source = call.name === "notebook_edit" && typeof call.args?.["new_source"] === "string" ? (call.args["new_source"] as string) : "";
  return (
    <>
      <div class="line nb-summary">{line}</div>
      {source && (
        <Folded lines={lineCount(source)}>
          <pre class="nb-source">{source}</pre>
        </Folded>
      )}
    </>
  );
}
