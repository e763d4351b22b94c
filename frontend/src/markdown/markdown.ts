// Assistant text as Markdown: markdown-it with raw HTML off (markup in the
// text stays text), links limited to web and mail addresses, images off (the
// page loads nothing from outside), code blocks highlighted by highlight.js
// with a copy button. The HTML made here still goes through sanitize.ts
// before it reaches the page.
import MarkdownIt from "markdown-it";
import type { RendererRule, Token } from "markdown-it";
import { escapeHTML, highlightCode, prepareLanguage } from "./highlight";

const md = new MarkdownIt({ html: false, linkify: true, typographer: false, breaks: false });
md.disable(["image"]);
md.validateLink = (url: string) => /^(https?:|mailto:|#)/i.test(url.trim());

// The text's lines and the end of its last line that is not blank.
interface Lines {
  lines: string[];
  end: number;
}

// A fence whose closing line has not come yet: a streaming code block, which
// grows with every delta. Only a fence that runs to the end of the text can
// be one.
const closingFence = /^[\s>]*(`{3,}|~{3,})\s*$/;
function stillOpen(t: Token, text: Lines): boolean {
  if (t.type !== "fence" || !t.map || t.map[1] < text.end) return false;
  if (text.end <= t.map[0] + 1) return true;
  const m = closingFence.exec(text.lines[text.end - 1]!);
  return !(m && m[1]![0] === t.markup[0] && m[1]!.length >= t.markup.length);
}

// Code is highlighted once its block is closed: highlighting a growing block
// again at every render would cost more each time. Until then it is shown
// plain, and its grammar is compiled at idle meanwhile.
const fence: RendererRule = (tokens, idx, _options, env) => {
  const t = tokens[idx]!;
  const lang = t.info.trim().split(/\s+/)[0] ?? "";
  const text = (env as { text?: Lines } | undefined)?.text;
  const open = text !== undefined && stillOpen(t, text);
  if (open) prepareLanguage(lang);
  const code = open ? escapeHTML(t.content) : highlightCode(t.content, lang);
  const label = lang ? `<span class="code-lang">${md.utils.escapeHtml(lang)}</span>` : "";
  return (
    `<div class="code-block">${label}<button type="button" class="copy" aria-label="Copy code">Copy</button>` +
    `<pre><code class="hljs">${code}</code></pre></div>\n`
  );
};
md.renderer.rules.fence = fence;
md.renderer.rules.code_block = fence;

// Table cells keep their column's alignment as a class: the sanitiser lets
// no style attribute through.
const alignedCell: RendererRule = (tokens, idx, options, _env, self) => {
  const t = tokens[idx]!;
  const style = String(t.attrGet("style") ?? "");
  const align = /text-align:\s*(left|center|right)/.exec(style);
  if (align) {
    t.attrs = (t.attrs ?? []).filter(([name]) => name !== "style");
    t.attrJoin("class", "align-" + align[1]);
  }
  return self.renderToken(tokens, idx, options);
};
md.renderer.rules.th_open = alignedCell;
md.renderer.rules.td_open = alignedCell;

// Link reference definitions by their normalised label, as markdown-it keeps
// them in its environment.
export type References = Record<string, { href: string; title: string }>;

// The text as HTML; references defined elsewhere in the message (a block
// rendered alone needs those of the whole text) resolve its links.
export function renderMarkdown(src: string, references?: References): string {
  const lines = src.split("\n");
  let end = lines.length;
  while (end > 0 && lines[end - 1]!.trim() === "") end--;
  return md.render(src, { text: { lines, end }, references: references ? { ...references } : undefined });
}

const mayDefine = /^ {0,3}\[[^\]]+\]:/m;

// Each block's own definitions, kept from one render of a growing message
// to the next: blocks that did not change are not looked at again.
export interface BlockReferences {
  blocks: string[];
  own: (References | null)[];
  all: References;
}

// The reference definitions of the blocks, the first of a label winning as
// in the whole text. Only a block with a line that may start one is parsed.
export function referencesOf(blocks: string[], prev: BlockReferences | null = null): BlockReferences {
  const own = blocks.map((b, i) => {
    if (prev && prev.blocks[i] === b) return prev.own[i]!;
    if (!mayDefine.test(b)) return null;
    const env: { references?: References } = {};
    md.parse(b, env);
    return env.references ?? null;
  });
  const all: References = {};
  for (const refs of own) for (const [label, ref] of Object.entries(refs ?? {})) if (!(label in all)) all[label] = ref;
  // The same record while nothing changed, so memoised blocks stay as drawn.
  const same = prev && JSON.stringify(prev.all) === JSON.stringify(all);
  return { blocks, own, all: same ? prev.all : all };
}

// The text cut into top-level blocks at blank lines outside code fences, so
// a growing message re-renders only its last block. A fence left open runs
// to the end, as markdown-it reads it.
export function splitBlocks(text: string): string[] {
  return splitFrom(text, 0).blocks;
}

// Blocks with where each starts in the text.
export interface Blocks {
  text: string;
  blocks: string[];
  starts: number[];
}

// The blocks of text, given those of an earlier text it extends: blocks
// before the second-to-last end at blank lines the new text cannot move, so
// only the text from there is cut again (the last block may still join the
// one before it, as a list's next item).
export function splitBlocksAfter(prev: Blocks | null, text: string): Blocks {
  const n = prev ? prev.blocks.length : 0;
  if (!prev || n < 2 || text.length < prev.text.length || !text.startsWith(prev.text)) return splitFrom(text, 0);
  const from = prev.starts[n - 2]!;
  const tail = splitFrom(text, from);
  return { text, blocks: prev.blocks.slice(0, n - 2).concat(tail.blocks), starts: prev.starts.slice(0, n - 2).concat(tail.starts) };
}

function splitFrom(text: string, from: number): Blocks {
  const blocks: string[] = [];
  const starts: number[] = [];
  let cur: string[] = [];
  let curStart = from;
  let fence: string | null = null;
  const flush = () => {
    if (cur.length && cur.some((l) => l.trim() !== "")) {
      blocks.push(cur.join("\n"));
      starts.push(curStart);
    }
    cur = [];
  };
  let at = from;
  while (at <= text.length) {
    const nl = text.indexOf("\n", at);
    const end = nl < 0 ? text.length : nl;
    const line = text.slice(at, end);
    const m = /^ {0,3}(`{3,}|~{3,})/.exec(line);
    if (fence === null) {
      if (m) {
        fence = m[1]!;
      } else if (line.trim() === "") {
        flush();
        curStart = end + 1;
        at = end + 1;
        if (nl < 0) break;
        continue;
      }
      if (cur.length === 0) curStart = at;
      cur.push(line);
    } else {
      cur.push(line);
      if (m && m[1]![0] === fence[0] && m[1]!.length >= fence.length && line.trim() === m[1]) fence = null;
    }
    if (nl < 0) break;
    at = nl + 1;
  }
  flush();
  return mergeListBlocks({ text, blocks, starts });
}

// A list whose items are apart by blank lines stays one block, so its
// numbering and looseness come out as in the whole text; so does indented
// code with blank lines in it (one box, and Copy takes all of it).
function mergeListBlocks(b: Blocks): Blocks {
  const blocks: string[] = [];
  const starts: number[] = [];
  const listStart = /^ {0,3}([-*+]|\d{1,9}[.)])(\s|$)/;
  const indented = /^( {2,}|\t)/;
  const code = /^( {4,}|\t)/;
  b.blocks.forEach((src, i) => {
    const prev = blocks[blocks.length - 1];
    const joins =
      prev !== undefined &&
      ((listStart.test(prev) && (listStart.test(src) || indented.test(src))) || (code.test(prev) && code.test(src)));
    if (joins) {
      blocks[blocks.length - 1] = b.text.slice(starts[starts.length - 1]!, b.starts[i]! + src.length);
    } else {
      blocks.push(src);
      starts.push(b.starts[i]!);
    }
  });
  return { text: b.text, blocks, starts };
}
