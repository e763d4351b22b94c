// The notebook tools' results as cells and outputs. notebook_read gives the
// engine's text view of the notebook:
//   Notebook: PATH (N cells)
//
//   Cell 0 [markdown]:
//   SOURCE
//
//   Cell 1 [code] (execution_count=3):
//   ```
//   SOURCE
//   ```
//   Output:
//     [stream/stdout]: TEXT
//     [execute_result]: TEXT
//     [display_data has image/png]
//     [error] NAME: VALUE
//         TRACEBACK LINE
// jupyter_execute gives {"output": "[stdout]:\n…[result]:\n…", …}; its
// sections are read the same way. The results name rich outputs (images,
// HTML) by type only; their data is not in them, but for the PNG and JPEG
// images of an execution, which it gives as JPEG addresses under "images"
// and names in its text as "[display_data image/png: attached as image N
// after the tool results]" (or "[… has image/png: not attached: WHY]").
import { imageSrc, isRec, numField, recOf, resultValue, strField } from "./record";

export interface NotebookOutput {
  kind: "stream" | "result" | "display" | "error" | "rich";
  name: string; // the stream ("stdout", "stderr"), the error's name, or the rich output's type
  text: string; // the text, or for an error its value and traceback; for a rich output why it is not shown
  image?: string; // a rich output's image address, when the result carries it
}

export interface NotebookCell {
  index: number;
  type: string; // "code", "markdown", "raw"
  executionCount: number | null;
  source: string;
  outputs: NotebookOutput[];
}

export interface NotebookView {
  path: string;
  total: number;
  cells: NotebookCell[];
}

const headerLine = /^Notebook: (.*) \((\d+) cells\)$/;
const cellLine = /^Cell (\d+) \[([a-z]+)\](?: \(execution_count=(-?\d+)\))?:$/;
const outputLine = /^ {2}\[(stream\/[^\]]*|execute_result|display_data)\]: ?(.*)$/;
const richLine = /^ {2}\[display_data has ([^\]]+)\]$/;
const errorLine = /^ {2}\[error\] (.*)$/;

export function parseNotebookRead(text: string | null, data?: unknown): NotebookView | null {
  const v = resultValue(text, data);
  const body = typeof v === "string" ? v : text ?? "";
  const lines = body.split("\n");
  const h = headerLine.exec(lines[0] ?? "");
  if (!h) return null;
  const view: NotebookView = { path: h[1]!, total: Number(h[2]), cells: [] };
  // Each cell begins at "Cell I [type]:" with I the next index, so a cell's
  // text that looks like a header of another cell stays its text.
  let at = 1;
  for (let want = 0; want < view.total; want++) {
    let start = -1;
    for (let i = at; i < lines.length; i++) {
      const m = cellLine.exec(lines[i]!);
      if (m && Number(m[1]) === want) {
        start = i;
        break;
      }
    }
    if (start < 0) break;
    let end = lines.length;
    for (let i = start + 1; i < lines.length; i++) {
      const m = cellLine.exec(lines[i]!);
      if (m && Number(m[1]) === want + 1 && lines[i - 1] === "") {
        end = i;
        break;
      }
    }
    const m = cellLine.exec(lines[start]!)!;
    view.cells.push(cellOf(want, m[2]!, m[3] === undefined ? null : Number(m[3]), trimBlankEnd(lines.slice(start + 1, end))));
    at = end;
  }
  return view;
}

function trimBlankEnd(lines: string[]): string[] {
  let n = lines.length;
  while (n > 0 && lines[n - 1] === "") n--;
  return lines.slice(0, n);
}

function cellOf(index: number, type: string, count: number | null, lines: string[]): NotebookCell {
  const cell: NotebookCell = { index, type, executionCount: count, source: "", outputs: [] };
  if (type !== "code" || lines[0] !== "```") {
    cell.source = lines.join("\n");
    return cell;
  }
  let close = -1;
  for (let i = 1; i < lines.length; i++) {
    if (lines[i] === "```" && (i === lines.length - 1 || lines[i + 1] === "Output:")) {
      close = i;
      break;
    }
  }
  if (close < 0) {
    cell.source = lines.slice(1).join("\n");
    return cell;
  }
  cell.source = lines.slice(1, close).join("\n");
  cell.outputs = parseOutputs(lines.slice(close + 2));
  return cell;
}

