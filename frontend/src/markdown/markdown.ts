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

// The text cut into its top-level blocks where markdown-it's own block
// parser starts them (a paragraph, a heading, a whole list, a fence, a
// table, a reference definition), so a growing message re-renders only its
// last block and each block rendered alone reads as it does in the whole
// text. Blank lines stay with the block before them.
export function splitBlocks(text: string): string[] {
  return splitFrom(normalized(text), 0).blocks;
}

// Blocks with where each starts in the text.
export interface Blocks {
  text: string;
  blocks: string[];
  starts: number[];
}

// Line ends as markdown-it reads them, so its line numbers are the text's.
function normalized(text: string): string {
  return text.includes("\r") ? text.replace(/\r\n?/g, "\n") : text;
}

// The blocks of text, given those of an earlier text it extends: a block
// ends where the next one starts, and text added at the end cannot move
// that, so only the text from the second-to-last block on is cut again (the
// last block may still grow into a list's next item, a setext heading or a
// table's rows).
export function splitBlocksAfter(prev: Blocks | null, raw: string): Blocks {
  const text = normalized(raw);
  const n = prev ? prev.blocks.length : 0;
  if (!prev || n < 2 || text.length < prev.text.length || !text.startsWith(prev.text)) return splitFrom(text, 0);
  const from = prev.starts[n - 2]!;
  const tail = splitFrom(text, from);
  return { text, blocks: prev.blocks.slice(0, n - 2).concat(tail.blocks), starts: prev.starts.slice(0, n - 2).concat(tail.starts) };
}

// The top-level blocks of text from offset from, which starts a block (or
// the text). Only the block rules run: inline parsing waits for rendering.
function splitFrom(text: string, from: number): Blocks {
  const src = text.slice(from);
  const tokens: Token[] = [];
  md.block.parse(src, md, {}, tokens);
  // Offsets of the lines of src.
  const lineAt: number[] = [0];
  for (let i = src.indexOf("\n"); i >= 0; i = src.indexOf("\n", i + 1)) lineAt.push(i + 1);
  const cuts: number[] = [];
  for (const t of tokens) {
    if (t.level !== 0 || t.nesting < 0 || !t.map) continue;
    const at = lineAt[t.map[0]] ?? src.length;
    if (cuts.length === 0 || at > cuts[cuts.length - 1]!) cuts.push(at);
  }
  const blocks: string[] = [];
  const starts: number[] = [];
  // Blank lines before the first block go with it.
  if (cuts.length) cuts[0] = 0;
  cuts.forEach((at, i) => {
    // The last block keeps its line ends: a fence still open holds them.
    const last = i + 1 === cuts.length;
    const block = src.slice(at, last ? src.length : cuts[i + 1]!);
    blocks.push(last ? block : block.replace(/\n+$/, ""));
    starts.push(from + at);
  });
  // Text with no block at all (a definition cut short) is kept whole.
  if (!blocks.length && src.trim() !== "") {
    blocks.push(src);
    starts.push(from);
  }
  return { text, blocks, starts };
}
