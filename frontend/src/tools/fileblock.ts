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
  diagnostics: string[]; // one entry per diagnostic line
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
  };
  const d = /<diagnostics>\n?([\s\S]*?)\n?<\/diagnostics>/.exec(rest);
  if (d) {
    block.diagnostics = d[1]!.split("\n").filter((l) => l.trim() !== "" && !/^version: /.test(l));
    rest = (rest.slice(0, d.index) + rest.slice(d.index + d[0].length)).trim();
  }
  block.notes = rest;
  return block;
}