function parseOutputs(lines: string[]): NotebookOutput[] {
  const out: NotebookOutput[] = [];
  let cur: NotebookOutput | null = null;
  const push = (o: NotebookOutput) => {
    out.push(o);
    cur = o;
  };
  for (const line of lines) {
    let m: RegExpExecArray | null;
    if ((m = outputLine.exec(line))) {
      const tag = m[1]!;
      if (tag.startsWith("stream/")) push({ kind: "stream", name: tag.slice(7), text: m[2]! });
      else push({ kind: tag === "execute_result" ? "result" : "display", name: tag, text: m[2]! });
    } else if ((m = richLine.exec(line))) {
      push({ kind: "rich", name: m[1]!, text: "" });
      cur = null;
    } else if ((m = errorLine.exec(line))) {
      const colon = m[1]!.indexOf(": ");
      push({ kind: "error", name: colon >= 0 ? m[1]!.slice(0, colon) : m[1]!, text: colon >= 0 ? m[1]!.slice(colon + 2) : "" });
    } else if (cur !== null) {
      const c: NotebookOutput = cur;
      // A traceback's lines come indented by four spaces.
      c.text += "\n" + (c.kind === "error" && line.startsWith("    ") ? line.slice(4) : line);
    }
  }
  return out;
}

// An execution's image address: a base64 JPEG or PNG data address.
function imageOf(images: unknown, n: number): string {
  if (!Array.isArray(images) || typeof images[n - 1] !== "string") return "";
  const m = /^data:(image\/[a-z]+);base64,(.*)$/s.exec(images[n - 1] as string);
  return m ? imageSrc(m[1]!, m[2]!) : "";
}

// jupyter_execute's output sections as outputs: "[stdout]:" and the like
// on a line of their own, the text on the lines after; images are taken
// from images, the result's list of addresses.
export function parseExecutionOutput(output: string, images?: unknown): NotebookOutput[] {
  if (output === "(no output)") return [];
  const out: NotebookOutput[] = [];
  const text: string[][] = [];
  const push = (o: NotebookOutput, first: string[]) => {
    out.push(o);
    text.push(first);
  };
  let open = false;
  for (const line of output.replace(/\n$/, "").split("\n")) {
    let m: RegExpExecArray | null;
    if ((m = /^\[(stdout|stderr|result|display_data)\]:$/.exec(line))) {
      const tag = m[1]!;
      push(tag === "stdout" || tag === "stderr" ? { kind: "stream", name: tag, text: "" } : { kind: tag === "result" ? "result" : "display", name: tag, text: "" }, []);
      open = true;
    } else if ((m = /^\[(?:display_data|result) (image\/[a-z]+): attached as image (\d+) after the tool results\]$/.exec(line))) {
      const image = imageOf(images, Number(m[2]));
      push(image ? { kind: "rich", name: m[1]!, text: "", image } : { kind: "rich", name: m[1]!, text: "" }, []);
      open = false;
    } else if ((m = /^\[(?:display_data|result) has ([^\]:]+)(?:: (.*))?\]$/.exec(line))) {
      push({ kind: "rich", name: m[1]!, text: "" }, m[2] ? [m[2]] : []);
      open = false;
    } else if ((m = /^\[error\] (.*)$/.exec(line))) {
      const colon = m[1]!.indexOf(": ");
      push({ kind: "error", name: colon >= 0 ? m[1]!.slice(0, colon) : m[1]!, text: "" }, colon >= 0 ? [m[1]!.slice(colon + 2)] : []);
      open = true;
    } else if (open) {
      text[text.length - 1]!.push(line);
    }
  }
  out.forEach((o, i) => (o.text = text[i]!.join("\n")));
  return out;
}

export interface Execution {
  count: number | null;
  hasError: boolean;
  outputs: NotebookOutput[];
}

export function parseExecution(text: string | null, data?: unknown): Execution | null {
  const r = recOf(text, data);
  if (!r) return null;
  const output = strField(r, "output");
  return {
    count: numField(r, "execution_count"),
    hasError: r["has_error"] === true,
    outputs: parseExecutionOutput(output, r["images"]),
  };
}

// notebook_edit, jupyter_connect and jupyter_restart: a line of what happened.
export function notebookSummary(name: string, text: string | null, data?: unknown): string {
  const r = recOf(text, data);
  if (!r) return "";
  if (name === "notebook_edit") {
    const mode = strField(r, "edit_mode") || "replace";
    const verb = mode === "insert" ? "Inserted" : mode === "delete" ? "Deleted" : "Replaced";
    return `${verb} cell ${numField(r, "cell_number") ?? "?"} of ${strField(r, "file")} (${numField(r, "total_cells") ?? "?"} cells now)`;
  }
  if (name === "jupyter_connect") {
    const parts = [strField(r, "kernel_name") || "kernel", strField(r, "kernel_id")].filter(Boolean).join(" ");
    const nb = strField(r, "notebook");
    const sessions = Array.isArray(r["sessions"]) ? (r["sessions"] as unknown[]).filter(isRec).length : 0;
    return `Connected to ${parts}${nb ? " for " + nb : ""} at ${strField(r, "server")}` + (sessions > 1 ? ` (${sessions} sessions running)` : "");
  }
  return strField(r, "message");
}
