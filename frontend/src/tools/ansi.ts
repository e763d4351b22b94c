// Terminal output with ANSI colour codes, as runs of text with their style.
// Only SGR sequences change the style; every other escape is dropped. The
// runs are text, never markup: a component gives each run a span with
// classes from the fixed palette.

export interface AnsiRun {
  text: string;
  fg: number | null; // 0-15 of the palette, or null for the default
  bg: number | null;
  bold: boolean;
  dim: boolean;
  italic: boolean;
  underline: boolean;
}

// ESC [ params final, ESC ] … BEL/ST, and lone two-character escapes.
const escapes = /\x1b\[([0-9;?]*)([@-~])|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-Z\\-_]/g;

export function ansiRuns(input: string): AnsiRun[] {
  const runs: AnsiRun[] = [];
  let style: Omit<AnsiRun, "text"> = { fg: null, bg: null, bold: false, dim: false, italic: false, underline: false };
  let at = 0;
  const push = (text: string) => {
    if (text === "") return;
    const last = runs[runs.length - 1];
    if (last && sameStyle(last, style)) last.text += text;
    else runs.push({ text, ...style });
  };
  for (const m of input.matchAll(escapes)) {
    push(input.slice(at, m.index));
    at = m.index! + m[0].length;
    if (m[2] === "m") style = applySGR(style, m[1] ?? "");
  }
  push(input.slice(at));
  return runs;
}

function sameStyle(a: Omit<AnsiRun, "text">, b: Omit<AnsiRun, "text">): boolean {
  return a.fg === b.fg && a.bg === b.bg && a.bold === b.bold && a.dim === b.dim && a.italic === b.italic && a.underline === b.underline;
}

function applySGR(prev: Omit<AnsiRun, "text">, params: string): Omit<AnsiRun, "text"> {
  const s = { ...prev };
  const codes = params === "" ? [0] : params.split(";").map((p) => (p === "" ? 0 : Number(p)));
  for (let i = 0; i < codes.length; i++) {
    const c = codes[i]!;
    if (c === 0) Object.assign(s, { fg: null, bg: null, bold: false, dim: false, italic: false, underline: false });
    else if (c === 1) s.bold = true;
    else if (c === 2) s.dim = true;
    else if (c === 3) s.italic = true;
    else if (c === 4) s.underline = true;
    else if (c === 22) s.bold = s.dim = false;
    else if (c === 23) s.italic = false;
    else if (c === 24) s.underline = false;
    else if (c >= 30 && c <= 37) s.fg = c - 30;
    else if (c >= 90 && c <= 97) s.fg = c - 90 + 8;
    else if (c === 39) s.fg = null;
    else if (c >= 40 && c <= 47) s.bg = c - 40;
    else if (c >= 100 && c <= 107) s.bg = c - 100 + 8;
    else if (c === 49) s.bg = null;
    else if (c === 38 || c === 48) {
      // 256-colour and true-colour forms: the first 16 map to the palette,
      // the rest are skipped (the view keeps to its theme's colours).
      const mode = codes[i + 1];
      if (mode === 5) {
        const n = codes[i + 2] ?? 0;
        if (n < 16) {
          if (c === 38) s.fg = n;
          else s.bg = n;
        }
        i += 2;
      } else if (mode === 2) {
        i += 4;
      }
    }
  }
  return s;
}

export function ansiClasses(r: AnsiRun): string {
  const cls: string[] = [];
  if (r.fg !== null) cls.push("ansi-fg" + r.fg);
  if (r.bg !== null) cls.push("ansi-bg" + r.bg);
  if (r.bold) cls.push("ansi-bold");
  if (r.dim) cls.push("ansi-dim");
  if (r.italic) cls.push("ansi-italic");
  if (r.underline) cls.push("ansi-underline");
  return cls.join(" ");
}
