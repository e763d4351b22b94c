// A file as the engine quotes it to the model: a fence whose info line is
// "path:start-end/total", the content, then notes (a truncation line, a
// <diagnostics> block from the language server).

export interface FileBlock {
  path: string;
  start: number;
  end: number;
  total: number;
  content: string;
  notes: string; // what follows the fence, without the diagnostics
  diagnostics: Diagnostic[]; // the problems the language server found in the file
  // How the file's check went when it is no problem of the file: checked
  // clean, not answered yet, or the language server's own failure.
  check: string;
}

export interface Diagnostic {
  severity: string; // "error", "warning", "hint", "diagnostic"
  text: string; // the entry with its place, meta and related lines
}

const fenceOpen = /^\s*(`{3,})([^\n]*)\n/;

export function parseFileBlock(text: string): FileBlock | null {
  const m = fenceOpen.exec(text);
  if (!m) return null;
  const fence = m[1]!;
  const body = text.slice(m[0].length);
  const close = body.lastIndexOf("\n" + fence);
  const closeAtStart = body.startsWith(fence) ? 0 : -1;
  if (close < 0 && closeAtStart < 0) return null;
  const content = close >= 0 ? body.slice(0, close) : "";
  let rest = (close >= 0 ? body.slice(close + 1 + fence.length) : body.slice(fence.length)).trim();
  const info = m[2]!.trim();
  const r = /^(.*?):(\d+)-(\d+)\/(\d+)$/.exec(info);
  const block: FileBlock = {
    path: r ? r[1]! : info,
    start: r ? Number(r[2]) : 0,
    end: r ? Number(r[3]) : 0,
    total: r ? Number(r[4]) : 0,
    content,
    notes: "",
    diagnostics: [],
    check: "",
  };
  const d = splitDiagnostics(rest);
  if (d.checks.length) {
    block.diagnostics = d.checks.flatMap((c) => c.diagnostics);
    block.check = d.checks.map((c) => c.check).filter((c) => c !== "").join(" ");
  }
  block.notes = d.rest;
  return block;
}

// One file's check by its language server: the problems found, and how the
// check went when that is no problem of the file.
export interface FileCheck {
  file: string; // named by the block, when it names one (an edit's)
  diagnostics: Diagnostic[];
  check: string;
}

// A tool's text with its <diagnostics> blocks taken out, each read.
export function splitDiagnostics(text: string): { rest: string; checks: FileCheck[] } {
  const checks: FileCheck[] = [];
  const rest = text.replace(/<diagnostics>\n?([\s\S]*?)\n?<\/diagnostics>/g, (_, body: string) => {
    checks.push(readDiagnostics(body));
    return "";
  });
  return { rest: checks.length ? rest.replace(/\n{3,}/g, "\n\n").trim() : rest, checks };
}

// The engine's block: "file: F" (an edit's), "version: N", then
// "diagnostics: none", "pending: not answered for this text yet by S" or
// "error: E" (the server's own failure), and numbered entries
// ("1. [error] line 3:5: message") with indented lines of their own.
function readDiagnostics(text: string): FileCheck {
  const out: FileCheck = { file: "", diagnostics: [], check: "" };
  const notes: string[] = [];
  for (const line of text.split("\n")) {
    if (line.trim() === "" || /^version: /.test(line)) continue;
    if (line.startsWith("file: ") && !out.file) {
      out.file = line.slice("file: ".length).trim();
      continue;
    }
    const entry = /^\d+\. (?:\[(\w+)\] ?)?(.*)$/.exec(line);
    const last = out.diagnostics[out.diagnostics.length - 1];
    if (entry) out.diagnostics.push({ severity: entry[1] ?? /\b(error|warning):/.exec(entry[2]!)?.[1] ?? "diagnostic", text: entry[2]! });
    else if (/^\s/.test(line) && last) last.text += "\n" + line.trim();
    else if (line === "diagnostics: none") notes.push("The language server found no problems.");
    else if (line.startsWith("pending: ")) {
      const by = / by (.+)$/.exec(line);
      notes.push(`The language server${by ? " (" + by[1] + ")" : ""} has not checked this text yet.`);
    } else if (line.startsWith("error: ")) notes.push(`The language server could not check the file: ${line.slice("error: ".length)}.`);
    else notes.push(line);
  }
  out.check = notes.join(" ");
  return out;
}
